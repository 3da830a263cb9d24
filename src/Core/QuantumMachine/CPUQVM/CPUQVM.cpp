#include "Core/QuantumMachine/CPUQVM/CPUQVM.hpp"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include <omp.h>

#include "Core/Noise/NoiseCircuit.hpp"
#include "Core/Platform/ErrorLog.hpp"
#include "Core/Platform/KernelThreads.hpp"
#include "Core/Platform/MemoryCheck.hpp"
#include "Core/QuantumCircuit/GateUnitaryMatrix.hpp"
#include "Core/QuantumMachine/CPUQVM/CircuitCheck.hpp"
#include "Core/QuantumMachine/CPUQVM/GateSweeps.hpp"
#include "Core/QuantumMachine/CPUQVM/PrePassSwitch.hpp"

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
// Shots of programs up to this many qubits may run side by side on several threads.
constexpr size_t kParallelShotQubits = 16;

// A projector, or an oracle whose matrix is not unitary. The rewrite resynthesises and
// fuses blocks as unitaries, which would drop or refuse such a gate.
bool non_unitary(const QGate& g)
{
    switch (g.m_type) {
    case GateType::P0:
    case GateType::P1:
    case GateType::P00:
    case GateType::P11:
        return true;
    case GateType::ORACLE:
        return g.m_matrix.rows() != g.m_matrix.cols() || !g.m_matrix.isUnitary(1e-10);
    default:
        // A NaN or infinite angle gives no unitary either: the program runs as written (its
        // state turns NaN, as a small program's does), not through the pre-pass, which
        // refuses such angles.
        return std::any_of(g.m_parameters.begin(), g.m_parameters.end(),
                           [](double v) { return !std::isfinite(v); });
    }
}

std::atomic<bool>& wide_gates_switch()
{
    static std::atomic<bool> take{false};
    return take;
}

// A gate the pre-pass cannot take: on more than 5 qubits, or an oracle on more targets than a
// fused block holds (unless `wide` admits them), or non-unitary. Such an oracle would be
// resynthesised by the Shannon decomposition, which can refuse a permutation with phases or
// lose 1e-8; its own kernel is exact. Skipped types (BARRIER and the like) never stop it: they
// leave the state as it is.
bool blocks_prepass(const QGate& g, bool wide)
{
    const bool too_wide =
        g.qubits_num() > 5 || (g.m_type == GateType::ORACLE && g.m_targets.size() > size_t(kBlockSize));
    return !is_non_unitary_type(g.m_type) && ((!wide && too_wide) || non_unitary(g));
}

std::atomic<prepass_testing::PrePassRoad>& road_switch()
{
    static std::atomic<prepass_testing::PrePassRoad> road{prepass_testing::PrePassRoad::chosen};
    return road;
}

// The cost estimate of the rewrite, from medians on 2 threads (bench/bench_prepass_roads.py).
// Rewriting (the transpiler at level 2, then the block fusion) costs a fixed time per run and
// per gate, more for a gate on 3 qubits or more, which is resynthesised from many gates. The
// fused walk then saves time in proportion to the state: a gate on 1 or 2 qubits is absorbed
// into a block, while the blocks of a resynthesised wider gate cost more than its own kernel.
constexpr double kRewriteRunNs = 200e3;
constexpr double kRewriteNarrowGateNs = 15e3;
constexpr double kRewriteWideGateNs = 150e3;
constexpr double kSavedNarrowNsPerAmplitude = 0.4;
constexpr double kSavedWideNsPerAmplitude = -1.0;

// Whether rewriting and fusing a run of gates costs less than applying them as written to a
// state of n qubits, n being the qubits of the program or circuit (not of the state it meets):
// decided from the circuit alone, so the same circuit always takes the same road (the testing
// switch can force either road).
bool rewrite_pays(const std::vector<const QGate*>& run, size_t n)
{
    switch (road_switch().load()) {
    case prepass_testing::PrePassRoad::rewrite: return true;
    case prepass_testing::PrePassRoad::as_written: return false;
    default: break;
    }
    double cost = kRewriteRunNs, saved_per_amplitude = 0;
    for (const QGate* g : run) {
        const bool wide = g->qubits_num() > 2;
        cost += wide ? kRewriteWideGateNs : kRewriteNarrowGateNs;
        saved_per_amplitude += wide ? kSavedWideNsPerAmplitude : kSavedNarrowNsPerAmplitude;
    }
    return saved_per_amplitude * std::ldexp(1.0, int(std::min<size_t>(n, 1000))) > cost;
}

// The gates as the fused walk applies them on n qubits, or nothing when no gate is rewritten
// (the program is then applied as written). A program the pre-pass can take whole is
// rewritten and fused whole when that pays. Otherwise it is split at the gates the pre-pass
// cannot take, which stand between the runs to be applied by their own kernels, and each run
// of two gates or more is rewritten and fused on its own when that pays; another run stays as
// it is. Skipped types are left out. Every run is rewritten before any gate is applied, so a
// refused rewrite leaves the state untouched.
std::optional<std::vector<QProgNode>> fused_segments(const std::vector<QGate>& gates, ProgramRewriter rewriter,
                                                     bool wide, size_t n)
{
    const bool split =
        std::any_of(gates.begin(), gates.end(), [wide](const QGate& g) { return blocks_prepass(g, wide); });
    const size_t fewest = split ? 2 : 1;
    bool rewritten = false;
    std::vector<QProgNode> out;
    std::vector<const QGate*> run;
    auto flush = [&] {
        if (run.size() < fewest || !rewrite_pays(run, n)) {
            for (const QGate* g : run)
                out.emplace_back(std::in_place_index<0>, *g);
        } else {
            QProg p;
            for (const QGate* g : run)
                p << *g;
            const QProg fused = rewriter(p).collect_nq_blocks(kBlockSize);
            for (QProgNode& node : fused.expanded_operations())
                out.push_back(std::move(node));
            rewritten = true;
        }
        run.clear();
    };
    for (const QGate& g : gates) {
        if (is_non_unitary_type(g.m_type))
            continue;
        if (!blocks_prepass(g, wide)) {
            run.push_back(&g);
            continue;
        }
        flush();
        out.emplace_back(std::in_place_index<0>, g);
    }
    flush();
    if (!rewritten)
        return std::nullopt;
    return out;
}

// A gate node as the sweeps take it: a unitary gate without controls on 1 to 5 distinct qubits
// below n, over its qubits in index order with the dagger applied (the smallest qubit is bit 0).
std::optional<DenseGate> dense_gate(const QProgNode& node, size_t n)
{
    const QGate* g = std::get_if<QGate>(&node);
    if (!g || !g->m_controls.empty() || g->m_targets.empty() || g->m_targets.size() > 5 ||
        is_non_unitary_type(g->m_type) || non_unitary(*g))
        return std::nullopt;
    DenseGate d;
    d.qubits = g->m_targets;
    std::sort(d.qubits.begin(), d.qubits.end());
    if (std::adjacent_find(d.qubits.begin(), d.qubits.end()) != d.qubits.end() || d.qubits.back() >= n)
        return std::nullopt;
    d.matrix = to_row_major_vector(g->matrix(true));
    if (d.matrix.size() != (size_t(1) << (2 * d.qubits.size())))
        return std::nullopt;
    return d;
}

// Whether applying the circuit touches the state: it holds a gate that is not skipped.
bool applies_a_gate(const QCircuit& circuit)
{
    for (const QCircuitNode& node : circuit.items()) {
        if (const QGate* g = std::get_if<QGate>(&node)) {
            if (!is_non_unitary_type(g->m_type))
                return true;
        } else if (const QCircuit* sub = std::get_if<QCircuit>(&node); sub && applies_a_gate(*sub)) {
            return true;
        }
    }
    return false;
}

constexpr const char* kNoCurrentState = "apply_circuit: there is no current state (run hands its final amplitudes "
                                        "to the result and leaves none); set one with init_state";

} // namespace

ProgramRewriter set_program_rewriter(ProgramRewriter rewriter) { return rewriter_slot().exchange(rewriter); }

ProgramRewriter program_rewriter() { return rewriter_slot().load(); }

bool prepass_testing::set_circuit_prepass_takes_wide_gates(bool take) { return wide_gates_switch().exchange(take); }

prepass_testing::PrePassRoad prepass_testing::set_prepass_road(PrePassRoad road)
{
    return road_switch().exchange(road);
}

namespace {

// A state whose byte count does not fit in 64 bits is refused before any pass over the program,
// in the state's own words: the pre-pass would otherwise refuse some such indices first, in its own.
void refuse_unbounded_state(const QProg& prog, size_t n)
{
    if (power_of_two_bytes(n, sizeof(std::complex<double>)) != UINT64_MAX)
        return;
    require_memory(UINT64_MAX, [&] {
        // The last index's count, 2^64, is saturated in n.
        const std::vector<size_t> used = prog.qubits();
        const bool last = n == SIZE_MAX && std::find(used.begin(), used.end(), SIZE_MAX) != used.end();
        return "QStateCPU : a state of " + (last ? std::string("18446744073709551616") : std::to_string(n)) +
               " qubits";
    });
}

} // namespace

void CPUQVM<double>::run(QProg prog, size_t shots, NoiseModel noise)
{
    // One rule whatever the sizes and wherever it fails: a failed run leaves no result of an
    // earlier run (run_passes clears shots, counts and register before its first check) and
    // no final state (neither the last run's, whose storage it may have taken, nor a part of
    // its own).
    try {
        run_passes(std::move(prog), shots, std::move(noise));
    } catch (...) {
        amp_vector().swap(result.final_state);
        throw;
    }
}

void CPUQVM<double>::run_passes(QProg prog, size_t shots, NoiseModel noise)
{
    reset_processor();
    // The run's result starts here, before its first check: whatever fails from now on, the
    // result holds nothing of an earlier run (run() drops the final state).
    result.clear();
    result.qubit_order.clear();
    const size_t n = prog.qubits_num();
    refuse_unbounded_state(prog, n);
    result.qubit_order.resize(n);
    for (size_t q = 0; q < n; ++q)
        result.qubit_order[q] = q;
    const std::uint64_t stored = qstate.init_state_qubits_num();
    if (qstate.has_initial_state && stored != n)
        ZV_LOG_THROW_AT("CPUQVM.cpp", 25, "Zorvath::CPUQVM<double>::run", "run: initial state has " + std::to_string(stored) +
                                                         " qubits but program has " + std::to_string(n) + " qubits");

    const bool noisy = noise.enabled();
    if (prog.m_has_control_flow)
        measure_at_end = false;
    std::vector<QProgNode> ops = prog.expanded_operations();
    pre_process_operations(ops);

    // Rewrite and fuse large programs. Only programs whose measurements all wait for the end
    // (recorded above) are fused: their gates then make the whole evolution. Programs with
    // control flow, mid-circuit measurements or noise keep their own form.
    const ProgramRewriter rewriter = program_rewriter();
    bool fused = false;
    if (rewriter && n >= kRunPrePassQubits && measure_at_end && !noisy) {
        std::vector<QGate> gates = prog.gate_operations(false);
        // Whatever road the gates take, a faulty one is refused here as process_gate refuses it,
        // and the rewrite sees only gates the executor takes.
        refuse_unsound_gates(gates, n);
        drop_repeated_controls(gates);
        std::optional<std::vector<QProgNode>> segments = fused_segments(gates, rewriter, false, n);
        if (segments) {
            ops = std::move(*segments);
        } else {
            // Nothing pays for its rewrite: the gates as they stand still go through the swept
            // walk, which takes runs of small gates in one pass over the state.
            ops.clear();
            for (QGate& g : gates)
                if (!is_non_unitary_type(g.m_type))
                    ops.emplace_back(std::in_place_index<0>, std::move(g));
        }
        fused = true;
    }

    if (measure_at_end && !noisy) {
        qstate.qubit_count = n;
        reuse_final_state_storage(n);
        qstate.init_state();
        if (fused)
            walk_fused_operations(ops);
        else
            walk_operations(ops, false);
        result.final_state = qstate.take_state();
        sample_measurements(shots);
        return;
    }

    if (shots == 0)
        return;
    // Under noise the program is rewritten once; each shot draws its own Pauli errors.
    NoisyProgram steps;
    if (noisy)
        steps = NoiseCircuit().prepare(prog, noise);
    auto one_shot = [&](CPUQVM<double>& sim) {
        sim.qstate.qubit_count = n;
        sim.qstate.init_state();
        // Every shot starts with an empty register: it never sees an earlier shot's bits.
        sim.result.classical_register.clear();
        if (noisy)
            sim.run_noisy_steps(steps);
        else
            sim.walk_operations(ops, false);
    };

    // The first shot runs here, so that a program that fails does so on this thread alone.
    reuse_final_state_storage(n);
    one_shot(*this);
    if (shots == 1) {
        result.final_state = qstate.take_state();
        result.record_shot();
        return;
    }
    result.record_shot();
    run_remaining_shots(shots, n, one_shot);
}

void CPUQVM<double>::reuse_final_state_storage(size_t n)
{
    // A new vector of a large state is value-initialised page by page on one thread, and the
    // old final state stays alive beside it until the run ends: reusing its storage saves that
    // serial pass and halves the run's peak memory.
    amp_vector& amplitudes = qstate.get_state();
    if (amplitudes.empty() && n < 64 && result.final_state.size() == (size_t(1) << n))
        amplitudes.swap(result.final_state);
}

size_t CPUQVM<double>::sweep_qubits()
{
    // The qubits of the amplitudes held (a state of fewer than 2 qubits goes gate by gate).
    const size_t len = qstate.get_state().size();
    size_t n = 0;
    while (n < 63 && (size_t(1) << n) < len)
        ++n;
    if (!QStateCPU<double>::supports_avx2_fma() || n < 2 || len != (size_t(1) << n))
        return 0;
    return n;
}

void CPUQVM<double>::walk_fused_operations(const std::vector<QProgNode>& ops)
{
    const size_t n = sweep_qubits();
    if (n == 0)
        return walk_operations(ops, false);
    // Runs of gates without controls on at most 5 distinct qubits inside the state go in
    // sweeps; every other node (a gate the pre-pass left as it stands, a measurement) is
    // dispatched on its own between them.
    const int threads = kernel_threads(std::uint64_t(1) << (n + 2)); // a sweep's work is that of a 4-qubit gate or more
    std::vector<DenseGate> gates;
    auto sweep = [&] {
        if (!gates.empty())
            apply_gate_sweeps(qstate.get_state(), n, gates, threads);
        gates.clear();
    };
    for (const QProgNode& node : ops) {
        if (std::optional<DenseGate> d = dense_gate(node, n)) {
            gates.push_back(std::move(*d));
            continue;
        }
        sweep();
        dispatch(node);
    }
    sweep();
}

void CPUQVM<double>::run_noisy_steps(const NoisyProgram& steps)
{
    measure_at_end = false;
    for (const NoisyStep& step : steps) {
        switch (step.index()) {
        case 0: process_gate(std::get<QGate>(step)); break;
        case 1:
            for (const QGate& g : std::get<PauliErrorSampler>(step).draw())
                process_gate(g);
            break;
        case 2: process_karus(std::get<KarusOperation>(step)); break;
        default: process_measure(std::get<QMeasure>(step)); break;
        }
    }
}

void CPUQVM<double>::run_remaining_shots(size_t shots, size_t n, const std::function<void(CPUQVM<double>&)>& one_shot)
{
    // Shots 1 .. shots-1. A small state is cheap to copy and its gates too short to share
    // among threads: then the shots themselves are shared, each thread running its own
    // simulator (own state, register and random engines). Threads take the shots one at a
    // time as they come for them, so a thread that the system deschedules for a moment
    // holds up only the shot it runs.
    const std::uint64_t rest = shots - 1;
    int team = 1;
    if (n <= kParallelShotQubits && (rest << n) >= kParallelMinItems)
        team = rest > 1 ? available_threads() : 1; // the whole team: threads beyond the shots stay idle
    if (team <= 1) {
        for (std::uint64_t s = 0; s < rest; ++s) {
            one_shot(*this);
            result.record_shot();
        }
        result.final_state = qstate.take_state();
        return;
    }

    (void)qstate.take_state(); // a run leaves the simulator's own amplitudes empty
    std::vector<CPUQVM<double>> sims(static_cast<size_t>(team));
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    std::atomic<std::uint64_t> next{0};
    std::atomic<size_t> last{0}; // the simulator that runs the last shot
#pragma omp parallel num_threads(team)
    {
        const size_t t = size_t(omp_get_thread_num());
        CPUQVM<double>& sim = sims[t];
        try {
            bool started = false;
            for (std::uint64_t s = next.fetch_add(1, std::memory_order_relaxed);
                 s < rest && !failed.load(std::memory_order_relaxed); s = next.fetch_add(1, std::memory_order_relaxed)) {
                if (!started) {
                    sim.qstate = qstate;
                    started = true;
                }
                if (s + 1 == rest)
                    last.store(t, std::memory_order_relaxed);
                one_shot(sim);
                sim.result.record_shot();
            }
        } catch (...) {
            // The first failure is kept (a flag, not an OpenMP critical section: its lock
            // is process-wide, and a fork by another thread could copy it held).
            bool first = false;
            if (failed.compare_exchange_strong(first, true))
                failure = std::current_exception();
        }
    }
    // Counts of all threads; register and amplitudes of the last shot.
    for (CPUQVM<double>& sim : sims) {
        result.shots += sim.result.shots;
        for (const auto& [key, count] : sim.result.outcome_counts)
            result.outcome_counts[key] += count;
    }
    const size_t final_sim = last.load();
    result.classical_register = std::move(sims[final_sim].result.classical_register);
    result.final_state = sims[final_sim].qstate.take_state();
    if (failure)
        std::rethrow_exception(failure);
}

CPUQVM<double>::amp_vector& CPUQVM<double>::apply_circuit(const QCircuit& circuit)
{
    return apply_circuit_loading(circuit, nullptr);
}

CPUQVM<double>::amp_vector& CPUQVM<double>::apply_circuit_loading(const QCircuit& circuit, const amp_vector* state)
{
    // Before any state was set, or after a run, the backend holds no amplitudes: checked
    // where the circuit is about to be simulated.
    auto require_current_state = [&] {
        if (qstate.get_state().empty() && applies_a_gate(circuit))
            ZV_LOG_THROW("Zorvath::CPUQVM<double>::apply_circuit", kNoCurrentState);
    };
    // One pass over the gates tells whether anything is to be refused and whether the circuit
    // may use enough qubits to be rewritten: a circuit below that is applied as written
    // without copying it to count its qubits.
    const std::uint64_t held = held_qubits(qstate.get_state());
    const CircuitScan scan = scan_circuit(circuit, held, control_stack);
    // Refused before any road is chosen, with the message of the gate-by-gate walk: the
    // rewrite sees only circuits the executor takes.
    require_current_state();
    refuse_before_applying(circuit, scan, held, dagger, control_stack);
    const ProgramRewriter rewriter = program_rewriter();
    if (rewriter && scan.qubits_at_most >= kCircuitPrePassQubits) {
        QCircuit copy = circuit;
        std::vector<QGate> gates;
        const size_t used = copy.qubits().size();
        if (used >= kCircuitPrePassQubits) {
            gates = circuit.gate_operations(false);
            drop_repeated_controls(gates);
        }
        // The same gate conditions as a run's: a gate on more than 5 qubits would be
        // resynthesised from one- and two-qubit gates, far slower and less exact than its own
        // kernel, and a non-unitary gate cannot be resynthesised at all.
        std::optional<std::vector<QProgNode>> segments;
        // The road is the circuit's: the same circuit takes it on a state of more qubits.
        if (gates.size() > kCircuitPrePassGates)
            segments = fused_segments(gates, rewriter, wide_gates_switch().load(), used);
        if (segments) {
            const std::vector<QProgNode>& ops = *segments;
            ready_to_apply(ops, state);
            if (!dagger && control_stack.empty()) {
                walk_fused_operations(ops);
            } else {
                QCircuit fused;
                for (const QProgNode& node : ops)
                    fused << std::get<QGate>(node);
                process_circuit(fused);
            }
            return qstate.get_state();
        }
    }
    load_state(state);
    process_circuit(circuit);
    return qstate.get_state();
}

CPUQVM<double>::amp_vector& CPUQVM<double>::set_state_and_apply_circuit(const QCircuit& circuit,
                                                                       const amp_vector& state)
{
    // A longer state would be written past the backend's vector.
    if (state.size() != qstate.get_state().size())
        ZV_LOG_THROW("Zorvath::CPUQVM<double>::set_state_and_apply_circuit",
                     "set_state_and_apply_circuit: state has " + std::to_string(state.size()) +
                         " amplitudes but the simulator holds " + std::to_string(qstate.get_state().size()));
    // Loaded once nothing is left to refuse: a refused circuit leaves the amplitudes as they
    // were before the call.
    return apply_circuit_loading(circuit, &state);
}

void CPUQVM<double>::ready_to_apply(const std::vector<QProgNode>& ops, const amp_vector* state)
{
    // The nodes walk_fused_operations sweeps (dense_gate fails as that walk would); the others
    // reach process_gate.
    const size_t n = dagger || !control_stack.empty() ? 0 : sweep_qubits();
    refuse_before_applying(ops, held_qubits(qstate.get_state()), dagger, control_stack,
                           [n](const QProgNode& node) { return n > 0 && dense_gate(node, n).has_value(); });
    load_state(state);
}

void CPUQVM<double>::load_state(const amp_vector* state)
{
    if (!state)
        return;
    amp_vector& amps = qstate.get_state();
    const std::int64_t len = std::int64_t(state->size());
    const int threads = kernel_threads(std::uint64_t(len));
    const std::complex<double>* src = state->data();
    std::complex<double>* dst = amps.data();
    if (threads == 1) { // a small state: no parallel region to open
        std::copy(src, src + len, dst);
        return;
    }
#pragma omp parallel for num_threads(threads) schedule(static)
    for (std::int64_t i = 0; i < len; ++i)
        dst[i] = src[i];
}

} // namespace Zorvath
