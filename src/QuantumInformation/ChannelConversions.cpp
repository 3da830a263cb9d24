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

// choi == choi.hermitian_conjugate() (Matrix equality: tags, sizes, each part within 1e-4),
// decided in place: the conjugate transpose keeps the tag of a matrix that is not a vector,
// and its entry (i, j) is conj(choi(j, i)).
bool equals_its_adjoint(const ChannelMatrix& choi, const Eigen::Map<const Eigen::MatrixXcd>& dense)
{
    if (choi.matrix_type() == MatrixType::ROW_VECTOR || choi.matrix_type() == MatrixType::COL_VECTOR ||
        choi.row_total() != choi.col_total())
        return false;
    constexpr double kEqualityTolerance = 1e-4;
    for (Eigen::Index j = 0; j < dense.cols(); ++j)
        for (Eigen::Index i = 0; i < dense.rows(); ++i) {
            const std::complex<double> a = dense(i, j);
            const std::complex<double> b = std::conj(dense(j, i));
            const bool close = std::abs(a.real() - b.real()) < kEqualityTolerance &&
                               std::abs(a.imag() - b.imag()) < kEqualityTolerance;
            if (!close) // NaN is never close
                return false;
        }
    return true;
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

namespace {

// Column-major dense copies of the operators (each o x n), read in place where they are
// dense already.
std::vector<Eigen::MatrixXcd> dense_operators(const std::vector<ChannelMatrix>& ops)
{
    std::vector<Eigen::MatrixXcd> out;
    out.reserve(ops.size());
    for (const ChannelMatrix& op : ops)
        out.push_back(op.to_dense());
    return out;
}

// out[k] = sum over i of coeff[i] * column[i][k] for k < length: one output column written
// once, the operators' sum in registers. The products are written out (the same operations
// as std::complex's, without its check for NaN results, which keeps the loop scalar and
// halves its speed).
inline void combine(std::complex<double>* out, const std::vector<std::complex<double>>& coeff,
                    const std::vector<const std::complex<double>*>& column, std::uint64_t length)
{
    const std::size_t count = coeff.size();
    for (std::uint64_t k = 0; k < length; ++k) {
        double re = 0.0;
        double im = 0.0;
        for (std::size_t i = 0; i < count; ++i) {
            const double cr = coeff[i].real();
            const double ci = coeff[i].imag();
            const double xr = column[i][k].real();
            const double xi = column[i][k].imag();
            re += cr * xr - ci * xi;
            im += cr * xi + ci * xr;
        }
        out[k] = std::complex<double>(re, im);
    }
}

} // namespace

ChannelValues Kraus_to_Choi_values(const QuantumChannel& kraus)
{
    const std::uint64_t o = kraus.get_output_dim();
    const std::uint64_t n = kraus.get_input_dim();
    const std::uint64_t side = n * o;
    require_channel_matrix(side, side);
    ChannelValues choi = fresh_values(side * side);
    const std::vector<Eigen::MatrixXcd> left = dense_operators(kraus.left_operators());
    const std::vector<Eigen::MatrixXcd> right = dense_operators(right_side(kraus));
    // sum_i vec(L_i) vec(R_i)^dagger: column c is sum_i conj(vec(R_i)[c]) vec(L_i), and vec of
    // a column-major operator is its storage.
    const int threads = pauli_transform::channel_threads(side * side);
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
        std::vector<std::complex<double>> coeff(left.size());
        std::vector<const std::complex<double>*> column(left.size());
        for (std::size_t i = 0; i < left.size(); ++i)
            column[i] = left[i].data();
#pragma omp for schedule(dynamic, 16)
        for (std::int64_t c = 0; c < static_cast<std::int64_t>(side); ++c) {
            for (std::size_t i = 0; i < left.size(); ++i)
                coeff[i] = std::conj(right[i].data()[c]);
            combine(choi.data() + std::uint64_t(c) * side, coeff, column, side);
        }
    }
    return choi;
}

ChannelValues Kraus_to_SuperOp_values(const QuantumChannel& kraus)
{
    const std::uint64_t o = kraus.get_output_dim();
    const std::uint64_t n = kraus.get_input_dim();
    const std::uint64_t rows = o * o;
    require_channel_matrix(rows, n * n);
    ChannelValues s = fresh_values(rows * n * n);
    const std::vector<Eigen::MatrixXcd> left = dense_operators(kraus.left_operators());
    const std::vector<Eigen::MatrixXcd> right = dense_operators(right_side(kraus));
    // sum_i conj(L_i) (x) R_i, the first factor giving the block index: entry
    // (k1*o + k2, i1*n + i2) is sum_i conj(L_i(k1, i1)) R_i(k2, i2), so the o entries of block
    // row k1 in column (i1, i2) combine the columns i2 of the R_i.
    const int threads = pauli_transform::channel_threads(rows * n * n);
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
        std::vector<std::complex<double>> coeff(left.size());
        std::vector<const std::complex<double>*> column(left.size());
#pragma omp for schedule(dynamic, 16)
        for (std::int64_t col = 0; col < static_cast<std::int64_t>(n * n); ++col) {
            const std::uint64_t i1 = std::uint64_t(col) / n;
            const std::uint64_t i2 = std::uint64_t(col) % n;
            for (std::size_t i = 0; i < left.size(); ++i)
                column[i] = right[i].data() + i2 * o;
            for (std::uint64_t k1 = 0; k1 < o; ++k1) {
                for (std::size_t i = 0; i < left.size(); ++i)
                    coeff[i] = std::conj(left[i](Eigen::Index(k1), Eigen::Index(i1)));
                combine(s.data() + std::uint64_t(col) * rows + k1 * o, coeff, column, o);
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
    // The entries in place where the matrix is its block, else one dense copy.
    Eigen::MatrixXcd copy;
    if (!choi.block_is_matrix())
        copy = choi.to_dense();
    const Eigen::Map<const Eigen::MatrixXcd> dense(choi.block_is_matrix() ? choi.block_data() : copy.data(),
                                                   Eigen::Index(choi.row_total()), Eigen::Index(choi.col_total()));

    if (equals_its_adjoint(choi, dense)) {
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

ChannelValues fresh_values(std::uint64_t count)
{
    ChannelValues v;
    v.reserve(count);
    advise_huge_pages(v.data(), count * sizeof(std::complex<double>));
    v.resize(count);
    return v;
}

ChannelValues values_of(const ChannelMatrix& m)
{
    require_channel_matrix(m.row_total(), m.col_total());
    Eigen::MatrixXcd dense;
    if (!m.block_is_matrix())
        dense = m.to_dense();
    const std::complex<double>* first = m.block_is_matrix() ? m.block_data() : dense.data();
    const std::uint64_t count = m.row_total() * m.col_total();
    ChannelValues v;
    v.reserve(count);
    advise_huge_pages(v.data(), count * sizeof(std::complex<double>));
    v.assign(first, first + count);
    return v;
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
