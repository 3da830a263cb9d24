/*
 * Rewrites gates into a chosen basic gate set, using step lists that the equivalence library
 * returns per source gate type. There are two routes: translate_gates appends to a program and can
 * fuse single-qubit runs into one U4, while run rebuilds a DAG gate by gate without fusing. Both
 * share translate_single_gate and split large inputs into contiguous chunks, each writing only to
 * its own output. The outputs are joined in chunk order after the parallel part, which preserves
 * gate order. The translation table must be built from the source types before any chunk starts.
 */
#include "Transpiler/BasicTranslationPass.hpp"
#include "Transpiler/IndexLimits.hpp"

#include <algorithm>
#include <stdexcept>

#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Transpiler/Decomposition/OneQubitFactors.hpp"
#include "Transpiler/EquivalenceRules.hpp"
#include "Transpiler/ThreadBudget.hpp"

namespace Zorvath {

namespace {

// The first limit bounds the caller's heavy gate count in translate_gates, but the plain gate
// count in run; the second applies to translate_gates alone.
constexpr size_t kSerialHeavyLimit = 2000;
constexpr size_t kSerialGateLimit = 20000;
constexpr size_t kMaxGateChunks = 20;
constexpr size_t kMaxDagChunks = 10;
constexpr double kIdentityTolerance = 1e-12;

bool contains(const std::vector<GateType>& types, GateType t)
{
    return std::find(types.begin(), types.end(), t) != types.end();
}

// Highest qubit of any gate plus one, never below the caller's count.
size_t qubit_count(const std::vector<QGate>& gates, size_t max_qubit)
{
    // The starting value is an index, not a count: max_qubit 3 with no higher gate gives 4, and a
    // gate on qubit 5 raises the result to 6.
    size_t highest = max_qubit;
    for (const QGate& g : gates) {
        for (size_t q : g.m_targets)
            highest = std::max(highest, q);
        for (size_t q : g.m_controls)
            highest = std::max(highest, q);
    }
    return highest + 1;
}

ResolvedExecutionOptions resolved_or_default(const std::optional<ResolvedExecutionOptions>& options)
{
    if (options)
        return *options;
    ExecutionOptions defaults;
    defaults.threads = 4;
    return resolve_execution_options(defaults);
}

// Types from 55 up are passed through by translate_chunk without translation or fusing. The
// controlled types that normalize_controlled_gate assigns end at 54, just below this bound.
bool is_non_gate(const QGate& g) { return static_cast<int>(g.m_type) >= 55; }

} // namespace

void append_translated_gate(QProg& program, const QGate& gate) { append_translated_gate(program, QGate(gate)); }

// A Measure gate carries its classical bit index as a double in its first parameter, so it is
// rebuilt as a QMeasure with a CBit. A missing parameter or target throws through at().
void append_translated_gate(QProg& program, QGate&& gate)
{
    if (gate.m_type == GateType::Measure) {
        CBit bit;
        bit.index = static_cast<std::uint64_t>(gate.m_parameters.at(0));
        program << QMeasure(gate.m_targets.at(0), bit);
        return;
    }
    program << std::move(gate);
}

// The chunk size is rounded up, so trailing chunks may be empty. With 21 gates in 20 chunks the
// size is 2: chunk 0 covers 0 to 2, chunk 10 covers 20 to 21, and chunks 11 to 19 are empty at 21.
// Ends are exclusive, and chunk_count must not be 0.
std::pair<size_t, size_t> translation_chunk_range(size_t gate_count, size_t chunk_count, size_t i)
{
    const size_t size = (gate_count + chunk_count - 1) / chunk_count;
    const size_t first = std::min(i * size, gate_count);
    const size_t end = i + 1 == chunk_count ? gate_count : std::min((i + 1) * size, gate_count);
    return {first, std::max(first, end)};
}

// Each step receives the complete list left by the step before, so the order of steps matters. A
// type without a table entry returns its gates unchanged.
std::vector<QGate> apply_translation_steps(const TranslationTable& table, GateType type, std::vector<QGate> gates)
{
    const auto it = table.find(type);
    if (it == table.end())
        return gates;
    for (const StepFunction& step : it->second)
        gates = step(gates);
    return gates;
}

std::vector<QGate> expand_oracle_gate(const QGate& gate, const std::vector<GateType>& basic_gates,
                                      const ChipCalibration& calibration,
                                      const std::optional<double>& approximation_degree, int optimization_level)
{
    if (gate.m_type == GateType::ORACLE && contains(basic_gates, GateType::CZ)) {
        // Below level 1 the caller's degree is ignored and 1.0 is used; from level 1 on it is
        // handed over as given, even when unset.
        const std::optional<double> degree = optimization_level < 1 ? std::optional<double>(1.0) : approximation_degree;
        return translate_oracle_to_cz_u4(gate, calibration, degree);
    }
    return {gate};
}

std::vector<QGate> translate_single_gate(const QGate& gate, const TranslationContext& context)
{
    const auto it = context.table.find(gate.m_type);
    // Without steps the gate is returned as it is, dagger flag included; an ORACLE is then not
    // expanded either.
    if (it == context.table.end() || it->second.empty())
        return {gate};
    std::vector<QGate> gates = expand_oracle_gate(gate, context.basic_gates, context.calibration,
                                                  context.approximation_degree, context.optimization_level);
    for (const StepFunction& step : it->second)
        gates = step(gates);
    // The inverse of a sequence is the inverse of each gate in reverse order: A, B becomes B
    // dagger, A dagger. Toggling without reversing would give a different operator whenever the
    // gates do not commute.
    if (gate.m_dagger) {
        for (QGate& g : gates)
            g.toggle_dagger();
        std::reverse(gates.begin(), gates.end());
    }
    return gates;
}

BasicTranslationPass::BasicTranslationPass(std::string name, int level)
    : TranspilationPass(std::move(name), level), m_library(&EquivalenceLibrary::instance())
{
}

// This entry point always throws; a DAG is translated through run instead.
DAGQCircuit BasicTranslationPass::operate(const QCircuit&, const TranspilationParameter&)
{
    throw std::runtime_error("DAGQCircuit BasicTranslationPass::operate() has been deprecated");
}

// Gives a controlled gate a type of its own, so that the table lookup, which sees only the type,
// can tell it from the uncontrolled gate. More than two qubits throw, and types matched by neither
// the switch nor the list stay unchanged.
void BasicTranslationPass::normalize_controlled_gate(QGate& gate)
{
    if (gate.m_controls.empty())
        return;
    const std::vector<size_t> qubits = gate.qubits();
    if (qubits.size() > 2)
        throw std::runtime_error(
            "BasicTranslationPass: controlled gate has unsupported arity. supported arity is 1 or 2.");
    if (qubits.size() < 2)
        return; // a control list without a target: nothing to pair
    const size_t q0 = qubits[0], q1 = qubits[1];
    // The replacement lists both qubits as targets and has no controls, so the dagger flag must be
    // carried over by hand.
    auto replace = [&gate, q0, q1](GateType type, std::vector<double> params) {
        QGate g = gate_implementation().implement(type, {q0, q1}, {}, std::move(params));
        g.set_dagger(gate.m_dagger);
        gate = g;
    };
    const int v = static_cast<int>(gate.m_type);
    switch (gate.m_type) {
    case GateType::X: replace(GateType::CNOT, {}); return;
    case GateType::Z: replace(GateType::CZ, {}); return;
    case GateType::P: replace(GateType::CP, {gate.m_parameters.at(0)}); return;
    case GateType::U4: {
        std::vector<double> p = gate.m_parameters;
        p.resize(4, 0.0);
        replace(GateType::CU, p);
        return;
    }
    default: break;
    }
    // Y, X1, Y1, Z1, H, T, S, 14, RX, RY, RZ, RPHI, U1, U2, U3 -> 40..54 in place.
    static const int kSources[] = {6, 8, 9, 10, 11, 12, 13, 14, 16, 17, 18, 19, 20, 21, 22};
    // The position in the list selects the new type: value 11 is at index 4 and becomes 44.
    // Reordering the list would therefore change the mapping. Only the type is rewritten;
    // controls, parameters and dagger stay.
    for (int i = 0; i < 15; ++i)
        if (kSources[i] == v) {
            gate.m_type = static_cast<GateType>(40 + i);
            return;
        }
}

// Appends the translation of the gates to out. The caller's source_types must cover the types
// present, since a gate without a table entry passes through untranslated; the set itself gains U4
// when fusing is on.
void BasicTranslationPass::translate_gates(const std::vector<QGate>& gates, QProg& out,
                                           std::unordered_set<GateType>& source_types, size_t max_qubit,
                                           size_t heavy_gate_count, int optimization_level,
                                           const std::vector<GateType>& basic_gates,
                                           const std::optional<ResolvedExecutionOptions>& options,
                                           const ChipCalibration& calibration,
                                           const std::optional<double>& approximation_degree)
{
    std::vector<GateType> targets = basic_gates;
    targets.insert(targets.end(), {GateType::Measure, GateType::BARRIER, GateType::ECHO, GateType::IDLE});
    const size_t n = qubit_count(gates, max_qubit);
    check_gate_index_cost("BasicTranslationPass", gates, n - 1);
    const bool merge = optimization_level != 0;
    // Fused runs are emitted as U4 even if the input has none, so the table needs steps for that
    // type too.
    if (merge)
        source_types.insert(GateType::U4);
    const TranslationTable table = m_library->translation_table(source_types, targets);

    const size_t count = gates.size();
    // The number of chunks depends on the gate count alone, so the thread count does not move the
    // borders at which fused runs are cut.
    const size_t chunk_count = std::min(std::max<size_t>(count, 1), kMaxGateChunks);
    const bool serial = heavy_gate_count <= kSerialHeavyLimit && count <= kSerialGateLimit;
    std::vector<TranslationChunk> chunks(serial ? 1 : chunk_count, TranslationChunk(n));
    TranslationContext context{gates, chunks, table, &out, nullptr, merge, basic_gates, calibration,
                               approximation_degree, optimization_level};
    if (serial) {
        out.m_operations.reserve(out.m_operations.size() + 2 * count);
        translate_chunk(context, 0, count, false, 0);
        return;
    }
    parallel_for(chunk_count, resolved_or_default(options), [&](std::uint64_t i) {
        const auto range = translation_chunk_range(count, chunk_count, i);
        translate_chunk(context, range.first, range.second, true, i);
    });
    size_t total = 0;
    for (const TranslationChunk& c : chunks)
        total += c.output.size();
    out.m_operations.reserve(out.m_operations.size() + total);
    for (TranslationChunk& c : chunks) {
        for (QGate& g : c.output)
            append_translated_gate(out, std::move(g));
        // Each chunk's storage is given up once its gates are moved, so that the chunks and the
        // growing program do not all stay in memory together.
        c.output.clear();
        c.output.shrink_to_fit();
    }
}

void BasicTranslationPass::translate_chunk(TranslationContext& context, size_t first, size_t end, bool to_chunk,
                                           size_t chunk_index) const
{
    TranslationChunk& chunk = context.chunks[chunk_index];
    chunk.output.reserve(2 * (end - first));
    auto emit = [&](QGate&& g) {
        if (to_chunk)
            chunk.output.push_back(std::move(g));
        else
            append_translated_gate(*context.program, std::move(g));
    };
    // Later gates multiply from the left: H followed by X accumulates X * H. The gate itself is
    // not emitted until flush.
    auto merge_one = [&](const QGate& g) {
        const size_t q = g.qubits()[0];
        chunk.run_accumulator.at(q) = Eigen::Matrix2cd(g.matrix(true)) * chunk.run_accumulator[q];
        chunk.pending_run[q] = true;
    };
    // Ends the run on qubit q. A product equal to the identity up to global phase, such as X
    // followed by X, emits nothing; the accumulator is reset either way, or the next run would
    // start from the old product.
    auto flush = [&](size_t q) {
        if (!chunk.pending_run.at(q))
            return;
        const Eigen::Matrix2cd& a = chunk.run_accumulator[q];
        if (!equal_up_to_global_phase(a, Eigen::Matrix2cd::Identity(), kIdentityTolerance))
            for (QGate& g : apply_translation_steps(context.table, GateType::U4, {unitary_to_U4(q, a)}))
                emit(std::move(g));
        chunk.run_accumulator[q].setIdentity();
        chunk.pending_run[q] = false;
    };

    for (size_t i = first; i < end; ++i) {
        const QGate& g = context.gates[i];
        if (is_non_gate(g)) {
            // Runs on the affected qubits must come out first, or gates that precede a measurement
            // would be emitted after it.
            if (context.merge)
                for (size_t q : g.m_targets)
                    flush(q);
            emit(QGate(g));
            continue;
        }
        if (context.merge && g.qubits_num() == 1) {
            merge_one(g);
            continue;
        }
        std::vector<QGate> translated = translate_single_gate(g, context);
        for (QGate& t : translated) {
            if (!context.merge) {
                emit(std::move(t));
            } else if (t.qubits_num() == 1) {
                merge_one(t);
            } else {
                // Only the qubits this gate touches are flushed. Runs on other qubits commute with
                // it and can keep growing.
                for (size_t q : t.qubits())
                    flush(q);
                emit(std::move(t));
            }
        }
    }
    // Runs do not cross chunk borders: one split between two chunks comes out as two separate
    // products.
    if (context.merge)
        for (size_t q = 0; q < chunk.pending_run.size(); ++q)
            flush(q);
}

void BasicTranslationPass::run(DAGQCircuit& dag, const TranspilationParameter& param)
{
    if (param.basic_gates.empty())
        return;
    std::vector<GateType> targets = param.basic_gates;
    targets.insert(targets.end(), {GateType::Measure, GateType::BARRIER});

    std::vector<QGate> gates = dag.get_gates();
    std::unordered_set<GateType> sources;
    // Normalising comes before collecting types, so the table is requested for CNOT and not for an
    // X with a control.
    for (QGate& g : gates) {
        normalize_controlled_gate(g);
        sources.insert(g.m_type);
    }
    const TranslationTable table = m_library->translation_table(sources, targets);

    // The gates were copied and the table built beforehand, so an exception from either leaves the
    // DAG as it was.
    dag.clear();
    dag.m_index.reserve(2 * gates.size());
    const size_t count = gates.size();
    const size_t chunk_count = std::min(std::max<size_t>(count, 1), kMaxDagChunks);
    const bool serial = count <= kSerialHeavyLimit;
    // No runs are accumulated on this route, so the chunks are created for zero qubits.
    std::vector<TranslationChunk> chunks(serial ? 1 : chunk_count, TranslationChunk(0));
    TranslationContext context{gates,
                               chunks,
                               table,
                               nullptr,
                               &dag,
                               false,
                               param.basic_gates,
                               param.calibration,
                               param.approximation_degree,
                               param.optimization_level};
    if (serial) {
        translate_block(context, 0, count, false, 0);
        return;
    }
    parallel_for(chunk_count, param.options, [&](std::uint64_t i) {
        const auto range = translation_chunk_range(count, chunk_count, i);
        translate_block(context, range.first, range.second, true, i);
    });
    // Vertices are added here by one thread, in chunk order; the parallel tasks never touch the
    // DAG.
    for (TranslationChunk& c : chunks) {
        for (const QGate& g : c.output)
            dag.add_vertex(g);
        c.output.clear();
        c.output.shrink_to_fit();
    }
}

// Unlike translate_chunk, this sends non-gates through translate_single_gate as well, where those
// without steps come back unchanged.
void BasicTranslationPass::translate_block(TranslationContext& context, size_t first, size_t end, bool to_chunk,
                                           size_t chunk_index) const
{
    TranslationChunk& chunk = context.chunks[chunk_index];
    chunk.output.reserve(2 * (end - first));
    for (size_t i = first; i < end; ++i) {
        for (const QGate& g : translate_single_gate(context.gates[i], context)) {
            if (to_chunk)
                chunk.output.push_back(g);
            else
                context.dag->add_vertex(g);
        }
    }
}

} // namespace Zorvath
