#pragma once
// Bounds on what a qubit index may cost. The transpiler's tables are indexed by qubit number,
// not by position among the qubits in use, so one stray large index would size them all.
// A table may cost what the qubits in use would need densely, with generous slack and a
// floor that small programs never reach, and never more than a quarter of the memory present.
#include <cstddef>
#include <vector>

#include "Core/QuantumCircuit/QGate.hpp"

namespace Zorvath {

// Bytes a table may take when `dense_bytes` would serve the qubits in use.
size_t index_table_limit_bytes(double dense_bytes);

// Refuses (std::runtime_error) a chip whose highest physical index would make the
// all-pairs distance table too large for its number of qubits.
void check_chip_index_cost(size_t chip_qubits, size_t highest_index);

// Refuses (std::runtime_error, prefixed by `where`) gates whose highest qubit index would
// make the per-qubit tables too large for the number of distinct qubits they use.
void check_gate_index_cost(const char* where, size_t used_qubits, size_t highest_index);
// The same for a gate list whose tables reach `highest_index` (the qubits in use are counted
// only when the tables would pass the floor).
void check_gate_index_cost(const char* where, const std::vector<QGate>& gates, size_t highest_index);

// Refuses (std::runtime_error, prefixed by `where`) a gate that names one qubit twice, as a
// target twice or as a target and a control.
void check_distinct_gate_qubits(const char* where, const QGate& gate);

// Refuses (std::runtime_error, prefixed by `where`) a gate with a NaN or infinite angle, which
// would otherwise spread into every gate the translation makes of it.
void check_finite_gate_parameters(const char* where, const QGate& gate);

} // namespace Zorvath
