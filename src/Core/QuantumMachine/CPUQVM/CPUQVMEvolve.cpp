// CPUQVM<double>::evolve: one circuit run without measurement, used to build the unitary
// of a circuit column by column.
#include <algorithm>
#include <cstdint>
#include <string>

#include "Core/Platform/ErrorLog.hpp"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.hpp"

namespace Zorvath {

const CPUQVM<double>::amp_vector& CPUQVM<double>::evolve(const QCircuit& circuit)
{
    if (qstate.has_initial_state) {
        std::uint64_t needed = 0;
        for (size_t q : circuit.qubits())
            needed = std::max<std::uint64_t>(needed, std::uint64_t(q) + 1);
        const std::uint64_t stored = qstate.init_state_qubits_num();
        if (stored < needed)
            ZV_LOG_THROW_AT("CPUQVM.cpp", 111, "Zorvath::CPUQVM<double>::evolve",
                         "evolve: initial state has " + std::to_string(stored) +
                             " qubits but circuit uses qubit index up to " + std::to_string(needed - 1));
        qstate.init_state();
    }
    return apply_circuit(circuit);
}

} // namespace Zorvath
