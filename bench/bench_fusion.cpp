// Block fusion (QProg::collect_nq_blocks with n = 4) of random one- and two-qubit circuits,
// as time per input gate and as a ratio to one streaming read+write pass over a state of
// the circuit's qubit count: fusion pays when it costs less than the passes it saves.
//
//   build/<dir>/bench/bench_fusion
//   build/<dir>/bench/bench_fusion --benchmark_filter=q:24 --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <chrono>
#include <complex>
#include <random>
#include <vector>

#include <omp.h>

#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Core/QuantumCircuit/QProg.hpp"

namespace {

using namespace Zorvath;
using cd = std::complex<double>;

// The fixed seed makes the circuit depend only on its two sizes. Half of the draws reach the
// default case, where a equals b once in `qubits` draws on average and an RX takes the place of a
// CNOT on a single qubit: on 20 qubits about 47.5% CNOT and 2.5% RX.
QProg random_program(int qubits, int gates)
{
    std::mt19937_64 rng(20261214);
    QProg p;
    for (int i = 0; i < gates; ++i) {
        const size_t a = rng() % static_cast<size_t>(qubits), b = rng() % static_cast<size_t>(qubits);
        switch (rng() % 4) {
        case 0: p << H(a); break;
        case 1: p << RZ(a, 0.01 * i); break;
        default:
            if (a != b)
                p << CNOT(a, b);
            else
                p << RX(a, 0.02 * i);
        }
    }
    return p;
}

// Negation keeps every magnitude, so any number of passes leaves the values in range. Up to 512
// amplitudes stay on one thread.
void stream_pass(std::vector<cd>& a)
{
    const std::int64_t len = std::int64_t(a.size());
    cd* p = a.data();
#pragma omp parallel for schedule(static) num_threads(len > 512 ? omp_get_max_threads() : 1)
    for (std::int64_t i = 0; i < len; ++i)
        p[i] = -p[i];
}

void BM_Fusion(benchmark::State& state)
{
    const int qubits = static_cast<int>(state.range(0));
    const int gates = static_cast<int>(state.range(1));
    const QProg prog = random_program(qubits, gates);
    // Filling the vector touches its memory before the first timed pass; at 24 qubits it takes 256
    // MiB.
    std::vector<cd> amps(size_t(1) << qubits, cd(1.0, 0.0));
    double fuse_total = 0, stream_total = 0;
    size_t blocks = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        stream_pass(amps);
        auto t1 = std::chrono::steady_clock::now();
        QProg fused = prog.collect_nq_blocks(4);
        // t1 ends the pass and starts the fusion, so the two are timed back to back. Counting the
        // blocks and destroying the fused program fall outside the interval.
        auto t2 = std::chrono::steady_clock::now();
        blocks = fused.operations().size();
        benchmark::DoNotOptimize(fused);
        stream_total += std::chrono::duration<double>(t1 - t0).count();
        fuse_total += std::chrono::duration<double>(t2 - t1).count();
        // Only the fusion counts as benchmark time, so the streaming pass does not affect the
        // reported figure.
        state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
    }
    // For example, 0.5 s of fusion over 50 iterations of 1000 gates is 10 us per gate.
    state.counters["us_per_gate"] = 1e6 * fuse_total / static_cast<double>(state.iterations()) / gates;
    // Both totals cover the same iterations, so their number cancels out.
    state.counters["stream_passes"] = fuse_total / stream_total;
    state.counters["blocks"] = static_cast<double>(blocks);
}

BENCHMARK(BM_Fusion)
    ->ArgNames({"q", "gates"})
    ->Args({20, 1000})
    ->Args({20, 10000})
    ->Args({24, 1000})
    ->Args({24, 10000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
