#pragma once
// The flattened gates of a circuit together with the items they come from.
#include <functional>

#include "Core/QuantumCircuit/QCircuit.hpp"

namespace Zorvath {

// The gates of circuit.gate_operations(false) in the same order, each with the item it
// comes from: `gate` carries the circuit-wide controls and dagger runs, `own` is the gate
// as it was added (its own controls and dagger flag).
void for_each_circuit_gate(const QCircuit& circuit, const std::function<void(QGate&& gate, const QGate& own)>& visit);

} // namespace Zorvath
