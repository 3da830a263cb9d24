// Basic-gate translation with per-qubit frame phases: CZ and U3 first, then every one-qubit
// gate as RPHI rotations whose RZ parts only move the frame of their qubit.
#include <algorithm>
#include <stdexcept>

#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Transpiler/BasicTranslationPass.hpp"
#include "Transpiler/Decomposition/OneQubitFactors.hpp"
#include "Transpiler/EquivalenceRules.hpp"
#include "Transpiler/IndexLimits.hpp"
#include "Transpiler/ThreadBudget.hpp"

namespace Zorvath {

namespace {

// A list is translated on the calling thread only while both limits hold. Above either one it is
// cut into at most kMaxChunks chunks, so 2001 heavy gates among 3000 already take the parallel
// path.
constexpr size_t kSerialHeavyLimit = 2000;
constexpr size_t kSerialGateLimit = 20000;
constexpr size_t kMaxChunks = 10;
constexpr double kIdentityTolerance = 1e-12;

QGate one_qubit_as_u3(const QGate& g) { return unitary_to_U3(g.qubits()[0], Eigen::Matrix2cd(g.matrix(true))); }

// Writes one gate to the program in RPHI form; frames are updated on the calling thread only.
void rphi_emit(TranslationContext& context, const QGate& gate)
{
    QProg& program = *context.program;
    const int type = static_cast<int>(gate.m_type);
    // Types numbered 55 and up bypass the RPHI conversion and neither read nor move a frame here.
    if (type >= 55) {
        append_translated_gate(program, gate);
        return;
    }
    if (gate.qubits_num() == 1) {
        // A daggered or non-U3 gate is first brought to the U3 it stands for.
        const QGate u3 = (gate.m_type == GateType::U3 && !gate.m_dagger) ? gate : one_qubit_as_u3(gate);
        // RZ rotations also go through decompose_to_RPhi although their result is not written: the
        // call moves the qubit's frame, on which the rotations after it depend. Gates must
        // therefore arrive here in circuit order.
        for (const QGate& r : u3_to_rotations(context.ms_basic, u3)) {
            const QGate out = decompose_to_RPhi(r, *context.phase_table, *context.compensation_table,
                                                context.compensate);
            if (r.m_type != GateType::RZ)
                program << out;
        }
        return;
    }
    program << decompose_to_RPhi(gate, *context.phase_table, *context.compensation_table, context.compensate);
}

ResolvedExecutionOptions resolved_or_default(const std::optional<ResolvedExecutionOptions>& options)
{
    if (options)
        return *options;
    ExecutionOptions defaults;
    defaults.threads = 4;
    return resolve_execution_options(defaults);
}

} // namespace

std::vector<QGate> u3_to_rotations(bool ms_basic, const QGate& u3)
{
    return ms_basic ? convert_u3_to_rz_rx(u3) : translate_u3_to_rz_rx(u3);
}

void unsupported_node_error()
{
    throw std::runtime_error("BasicTranslationPass: unsupported operation node. supported nodes=[QGate,QMeasure].");
}

// Appends the translation of gates to out. With frames given, the phases start from that table and
// are stored back, so a following call can continue where this one stopped. An empty gate list or
// basis leaves out, source_types and frames untouched.
void BasicTranslationPass::translate_gates_with_compensation(
    const std::vector<QGate>& gates, QProg& out, std::unordered_set<GateType>& source_types, size_t max_qubit,
    size_t heavy_gate_count, int optimization_level, const std::vector<GateType>& basic_gates,
    const CompensationTable& compensation_table, bool compensate,
    const std::optional<ResolvedExecutionOptions>& options, const ChipCalibration& calibration,
    const std::optional<double>& approximation_degree, PhaseTable* frames)
{
    if (basic_gates.empty() || gates.empty())
        return;
    const bool ms_basic = std::find(basic_gates.begin(), basic_gates.end(), GateType::MS) != basic_gates.end();
    const bool compensation_on = compensate && !ms_basic;
    const std::vector<GateType> targets = {GateType::CZ,      GateType::U3,   GateType::Measure,
                                           GateType::BARRIER, GateType::ECHO, GateType::IDLE};
    // The flush step looks up U3 in the table even when no source gate is a U3, so the type is
    // added here, in the caller's own set.
    source_types.insert(GateType::U3);
    const TranslationTable table = m_library->translation_table(source_types, targets);

    // The gates are scanned as well because max_qubit may be too low: with max_qubit 3 and a gate
    // on qubit 7, n becomes 8. The index check comes before the tables of that size are allocated.
    size_t highest = max_qubit;
    for (const QGate& g : gates)
        for (size_t q : g.qubits())
            highest = std::max(highest, q);
    check_gate_index_cost("BasicTranslationPass", gates, highest);
    const size_t n = highest + 1;
    // Works on a copy, so an exception during translation leaves the caller's frames as they were.
    // The resize only grows the table; new qubits start at phase 0.
    PhaseTable phase_table = frames ? *frames : PhaseTable();
    phase_table.resize(std::max(n, phase_table.size()), 0.0);

    const size_t count = gates.size();
    const size_t chunk_count = std::min(count, kMaxChunks);
    const bool serial = heavy_gate_count <= kSerialHeavyLimit && count <= kSerialGateLimit;
    std::vector<TranslationChunk> chunks(serial ? 1 : chunk_count, TranslationChunk(n));
    TranslationContext context{gates,
                               chunks,
                               table,
                               &out,
                               nullptr,
                               optimization_level != 0,
                               basic_gates,
                               calibration,
                               approximation_degree,
                               optimization_level,
                               &phase_table,
                               &compensation_table,
                               compensation_on,
                               ms_basic};
    if (serial) {
        translate_chunk_rphi(context, 0, count, false, 0);
    } else {
        // Each worker writes only its own chunk and leaves program and frames alone. One-qubit
        // runs are merged within a chunk, so a run that crosses a chunk border comes out as two U3
        // gates rather than one.
        parallel_for(chunk_count, resolved_or_default(options), [&](std::uint64_t i) {
            const auto range = translation_chunk_range(count, chunk_count, i);
            translate_chunk_rphi(context, range.first, range.second, true, i);
        });
        size_t total = 0;
        for (const TranslationChunk& c : chunks)
            total += c.output.size();
        out.m_operations.reserve(out.m_operations.size() + total);
        // Chunks are replayed in index order on the calling thread because each frame depends on
        // the gates before it. A chunk's memory is released as soon as it has been written.
        for (TranslationChunk& c : chunks) {
            for (const QGate& g : c.output)
                rphi_emit(context, g);
            c.output.clear();
            c.output.shrink_to_fit();
        }
    }
    if (frames)
        *frames = phase_table;

    if (!ms_basic)
        return;
    // In the MS basis each CZ is expanded in place, which keeps the order of operations. The loop
    // covers everything in out, including what it held before this call, and out is replaced only
    // after the whole walk succeeds.
    QProg rebuilt;
    for (const QProgNode& node : out.m_operations) {
        if (const QGate* g = std::get_if<QGate>(&node)) {
            switch (g->m_type) {
            case GateType::RPHI:
            case GateType::BARRIER:
            case GateType::ECHO:
            case GateType::IDLE: rebuilt << *g; break;
            case GateType::CZ:
                for (const QGate& r : convert_cz_to_ms_rphi(*g))
                    rebuilt << r;
                break;
            default: break;
            }
        } else if (const QMeasure* m = std::get_if<QMeasure>(&node)) {
            rebuilt << *m;
        } else {
            unsupported_node_error();
        }
    }
    out = rebuilt;
}

// With merging on, one-qubit gates are not emitted at once but multiplied into a matrix per qubit,
// which is flushed as a single U3 before anything else touches that qubit. With merging off, gates
// are emitted one by one.
void BasicTranslationPass::translate_chunk_rphi(TranslationContext& context, size_t first, size_t end,
                                                bool to_chunk, size_t chunk_index) const
{
    TranslationChunk& chunk = context.chunks[chunk_index];
    chunk.output.reserve(2 * (end - first));
    auto emit = [&](const QGate& g) {
        if (to_chunk)
            chunk.output.push_back(g);
        else
            rphi_emit(context, g);
    };
    auto merge_one = [&](const QGate& g) {
        const size_t q = g.qubits()[0];
        // The later gate multiplies from the left: H followed by X accumulates X * H.
        chunk.run_accumulator.at(q) = Eigen::Matrix2cd(g.matrix(true)) * chunk.run_accumulator[q];
        chunk.pending_run[q] = true;
    };
    auto flush = [&](size_t q) {
        if (!chunk.pending_run.at(q))
            return;
        // A run that cancels up to a global phase, such as X followed by X, emits nothing. The
        // reference points into the accumulator, so the reset has to wait until the gates are
        // emitted.
        const Eigen::Matrix2cd& a = chunk.run_accumulator[q];
        if (!equal_up_to_global_phase(a, Eigen::Matrix2cd::Identity(), kIdentityTolerance))
            for (const QGate& g : apply_translation_steps(context.table, GateType::U3, {unitary_to_U3(q, a)}))
                emit(g);
        chunk.run_accumulator[q].setIdentity();
        chunk.pending_run[q] = false;
    };

    for (size_t i = first; i < end; ++i) {
        const QGate& g = context.gates[i];
        if (static_cast<int>(g.m_type) >= 55) {
            // Pending runs on these targets must come out before the operation; runs on other
            // qubits go on accumulating.
            if (context.merge)
                for (size_t q : g.m_targets)
                    flush(q);
            emit(g);
            continue;
        }
        if (g.qubits_num() == 1) {
            if (context.merge)
                merge_one(g);
            else
                emit(one_qubit_as_u3(g));
            continue;
        }
        for (const QGate& t : translate_single_gate(g, context)) {
            if (!context.merge) {
                // On the serial path the conversion to U3 happens here; a chunk stores the gate
                // unchanged and rphi_emit converts it during the replay if needed.
                if (!to_chunk && t.qubits_num() == 1)
                    rphi_emit(context, one_qubit_as_u3(t));
                else
                    emit(t);
            } else if (t.qubits_num() == 1) {
                // One-qubit parts of a translated gate join the pending run, so they can merge
                // with neighbours from the gates before and after it.
                merge_one(t);
            } else {
                for (size_t q : t.qubits())
                    flush(q);
                emit(t);
            }
        }
    }
    // Runs still pending at the end would otherwise be lost. Their order is free, since they act
    // on different qubits.
    if (context.merge)
        for (size_t q = 0; q < chunk.pending_run.size(); ++q)
            flush(q);
}

} // namespace Zorvath
