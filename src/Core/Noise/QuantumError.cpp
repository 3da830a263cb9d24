#include "Core/Noise/QuantumError.hpp"

#include <random>

#include "Core/Platform/ErrorLog.hpp"
#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Core/QuantumMachine/RandomEngine.hpp"

namespace Zorvath {
namespace {

constexpr const char* kErrorCircuit = "Zorvath::QuantumError::error_circuit";

// The calling thread's engine for Pauli-error draws, separate from thread_random_engine.
std::mt19937_64& pauli_random_engine()
{
    thread_local bool seeded = false;
    thread_local std::mt19937_64 engine;
    if (!seeded) {
        init_random_engine(engine);
        seeded = true;
    }
    return engine;
}

} // namespace

PauliTable pauli_table_tensor(const PauliTable& a, const PauliTable& b)
{
    PauliTable out;
    for (const auto& [s, p] : a)
        for (const auto& [t, q] : b)
            out[s + t] = p * q;
    return out;
}

QCircuit QuantumError::error_circuit(const std::vector<size_t>& qubits) const
{
    PauliTable tensored;
    const PauliTable* table = &pauli_table;
    if (qubits.size() == 1) {
        if (qubit_count != 1)
            ZV_LOG_THROW_AT("QuantumError.cpp", 277, kErrorCircuit, "single gate quantum error qubits != 1.");
    } else if (qubits.size() == 2) {
        if (qubit_count == 1) {
            tensored = pauli_table_tensor(pauli_table, pauli_table);
            table = &tensored;
        } else if (qubit_count != 2) {
            ZV_LOG_THROW_AT("QuantumError.cpp", 295, kErrorCircuit, "single gate quantum error qubits != 1.");
        }
    } else {
        // Neither one nor two qubits: no table to draw from.
        ZV_LOG_THROW(kErrorCircuit, "error_ops and qubits error.");
    }
    if (table->empty())
        ZV_LOG_THROW(kErrorCircuit, "error_ops and qubits error.");

    std::vector<const std::string*> strings;
    std::vector<double> weights;
    for (const auto& [s, p] : *table) {
        strings.push_back(&s);
        weights.push_back(p);
    }
    std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
    const std::string& chosen = *strings[pick(pauli_random_engine())];
    if (chosen.size() != qubits.size())
        ZV_LOG_THROW_AT("QuantumError.cpp", 314, kErrorCircuit, "error_ops and qubits error.");

    QCircuit circuit;
    for (size_t i = 0; i < chosen.size(); ++i) {
        GateType type;
        switch (chosen[i]) {
        case 'X': type = GateType::X; break;
        case 'Y': type = GateType::Y; break;
        case 'Z': type = GateType::Z; break;
        default: continue;
        }
        circuit << gate_implementation().implement(type, {qubits[i]}, {}, {});
    }
    return circuit;
}

KarusOperation QuantumError::kraus_operation(const std::vector<size_t>& qubits) const
{
    return KarusOperation{qubits, kraus_ops};
}

} // namespace Zorvath
