// Routing of a random 20-qubit circuit (2000 gates) onto a 5x5 grid: each method with one
// trial on one thread, and "light_sabre" with 4 trials on 1 and on 4 threads, in one run.
//
//   build/<dir>/bench/bench_routing
//
// Counters: "gates_per_s" = input gates routed per second; "swaps" = SWAPs of the kept
// result; "swaps_per_2q" = SWAPs per input two-qubit gate.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Transpiler/RoutingPass.hpp"

namespace {

using namespace Zorvath;

constexpr size_t kQubits = 20;
constexpr size_t kGates = 2000;

std::vector<QGate> random_gates(size_t n, size_t count, size_t* two_qubit)
{
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> angle(-3, 3);
    std::uniform_int_distribution<size_t> pick(0, n - 1);
    std::vector<QGate> gates;
    *two_qubit = 0;
    while (gates.size() < count) {
        const size_t a = pick(rng), b = (a + 1 + rng() % (n - 1)) % n;
        switch (rng() % 4) {
        case 0:
            gates.push_back(H(a));
            break;
        case 1:
            gates.push_back(RZ(a, angle(rng)));
            break;
        case 2:
            gates.push_back(CNOT(a, b));
            ++*two_qubit;
            break;
        default:
            gates.push_back(CZ(a, b));
            ++*two_qubit;
            break;
        }
    }
    return gates;
}

std::vector<std::vector<int>> grid(int rows, int cols)
{
    std::vector<std::vector<int>> e;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const int q = r * cols + c;
            if (c + 1 < cols)
                e.push_back({q, q + 1});
            if (r + 1 < rows)
                e.push_back({q, q + cols});
        }
    return e;
}

void route(benchmark::State& state, const char* method, std::uint64_t threads, std::uint64_t trials)
{
    size_t two_qubit = 0;
    const std::vector<QGate> gates = random_gates(kQubits, kGates, &two_qubit);
    ExecutionOptions o;
    o.threads = threads;
    o.trials = trials;
    o.seed = 5;
    o.has_seed = true;
    const TranspilationParameter param(grid(5, 5), "default", "default", method, "default", "default", "default", 2, {},
                                       ChipCalibration(), 1.0, resolve_execution_options(o));
    RoutingPass pass("default", 1);
    size_t swaps = 0;
    for (auto _ : state) {
        DAGQCircuit dag;
        dag.append_gates(gates);
        pass.run(dag, param);
        swaps = 0;
        for (const QGate& g : dag.get_gates())
            swaps += g.gate_type() == GateType::SWAP;
        benchmark::DoNotOptimize(swaps);
    }
    state.counters["gates_per_s"] = benchmark::Counter(double(kGates), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["swaps"] = double(swaps);
    state.counters["swaps_per_2q"] = double(swaps) / double(two_qubit);
}

} // namespace

BENCHMARK_CAPTURE(route, basic, "basic", 1, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(route, decay, "decay", 1, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(route, lookahead, "lookahead", 1, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(route, light_sabre, "light_sabre", 1, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(route, light_sabre_4_trials_1_thread, "light_sabre", 1, 4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(route, light_sabre_4_trials_4_threads, "light_sabre", 4, 4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
