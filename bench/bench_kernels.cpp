// One- and two-qubit gate kernels of QStateCPU on 20-26 qubits, each as a ratio to one
// streaming read+write pass over the same state. Every iteration times one streaming
// pass and then one gate, so both medians come from the same run and the same load.
//
//   build/<dir>/bench/bench_kernels                              all sizes (20, 22, 24, 26)
//   build/<dir>/bench/bench_kernels --benchmark_filter=n:24       one size
//   ... --benchmark_repetitions=3                                repeated runs
//
// A summary table of medians (ms) and ratios is printed after the runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include <omp.h>

#include "Core/QuantumMachine/CPUQVM/QStateCPU.hpp"
#include "BenchCommon.hpp"

namespace {

using Zorvath::GateType;
using Zorvath::QStateCPU;
using namespace zv_bench;

enum Gate { H, CNOT, RZ, CU2, Dense2, GateCount };
const char* const gate_names[GateCount] = {"H", "CNOT", "RZ", "controlled 2x2", "dense 2-qubit"};
enum Layout { Low, High };

// (n, gate, layout) -> all (gate, stream) medians seen, in seconds.
std::map<std::tuple<int, int, int>, std::vector<std::pair<double, double>>> g_results;

// The state of the last size, kept between benchmarks to avoid reallocating 1 GiB.
QStateCPU<double>& state_of(int n)
{
    static QStateCPU<double> s;
    if (s.qubit_count != std::uint64_t(n) || s.amplitudes.size() != (size_t(1) << n)) {
        s.qubit_count = std::uint64_t(n);
        s.amplitudes.assign(size_t(1) << n, cd(0.5, 0.5) / std::sqrt(double(size_t(1) << n) / 2.0));
    }
    return s;
}

void apply(QStateCPU<double>& s, Gate g, int layout, int n, const std::vector<cd>& m2, const std::vector<cd>& m4)
{
    const size_t a = layout == Low ? 0 : size_t(n - 1);
    const size_t b = layout == Low ? 1 : size_t(n - 2);
    switch (g) {
    case H:
        return s.apply_single_gate(a, m2, false, GateType::H);
    case CNOT:
        return s.apply_double_gate(b, a, m4, false, GateType::CNOT);
    case RZ:
        return s.apply_single_gate(a, m2, false, GateType::RZ);
    case CU2:
        return s.apply_controlled_single_gate(a, {layout == Low ? size_t(n - 1) : 0}, m2, false, GateType::U3);
    default:
        return s.apply_double_gate(a, b, m4, false, GateType::ORACLE);
    }
}

void BM_Gate(benchmark::State& state)
{
    const int n = int(state.range(0));
    const Gate g = Gate(state.range(1));
    const int layout = int(state.range(2));
    std::mt19937_64 rng(7);
    std::vector<cd> m2 = random_unitary(2, rng), m4 = random_unitary(4, rng);
    if (g == RZ)
        m2 = {std::polar(1.0, -0.3), 0.0, 0.0, std::polar(1.0, 0.3)};
    QStateCPU<double>& s = state_of(n);

    std::vector<double> gate_t, stream_t;
    for (auto _ : state) {
        auto t0 = Clock::now();
        stream_pass(s.amplitudes);
        stream_t.push_back(seconds_since(t0));
        t0 = Clock::now();
        apply(s, g, layout, n, m2, m4);
        const double dt = seconds_since(t0);
        gate_t.push_back(dt);
        state.SetIterationTime(dt);
        benchmark::DoNotOptimize(s.amplitudes.data());
    }
    const double gate = median(gate_t), stream = median(stream_t);
    g_results[{n, g, layout}].emplace_back(gate, stream);
    state.counters["stream_ms"] = stream * 1e3;
    state.counters["x_stream"] = gate / stream;
    state.counters["threads"] = omp_get_max_threads();
}

void gate_args(benchmark::internal::Benchmark* b)
{
    for (int n : {20, 22, 24, 26})
        for (int g = 0; g < GateCount; ++g)
            for (int layout : {Low, High})
                b->Args({n, g, layout});
}

BENCHMARK(BM_Gate)
    ->ArgNames({"n", "gate", "high"})
    ->Apply(gate_args)
    ->MinTime(0.2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void print_summary()
{
    std::printf("\nOne- and two-qubit kernels, %d threads; medians over repetitions in ms;\n"
                "x stream = gate time / one streaming read+write pass of the same state\n",
                omp_get_max_threads());
    std::printf("%3s %-15s %-8s %9s %9s %9s\n", "n", "gate", "targets", "stream", "gate", "x stream");
    for (const auto& [key, runs] : g_results) {
        const auto [n, g, layout] = key;
        std::vector<double> gates, streams;
        for (const auto& [gt, st] : runs) {
            gates.push_back(gt);
            streams.push_back(st);
        }
        const double gate = median(gates), stream = median(streams);
        std::printf("%3d %-15s %-8s %9.3f %9.3f %9.2f\n", n, gate_names[g], layout == Low ? "low" : "high",
                    stream * 1e3, gate * 1e3, gate / stream);
    }
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    return 0;
}
