#pragma once
// Replacement of gates carrying control qubits by equivalent gates with at most one
// control each: controlled roots of the gate's one-qubit matrix with ladders of controlled
// RX rotations, or the Shannon decomposition of the full controlled matrix.
#include <vector>

#include <Eigen/Dense>

#include "Core/QuantumCircuit/QCircuit.hpp"
#include "Core/QuantumCircuit/QGate.hpp"

namespace Zorvath {

// Flat gate list, in execution order, whose product equals the gate with its dagger applied.
std::vector<QGate> decompose_multi_controlled_gate(const QGate& gate);

// In every builder below the last entry of `qubits` is the target and the others controls.
// U on the target controlled by all others (m >= 2 entries).
QCircuit mc_unitary_circuit(const std::vector<size_t>& qubits, const Eigen::Matrix2cd& U, bool dagger);
// RX(pi) on the target controlled by all others (m >= 2 entries).
QCircuit mc_rx_circuit(const std::vector<size_t>& qubits);
QCircuit mc_rx_prefix_ladder(const std::vector<size_t>& qubits, bool dagger);
QCircuit rx_root_ladder(const std::vector<size_t>& qubits, bool dagger);
QCircuit unitary_root_ladder(const std::vector<size_t>& qubits, const Eigen::Matrix2cd& U, bool dagger);
// U4 gate of a k-th root R of U (R^k = U) on `target` with the control list {control}.
QGate controlled_root_gate(size_t target, size_t control, const Eigen::Matrix2cd& U, int k);

} // namespace Zorvath
