#include "Core/QuantumMachine/CPUQVM/CPUQVM.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <omp.h>

#include "Core/Noise/NoiseCircuit.hpp"
#include "Core/Platform/ErrorLog.hpp"

namespace Zorvath {
namespace {

std::atomic<ProgramRewriter>& rewriter_slot()
{
    static std::atomic<ProgramRewriter> slot{nullptr};
    return slot;
}

constexpr size_t kRunPrePassQubits = 11;
constexpr size_t kCircuitPrePassQubits = 18;
constexpr size_t kCircuitPrePassGates = 1000;
constexpr int kBlockSize = 4;

// Gates the fusion cannot take: more than 5 qubits, or a projector.
bool fusable(const std::vector<QGate>& gates)
{
    return std::none_of(gates.begin(), gates.end(), [](const QGate& g) {
        return g.qubits_num() > 5 || g.m_type == GateType::P0 || g.m_type == GateType::P1 ||
               g.m_type == GateType::P00 || g.m_type == GateType::P11;
    });
}

} // namespace

ProgramRewriter set_program_rewriter(ProgramRewriter rewriter) { return rewriter_slot().exchange(rewriter); }

ProgramRewriter program_rewriter() { return rewriter_slot().load(); }

void CPUQVM<double>::run(QProg prog, size_t shots, NoiseModel noise)
{
    reset_processor();
    const size_t n = prog.qubits_num();
    const std::uint64_t stored = qstate.init_state_qubits_num();
    if (qstate.has_initial_state && stored != n)
        ZV_LOG_THROW_AT("CPUQVM.cpp", 25, "Zorvath::CPUQVM<double>::run", "run: initial state has " + std::to_string(stored) +
                                                         " qubits but program has " + std::to_string(n) + " qubits");

    const bool noisy = noise.enabled();
    if (prog.m_has_control_flow)
        measure_at_end = false;
    std::vector<QProgNode> ops = prog.expanded_operations();
    pre_process_operations(ops);

    // Rewrite and fuse large programs. Fusion keeps only the gates and the final
    // measurements, and replaces gate types by fused blocks, so programs with control
    // flow, mid-circuit measurements or noise keep their own form.
    const ProgramRewriter rewriter = program_rewriter();
    if (rewriter && n >= kRunPrePassQubits && measure_at_end && !noisy && fusable(prog.gate_operations(false))) {
        prog = rewriter(prog);
        prog = prog.collect_nq_blocks(kBlockSize);
        reset_processor();
        ops = prog.expanded_operations();
        pre_process_operations(ops);
    }

    result.qubit_order.resize(n);
    for (size_t q = 0; q < n; ++q)
        result.qubit_order[q] = q;
    result.clear();

    if (measure_at_end && !noisy) {
        qstate.qubit_count = n;
        qstate.init_state();
        walk_operations(ops, false);
        result.final_state = qstate.take_state();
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
            // Pauli errors are drawn anew for every shot.
            walk_operations(noise_rewriter.process(prog, noise).expanded_operations(), false);
        } else {
            walk_operations(ops, false);
        }
        result.final_state = qstate.take_state();
        result.record_shot();
    }
}

CPUQVM<double>::amp_vector& CPUQVM<double>::apply_circuit(const QCircuit& circuit)
{
    const ProgramRewriter rewriter = program_rewriter();
    if (rewriter) {
        QCircuit copy = circuit;
        if (copy.qubits().size() >= kCircuitPrePassQubits &&
            circuit.gate_operations(false).size() > kCircuitPrePassGates) {
            QProg p(circuit);
            p = rewriter(p);
            p = p.collect_nq_blocks(kBlockSize);
            process_circuit(p.to_circuit());
            return qstate.get_state();
        }
    }
    process_circuit(circuit);
    return qstate.get_state();
}

CPUQVM<double>::amp_vector& CPUQVM<double>::set_state_and_apply_circuit(const QCircuit& circuit,
                                                                       const amp_vector& state)
{
    amp_vector& amps = qstate.get_state();
    // A longer state would be written past the backend's vector.
    if (state.size() != amps.size())
        ZV_LOG_THROW("Zorvath::CPUQVM<double>::set_state_and_apply_circuit",
                     "set_state_and_apply_circuit: state has " + std::to_string(state.size()) +
                         " amplitudes but the simulator holds " + std::to_string(amps.size()));
    const std::int64_t len = std::int64_t(state.size());
    const int threads = len < 513 ? 1 : std::max(1, omp_get_max_threads() / 2);
    const std::complex<double>* src = state.data();
    std::complex<double>* dst = amps.data();
#pragma omp parallel for num_threads(threads) schedule(static)
    for (std::int64_t i = 0; i < len; ++i)
        dst[i] = src[i];
    return apply_circuit(circuit);
}

} // namespace Zorvath
