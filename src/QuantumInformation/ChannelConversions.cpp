// Primitive channel conversions: Kraus operators to Choi and superoperator matrices, a Choi
// matrix back to Kraus operators, and the change to and from the Pauli basis. Each matrix is
// built once as a column-major array that becomes the result's storage (GENERAL, every entry
// stored); the Pauli-basis change is a transform over qubits done in place.
#include "QuantumInformation/ChannelConversions.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include <omp.h>

#include <Eigen/Eigenvalues>
#include <Eigen/SVD>

#include "Core/Platform/KernelThreads.hpp"
#include "Core/Platform/MemoryCheck.hpp"
#include "QuantumInformation/DenseWork.hpp"
#include "QuantumInformation/Kraus.hpp"
#include "QuantumInformation/Messages.hpp"
#include "QuantumInformation/PauliTransform.hpp"

namespace Zorvath {
namespace QuantumInformation {

namespace {

constexpr double kChoiTolerance = 1e-4;

// vec(op) of an o x n operator: entry (r, c) at position c*o + r.
Eigen::VectorXcd vec_of(const ChannelMatrix& op, std::uint64_t o, std::uint64_t n)
{
    Eigen::VectorXcd v(static_cast<Eigen::Index>(o * n));
    for (std::uint64_t c = 0; c < n; ++c)
        for (std::uint64_t r = 0; r < o; ++r)
            v(static_cast<Eigen::Index>(c * o + r)) = op.at(r, c);
    return v;
}

// The o x n operator whose vec is `v` (times `factor`), tag GENERAL. The Reshape raises its
// size error when v does not have o*n components.
ChannelMatrix unvec(const Eigen::VectorXcd& v, std::uint64_t o, std::uint64_t n, std::complex<double> factor)
{
    const Reshape shape({static_cast<std::uint64_t>(v.size())}, {o, n});
    Eigen::MatrixXcd op(static_cast<Eigen::Index>(o), static_cast<Eigen::Index>(n));
    for (std::uint64_t c = 0; c < n; ++c)
        for (std::uint64_t r = 0; r < o; ++r)
            op(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) =
                factor * v(static_cast<Eigen::Index>(shape.get_src_idxs({r, c}, true)[0]));
    return general_matrix(op);
}

const std::vector<ChannelMatrix>& right_side(const QuantumChannel& kraus)
{
    return kraus.right_list_usable() ? kraus.right_operators() : kraus.left_operators();
}

// The one-qubit Pauli matrices, index 0 I, 1 X, 2 Y, 3 Z.
std::complex<double> pauli_entry(unsigned digit, unsigned r, unsigned c)
{
    using cd = std::complex<double>;
    switch (digit) {
    case 0:
        return r == c ? cd(1, 0) : cd(0, 0);
    case 1:
        return r != c ? cd(1, 0) : cd(0, 0);
    case 2:
        return r == c ? cd(0, 0) : (r == 0 ? cd(0, -1) : cd(0, 1));
    default:
        return r != c ? cd(0, 0) : (r == 0 ? cd(1, 0) : cd(-1, 0));
    }
}

// 4^q, the side of a q-qubit channel's Pauli-basis matrices (saturating: no such channel
// exists beyond 31 qubits).
std::uint64_t pauli_side(std::uint64_t q)
{
    return q < 32 ? std::uint64_t(1) << (2 * q) : UINT64_MAX;
}

// The basis change back multiplies by B_q^dagger on the left and by B_q on the right: a
// matrix that is not 4^q x 4^q fails as that product would.
void check_pauli_square(std::uint64_t q, std::uint64_t rows, std::uint64_t cols)
{
    const std::uint64_t side = pauli_side(q);
    if (rows != side || cols != side)
        throw std::runtime_error(Messages::kMatrixProductSizeMismatch);
}

} // namespace

ChannelMatrix general_matrix(const Eigen::MatrixXcd& dense)
{
    ChannelMatrix m(dense);
    m.set_matrix_type(MatrixType::GENERAL);
    return m;
}

std::uint64_t channel_qubit_count(const QuantumChannel& channel)
{
    const std::uint64_t n = channel.get_input_dim();
    if (n < 2 || (n & (n - 1)) != 0)
        throw std::runtime_error(Messages::kNotQubitChannel);
    std::uint64_t q = 0;
    while ((std::uint64_t(1) << q) < n)
        ++q;
    return q;
}

Eigen::MatrixXcd pauli_basis(std::uint64_t q)
{
    const Eigen::Index d = Eigen::Index(1) << q;
    const Eigen::Index side = d * d;
    Eigen::MatrixXcd b(side, side);
    for (Eigen::Index p = 0; p < side; ++p) {
        for (Eigen::Index r = 0; r < d; ++r) {
            for (Eigen::Index c = 0; c < d; ++c) {
                std::complex<double> z(1, 0);
                // Digit k (most significant first) acts on the k-th most significant bit.
                for (std::uint64_t k = 0; k < q && z != 0.0; ++k) {
                    const std::uint64_t shift = q - 1 - k;
                    const unsigned digit = static_cast<unsigned>((p >> (2 * shift)) & 3);
                    z *= pauli_entry(digit, static_cast<unsigned>((r >> shift) & 1),
                                     static_cast<unsigned>((c >> shift) & 1));
                }
                b(p, r * d + c) = z;
            }
        }
    }
    return b;
}

void require_channel_matrix(std::uint64_t rows, std::uint64_t cols)
{
    require_memory(saturating_bytes(saturating_bytes(rows, cols), kChannelBytesPerEntry), [&] {
        return "QuantumChannel : a " + std::to_string(rows) + " x " + std::to_string(cols) + " channel matrix";
    });
}

ChannelMatrix general_matrix(std::uint64_t rows, std::uint64_t cols, ChannelValues&& values)
{
    return ChannelMatrix::all_stored(rows, cols, std::move(values), MatrixType::GENERAL);
}

ChannelValues Kraus_to_Choi_values(const QuantumChannel& kraus)
{
    const std::uint64_t o = kraus.get_output_dim();
    const std::uint64_t n = kraus.get_input_dim();
    const std::uint64_t side = n * o;
    require_channel_matrix(side, side);
    ChannelValues choi(side * side, std::complex<double>(0.0, 0.0));
    const std::vector<ChannelMatrix>& left = kraus.left_operators();
    const std::vector<ChannelMatrix>& right = right_side(kraus);
    if (left.empty() || side == 0)
        return choi;
    // sum_i vec(L_i) vec(R_i)^dagger = VL VR^dagger, the vecs side by side as columns.
    const auto k = static_cast<Eigen::Index>(left.size());
    Eigen::MatrixXcd vl(static_cast<Eigen::Index>(side), k);
    Eigen::MatrixXcd vr(static_cast<Eigen::Index>(side), k);
    for (Eigen::Index i = 0; i < k; ++i) {
        vl.col(i) = vec_of(left[std::size_t(i)], o, n);
        vr.col(i) = vec_of(right[std::size_t(i)], o, n);
    }
    Eigen::Map<Eigen::MatrixXcd> out(choi.data(), static_cast<Eigen::Index>(side), static_cast<Eigen::Index>(side));
    const double work = double(side) * double(side) * double(k);
    dense_work(work, [&] {
        out.noalias() = vl * vr.adjoint();
        return 0;
    });
    return choi;
}

ChannelValues Kraus_to_SuperOp_values(const QuantumChannel& kraus)
{
    const std::uint64_t o = kraus.get_output_dim();
    const std::uint64_t n = kraus.get_input_dim();
    const std::uint64_t rows = o * o;
    require_channel_matrix(rows, n * n);
    ChannelValues s(rows * n * n, std::complex<double>(0.0, 0.0));
    const std::vector<ChannelMatrix>& left = kraus.left_operators();
    const std::vector<ChannelMatrix>& right = right_side(kraus);
    for (std::size_t i = 0; i < left.size(); ++i) {
        const Eigen::MatrixXcd l = left[i].to_dense();
        const Eigen::MatrixXcd r = right[i].to_dense();
        // conj(L) (x) R, the first factor giving the block index: entry (k1*o + k2, i1*n + i2)
        // gains conj(L(k1, i1)) R(k2, i2); columns of the result are independent.
        const int threads = kernel_threads(rows * n * n / 16);
#pragma omp parallel for num_threads(threads) if (threads > 1) schedule(static)
        for (std::int64_t i1 = 0; i1 < static_cast<std::int64_t>(n); ++i1)
            for (std::uint64_t i2 = 0; i2 < n; ++i2) {
                std::complex<double>* column = s.data() + (std::uint64_t(i1) * n + i2) * rows;
                const std::complex<double>* rc = r.data() + i2 * o;
                for (std::uint64_t k1 = 0; k1 < o; ++k1) {
                    const std::complex<double> a = std::conj(l(Eigen::Index(k1), Eigen::Index(i1)));
                    if (a == 0.0)
                        continue;
                    std::complex<double>* dst = column + k1 * o;
                    for (std::uint64_t k2 = 0; k2 < o; ++k2)
                        dst[k2] += a * rc[k2];
                }
            }
    }
    return s;
}

ChannelMatrix Kraus_to_Choi(const QuantumChannel& kraus)
{
    const std::uint64_t side = kraus.get_input_dim() * kraus.get_output_dim();
    return general_matrix(side, side, Kraus_to_Choi_values(kraus));
}

ChannelMatrix Kraus_to_SuperOp(const QuantumChannel& kraus)
{
    const std::uint64_t o = kraus.get_output_dim();
    const std::uint64_t n = kraus.get_input_dim();
    return general_matrix(o * o, n * n, Kraus_to_SuperOp_values(kraus));
}

void Choi_to_Kraus(Kraus& target, const ChannelMatrix& choi)
{
    const std::uint64_t o = target.get_output_dim();
    const std::uint64_t n = target.get_input_dim();
    const Eigen::MatrixXcd dense = choi.to_dense();

    if (choi == choi.hermitian_conjugate()) {
        // Exactly Hermitian part, so the self-adjoint solver returns orthonormal eigenvectors
        // also for repeated eigenvalues.
        const Eigen::MatrixXcd h = (dense + dense.adjoint()) * 0.5;
        const double side = static_cast<double>(h.rows());
        const auto solver = dense_work(4 * side * side * side, [&] { return Eigen::SelfAdjointEigenSolver<Eigen::MatrixXcd>(h); });
        if (solver.info() != Eigen::Success)
            throw std::runtime_error(Messages::kMatrixEigenSolverFailed);
        const Eigen::VectorXd& values = solver.eigenvalues();
        if (values.size() > 0 && values(0) < -kChoiTolerance)
            throw std::runtime_error(Messages::kChoiNotCompletelyPositive);
        // Eigenvalues ascend; the largest gives the first operator.
        for (Eigen::Index k = values.size(); k-- > 0;) {
            if (values(k) <= kChoiTolerance)
                break;
            target.push_back(unvec(solver.eigenvectors().col(k), o, n, std::sqrt(values(k))), false);
        }
        if (target.left().empty()) {
            // The zero channel, with the source's dimensions.
            ChannelMatrix zero;
            zero.resize(o, n);
            zero.set_matrix_type(MatrixType::GENERAL);
            target.push_back(zero, false);
        }
        return;
    }

    // Not Hermitian: C = U S V^dagger = sum_j vec(L_j) vec(R_j)^dagger.
    const Eigen::JacobiSVD<Eigen::MatrixXcd> svd(dense, Eigen::ComputeThinU | Eigen::ComputeThinV);
    const Eigen::VectorXd& s = svd.singularValues();
    for (Eigen::Index j = 0; j < s.size(); ++j) {
        const std::complex<double> factor(std::sqrt(s(j)), 0.0);
        target.push_back(unvec(svd.matrixU().col(j), o, n, factor), false);
        target.push_back(unvec(svd.matrixV().col(j), o, n, factor), true);
    }
}

ChannelValues values_of(const ChannelMatrix& m)
{
    require_channel_matrix(m.row_total(), m.col_total());
    if (m.block_is_matrix())
        return ChannelValues(m.block_data(), m.block_data() + m.row_total() * m.col_total());
    const Eigen::MatrixXcd dense = m.to_dense();
    return ChannelValues(dense.data(), dense.data() + dense.size());
}

void to_pauli_values(std::uint64_t q, std::uint64_t rows, std::uint64_t cols, ChannelValues& values)
{
    const std::uint64_t side = pauli_side(q);
    if (rows != side)
        throw std::runtime_error(Messages::kNotQubitChannel);
    if (cols != side)
        throw std::runtime_error(Messages::kMatrixProductSizeMismatch);
    pauli_transform::to_pauli_in_place(values.data(), q);
}

void from_pauli_values(std::uint64_t q, std::uint64_t rows, std::uint64_t cols, ChannelValues& values)
{
    check_pauli_square(q, rows, cols);
    pauli_transform::from_pauli_in_place(values.data(), q);
}

ChannelMatrix to_pauli(std::uint64_t q, const ChannelMatrix& m)
{
    const std::uint64_t side = pauli_side(q);
    if (m.row_total() != side)
        throw std::runtime_error(Messages::kNotQubitChannel);
    if (m.col_total() != side)
        throw std::runtime_error(Messages::kMatrixProductSizeMismatch);
    ChannelValues values = values_of(m);
    to_pauli_values(q, side, side, values);
    return general_matrix(side, side, std::move(values));
}

ChannelMatrix from_pauli(std::uint64_t q, const ChannelMatrix& m)
{
    const std::uint64_t side = pauli_side(q);
    check_pauli_square(q, m.row_total(), m.col_total());
    ChannelValues values = values_of(m);
    from_pauli_values(q, side, side, values);
    return general_matrix(side, side, std::move(values));
}

ChannelArray choi_values_of(const QuantumChannel& channel, const char* unknown_source_message)
{
    const std::uint64_t o = channel.get_output_dim();
    const std::uint64_t n = channel.get_input_dim();
    const ChannelMatrix& m = channel.representation_matrix();
    switch (channel.representation()) {
    case ChannelRepresentation::KRAUS:
        return {n * o, n * o, Kraus_to_Choi_values(channel)};
    case ChannelRepresentation::CHOI:
        return {m.row_total(), m.col_total(), values_of(m)};
    case ChannelRepresentation::SUPEROP:
        return {n * o, n * o, Reshuffle::superop_to_choi(o, n).apply_values(m)};
    case ChannelRepresentation::CHI: {
        const std::uint64_t q = channel_qubit_count(channel);
        check_pauli_square(q, m.row_total(), m.col_total());
        ChannelArray out{m.row_total(), m.col_total(), values_of(m)};
        from_pauli_values(q, out.rows, out.cols, out.values);
        return out;
    }
    case ChannelRepresentation::PTM: {
        const std::uint64_t q = channel_qubit_count(channel);
        const ChannelMatrix superop = from_pauli(q, m);
        return {n * o, n * o, Reshuffle::superop_to_choi(o, n).apply_values(superop)};
    }
    }
    throw std::runtime_error(unknown_source_message);
}

ChannelArray superop_values_of(const QuantumChannel& channel, const char* unknown_source_message)
{
    const std::uint64_t o = channel.get_output_dim();
    const std::uint64_t n = channel.get_input_dim();
    const ChannelMatrix& m = channel.representation_matrix();
    switch (channel.representation()) {
    case ChannelRepresentation::KRAUS:
        return {o * o, n * n, Kraus_to_SuperOp_values(channel)};
    case ChannelRepresentation::CHOI:
        return {o * o, n * n, Reshuffle::choi_to_superop(o, n).apply_values(m)};
    case ChannelRepresentation::SUPEROP:
        return {m.row_total(), m.col_total(), values_of(m)};
    case ChannelRepresentation::CHI: {
        const std::uint64_t q = channel_qubit_count(channel);
        const ChannelMatrix choi = from_pauli(q, m);
        return {o * o, n * n, Reshuffle::choi_to_superop(o, n).apply_values(choi)};
    }
    case ChannelRepresentation::PTM: {
        const std::uint64_t q = channel_qubit_count(channel);
        check_pauli_square(q, m.row_total(), m.col_total());
        ChannelArray out{m.row_total(), m.col_total(), values_of(m)};
        from_pauli_values(q, out.rows, out.cols, out.values);
        return out;
    }
    }
    throw std::runtime_error(unknown_source_message);
}

ChannelMatrix ChannelArray::matrix() &&
{
    return general_matrix(rows, cols, std::move(values));
}

ChannelMatrix choi_matrix_of(const QuantumChannel& channel, const char* unknown_source_message)
{
    return choi_values_of(channel, unknown_source_message).matrix();
}

ChannelMatrix superop_matrix_of(const QuantumChannel& channel, const char* unknown_source_message)
{
    return superop_values_of(channel, unknown_source_message).matrix();
}

} // namespace QuantumInformation
} // namespace Zorvath
