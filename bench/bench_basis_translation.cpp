// Basic-gate translation of a long gate list on 12 qubits into CZ, RZ and X1 at level 2:
// serial (one chunk) against chunked parallel translation over 4 threads, in one run.
//
//   build/<dir>/bench/bench_basis_translation
//
// Counter "gates_per_s" = input gates translated per second.
#include <benchmark/benchmark.h>

#include <random>
#include <unordered_set>
#include <vector>

#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Transpiler/BasicTranslationPass.hpp"

namespace {

using namespace Zorvath;

// With n = 12 and a = 11, the draw 0..10 makes b run from 0 to 10, so b never equals a and
// two-qubit gates get distinct qubits; this needs n of at least 2. The fixed seed gives both
// benchmarks the same list for a given count.
std::vector<QGate> random_gates(size_t n, size_t count)
{
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> angle(-3, 3);
    std::uniform_int_distribution<size_t> pick(0, n - 1);
    std::vector<QGate> gates;
    gates.reserve(count);
    while (gates.size() < count) {
        const size_t a = pick(rng), b = (a + 1 + rng() % (n - 1)) % n;
        switch (rng() % 6) {
        case 0: gates.push_back(H(a)); break;
        case 1: gates.push_back(RX(a, angle(rng))); break;
        case 2: gates.push_back(RY(a, angle(rng)).control(b)); break;
        case 3: gates.push_back(CNOT(a, b)); break;
        case 4: gates.push_back(QGate(GateType::RZZ, {a, b}, {angle(rng)})); break;
        default: gates.push_back(QGate(GateType::SWAP, {a, b}, {})); break;
        }
    }
    return gates;
}

void translate(benchmark::State& state, bool parallel)
{
    const size_t count = static_cast<size_t>(state.range(0));
    std::vector<QGate> gates = random_gates(12, count);
    std::unordered_set<GateType> sources;
    // Normalizing works in place and comes first, so the set holds the gate types as they stand in
    // the list handed to the pass.
    for (QGate& g : gates) {
        BasicTranslationPass::normalize_controlled_gate(g);
        sources.insert(g.gate_type());
    }
    ExecutionOptions options;
    options.threads = 4;
    const ResolvedExecutionOptions resolved = resolve_execution_options(options);
    BasicTranslationPass pass("default", 1);
    for (auto _ : state) {
        // A fresh output and a fresh copy of the source set let each iteration start from the same
        // input; making them is part of the measured time.
        QProg out;
        std::unordered_set<GateType> s = sources;
        // The serial and parallel runs differ only in the fifth argument, 0 or the gate count;
        // both ask for 4 threads.
        pass.translate_gates(gates, out, s, 11, parallel ? count : 0, 2, {GateType::CZ, GateType::RZ, GateType::X1},
                             resolved, ChipCalibration(), 1.0);
        benchmark::DoNotOptimize(out.m_operations.data());
    }
    // kIsRate divides the total by the elapsed time: 100 iterations of 5000 gates in 2 s give
    // 250000 per second.
    state.counters["gates_per_s"] =
        benchmark::Counter(double(count) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_TranslateSerial(benchmark::State& state) { translate(state, false); }
void BM_TranslateParallel(benchmark::State& state) { translate(state, true); }

// Wall time is needed because the default CPU time covers only the main thread and would miss work
// done by others.
BENCHMARK(BM_TranslateSerial)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TranslateParallel)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
