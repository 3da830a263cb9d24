// Simulations in processes forked after multi-threaded ones: the child applies circuits
// and runs shots on a team of its own and gets the parent's state exactly, whichever
// thread forked it (the one that ran, another, a child of a child, one inside a parallel
// region), also while another thread of the parent is inside a call; the parent's own calls
// go on as before. A fork while another thread takes the library's locks (unique names,
// shot records, shared random engines, the thread budget, the processor readings) gives a
// child that takes them too. A case asking for a larger team than the processors allow
// takes the team they allow (the fault shows with two threads); one processor shows nothing.
#include "ChildWithin.hpp"
#include "Core/Platform/KernelThreads.hpp"
#include "Core/QuantumCircuit/GateType.hpp"
#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.hpp"
#include "Core/QuantumMachine/RandomEngine.hpp"
#include "TeamProcessors.hpp"
#include "TestUtil.hpp"
#include "Transpiler/ThreadBudget.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <complex>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <omp.h>

namespace {

using namespace Zorvath;
using Amps = std::vector<std::complex<double>>;

constexpr size_t kQubits = 16;

QCircuit random_circuit(size_t n, int gates, std::uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<size_t> qubit(0, n - 1);
    std::uniform_real_distribution<double> angle(-3.0, 3.0);
    QCircuit c;
    for (size_t q = 0; q < n; ++q)
        c << H(q);
    for (int g = 0; g < gates; ++g) {
        const size_t a = qubit(rng);
        size_t b = qubit(rng);
        while (b == a)
            b = qubit(rng);
        switch (rng() % 4) {
        case 0: c << RX(a, angle(rng)); break;
        case 1: c << RY(a, angle(rng)); break;
        case 2: c << CNOT(a, b); break;
        default: c << CZ(a, b); break;
        }
    }
    return c;
}

// The circuit applied to |0...0> on the calling thread's team.
Amps run_circuit(const QCircuit& c)
{
    Amps state(size_t(1) << kQubits, 0.0);
    state[0] = 1.0;
    CPUQVM<double> qvm;
    qvm.apply_circuit_to(c, state);
    return state;
}

// A team of `threads` on the calling thread for every large loop (at most the processors),
// whatever the load and a user's OMP_DYNAMIC.
void use_teams_of(int threads)
{
    assume_free_processors(std::max(threads, omp_get_num_procs()));
    omp_set_num_threads(threads);
    omp_set_dynamic(0);
}

// The team use_teams_of(threads) gives on this machine: at most its processors.
int team_of(int threads) { return std::min(threads, zv_test::team_processors()); }

// In a child: the circuit on a team of its own (of `team` threads) gives the parent's state.
int child_matches(const QCircuit& c, const Amps& expected, int team, bool in_region)
{
    if (run_circuit(c) != expected)
        return 1;
    if (!in_region && zv_test::task_count() < team)
        return 2; // no team of its own
    return 0;
}

enum class Forker { ran_the_team, other_thread, grandchild, inside_region, while_another_runs };

struct ForkCase {
    const char* name;
    Forker forker;
    int threads;
};

void PrintTo(const ForkCase& c, std::ostream* os) { *os << c.name << "_" << c.threads; }

class ForkAfterRun : public ::testing::TestWithParam<ForkCase> {};

TEST_P(ForkAfterRun, ChildGetsTheParentsStateOnATeamOfItsOwn)
{
    const ForkCase fc = GetParam();
    SCOPED_TRACE(fc.name);
    const int team = team_of(fc.threads);
    if (fc.threads > 1 && team < 2)
        GTEST_SKIP() << "one processor: no team to fork after";
    // The whole case in a child of its own: a fork that never returns fails the case.
    const int status = zv_test::run_in_child(120, [&]() -> int {
        use_teams_of(fc.threads);
        const QCircuit c = random_circuit(kQubits, 40, 62);
        const Amps expected = run_circuit(c);
        if (zv_test::task_count() < team)
            return 20; // the parent ran no team: the case would test nothing
        auto child = [&] { return child_matches(c, expected, team, false); };
        int forked = -2;
        switch (fc.forker) {
        case Forker::ran_the_team:
            forked = zv_test::run_in_child(30, child);
            break;
        case Forker::other_thread:
            // The child's team is the forking thread's count: chosen here as on the main thread.
            std::thread([&] {
                use_teams_of(fc.threads);
                forked = zv_test::run_in_child(30, child);
            }).join();
            break;
        case Forker::grandchild:
            forked = zv_test::run_in_child(60, [&] {
                if (const int code = child())
                    return code;
                return zv_test::exited_zero(zv_test::run_in_child(30, child)) ? 0 : 10;
            });
            break;
        case Forker::inside_region:
#pragma omp parallel num_threads(fc.threads)
            {
#pragma omp master
                forked = zv_test::run_in_child(30, [&] { return child_matches(c, expected, team, true); });
            }
            break;
        case Forker::while_another_runs: {
            // Another thread applies the circuit over and over on its own team; forks meet
            // it anywhere in its calls.
            std::atomic<bool> stop{false};
            std::atomic<int> runs{0}, wrong{0};
            std::thread other([&] {
                use_teams_of(fc.threads);
                while (!stop.load()) {
                    wrong += run_circuit(c) != expected;
                    ++runs;
                }
            });
            while (runs.load() == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            forked = 0;
            for (int k = 0; k < 5 && forked == 0; ++k) {
                std::this_thread::sleep_for(std::chrono::milliseconds(3 + 7 * k));
                const int s = zv_test::run_in_child(30, child);
                forked = zv_test::exited_zero(s) ? 0 : s;
            }
            const int before = runs.load();
            while (runs.load() < before + 2)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            stop.store(true);
            other.join();
            if (wrong.load() != 0)
                return 21;
            break;
        }
        }
        if (!zv_test::exited_zero(forked)) {
            std::fprintf(stderr, "forked child: %s\n", zv_test::status_text(forked).c_str());
            return 22;
        }
        // The parent's calls after the fork.
        if (run_circuit(c) != expected)
            return 23;
        return zv_test::task_count() < team ? 24 : 0;
    });
    EXPECT_TRUE(zv_test::exited_zero(status)) << zv_test::status_text(status);
}

INSTANTIATE_TEST_SUITE_P(
    Forkers, ForkAfterRun,
    ::testing::Values(ForkCase{"ran_the_team", Forker::ran_the_team, 2}, ForkCase{"ran_the_team", Forker::ran_the_team, 4},
                      ForkCase{"ran_the_team", Forker::ran_the_team, 8}, ForkCase{"one_thread", Forker::ran_the_team, 1},
                      ForkCase{"other_thread", Forker::other_thread, 4}, ForkCase{"grandchild", Forker::grandchild, 4},
                      ForkCase{"inside_region", Forker::inside_region, 4},
                      ForkCase{"while_another_runs", Forker::while_another_runs, 4}),
    [](const ::testing::TestParamInfo<ForkCase>& i) {
        return std::string(i.param.name) + "_" + std::to_string(i.param.threads);
    });

// Four qubits measured, a gate after the first measurement: shot by shot, the shots shared
// among the team.
QProg shot_by_shot_program()
{
    QProg p;
    for (size_t q = 0; q < 4; ++q)
        p << H(q);
    p << QMeasure(0, CBit{0, 0}) << X(0);
    for (size_t q = 0; q < 4; ++q)
        p << QMeasure(q, CBit{0, q});
    return p;
}

TEST(ForkAfterThreads, ChildRunsShotsOnATeamOfItsOwn)
{
    const int team = team_of(4);
    if (team < 2)
        GTEST_SKIP() << "one processor: no team to fork after";
    const int status = zv_test::run_in_child(120, [team] {
        use_teams_of(4);
        CPUQVM<double> parent;
        parent.run(shot_by_shot_program(), 4000);
        if (parent.get_result().shots != 4000 || zv_test::task_count() < team)
            return 20;
        const int child = zv_test::run_in_child(30, [team] {
            CPUQVM<double> qvm;
            qvm.run(shot_by_shot_program(), 4000);
            // Sixteen outcomes of about 250 shots each: all of them come up.
            size_t total = 0;
            for (const auto& [key, count] : qvm.get_result().outcome_counts)
                total += count;
            if (total != 4000 || qvm.get_result().outcome_counts.size() != 16)
                return 1;
            return zv_test::task_count() >= team ? 0 : 2;
        });
        return zv_test::exited_zero(child) ? 0 : 21;
    });
    EXPECT_TRUE(zv_test::exited_zero(status)) << zv_test::status_text(status);
}

TEST(ForkAfterThreads, ChildTakesTheLocksAnotherThreadKeepsTaking)
{
    // Another thread takes every lock of the library, one after another, without pause;
    // forks meet it holding one. Each child takes them all once.
    const int status = zv_test::run_in_child(240, [] {
        SharedRandomEngine shared;
        auto take_every_lock = [&shared] {
            QCircuit named; // a unique name
            QResult r;
            r.set_cbit(0, true);
            r.record_shot();
            const double u = shared.draw([](std::mt19937_64& e) { return uniform_unit(e); });
            ThreadLease lease = ThreadBudget::instance().acquire(1);
            const int team = kernel_threads(std::uint64_t(1) << 24);
            return r.shots == 1 && team >= 1 && u >= 0.0 && u < 1.0 && !named.name().empty();
        };
        std::atomic<bool> stop{false};
        std::atomic<long> rounds{0};
        std::thread other([&] {
            while (!stop.load()) {
                (void)take_every_lock();
                ++rounds;
            }
        });
        while (rounds.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        int failed = 0;
        for (int k = 0; k < 40 && failed == 0; ++k) {
            const int s = zv_test::run_in_child(10, [&] { return take_every_lock() ? 0 : 1; });
            if (!zv_test::exited_zero(s)) {
                std::fprintf(stderr, "fork %d: %s\n", k, zv_test::status_text(s).c_str());
                failed = 1;
            }
        }
        stop.store(true);
        other.join();
        return failed;
    });
    EXPECT_TRUE(zv_test::exited_zero(status)) << zv_test::status_text(status);
}

} // namespace
