// A new OpenMP team spreads before its first loop: each thread of it that never ran a loop
// of the library sleeps once (and is placed anew when it wakes) before the loop's work,
// whenever the team may be new: a thread's first team, after the team ended, in both
// processes after a fork, when the team grows. A team that stays sleeps no more. A new
// thread still on the processor of an earlier thread of its team moves to a processor no
// thread of the team is on, and keeps the set of processors it had.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <omp.h>
#include <sched.h>

#include "ChildWithin.hpp"
#include "Core/Platform/ForkHandlers.hpp"
#include "Core/Platform/KernelThreads.hpp"
#include "Core/Platform/TeamStart.hpp"
#include "TeamProcessors.hpp"

namespace {

using namespace Zorvath;

constexpr std::uint64_t kItems = std::uint64_t(1) << 20;

// The processors the calling thread may run on now, by number.
std::vector<int> affinity_set()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> out;
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set))
                out.push_back(c);
    return out;
}

// The processors a team of this thread may take (with OpenMP binding, those of every place: the
// runtime pins the thread itself to one).
int affinity_count() { return zv_test::team_processors(); }

// Gives the calling thread the set `cpus`.
bool give_set(const std::vector<int>& cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int c : cpus)
        CPU_SET(c, &set);
    return sched_setaffinity(0, sizeof(set), &set) == 0;
}

// A loop sized as the library sizes its loops; returns the threads it ran on.
int library_loop()
{
    std::atomic<int> team{1};
    std::atomic<std::uint64_t> done{0};
    for_chunks(kItems, kernel_threads(kItems), [&](std::uint64_t begin, std::uint64_t end, int) {
        team.store(std::max(team.load(), omp_get_num_threads()));
        done.fetch_add(end - begin);
    });
    return done.load() == kItems ? team.load() : -1;
}

// The threads that slept once during a loop sized as the library sizes them, and the loop's
// team (-1: the loop missed items).
struct Placed {
    std::uint64_t slept;
    int team;
};
Placed placed_by_a_loop()
{
    const std::uint64_t before = team_threads_placed();
    const int team = library_loop();
    return {team_threads_placed() - before, team};
}

enum class NewTeam { thread_first, after_end, fork_parent, fork_child, grows };

struct TeamCase {
    const char* name;
    NewTeam how;
};

void PrintTo(const TeamCase& c, std::ostream* os) { *os << c.name; }

// Checks, in order: the loop that starts the new team lets team - 1 threads sleep (1x codes),
// the loops after it none (2x codes).
int new_team_case(NewTeam how, int threads)
{
    assume_free_processors(affinity_count());
    omp_set_dynamic(0); // teams of the size asked for, whatever OMP_DYNAMIC and the load
    omp_set_num_threads(how == NewTeam::grows ? 2 : threads);
    std::uint64_t expected = std::uint64_t(threads - 1);
    if (how != NewTeam::thread_first) {
        const Placed first = placed_by_a_loop();
        if (first.team < 2)
            return 30; // no team: nothing to test
        if (placed_by_a_loop().slept != 0)
            return 31;
    }
    Placed start{0, 0};
    switch (how) {
    case NewTeam::thread_first: {
        int code = 0;
        std::thread([&] {
            omp_set_dynamic(0); // each thread has its own settings
            omp_set_num_threads(threads);
            start = placed_by_a_loop();
            code = start.team != threads ? 11 : start.slept != expected ? 12 : placed_by_a_loop().slept != 0 ? 21 : 0;
        }).join();
        return code;
    }
    case NewTeam::after_end:
        if (!end_openmp_team())
            return 32;
        start = placed_by_a_loop();
        break;
    case NewTeam::fork_parent: {
        const int child = zv_test::run_in_child(30, [] { return 0; });
        if (!zv_test::exited_zero(child))
            return 33;
        start = placed_by_a_loop();
        break;
    }
    case NewTeam::fork_child: {
        const int child = zv_test::run_in_child(30, [&] {
            const Placed p = placed_by_a_loop();
            if (p.team != threads)
                return 3;
            return p.slept == std::uint64_t(threads - 1) && placed_by_a_loop().slept == 0 ? 0 : 4;
        });
        return zv_test::exited_zero(child) ? 0 : 10 + std::max(0, WIFEXITED(child) ? WEXITSTATUS(child) : 9);
    }
    case NewTeam::grows:
        omp_set_num_threads(threads);
        start = placed_by_a_loop();
        expected = std::uint64_t(threads - 2); // the two threads of the smaller team stay
        break;
    }
    if (start.team != threads)
        return 11;
    if (start.slept != expected)
        return 12;
    return placed_by_a_loop().slept == 0 ? 0 : 21;
}

class TeamStart : public ::testing::TestWithParam<TeamCase> {};

TEST_P(TeamStart, NewThreadsSleepOnceBeforeTheFirstLoop)
{
    const TeamCase c = GetParam();
    const int threads = std::min(4, affinity_count());
    if (threads < (c.how == NewTeam::grows ? 3 : 2))
        GTEST_SKIP() << "the process may run on " << affinity_count() << " processor(s): no team to start";
    // Each case in a child of its own: the teams and OpenMP settings of other tests stay out.
    const int status = zv_test::run_in_child(60, [&] { return new_team_case(c.how, threads); });
    if (WIFEXITED(status) && WEXITSTATUS(status) == 30)
        GTEST_SKIP() << "the OpenMP settings give one thread";
    EXPECT_TRUE(zv_test::exited_zero(status))
        << zv_test::status_text(status) << " (1x: the new team's first loop, 2x: a loop after it)";
}

INSTANTIATE_TEST_SUITE_P(Starts, TeamStart,
                         ::testing::Values(TeamCase{"first_team_of_a_thread", NewTeam::thread_first},
                                           TeamCase{"after_the_team_ended", NewTeam::after_end},
                                           TeamCase{"parent_after_a_fork", NewTeam::fork_parent},
                                           TeamCase{"child_after_a_fork", NewTeam::fork_child},
                                           TeamCase{"team_grows", NewTeam::grows}),
                         [](const ::testing::TestParamInfo<TeamCase>& i) { return std::string(i.param.name); });

} // namespace

namespace {

struct MoveCase {
    const char* name;
    std::vector<int> team; // indices into the thread's set: the processors of threads 0, 1, ...
    int mover;             // the thread that asks
    int expected;          // index into the set of the processor it moves to, -1: it stays
    bool covers_set = false; // before the mover, one thread on each processor of the set
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class SharedProcessor : public ::testing::TestWithParam<MoveCase> {};

TEST_P(SharedProcessor, NewThreadMovesToAFreeOneAndKeepsItsSet)
{
    const MoveCase c = GetParam();
    const std::vector<int> set = zv_test::team_processor_ids();
    int needed = c.expected + 1;
    for (const int i : c.team)
        needed = std::max(needed, i + 1);
    if (int(set.size()) < needed)
        GTEST_SKIP() << "the process may run on " << set.size() << " processor(s), the case needs " << needed;
    std::vector<int> cpus;
    for (const int i : c.team)
        cpus.push_back(set[size_t(i)]);
    int mover = c.mover;
    if (c.covers_set) {
        cpus = set;
        cpus.push_back(set[0]);
        mover = int(set.size());
    }
    // On a thread of its own: the test's thread keeps its set whatever happens.
    int moved = -2;
    std::vector<int> after;
    std::thread([&] {
        // The team's processors as its set (under OpenMP binding this thread begins on one).
        if (!give_set(set))
            return;
        moved = move_off_shared_processor(cpus, mover);
        after = affinity_set();
    }).join();
    EXPECT_EQ(moved, c.expected < 0 ? -1 : set[size_t(c.expected)]);
    EXPECT_EQ(after, set); // not bound to the processor it moved to
}

INSTANTIATE_TEST_SUITE_P(
    Moves, SharedProcessor,
    ::testing::Values(MoveCase{"shares_the_callers", {0, 0}, 1, 1}, MoveCase{"first_on_its_own", {0, 1}, 1, -1},
                      MoveCase{"second_of_two_movers", {0, 0, 0}, 2, 2},
                      MoveCase{"skips_the_team", {0, 2, 0, 1}, 2, 3}, MoveCase{"none_free", {}, 0, -1, true}),
    [](const ::testing::TestParamInfo<MoveCase>& i) { return std::string(i.param.name); });

} // namespace

namespace {

// A set the thread was given while it moved (taskset -a -p during a call) stays; with none
// given, it has its own set back.
TEST(SharedProcessor, SetGivenWhileMovingStays)
{
    const std::vector<int> set = zv_test::team_processor_ids();
    if (set.size() < 2)
        GTEST_SKIP() << "the process may run on one processor: nothing to move to";
    cpu_set_t own, one, given;
    CPU_ZERO(&own);
    CPU_ZERO(&one);
    CPU_ZERO(&given);
    for (const int c : set)
        CPU_SET(c, &own);
    CPU_SET(set[1], &one);
    CPU_SET(set[0], &given);
    CPU_SET(set[1], &given);
    std::vector<int> kept, restored;
    bool set_kept = true, set_restored = false;
    std::thread([&] {
        // Moved to set[1], then given {set[0], set[1]} before taking its set back.
        ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
        ASSERT_EQ(sched_setaffinity(0, sizeof(given), &given), 0);
        set_kept = take_own_set_back(own, set[1]);
        kept = affinity_set();
        // Moved and nothing given meanwhile.
        ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
        set_restored = take_own_set_back(own, set[1]);
        restored = affinity_set();
    }).join();
    EXPECT_FALSE(set_kept);
    EXPECT_EQ(kept, (std::vector<int>{set[0], set[1]}));
    EXPECT_TRUE(set_restored);
    EXPECT_EQ(restored, set);
}

} // namespace
