/*
 * Answers from the gate indexes alone whether a gate carries an error, taking an empty qubit list
 * as every qubit.
 */
#include "Core/Noise/NoiseModel.hpp"

#include <algorithm>

#include "Core/QuantumMachine/CPUQVM/QStateCPU.hpp"

namespace Zorvath {
namespace {

bool listed(const std::vector<size_t>& list, size_t q)
{
    return list.empty() || std::find(list.begin(), list.end(), q) != list.end();
}

} // namespace

bool NoiseModel::has_gate_error(int gate_type, std::vector<size_t> qubits) const
{
    if (is_single_qubit_gate_type(static_cast<GateType>(gate_type))) {
        auto it = single_qubit_gate_index.find(gate_type);
        return it != single_qubit_gate_index.end() && !qubits.empty() && listed(it->second, qubits[0]);
    }
    // The qubits are tested one by one, so a list {0, 1, 2} from pairs (0, 1) and (1, 2) also
    // accepts (0, 2).
    auto it = two_qubit_gate_index.find(gate_type);
    return it != two_qubit_gate_index.end() && qubits.size() >= 2 && listed(it->second, qubits[0]) &&
           listed(it->second, qubits[1]);
}

} // namespace Zorvath
