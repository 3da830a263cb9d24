// Dense gates on 3, 4 and 5 targets: the AVX2/FMA kernels against the generic kernels of
// QStateCPU, each as a ratio to one streaming read+write pass over the same state, measured in
// the same run on the same number of threads (omp_get_max_threads()).
//
//   build/<dir>/bench/bench_avx2                       all sizes (20, 22, 24, 26 qubits)
//   build/<dir>/bench/bench_avx2 --benchmark_filter=/24/   one size
//
// Per-iteration medians are collected and a summary table is printed after the runs. On a busy
// machine run with fewer OpenMP threads (OMP_NUM_THREADS=1 for single-core ratios).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include <omp.h>

#include "Core/Platform/CpuFeatures.hpp"
#include "Core/QuantumMachine/CPUQVM/QStateCPU.hpp"
#include "BenchCommon.hpp"

namespace {

using Zorvath::QStateCPU;
using namespace zv_bench;

enum Path { Avx2 = 1, Generic = 2 };
enum Layout { LowQubits = 0, NoLowQubit = 1 };

// (n, k, layout) -> per path: median seconds of the gate and of the streaming pass.
struct Timing {
    double gate = 0, stream = 0;
};
std::map<std::tuple<int, int, int>, std::array<Timing, 3>> g_results;

std::vector<size_t> gate_targets(int k, int layout)
{
    // Qubits 0 and 1 among the targets (one-group kernel) or neither (four-group kernel).
    static const size_t low[] = {0, 1, 7, 12, 17};
    static const size_t spread[] = {3, 7, 12, 17, 19};
    const size_t* t = layout == LowQubits ? low : spread;
    return std::vector<size_t>(t, t + k);
}

void BM_DenseGate(benchmark::State& state)
{
    const int n = int(state.range(0)), k = int(state.range(1)), layout = int(state.range(2));
    const Path path = Path(state.range(3));
    if (path == Avx2 && !Zorvath::cpu_supports_avx2_fma()) {
        state.SkipWithError("processor without AVX2/FMA");
        return;
    }
    std::mt19937_64 rng(42);
    const std::vector<cd> matrix = random_unitary(1 << k, rng);
    QStateCPU<double> qs;
    qs.qubit_count = std::uint64_t(n);
    qs.amplitudes.assign(size_t(1) << n, cd(std::sqrt(0.5), std::sqrt(0.5)) / std::sqrt(double(size_t(1) << n)));

    // Each iteration times one streaming pass and then the gate, so both medians see the same
    // machine conditions; only the gate counts as the benchmark's time.
    Zorvath::force_generic_kernels(path == Generic);
    std::vector<double> stream, times;
    for (auto _ : state) {
        state.PauseTiming();
        const auto s0 = Clock::now();
        stream_pass(qs.amplitudes);
        stream.push_back(std::chrono::duration<double>(Clock::now() - s0).count());
        state.ResumeTiming();
        std::vector<size_t> targets = gate_targets(k, layout);
        const auto t0 = Clock::now();
        qs.apply_matrix_gate(targets, matrix, false);
        times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        benchmark::DoNotOptimize(qs.amplitudes.data());
    }
    Zorvath::force_generic_kernels(false);

    const double gate = median(times), bound = median(stream);
    auto& row = g_results[{n, k, layout}];
    row[path] = {gate, bound};
    state.counters["median_ms"] = gate * 1e3;
    state.counters["stream_ms"] = bound * 1e3;
    state.counters["x_stream"] = gate / bound;
    state.counters["threads"] = omp_get_max_threads();
}

void dense_gate_args(benchmark::internal::Benchmark* b)
{
    for (int n : {20, 22, 24, 26})
        for (int k : {3, 4, 5})
            for (int path : {Avx2, Generic}) {
                b->Args({n, k, NoLowQubit, path});
                if (k == 4)
                    b->Args({n, k, LowQubits, path});
            }
}

BENCHMARK(BM_DenseGate)
    ->ArgNames({"n", "k", "layout", "path"})
    ->Apply(dense_gate_args)
    ->MinTime(0.5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void print_summary()
{
    std::printf("\nDense gates, %d threads; medians in ms; /x = gate time / one streaming pass timed in the "
                "same iterations\n",
                omp_get_max_threads());
    std::printf("%3s %2s %-11s %9s %9s %9s %9s %8s %8s %8s\n", "n", "k", "targets", "avx2", "stream", "generic",
                "stream", "avx2/x", "gen/x", "gen/avx2");
    for (const auto& [key, row] : g_results) {
        const auto [n, k, layout] = key;
        const Timing& a = row[Avx2];
        const Timing& g = row[Generic];
        auto ratio = [](double x, double y) { return y > 0 ? x / y : 0.0; };
        std::printf("%3d %2d %-11s %9.3f %9.3f %9.3f %9.3f %8.2f %8.2f %8.2f\n", n, k,
                    layout == LowQubits ? "with 0,1" : "without 0,1", a.gate * 1e3, a.stream * 1e3, g.gate * 1e3,
                    g.stream * 1e3, ratio(a.gate, a.stream), ratio(g.gate, g.stream), ratio(g.gate, a.gate));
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
