#pragma once
// Multi-controlled gates into one- and two-qubit gates without extra qubits: where a
// construction needs ancillas it borrows other controls of the same gate and returns them
// to their state (dirty ancillas). Gate lists are in execution order.
#include <vector>

#include "Core/QuantumCircuit/QCircuit.hpp"
#include "Core/QuantumCircuit/QGate.hpp"

namespace Zorvath {

// 15 gates: X on y controlled by x0 and x1.
std::vector<QGate> toffoli_sequence(size_t x0, size_t x1, size_t y);
// 31 gates: X on q3 controlled by q0, q1, q2.
QCircuit decompose_c3x(const std::vector<size_t>& qubits);
// X on target controlled by the k qubits of `controls`; for k >= 4 `ancillas` must hold at
// least k - 2 qubits, used dirty. "Decompose error!!!!!!!!" when k differs from the size of
// `controls` or too few ancillas are given.
QCircuit decompose_mcx_vchain(int k, const std::vector<size_t>& controls, const std::vector<size_t>& ancillas,
                              size_t target);
// Carrier RX, RY or RZ (type and first parameter read); its dagger flag is not applied for
// n >= 2 (callers apply it). n < 2 returns the carrier itself; otherwise n must be the size
// of `controls` ("Decompose error!!!!!!!!").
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
