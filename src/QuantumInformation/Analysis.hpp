#pragma once
// Measures between states and between probability distributions. They take plain standard
// containers (the Python module converts lists, dicts and callables into them) and work on
// Eigen dense types, not on Matrix.
#include <complex>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace Zorvath {
namespace QuantumInformation {

using Amplitudes = std::vector<std::complex<double>>;
using DensityRows = std::vector<std::vector<std::complex<double>>>; // one inner vector per row

// Fidelity between two states, each a state vector or a density matrix (rows). With
// `validate`, vectors must be normalised (1e-8) with a power-of-two length, and density
// matrices trace 1, Hermitian and positive semi-definite, all within 1e-8.
double state_fidelity(const Amplitudes& state1, const Amplitudes& state2, bool validate = true);
double state_fidelity(const Amplitudes& state, const DensityRows& matrix, bool validate = true);
double state_fidelity(const DensityRows& matrix, const Amplitudes& state, bool validate = true);
double state_fidelity(const DensityRows& matrix1, const DensityRows& matrix2, bool validate = true);

// Hellinger distance sqrt(sum (sqrt p_k - sqrt q_k)^2 / 2) of two distributions whose values
// are non-negative and sum to 1 within 1e-6; a key missing on one side counts as 0.
double hellinger_distance(std::unordered_map<std::int64_t, double> p, std::unordered_map<std::int64_t, double> q);
double hellinger_distance(std::unordered_map<std::string, double> p, std::unordered_map<std::string, double> q);
// (1 - d^2)^2 with d the Hellinger distance.
double hellinger_fidelity(std::unordered_map<std::int64_t, double> p, std::unordered_map<std::int64_t, double> q);
double hellinger_fidelity(std::unordered_map<std::string, double> p, std::unordered_map<std::string, double> q);

// Discrete KL(p || q) = sum p_i ln(p_i / q_i) over the indices of p. Both lists must be
// non-negative and sum to 1 within 1e-6 over those indices; q must be at least as long as p.
// An index with p_i > 0 and q_i = 0 makes the divergence +infinity.
double KL_divergence(const std::vector<double>& p, const std::vector<double>& q);
// Continuous KL as a left Riemann sum over [x_start, x_end) with step dx.
double KL_divergence(std::function<double(double)> p_pdf, std::function<double(double)> q_pdf, double x_start,
                     double x_end, double dx = 1e-4);

} // namespace QuantumInformation
} // namespace Zorvath
