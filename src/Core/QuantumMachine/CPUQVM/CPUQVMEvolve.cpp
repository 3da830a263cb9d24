// CPUQVM<double>::evolve: one circuit run without measurement, used to build the unitary
// of a circuit column by column; apply_circuit_to: a circuit run on a vector the caller
// owns (a density matrix seen as a state of twice the qubits).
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

void CPUQVM<double>::apply_circuit_to(const QCircuit& circuit, amp_vector& state)
{
    std::uint64_t m = 0;
    while (m < 63 && (std::uint64_t(1) << m) < state.size())
        ++m;
    amp_vector& held = qstate.get_state();
    const std::uint64_t saved_qubits = qstate.qubit_count;
    const bool saved_initial = qstate.has_initial_state;
    held.swap(state);
    qstate.qubit_count = m;
    qstate.has_initial_state = false;
    const auto give_back = [&] {
        held.swap(state);
        qstate.qubit_count = saved_qubits;
        qstate.has_initial_state = saved_initial;
    };
    try {
        apply_circuit(circuit);
    } catch (...) {
        give_back();
        throw;
    }
    give_back();
}

} // namespace Zorvath
