#pragma once
// Refusal of a circuit before its first gate touches the state: what the CPU executor would
// refuse at some gate (a qubit the state does not have, a qubit used twice, a matrix of the
// wrong size, a type without a kernel) is refused up front, with the message that gate
// would give, so that a refused circuit leaves the state as it was.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "Core/QuantumCircuit/QCircuit.hpp"
#include "Core/QuantumCircuit/QProg.hpp"

namespace Zorvath {

// What one pass over a circuit's gates, before any is applied on a state of `held` qubits
// under the enclosing controls, tells without allocating: whether the executor takes every
// gate (nothing to refuse), and a bound on the count of the circuit's own qubits
// (`qubits().size()`, read without refreshing any cache), SIZE_MAX when not known.
struct CircuitScan {
    bool sound = false;
    size_t qubits_at_most = SIZE_MAX;
};
CircuitScan scan_circuit(const QCircuit& circuit, std::uint64_t held, const std::vector<size_t>& enclosing_controls);

// Throws what the walk of `circuit` (process_circuit under the given dagger flag and
// enclosing controls) or of `ops` (walk_operations) on a state of `held` qubits would throw
// first; returns when it would apply every gate. The walk itself is replayed without the
// state only when `scan` (of the same circuit, state and controls) found a gate unsound.
void refuse_before_applying(const QCircuit& circuit, const CircuitScan& scan, std::uint64_t held, bool dagger,
                            const std::vector<size_t>& enclosing_controls);
// `swept(node)` tells whether the walk of `ops` applies the node in a sweep rather than through
// process_gate; it fails as that walk would on a node it cannot take.
void refuse_before_applying(const std::vector<QProgNode>& ops, std::uint64_t held, bool dagger,
                            const std::vector<size_t>& enclosing_controls,
                            const std::function<bool(const QProgNode&)>& swept);

// Throws what process_gate would throw first over `gates` (gate_operations' list, the
// controls of enclosing circuits merged into each gate) on a state of `held` qubits; returns
// when it would take every gate.
void refuse_unsound_gates(const std::vector<QGate>& gates, std::uint64_t held);

// Keeps the first of each repeated control of every gate: the executor applies a gate whose
// control is listed twice as controlled once, and the rewrite must see the same gate.
void drop_repeated_controls(std::vector<QGate>& gates);

} // namespace Zorvath
