// Where the time of a CPUQVM run on a random circuit goes (layers of H/T/RX/RY/RZ on every
// qubit, then CNOT or CZ on a random pairing): the rewrite, the block fusion, and the fused
// blocks applied one by one against the same blocks applied in tiled sweeps, with the
// achieved GFLOP/s (8 real flops per complex multiply-add) and GB/s (one read and one write of
// the state per pass) beside one streaming pass over the state, all timed in the same run.
//
//   build/<dir>/bench/bench_random_circuit
//   build/<dir>/bench/bench_random_circuit --benchmark_filter=q:24 --benchmark_repetitions=3
//   build/<dir>/bench/bench_random_circuit --benchmark_filter=GateOrder
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "Core/Platform/CpuFeatures.hpp"
#include "Core/Platform/KernelThreads.hpp"
#include "Core/QuantumCircuit/GateUnitaryMatrix.hpp"
#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.hpp"
#include "Core/QuantumMachine/CPUQVM/GateSweeps.hpp"
#include "BenchCommon.hpp"

namespace {

using namespace Zorvath;
using namespace zv_bench;

QProg random_circuit(size_t n, size_t depth)
{
    std::mt19937_64 rng(n);
    std::uniform_real_distribution<double> angle(-3.14159, 3.14159);
    QProg p;
    for (size_t d = 0; d < depth; ++d) {
        for (size_t q = 0; q < n; ++q) {
            switch (rng() % 5) {
            case 0: p << H(q); break;
            case 1: p << T(q); break;
            case 2: p << RX(q, angle(rng)); break;
            case 3: p << RY(q, angle(rng)); break;
            default: p << RZ(q, angle(rng)); break;
            }
        }
        std::vector<size_t> perm(n);
        for (size_t q = 0; q < n; ++q)
            perm[q] = q;
        std::shuffle(perm.begin(), perm.end(), rng);
        for (size_t i = 0; i + 1 < n; i += 2)
            p << (rng() % 2 ? CNOT(perm[i], perm[i + 1]) : CZ(perm[i], perm[i + 1]));
    }
    return p;
}

void BM_RandomCircuit(benchmark::State& state)
{
    const size_t n = size_t(state.range(0));
    const QProg prog = random_circuit(n, size_t(state.range(1)));
    const ProgramRewriter rewriter = program_rewriter();
    if (!rewriter || !cpu_supports_avx2_fma()) {
        state.SkipWithError("needs the transpiler's rewriter and AVX2/FMA");
        return;
    }
    const int threads = kernel_threads(std::uint64_t(1) << (n + 2));
    std::vector<double> rewrite, fuse, one_by_one, swept, stream, run;
    size_t blocks = 0, sweeps = 0, diagonal_blocks = 0;
    double macs = 0; // complex multiply-adds per amplitude over all blocks
    std::map<size_t, size_t> sizes;
    std::vector<cd> amps(size_t(1) << n);
    CPUQVM<double> qvm;
    for (auto _ : state) {
        auto t0 = Clock::now();
        const QProg rewritten = rewriter(prog);
        rewrite.push_back(seconds_since(t0));
        t0 = Clock::now();
        const QProg fused = rewritten.collect_nq_blocks(4);
        fuse.push_back(seconds_since(t0));

        std::vector<DenseGate> gates;
        sizes.clear();
        diagonal_blocks = 0;
        macs = 0;
        for (const QGate& g : fused.gate_operations(false)) {
            DenseGate d;
            d.qubits = g.m_targets;
            std::sort(d.qubits.begin(), d.qubits.end());
            d.matrix = to_row_major_vector(g.matrix(true));
            ++sizes[d.qubits.size()];
            const size_t dim = size_t(1) << d.qubits.size();
            bool diagonal = true;
            for (size_t i = 0; i < d.matrix.size(); ++i)
                diagonal = diagonal && (i % (dim + 1) == 0 || d.matrix[i] == cd(0));
            diagonal_blocks += diagonal;
            macs += double(size_t(1) << d.qubits.size());
            gates.push_back(std::move(d));
        }
        blocks = gates.size();
        std::vector<std::vector<size_t>> qubits;
        for (const DenseGate& g : gates)
            qubits.push_back(g.qubits);
        sweeps = cut_gate_order(sweep_gate_order(qubits, n), qubits, n,
                                std::max(sweep_tile_size(n, 8), sweep_tile_size(n, threads))).size();

        qvm.get_qstate().init_state(n, {}, false);
        t0 = Clock::now();
        qvm.apply_circuit(fused.to_circuit());
        one_by_one.push_back(seconds_since(t0));

        std::fill(amps.begin(), amps.end(), cd(0));
        amps[0] = 1;
        t0 = Clock::now();
        apply_gate_sweeps(amps, n, gates, threads);
        swept.push_back(seconds_since(t0));

        t0 = Clock::now();
        stream_pass(amps);
        stream.push_back(seconds_since(t0));

        t0 = Clock::now();
        qvm.run(prog, 1);
        run.push_back(seconds_since(t0));
        state.SetIterationTime(run.back());
    }
    const double bytes = 2.0 * 16.0 * double(size_t(1) << n);
    const double flops = 8.0 * macs * double(size_t(1) << n);
    state.counters["blocks"] = double(blocks);
    for (const auto& [k, count] : sizes)
        state.counters["blocks_k" + std::to_string(k)] = double(count);
    state.counters["sweeps"] = double(sweeps);
    state.counters["macs_per_amp"] = macs;
    state.counters["diagonal"] = double(diagonal_blocks);
    state.counters["rewrite_ms"] = 1e3 * median(rewrite);
    state.counters["fuse_ms"] = 1e3 * median(fuse);
    state.counters["blocks_ms"] = 1e3 * median(one_by_one);
    state.counters["sweeps_ms"] = 1e3 * median(swept);
    state.counters["stream_ms"] = 1e3 * median(stream);
    state.counters["run_ms"] = 1e3 * median(run);
    state.counters["blocks_GFLOPs"] = 1e-9 * flops / median(one_by_one);
    state.counters["sweeps_GFLOPs"] = 1e-9 * flops / median(swept);
    state.counters["blocks_GBs"] = 1e-9 * bytes * double(blocks) / median(one_by_one);
    state.counters["stream_GBs"] = 1e-9 * bytes / median(stream);
}

BENCHMARK(BM_RandomCircuit)
    ->ArgNames({"q", "depth"})
    ->Args({12, 30})
    ->Args({16, 30})
    ->Args({20, 30})
    ->Args({24, 30})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Choosing the order of a long program's gates (its first run; a repeated run keeps it): a
// chain of two-qubit gates over the qubits above the low ones, which it never touches
// (pattern 0) or touches only in its last gate (pattern 2), and random pairs of any qubits
// (pattern 1).
void BM_GateOrder(benchmark::State& state)
{
    const size_t n = size_t(state.range(0)), count = size_t(state.range(1));
    std::mt19937_64 rng(n);
    std::vector<std::vector<size_t>> qubits;
    for (size_t i = 0; i < count; ++i) {
        size_t a = 3 + i % (n - 4), b = a + 1;
        if (state.range(2) == 1) {
            a = rng() % n;
            b = (a + 1 + rng() % (n - 1)) % n;
        }
        qubits.push_back({std::min(a, b), std::max(a, b)});
    }
    if (state.range(2) == 2)
        qubits.back() = {0};
    for (auto _ : state)
        benchmark::DoNotOptimize(sweep_gate_order(qubits, n));
}

BENCHMARK(BM_GateOrder)
    ->ArgNames({"q", "gates", "pattern"})
    ->Args({14, 2000, 0})
    ->Args({14, 20000, 0})
    ->Args({16, 20000, 0})
    ->Args({16, 20000, 1})
    ->Args({14, 20000, 2})
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
