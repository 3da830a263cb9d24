// The CPU simulator's pre-pass: large programs and circuit applications go through the
// transpiler and block fusion with the same effect on the state.
#include <cmath>
#include <string>
#include <thread>

#include <omp.h>

#include "Core/Platform/KernelThreads.hpp"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.hpp"
#include "Core/QuantumMachine/CPUQVM/PrePassSwitch.hpp"
#include "TranspilerTestUtil.hpp"
#include "Transpiler/SimulatorPrePass.hpp"
#include "Transpiler/ThreadBudget.hpp"
#include "Transpiler/Transpiler.hpp"

using namespace Zorvath;
using namespace zv_tr_test;

namespace {

using State = std::vector<std::complex<double>>;

// These programs are small enough to run faster as written: the rewrite is forced, so that its
// effect is what is checked.
using prepass_testing::PrePassRoad;
using prepass_testing::ScopedPrePassRoad;

// Swaps in a rewriter for one scope.
struct RewriterScope {
    explicit RewriterScope(ProgramRewriter r) : previous(set_program_rewriter(r)) {}
    ~RewriterScope() { set_program_rewriter(previous); }
    ProgramRewriter previous;
};

size_t g_calls = 0;
QProg counting_transpile(const QProg& p)
{
    ++g_calls;
    return transpile_for_simulator(p);
}

// Layers of rotations and entanglers with wide gates (up to 5 qubits) mixed in.
std::vector<QGate> mixed_program(size_t n, size_t layers, std::mt19937_64& rng)
{
    std::uniform_real_distribution<double> angle(-3.0, 3.0);
    std::vector<QGate> gates;
    for (size_t layer = 0; layer < layers; ++layer) {
        for (size_t q = 0; q < n; ++q) {
            gates.push_back(RY(q, angle(rng)));
            gates.push_back(RZ(q, angle(rng)));
        }
        for (size_t q = 0; q + 1 < n; q += 1 + layer % 2)
            gates.push_back(CNOT(q, q + 1));
        gates.push_back(X(layer % n).control({(layer + 3) % n, (layer + 5) % n}));
        gates.push_back(RX((layer + 1) % n, angle(rng)).control({(layer + 2) % n, (layer + 4) % n, (layer + 6) % n}));
        gates.push_back(QGate(GateType::SWAP, {(layer + 7) % n, (layer + 8) % n}, {(layer + 9) % n}, {}));
        gates.push_back(QGate(GateType::RZZ, {(layer + 2) % n, (layer + 9) % n}, {angle(rng)}));
        gates.push_back(QGate(GateType::RZZ, {(layer + 2) % n, (layer + 9) % n}, {angle(rng)}));
    }
    return gates;
}

// The same state, global phase included: the pre-pass puts back the phase it drops.
void expect_same_state(const State& got, const State& want)
{
    ASSERT_EQ(got.size(), want.size());
    double worst = 0;
    for (size_t i = 0; i < got.size(); ++i)
        worst = std::max(worst, std::abs(got[i] - want[i]));
    EXPECT_LT(worst, 1e-10);
}

TEST(SimulatorPrePass, InstalledAtStartUp)
{
    EXPECT_EQ(program_rewriter(), &transpile_for_simulator);
    EXPECT_TRUE(register_simulator_prepass());
    EXPECT_EQ(program_rewriter(), &transpile_for_simulator);
}

TEST(SimulatorPrePass, LargeRunMatchesTheRunWithoutIt)
{
    ScopedPrePassRoad rewrite(PrePassRoad::rewrite);
    std::mt19937_64 rng(3);
    QProg p;
    for (const QGate& g : mixed_program(12, 4, rng))
        p << g;
    p << QMeasure(0, CBit{0, 0}) << QMeasure(11, CBit{0, 1});

    CPUQVM<double> direct;
    {
        RewriterScope off(nullptr);
        direct.run(p, 10);
    }
    g_calls = 0;
    CPUQVM<double> rewritten;
    {
        RewriterScope on(&counting_transpile);
        rewritten.run(p, 10);
    }
    EXPECT_EQ(g_calls, 1u);
    expect_same_state(rewritten.get_result().final_state, direct.get_result().final_state);
}

TEST(SimulatorPrePass, RunsOnTheCallingThread)
{
    // Threads started for the passes would wait for the processors the simulator's team
    // still spins on. From 8 qubits the routing would otherwise try two mappings, on two
    // threads when the simulator may take them: here 4 chosen, every processor free.
    if (omp_get_num_procs() < 2)
        GTEST_SKIP() << "one processor";
    std::mt19937_64 rng(5);
    QProg p;
    for (const QGate& g : mixed_program(16, 2, rng))
        p << g;
    std::uint64_t granted = 0;
    size_t gates = 0;
    std::thread([&] {
        omp_set_num_threads(4);
        assume_free_processors(omp_get_num_procs());
        const std::uint64_t before = ThreadBudget::instance().granted_total();
        gates = transpile_for_simulator(p).gate_operations(false).size();
        granted = ThreadBudget::instance().granted_total() - before;
        assume_free_processors(0);
    }).join();
    EXPECT_GT(gates, 0u);
    EXPECT_EQ(granted, 0u);
}

// What a run ends in: the text of its exception, or whether its state holds a NaN.
std::string run_outcome(const QProg& p, ProgramRewriter rewriter)
{
    RewriterScope scope(rewriter);
    CPUQVM<double> qvm;
    try {
        qvm.run(p, 1);
    } catch (const std::exception& e) {
        return e.what();
    }
    return std::isnan(std::abs(qvm.get_result().final_state[0])) ? "NaN state" : "finite state";
}

TEST(SimulatorPrePass, NonFiniteAngleIsSimulatedAsWritten)
{
    // The transpiler refuses the angle; the simulator runs a large program holding one as it
    // stands, without the pre-pass, as it runs a small one, and it ends as the run without the
    // pass ends: neither the transpiler's text nor a fused block's appears.
    for (double bad : {std::nan(""), double(INFINITY)}) {
        for (bool measured : {false, true}) {
            QProg p;
            for (size_t q = 0; q < 12; ++q)
                p << H(q);
            p << RX(3, bad) << CNOT(3, 4);
            if (measured)
                p << QMeasure(0, CBit{0, 0});
            g_calls = 0;
            const std::string with_pass = run_outcome(p, &counting_transpile);
            EXPECT_EQ(g_calls, 0u);
            EXPECT_EQ(with_pass, run_outcome(p, nullptr));
            if (!measured)
                EXPECT_EQ(with_pass, "NaN state");
        }
    }
}

TEST(SimulatorPrePass, EveryGateTypeKeepsTheState)
{
    ScopedPrePassRoad rewrite(PrePassRoad::rewrite);
    std::mt19937_64 rng(9);
    QProg p;
    for (int round = 0; round < 2; ++round)
        for (const QGate& g : all_type_gates(11, 2, rng))
            p << g;
    p << QMeasure(3, CBit{0, 0});
    CPUQVM<double> direct;
    {
        RewriterScope off(nullptr);
        direct.run(p, 1);
    }
    g_calls = 0;
    CPUQVM<double> rewritten;
    {
        RewriterScope on(&counting_transpile);
        rewritten.run(p, 1);
    }
    EXPECT_EQ(g_calls, 1u);
    expect_same_state(rewritten.get_result().final_state, direct.get_result().final_state);
}

TEST(SimulatorPrePass, LargeCircuitApplicationMatches)
{
    std::mt19937_64 rng(4);
    QCircuit c;
    for (const QGate& g : mixed_program(18, 22, rng))
        c << g;
    ASSERT_GT(c.gate_operations(false).size(), 1000u);
    State direct_state;
    {
        RewriterScope off(nullptr);
        CPUQVM<double> qvm;
        qvm.get_qstate().init_state(18, {}, false);
        direct_state = qvm.apply_circuit(c);
    }
    g_calls = 0;
    RewriterScope on(&counting_transpile);
    CPUQVM<double> qvm;
    qvm.get_qstate().init_state(18, {}, false);
    const State rewritten_state = qvm.apply_circuit(c);
    EXPECT_EQ(g_calls, 1u);
    expect_same_state(rewritten_state, direct_state);
}

} // namespace
