#include "QuantumInformation/Analysis.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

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

HermitianSplit hermitian_split(const Eigen::MatrixXcd& m)
{
    HermitianSplit split;
    Eigen::MatrixXcd h = m.adjoint();
    split.anti = 0.5 * frobenius(m - h);
    h = 0.5 * (h + m);
    split.solver.compute(h, Eigen::ComputeEigenvectors);
    return split;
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
    // validity test and the square roots.
    const bool hermitian = approximately_hermitian(rho1) && approximately_hermitian(rho2);
    // Decompositions and products of about side^3 multiply-adds each, on the threads that
    // dense work may take (Eigen would start a full team on a busy machine).
    const double side = double(rho1.rows());
    const double work = 4 * side * side * side;
    const auto split_of = [work](const Eigen::MatrixXcd& m) {
        return dense_work(work, [&] { return hermitian_split(m); });
    };
    HermitianSplit split1, split2;
    if (hermitian) {
        // The two decompositions are independent and each runs on one thread: from a size
        // where it pays, the second runs beside the first.
        constexpr Eigen::Index kConcurrentSide = 128;
        if (rho1.rows() >= kConcurrentSide && threads_bound_to_places()) {
            // A thread of its own would be pinned beside this one at its first parallel
            // region while OpenMP binds threads to places: a team of two spreads over them.
            std::exception_ptr failed[2];
#pragma omp parallel num_threads(2)
            {
                const int t = omp_get_thread_num();
                for (int k = t; k < 2; k += omp_get_num_threads()) {
                    try {
                        (k == 0 ? split1 : split2) = split_of(k == 0 ? rho1 : rho2);
                    } catch (...) {
                        failed[k] = std::current_exception();
                    }
                }
            }
            for (const std::exception_ptr& e : failed)
                if (e)
                    std::rethrow_exception(e);
        } else if (rho1.rows() >= kConcurrentSide) {
            std::exception_ptr failed;
            std::thread second([&] {
                try {
                    split2 = split_of(rho2);
                } catch (...) {
                    failed = std::current_exception();
                }
            });
            try {
                split1 = split_of(rho1);
            } catch (...) {
                second.join();
                throw;
            }
            second.join();
            if (failed)
                std::rethrow_exception(failed);
        } else {
            split1 = split_of(rho1);
            split2 = split_of(rho2);
        }
    }
    if (validate && (!is_valid_density_matrix(rho1, hermitian ? &split1 : nullptr) ||
                     !is_valid_density_matrix(rho2, hermitian ? &split2 : nullptr)))
        throw std::runtime_error(Messages::kFidelityDensityInvalid);
    // The SVD of a matrix with NaN or infinite entries has no defined singular values (it
    // may return anything, 0 included): such input gives NaN, never a valid-looking number.
    if (!rho1.allFinite() || !rho2.allFinite())
        return std::numeric_limits<double>::quiet_NaN();
    double sum = 0.0;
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
