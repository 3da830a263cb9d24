#pragma once
// Expectation values of Pauli sums over concrete programs: exact from the final state
// without noise, estimated from measurement statistics with a noise model, on the CPU
// simulator or (when asked and available) the GPU simulator with a CPU fall-back.
#include <complex>
#include <string>

#include "Core/Noise/NoiseModel.hpp"
#include "Core/QuantumCircuit/PauliOperator.hpp"
#include "Core/QuantumCircuit/QProg.hpp"
#include "Variational/PauliSum.hpp"

namespace Zorvath {

namespace ExpectationMessages {
inline constexpr const char* kGpuFallBack = "GPU not supported by software package or machine; falling back to CPU.";
inline constexpr const char* kInvalidBackend =
    "The backend is invalid. It should be 'CPU' or 'GPU',falling back to CPU.";
inline constexpr const char* kNoMeasureNodes =
    "Warning: There is no measure nodes for excuting expectation with noise model. Here, append all measure "
    "operations for all qubits\n";
inline constexpr const char* kZeroShots = "expectation with noise model: shots should be at least 1.";
} // namespace ExpectationMessages

// Pads psi (read as the state of its low qubits) with |0> qubits up to `qubits` qubits, at
// least one; an empty psi counts as the zero-qubit state 1.
void cover_qubits(Amplitudes& psi, size_t qubits);

// Re(f * psi^dagger P psi) times the real part of the term's coefficient, P the term's
// Pauli string; t threads for the sum (pauli_sum_threads: the calling thread alone for a state
// too small to pay for a team of t). The identity term reads nothing.
double pauli_term_expectation(const Amplitudes& psi, const PauliTerm& term, unsigned t, std::complex<double> f);

// Sum of the terms' expectation values for `prog` (real parts of the coefficients only).
// Without noise (`model` not enabled): one run of the program's gates alone, on a state that
// covers every qubit the operator names (qubits the program never touches are |0>); `shots`
// is not used. With noise: one run of `shots` shots per non-identity term, its qubits rotated
// into the Z basis and measured; each term's parity is read from the classical bits its
// qubits were measured into (the program's own top-level measurements, the last one of a
// qubit counting; qubits it does not measure get measurements into fresh classical bits).
// shots = 0 with noise is refused. used_threads caps the term loops' OpenMP team.
double expectation_cpu(QProg prog, const PauliOperator& op, size_t shots, NoiseModel model, size_t used_threads);
double expectation_gpu(QProg prog, const PauliOperator& op, size_t shots, NoiseModel model, size_t used_threads);

// backend "CPU": expectation_cpu. "GPU": expectation_gpu; when that throws a std::exception,
// a notice on standard error and expectation_cpu. Anything else: a notice, then the CPU.
double expectation_on_backend(QProg prog, const PauliOperator& op, size_t shots, NoiseModel model,
                              size_t used_threads, std::string backend);
double expectation_on_backend(QProg prog, const Hamiltonian& h, size_t shots, NoiseModel model, size_t used_threads,
                              std::string backend);

} // namespace Zorvath
