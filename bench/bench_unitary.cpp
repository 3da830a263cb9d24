// Unitary of a circuit: time spent simulating the 2^n columns (one CPUQVM run per basis
// state, on column tasks) against time spent filling the matrix from them, in the same run. Random brickwork circuits of 20 layers (a rotation on every qubit, then
// CNOTs on alternating neighbour pairs). Goal: filling costs no more than simulating
// (fill_over_simulate <= 1).
//
//   build/<dir>/bench/bench_unitary
//   build/<dir>/bench/bench_unitary --benchmark_filter=q:10
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <utility>

#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "QuantumInformation/Unitary.hpp"

namespace {

using namespace Zorvath;
using namespace Zorvath::QuantumInformation;
using Clock = std::chrono::steady_clock;

QCircuit brickwork(size_t qubits, int layers)
{
    std::mt19937_64 rng(20261214);
    std::uniform_real_distribution<double> angle(-3.14159, 3.14159);
    QCircuit c;
    for (int layer = 0; layer < layers; ++layer) {
        for (size_t q = 0; q < qubits; ++q) {
            switch (rng() % 3) {
            case 0: c << RX(q, angle(rng)); break;
            case 1: c << RY(q, angle(rng)); break;
            default: c << RZ(q, angle(rng)); break;
            }
        }
        for (size_t q = layer % 2; q + 1 < qubits; q += 2)
            c << CNOT(q, q + 1);
    }
    return c;
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void BM_UnitaryPhases(benchmark::State& state)
{
    const auto qubits = static_cast<size_t>(state.range(0));
    const QCircuit circuit = brickwork(qubits, 20);
    const std::uint64_t n = unitary_detail::circuit_qubit_count(circuit);
    double simulate = 0, fill = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        unitary_detail::Columns columns = unitary_detail::simulate_columns(circuit, n);
        const auto t1 = Clock::now();
        Unitary u{QCircuit()};
        unitary_detail::fill_from_columns(std::move(columns), u);
        const auto t2 = Clock::now();
        benchmark::DoNotOptimize(u.row_total());
        simulate += seconds(t0, t1);
        fill += seconds(t1, t2);
        state.SetIterationTime(seconds(t0, t2));
        // Freeing the matrix and the columns is left out of both phases.
    }
    const double iters = double(state.iterations());
    state.counters["simulate_ms"] = 1e3 * simulate / iters;
    state.counters["fill_ms"] = 1e3 * fill / iters;
    state.counters["fill_over_simulate"] = fill / simulate;
}

} // namespace

BENCHMARK(BM_UnitaryPhases)->ArgName("q")->Arg(8)->Arg(10)->Arg(12)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
