#pragma once
// Multi-controlled gates into one- and two-qubit gates without extra qubits (other
// controls serve as dirty ancillas). Gate lists are in execution order.
// Placeholder by the transpiler core: the routing work owns this file and replaces the
// bodies in MultiControlledSynthesis.cpp with the ancilla-borrowing constructions; the
// placeholders are exact (general multi-controlled decomposition).
#include <vector>

#include "Core/QuantumCircuit/QCircuit.hpp"
#include "Core/QuantumCircuit/QGate.hpp"

namespace Zorvath {

// 15 gates: X on y controlled by x0 and x1.
std::vector<QGate> toffoli_sequence(size_t x0, size_t x1, size_t y);
// X on q3 controlled by q0, q1, q2.
QCircuit decompose_c3x(const std::vector<size_t>& qubits);
QCircuit decompose_mcx_vchain(int k, const std::vector<size_t>& controls, const std::vector<size_t>& ancillas,
                              size_t target);
// Carrier RX, RY or RZ; its dagger flag is not applied for n >= 2 (callers apply it).
std::vector<QGate> decompose_multi_controlled_rotation(const QGate& carrier, int n, const std::vector<size_t>& controls,
                                                       size_t target);
// P(target, carrier's first parameter) controlled by the list; carrier's dagger applied.
std::vector<QGate> decompose_multi_controlled_phase(const QGate& carrier, const std::vector<size_t>& controls,
                                                    size_t target);
// X on target controlled by the list; carrier's dagger applied.
std::vector<QGate> decompose_multi_controlled_x(const QGate& carrier, const std::vector<size_t>& controls,
                                                size_t target);
// The carrier's 2x2 matrix on target controlled by the list; carrier's dagger applied.
std::vector<QGate> decompose_multi_controlled_one_qubit(const QGate& carrier, const std::vector<size_t>& controls,
                                                        size_t target);

} // namespace Zorvath
