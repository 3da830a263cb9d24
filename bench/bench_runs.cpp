// CPUQVM<double>::run on layered programs of 14 and 18 qubits: the measure-at-end path
// (one pass, then all shots sampled) and the per-shot path (the program runs once per
// shot), each as a ratio to one gate-by-gate pass of the same circuit (apply_circuit)
// timed in the same iteration.
//
//   build/<dir>/bench/bench_runs
//   build/<dir>/bench/bench_runs --benchmark_filter=n:18 --benchmark_repetitions=3
//
// Counter "vs_pass": median run time / median pass time; for the per-shot path, per shot.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.hpp"
#include "BenchCommon.hpp"

namespace {

using namespace Zorvath;
using namespace zv_bench;

QCircuit layered(size_t n, size_t layers)
{
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> angle(-3, 3);
    QCircuit c;
    for (size_t l = 0; l < layers; ++l) {
        for (size_t q = 0; q < n; ++q)
            c << RY(q, angle(rng));
        for (size_t q = 0; q + 1 < n; ++q)
            c << CNOT(q, q + 1);
    }
    return c;
}

// per_shot: a Z on qubit 0 after its measurement keeps the measurements from being deferred.
void BM_Run(benchmark::State& state, bool per_shot)
{
    const size_t n = size_t(state.range(0));
    const size_t shots = size_t(state.range(1));
    const QCircuit c = layered(n, 4);
    QProg prog(c);
    prog << QMeasure(0, CBit{0, 0});
    if (per_shot)
        prog << Z(0);
    for (size_t q = 1; q < n; ++q)
        prog << QMeasure(q, CBit{0, q});
    CPUQVM<double> qvm;
    CPUQVM<double> pass;
    std::vector<double> runs, passes;
    for (auto _ : state) {
        auto t0 = Clock::now();
        pass.get_qstate().init_state(n, {}, false);
        pass.apply_circuit(c);
        passes.push_back(seconds_since(t0));
        t0 = Clock::now();
        qvm.run(prog, shots);
        const double t = seconds_since(t0);
        runs.push_back(t);
        state.SetIterationTime(t);
    }
    const double ratio = median(runs) / median(passes);
    state.counters["vs_pass"] = per_shot ? ratio / double(shots) : ratio;
    state.counters["shots"] = double(qvm.get_result().shots);
}

} // namespace

BENCHMARK_CAPTURE(BM_Run, measure_at_end, false)
    ->ArgNames({"n", "shots"})
    ->Args({14, 100000})
    ->Args({18, 100000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Run, per_shot, true)
    ->ArgNames({"n", "shots"})
    ->Args({14, 50})
    ->Args({18, 10})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
