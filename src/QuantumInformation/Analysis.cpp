#include "QuantumInformation/Analysis.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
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

// The largest modulus of the lower triangle of h (the part the Hermitian solver reads).
double lower_max_abs(const Eigen::MatrixXcd& h)
{
    double m = 0.0;
    for (Eigen::Index j = 0; j < h.cols(); ++j)
        for (Eigen::Index i = j; i < h.rows(); ++i)
            m = std::max(m, std::abs(h(i, j)));
    return m;
}

// The eigen-decomposition of the Hermitian matrix of h's lower triangle into `solver`; the
// shift to take off its eigenvalues (0 unless it had to be shifted), NaN if the solver
// fails. The dependency's QR
// iteration counts an off-diagonal entry as zero only below eps times the square root of
// the neighbouring diagonal entries (of the matrix scaled to 1): a cluster of eigenvalues
// at rounding level, the zeros of a low-rank state, may then exhaust its iterations (a few
// in a hundred states of rank 3 or 4 at N = 256). The matrix shifted by its largest entry
// has that cluster away from zero; its eigenvalues less the shift are as accurate (eps times
// the norm), its eigenvectors the same.
double hermitian_eigen(Eigen::SelfAdjointEigenSolver<Eigen::MatrixXcd>& solver, const Eigen::MatrixXcd& h,
                       int options)
{
    solver.compute(h, options);
    double shift = 0.0;
    if (solver.info() == Eigen::NoConvergence) {
        shift = lower_max_abs(h);
        Eigen::MatrixXcd shifted = h;
        shifted.diagonal().array() += shift;
        solver.compute(shifted, options);
    }
    return solver.info() == Eigen::Success ? shift : std::numeric_limits<double>::quiet_NaN();
}

// The eigenvalues (ascending) of a solver that succeeded, less the shift hermitian_eigen
// applied: the solver's own unless shifted, else `room` holds them.
const Eigen::VectorXd& unshifted(const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXcd>& solver, double shift,
                                 Eigen::VectorXd& room)
{
    if (shift == 0.0)
        return solver.eigenvalues();
    room = solver.eigenvalues().array() - shift;
    return room;
}

// Spectral decomposition of the Hermitian part (m + m^dagger) / 2 of a matrix that passed
// the Hermitian test (its eigenvalues, ascending, and the solver for the eigenvectors when
// asked), and the Frobenius norm of its anti-Hermitian part.
struct HermitianSplit {
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXcd> solver;
    bool ok = false;
    double shift = 0.0;
    Eigen::VectorXd shifted; // the eigenvalues where the solver's own are shifted
    double anti = 0.0;
    const Eigen::VectorXd& values() const { return shift == 0.0 ? solver.eigenvalues() : shifted; }
};

void split_eigen(HermitianSplit& split, const Eigen::MatrixXcd& h, int options)
{
    split.shift = hermitian_eigen(split.solver, h, options);
    split.ok = !std::isnan(split.shift);
    if (split.ok)
        unshifted(split.solver, split.shift, split.shifted);
    else
        split.shift = 0.0;
}

HermitianSplit hermitian_split(const Eigen::MatrixXcd& m, int options = Eigen::ComputeEigenvectors)
{
    HermitianSplit split;
    Eigen::MatrixXcd h = m.adjoint();
    split.anti = 0.5 * frobenius(m - h);
    h = 0.5 * (h + m);
    split_eigen(split, h, options);
    return split;
}

// Whether the eigenvalues (ascending) of a Hermitian part are those of a positive
// semidefinite matrix: none below zero by more than the solver's rounding.
bool semidefinite(const HermitianSplit& split)
{
    if (!split.ok || split.values().size() == 0)
        return false;
    const Eigen::VectorXd& values = split.values();
    const double scale = values.cwiseAbs().maxCoeff();
    return values(0) >= -double(values.size()) * std::numeric_limits<double>::epsilon() * scale;
}

// The eigenvalues of a positive semidefinite Hermitian part above n eps times the largest.
Eigen::Index rank_of(const HermitianSplit& split)
{
    const Eigen::VectorXd& values = split.values();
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
// remaining diagonal entry first, stopped where no remaining one stands clear of its
// rounding. An entry's rounding has two parts. The first is about eps times its own first
// value per update: what lies above n eps of that is the matrix's own (a small population of
// a diagonal state, kept exactly, as nothing updates it). The second comes from the pivots
// that updated it: a pivot k much smaller than its own first value a(k, k) (a graded matrix)
// is known only to about eps a(k, k), and passes that, times |L(i, k)|^2 / d(k), on to row
// i. Not compounded over pivots (each pivot's first value, not its grown rounding): a
// pivot's multipliers are at most 1, so the second part stays below eps times the trace,
// and the small eigenvalues of a full-rank graded state are kept; the rounding left in the
// support of a low-rank graded state is not.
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
    constexpr double eps = std::numeric_limits<double>::epsilon();
    constexpr double kPassedOnRatio = 16.0;
    // Per row: its first diagonal value, and the sum of a(k, k) |L(i, k)|^2 / d(k) over pivots.
    Eigen::Matrix<double, Eigen::Dynamic, 2> rounding(n, 2);
    rounding.col(0) = d.cwiseAbs();
    rounding.col(1).setZero();
    Eigen::Index k = 0;
    bool stopped = n == 0;
    while (!stopped && k < n) {
        const Eigen::Index k0 = k;
        const Eigen::Index end = std::min(n, k0 + kPanel);
        for (; k < end; ++k) {
            Eigen::Index p = -1;
            for (Eigen::Index i = k; i < n; ++i)
                if (d(i) > double(n) * eps * rounding(i, 0) && d(i) > kPassedOnRatio * eps * rounding(i, 1) &&
                    (p < 0 || d(i) > d(p)))
                    p = i;
            if (p < 0) {
                stopped = true;
                break;
            }
            if (p != k) {
                swap_hermitian(a, k, p);
                std::swap(d(k), d(p));
                rounding.row(k).swap(rounding.row(p));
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
                const double share = rounding(k, 0) / d(k);
                for (Eigen::Index i = k + 1; i < n; ++i) {
                    const double l2 = std::norm(a(i, k));
                    d(i) -= l2;
                    rounding(i, 1) += share * l2;
                }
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

// For positive semidefinite rho1 = G G^dagger (G = P^T L, the pivoted factor) and rho2 (the
// Hermitian matrix h2): read(m), m the eigenvalues (ascending) of G^dagger rho2 G =
// L^dagger (P rho2 P^T) L, which has those of sqrt(rho1) rho2 sqrt(rho1) (and zeros); NaN if
// the solver fails. Its lower triangle is formed in column slabs of a fixed width, each slab
// a task (the same bits on any team), using the zeros of L: slab J is
// X_J = B(:, j0:) L(j0:, J), then L(j0:, j0:)^dagger X_J(j0:, :).
template <class Read>
double root_trace(const PivotedFactor& f, const Eigen::MatrixXcd& h2, Read&& read)
{
    const Eigen::Index n = f.l.rows();
    const Eigen::Index r = f.l.cols();
    if (r == 0)
        return read(Eigen::VectorXd());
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
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXcd> solver;
    const double shift = hermitian_eigen(solver, a, Eigen::EigenvaluesOnly); // lower triangle
    if (std::isnan(shift))
        return shift;
    Eigen::VectorXd room;
    return read(unshifted(solver, shift, room));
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
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXcd> solver;
        const double shift = hermitian_eigen(solver, h, Eigen::EigenvaluesOnly);
        if (std::isnan(shift))
            return shift;
        return 0.5 * (solver.eigenvalues().array() - shift).abs().sum();
    });
}

// The rounded zeros of a state's eigenvalues come out below a quarter of kFloorShare
// sqrt(n) eps ||rho||; a spectrum with a gap has nothing between that floor and kGap times it.
constexpr double kFloorShare = 4.0;
constexpr double kGap = 1e3;

// A factor whose smallest pivot lies this far below its largest is refined (see
// refined_root_eigenvalues): a pivot d known to eps times the largest moves F by about
// eps / sqrt(d) of the largest, ~2e-13 here and 5e-12 at 1e-10. Up to this many columns,
// and half the side: the refinement's work in extended precision (n^2 r, and r^3 a sweep,
// each step several times the cost of one in double) grows with the columns (at 16 of them
// it added a third to a call at N = 64 and 128).
constexpr double kGradedPivots = 1e-7;
constexpr Eigen::Index kRefinedColumns = 8;

// Whether the factor f of a state (eigenvalues in split) is to be refined: of low rank, its
// pivots graded (each is known only to about eps times the largest, as the update of the
// rest of the matrix by the first pivots cancels: a pivot of 1e-10 against 1 is off by
// ~1e-6 of itself, and its root moves F by ~1e-12), and the state's spectrum with a gap
// between its r kept eigenvalues and its rounded zeros (a spectrum that runs on down through
// the rounding level, a thermal tail, has no such leading part to refine towards).
bool refinable(const PivotedFactor& f, const HermitianSplit& split)
{
    const Eigen::Index n = f.l.rows(), r = f.l.cols();
    if (r < 2 || 2 * r > n || r > kRefinedColumns)
        return false;
    const Eigen::VectorXd pivots = f.l.diagonal().cwiseAbs2();
    if (!(pivots.minCoeff() < kGradedPivots * pivots.maxCoeff()))
        return false;
    const Eigen::VectorXd& values = split.values(); // ascending
    const double floor = kFloorShare * std::sqrt(double(n)) * std::numeric_limits<double>::epsilon() *
                         values.cwiseAbs().maxCoeff();
    return values(n - r - 1) <= floor && values(n - r) >= kGap * floor;
}

// The smallest eigenvalue of a state above n eps times its largest, over the largest: how
// graded what its factor keeps is.
double kept_spread(const HermitianSplit& split)
{
    const Eigen::VectorXd& values = split.values();
    const Eigen::Index rank = rank_of(split);
    return rank == 0 ? 1.0 : values(values.size() - rank) / values.cwiseAbs().maxCoeff();
}

using ComplexLd = std::complex<long double>;
using MatrixXcld = Eigen::Matrix<ComplexLd, Eigen::Dynamic, Eigen::Dynamic>;
using VectorXld = Eigen::Matrix<long double, Eigen::Dynamic, 1>;

// Complex products of long doubles by their real parts: the library's own operator checks
// for infinities at every call (ten times the cost); nothing here is infinite.
inline ComplexLd mul(ComplexLd a, ComplexLd b)
{
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

inline ComplexLd conj_mul(ComplexLd a, ComplexLd b) // conj(a) b
{
    return {a.real() * b.real() + a.imag() * b.imag(), a.real() * b.imag() - a.imag() * b.real()};
}

// a^dagger b in extended precision (a: n x p, b: n x q, either of doubles or long doubles),
// each entry summed in registers.
template <class A, class B>
MatrixXcld extended_adjoint_product(const A& a, const B& b)
{
    MatrixXcld c(a.cols(), b.cols());
    for (Eigen::Index j = 0; j < b.cols(); ++j)
        for (Eigen::Index i = 0; i < a.cols(); ++i) {
            long double re = 0.0L, im = 0.0L;
            for (Eigen::Index k = 0; k < a.rows(); ++k) {
                const long double ar = a(k, i).real(), ai = a(k, i).imag();
                const long double br = b(k, j).real(), bi = b(k, j).imag();
                re += ar * br + ai * bi;
                im += ar * bi - ai * br;
            }
            c(i, j) = ComplexLd(re, im);
        }
    return c;
}

// The eigenvalues (ascending) of the Hermitian a by cyclic Jacobi rotations in extended
// precision, each applied where an off-diagonal entry is not negligible against the
// geometric mean of its two diagonal entries: the eigenvalues of a graded positive
// semidefinite matrix (D A D, A well conditioned) then come out to their own precision, not
// only to eps times the largest. Empty if the sweeps do not settle.
std::optional<VectorXld> jacobi_eigen(MatrixXcld a)
{
    const Eigen::Index r = a.rows();
    constexpr long double tol = std::numeric_limits<long double>::epsilon();
    constexpr int kSweeps = 60;
    bool settled = false;
    for (int sweep = 0; sweep < kSweeps && !settled; ++sweep) {
        settled = true;
        for (Eigen::Index p = 0; p < r; ++p)
            for (Eigen::Index q = p + 1; q < r; ++q) {
                const ComplexLd x = a(p, q);
                // |x| without hypot's scaling: the range of long double holds these squares.
                const long double size = std::sqrt(x.real() * x.real() + x.imag() * x.imag());
                const long double app = a(p, p).real(), aqq = a(q, q).real();
                if (size == 0.0L || size <= tol * std::sqrt(std::abs(app * aqq)))
                    continue;
                settled = false;
                // With e = x / |x|, J = diag(1, conj(e)) [c s; -s c] makes the pair's block
                // real and then diagonal.
                const ComplexLd e(x.real() / size, x.imag() / size);
                const long double tau = (aqq - app) / (2.0L * size);
                const long double t = (tau >= 0.0L ? 1.0L : -1.0L) / (std::abs(tau) + std::sqrt(1.0L + tau * tau));
                const long double c = 1.0L / std::sqrt(1.0L + t * t), s = t * c;
                const ComplexLd se(s * e.real(), -s * e.imag()), ce(c * e.real(), -c * e.imag()); // s conj(e), c conj(e)
                // columns: a J
                for (Eigen::Index i = 0; i < r; ++i) {
                    const ComplexLd ap = a(i, p), aq = a(i, q);
                    a(i, p) = c * ap - mul(se, aq);
                    a(i, q) = s * ap + mul(ce, aq);
                }
                // rows: J^dagger (a J)
                for (Eigen::Index j = 0; j < r; ++j) {
                    const ComplexLd ap = a(p, j), aq = a(q, j);
                    a(p, j) = c * ap - conj_mul(se, aq);
                    a(q, j) = s * ap + conj_mul(ce, aq);
                }
                a(p, p) = a(p, p).real();
                a(q, q) = a(q, q).real();
                a(p, q) = a(q, p) = 0.0L;
            }
    }
    if (!settled)
        return std::nullopt;
    VectorXld values = a.diagonal().real();
    std::sort(values.data(), values.data() + r);
    return values;
}

// The eigenvalues (ascending) of G^dagger h2 G for the graded low-rank factor f of h, with
// the small ones to their own precision: from the range of f (an orthonormal basis Q, off
// from h's leading eigenvectors by a small angle), Y = h Q and h ~ Y (Q^dagger Y)^-1
// Y^dagger = Z Z^dagger in extended precision (the entries of h are exact in it, so the
// small directions do not cancel away). This matches h's leading part to far below
// rounding: one step of subspace iteration, the rounded zeros of h lying some 1e6 below its
// smallest kept eigenvalue. The eigenvalues wanted are then those of Z^dagger h2 Z. Empty
// where a step fails: the caller's own route then stands. On one thread throughout (the
// same bits on any team).
struct RefinedFactor {
    Eigen::VectorXd values; // the eigenvalues of Z^dagger h2 Z, ascending
    PivotedFactor factor;   // Z, rows in h's order
};

std::optional<RefinedFactor> refined_root_eigenvalues(const PivotedFactor& f, const Eigen::MatrixXcd& h,
                                                      const Eigen::MatrixXcd& h2)
{
    const EigenOnOneThread one;
    const Eigen::Index n = f.l.rows(), r = f.l.cols();
    Eigen::MatrixXcd g(n, r);
    for (Eigen::Index k = 0; k < n; ++k)
        g.row(f.perm[std::size_t(k)]) = f.l.row(k);
    const Eigen::MatrixXcd q = Eigen::HouseholderQR<Eigen::MatrixXcd>(g).householderQ() * Eigen::MatrixXcd::Identity(n, r);
    // Y = h Q = h^dagger Q (h is Hermitian to the bit: the Hermitian part of the input).
    const MatrixXcld y = extended_adjoint_product(h, q);
    // W = Q^dagger Y = C C^dagger (Cholesky); h ~ Z Z^dagger with Z = Y C^-dagger.
    const MatrixXcld w = extended_adjoint_product(q, y);
    MatrixXcld c = MatrixXcld::Zero(r, r);
    for (Eigen::Index j = 0; j < r; ++j) {
        long double d = w(j, j).real();
        for (Eigen::Index k = 0; k < j; ++k)
            d -= std::norm(c(j, k));
        if (!(d > 0.0L))
            return std::nullopt;
        const long double pivot = std::sqrt(d);
        c(j, j) = pivot;
        for (Eigen::Index i = j + 1; i < r; ++i) {
            ComplexLd x = w(i, j);
            for (Eigen::Index k = 0; k < j; ++k)
                x -= mul(c(i, k), std::conj(c(j, k)));
            c(i, j) = ComplexLd(x.real() / pivot, x.imag() / pivot);
        }
    }
    // Z C^dagger = Y, column by column: Y(:, j) = sum over k <= j of Z(:, k) conj(C(j, k)).
    MatrixXcld z(n, r);
    for (Eigen::Index j = 0; j < r; ++j)
        for (Eigen::Index i = 0; i < n; ++i) {
            ComplexLd x = y(i, j);
            for (Eigen::Index k = 0; k < j; ++k)
                x -= mul(z(i, k), std::conj(c(j, k)));
            z(i, j) = ComplexLd(x.real() / c(j, j).real(), x.imag() / c(j, j).real());
        }
    // The eigenvalues wanted are those of Z^dagger h2 Z (Z Z^dagger = h on its range). Z is
    // like a pivoted factor of h, its columns graded as h's eigenvalues, so Z^dagger h2 Z is
    // D A D with A well conditioned: formed in double (each entry to eps of its own scale),
    // its eigenvalues by Jacobi come out to their own precision.
    const Eigen::MatrixXcd zd = z.cast<std::complex<double>>();
    const Eigen::MatrixXcd k = zd.adjoint() * (h2 * zd);
    MatrixXcld m(r, r);
    for (Eigen::Index j = 0; j < r; ++j)
        for (Eigen::Index i = 0; i < r; ++i)
            m(i, j) = ComplexLd(0.5L * ((long double)k(i, j).real() + (long double)k(j, i).real()),
                                0.5L * ((long double)k(i, j).imag() - (long double)k(j, i).imag()));
    const std::optional<VectorXld> values = jacobi_eigen(std::move(m));
    if (!values)
        return std::nullopt;
    RefinedFactor out;
    out.values = values->cast<double>();
    out.factor.l = zd;
    out.factor.perm.resize(std::size_t(n));
    std::iota(out.factor.perm.begin(), out.factor.perm.end(), Eigen::Index(0));
    return out;
}

// Tr sqrt(sqrt(rho1) rho2 sqrt(rho1)) from the eigenvalues m (ascending) of M = G^dagger
// rho2 G, G the pivoted factor of rho1 (eigenvalues split1) and rho2 the other state
// (eigenvalues split2), or NaN where only the factors of both can tell
// (factor_overlap_trace). Rounding in the entries of rho2 leaves an eigenvalue of M that is
// zero (rho2 vanishing on part of rho1's support) at about +-eps ||rho1|| ||rho2||, and its
// square root (~1e-8) would count as overlap. The eigenvalues of M up to a band of
// kBandShare n eps ||rho1|| ||rho2|| (well above that rounding) are
// - kept, if their square roots cannot move the sum; or if rho2 has no eigenvalue at its
//   rounding level (kFloorShare sqrt(n) eps ||rho2||; the rounded zeros of a state come
//   out below a quarter of that); or if rho2's eigenvalues run on down to that level
//   without a gap (a tail of its own, as uncertain as the entries make it whatever the
//   route);
// - dropped, if rho2's spectrum has a wide gap above that level and rho1's eigenvalue of
//   the rank of G times rho2's smallest counted eigenvalue (the least overlap a direction
//   of G's range can have with rho2's support, short of near alignment) lies far above the
//   band: an eigenvalue in the band is then a rounded zero;
// - kept too, if the positive ones are no more than the sources of real overlaps that
//   small: rho1's eigenvalues of G's range whose product with rho2's smallest counted one
//   lies in the band, and rho2's exact tiny rows (a rounded zero among them would be no
//   less certain than those overlaps);
// - otherwise left to the factors of both.
double root_sum(const Eigen::VectorXd& m, const PivotedFactor& g, const HermitianSplit& split1,
                const HermitianSplit& split2, const Eigen::MatrixXcd& rho2)
{
    constexpr double eps = std::numeric_limits<double>::epsilon();
    constexpr double kBandShare = 4.0;
    constexpr double kClear = 1e4;
    const Eigen::VectorXd& l1 = split1.values();
    const Eigen::VectorXd& l2 = split2.values();
    const Eigen::Index n = l2.size();
    const double norm1 = l1.cwiseAbs().maxCoeff();
    const double norm2 = l2.cwiseAbs().maxCoeff();
    const double band = kBandShare * double(n) * eps * norm1 * norm2;
    double sum = 0.0, in_band = 0.0;
    for (Eigen::Index i = 0; i < m.size(); ++i) {
        const double root = std::sqrt(std::max(0.0, m(i)));
        sum += root;
        if (m(i) <= band)
            in_band += root;
    }
    const double scale = std::sqrt(std::abs(l1.sum()) * std::abs(l2.sum())); // sqrt(Tr rho1 Tr rho2)
    if (in_band <= std::max(16.0 * eps * sum, eps * scale))
        return sum;
    // rho2's eigenvalues at its rounding level (those of the rounding of zeros come out below
    // sqrt(n) eps ||rho2|| or so: kFloorShare times that), and the smallest one above it.
    const double floor2 = kFloorShare * std::sqrt(double(n)) * eps * norm2;
    Eigen::Index at_floor = 0;
    double counted = std::numeric_limits<double>::infinity();
    for (Eigen::Index i = 0; i < n; ++i) {
        if (l2(i) <= floor2)
            ++at_floor;
        else
            counted = std::min(counted, l2(i));
    }
    if (at_floor == 0 || counted < kGap * floor2)
        return sum;
    // Rows of rho2 with no off-diagonal entries and a tiny nonzero diagonal entry: exact
    // eigenvalues, whose overlaps are real. (Its exact zero rows are no such source: an
    // eigenvalue of M for a direction of G's range on them is rounding of the product.)
    Eigen::Index exact_small = 0;
    for (Eigen::Index i = 0; i < n; ++i) {
        if (rho2(i, i).real() == 0.0 || std::abs(rho2(i, i).real()) > floor2)
            continue;
        bool alone = true;
        for (Eigen::Index j = 0; j < n && alone; ++j)
            alone = j == i || (rho2(i, j) == 0.0 && rho2(j, i) == 0.0);
        if (alone)
            ++exact_small;
    }
    const Eigen::Index rank = g.l.cols();
    const double weight = rank > 0 ? l1(l1.size() - rank) : 0.0; // rho1's eigenvalue of G's rank
    if (exact_small == 0 && weight * counted >= kClear * band) {
        double kept = 0.0;
        for (Eigen::Index i = 0; i < m.size(); ++i)
            if (m(i) > band)
                kept += std::sqrt(m(i));
        // With none above the band, F is itself of the band's size: the band's roots are all it
        // has (a small real overlap, as of nearly orthogonal pure states), within the band.
        return kept > 0.0 ? kept : sum;
    }
    // Positive band eigenvalues no more than the small sources of real ones (rho1's
    // eigenvalues of G's range whose overlap with rho2's counted ones may lie in the band,
    // and rho2's exact tiny rows): they are read as those overlaps and kept.
    Eigen::Index positive = 0, sources = exact_small;
    for (Eigen::Index i = 0; i < m.size(); ++i)
        if (m(i) > 0.0 && m(i) <= band)
            ++positive;
    for (Eigen::Index i = l1.size() - rank; i < l1.size(); ++i)
        if (l1(i) * counted <= band)
            ++sources;
    if (positive <= sources)
        return sum;
    return std::numeric_limits<double>::quiet_NaN();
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
        split_eigen(own, 0.5 * (m + m.adjoint()), Eigen::EigenvaluesOnly);
        split = &own;
    }
    constexpr double kRoundingMargin = 1e-12;
    const auto& values = split->values();
    const double scale = values.size() == 0 ? 1.0 : std::max(1.0, values.cwiseAbs().maxCoeff());
    const double margin = split->anti + kRoundingMargin * scale;
    if (split->ok && split->anti <= 0.5 * kStateTolerance &&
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

namespace {

double dense_state_fidelity(const Eigen::MatrixXcd& rho1, const Eigen::MatrixXcd& rho2, bool validate)
{
    // Hermitian matrices (the usual case) are decomposed once; the decomposition serves the
    // validity test and the choice of route below.
    const bool hermitian = approximately_hermitian(rho1) && approximately_hermitian(rho2);
    const double side = double(rho1.rows());
    const double work = 4 * side * side * side;
    // From a size where it pays, independent pieces of dense work run side by side, each on
    // one thread.
    constexpr Eigen::Index kConcurrentSide = 128;
    const auto side_by_side = [&](int pieces) {
        return rho1.rows() >= kConcurrentSide ? narrowed_team(product_threads(work, pieces), pieces) : 1;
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
        const auto factor_of = [&](int k) -> const PivotedFactor& {
            if (!factored && factors[k].perm.empty())
                factors[k] = dense_work(work, [&] {
                    const Eigen::MatrixXcd& m = k == 0 ? rho1 : rho2;
                    return pivoted_cholesky(0.5 * (m + m.adjoint()));
                });
            return factors[k];
        };
        // The matrix of the lower rank is factored: its factor has the fewer columns, and the
        // other's small eigenvalues never pass through a square root. A graded state whose
        // factor can be refined is factored against one that is not graded, whatever the
        // ranks: the other route takes its small directions through products in double.
        const Eigen::Index rank1 = rank_of(split1), rank2 = rank_of(split2);
        const bool graded1 = kept_spread(split1) < kGradedPivots, graded2 = kept_spread(split2) < kGradedPivots;
        int f = rank2 < rank1 ? 1 : 0;
        if (graded1 != graded2) {
            // (Its rank first, so that no factor is formed that could not be refined.)
            const int g = graded1 ? 0 : 1;
            const Eigen::Index rank = g == 0 ? rank1 : rank2;
            if (g != f && rank <= kRefinedColumns && 2 * rank <= rho1.rows() &&
                refinable(factor_of(g), g == 0 ? split1 : split2))
                f = g;
        }
        const Eigen::MatrixXcd& other = f == 0 ? rho2 : rho1;
        const HermitianSplit& split_f = f == 0 ? split1 : split2;
        const HermitianSplit& split_other = f == 0 ? split2 : split1;
        bool solved = false;
        const Eigen::MatrixXcd h_other = 0.5 * (other + other.adjoint());
        const auto read = [&](const Eigen::VectorXd& m) {
            solved = true;
            return root_sum(m, factor_of(f), split_f, split_other, other);
        };
        std::optional<RefinedFactor> refined;
        if (refinable(factor_of(f), split_f)) {
            const Eigen::MatrixXcd& mine = f == 0 ? rho1 : rho2;
            refined = refined_root_eigenvalues(factor_of(f), 0.5 * (mine + mine.adjoint()), h_other);
        }
        const double sum = refined ? read(refined->values) : root_trace(factor_of(f), h_other, read);
        if (!std::isnan(sum))
            return sum * sum;
        if (solved) {
            // A refined factor serves here too: the singular values of G1^dagger G2 are found
            // to eps ||G1^dagger G2||, so its small columns keep their digits.
            const double overlap = factor_overlap_trace(refined ? refined->factor : factor_of(f), factor_of(1 - f));
            if (!std::isnan(overlap))
                return overlap * overlap;
        }
    }
    double sum = 0.0;
    if (hermitian) {
        dense_tasks(2, side_by_side(2), [&](std::int64_t k) {
            (k == 0 ? split1 : split2) = hermitian_split(k == 0 ? rho1 : rho2);
        });
    }
    if (hermitian && split1.ok && split2.ok) {
        // With rho_k = U_k diag(l_k) U_k^dagger, the square root of the singular value
        // decomposition is U_k diag(sign(l) sqrt|l|) U_k^dagger, and the singular values of
        // sqrt(rho1) sqrt(rho2) are those of diag(sqrt|l1|) U1^dagger U2 diag(sqrt|l2|)
        // (unitary factors and signs change no singular value).
        const Eigen::VectorXd s1 = split1.values().cwiseAbs().cwiseSqrt();
        const Eigen::VectorXd s2 = split2.values().cwiseAbs().cwiseSqrt();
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

// The power of two that brings the largest entry of m to [1/2, 1), or 0 where its entries are
// within 2^-64..2^64 of 1 (every state: its largest entry is at least 1/n) or not finite.
int scale_exponent(const Eigen::MatrixXcd& m)
{
    double largest = 0.0;
    for (Eigen::Index j = 0; j < m.cols(); ++j)
        for (Eigen::Index i = 0; i < m.rows(); ++i)
            largest = std::max({largest, std::abs(m(i, j).real()), std::abs(m(i, j).imag())});
    if (!std::isfinite(largest) || largest == 0.0)
        return 0;
    int e = 0;
    std::frexp(largest, &e);
    return e >= -64 && e <= 64 ? 0 : e;
}

} // namespace

double state_fidelity(const DensityRows& matrix1, const DensityRows& matrix2, bool validate)
{
    if (matrix1.size() != matrix2.size())
        throw std::runtime_error(Messages::kFidelityDensitySizeMismatch);
    Eigen::MatrixXcd rho1 = to_dense(matrix1);
    Eigen::MatrixXcd rho2 = to_dense(matrix2);
    // F(a rho1, b rho2) = a b F(rho1, rho2): matrices far from a state's scale (only without
    // validation) are taken to it by powers of two, exactly, so that no square or product on
    // the way overflows or underflows (F came out 0 for entries of 1e300, far too small for
    // entries of 1e-220).
    const int e1 = validate ? 0 : scale_exponent(rho1), e2 = validate ? 0 : scale_exponent(rho2);
    // (In two halves: 2^-e alone overflows for the largest entries of subnormal size.)
    for (const auto& [m, e] : {std::pair<Eigen::MatrixXcd*, int>{&rho1, e1}, {&rho2, e2}})
        if (e != 0) {
            *m *= std::ldexp(1.0, -e / 2);
            *m *= std::ldexp(1.0, -e + e / 2);
        }
    const double f = dense_state_fidelity(rho1, rho2, validate);
    return e1 == 0 && e2 == 0 ? f : std::ldexp(f, e1 + e2);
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
