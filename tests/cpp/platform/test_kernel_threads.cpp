// Thread counts of the state-vector loops: small loops and nested loops stay on one
// thread; a team never exceeds the OpenMP maximum (a chosen count is an upper bound), and
// while other programs keep some processors busy it leaves one of the free ones spare.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <algorithm>
#include <thread>
#include <vector>

#include <omp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Core/Platform/KernelThreads.hpp"

namespace {

using namespace Zorvath;

// Takes `count` processors as free for one scope, then samples the system again.
class AssumeFree {
public:
    explicit AssumeFree(int count) { assume_free_processors(count); }
    ~AssumeFree() { assume_free_processors(0); }
};

TEST(KernelThreads, SmallLoopsRunOnTheCallingThread)
{
    EXPECT_EQ(kernel_threads(0), 1);
    EXPECT_EQ(kernel_threads(kParallelMinItems - 1), 1);
    // Never more threads than the size grants or OpenMP allows.
    for (std::uint64_t items : {kParallelMinItems, kParallelMinItems * 4, std::uint64_t(1) << 30}) {
        const int t = kernel_threads(items);
        EXPECT_GE(t, 1);
        EXPECT_LE(t, omp_get_max_threads());
        EXPECT_LE(std::uint64_t(t), items / kItemsPerThread);
    }
}

TEST(KernelThreads, NestedLoopsRunOnOneThread)
{
    int inside = 0;
#pragma omp parallel num_threads(2)
    {
#pragma omp single
        inside = kernel_threads(std::uint64_t(1) << 30);
    }
    EXPECT_EQ(inside, 1);
}

struct TeamCase {
    const char* name;
    std::uint64_t items;
    int limit, free, processors;
    int team;
};

void PrintTo(const TeamCase& c, std::ostream* os) { *os << c.name; }

class TeamPolicy : public testing::TestWithParam<TeamCase> {};

TEST_P(TeamPolicy, Team)
{
    const TeamCase& c = GetParam();
    EXPECT_EQ(team_threads(c.items, c.limit, c.free, c.processors), c.team);
}

// Items of a one-qubit gate (amplitude pairs) on 12 to 18 qubits.
constexpr std::uint64_t k12 = std::uint64_t(1) << 11, k14 = k12 << 2, k15 = k12 << 3, k16 = k12 << 4,
                        k18 = k12 << 6;
constexpr std::uint64_t kWide = std::uint64_t(1) << 30;

INSTANTIATE_TEST_SUITE_P(
    KernelThreads, TeamPolicy,
    testing::Values(
        // Every processor free: the chosen or default count, from 16384 items on (a one-qubit
        // gate on 14 qubits and less runs on one thread).
        TeamCase{"Quiet12", k12, 8, 8, 8, 1}, TeamCase{"Quiet14", k14, 8, 8, 8, 1},
        TeamCase{"BelowTheParallelSize", kParallelMinItems - 1, 8, 8, 8, 1}, TeamCase{"Quiet15", k15, 8, 8, 8, 8},
        TeamCase{"Quiet16", k16, 8, 8, 8, 8}, TeamCase{"Quiet18", k18, 8, 8, 8, 8},
        TeamCase{"ChosenBelowFree", kWide, 3, 8, 8, 3}, TeamCase{"ChosenAboveTheProcessors", k16, 16, 8, 8, 8},
        TeamCase{"ChosenTwo", kParallelMinItems, 2, 8, 8, 2},
        // The whole team or one thread, never a part: below 2048 items per thread of the team,
        // one thread.
        TeamCase{"SixteenProcessors15", k15, 16, 16, 16, 1}, TeamCase{"SixteenProcessors16", k16, 16, 16, 16, 16},
        // Other programs busy on some processors: at most the free ones minus one.
        TeamCase{"OneTaken16", k16, 8, 7, 8, 6}, TeamCase{"TwoTaken16", k16, 8, 6, 8, 5},
        TeamCase{"ThreeTaken16", k16, 8, 5, 8, 4}, TeamCase{"HalfBusy14", k14, 8, 4, 8, 1},
        TeamCase{"HalfBusy16", k16, 8, 4, 8, 3}, TeamCase{"HalfBusy18", k18, 8, 4, 8, 3},
        TeamCase{"HalfBusyWide", kWide, 8, 4, 8, 3}, TeamCase{"SixTaken18", k18, 8, 2, 8, 1},
        TeamCase{"NothingFree", kWide, 8, 1, 8, 1},
        // A chosen count below the free processors minus one is not cut.
        TeamCase{"ChosenFitsABusyMachine", k16, 3, 4, 8, 3}, TeamCase{"ChosenFillsTheFree", k16, 4, 4, 8, 3},
        // Nonsense inputs still give one thread or more.
        TeamCase{"ZeroLimitAndFree", kWide, 0, 0, 0, 1}, TeamCase{"MoreFreeThanProcessors", k16, 8, 9, 4, 4}),
    [](const testing::TestParamInfo<TeamCase>& i) { return std::string(i.param.name); });

TEST(KernelThreads, ChosenThreadCountIsAnUpperBound)
{
    // omp_set_num_threads on a fresh thread changes only that thread's count.
    const int processors = omp_get_num_procs();
    if (processors < 4)
        GTEST_SKIP() << "needs 4 processors";
    bool chosen = false;
    int quiet = 0, quiet_available = 0, busy = 0, busy_available = 0;
    std::thread([&] {
        omp_set_num_threads(3);
        chosen = user_thread_count();
        {
            AssumeFree all(processors);
            quiet = kernel_threads(std::uint64_t(1) << 30);
            quiet_available = available_threads();
        }
        AssumeFree three(3);
        busy = kernel_threads(std::uint64_t(1) << 30);
        busy_available = available_threads();
    }).join();
    EXPECT_TRUE(chosen);
    EXPECT_EQ(quiet, 3);
    EXPECT_EQ(quiet_available, 3);
    EXPECT_EQ(busy, 2);
    EXPECT_EQ(busy_available, 2);
}

TEST(KernelThreads, ProcessesThatKeepEveryProcessorBusyLeaveOneThread)
{
    // As many spinning child processes as processors: none is left free, whatever count
    // was chosen. The sample is renewed at most every few milliseconds.
    if (std::FILE* f = std::fopen("/proc/loadavg", "r"))
        std::fclose(f);
    else
        GTEST_SKIP() << "no /proc/loadavg";
    const int processors = omp_get_num_procs();
    std::vector<pid_t> spinners;
    for (int i = 0; i < processors; ++i) {
        const pid_t pid = fork();
        if (pid < 0) {
            ADD_FAILURE() << "fork failed";
            break;
        }
        if (pid == 0) {
            for (volatile unsigned x = 0;; x = x + 1) {
            }
        }
        spinners.push_back(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // The default count (one per processor) and a chosen one below it.
    std::vector<std::vector<int>> seen;
    for (int count : {processors, std::max(1, processors - 1)}) {
        std::thread([&] {
            omp_set_num_threads(count);
            seen.push_back({count, free_processors(), kernel_threads(std::uint64_t(1) << 30), available_threads()});
        }).join();
    }
    for (pid_t pid : spinners) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    for (const std::vector<int>& v : seen) {
        SCOPED_TRACE(v[0]);
        EXPECT_EQ(v[1], 1); // free processors
        EXPECT_EQ(v[2], 1); // a loop's team
        EXPECT_EQ(v[3], 1); // available threads
    }
}

} // namespace
