// Channel equality and the index helpers of the conversions (Reshape, Reshuffle).
#include "QuantumInformation/QuantumChannel.hpp"

#include <cmath>
#include <iostream>
#include <stdexcept>

#include "QuantumInformation/ChannelConversions.hpp"
#include "QuantumInformation/DensityMatrix.hpp"
#include "QuantumInformation/Messages.hpp"
#include "QuantumInformation/State.hpp"

namespace Zorvath {
namespace QuantumInformation {

namespace {

std::uint64_t product(const std::vector<std::uint64_t>& sizes)
{
    std::uint64_t p = 1;
    for (const std::uint64_t s : sizes)
        p *= s;
    return p;
}

std::vector<std::uint64_t> row_major_strides(const std::vector<std::uint64_t>& sizes)
{
    std::vector<std::uint64_t> strides(sizes.size(), 1);
    for (std::size_t k = sizes.size(); k-- > 1;)
        strides[k - 1] = strides[k] * sizes[k];
    return strides;
}

} // namespace

bool QuantumChannel::is_equal_with(const QuantumChannel& other) const
{
    if (other.m_output_dim != m_output_dim || other.m_input_dim != m_input_dim)
        return false;
    if (other.m_representation != m_representation) {
        std::cerr << Messages::kChannelCompareDifferentKinds;
        return false;
    }
    if (m_representation != ChannelRepresentation::KRAUS)
        return representation_matrix() == other.representation_matrix();
    if (m_left.size() != other.m_left.size() || m_right.size() != other.m_right.size())
        return false;
    for (std::size_t i = 0; i < m_left.size(); ++i)
        if (!(m_left[i] == other.m_left[i]))
            return false;
    for (std::size_t i = 0; i < m_right.size(); ++i)
        if (!(m_right[i] == other.m_right[i]))
            return false;
    return true;
}

DensityMatrix QuantumChannel::evolve_through_superop(const State& state, const char* dim_error,
                                                     const char* unknown_source) const
{
    const double state_dim = std::pow(2.0, static_cast<double>(state.qubits().size()));
    if (state_dim != static_cast<double>(m_input_dim))
        throw std::runtime_error(dim_error);
    const CMatrix superop = superop_matrix_of(*this, unknown_source);
    const CMatrix w = superop.matrix_multply_on_left(state.get_density_matrix().to_col_vector());
    const std::uint64_t o = m_output_dim;
    const Reshape unvec({w.row_total()}, {o, o});

    // The output as a state of m qubits, 2^m the smallest power of two of at least
    // max(o, 2); a dimension that is not a power of two is padded with zeros, as density
    // matrices built from data are.
    std::uint64_t qubits = 1;
    while ((std::uint64_t(1) << qubits) < o)
        ++qubits;
    const std::uint64_t side = std::uint64_t(1) << qubits;
    DensityMatrix result(qubits);
    CMatrix rho;
    rho.resize(side, side);
    rho.set_matrix_type(MatrixType::SQUARE);
    for (std::uint64_t i = 0; i < o; ++i)
        for (std::uint64_t j = 0; j < o; ++j) {
            const std::vector<std::uint64_t> k = unvec.get_src_idxs({i, j}, true);
            rho.set(i, j, w.at(k[0], 0));
        }
    static_cast<CMatrix&>(result) = std::move(rho);
    return result;
}

// ---------------------------------------------------------------------------------------

Reshape::Reshape(const std::vector<std::uint64_t>& src_sizes, const std::vector<std::uint64_t>& dst_sizes)
{
    init(src_sizes, dst_sizes);
}

void Reshape::init(const std::vector<std::uint64_t>& src_sizes, const std::vector<std::uint64_t>& dst_sizes)
{
    if (product(src_sizes) != product(dst_sizes))
        throw std::runtime_error(Messages::kReshapeTotalMismatch);
    m_src_sizes = src_sizes;
    m_dst_sizes = dst_sizes;
    m_src_strides = row_major_strides(src_sizes);
    m_dst_strides = row_major_strides(dst_sizes);
}

std::vector<std::uint64_t> Reshape::get_src_idxs(const std::vector<std::uint64_t>& dst_idxs, bool col_major) const
{
    if (dst_idxs.size() != m_dst_sizes.size())
        throw std::runtime_error(Messages::kReshapeIndexLength);
    std::uint64_t flat = 0;
    if (col_major) {
        std::uint64_t stride = 1;
        for (std::size_t k = 0; k < dst_idxs.size(); ++k) {
            flat += dst_idxs[k] * stride;
            stride *= m_dst_sizes[k];
        }
    } else {
        for (std::size_t k = 0; k < dst_idxs.size(); ++k)
            flat += dst_idxs[k] * m_dst_strides[k];
    }
    std::vector<std::uint64_t> src(m_src_sizes.size());
    for (std::size_t k = 0; k < src.size(); ++k) {
        src[k] = flat / m_src_strides[k];
        flat %= m_src_strides[k];
    }
    return src;
}

// ---------------------------------------------------------------------------------------

Reshuffle::Reshuffle(std::uint64_t V, std::uint64_t W, std::uint64_t x, std::uint64_t a, std::uint64_t b,
                     std::uint64_t c)
    : m_src({V, W}, {x, a, b, c}),
      // Its own inverse, so storing the inverse stores the same list.
      m_permutation{3, 1, 2, 0},
      m_target({c, a, b, x}, {a * c, b * x}),
      m_rows(a * c),
      m_cols(b * x),
      m_W(W), m_x(x), m_a(a), m_b(b), m_c(c)
{
}

Matrix<std::complex<double>> Reshuffle::apply(const Matrix<std::complex<double>>& m) const
{
    // The index arithmetic of the two reshapes, written out: the target reshape splits the
    // row-major flat index of (i, j) over the shape {c, a, b, x}, the permutation swaps the
    // first and last components, and the source reshape folds them over {x, a, b, c} into
    // (r, s) of the input. Every result entry is stored.
    if (m_rows == 0 || m_cols == 0) {
        Matrix<std::complex<double>> result;
        result.resize(m_rows, m_cols);
        result.set_matrix_type(MatrixType::GENERAL);
        return result;
    }
    const std::uint64_t x = m_x, a = m_a, b = m_b, c = m_c, W = m_W;
    const Eigen::MatrixXcd dense = m.to_dense();
    const auto in_rows = static_cast<std::uint64_t>(dense.rows());
    const auto in_cols = static_cast<std::uint64_t>(dense.cols());
    std::vector<std::complex<double>> values(m_rows * m_cols);
    for (std::uint64_t j = 0; j < m_cols; ++j) {
        for (std::uint64_t i = 0; i < m_rows; ++i) {
            const std::uint64_t flat = i * m_cols + j;
            const std::uint64_t t0 = flat / (a * b * x);
            const std::uint64_t t1 = flat / (b * x) % a;
            const std::uint64_t t2 = flat / x % b;
            const std::uint64_t t3 = flat % x;
            const std::uint64_t f = t3 * (a * b * c) + t1 * (b * c) + t2 * c + t0;
            const std::uint64_t r = f / W;
            const std::uint64_t s = f % W;
            values[j * m_rows + i] = r < in_rows && s < in_cols ? dense(Eigen::Index(r), Eigen::Index(s))
                                                                : m.at(r, s);
        }
    }
    return Matrix<std::complex<double>>::all_stored(m_rows, m_cols, std::move(values), MatrixType::GENERAL);
}

Reshuffle Reshuffle::superop_to_choi(std::uint64_t o, std::uint64_t n)
{
    return Reshuffle(o * o, n * n, o, o, n, n);
}

Reshuffle Reshuffle::choi_to_superop(std::uint64_t o, std::uint64_t n)
{
    return Reshuffle(n * o, n * o, n, o, n, o);
}

} // namespace QuantumInformation
} // namespace Zorvath
