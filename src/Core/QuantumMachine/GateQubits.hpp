#pragma once
// Qubit bookkeeping shared by the CPU and GPU executors before a gate reaches a backend.
#include <complex>
#include <cstdint>
#include <vector>

#include "Core/QuantumCircuit/QGate.hpp"

namespace Zorvath {

struct GateQubits {
    std::vector<size_t> targets;        // as listed by the gate
    std::vector<size_t> sorted_targets; // ascending
    std::vector<size_t> controls;       // the gate's own and the enclosing ones, ascending, unique
    bool repeated = false;              // a target twice, or a target among the controls
};

GateQubits gate_qubits(const QGate& gate, const std::vector<size_t>& enclosing_controls);

// Row-major matrix in the form the backends' kernels read: the type's stored form for one
// and two targets, index order (smallest target as the low bit) for three or more.
std::vector<std::complex<double>> backend_gate_matrix(const QGate& gate);

// Qubits held by a backend's amplitude vector (0 when it holds none or not 2^n amplitudes).
std::uint64_t held_qubits(const std::vector<std::complex<double>>& amps);

// Refuses a qubit at or above the held qubit count (it would index past the amplitudes).
void check_qubit_in_range(size_t q, std::uint64_t held, const char* function, const char* what);

} // namespace Zorvath
