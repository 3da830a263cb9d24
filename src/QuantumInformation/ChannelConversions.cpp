// Primitive channel conversions: Kraus operators to Choi and superoperator matrices, a Choi
// matrix back to Kraus operators, and the change to and from the Pauli basis. The arithmetic
// runs on dense copies; results are stored back as GENERAL matrices with every entry.
#include "QuantumInformation/ChannelConversions.hpp"

#include <cmath>
#include <stdexcept>

#include <Eigen/Eigenvalues>
#include <Eigen/SVD>

#include "QuantumInformation/DenseWork.hpp"
#include "QuantumInformation/Kraus.hpp"
#include "QuantumInformation/Messages.hpp"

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

Eigen::MatrixXcd dense_square_checked(const ChannelMatrix& m, std::uint64_t side)
{
    if (m.row_total() != side || m.col_total() != side)
        throw std::runtime_error(Messages::kMatrixProductSizeMismatch);
    return m.to_dense();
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

ChannelMatrix Kraus_to_Choi(const QuantumChannel& kraus)
{
    const std::uint64_t o = kraus.get_output_dim();
    const std::uint64_t n = kraus.get_input_dim();
    const auto side = static_cast<Eigen::Index>(n * o);
    Eigen::MatrixXcd choi = Eigen::MatrixXcd::Zero(side, side);
    const std::vector<ChannelMatrix>& left = kraus.left_operators();
    const std::vector<ChannelMatrix>& right = right_side(kraus);
    for (std::size_t i = 0; i < left.size(); ++i)
        choi += vec_of(left[i], o, n) * vec_of(right[i], o, n).adjoint();
    return general_matrix(choi);
}

ChannelMatrix Kraus_to_SuperOp(const QuantumChannel& kraus)
{
    const std::uint64_t o = kraus.get_output_dim();
    const std::uint64_t n = kraus.get_input_dim();
    Eigen::MatrixXcd s = Eigen::MatrixXcd::Zero(static_cast<Eigen::Index>(o * o), static_cast<Eigen::Index>(n * n));
    const std::vector<ChannelMatrix>& left = kraus.left_operators();
    const std::vector<ChannelMatrix>& right = right_side(kraus);
    for (std::size_t i = 0; i < left.size(); ++i) {
        // conj(L) (x) R, the first factor giving the block index.
        for (std::uint64_t k1 = 0; k1 < o; ++k1)
            for (std::uint64_t i1 = 0; i1 < n; ++i1) {
                const std::complex<double> a = std::conj(left[i].at(k1, i1));
                if (a == 0.0)
                    continue;
                for (std::uint64_t k2 = 0; k2 < o; ++k2)
                    for (std::uint64_t i2 = 0; i2 < n; ++i2)
                        s(static_cast<Eigen::Index>(k1 * o + k2), static_cast<Eigen::Index>(i1 * n + i2)) +=
                            a * right[i].at(k2, i2);
            }
    }
    return general_matrix(s);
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

ChannelMatrix to_pauli(std::uint64_t q, const ChannelMatrix& m)
{
    const Eigen::MatrixXcd b = pauli_basis(q);
    if (m.row_total() != static_cast<std::uint64_t>(b.cols()))
        throw std::runtime_error(Messages::kNotQubitChannel);
    const Eigen::MatrixXcd dense = dense_square_checked(m, static_cast<std::uint64_t>(b.cols()));
    const double side = static_cast<double>(b.rows());
    return general_matrix(dense_work(2 * side * side * side, [&] {
        return Eigen::MatrixXcd(b * dense * b.adjoint() * (1.0 / std::pow(2.0, static_cast<double>(q))));
    }));
}

ChannelMatrix from_pauli(std::uint64_t q, const ChannelMatrix& m)
{
    const Eigen::MatrixXcd b = pauli_basis(q);
    const Eigen::MatrixXcd dense = dense_square_checked(m, static_cast<std::uint64_t>(b.cols()));
    const double side = static_cast<double>(b.rows());
    return general_matrix(dense_work(2 * side * side * side, [&] {
        return Eigen::MatrixXcd(b.adjoint() * dense * b * (1.0 / std::pow(2.0, static_cast<double>(q))));
    }));
}

ChannelMatrix choi_matrix_of(const QuantumChannel& channel, const char* unknown_source_message)
{
    const std::uint64_t o = channel.get_output_dim();
    const std::uint64_t n = channel.get_input_dim();
    const ChannelMatrix& m = channel.representation_matrix();
    switch (channel.representation()) {
    case ChannelRepresentation::KRAUS:
        return Kraus_to_Choi(channel);
    case ChannelRepresentation::CHOI:
        return m;
    case ChannelRepresentation::SUPEROP:
        return Reshuffle::superop_to_choi(o, n).apply(m);
    case ChannelRepresentation::CHI:
        return from_pauli(channel_qubit_count(channel), m);
    case ChannelRepresentation::PTM:
        return Reshuffle::superop_to_choi(o, n).apply(from_pauli(channel_qubit_count(channel), m));
    }
    throw std::runtime_error(unknown_source_message);
}

ChannelMatrix superop_matrix_of(const QuantumChannel& channel, const char* unknown_source_message)
{
    const std::uint64_t o = channel.get_output_dim();
    const std::uint64_t n = channel.get_input_dim();
    const ChannelMatrix& m = channel.representation_matrix();
    switch (channel.representation()) {
    case ChannelRepresentation::KRAUS:
        return Kraus_to_SuperOp(channel);
    case ChannelRepresentation::CHOI:
        return Reshuffle::choi_to_superop(o, n).apply(m);
    case ChannelRepresentation::SUPEROP:
        return m;
    case ChannelRepresentation::CHI:
        return Reshuffle::choi_to_superop(o, n).apply(from_pauli(channel_qubit_count(channel), m));
    case ChannelRepresentation::PTM:
        return from_pauli(channel_qubit_count(channel), m);
    }
    throw std::runtime_error(unknown_source_message);
}

} // namespace QuantumInformation
} // namespace Zorvath
