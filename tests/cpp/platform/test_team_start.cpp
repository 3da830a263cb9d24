// A new OpenMP team spreads before its first loop: right before the region that starts its
// threads, the library starts a stand-in thread of its own, and each thread of the team that
// never ran a loop of the library counts once as new, whenever the team may be new: a
// thread's first team, after the team ended, in both processes after a fork, when the team
// grows. A team that stays starts no stand-in and has no new thread. A team is stacked when
// two of its threads share a processor while one of their sets has a processor that holds
// none of the team; the library writes no thread's affinity.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// The new threads of a loop sized as the library sizes them, the stand-ins started for it,
// and the loop's team (-1: the loop missed items).
struct Placed {
    std::uint64_t fresh;
    int team;
    std::uint64_t stand_ins;
};
Placed placed_by_a_loop()
{
    const std::uint64_t before = team_threads_placed(), stand_ins = stand_ins_started();
    const int team = library_loop();
    return {team_threads_placed() - before, team, stand_ins_started() - stand_ins};
}

// Whether a loop that starts a new team started the stand-ins it should: one or more, none
// under binding (the runtime places those threads itself).
bool stood_in(const Placed& p) { return threads_bound_to_places() ? p.stand_ins == 0 : p.stand_ins >= 1; }

// Whether a loop of a team that stays had no new thread and started no stand-in.
bool stays(const Placed& p) { return p.fresh == 0 && p.stand_ins == 0; }

enum class NewTeam { thread_first, after_end, fork_parent, fork_child, grows };

struct TeamCase {
    const char* name;
    NewTeam how;
};

void PrintTo(const TeamCase& c, std::ostream* os) { *os << c.name; }

// Checks, in order: the loop that starts the new team has team - 1 new threads and a stand-in
// (1x codes), the loops after it neither (2x codes).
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
        if (!stays(placed_by_a_loop()))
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
            code = start.team != threads ? 11 : start.fresh != expected ? 12 : !stood_in(start) ? 13
                 : !stays(placed_by_a_loop())                                                    ? 21
                                                                                                 : 0;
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
            if (p.fresh != std::uint64_t(threads - 1) || !stood_in(p))
                return 4;
            return stays(placed_by_a_loop()) ? 0 : 5;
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
    if (start.fresh != expected)
        return 12;
    if (!stood_in(start))
        return 13;
    return stays(placed_by_a_loop()) ? 0 : 21;
}

class TeamStart : public ::testing::TestWithParam<TeamCase> {};

TEST_P(TeamStart, ANewTeamHasAStandInAndItsNewThreadsAtItsFirstLoopOnly)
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

struct StackCase {
    const char* name;
    std::vector<int> cpus;               // each thread's processor (-1: unknown)
    std::vector<std::vector<int>> sets;  // each thread's set
    bool stacked;
};

void PrintTo(const StackCase& c, std::ostream* os) { *os << c.name; }

class StackedTeam : public ::testing::TestWithParam<StackCase> {};

TEST_P(StackedTeam, TwoOnOneProcessorWhileTheirSetsHaveAnEmptyOne)
{
    const StackCase c = GetParam();
    EXPECT_EQ(team_stacked(c.cpus, c.sets), c.stacked);
}

INSTANTIATE_TEST_SUITE_P(
    Judged, StackedTeam,
    ::testing::Values(StackCase{"spread", {0, 1}, {{0, 1}, {0, 1}}, false},
                      StackCase{"two_on_one_of_two", {0, 0}, {{0, 1}, {0, 1}}, true},
                      StackCase{"both_bound_to_that_one", {0, 0}, {{0}, {0}}, false},
                      StackCase{"every_processor_of_the_sets_taken", {0, 0, 1}, {{0, 1}, {0, 1}, {0, 1}}, false},
                      StackCase{"a_third_processor_empty", {0, 0, 1}, {{0, 1, 2}, {0, 1, 2}, {0, 1, 2}}, true},
                      StackCase{"only_the_first_could_move", {4, 4}, {{4, 5}, {4}}, true},
                      StackCase{"unknown_is_on_none", {0, -1}, {{0, 1}, {0, 1}}, false},
                      StackCase{"the_free_one_outside_the_stacked_sets", {0, 0, 2}, {{0}, {0}, {1, 2}}, false},
                      StackCase{"three_on_one", {3, 3, 3}, {{3}, {3}, {3, 7}}, true}),
    [](const ::testing::TestParamInfo<StackCase>& i) { return std::string(i.param.name); });

} // namespace

namespace {

// Affinity writes through sched_setaffinity in this program by threads not marked as the
// test's own: the library's.
std::atomic<int> g_library_affinity_writes{0};
thread_local bool t_test_writes = false;

} // namespace

extern "C" int sched_setaffinity(pid_t pid, size_t size, const cpu_set_t* set) noexcept
{
    if (!t_test_writes)
        g_library_affinity_writes.fetch_add(1, std::memory_order_relaxed);
    return int(syscall(SYS_sched_setaffinity, pid, size, set));
}

namespace {

// The processor sched_getcpu reports in this program: the system's, or for the tests below
// one processor for every thread (a stacked team) or processor k of `g_seen_cpus` for team
// thread k (a spread one).
enum class SeenCpu { system, all_on_first, spread };
std::atomic<SeenCpu> g_seen{SeenCpu::system};
std::vector<int> g_seen_cpus;

} // namespace

extern "C" int sched_getcpu() noexcept
{
    const SeenCpu seen = g_seen.load(std::memory_order_acquire);
    if (seen != SeenCpu::system && !g_seen_cpus.empty())
        return g_seen_cpus[seen == SeenCpu::all_on_first ? 0 : size_t(omp_get_thread_num()) % g_seen_cpus.size()];
    unsigned cpu = 0;
    return syscall(SYS_getcpu, &cpu, nullptr, nullptr) == 0 ? int(cpu) : -1;
}

namespace {

// New teams start again and again while a thread of the test keeps one processor busy, so
// that a new thread often wakes where the caller runs (no processor of its set is idle): the
// library writes no thread's affinity meanwhile (a set it wrote could outlive one the user
// gave later), and the sets the test gave hold.
TEST(TeamStart, NewTeamsWriteNoAffinity)
{
    const std::vector<int> set = zv_test::team_processor_ids();
    if (set.size() < 2)
        GTEST_SKIP() << "the process may run on one processor: no team to start";
    const std::string loadavg = testing::TempDir() + "team_start_loadavg_" + std::to_string(getpid());
    if (std::FILE* f = std::fopen(loadavg.c_str(), "w")) {
        std::fputs("0.00 0.00 0.00 1/900 1234\n", f);
        std::fclose(f);
    }
    const std::vector<int> two{set[0], set[1]}, busy{set[1]};
    const int status = zv_test::run_in_child(60, [&] {
        t_test_writes = true;
        // Every processor free by the readings (a run queue of this process alone), so that
        // the team is two whatever the machine's load: free processors are not assumed, as a
        // team judged stacked then stays.
        read_system_files_from("/nonexistent/stat", loadavg.c_str());
        judge_stacked_teams_always(true);
        omp_set_dynamic(0);
        omp_set_num_threads(2);
        if (!give_set(two))
            return 2;
        std::atomic<bool> stop{false};
        std::thread hog([&] {
            t_test_writes = true;
            if (!give_set(busy))
                return;
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const int writes = g_library_affinity_writes.load();
        const std::uint64_t placed = team_threads_placed();
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        bool loops_whole = true;
        while (std::chrono::steady_clock::now() < end) {
            (void)end_openmp_team();
            loops_whole = loops_whole && library_loop() > 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        stop.store(true);
        hog.join();
        if (!loops_whole)
            return 3;
        if (team_threads_placed() == placed)
            return 4; // no team started
        if (affinity_set() != two)
            return 5;
        return g_library_affinity_writes.load() == writes ? 0 : 10;
    });
    std::remove(loadavg.c_str());
    EXPECT_TRUE(zv_test::exited_zero(status))
        << zv_test::status_text(status) << " (10: the library wrote an affinity; 4: no team started)";
}

} // namespace

namespace {

TEST(TeamStart, TheWaitAfterStackedTeamsDoublesInARowUpToItsLongest)
{
    EXPECT_EQ(stacked_wait_nanoseconds(0), kStackedWaitNanoseconds);
    EXPECT_EQ(stacked_wait_nanoseconds(1), 2 * kStackedWaitNanoseconds);
    EXPECT_EQ(stacked_wait_nanoseconds(2), 4 * kStackedWaitNanoseconds);
    for (const int in_row : {6, 7, 40, 1000})
        EXPECT_EQ(stacked_wait_nanoseconds(in_row), kStackedWaitMaxNanoseconds) << in_row;
}

// A new team whose threads all report one processor while their sets hold more ends, and so
// does the team of fresh threads started at once after it: the caller's loops run on it
// alone, and once the wait is over a team of fresh threads (each is new) takes them again. A team that spreads sets the wait back to its first.
TEST(TeamStart, AStackedNewTeamEndsAndItsCallerRunsAloneMeanwhile)
{
    const std::vector<int> set = zv_test::team_processor_ids();
    if (set.size() < 2)
        GTEST_SKIP() << "the process may run on one processor: no team to start";
    // Longer than the first wait, shorter than the second.
    const auto past_first_wait = std::chrono::nanoseconds(kStackedWaitNanoseconds + kStackedWaitNanoseconds / 4);
    const int status = zv_test::run_in_child(60, [&] {
        assume_free_processors(int(set.size())); // every processor free: a stacked team counts
        judge_stacked_teams_always(true);
        omp_set_dynamic(0);
        omp_set_num_threads(2);
        g_seen_cpus = set;
        for (int round = 0; round < 2; ++round) {
            g_seen.store(SeenCpu::all_on_first);
            (void)end_openmp_team();
            const std::uint64_t stacked = teams_ended_stacked(), placed = team_threads_placed();
            if (library_loop() != 1 || teams_ended_stacked() != stacked + 2 || team_threads_placed() != placed + 2)
                return 10 * round + 1; // two teams of a new thread ended, one thread ran
            const auto ended = std::chrono::steady_clock::now();
            const int alone = library_loop();
            // Alone meanwhile, no team started (unless this thread was held up past the wait).
            if ((alone != 1 || team_threads_placed() != placed + 2) &&
                std::chrono::steady_clock::now() - ended < std::chrono::nanoseconds(kStackedWaitNanoseconds))
                return 10 * round + 2;
            if (alone != 1)
                return 0; // held up: the rest cannot be told apart from a wait that ended
            g_seen.store(SeenCpu::spread);
            // The wait is the first in both rounds: the spread team of round 0 set it back.
            std::this_thread::sleep_for(past_first_wait);
            if (library_loop() != 2 || team_threads_placed() != placed + 3 || teams_ended_stacked() != stacked + 2)
                return 10 * round + 3; // a team of fresh threads, spread
            if (library_loop() != 2 || team_threads_placed() != placed + 3)
                return 10 * round + 4;
        }
        return 0;
    });
    EXPECT_TRUE(zv_test::exited_zero(status)) << zv_test::status_text(status);
}

// A child forked while its parent's loops run alone after a stacked new team takes a team
// at its first loop: the fork ended the team, and the parent's wait is none of the child's.
TEST(TeamStart, AChildForkedWhileItsParentRunsAloneTakesATeam)
{
    const std::vector<int> set = zv_test::team_processor_ids();
    if (set.size() < 2)
        GTEST_SKIP() << "the process may run on one processor: no team to start";
    const int status = zv_test::run_in_child(60, [&] {
        assume_free_processors(int(set.size())); // every processor free: a stacked team counts
        judge_stacked_teams_always(true);
        omp_set_dynamic(0);
        omp_set_num_threads(2);
        g_seen_cpus = set;
        g_seen.store(SeenCpu::all_on_first);
        (void)end_openmp_team();
        const std::uint64_t stacked = teams_ended_stacked();
        if (library_loop() != 1 || teams_ended_stacked() != stacked + 2)
            return 1; // the new team ended stacked, this thread ran alone
        g_seen.store(SeenCpu::spread);
        const int child = zv_test::run_in_child(30, [] { return library_loop() == 2 ? 0 : 3; });
        return zv_test::exited_zero(child) ? 0 : 10 + (WIFEXITED(child) ? WEXITSTATUS(child) : 9);
    });
    EXPECT_TRUE(zv_test::exited_zero(status)) << zv_test::status_text(status) << " (13: the child ran alone)";
}

} // namespace

namespace {

// Threads created in this program by the thread running a test, in order: the stand-ins the
// library had started by then (a stand-in notes itself once created).
std::atomic<bool> g_log_creations{false};
pthread_t g_logging_thread{};
std::vector<std::uint64_t> g_creations;

} // namespace

extern "C" int pthread_create(pthread_t* id, const pthread_attr_t* attr, void* (*start)(void*), void* arg) noexcept
{
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (g_log_creations.load(std::memory_order_acquire) && pthread_equal(pthread_self(), g_logging_thread))
        g_creations.push_back(stand_ins_started());
    return real(id, attr, start, arg);
}

namespace {

// The stand-in comes first: every thread a new team starts is created after a stand-in was
// (a stand-in started after them, or none, leaves their processors to the system's choice).
TEST(TeamStart, TheStandInIsCreatedBeforeTheTeamsThreads)
{
    const int threads = std::min(4, affinity_count());
    if (threads < 2)
        GTEST_SKIP() << "the process may run on " << affinity_count() << " processor(s): no team to start";
    if (threads_bound_to_places())
        GTEST_SKIP() << "OpenMP binds threads to places: the runtime places them itself, with no stand-in";
    const int status = zv_test::run_in_child(60, [&] {
        assume_free_processors(affinity_count());
        omp_set_dynamic(0);
        omp_set_num_threads(threads);
        for (int round = 0; round < 3; ++round) {
            if (!end_openmp_team())
                return 2;
            const std::uint64_t before = stand_ins_started();
            g_creations.clear();
            g_logging_thread = pthread_self();
            g_log_creations.store(true);
            const int team = library_loop();
            g_log_creations.store(false);
            if (team != threads)
                return 3;
            // The stand-ins (one, or more where one ran at once), then the team's threads.
            if (g_creations.size() < size_t(threads) || g_creations.front() != before)
                return 10 + round;
            for (size_t k = g_creations.size() - size_t(threads - 1); k < g_creations.size(); ++k)
                if (g_creations[k] <= before)
                    return 20 + round;
        }
        return 0;
    });
    EXPECT_TRUE(zv_test::exited_zero(status))
        << zv_test::status_text(status) << " (1x: no stand-in first, 2x: a thread of the team created before one)";
}

} // namespace

namespace {

// Stacked counts only where every processor is free of other programs: with one of them
// busy, the processor a stacked team leaves empty may be that program's, and the team stays;
// with all of them free, it ends.
TEST(TeamStart, AStackedTeamEndsOnlyWhileEveryProcessorIsFree)
{
    const std::vector<int> set = zv_test::team_processor_ids();
    if (set.size() < 3)
        GTEST_SKIP() << "needs 3 processors: a team of 2 while one of them is busy";
    const int all = int(set.size());
    const int status = zv_test::run_in_child(60, [&] {
        judge_stacked_teams_always(true);
        omp_set_dynamic(0);
        omp_set_num_threads(2);
        g_seen_cpus = set;
        g_seen.store(SeenCpu::all_on_first);
        assume_free_processors(all - 1);
        if (every_processor_free())
            return 1;
        (void)end_openmp_team();
        std::uint64_t stacked = teams_ended_stacked();
        if (library_loop() != 2 || teams_ended_stacked() != stacked)
            return 2; // one busy: the team stays
        assume_free_processors(all);
        if (!every_processor_free())
            return 3;
        (void)end_openmp_team();
        stacked = teams_ended_stacked();
        if (library_loop() != 1 || teams_ended_stacked() != stacked + 2)
            return 4; // all free: it ends, and the caller runs alone
        return 0;
    });
    EXPECT_TRUE(zv_test::exited_zero(status)) << zv_test::status_text(status);
}

// Under a limit on the user's tasks that leaves no more room than the team's threads need,
// the team starts without a stand-in (the runtime ends the process when it cannot start a
// thread of a team, and the stand-in would still hold a task then).
TEST(TeamStart, NoStandInWhereTheUsersTaskLimitLeavesNoRoomForIt)
{
    const int threads = std::min(4, affinity_count());
    if (threads < 2)
        GTEST_SKIP() << "the process may run on " << affinity_count() << " processor(s): no team to start";
    if (geteuid() != 0)
        GTEST_SKIP() << "needs to run as root: a user of its own, whose tasks it knows, takes the limit";
    if (threads_bound_to_places())
        GTEST_SKIP() << "OpenMP binds threads to places: no stand-in in any case";
    const int status = zv_test::run_in_child(60, [&] {
        omp_set_dynamic(0);
        omp_set_num_threads(threads);
        assume_free_processors(threads);
        if (!end_openmp_team())
            return 2;
        // This process alone as a user of its own (no other process has its id, unlike
        // nobody's): its team's threads fit, one more task does not.
        const rlimit limit{rlim_t(threads), rlim_t(threads)};
        const unsigned id = 2'000'000'000u + unsigned(getpid());
        if (setrlimit(RLIMIT_NPROC, &limit) != 0 || setgid(gid_t(id)) != 0 || setuid(uid_t(id)) != 0)
            return 3;
        const std::uint64_t before = stand_ins_started();
        if (library_loop() != threads)
            return 4;
        return stand_ins_started() == before ? 0 : 5;
    });
    EXPECT_TRUE(zv_test::exited_zero(status)) << zv_test::status_text(status) << " (5: a stand-in was started)";
}

} // namespace
