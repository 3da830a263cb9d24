#include "Core/QuantumMachine/GPUQVM.hpp"

#include <algorithm>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "Core/Noise/NoiseCircuit.hpp"
#include "Core/Platform/CheckedAccess.hpp"
#include "Core/Platform/ErrorLog.hpp"
#include "Core/Platform/ForkHandlers.hpp"
#include "Core/QuantumCircuit/GateUnitaryMatrix.hpp"
#include "Core/QuantumMachine/GateQubits.hpp"
#include "Core/QuantumMachine/RandomEngine.hpp"
#include "Core/QuantumMachine/StateWeights.hpp"

namespace Zorvath {
namespace {

constexpr const char* kProcessGate = "Zorvath::QuantumState<class QStateGPU>::process_gate";

} // namespace

template <>
void QuantumState<QStateGPU>::process_gate(const QGate& gate)
{
    if (is_non_unitary_type(gate.m_type))
        return;
    const GateQubits q = gate_qubits(gate, control_stack);
    const std::vector<size_t>& targets = q.targets;
    const std::vector<size_t>& controls = q.controls;
    if (q.repeated)
        ZV_LOG_THROW(kProcessGate, "Repeated qubit positions found.");

    const std::vector<std::complex<double>> matrix = backend_gate_matrix(gate);
    if (targets.empty())
        ZV_LOG_THROW(kProcessGate, "gate.qubits_num() == 0.");
    for (size_t t : q.sorted_targets)
        check_qubit_in_range(t, qstate.qubit_count, kProcessGate, "process_gate");
    for (size_t c : controls)
        check_qubit_in_range(c, qstate.qubit_count, kProcessGate, "process_gate");

    const bool dag = gate.m_dagger != dagger;
    const GateType type = gate.m_type;
    if (targets.size() == 1) {
        if (controls.empty())
            qstate.apply_single_gate(targets[0], matrix, dag, type);
        else
            qstate.apply_controlled_single_gate(targets[0], controls, matrix, dag, type);
    } else if (targets.size() == 2) {
        if (controls.empty())
            qstate.apply_two_qubit_gate(targets[0], targets[1], matrix, dag, type);
        else
            qstate.apply_controlled_two_qubit_gate(targets[0], targets[1], controls, matrix, dag, type);
    } else {
        if (controls.empty())
            qstate.apply_oracle(targets, matrix, dag);
        else
            qstate.apply_controlled_oracle(targets, controls, matrix, dag);
    }
}

template <>
void QuantumState<QStateGPU>::process_karus(const KarusOperation& op)
{
    for (size_t q : op.qubits)
        check_qubit_in_range(q, qstate.qubit_count, "Zorvath::QuantumState<class QStateGPU>::process_karus", "process_karus");
    auto state_norm2 = [&] {
        double norm2 = 0.0;
        for (const auto& a : qstate.get_state())
            norm2 += std::norm(a);
        return norm2;
    };
    double norm2 = state_norm2();
    // Weights whose squares overflow or underflow would choose regardless of the state: it is
    // scaled by a power of two first (the chosen operator's update renormalises it anyway);
    // a state holding NaN or infinity is refused.
    if (!plain_weights_usable(norm2)) {
        const std::vector<std::complex<double>> host = qstate.get_state();
        const int e = largest_amplitude_exponent(host.data(), host.size(), "process_karus");
        if (e != 0) {
            qstate.scale_state(-e);
            norm2 = state_norm2();
        }
    }
    const std::vector<std::complex<double>> m = choose_kraus_operator(
        op, [&](const std::vector<std::complex<double>>& k) {
            if (op.qubits.size() <= 2)
                return qstate.kraus_probability(op.qubits, k);
            // A single operator on three or more qubits: weighed on a host copy.
            QStateCPU<double> host;
            host.init_state(qstate.qubit_count, qstate.get_state(), false);
            return kraus_weight(host, op.qubits, k);
        },
        [&] { return norm2; });
    // The weight reads the first listed qubit as the low bit; the oracle kernel the
    // smallest qubit.
    qstate.apply_oracle(op.qubits, matrix_in_sorted_qubit_order(op.qubits, m), false);
}

namespace {

// One readout engine for every GPU simulator; simulators on other threads draw from it too,
// so draws are serialised.
SharedRandomEngine& gpu_readout_engine()
{
    static SharedRandomEngine engine;
    return engine;
}
[[maybe_unused]] const bool gpu_readout_engine_made_before_fork = finish_before_fork([] { (void)gpu_readout_engine(); });

} // namespace

template <>
void QuantumState<QStateGPU>::process_measure(const QMeasure& measure)
{
    if (measure_at_end) {
        record_measure(measure);
        return;
    }
    const bool outcome = qstate.measure_qubit(measure.m_qubit);
    const std::vector<double>& row = checked_at(measure.m_readout, outcome ? 1 : 0);
    std::discrete_distribution<int> readout(row.begin(), row.end());
    const int reported = gpu_readout_engine().draw([&](std::mt19937_64& engine) { return readout(engine); });
    result.set_cbit(measure.m_cbit.index, reported != 0);
}

void GPUQVM::run(QProg prog, size_t shots, NoiseModel noise)
{
    // As on the CPU: a run that fails leaves no final state.
    try {
        run_passes(std::move(prog), shots, std::move(noise));
    } catch (...) {
        std::vector<std::complex<double>>().swap(result.final_state);
        throw;
    }
}

void GPUQVM::run_passes(QProg prog, size_t shots, NoiseModel noise)
{
    reset_processor();
    const size_t n = prog.qubits_num();
    // Before the first check, as on the CPU: a failed run leaves no result of an earlier run.
    result.qubit_order.resize(n);
    for (size_t q = 0; q < n; ++q)
        result.qubit_order[q] = q;
    result.clear();
    const std::vector<QProgNode> ops = prog.expanded_operations();
    pre_process_operations(ops);
    const bool noisy = noise.enabled();
    if (prog.m_has_control_flow)
        measure_at_end = false;

    if (measure_at_end && !noisy) {
        qstate.qubit_count = n;
        qstate.init_state();
        walk_operations(ops, false);
        result.final_state = qstate.get_state();
        sample_measurements(shots);
        return;
    }
    // The run's own noise rewriter: runs on other threads cannot disturb it.
    NoiseCircuit noise_rewriter;
    for (size_t shot = 0; shot < shots; ++shot) {
        qstate.qubit_count = n;
        qstate.init_state();
        // Every shot starts with an empty register: it never sees an earlier shot's bits.
        result.classical_register.clear();
        if (noisy) {
            measure_at_end = false;
            walk_operations(noise_rewriter.process(prog, noise).expanded_operations(), false);
        } else {
            walk_operations(ops, false);
        }
        result.final_state = qstate.get_state();
        result.record_shot();
    }
}

} // namespace Zorvath
