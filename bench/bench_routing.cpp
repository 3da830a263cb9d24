// Routing of a random 20-qubit circuit (2000 gates) onto a 5x5 grid: each method with one
// trial on one thread, and "light_sabre" with 4 trials on 1 and on 4 threads, in one run;
// then "light_sabre" on a 57-qubit heavy-hex chip, a random 54-qubit circuit of 2,700
// two-qubit gates, 1 and 8 trials on one thread and 8 trials on 8 threads.
//
//   build/<dir>/bench/bench_routing
//
// With ZV_ROUTING_DUMP=FILE the heavy-hex case is also written to FILE (a line "edges" with
// a b pairs, then one line per gate: name and qubits) for routing by another router.
//
// Counters: "gates_per_s" = input gates routed per second; "swaps" = SWAPs of the kept
// result; "swaps_per_2q" = SWAPs per input two-qubit gate.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>

#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Transpiler/RoutingPass.hpp"

namespace {

using namespace Zorvath;

constexpr size_t kQubits = 20;
constexpr size_t kGates = 2000;

constexpr size_t kHeavyHexQubits = 54;
constexpr size_t kHeavyHexTwoQubit = 2700;

// Random H, RZ, CNOT and CZ gates until `count` gates, or until `two_qubit_target` of them
// are two-qubit gates when that is not zero.
std::vector<QGate> random_gates(size_t n, size_t count, size_t* two_qubit, size_t two_qubit_target = 0)
{
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> angle(-3, 3);
    std::uniform_int_distribution<size_t> pick(0, n - 1);
    std::vector<QGate> gates;
    *two_qubit = 0;
    while (two_qubit_target ? *two_qubit < two_qubit_target : gates.size() < count) {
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

// Rows of `width` qubits on a line; between rows r and r+1 a bridge qubit joins the row
// qubits of every fourth column, from column 0 below even rows and column 2 below odd rows.
std::vector<std::vector<int>> heavy_hex(int rows, int width)
{
    std::vector<std::vector<int>> e;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c + 1 < width; ++c)
            e.push_back({r * width + c, r * width + c + 1});
    int next = rows * width;
    for (int r = 0; r + 1 < rows; ++r)
        for (int c = r % 2 ? 2 : 0; c < width; c += 4) {
            e.push_back({r * width + c, next});
            e.push_back({next, (r + 1) * width + c});
            ++next;
        }
    return e;
}

void dump_case(const char* file, const std::vector<std::vector<int>>& edges, const std::vector<QGate>& gates)
{
    std::ofstream out(file);
    out << "edges";
    for (const auto& e : edges)
        out << ' ' << e[0] << ' ' << e[1];
    out << '\n';
    for (const QGate& g : gates) {
        out << g.m_name;
        for (size_t q : g.qubits())
            out << ' ' << q;
        out << '\n';
    }
}

void run_routing(benchmark::State& state, const std::vector<std::vector<int>>& edges, const std::vector<QGate>& gates,
                 size_t two_qubit, const char* method, std::uint64_t threads, std::uint64_t trials)
{
    ExecutionOptions o;
    o.threads = threads;
    o.trials = trials;
    o.seed = 5;
    o.has_seed = true;
    const TranspilationParameter param(edges, "default", "default", method, "default", "default", "default", 2, {},
                                       ChipCalibration(), 1.0, resolve_execution_options(o));
    RoutingPass pass("default", 1);
    size_t swaps = 0;
    for (auto _ : state) {
        // Timed: the pass and freeing its result, as bench_routing_file and the peer script
        // time theirs; building the input DAG is not.
        state.PauseTiming();
        DAGQCircuit dag;
        dag.append_gates(gates);
        state.ResumeTiming();
        pass.run(dag, param);
        swaps = 0;
        for (const DAGVertex& v : dag.m_vertices)
            swaps += v.gate.gate_type() == GateType::SWAP;
        benchmark::DoNotOptimize(swaps);
    }
    state.counters["gates_per_s"] =
        benchmark::Counter(double(gates.size()), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["swaps"] = double(swaps);
    state.counters["swaps_per_2q"] = double(swaps) / double(two_qubit);
}

void route(benchmark::State& state, const char* method, std::uint64_t threads, std::uint64_t trials)
{
    size_t two_qubit = 0;
    const std::vector<QGate> gates = random_gates(kQubits, kGates, &two_qubit);
    run_routing(state, grid(5, 5), gates, two_qubit, method, threads, trials);
}

void route_heavy_hex(benchmark::State& state, std::uint64_t trials, std::uint64_t threads)
{
    size_t two_qubit = 0;
    const std::vector<QGate> gates = random_gates(kHeavyHexQubits, 0, &two_qubit, kHeavyHexTwoQubit);
    const std::vector<std::vector<int>> edges = heavy_hex(4, 12);
    if (const char* file = std::getenv("ZV_ROUTING_DUMP"))
        dump_case(file, edges, gates);
    run_routing(state, edges, gates, two_qubit, "light_sabre", threads, trials);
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

BENCHMARK_CAPTURE(route_heavy_hex, light_sabre_heavy_hex_1_trial, 1, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(route_heavy_hex, light_sabre_heavy_hex_8_trials_1_thread, 8, 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(route_heavy_hex, light_sabre_heavy_hex_8_trials_8_threads, 8, 8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
