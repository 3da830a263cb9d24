#pragma once
// Common base of the five representations of a quantum channel (Kraus, Choi, SuperOp, Chi,
// PTM), and the index helpers the conversions between them rely on.
//
// Notation: o is the output dimension and n the input dimension of a channel; vec stacks the
// columns of a matrix, so entry (r, c) of an o x n matrix stands at position c*o + r.
#include <complex>
#include <cstdint>
#include <vector>

#include "QuantumInformation/Matrix.hpp"

namespace Zorvath {
namespace QuantumInformation {

class State;
class DensityMatrix;

// Which representation a channel object is. The values are stable.
enum class ChannelRepresentation : std::int32_t {
    KRAUS = 0,
    CHOI = 1,
    SUPEROP = 2,
    CHI = 3,
    PTM = 4
};

// The base Matrix is the representation matrix (empty for Kraus). Kraus keeps its operators in
// the left list and, optionally, in a right list of the same length.
class QuantumChannel : public Matrix<std::complex<double>> {
public:
    using CMatrix = Matrix<std::complex<double>>;

    QuantumChannel() = default;
    QuantumChannel(const QuantumChannel&) = default;
    QuantumChannel(QuantumChannel&&) = default;
    QuantumChannel& operator=(const QuantumChannel&) = default;
    QuantumChannel& operator=(QuantumChannel&&) = default;
    virtual ~QuantumChannel() = default;

    std::uint64_t get_input_dim() const { return m_input_dim; }
    std::uint64_t get_output_dim() const { return m_output_dim; }
    ChannelRepresentation representation() const { return m_representation; }
    const CMatrix& representation_matrix() const { return *this; }

    // The right list takes part in conversions and evolution only when it is as long as the
    // left list; otherwise the left operators stand on both sides.
    bool right_list_usable() const { return m_right.size() == m_left.size(); }
    const std::vector<CMatrix>& left_operators() const { return m_left; }
    const std::vector<CMatrix>& right_operators() const { return m_right; }

    // A new density matrix: the channel applied to `state` (a DensityMatrix or StateVector),
    // through the superoperator acting on the column-stacked density matrix. Throws when the
    // state's qubit count does not give the input dimension.
    virtual DensityMatrix evolve(const State& state) const = 0;

    // Same dimensions and representation, and equal data (Matrix equality, 1e-4 per part).
    // Comparing two different representations writes a warning to stderr and answers false.
    bool is_equal_with(const QuantumChannel& other) const;

protected:
    std::vector<CMatrix> m_left;
    std::vector<CMatrix> m_right;
    std::uint64_t m_output_dim = 0;
    std::uint64_t m_input_dim = 0;
    ChannelRepresentation m_representation = ChannelRepresentation::KRAUS;

    // The evolution every representation shares: `dim_error` is its own dimension error, and
    // `unknown_source` the error of an unknown representation tag.
    DensityMatrix evolve_through_superop(const State& state, const char* dim_error,
                                         const char* unknown_source) const;
    // The same through the superoperator matrix times vec(rho), for sizes the direct forms
    // do not take (its errors are those of the product and of the unvec reshape).
    DensityMatrix evolve_general(const State& state, const char* unknown_source) const;
    // The channel applied to rho (n x n) in its own form: the o x o result.
    Eigen::MatrixXcd evolved_dense(const Eigen::Map<const Eigen::MatrixXcd>& rho, std::uint64_t o,
                                   std::uint64_t n) const;
    // The DensityMatrix whose entry (i, j), i, j < o, is w[i + j*o].
    DensityMatrix density_result(std::uint64_t o, const std::complex<double>* w) const;

    // The representation matrix part (the base Matrix).
    CMatrix& matrix_part() { return *this; }
    void set_matrix_part(CMatrix m) { static_cast<CMatrix&>(*this) = std::move(m); }
};

// Maps a multi-index of one tensor shape onto the multi-index of another shape holding the
// same number of elements. Strides are row-major (the last index varies fastest).
class Reshape {
public:
    Reshape(const std::vector<std::uint64_t>& src_sizes, const std::vector<std::uint64_t>& dst_sizes);

    // Throws when the two shapes hold different numbers of elements.
    void init(const std::vector<std::uint64_t>& src_sizes, const std::vector<std::uint64_t>& dst_sizes);

    // Source multi-index of the element at `dst_idxs` of the destination shape; with
    // col_major the first destination index varies fastest (undoes column stacking).
    std::vector<std::uint64_t> get_src_idxs(const std::vector<std::uint64_t>& dst_idxs, bool col_major) const;

private:
    std::vector<std::uint64_t> m_src_sizes;
    std::vector<std::uint64_t> m_dst_sizes;
    std::vector<std::uint64_t> m_src_strides;
    std::vector<std::uint64_t> m_dst_strides;
};

// The four-index permutation between superoperator and Choi matrices. From a V x W input read
// as a tensor {x, a, b, c}, the result is (a*c) x (b*x) with
// result(t0*a + t1, t2*x + t3) = input element (t3, t1, t2, t0).
class Reshuffle {
public:
    Reshuffle(std::uint64_t V, std::uint64_t W, std::uint64_t x, std::uint64_t a, std::uint64_t b, std::uint64_t c);

    // The permuted matrix (tag GENERAL, every entry stored); absent input entries read 0.
    Matrix<std::complex<double>> apply(const Matrix<std::complex<double>>& m) const;
    // The same entries as a column-major array (after the memory check of a channel matrix).
    std::vector<std::complex<double>> apply_values(const Matrix<std::complex<double>>& m) const;

    // Superoperator (o^2 x n^2) to Choi ((n*o) x (n*o)) and back.
    static Reshuffle superop_to_choi(std::uint64_t o, std::uint64_t n);
    static Reshuffle choi_to_superop(std::uint64_t o, std::uint64_t n);

private:
    Reshape m_src;
    std::vector<std::uint64_t> m_permutation;
    Reshape m_target;
    std::uint64_t m_rows;
    std::uint64_t m_cols;
    // The sizes W, x, a, b, c the reshapes were built from, for the index arithmetic.
    std::uint64_t m_W, m_x, m_a, m_b, m_c;
};

} // namespace QuantumInformation
} // namespace Zorvath
