#pragma once
// Fusion of a program's one- and two-qubit gates into blocks of few qubits
// (QProg::collect_nq_blocks / QProg::fuse_block) and the small local state update it uses.
#include <complex>
#include <unordered_map>
#include <vector>

#include "Core/QuantumCircuit/QGate.hpp"

namespace Zorvath {

// Applies `gates` (one or two qubits each, expanded matrices) to `state`, a vector over
// the local `qubits` where qubit q is bit position_of.at(q) of the basis index.
void get_circuit_state(std::vector<std::complex<double>>& state, const std::vector<QGate>& gates,
                       const std::vector<size_t>& qubits, const std::unordered_map<int, int>& position_of);

// The partition that collect_nq_blocks fuses: the kept gates (barriers, ECHO and IDLE
// removed) and, in emission order, each block's gate numbers in joining order and qubits.
struct FusionBlocks {
    std::vector<QGate> gates;
    std::vector<std::vector<size_t>> blocks;
    std::vector<std::vector<size_t>> block_qubits;
};
FusionBlocks partition_nq_blocks(const std::vector<QGate>& program_gates, int n);

} // namespace Zorvath
