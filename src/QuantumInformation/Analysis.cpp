#include "QuantumInformation/Analysis.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Eigenvalues>

#include "Core/Platform/MemoryCheck.hpp"
#include "QuantumInformation/DenseWork.hpp"
#include "QuantumInformation/Messages.hpp"
#include "QuantumInformation/ScaledNorm.hpp"

namespace Zorvath {
namespace QuantumInformation {

namespace {

constexpr double kStateTolerance = 1e-8;
constexpr double kProbabilityTolerance = 1e-6;

// The sum checks are written so that a NaN sum fails them too.
bool sums_to_one(double sum)
{
    return std::abs(sum - 1.0) <= kProbabilityTolerance;
}

Eigen::MatrixXcd to_dense(const DensityRows& rows)
{
    const std::size_t n = rows.size();
    if (n < 2)
        throw std::runtime_error(Messages::kFidelityDensityTooSmall);
    for (const auto& row : rows)
        if (row.size() != n)
            throw std::runtime_error(Messages::kFidelityDensityNotSquare);
    require_memory(saturating_bytes(saturating_bytes(n, n), sizeof(std::complex<double>)), [&] {
        return "state_fidelity : a " + std::to_string(n) + " x " + std::to_string(n) + " density matrix";
    });
    Eigen::MatrixXcd m(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j)
            m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = rows[i][j];
    }
    return m;
}

bool is_valid_state_vector(const Amplitudes& v)
{
    const std::size_t n = v.size();
    if (n == 0 || (n & (n - 1)) != 0)
        return false;
    double norm2 = 0.0;
    for (const auto& a : v)
        norm2 += std::norm(a);
    return std::abs(norm2 - 1.0) <= kStateTolerance;
}

// Frobenius norm without overflow or underflow of the squares.
double frobenius(const Eigen::MatrixXcd& m)
{
    return scaled_norm(m.data(), std::uint64_t(m.size()));
}

// The dependency's approximate equality of m and m^dagger, ||m - m^dagger||^2 <=
// tol^2 min(||m||^2, ||m^dagger||^2), with norms that do not overflow: squared norms of
// entries like 1e200 are both infinite and would compare equal.
bool approximately_hermitian(const Eigen::MatrixXcd& m)
{
    if (m.rows() != m.cols())
        return false;
    const double difference = scaled_norm([&](auto&& f) {
        for (Eigen::Index j = 0; j < m.cols(); ++j)
            for (Eigen::Index i = 0; i < m.rows(); ++i)
                f(m(i, j) - std::conj(m(j, i)));
    });
    return difference <= kStateTolerance * frobenius(m);
}

// Eigenvalues of m as the complex solver sees them: all real parts >= -1e-8 and all
// imaginary parts within 1e-8 (a solver failure makes m invalid).
bool eigenvalues_in_range(const Eigen::MatrixXcd& m)
{
    const Eigen::ComplexEigenSolver<Eigen::MatrixXcd> solver(m, true);
    if (solver.info() != Eigen::Success)
        return false;
    for (Eigen::Index i = 0; i < solver.eigenvalues().size(); ++i) {
        const std::complex<double> l = solver.eigenvalues()(i);
        if (!(l.real() >= -kStateTolerance) || !(std::abs(l.imag()) <= kStateTolerance))
            return false;
    }
    return true;
}

// Spectral decomposition of the Hermitian part (m + m^dagger) / 2 of a matrix that passed
// the Hermitian test, and the Frobenius norm of its anti-Hermitian part.
struct HermitianSplit {
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXcd> solver;
    double anti = 0.0;
};

HermitianSplit hermitian_split(const Eigen::MatrixXcd& m, int options = Eigen::ComputeEigenvectors)
{
    HermitianSplit split;
    Eigen::MatrixXcd h = m.adjoint();
    split.anti = 0.5 * frobenius(m - h);
    h = 0.5 * (h + m);
    split.solver.compute(h, options);
    return split;
}

// Whether the eigenvalues (ascending) of a Hermitian part are those of a positive
// semidefinite matrix: none below zero by more than the solver's rounding.
bool semidefinite(const HermitianSplit& split)
{
    const Eigen::VectorXd& values = split.solver.eigenvalues();
    if (split.solver.info() != Eigen::Success || values.size() == 0)
        return false;
    const double scale = values.cwiseAbs().maxCoeff();
    return values(0) >= -double(values.size()) * std::numeric_limits<double>::epsilon() * scale;
}

// The eigenvalues of a positive semidefinite Hermitian part above n eps times the largest.
Eigen::Index rank_of(const HermitianSplit& split)
{
    const Eigen::VectorXd& values = split.solver.eigenvalues();
    const double tol = double(values.size()) * std::numeric_limits<double>::epsilon() * values.cwiseAbs().maxCoeff();
    return Eigen::Index((values.array() > tol).count());
}

// A Cholesky factor with symmetric pivoting of a Hermitian positive semidefinite matrix:
// h(perm, perm) = L L^dagger, L lower trapezoidal (n x rank, zero above the diagonal).
struct PivotedFactor {
    Eigen::MatrixXcd l;
    std::vector<Eigen::Index> perm; // row k of L belongs to row perm[k] of h
};

// Swaps rows and columns k < p of the Hermitian matrix held in a's lower triangle, whose
// columns before k hold rows of a factor (swapped as rows).
void swap_hermitian(Eigen::MatrixXcd& a, Eigen::Index k, Eigen::Index p)
{
    const Eigen::Index n = a.rows();
    a.row(k).head(k).swap(a.row(p).head(k));
    a.col(k).tail(n - p - 1).swap(a.col(p).tail(n - p - 1));
    std::swap(a(k, k), a(p, p));
    for (Eigen::Index i = k + 1; i < p; ++i) {
        const std::complex<double> t = a(i, k);
        a(i, k) = std::conj(a(p, i));
        a(p, i) = std::conj(t);
    }
    a(p, k) = std::conj(a(p, k));
}

// The pivoted Cholesky factor of the Hermitian matrix of a's lower triangle, the largest
// remaining diagonal entry first, stopped where no remaining one stands clear of its own
// rounding. Each diagonal entry carries a bound on its rounding: eps times its first value
// (the input's own), grown by every pivot that updates it, by |L(i, k)|^2 times the pivot's
// own bound over the pivot (a pivot known only to a fraction passes that fraction on to
// the rows it updates; a small pivot in a graded matrix makes the rows after it much less
// certain than their first values say). An entry counts while it exceeds kRoundingRatio
// times its bound: a diagonal state keeps every population however small (nothing updates
// it), while the rounding left in the support of a low-rank state never becomes a pivot.
// By panels of columns: each column is brought up to date by the panel's earlier ones, then
// the rest of the matrix by one Hermitian rank update.
PivotedFactor pivoted_cholesky(Eigen::MatrixXcd a)
{
    constexpr Eigen::Index kPanel = 32;
    const Eigen::Index n = a.rows();
    PivotedFactor f;
    f.perm.resize(std::size_t(n));
    for (Eigen::Index i = 0; i < n; ++i)
        f.perm[std::size_t(i)] = i;
    Eigen::VectorXd d = a.diagonal().real(); // the remaining diagonal
    constexpr double kRoundingRatio = 4.0;
    Eigen::VectorXd bound = std::numeric_limits<double>::epsilon() * d.cwiseAbs(); // d's rounding
    Eigen::Index k = 0;
    bool stopped = n == 0;
    while (!stopped && k < n) {
        const Eigen::Index k0 = k;
        const Eigen::Index end = std::min(n, k0 + kPanel);
        for (; k < end; ++k) {
            Eigen::Index p = -1;
            for (Eigen::Index i = k; i < n; ++i)
                if (d(i) > kRoundingRatio * bound(i) && (p < 0 || d(i) > d(p)))
                    p = i;
            if (p < 0) {
                stopped = true;
                break;
            }
            if (p != k) {
                swap_hermitian(a, k, p);
                std::swap(d(k), d(p));
                std::swap(bound(k), bound(p));
                std::swap(f.perm[std::size_t(k)], f.perm[std::size_t(p)]);
            }
            const Eigen::Index rest = n - k - 1;
            if (k > k0 && rest > 0)
                a.col(k).tail(rest).noalias() -=
                    a.block(k + 1, k0, rest, k - k0) * a.row(k).segment(k0, k - k0).adjoint();
            const double pivot = std::sqrt(d(k));
            a(k, k) = pivot;
            if (rest > 0) {
                a.col(k).tail(rest) /= pivot;
                d.tail(rest) -= a.col(k).tail(rest).cwiseAbs2();
                bound.tail(rest) += (bound(k) / d(k)) * a.col(k).tail(rest).cwiseAbs2();
            }
        }
        const Eigen::Index rest = n - k;
        if (!stopped && k > k0 && rest > 0)
            a.bottomRightCorner(rest, rest).selfadjointView<Eigen::Lower>().rankUpdate(a.block(k, k0, rest, k - k0),
                                                                                      -1.0);
    }
    f.l = a.leftCols(k).triangularView<Eigen::Lower>();
    return f;
}

// Columns of a slab of the products of root_trace.
constexpr Eigen::Index kRootTraceSlab = 32;

// Tr sqrt(sqrt(rho1) rho2 sqrt(rho1)) from the eigenvalues of M = G^dagger rho2 G, and how
// far it may be off: each eigenvalue is known to within `noise` (rho2's rounding inside
// rho1's support, and the solver's), and a square root turns that into up to
// sqrt(l + noise) - sqrt(l), as much as sqrt(noise) for an eigenvalue that is zero.
struct RootTrace {
    double sum = 0.0;
    double uncertainty = 0.0;
};

// The sum for positive semidefinite rho1 = G G^dagger (G = P^T L, the pivoted factor) and
// rho2 (the Hermitian matrix h2): the sum of the square roots of the eigenvalues of
// G^dagger rho2 G = L^dagger (P rho2 P^T) L, which has those of
// sqrt(rho1) rho2 sqrt(rho1) (and zeros). Its lower triangle is formed in column slabs of a
// fixed width, each slab a task (the same bits on any team), using the zeros of L: slab J is
// X_J = B(:, j0:) L(j0:, J), then L(j0:, j0:)^dagger X_J(j0:, :).
RootTrace root_trace(const PivotedFactor& f, const Eigen::MatrixXcd& h2, double noise)
{
    const Eigen::Index n = f.l.rows();
    const Eigen::Index r = f.l.cols();
    if (r == 0)
        return {};
    Eigen::MatrixXcd b(n, n);
    for (Eigen::Index j = 0; j < n; ++j)
        for (Eigen::Index i = 0; i < n; ++i)
            b(i, j) = h2(f.perm[std::size_t(i)], f.perm[std::size_t(j)]);
    Eigen::MatrixXcd a(r, r);
    const Eigen::Index slabs = (r + kRootTraceSlab - 1) / kRootTraceSlab;
    const int threads = product_threads(double(n) * double(n) * double(r), slabs);
    dense_tasks(slabs, threads, [&](std::int64_t s) {
        const Eigen::Index j0 = Eigen::Index(s) * kRootTraceSlab;
        const Eigen::Index w = std::min(kRootTraceSlab, r - j0);
        const Eigen::MatrixXcd x = b.rightCols(n - j0) * f.l.block(j0, j0, n - j0, w);
        a.block(j0, j0, r - j0, w).noalias() = f.l.block(j0, j0, n - j0, r - j0).adjoint() * x.bottomRows(n - j0);
    });
    const EigenOnOneThread one;
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXcd> solver(a, Eigen::EigenvaluesOnly); // lower triangle
    if (solver.info() != Eigen::Success)
        return {std::numeric_limits<double>::quiet_NaN(), 0.0};
    RootTrace t;
    for (Eigen::Index i = 0; i < r; ++i) {
        const double l = std::max(0.0, solver.eigenvalues()(i));
        const double root = std::sqrt(l);
        t.sum += root;
        t.uncertainty += std::sqrt(l + noise) - root;
    }
    return t;
}

// Tr sqrt(sqrt(rho1) rho2 sqrt(rho1)) as the sum of the singular values of G1^dagger G2 for
// rho_k = G_k G_k^dagger (G_k = P_k^T L_k, the pivoted factors): no square root of a
// rounded eigenvalue, so overlaps that are exactly zero stay at rounding, not at its square
// root. The product is cut into fixed column slabs (dense_product), the decomposition runs on
// one thread.
double factor_overlap_trace(const PivotedFactor& f1, const PivotedFactor& f2)
{
    const Eigen::Index n = f1.l.rows();
    if (f1.l.cols() == 0 || f2.l.cols() == 0)
        return 0.0;
    // Rows of L2 in L1's order: row k of both belongs to row perm1[k] of the states.
    std::vector<Eigen::Index> row_of(static_cast<std::size_t>(n));
    for (Eigen::Index k = 0; k < n; ++k)
        row_of[std::size_t(f2.perm[std::size_t(k)])] = k;
    Eigen::MatrixXcd l2(n, f2.l.cols());
    for (Eigen::Index k = 0; k < n; ++k)
        l2.row(k) = f2.l.row(row_of[std::size_t(f1.perm[std::size_t(k)])]);
    const Eigen::MatrixXcd c = dense_product(f1.l.adjoint(), l2);
    // The singular values of C are the positive eigenvalues of the Hermitian [0 C; C^dagger 0]
    // (with their negatives and zeros), which the Hermitian solver finds to eps ||C|| each.
    // (The divide-and-conquer SVD of the dependency misses some of them by far more on such
    // products.)
    const Eigen::Index r1 = c.rows(), r2 = c.cols();
    return dense_work(double(r1 + r2) * double(r1 + r2) * double(r1 + r2), [&] {
        Eigen::MatrixXcd h = Eigen::MatrixXcd::Zero(r1 + r2, r1 + r2);
        h.bottomLeftCorner(r2, r1) = c.adjoint(); // the lower triangle is the one read
        const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXcd> solver(h, Eigen::EigenvaluesOnly);
        if (solver.info() != Eigen::Success)
            return std::numeric_limits<double>::quiet_NaN();
        return 0.5 * solver.eigenvalues().cwiseAbs().sum();
    });
}

// The validity test of a density matrix. The eigenvalue condition is first decided from
// the Hermitian part: each eigenvalue of m lies within ||m - h|| of a (real) eigenvalue of
// h, so when the smallest of those minus that distance is clear of -1e-8, and the
// distance itself within 1e-8, every eigenvalue passes. Otherwise the complex solver
// decides, as for any matrix.
bool is_valid_density_matrix(const Eigen::MatrixXcd& m, const HermitianSplit* split)
{
    if (!(std::abs(m.diagonal().real().sum() - 1.0) <= kStateTolerance))
        return false;
    if (!approximately_hermitian(m))
        return false;
    HermitianSplit own;
    if (split == nullptr) {
        own.anti = 0.5 * frobenius(m - m.adjoint());
        own.solver.compute(0.5 * (m + m.adjoint()), Eigen::EigenvaluesOnly);
        split = &own;
    }
    constexpr double kRoundingMargin = 1e-12;
    const auto& values = split->solver.eigenvalues();
    const double scale = values.size() == 0 ? 1.0 : std::max(1.0, values.cwiseAbs().maxCoeff());
    const double margin = split->anti + kRoundingMargin * scale;
    if (split->solver.info() == Eigen::Success && split->anti <= 0.5 * kStateTolerance &&
        (values.size() == 0 || values.minCoeff() - margin >= -kStateTolerance))
        return true;
    return eigenvalues_in_range(m);
}

// U diag(sqrt(sigma)) V^dagger from the thin singular value decomposition.
Eigen::MatrixXcd svd_sqrt(const Eigen::MatrixXcd& m)
{
    const Eigen::BDCSVD<Eigen::MatrixXcd> svd(m, Eigen::ComputeThinU | Eigen::ComputeThinV);
    return svd.matrixU() * svd.singularValues().cwiseSqrt().asDiagonal() * svd.matrixV().adjoint();
}

double vector_density_fidelity(const Amplitudes& psi, const DensityRows& rows, bool validate)
{
    const Eigen::MatrixXcd rho = to_dense(rows);
    if (psi.size() != static_cast<std::size_t>(rho.rows()))
        throw std::runtime_error(Messages::kFidelityMixedSizeMismatch);
    if (validate && (!is_valid_state_vector(psi) || !is_valid_density_matrix(rho, nullptr)))
        throw std::runtime_error(Messages::kFidelityMixedInvalid);
    const Eigen::Map<const Eigen::VectorXcd> v(psi.data(), static_cast<Eigen::Index>(psi.size()));
    return v.dot(rho * v).real(); // dot conjugates its left operand
}

template <class Key>
double hellinger_distance_impl(std::unordered_map<Key, double> p, std::unordered_map<Key, double> q)
{
    double sum_p = 0.0;
    for (const auto& kv : p) {
        if (kv.second < 0)
            throw std::runtime_error(Messages::kHellingerNegativeP);
        sum_p += kv.second;
    }
    if (!sums_to_one(sum_p))
        throw std::runtime_error(Messages::kHellingerSumP);
    double sum_q = 0.0;
    for (const auto& kv : q) {
        if (kv.second < 0)
            throw std::runtime_error(Messages::kHellingerNegativeQ);
        sum_q += kv.second;
    }
    if (!sums_to_one(sum_q))
        throw std::runtime_error(Messages::kHellingerSumQ);

    double s = 0.0;
    for (const auto& [key, value] : p) {
        const double pk = value / sum_p;
        const auto it = q.find(key);
        if (it != q.end()) {
            const double d = std::sqrt(pk) - std::sqrt(it->second / sum_q);
            s += d * d;
            q.erase(it);
        } else {
            s += pk;
        }
    }
    for (const auto& kv : q)
        s += kv.second / sum_q;
    return std::sqrt(s) / std::sqrt(2.0);
}

// Largest number of steps of the continuous KL divergence (two callbacks each).
constexpr double kKLMaxSteps = 1e8;

// A step count in decimal digits up to 1e21, in exponent form beyond, "inf" past the range
// of double.
std::string step_count_text(double steps)
{
    if (!std::isfinite(steps))
        return "inf";
    char buf[64];
    std::snprintf(buf, sizeof buf, steps < 1e21 ? "%.0f" : "%.3g", steps);
    return buf;
}

double call_density(const std::function<double(double)>& f, double x)
{
    if (!f)
        throw std::runtime_error(Messages::kBadFunctionCall);
    return f(x);
}

} // namespace

double state_fidelity(const Amplitudes& state1, const Amplitudes& state2, bool validate)
{
    if (state1.empty() || state1.size() != state2.size())
        throw std::runtime_error(Messages::kFidelityVectorSizeMismatch);
    if (validate && (!is_valid_state_vector(state1) || !is_valid_state_vector(state2)))
        throw std::runtime_error(Messages::kFidelityVectorInvalid);
    std::complex<double> overlap = 0.0;
    for (std::size_t i = 0; i < state1.size(); ++i)
        overlap += std::conj(state2[i]) * state1[i];
    return std::norm(overlap);
}

double state_fidelity(const Amplitudes& state, const DensityRows& matrix, bool validate)
{
    return vector_density_fidelity(state, matrix, validate);
}

double state_fidelity(const DensityRows& matrix, const Amplitudes& state, bool validate)
{
    return vector_density_fidelity(state, matrix, validate);
}

double state_fidelity(const DensityRows& matrix1, const DensityRows& matrix2, bool validate)
{
    if (matrix1.size() != matrix2.size())
        throw std::runtime_error(Messages::kFidelityDensitySizeMismatch);
    const Eigen::MatrixXcd rho1 = to_dense(matrix1);
    const Eigen::MatrixXcd rho2 = to_dense(matrix2);
    // Hermitian matrices (the usual case) are decomposed once; the decomposition serves the
    // validity test and the choice of route below.
    const bool hermitian = approximately_hermitian(rho1) && approximately_hermitian(rho2);
    const double side = double(rho1.rows());
    const double work = 4 * side * side * side;
    // From a size where it pays, independent pieces of dense work run side by side, each on
    // one thread.
    constexpr Eigen::Index kConcurrentSide = 128;
    const auto side_by_side = [&](int pieces) {
        return rho1.rows() >= kConcurrentSide ? std::min(pieces, product_threads(work, pieces)) : 1;
    };
    HermitianSplit split1, split2;
    PivotedFactor factors[2];
    bool factored = false;
    if (hermitian) {
        // The eigenvalues of both Hermitian parts (the validity test, whether both are
        // positive semidefinite, and which has the lower rank), and where threads are free
        // the pivoted factors of both beside them.
        const int threads = side_by_side(4);
        factored = threads > 1;
        dense_tasks(factored ? 4 : 2, threads, [&](std::int64_t k) {
            if (k < 2)
                (k == 0 ? split1 : split2) = hermitian_split(k == 0 ? rho1 : rho2, Eigen::EigenvaluesOnly);
            else
                factors[k - 2] = pivoted_cholesky(k == 2 ? 0.5 * (rho1 + rho1.adjoint()) : 0.5 * (rho2 + rho2.adjoint()));
        });
    }
    if (validate && (!is_valid_density_matrix(rho1, hermitian ? &split1 : nullptr) ||
                     !is_valid_density_matrix(rho2, hermitian ? &split2 : nullptr)))
        throw std::runtime_error(Messages::kFidelityDensityInvalid);
    // The SVD of a matrix with NaN or infinite entries has no defined singular values (it
    // may return anything, 0 included): such input gives NaN, never a valid-looking number.
    if (!rho1.allFinite() || !rho2.allFinite())
        return std::numeric_limits<double>::quiet_NaN();
    if (hermitian && semidefinite(split1) && semidefinite(split2)) {
        // The square root of the singular value decomposition of a positive semidefinite
        // matrix is its own square root, and the singular values of sqrt(rho1) sqrt(rho2)
        // sum to Tr sqrt(sqrt(rho1) rho2 sqrt(rho1)).
        // The matrix of the lower rank is factored: its factor has the fewer columns, and the
        // other's small eigenvalues never pass through a square root.
        const int f = rank_of(split2) < rank_of(split1) ? 1 : 0;
        const Eigen::MatrixXcd& other = f == 0 ? rho2 : rho1;
        const auto factor_of = [&](int k) -> const PivotedFactor& {
            if (!factored && factors[k].perm.empty())
                factors[k] = dense_work(work, [&] {
                    const Eigen::MatrixXcd& m = k == 0 ? rho1 : rho2;
                    return pivoted_cholesky(0.5 * (m + m.adjoint()));
                });
            return factors[k];
        };
        // The eigenvalues of G^dagger rho2 G are known to about eps times the largest
        // eigenvalues of both states; where a square root of that could move the sum, the
        // sum comes from the factors of both instead.
        constexpr double kTrustedShare = 2e-13;
        const double noise = std::numeric_limits<double>::epsilon() *
                             split1.solver.eigenvalues().cwiseAbs().maxCoeff() *
                             split2.solver.eigenvalues().cwiseAbs().maxCoeff();
        const RootTrace t = root_trace(factor_of(f), 0.5 * (other + other.adjoint()), noise);
        if (!std::isnan(t.sum) && t.uncertainty <= kTrustedShare * t.sum)
            return t.sum * t.sum;
        if (!std::isnan(t.sum)) {
            const double sum = factor_overlap_trace(factor_of(f), factor_of(1 - f));
            if (!std::isnan(sum))
                return sum * sum;
        }
    }
    double sum = 0.0;
    if (hermitian) {
        dense_tasks(2, side_by_side(2), [&](std::int64_t k) {
            (k == 0 ? split1 : split2) = hermitian_split(k == 0 ? rho1 : rho2);
        });
    }
    if (hermitian && split1.solver.info() == Eigen::Success && split2.solver.info() == Eigen::Success) {
        // With rho_k = U_k diag(l_k) U_k^dagger, the square root of the singular value
        // decomposition is U_k diag(sign(l) sqrt|l|) U_k^dagger, and the singular values of
        // sqrt(rho1) sqrt(rho2) are those of diag(sqrt|l1|) U1^dagger U2 diag(sqrt|l2|)
        // (unitary factors and signs change no singular value).
        const Eigen::VectorXd s1 = split1.solver.eigenvalues().cwiseAbs().cwiseSqrt();
        const Eigen::VectorXd s2 = split2.solver.eigenvalues().cwiseAbs().cwiseSqrt();
        sum = dense_work(work, [&] {
            Eigen::MatrixXcd k = dense_product(split1.solver.eigenvectors().adjoint(), split2.solver.eigenvectors());
            k = s1.asDiagonal() * k * s2.asDiagonal();
            return Eigen::BDCSVD<Eigen::MatrixXcd>(k).singularValues().sum();
        });
    } else {
        sum = dense_work(work, [&] {
            const Eigen::MatrixXcd c = dense_product(svd_sqrt(rho1), svd_sqrt(rho2));
            return Eigen::BDCSVD<Eigen::MatrixXcd>(c).singularValues().sum();
        });
    }
    return sum * sum;
}

double hellinger_distance(std::unordered_map<std::int64_t, double> p, std::unordered_map<std::int64_t, double> q)
{
    return hellinger_distance_impl(std::move(p), std::move(q));
}

double hellinger_distance(std::unordered_map<std::string, double> p, std::unordered_map<std::string, double> q)
{
    return hellinger_distance_impl(std::move(p), std::move(q));
}

double hellinger_fidelity(std::unordered_map<std::int64_t, double> p, std::unordered_map<std::int64_t, double> q)
{
    const double d = hellinger_distance_impl(std::move(p), std::move(q));
    return (1.0 - d * d) * (1.0 - d * d);
}

double hellinger_fidelity(std::unordered_map<std::string, double> p, std::unordered_map<std::string, double> q)
{
    const double d = hellinger_distance_impl(std::move(p), std::move(q));
    return (1.0 - d * d) * (1.0 - d * d);
}

double KL_divergence(const std::vector<double>& p, const std::vector<double>& q)
{
    if (q.size() < p.size())
        throw std::runtime_error(Messages::kKLShorterQ);
    double divergence = 0.0;
    double sum_p = 0.0;
    double sum_q = 0.0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] < 0)
            throw std::runtime_error(Messages::kKLNegativeHead + std::to_string(i) + Messages::kKLNegativeTailP);
        if (q[i] < 0)
            throw std::runtime_error(Messages::kKLNegativeHead + std::to_string(i) + Messages::kKLNegativeTailQ);
        // Every value read counts towards its sum, so a q with mass where p has none is
        // still a distribution; mass of p where q has none makes the divergence infinite.
        sum_p += p[i];
        sum_q += q[i];
        if (p[i] > 0) {
            if (q[i] > 0)
                divergence += p[i] * std::log(p[i] / q[i]);
            else
                divergence = std::numeric_limits<double>::infinity();
        }
    }
    if (!sums_to_one(sum_p))
        throw std::runtime_error(Messages::kKLSumP);
    if (!sums_to_one(sum_q))
        throw std::runtime_error(Messages::kKLSumQ);
    return divergence;
}

double KL_divergence(std::function<double(double)> p_pdf, std::function<double(double)> q_pdf, double x_start,
                     double x_end, double dx)
{
    double divergence = 0.0;
    // A NaN bound or step is refused, not read as an empty interval.
    if (std::isnan(x_start) || std::isnan(x_end) || std::isnan(dx))
        throw std::invalid_argument(Messages::kKLBadStep);
    if (!(x_start < x_end))
        return divergence;
    // The sum must terminate: finite bounds and a step that advances x.
    if (!std::isfinite(x_start) || !std::isfinite(x_end) || !std::isfinite(dx) || !(dx > 0))
        throw std::invalid_argument(Messages::kKLBadStep);
    // Each step calls back into the caller twice; refuse a count that cannot finish in
    // reasonable time. Rounding of x + dx at most doubles the count while x still advances
    // (the per-step check below stops a step that does not).
    if (x_start + dx == x_start)
        throw std::invalid_argument(Messages::kKLBadStep);
    const double steps = std::ceil((x_end - x_start) / dx);
    if (!(steps <= kKLMaxSteps))
        throw std::invalid_argument(Messages::kKLTooManyStepsHead + step_count_text(steps) +
                                    Messages::kKLTooManyStepsTail);
    for (double x = x_start; x < x_end;) {
        const double e = call_density(p_pdf, x);
        if (e < 0)
            throw std::runtime_error(Messages::kKLNegativeDensityP);
        if (!std::isfinite(e))
            throw std::runtime_error(Messages::kKLNonFiniteDensityP);
        const double f = call_density(q_pdf, x);
        if (f < 0)
            throw std::runtime_error(Messages::kKLNegativeDensityQ);
        if (!std::isfinite(f))
            throw std::runtime_error(Messages::kKLNonFiniteDensityQ);
        if (e > 0 && f > 0)
            divergence += std::log(e / f) * e * dx;
        const double next = x + dx;
        if (next == x)
            throw std::invalid_argument(Messages::kKLBadStep);
        x = next;
    }
    return divergence;
}

} // namespace QuantumInformation
} // namespace Zorvath
