#pragma once
// Rewrites a program under a noise model: every gate that carries an error is followed by
// it (a freshly drawn Pauli circuit or a Kraus operation), and every measurement carries
// its readout table. One process-wide, unlocked instance; noisy runs use it one at a time.
#include <variant>
#include <vector>

#include "Core/Noise/NoiseModel.hpp"
#include "Core/Noise/QuantumError.hpp"
#include "Core/QuantumCircuit/QProg.hpp"
#include "Core/QuantumMachine/QProgProcessor.hpp"

namespace Zorvath {

// A program rewritten under noise once for many shots: gates (controls of enclosing
// circuits merged, dagger applied), Pauli errors still to be drawn (one draw per shot),
// Kraus operations and measurements with their readout tables, in program order.
using NoisyStep = std::variant<QGate, PauliErrorSampler, KarusOperation, QMeasure>;
using NoisyProgram = std::vector<NoisyStep>;

class NoiseCircuit : public QProgProcessor {
public:
    static NoiseCircuit& instance();

    // The noisy form of `prog`; valid until the next call. qif conditions to test and
    // qwhile loops are refused ("must be implemented by subclass.").
    const QProg& process(const QProg& prog, const NoiseModel& model);
    // The same rewrite with the Pauli draws left to each shot; the same failures.
    NoisyProgram prepare(const QProg& prog, const NoiseModel& model);

    void process_gate(const QGate& gate) override;
    void process_measure(const QMeasure& measure) override;
    // Walks the circuit's gates with their circuit-wide controls and dagger runs applied;
    // each gate's errors are those of its own qubits.
    void process_circuit(const QCircuit& circuit) override;

    NoiseCircuit() = default;
    ~NoiseCircuit() = default;

private:
    // Dispatches the program's operations; circuits go to process_circuit whole.
    void walk(const QProg& prog);
    // Appends `gate` (with the enclosing controls and dagger) and the errors of `own`, the
    // same gate without the controls of the circuits around it.
    void rewrite_gate(const QGate& gate, const QGate& own);

    QProg output;
    NoiseModel model;
    NoisyProgram* steps = nullptr; // set while prepare() runs

};

} // namespace Zorvath
