/*
 * Rewrites a program operation by operation, appending each unitary gate and then the errors the
 * model holds for it. Operations are dispatched to process_gate, process_circuit and
 * process_measure, and both gate paths end in rewrite_gate. The steps pointer picks the
 * destination: while it is null the result goes into output as a program, otherwise into the step
 * list it points at. The model copy, output and steps are shared by all these methods, so one call
 * has to finish before the next begins.
 */
#include "Core/Noise/NoiseCircuit.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "Core/QuantumCircuit/CircuitGateWalk.hpp"
#include "Core/QuantumMachine/CPUQVM/QStateCPU.hpp"

namespace Zorvath {
namespace {

// The first entry that fits wins, so one for a particular qubit has to stand before the one for
// every qubit. The qubits are indexed without a size check: rewrite_gate asks has_gate_error
// first, which confirms that enough of them are there.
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
    walk(prog);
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
        walk(prog);
    } catch (...) {
        // steps points at the local out; if it stayed set after a throw, a later process() would
        // write into a destroyed object.
        steps = nullptr;
        throw;
    }
    steps = nullptr;
    return out;
}

void NoiseCircuit::walk(const QProg& prog)
{
    // Circuits stay whole (they reach process_circuit), so that the errors of each of their
    // gates are looked up on that gate's own qubits, not on the circuit's controls as well.
    if (prog.kind() == QProg::PLAIN)
        execute_control_flow(prog);
    else
        walk_operations(prog.expanded_operations(), false);
}

void NoiseCircuit::process_gate(const QGate& gate) { rewrite_gate(gate, gate); }

void NoiseCircuit::process_circuit(const QCircuit& circuit)
{
    // Gathered first because an inverse runs backwards: undoing A then B means the inverse of B,
    // then the inverse of A. Here only the order is turned; rewrite_gate inverts the single gates.
    std::vector<std::pair<QGate, QGate>> gates; // (gate as applied, gate as added)
    for_each_circuit_gate(circuit, [&](QGate&& applied, const QGate& own) { gates.emplace_back(std::move(applied), own); });
    if (dagger)
        for (auto it = gates.rbegin(); it != gates.rend(); ++it)
            rewrite_gate(it->first, it->second);
    else
        for (const auto& [applied, own] : gates)
            rewrite_gate(applied, own);
}

void NoiseCircuit::rewrite_gate(const QGate& gate, const QGate& own)
{
    // Leaves before anything is appended, so gates of non-unitary types do not appear in the
    // result.
    if (is_non_unitary_type(gate.m_type))
        return;
    // A qubit may control both the gate and a circuit around it, so repeats are dropped, which
    // std::unique does only on sorted input: own controls {3} with a stack of {3, 1} give {1, 3}.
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

    // The error belongs to the gate's own qubits: its own controls and targets, without
    // the controls of the circuits around it.
    const std::vector<size_t> qubits = own.qubits();
    if (!model.has_gate_error(static_cast<int>(gate.m_type), qubits))
        return;
    const std::vector<QuantumError>* errors = find_errors(model, gate.m_type, qubits);
    // Index and entries must agree: a marked gate without an entry throws, while an entry with an
    // empty error list passes and adds nothing.
    if (!errors)
        throw std::runtime_error("get_quantum_error");
    auto add_kraus = [&](const QuantumError& e, const std::vector<size_t>& on) {
        if (steps)
            steps->emplace_back(e.kraus_operation(on));
        else
            output << e.kraus_operation(on);
    };
    // Errors follow the gate in list order and take neither the surrounding controls nor the
    // dagger.
    for (const QuantumError& e : *errors) {
        if (e.kind == QuantumError::PAULI) {
            if (steps)
                steps->emplace_back(PauliErrorSampler(e, qubits));
            else
                output << e.error_circuit(qubits);
        } else if (e.qubit_count == 1 && qubits.size() > 1) {
            // A one-qubit Kraus error on a gate with controls of its own acts on each of
            // the gate's qubits independently, as a one-letter Pauli table does.
            for (size_t q : qubits)
                add_kraus(e, {q});
        } else {
            add_kraus(e, qubits);
        }
    }
}

void NoiseCircuit::process_measure(const QMeasure& measure)
{
    QMeasure copy = measure;
    // A table for this very qubit wins over the shared one under -1; with neither, the measurement
    // passes unchanged.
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
