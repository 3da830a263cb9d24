#include "QuantumInformation/Analysis.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include <Eigen/Dense>
#include <Eigen/Eigenvalues>

#include "QuantumInformation/Messages.hpp"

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
    Eigen::MatrixXcd m(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
    for (std::size_t i = 0; i < n; ++i) {
        if (rows[i].size() != n)
            throw std::runtime_error(Messages::kFidelityDensityNotSquare);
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

bool is_valid_density_matrix(const Eigen::MatrixXcd& m)
{
    if (!(std::abs(m.diagonal().real().sum() - 1.0) <= kStateTolerance))
        return false;
    if (!m.isApprox(m.adjoint(), kStateTolerance))
        return false;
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

// U diag(sqrt(sigma)) V^dagger from the thin singular value decomposition.
Eigen::MatrixXcd svd_sqrt(const Eigen::MatrixXcd& m)
{
    const Eigen::JacobiSVD<Eigen::MatrixXcd> svd(m, Eigen::ComputeThinU | Eigen::ComputeThinV);
    return svd.matrixU() * svd.singularValues().cwiseSqrt().asDiagonal() * svd.matrixV().adjoint();
}

double vector_density_fidelity(const Amplitudes& psi, const DensityRows& rows, bool validate)
{
    const Eigen::MatrixXcd rho = to_dense(rows);
    if (psi.size() != static_cast<std::size_t>(rho.rows()))
        throw std::runtime_error(Messages::kFidelityMixedSizeMismatch);
    if (validate && (!is_valid_state_vector(psi) || !is_valid_density_matrix(rho)))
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
    if (validate && (!is_valid_density_matrix(rho1) || !is_valid_density_matrix(rho2)))
        throw std::runtime_error(Messages::kFidelityDensityInvalid);
    // The SVD of a matrix with NaN or infinite entries has no defined singular values (it
    // may return anything, 0 included): such input gives NaN, never a valid-looking number.
    if (!rho1.allFinite() || !rho2.allFinite())
        return std::numeric_limits<double>::quiet_NaN();
    const Eigen::MatrixXcd c = svd_sqrt(rho1) * svd_sqrt(rho2);
    const Eigen::JacobiSVD<Eigen::MatrixXcd> svd(c, Eigen::ComputeThinU | Eigen::ComputeThinV);
    const double sum = svd.singularValues().sum();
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
