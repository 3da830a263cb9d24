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
//
// BM_SplitAtWideGates: 20 qubits, 1001 random RZ/RX/CNOT gates with a few gates the pre-pass
// cannot take among them, through apply_circuit (route 0) or run (route 1). The program is
// split at those gates and each run between them fused on its own.
//
//   build/<dir>/bench/bench_wide_gates --benchmark_filter=SplitAtWideGates
//
// Counters: t_full, the whole program; t_narrow, the same program without the gates that
// split it; t_wide, those gates alone; vs_parts = t_full / (t_narrow + t_wide), the goal being
// at most 1.3; t_unsplit, the whole program with no rewriter installed (every gate as it
// stands, the route such programs took before they were split); max_err = largest |amplitude
// difference| between t_full's and t_unsplit's states.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <complex>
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

constexpr size_t kSplitQubits = 20;

const char* const kSplitCases[] = {"five_gates_on_6_to_12_qubits", "one_projector", "one_non_unitary_oracle",
                                   "one_6_qubit_controlled_z"};

struct SplitCase {
    QCircuit full, narrow, wide; // the program; without the gates that split it; those gates alone
};

// 1001 random RZ/RX/CNOT gates on 20 qubits, and the case's gates that split it, spread evenly.
SplitCase split_case(int which)
{
    std::mt19937_64 rng(39);
    std::vector<QGate> blocking;
    switch (which) {
    case 0:
        blocking = {QGate(GateType::X, {19}, range(0, 5), {}), QGate(GateType::Z, {3}, range(10, 17), {}),
                    QGate(GateType::TOFFOLI, {0, 1, 2}, range(12, 18), {}), RX(7, 0.4).control(range(10, 19)),
                    Oracle({4, 5}, unitary(4, rng)).control(range(8, 18))};
        break;
    case 1: blocking = {QGate(GateType::P0, {6}, {})}; break;
    case 2: {
        Eigen::MatrixXcd damp = Eigen::MatrixXcd::Identity(4, 4);
        damp(3, 3) = 0.5;
        blocking = {QGate(damp, {6, 11})};
        break;
    }
    default: blocking = {QGate(GateType::Z, {19}, range(14, 19), {})}; break;
    }
    std::uniform_real_distribution<double> angle(-3, 3);
    std::uniform_int_distribution<size_t> qubit(0, kSplitQubits - 1);
    SplitCase out;
    const size_t gates = 1001, every = gates / (blocking.size() + 1);
    for (size_t i = 0, next = 0; i < gates; ++i) {
        if (next < blocking.size() && i == every * (next + 1))
            out.full << blocking[next++];
        QGate g;
        const size_t kind = rng() % 3, a = qubit(rng);
        if (kind == 0) {
            g = RZ(a, angle(rng));
        } else if (kind == 1) {
            g = RX(a, angle(rng));
        } else {
            size_t b = qubit(rng);
            while (b == a)
                b = qubit(rng);
            g = CNOT(a, b);
        }
        out.full << g;
        out.narrow << g;
    }
    for (const QGate& g : blocking)
        out.wide << g;
    return out;
}

// The state after the circuit, by apply_circuit on `psi` (route 0) or by a run from psi (route 1).
std::vector<cd> apply_route(int route, const QCircuit& c, const std::vector<cd>& psi, double& seconds)
{
    CPUQVM<double> qvm;
    if (route == 0) {
        qvm.get_qstate().init_state(kSplitQubits, psi, false);
        const auto t0 = Clock::now();
        qvm.apply_circuit(c);
        seconds = seconds_since(t0);
        return std::move(qvm.get_state());
    }
    qvm.init_state(psi, false);
    QProg p(c);
    const auto t0 = Clock::now();
    qvm.run(p, 1);
    seconds = seconds_since(t0);
    return std::move(qvm.get_result().final_state);
}

void BM_SplitAtWideGates(benchmark::State& state)
{
    const int which = int(state.range(0)), route = int(state.range(1));
    state.SetLabel(std::string(kSplitCases[which]) + (route ? " / run" : " / apply_circuit"));
    const SplitCase c = split_case(which);
    std::vector<cd> psi(size_t(1) << kSplitQubits, 0.0);
    psi[0] = 1.0;
    std::vector<double> full, narrow, wide, unsplit;
    double max_err = 0, t = 0;
    for (auto _ : state) {
        const std::vector<cd> got = apply_route(route, c.full, psi, t);
        full.push_back(t);
        apply_route(route, c.narrow, psi, t);
        narrow.push_back(t);
        apply_route(0, c.wide, psi, t); // as a run, a program of these gates alone might not span the state
        wide.push_back(t);
        const ProgramRewriter installed = set_program_rewriter(nullptr);
        const std::vector<cd> want = apply_route(route, c.full, psi, t);
        set_program_rewriter(installed);
        unsplit.push_back(t);
        for (size_t i = 0; i < want.size(); ++i)
            max_err = std::max(max_err, std::abs(got[i] - want[i]));
    }
    state.counters["t_full"] = median(full);
    state.counters["t_narrow"] = median(narrow);
    state.counters["t_wide"] = median(wide);
    state.counters["vs_parts"] = median(full) / (median(narrow) + median(wide));
    state.counters["t_unsplit"] = median(unsplit);
    state.counters["max_err"] = max_err;
}

BENCHMARK(BM_SplitAtWideGates)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
