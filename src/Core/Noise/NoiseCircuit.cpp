#include "Core/Noise/NoiseCircuit.hpp"

#include <algorithm>
#include <stdexcept>

#include "Core/QuantumMachine/CPUQVM/QStateCPU.hpp"

namespace Zorvath {
namespace {

const std::vector<QuantumError>* find_errors(const NoiseModel& model, GateType type, const std::vector<size_t>& qubits)
{
    const int t = static_cast<int>(type);
    if (is_single_qubit_gate_type(type)) {
        for (const SingleQubitErrorEntry& e : model.single_qubit_errors)
            if (e.gate_type == t && (e.qubit == -1 || size_t(e.qubit) == qubits[0]))
                return &e.errors;
        return nullptr;
    }
    for (const TwoQubitErrorEntry& e : model.two_qubit_errors) {
        if (e.gate_type != t)
            continue;
        if (e.qubit0 == -1 && e.qubit1 == -1)
            return &e.errors;
        const size_t a = size_t(e.qubit0), b = size_t(e.qubit1);
        if ((a == qubits[0] && b == qubits[1]) || (a == qubits[1] && b == qubits[0]))
            return &e.errors;
    }
    return nullptr;
}

} // namespace

NoiseCircuit& NoiseCircuit::instance()
{
    static NoiseCircuit rewriter;
    return rewriter;
}

const QProg& NoiseCircuit::process(const QProg& prog, const NoiseModel& noise)
{
    model = noise;
    output = QProg();
    reset_processor();
    walk_operations(prog.expanded_operations(), false);
    return output;
}

NoisyProgram NoiseCircuit::prepare(const QProg& prog, const NoiseModel& noise)
{
    NoisyProgram out;
    model = noise;
    output = QProg();
    reset_processor();
    steps = &out;
    try {
        walk_operations(prog.expanded_operations(), false);
    } catch (...) {
        steps = nullptr;
        throw;
    }
    steps = nullptr;
    return out;
}

void NoiseCircuit::process_gate(const QGate& gate)
{
    if (is_non_unitary_type(gate.m_type))
        return;
    std::vector<size_t> controls = gate.m_controls;
    controls.insert(controls.end(), control_stack.begin(), control_stack.end());
    std::sort(controls.begin(), controls.end());
    controls.erase(std::unique(controls.begin(), controls.end()), controls.end());
    QGate copy = gate;
    if (dagger)
        copy.toggle_dagger();
    if (steps)
        steps->emplace_back(copy.control(controls));
    else
        output << copy.control(controls);

    const std::vector<size_t> qubits = gate.qubits();
    if (!model.has_gate_error(static_cast<int>(gate.m_type), qubits))
        return;
    const std::vector<QuantumError>* errors = find_errors(model, gate.m_type, qubits);
    if (!errors)
        throw std::runtime_error("get_quantum_error");
    for (const QuantumError& e : *errors) {
        if (steps) {
            if (e.kind == QuantumError::PAULI)
                steps->emplace_back(PauliErrorSampler(e, qubits));
            else
                steps->emplace_back(e.kraus_operation(qubits));
        } else if (e.kind == QuantumError::PAULI) {
            output << e.error_circuit(qubits);
        } else {
            output << e.kraus_operation(qubits);
        }
    }
}

void NoiseCircuit::process_measure(const QMeasure& measure)
{
    QMeasure copy = measure;
    auto it = model.readout_errors.find(int(measure.m_qubit));
    if (it == model.readout_errors.end())
        it = model.readout_errors.find(-1);
    if (it != model.readout_errors.end())
        copy.set_readout_probabilities(it->second);
    if (steps)
        steps->emplace_back(std::move(copy));
    else
        output << copy;
}

} // namespace Zorvath
