/*
 * Turns a table of Pauli strings and probabilities into gates on given qubits, chosen at random.
 * The sampler's constructor does the costly part once, building a weight, a length flag and a gate
 * list for each string; a draw then only picks an index into them. An error circuit builds a
 * sampler, draws once and discards it, so repeated draws cost less from a kept sampler. Kraus
 * operators involve no draw here.
 */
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
    thread_local std::uint64_t seeded_in = 0;
    thread_local std::mt19937_64 engine;
    return current_engine(engine, seeded_in);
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

PauliErrorSampler::PauliErrorSampler(const QuantumError& error, const std::vector<size_t>& qubits)
{
    PauliTable tensored;
    const PauliTable* table = &error.pauli_table;
    if (qubits.size() == 1) {
        if (error.qubit_count != 1)
            ZV_LOG_THROW_AT("QuantumError.cpp", 277, kErrorCircuit, "single gate quantum error qubits != 1.");
    } else if (qubits.size() == 2) {
        if (error.qubit_count == 1) {
            tensored = pauli_table_tensor(error.pauli_table, error.pauli_table);
            table = &tensored;
        } else if (error.qubit_count != 2) {
            ZV_LOG_THROW_AT("QuantumError.cpp", 295, kErrorCircuit, "single gate quantum error qubits != 1.");
        }
    } else {
        // Neither one nor two qubits: no table to draw from.
        ZV_LOG_THROW(kErrorCircuit, "error_ops and qubits error.");
    }
    // With no weights the distribution would still return index 0, which gates_ would not have.
    if (table->empty())
        ZV_LOG_THROW(kErrorCircuit, "error_ops and qubits error.");

    std::vector<double> weights;
    for (const auto& [s, p] : *table) {
        weights.push_back(p);
        // A wrong length is only recorded here and throws when draw() picks this string, so the
        // other strings stay usable.
        length_ok_.push_back(s.size() == qubits.size());
        std::vector<QGate> gates;
        for (size_t i = 0; i < s.size() && i < qubits.size(); ++i) {
            GateType type;
            switch (s[i]) {
            case 'X': type = GateType::X; break;
            case 'Y': type = GateType::Y; break;
            case 'Z': type = GateType::Z; break;
            // I, like any other letter, adds no gate, so II gives an empty list.
            default: continue;
            }
            gates.push_back(gate_implementation().implement(type, {qubits[i]}, {}, {}));
        }
        gates_.push_back(std::move(gates));
    }
    // The distribution normalises the weights, and its indices match gates_ and length_ok_ because
    // one pass filled all three.
    weights_ = std::discrete_distribution<size_t>::param_type(weights.begin(), weights.end());
}

const std::vector<QGate>& PauliErrorSampler::draw() const
{
    std::discrete_distribution<size_t> pick;
    const size_t chosen = pick(pauli_random_engine(), weights_);
    if (!length_ok_[chosen])
        ZV_LOG_THROW_AT("QuantumError.cpp", 314, kErrorCircuit, "error_ops and qubits error.");
    return gates_[chosen];
}

QCircuit QuantumError::error_circuit(const std::vector<size_t>& qubits) const
{
    const PauliErrorSampler sampler(*this, qubits);
    QCircuit circuit;
    for (const QGate& g : sampler.draw())
        circuit << g;
    return circuit;
}

KarusOperation QuantumError::kraus_operation(const std::vector<size_t>& qubits) const
{
    return KarusOperation{qubits, kraus_ops};
}

} // namespace Zorvath
