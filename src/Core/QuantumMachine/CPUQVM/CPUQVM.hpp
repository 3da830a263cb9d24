#pragma once
// The CPU simulator: runs whole programs for a number of shots (optionally under a noise
// model) and evolves its state by circuits without measuring.
#include <complex>
#include <functional>
#include <cstddef>
#include <vector>

#include "Core/Noise/NoiseCircuit.hpp"
#include "Core/Noise/NoiseModel.hpp"
#include "Core/QuantumCircuit/QCircuit.hpp"
#include "Core/QuantumCircuit/QProg.hpp"
#include "Core/QuantumMachine/CPUQVM/QStateCPU.hpp"
#include "Core/QuantumMachine/QuantumState.hpp"

namespace Zorvath {

// Rewrites a large program (no topology, no initial mapping, optimisation level 2, no
// basic gates) before it is fused into blocks of at most 4 qubits. Runs and circuit
// applications take the rewrite-and-fuse pre-pass only while a rewriter is installed;
// the transpiler installs one. Returns the previous rewriter.
using ProgramRewriter = QProg (*)(const QProg&);
ProgramRewriter set_program_rewriter(ProgramRewriter rewriter);
ProgramRewriter program_rewriter();

template <typename T>
class CPUQVM;

template <>
class CPUQVM<double> : public QuantumState<QStateCPU<double>> {
public:
    using amp_vector = std::vector<std::complex<double>>;

    CPUQVM() = default;

    // Runs `prog` for `shots` shots. Without noise and with every measurement deferrable
    // the program runs once and the shots are sampled; otherwise it runs once per shot,
    // each shot starting from the initial state with an empty classical register. Hands the
    // final amplitudes to the result (final_state) and leaves no current state. A run that
    // fails leaves no final state.
    void run(QProg prog, size_t shots, NoiseModel noise = NoiseModel());

    // Applies the circuit to the current state (no reset, no measurement): the amplitudes
    // the backend holds, as init_state loaded them and earlier circuit applications left
    // them. A run leaves none; a circuit with a gate then fails, naming init_state. A circuit
    // refused at some gate is refused before its first gate: the state stays as it was.
    amp_vector& apply_circuit(const QCircuit& circuit);
    // Overwrites the current amplitudes with `state` (same length), then apply_circuit; a
    // refused circuit leaves the amplitudes held before the call.
    amp_vector& set_state_and_apply_circuit(const QCircuit& circuit, const amp_vector& state);
    // Runs the circuit on the stored initial state (reloaded first), or on the current
    // amplitudes when none is stored; the stored state must cover the circuit's qubits.
    const amp_vector& evolve(const QCircuit& circuit);
    // Applies the circuit to `state` (2^m amplitudes, m at least the circuit's qubits) in
    // place: the simulator holds the vector, without a copy, while the circuit runs, and
    // hands it back also when a gate fails. The state is not checked for its norm.
    void apply_circuit_to(const QCircuit& circuit, amp_vector& state);

    amp_vector& get_state() { return qstate.get_state(); }

private:
    // The body of run.
    void run_passes(QProg prog, size_t shots, NoiseModel noise);
    // apply_circuit; `state`, when given, replaces the amplitudes (same length) once the
    // circuit is known to apply, just before its first gate.
    amp_vector& apply_circuit_loading(const QCircuit& circuit, const amp_vector* state);
    // Refuses what the walk of fused operations would refuse at some gate, then loads `state`
    // when given: from there on nothing is refused.
    void ready_to_apply(const std::vector<QProgNode>& ops, const amp_vector* state);
    // Copies `state`, when given, over the amplitudes held (same length).
    void load_state(const amp_vector* state);
    // The qubits of the amplitudes held when walk_fused_operations may sweep them, else 0.
    size_t sweep_qubits();
    // Walks a fused program: its runs of gates on at most 5 qubits without controls in sweeps
    // over the state (AVX2/FMA), every other node on its own.
    void walk_fused_operations(const std::vector<QProgNode>& ops);
    // One pass over a noisy program prepared for many shots.
    void run_noisy_steps(const NoisyProgram& steps);
    // Shots 2 .. shots of a per-shot run whose first shot was recorded.
    void run_remaining_shots(size_t shots, size_t n, const std::function<void(CPUQVM<double>&)>& one_shot);
    // Hands the last run's final state, which this run overwrites, to the empty backend as the
    // storage of n-qubit amplitudes; nothing when the sizes differ.
    void reuse_final_state_storage(size_t n);
};

} // namespace Zorvath
