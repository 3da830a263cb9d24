// The transpiler as the CPU simulator's pre-pass (level 2, no topology) on layered
// circuits of 18 qubits with two- and three-qubit gates: the transpile call alone, and
// apply_circuit with the pre-pass (transpile, fuse, simulate) against applying the circuit
// gate by gate, both timed in the same iteration.
//
//   build/<dir>/bench/bench_transpiler
//   build/<dir>/bench/bench_transpiler --benchmark_repetitions=3
//
// Counters: "vs_pass" = median transpile time / median gate-by-gate pass time;
// "prepass_vs_pass" = median apply time with the pre-pass / median gate-by-gate pass time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.hpp"
#include "Transpiler/SimulatorPrePass.hpp"
#include "Transpiler/Transpiler.hpp"
#include "BenchCommon.hpp"

namespace {

using namespace Zorvath;
using namespace zv_bench;

QCircuit layered(size_t n, size_t layers)
{
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> angle(-3, 3);
    QCircuit c;
    for (size_t l = 0; l < layers; ++l) {
        for (size_t q = 0; q < n; ++q)
            c << RY(q, angle(rng)) << RZ(q, angle(rng));
        for (size_t q = l % 2; q + 1 < n; q += 2)
            c << CNOT(q, q + 1) << RZ(q + 1, angle(rng)) << CNOT(q, q + 1);
        c << X(l % n).control({(l + 3) % n, (l + 5) % n});
    }
    return c;
}

double gate_by_gate(const QCircuit& c, size_t n)
{
    const ProgramRewriter previous = set_program_rewriter(nullptr);
    CPUQVM<double> qvm;
    qvm.get_qstate().init_state(n, {}, false);
    const auto t0 = Clock::now();
    qvm.apply_circuit(c);
    const double s = seconds_since(t0);
    set_program_rewriter(previous);
    return s;
}

void BM_Transpile(benchmark::State& state)
{
    const size_t n = 18;
    const QCircuit c = layered(n, size_t(state.range(0)));
    const QProg p(c);
    std::vector<double> transpile, pass;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        QProg out = transpile_for_simulator(p);
        transpile.push_back(seconds_since(t0));
        benchmark::DoNotOptimize(out);
        state.PauseTiming();
        pass.push_back(gate_by_gate(c, n));
        state.ResumeTiming();
    }
    state.counters["gates"] = double(c.gate_operations(false).size());
    state.counters["vs_pass"] = median(transpile) / median(pass);
}

void BM_ApplyWithPrePass(benchmark::State& state)
{
    register_simulator_prepass();
    const size_t n = 18;
    const QCircuit c = layered(n, size_t(state.range(0)));
    std::vector<double> with, pass;
    for (auto _ : state) {
        CPUQVM<double> qvm;
        qvm.get_qstate().init_state(n, {}, false);
        const auto t0 = Clock::now();
        qvm.apply_circuit(c);
        with.push_back(seconds_since(t0));
        state.PauseTiming();
        pass.push_back(gate_by_gate(c, n));
        state.ResumeTiming();
    }
    state.counters["gates"] = double(c.gate_operations(false).size());
    state.counters["prepass_vs_pass"] = median(with) / median(pass);
}

BENCHMARK(BM_Transpile)->ArgName("layers")->Arg(20)->Arg(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ApplyWithPrePass)->ArgName("layers")->Arg(20)->Arg(40)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
