// A process forked after an OpenMP team has run: the child starts a team of its own and
// finishes its loops, from whichever thread it was forked (the one that ran the team,
// another, a child of a child); inside a parallel region the team cannot end, and a child
// forked there runs its loops on one thread. A fork while another thread takes a reading of
// the processors, or sets up a table once, waits for it, so the child never copies it half
// done.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include <csignal>

#include <fcntl.h>
#include <omp.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ChildWithin.hpp"
#include "Core/Platform/ForkHandlers.hpp"
#include "Core/Platform/KernelThreads.hpp"

namespace {

using namespace Zorvath;
using zv_test::task_count;

constexpr std::int64_t kItems = 1 << 20;
constexpr std::int64_t kSum = kItems * (kItems - 1) / 2;

struct TeamRun {
    std::int64_t sum = 0;
    int team = 0; // threads the loop ran on
};

// 0 + 1 + ... + kItems - 1 on a team of `threads` (all of them: a user's OMP_DYNAMIC=true
// would let the runtime give fewer on a loaded machine).
TeamRun team_sum(int threads)
{
    omp_set_dynamic(0);
    std::int64_t sum = 0;
    std::atomic<int> team{0};
#pragma omp parallel for num_threads(threads) reduction(+ : sum) schedule(static)
    for (std::int64_t i = 0; i < kItems; ++i) {
        if (i == 0)
            team.store(omp_get_num_threads());
        sum += i;
    }
    return {sum, team.load()};
}

// Waits (at most 5 s) until the process has `count` threads; returns the last count seen.
int tasks_settle_at(int count)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int seen = task_count();
    while (seen != count && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        seen = task_count();
    }
    return seen;
}

// This process's threads once no team is left (tests run before in the same process may
// have left one).
int threads_without_a_team()
{
    (void)end_openmp_team();
    int seen = task_count();
    for (int stable = 0; stable < 10; ++stable) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int now = task_count();
        if (now != seen)
            stable = 0;
        seen = now;
    }
    return seen;
}

TEST(ForkHandlers, EndingTheTeamStopsItsThreadsOutsideARegionOnly)
{
    const int alone = threads_without_a_team();
    ASSERT_GT(alone, 0) << "no /proc/self/task";
    ASSERT_EQ(team_sum(4).team, 4);
    EXPECT_EQ(task_count(), alone + 3); // the team's threads stay between regions

    bool ended_inside = true;
#pragma omp parallel num_threads(4)
    {
#pragma omp master
        ended_inside = end_openmp_team();
    }
    EXPECT_FALSE(ended_inside);
    EXPECT_EQ(task_count(), alone + 3);

    EXPECT_TRUE(end_openmp_team());
    EXPECT_EQ(tasks_settle_at(alone), alone);
    EXPECT_TRUE(end_openmp_team()); // nothing left to end: no harm
    const TeamRun again = team_sum(4);
    EXPECT_EQ(again.sum, kSum);
    EXPECT_EQ(again.team, 4);
    EXPECT_EQ(task_count(), alone + 3);
}

enum class Forker {
    ran_the_team,  // the thread that ran the team forks
    other_thread,  // a thread that never ran one forks
    grandchild,    // the child runs a team and forks again
    inside_region, // the team's first thread forks inside the region
};

struct ForkCase {
    const char* name;
    Forker forker;
    int threads;
};

void PrintTo(const ForkCase& c, std::ostream* os) { *os << c.name << "_" << c.threads; }

// In a child: a team of `threads` of its own (1 inside a region) gives the sum.
int child_runs_its_team(int threads, bool in_region)
{
    const TeamRun r = team_sum(threads);
    if (r.sum != kSum)
        return 1;
    const int expected = in_region ? 1 : threads;
    if (r.team != expected)
        return 2;
    if (task_count() < expected)
        return 3; // a team without threads of its own
    return 0;
}

class ForkAfterTeam : public ::testing::TestWithParam<ForkCase> {};

TEST_P(ForkAfterTeam, ChildRunsATeamOfItsOwnAndTheParentGoesOn)
{
    const ForkCase c = GetParam();
    ASSERT_EQ(team_sum(c.threads).sum, kSum);
    int status = -2;
    switch (c.forker) {
    case Forker::ran_the_team:
        status = zv_test::run_in_child(30, [&] { return child_runs_its_team(c.threads, false); });
        break;
    case Forker::other_thread:
        std::thread([&] {
            status = zv_test::run_in_child(30, [&] { return child_runs_its_team(c.threads, false); });
        }).join();
        break;
    case Forker::grandchild:
        status = zv_test::run_in_child(60, [&] {
            if (const int code = child_runs_its_team(c.threads, false))
                return code;
            const int inner = zv_test::run_in_child(30, [&] { return child_runs_its_team(c.threads, false); });
            return zv_test::exited_zero(inner) ? 0 : 10;
        });
        break;
    case Forker::inside_region:
#pragma omp parallel num_threads(c.threads)
        {
#pragma omp master
            // The child ends with _exit inside the region; it never reaches the region's end.
            status = zv_test::run_in_child(30, [&] { return child_runs_its_team(c.threads, true); });
        }
        break;
    }
    EXPECT_TRUE(zv_test::exited_zero(status)) << zv_test::status_text(status);
    const TeamRun after = team_sum(c.threads);
    EXPECT_EQ(after.sum, kSum);
    EXPECT_EQ(after.team, c.threads);
}

INSTANTIATE_TEST_SUITE_P(
    Forkers, ForkAfterTeam,
    ::testing::Values(ForkCase{"ran_the_team", Forker::ran_the_team, 2}, ForkCase{"ran_the_team", Forker::ran_the_team, 4},
                      ForkCase{"ran_the_team", Forker::ran_the_team, 8}, ForkCase{"one_thread", Forker::ran_the_team, 1},
                      ForkCase{"other_thread", Forker::other_thread, 4}, ForkCase{"grandchild", Forker::grandchild, 4},
                      ForkCase{"inside_region", Forker::inside_region, 4}),
    [](const ::testing::TestParamInfo<ForkCase>& i) {
        return std::string(i.param.name) + "_" + std::to_string(i.param.threads);
    });

TEST(ForkHandlers, ForkWaitsForAReadingAnotherThreadTakes)
{
    std::string stat;
    {
        std::ifstream f("/proc/stat");
        std::stringstream text;
        text << f.rdbuf();
        stat = text.str();
    }
    if (stat.empty())
        GTEST_SKIP() << "no /proc/stat";
    // A FIFO in place of /proc/stat: a reading waits in its open until the test writes it.
    char dir[] = "/tmp/zv_fork_readingXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/stat";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    assume_free_processors(0);
    read_system_files_from(fifo.c_str(), nullptr);

    const std::uint64_t readings = system_readings();
    std::thread reader([] { (void)free_processors(); });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (system_readings() == readings && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(system_readings(), readings) << "the reader took no reading";

    // Feeds the FIFO, after a pause, until the test is done: each open of a reading gets
    // the file once.
    std::atomic<bool> released{false}, done{false};
    std::thread feeder([&] {
        // A reading closes the file once it has the lines it needs: the rest of a write
        // then fails with EPIPE instead of ending the process.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        released.store(true);
        while (!done.load()) {
            const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            (void)!write(fd, stat.data(), stat.size());
            close(fd);
        }
    });
    // The fork waits for the reading to end; the child reads /proc/stat again.
    const int status = zv_test::run_in_child(30, [&] {
        if (!released.load())
            return 1; // forked in the middle of the other thread's reading
        read_system_files_from(nullptr, nullptr);
        const std::uint64_t before = system_readings();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        if (free_processors() < 1)
            return 2;
        return system_readings() > before ? 0 : 3; // the child takes readings of its own
    });
    reader.join();
    done.store(true);
    feeder.join();
    read_system_files_from(nullptr, nullptr);
    unlink(fifo.c_str());
    rmdir(dir);
    EXPECT_TRUE(zv_test::exited_zero(status)) << zv_test::status_text(status);
}

// A one-time set-up of this test, slow while `g_slow_setup` holds; every fork waits for it.
std::atomic<bool> g_slow_setup{false};
std::atomic<bool> g_setup_started{false};

const std::vector<int>& slow_table()
{
    static const std::vector<int> table = [] {
        g_setup_started.store(true);
        if (g_slow_setup.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return std::vector<int>{1, 2, 3};
    }();
    return table;
}
[[maybe_unused]] const bool g_slow_table_made_before_fork = finish_before_fork([] { (void)slow_table(); });

TEST(ForkHandlers, ForkWaitsForASetUpAnotherThreadHasBegun)
{
    // Without the wait the child would find the set-up begun by a thread it does not have,
    // and wait for ever at its first use.
    if (g_setup_started.load())
        GTEST_SKIP() << "the set-up ran in an earlier test of this process";
    g_slow_setup.store(true);
    std::thread other([] { (void)slow_table(); });
    while (!g_setup_started.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int status = zv_test::run_in_child(30, [] { return slow_table().size() == 3 ? 0 : 1; });
    other.join();
    EXPECT_TRUE(zv_test::exited_zero(status)) << zv_test::status_text(status);
}

} // namespace
