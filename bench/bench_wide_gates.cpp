// CPUQVM<double>::apply_circuit on 18-qubit circuits of more than 1000 gates that hold gates
// on more than 5 qubits: one call, against the same gates applied one call per gate (never
// rewritten), timed and compared in the same iteration. The "FormerRule" family flips the
// test-only switch under which such circuits went through the rewrite and 4-qubit fusion, to
// show what that route cost; expect minutes per case there.
//
//   build/<dir>/bench/bench_wide_gates --benchmark_filter=BM_WideGates/
//   build/<dir>/bench/bench_wide_gates --benchmark_filter=FormerRule
//
// Counters: t_call and t_gates, the one call and the gate-by-gate application (seconds);
// vs_gates = t_call / t_gates; max_err = largest |amplitude difference| between them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "BenchCommon.hpp"
#include "Core/QuantumCircuit/GateType.hpp"
#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.hpp"
#include "Core/QuantumMachine/CPUQVM/PrePassSwitch.hpp"

namespace {

using namespace Zorvath;
using namespace zv_bench;

constexpr size_t kQubits = 18;

Eigen::MatrixXcd unitary(int dim, std::mt19937_64& rng)
{
    const std::vector<cd> rows = random_unitary(dim, rng);
    Eigen::MatrixXcd m(dim, dim);
    for (int r = 0; r < dim; ++r)
        for (int c = 0; c < dim; ++c)
            m(r, c) = rows[size_t(r) * size_t(dim) + size_t(c)];
    return m;
}

std::vector<size_t> range(size_t from, size_t to)
{
    std::vector<size_t> v;
    for (size_t q = from; q < to; ++q)
        v.push_back(q);
    return v;
}

const char* const kCases[] = {"toffoli+7_controls", "oracle_5_targets+7_controls", "x+5_controls",
                              "random_rx_on_10_to_12_qubits", "circuit_under_5_controls",
                              "random_toffoli_oracle_on_10_to_12_qubits"};

// 1000 RZ gates over the 18 qubits, then the case's wide part.
QCircuit wide_circuit(int which)
{
    std::mt19937_64 rng(33);
    QCircuit c;
    for (size_t i = 0; i < 1000; ++i)
        c << RZ(i % kQubits, 0.1 * double(i + 1));
    switch (which) {
    case 0: c << QGate(GateType::TOFFOLI, {0, 1, 2}, range(3, 10), {}); break;
    case 1: c << Oracle(range(10, 15), unitary(32, rng)).control(range(0, 7)); break;
    case 2: c << QGate(GateType::X, {17}, {1, 4, 6, 9, 12}, {}); break;
    case 3: {
        // One- and two-qubit gates with every fifth gate an RX on 10 to 12 qubits.
        std::uniform_real_distribution<double> angle(-3, 3);
        for (size_t g = 0; g < 40; ++g) {
            std::vector<size_t> q = range(0, kQubits);
            std::shuffle(q.begin(), q.end(), rng);
            const size_t width = 10 + rng() % 3;
            if (g % 5 == 4)
                c << RX(q[0], angle(rng)).control(std::vector<size_t>(q.begin() + 1, q.begin() + long(width)));
            else if (g % 2)
                c << CNOT(q[0], q[1]);
            else
                c << RY(q[0], angle(rng));
        }
        break;
    }
    case 4: {
        QCircuit inner;
        inner << CNOT(0, 1) << RY(1, 0.3) << H(0);
        inner.add_control(range(2, 7));
        c << inner;
        break;
    }
    case 5: {
        // One- and two-qubit gates with a TOFFOLI and two 2-target ORACLEs on 10 to 12 qubits.
        std::uniform_real_distribution<double> angle(-3, 3);
        for (size_t g = 0; g < 30; ++g) {
            std::vector<size_t> q = range(0, kQubits);
            std::shuffle(q.begin(), q.end(), rng);
            const size_t width = 10 + g % 3;
            const std::vector<size_t> controls(q.begin() + 3, q.begin() + long(width));
            if (g == 9)
                c << QGate(GateType::TOFFOLI, {q[0], q[1], q[2]}, controls, {});
            else if (g == 19 || g == 29)
                c << Oracle({q[0], q[1]}, unitary(4, rng)).control(std::vector<size_t>(q.begin() + 2, q.begin() + long(width)));
            else if (g % 2)
                c << CNOT(q[0], q[1]);
            else
                c << RY(q[0], angle(rng));
        }
        break;
    }
    }
    return c;
}

std::vector<cd> start_state()
{
    std::mt19937_64 rng(3);
    std::normal_distribution<double> nd;
    std::vector<cd> psi(size_t(1) << kQubits);
    double norm = 0;
    for (cd& a : psi) {
        a = {nd(rng), nd(rng)};
        norm += std::norm(a);
    }
    for (cd& a : psi)
        a /= std::sqrt(norm);
    return psi;
}

void run_case(benchmark::State& state, bool former_rule)
{
    const int which = int(state.range(0));
    state.SetLabel(kCases[which]);
    const QCircuit circuit = wide_circuit(which);
    const std::vector<QGate> gates = circuit.gate_operations(false);
    const std::vector<cd> psi = start_state();
    std::vector<double> calls, singles;
    double max_err = 0;
    for (auto _ : state) {
        CPUQVM<double> one, each;
        one.get_qstate().init_state(kQubits, psi, false);
        each.get_qstate().init_state(kQubits, psi, false);
        const bool saved = prepass_testing::set_circuit_prepass_takes_wide_gates(former_rule);
        auto t0 = Clock::now();
        const std::vector<cd>& got = one.apply_circuit(circuit);
        calls.push_back(seconds_since(t0));
        prepass_testing::set_circuit_prepass_takes_wide_gates(saved);
        t0 = Clock::now();
        for (const QGate& g : gates) {
            QCircuit single;
            single << g;
            each.apply_circuit(single);
        }
        singles.push_back(seconds_since(t0));
        const std::vector<cd>& want = each.get_state();
        for (size_t i = 0; i < want.size(); ++i)
            max_err = std::max(max_err, std::abs(got[i] - want[i]));
        benchmark::DoNotOptimize(got.data());
    }
    state.counters["t_call"] = median(calls);
    state.counters["t_gates"] = median(singles);
    state.counters["vs_gates"] = median(calls) / median(singles);
    state.counters["max_err"] = max_err;
}

void BM_WideGates(benchmark::State& state) { run_case(state, false); }
void BM_WideGatesFormerRule(benchmark::State& state) { run_case(state, true); }

BENCHMARK(BM_WideGates)->DenseRange(0, 5)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WideGatesFormerRule)->DenseRange(0, 5)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
