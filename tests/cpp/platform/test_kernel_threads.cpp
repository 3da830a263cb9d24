// Thread counts of the state-vector loops: small loops and nested loops stay on one
// thread; a team never exceeds the OpenMP maximum (a chosen count is an upper bound), nor,
// while other programs keep some of the processors this process may run on busy, the ones
// they leave free (judged from /proc/stat, less this process's own time).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include <omp.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Core/Platform/ForkHandlers.hpp"
#include "ChildWithin.hpp"
#include "Core/Platform/KernelThreads.hpp"
#include "Core/Platform/LibraryThreads.hpp"
#include "Core/Platform/TeamStart.hpp"
#include "TeamProcessors.hpp"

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
    // Never more threads than OpenMP allows; a team only with kItemsPerThread items for each
    // of its threads.
    for (std::uint64_t items : {kParallelMinItems, kParallelMinItems * 4, std::uint64_t(1) << 30}) {
        const int t = kernel_threads(items);
        EXPECT_GE(t, 1);
        EXPECT_LE(t, omp_get_max_threads());
        EXPECT_TRUE(t == 1 || items >= std::uint64_t(t) * kItemsPerThread);
        EXPECT_GE(kernel_chunk(items, t), kItemsPerThread);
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

// Items of a one-qubit gate (amplitude pairs) on 13 qubits.
constexpr std::uint64_t k13 = k12 << 1;

INSTANTIATE_TEST_SUITE_P(
    KernelThreads, TeamPolicy,
    testing::Values(
        // Every processor free: the chosen or default count, from kItemsPerThread items a
        // thread on (a team of 8 from a one-qubit gate on 15 qubits, of 4 from 14, of 2 from 13).
        TeamCase{"Quiet12", k12, 8, 8, 8, 1}, TeamCase{"Quiet13", k13, 8, 8, 8, 1},
        TeamCase{"Quiet14", k14, 8, 8, 8, 1}, TeamCase{"BelowTheParallelSize", kParallelMinItems - 1, 8, 8, 8, 1},
        TeamCase{"Quiet15", k15, 8, 8, 8, 8}, TeamCase{"Quiet16", k16, 8, 8, 8, 8},
        TeamCase{"Quiet18", k18, 8, 8, 8, 8}, TeamCase{"ChosenBelowFree", kWide, 3, 8, 8, 3},
        TeamCase{"ChosenAboveTheProcessors", k16, 16, 8, 8, 8}, TeamCase{"ChosenTwo", kParallelMinItems, 2, 8, 8, 2},
        TeamCase{"ChosenFour13", k13, 4, 8, 8, 1}, TeamCase{"ChosenFour14", k14, 4, 8, 8, 4},
        TeamCase{"ChosenThree13", k13, 3, 8, 8, 1}, TeamCase{"ChosenThree14", k14, 3, 8, 8, 3},
        // The whole team or one thread, never a part.
        TeamCase{"SixteenProcessors15", k15, 16, 16, 16, 1}, TeamCase{"SixteenProcessors16", k16, 16, 16, 16, 16},
        // Other programs busy on some of the processors: every free one, in chunks as threads
        // come, where that gives two chunks of kItemsPerThread a thread; otherwise, from four
        // free ones on, the free ones less one kept spare, in even shares of kItemsPerThread a
        // thread (15 qubits keeps a team at every such load, 14 from half the processors taken).
        TeamCase{"OneTaken15", k15, 8, 7, 8, 6}, TeamCase{"TwoTaken15", k15, 8, 6, 8, 5},
        TeamCase{"ThreeTaken15", k15, 8, 5, 8, 4}, TeamCase{"OneTaken14", k14, 8, 7, 8, 1},
        TeamCase{"ThreeTaken14", k14, 8, 5, 8, 4}, TeamCase{"OneTaken13", k13, 8, 7, 8, 1},
        TeamCase{"OneTaken16", k16, 8, 7, 8, 7}, TeamCase{"TwoTaken16", k16, 8, 6, 8, 6},
        TeamCase{"ThreeTaken16", k16, 8, 5, 8, 5}, TeamCase{"HalfBusy15", k15, 8, 4, 8, 4},
        TeamCase{"HalfBusy14", k14, 8, 4, 8, 3}, TeamCase{"HalfBusy16", k16, 8, 4, 8, 4},
        TeamCase{"HalfBusy18", k18, 8, 4, 8, 4}, TeamCase{"OneTakenOfSixteen16", k16, 16, 15, 16, 14},
        TeamCase{"OneTakenOfSixteen18", k18, 16, 15, 16, 15},
        // Fewer than four free: every free one, in chunks as threads come: two of
        // kItemsPerThread a thread or one thread.
        TeamCase{"OneOfThreeBusy13", k13, 3, 2, 3, 1}, TeamCase{"OneOfThreeBusy14", k14, 3, 2, 3, 2},
        TeamCase{"SpareBeyondTheTeam13", k13, 2, 3, 4, 2}, TeamCase{"OneOfFourBusy15", k15, 4, 3, 4, 3},
        TeamCase{"FiveTaken15", k15, 8, 3, 8, 3}, TeamCase{"FiveTaken14", k14, 8, 3, 8, 1},
        TeamCase{"TwoOfFourBusy18", k18, 4, 2, 4, 2}, TeamCase{"SixTaken18", k18, 8, 2, 8, 2},
        TeamCase{"NothingFree", kWide, 8, 1, 8, 1},
        // A chosen count below the free processors is not cut; one that would fill them
        // leaves the spare for loops too small for chunks.
        TeamCase{"ChosenFitsABusyMachine", k16, 3, 4, 8, 3}, TeamCase{"ChosenFillsTheFree", k16, 4, 4, 8, 4},
        TeamCase{"ChosenFillsTheFree15", k15, 5, 5, 8, 4}, TeamCase{"ChosenBelowTheSpare", k15, 4, 6, 8, 4},
        // Nonsense inputs still give one thread or more.
        TeamCase{"ZeroLimitAndFree", kWide, 0, 0, 0, 1}, TeamCase{"MoreFreeThanProcessors", k16, 8, 9, 4, 4}),
    [](const testing::TestParamInfo<TeamCase>& i) { return std::string(i.param.name); });

struct SharesCase {
    const char* name;
    int threads, free, processors;
    bool even;
};

void PrintTo(const SharesCase& c, std::ostream* os) { *os << c.name; }

class SharesPolicy : public testing::TestWithParam<SharesCase> {};

TEST_P(SharesPolicy, Even)
{
    const SharesCase& c = GetParam();
    EXPECT_EQ(even_shares(c.threads, c.free, c.processors), c.even);
}

INSTANTIATE_TEST_SUITE_P(
    KernelThreads, SharesPolicy,
    testing::Values(
        // Every processor free, or a free one beyond the team: fixed shares.
        SharesCase{"Quiet", 8, 8, 8, true}, SharesCase{"QuietChosenFour", 4, 8, 8, true},
        SharesCase{"SpareBeyondTheTeam", 4, 6, 8, true}, SharesCase{"PinnedSetQuiet", 4, 4, 4, true},
        // The team takes every free processor while some are busy: own chunks first, then the others'.
        SharesCase{"TwoOfFourBusy", 2, 2, 4, false}, SharesCase{"OneTaken", 7, 7, 8, false},
        SharesCase{"HalfBusy", 4, 4, 8, false},
        // Nonsense inputs.
        SharesCase{"MoreFreeThanProcessors", 4, 9, 4, true}, SharesCase{"NothingKnown", 1, 0, 0, true}),
    [](const testing::TestParamInfo<SharesCase>& i) { return std::string(i.param.name); });

// The (begin, end, thread) calls for_chunks makes for `items` items on `threads` threads (all
// of them: a user's OMP_DYNAMIC=true would let the runtime give fewer on a loaded machine).
std::vector<std::array<std::uint64_t, 3>> chunk_calls(std::uint64_t items, int threads)
{
    omp_set_dynamic(0);
    std::vector<std::array<std::uint64_t, 3>> calls;
    for_chunks(items, threads, [&](std::uint64_t begin, std::uint64_t end, int thread) {
#pragma omp critical
        calls.push_back({begin, end, std::uint64_t(thread)});
    });
    std::sort(calls.begin(), calls.end());
    return calls;
}

TEST(KernelThreads, AQuietTeamTakesTheSameShareOfEveryLoop)
{
    // Every processor free: thread t takes the t-th of `threads` contiguous shares, loop after
    // loop (its cache still holds that part of the state); some busy: chunks of at least
    // kItemsPerThread as threads come, every item once.
    const int threads = 3;
    const std::uint64_t items = 10 * kItemsPerThread + 5;
    {
        AssumeFree all(1024);
        const auto calls = chunk_calls(items, threads);
        ASSERT_EQ(calls.size(), size_t(threads));
        for (size_t t = 0; t < calls.size(); ++t) {
            EXPECT_EQ(calls[t][0], t * (items / threads) + std::min<std::uint64_t>(t, items % threads)) << t;
            EXPECT_EQ(calls[t][2], t);
        }
        EXPECT_EQ(calls.back()[1], items);
    }
    {
        if (zv_test::team_processors() < 2)
            GTEST_SKIP() << "needs 2 processors";
        AssumeFree busy(1); // fewer free than the team: chunks
        const auto calls = chunk_calls(items, threads);
        EXPECT_GT(calls.size(), size_t(threads));
        std::uint64_t next = 0;
        for (const auto& c : calls) {
            EXPECT_EQ(c[0], next);
            EXPECT_TRUE(c[1] - c[0] >= kItemsPerThread || c[1] == items);
            next = c[1];
        }
        EXPECT_EQ(next, items);
    }
}

TEST(KernelThreads, ABusyTeamBeginsEachThreadOnItsOwnShare)
{
    // Some processors busy: each thread takes the chunks of its own share first (the part of
    // the state its cache holds, as in even shares), then helps with the others'. Each
    // thread's first call waits until every thread has made one, so none can help yet.
    if (zv_test::team_processors() < 2)
        GTEST_SKIP() << "needs 2 processors";
    AssumeFree busy(1);
    omp_set_dynamic(0); // teams of `threads`, whatever OMP_DYNAMIC
    for (const int threads : {2, 3}) {
        const std::uint64_t items = 4 * std::uint64_t(threads) * 3 * kItemsPerThread + 7;
        std::atomic<int> started{0};
        std::vector<std::array<std::uint64_t, 2>> first(size_t(threads), {~0ull, 0});
        std::vector<int> seen(items, 0);
        for_chunks(items, threads, [&](std::uint64_t begin, std::uint64_t end, int thread) {
            if (first[size_t(thread)][0] == ~0ull) {
                first[size_t(thread)] = {begin, end};
                started.fetch_add(1);
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (started.load() < threads && std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
            }
            for (std::uint64_t i = begin; i < end; ++i)
                ++seen[i];
        });
        ASSERT_EQ(started.load(), threads);
        const std::uint64_t chunk = kernel_chunk(items, threads), chunks = (items + chunk - 1) / chunk;
        for (int t = 0; t < threads; ++t)
            EXPECT_EQ(first[size_t(t)][0], std::uint64_t(t) * chunks / std::uint64_t(threads) * chunk) << t;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), std::ptrdiff_t(items));
    }
}

// Threads of a team whose sets are these can run on processors of their own, one each, as
// many as the largest matching of threads to the processors of their sets.
TEST(KernelThreads, DistinctProcessorsMatchThreadsToTheirSets)
{
    struct Case {
        std::vector<std::vector<int>> sets;
        int distinct;
    };
    const Case cases[] = {
        {{}, 0},
        {{{4}, {4}}, 1},                          // both given one processor
        {{{4}, {5}}, 2},                          // each on its own place
        {{{5, 4}, {5}}, 2},                       // the first gives up 5 for the second
        {{{0, 1, 2}, {0}, {0}, {0}}, 2},          // three share one processor
        {{{0, 1}, {0, 1}, {0, 1}}, 2},            // three threads, two processors
        {{{}, {3}}, 1},                           // a set that could not be read
        {{{1, 2}, {2, 3}, {1, 3}}, 3},            // a cycle: every one its own
        {{{1, 2}, {1}, {2}}, 2},                  // the first is left without one
        {{{7, 6}, {6}, {7, 8}, {8}}, 3},          // an augmenting path through two threads
    };
    for (const Case& c : cases) {
        std::string text;
        for (const std::vector<int>& set : c.sets) {
            text += "{";
            for (const int p : set)
                text += std::to_string(p) + " ";
            text += "}";
        }
        EXPECT_EQ(distinct_processors(c.sets), c.distinct) << text;
    }
}

TEST(KernelThreads, ChunksHoldAtLeastTheSmallestChunkAndAboutFourPerThread)
{
    EXPECT_EQ(kernel_chunk(k13, 8), kItemsPerThread);
    EXPECT_EQ(kernel_chunk(k18, 4), k18 / 16);
    EXPECT_EQ(kernel_chunk(k18, 1), k18 / 4);
    EXPECT_EQ(kernel_chunk(1, 8), kItemsPerThread);
}

// Lines of /proc/stat: "cpuN user nice system idle iowait irq softirq steal guest guest_nice".
std::string stat_text(const std::vector<std::vector<long>>& cpus)
{
    std::string out = "cpu  0 0 0 0 0 0 0 0 0 0\n";
    for (size_t i = 0; i < cpus.size(); ++i) {
        out += "cpu" + std::to_string(i);
        for (long v : cpus[i])
            out += " " + std::to_string(v);
        out += " 0 0\n";
    }
    return out + "intr 12345 0 0\nctxt 99\n";
}

struct StatCase {
    const char* name;
    // Ticks each processor of 8 spent between the readings: user, nice, system, idle,
    // iowait, irq, softirq, steal.
    std::vector<std::vector<long>> spent;
    std::vector<int> cpus;
    double own;
    int free;
    double waiting = 0.0; // ticks this process's threads waited for a processor
};

void PrintTo(const StatCase& c, std::ostream* os) { *os << c.name; }

class FreeBetween : public testing::TestWithParam<StatCase> {};

TEST_P(FreeBetween, Readings)
{
    const StatCase& c = GetParam();
    // The first reading: every processor idle for a while from some arbitrary counts.
    std::vector<std::vector<long>> before(c.spent.size(), {1000, 3, 200, 50000, 7, 1, 2, 0});
    std::vector<std::vector<long>> after = before;
    for (size_t i = 0; i < after.size(); ++i)
        for (size_t f = 0; f < 8; ++f)
            after[i][f] += c.spent[i][f];
    EXPECT_EQ(free_between(stat_text(before).c_str(), stat_text(after).c_str(), c.cpus, c.own, c.waiting), c.free);
}

const std::vector<long> kIdle = {0, 0, 0, 10, 0, 0, 0, 0};
const std::vector<long> kBusy = {9, 0, 1, 0, 0, 0, 0, 0};
const std::vector<long> kSystemBusy = {0, 1, 7, 0, 0, 1, 1, 0};
const std::vector<long> kStolen = {0, 0, 0, 0, 0, 0, 0, 10};
const std::vector<long> kWaiting = {0, 0, 0, 2, 8, 0, 0, 0};
const std::vector<long> kFourTenths = {4, 0, 0, 6, 0, 0, 0, 0};
const std::vector<long> kSixTenths = {5, 0, 1, 4, 0, 0, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    KernelThreads, FreeBetween,
    testing::Values(
        // Busy processors outside the set do not count.
        StatCase{"OthersBusyElsewhere", {kBusy, kBusy, kBusy, kBusy, kIdle, kIdle, kIdle, kIdle}, {4, 5, 6, 7}, 0, 4},
        StatCase{"TwoOfTheSetBusy", {kIdle, kIdle, kIdle, kIdle, kBusy, kSystemBusy, kIdle, kIdle}, {4, 5, 6, 7}, 0, 2},
        StatCase{"SetListedOutOfOrder", {kBusy, kIdle, kBusy, kIdle, kIdle, kIdle, kIdle, kIdle}, {3, 1, 2, 0}, 0, 2},
        // This process's own time is not other programs' load.
        StatCase{"OwnTeamFillsTheSet", {kIdle, kIdle, kIdle, kIdle, kBusy, kBusy, kBusy, kBusy}, {4, 5, 6, 7}, 40, 4},
        StatCase{"OwnTwoOthersTwo", {kIdle, kIdle, kIdle, kIdle, kBusy, kBusy, kBusy, kBusy}, {4, 5, 6, 7}, 20, 2},
        // Two processors shared half and half between a thread of the team and another
        // program: the team's threads waited as long as the others ran, both taken.
        StatCase{"SharedWithTheTeam", {kIdle, kIdle, kIdle, kIdle, kBusy, kBusy, kBusy, kBusy}, {4, 5, 6, 7}, 30, 2, 10},
        StatCase{"SharedNotCountingTheWait", {kIdle, kIdle, kIdle, kIdle, kBusy, kBusy, kBusy, kBusy}, {4, 5, 6, 7}, 30, 3},
        // Time the hypervisor took is busy; time waiting for a disk is free.
        StatCase{"Stolen", {kStolen, kIdle, kIdle, kIdle, kIdle, kIdle, kIdle, kIdle}, {0, 1, 2, 3}, 0, 3},
        StatCase{"WaitingForADisk", {kWaiting, kWaiting, kIdle, kIdle, kIdle, kIdle, kIdle, kIdle}, {0, 1}, 0, 2},
        // A processor others take three tenths of the time or more counts as busy (its team
        // thread would wait for them); less is background.
        StatCase{"FourTenthsBusy", {kFourTenths, kIdle, kIdle, kIdle, kIdle, kIdle, kIdle, kIdle}, {0, 1, 2, 3}, 0, 3},
        StatCase{"ThreeTenthsBusy", {{3, 0, 0, 7, 0, 0, 0, 0}, kIdle, kIdle, kIdle, kIdle, kIdle, kIdle, kIdle}, {0, 1, 2, 3}, 0, 3},
        StatCase{"TwoTenthsBusy", {{1, 0, 1, 8, 0, 0, 0, 0}, kIdle, kIdle, kIdle, kIdle, kIdle, kIdle, kIdle}, {0, 1, 2, 3}, 0, 4},
        StatCase{"OneAndFourTenths", {kBusy, kFourTenths, kIdle, kIdle, kIdle, kIdle, kIdle, kIdle}, {0, 1, 2, 3}, 0, 2},
        StatCase{"SixTenthsBusy", {kSixTenths, kIdle, kIdle, kIdle, kIdle, kIdle, kIdle, kIdle}, {0, 1, 2, 3}, 0, 3},
        StatCase{"TwoHalvesMakeOne", {kFourTenths, kSixTenths, kIdle, kIdle, kIdle, kIdle, kIdle, kIdle}, {0, 1, 2, 3}, 0, 3},
        // Over a process's first span, a few ticks a processor: a single tick of others' time
        // may be a counter that just turned over, and takes nothing; two take a processor.
        StatCase{"OneTickInAShortSpan", {{1, 0, 0, 2, 0, 0, 0, 0}, {0, 0, 0, 3, 0, 0, 0, 0}}, {0, 1}, 0, 2},
        StatCase{"TwoTicksInAShortSpan", {{2, 0, 0, 1, 0, 0, 0, 0}, {0, 0, 0, 3, 0, 0, 0, 0}}, {0, 1}, 0, 1},
        StatCase{"OwnTimeAndOneTickInAShortSpan", {{3, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 2, 0, 0, 0, 0}}, {0, 1}, 3, 2},
        // Every processor busy: one left to the caller.
        StatCase{"AllBusy", {kBusy, kBusy, kBusy, kBusy, kBusy, kBusy, kBusy, kBusy}, {0, 1, 2, 3, 4, 5, 6, 7}, 0, 1},
        // Readings that tell nothing.
        StatCase{"UnknownProcessor", {kIdle, kIdle, kIdle, kIdle, kIdle, kIdle, kIdle, kIdle}, {6, 9}, 0, 0},
        StatCase{"NoTimePassed", {{0, 0, 0, 0, 0, 0, 0, 0}, kIdle}, {0}, 0, 0},
        // Counters gone backward or wrapped on one processor: the readings tell nothing
        // (idle going back would shrink the span and make the others' time look larger).
        StatCase{"IdleWentBackward", {kIdle, kIdle, {3, 0, 0, -9, 0, 0, 0, 0}, kIdle}, {0, 1, 2, 3}, 0, 0},
        StatCase{"BusyWrapped", {kIdle, {-900, 0, 0, 10, 0, 0, 0, 0}, kIdle, kIdle}, {0, 1, 2, 3}, 0, 0},
        // A forked child's own time restarts from nothing: below none is none.
        StatCase{"OwnTimeWentBackward", {kIdle, kIdle, kIdle, kIdle, kIdle, kIdle, kIdle, kIdle}, {4, 5, 6, 7}, -20, 4}),
    [](const testing::TestParamInfo<StatCase>& i) { return std::string(i.param.name); });

TEST(KernelThreads, ReadingsWithoutProcessorLinesTellNothing)
{
    EXPECT_EQ(free_between("", "", {0}, 0), 0);
    EXPECT_EQ(free_between("intr 1\n", "intr 2\n", {0}, 0), 0);
}

TEST(KernelThreads, ReadingsThatAreNotNumbersTellNothing)
{
    const char* before = "cpu0 1 0 0 100 0 0 0 0\ncpu1 1 0 0 100 0 0 0 0\n";
    EXPECT_EQ(free_between(before, "cpu0 nan 0 0 110 0 0 0 0\ncpu1 1 0 0 110 0 0 0 0\n", {0, 1}, 0), 0);
    EXPECT_EQ(free_between(before, "cpu0 1 0 0 1e999 0 0 0 0\ncpu1 1 0 0 110 0 0 0 0\n", {0, 1}, 0), 0);
    EXPECT_EQ(free_between(before, "cpu0 6 0 0 105 0 0 0 0\ncpu1 1 0 0 110 0 0 0 0\n", {0, 1}, 1e999), 0);
    EXPECT_EQ(free_between(before, "cpu0 6 0 0 105 0 0 0 0\ncpu1 1 0 0 110 0 0 0 0\n", {0, 1}, 0, 1e999), 0);
    // Sound readings of the same processors: one of two half busy, rounded to one taken.
    EXPECT_EQ(free_between(before, "cpu0 7 0 0 104 0 0 0 0\ncpu1 1 0 0 110 0 0 0 0\n", {0, 1}, 0), 1);
}

struct RunQueueCase {
    const char* name;
    const char* loadavg;
    long own;
    int processors, free;
};

void PrintTo(const RunQueueCase& c, std::ostream* os) { *os << c.name; }

class FreeByRunnable : public testing::TestWithParam<RunQueueCase> {};

TEST_P(FreeByRunnable, RunQueue)
{
    const RunQueueCase& c = GetParam();
    EXPECT_EQ(free_by_runnable(c.loadavg, c.own, c.processors), c.free);
}

INSTANTIATE_TEST_SUITE_P(
    KernelThreads, FreeByRunnable,
    testing::Values(RunQueueCase{"OnlyThisProcess", "0.50 0.40 0.30 3/400 1234\n", 3, 4, 4},
                    RunQueueCase{"TwoOthers", "2.00 2.00 2.00 3/400 1234\n", 1, 4, 2},
                    RunQueueCase{"CallerNotCounted", "2.00 2.00 2.00 2/400 1234\n", 0, 4, 3},
                    RunQueueCase{"MoreOthersThanProcessors", "9.0 9.0 9.0 40/900 1\n", 1, 4, 1},
                    RunQueueCase{"NoRunQueueField", "0.50 0.40 0.30\n", 1, 4, 0},
                    RunQueueCase{"NotANumber", "0.50 0.40 0.30 x/400 1\n", 1, 4, 0},
                    RunQueueCase{"Empty", "", 1, 4, 0}),
    [](const testing::TestParamInfo<RunQueueCase>& i) { return std::string(i.param.name); });

// Points the readings at other files for one scope, then back at the system's.
class SystemFiles {
public:
    SystemFiles(const char* stat, const char* loadavg) { read_system_files_from(stat, loadavg); }
    ~SystemFiles() { read_system_files_from(nullptr, nullptr); }
};

// Asks for the free processors until `expected` comes (a judgement is kept a few ms).
int await_free_processors(int expected)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int free = free_processors();
    while (free != expected && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        free = free_processors();
    }
    return free;
}

// Writes a file of /proc/loadavg's form under the test directory; returns its path.
std::string loadavg_file(const char* name, const char* text)
{
    // Named for this process: other test processes (this suite's in parallel, another
    // checkout's) write files of the same name into the same directory.
    const std::string path = testing::TempDir() + name + "_" + std::to_string(getpid());
    if (std::FILE* f = std::fopen(path.c_str(), "w")) {
        std::fputs(text, f);
        std::fclose(f);
    }
    return path;
}

TEST(KernelThreads, UnreadableProcessorTimesAreJudgedFromTheRunQueueAndKept)
{
    // Far more runnable threads than processors.
    const std::string loadavg = loadavg_file("kernel_threads_busy_loadavg", "300.00 300.00 300.00 300/900 1234\n");
    SystemFiles files("/nonexistent/stat", loadavg.c_str());
    EXPECT_EQ(await_free_processors(1), 1);
    // The judgement is kept like any other: a reading every few milliseconds, not one per call.
    const std::uint64_t readings = system_readings();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000; ++i)
        EXPECT_EQ(kernel_threads(std::uint64_t(1) << 30), 1);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(double(system_readings() - readings), 2.0 + ms / 10.0) << ms << " ms";
    // Neither file readable: one thread.
    SystemFiles none("/nonexistent/stat", "/nonexistent/loadavg");
    EXPECT_EQ(await_free_processors(1), 1);
}

TEST(KernelThreads, AffinitySetChangedAfterLoadCounts)
{
    const std::vector<int> all = zv_test::team_processor_ids();
    const int processors = int(all.size());
    if (processors < 2)
        GTEST_SKIP() << "needs 2 processors";
    // The set narrows to one processor; under OpenMP binding a one-processor set is where the
    // runtime puts a thread (a place, counted as every place), so to two there.
    const int narrowed = threads_bound_to_places() ? 2 : 1;
    if (narrowed >= processors)
        GTEST_SKIP() << "under OpenMP binding a one-processor set is a place: needs 3 processors";
    // Processor times that tell nothing and a run queue of this process alone: every
    // processor of the set is free.
    const std::string loadavg = loadavg_file("kernel_threads_quiet_loadavg", "0.00 0.00 0.00 1/900 1234\n");
    SystemFiles files("/nonexistent/stat", loadavg.c_str());
    ASSERT_EQ(await_free_processors(processors), processors);
    int free = 0, team = 0;
    // Only this thread narrows its set; the readings it asks for follow it.
    std::thread([&] {
        cpu_set_t some;
        CPU_ZERO(&some);
        for (int i = 0; i < narrowed; ++i)
            CPU_SET(all[size_t(i)], &some);
        if (sched_setaffinity(0, sizeof(some), &some) != 0)
            return;
        free = await_free_processors(narrowed);
        team = kernel_threads(std::uint64_t(1) << 30);
    }).join();
    EXPECT_EQ(free, narrowed);
    EXPECT_EQ(team, narrowed);
    // Readings asked for by this thread count its whole set again.
    EXPECT_EQ(await_free_processors(processors), processors);
}

TEST(KernelThreads, ChosenThreadCountIsAnUpperBound)
{
    // omp_set_num_threads on a fresh thread changes only that thread's count. A count below
    // the processors: 3, or one less than them on a smaller machine.
    const int processors = zv_test::team_processors();
    if (processors < 2)
        GTEST_SKIP() << "one processor: no count below it";
    const int count = std::min(3, processors - 1);
    bool chosen = false;
    int quiet = 0, quiet_available = 0, busy = 0, busy_available = 0;
    std::thread([&] {
        omp_set_num_threads(count);
        chosen = user_thread_count();
        {
            AssumeFree all(processors);
            quiet = kernel_threads(std::uint64_t(1) << 30);
            quiet_available = available_threads();
        }
        AssumeFree as_many(count);
        busy = kernel_threads(std::uint64_t(1) << 30);
        busy_available = available_threads();
    }).join();
    EXPECT_TRUE(chosen);
    EXPECT_EQ(quiet, count);
    EXPECT_EQ(quiet_available, count);
    EXPECT_EQ(busy, count);
    EXPECT_EQ(busy_available, count);
}

TEST(KernelThreads, ProcessesThatKeepEveryProcessorBusyLeaveOneThread)
{
    // As many spinning child processes as processors: none is left free, whatever count
    // was chosen. The judgement spans a tenth of a second or so of busy time and is renewed
    // at most every few milliseconds: it is asked until it comes (at most a few seconds).
    if (std::FILE* f = std::fopen("/proc/stat", "r"))
        std::fclose(f);
    else
        GTEST_SKIP() << "no /proc/stat";
    const std::vector<int> ids = zv_test::team_processor_ids();
    const int processors = std::max(1, int(ids.size()));
    (void)free_processors(); // a reading before the spinners start
    std::vector<pid_t> spinners;
    for (int i = 0; i < processors; ++i) {
        const pid_t pid = fork();
        if (pid < 0) {
            ADD_FAILURE() << "fork failed";
            break;
        }
        if (pid == 0) {
            // One on each processor (under OpenMP binding this thread, and so the child, sits
            // on one).
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(ids.empty() ? 0 : ids[size_t(i) % ids.size()], &one);
            (void)sched_setaffinity(0, sizeof(one), &one);
            for (volatile unsigned x = 0;; x = x + 1) {
            }
        }
        spinners.push_back(pid);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (free_processors() != 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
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

// Judgements of the free processors as they come (time in ms, judged) and the free
// processors a team is sized from after each.
struct SteadyCase {
    const char* name;
    std::vector<std::array<std::int64_t, 2>> judgements;
    std::vector<int> used;
};

void PrintTo(const SteadyCase& c, std::ostream* os) { *os << c.name; }

class SteadyPolicy : public testing::TestWithParam<SteadyCase> {};

TEST_P(SteadyPolicy, FreeProcessors)
{
    const SteadyCase& c = GetParam();
    ASSERT_EQ(c.judgements.size(), c.used.size());
    SteadyFree steady;
    std::vector<int> used;
    for (const auto& j : c.judgements)
        used.push_back(steady.next(int(j[1]), j[0] * 1'000'000));
    EXPECT_EQ(used, c.used);
}

constexpr std::int64_t kHoldMs = kHoldNanoseconds / 1'000'000;

INSTANTIATE_TEST_SUITE_P(
    KernelThreads, SteadyPolicy,
    testing::Values(
        // The first judgement counts as it is, and so does a rise.
        SteadyCase{"FirstAndRises", {{0, 3}, {20, 5}, {40, 8}}, {3, 5, 8}},
        // A fall shorter than the hold (a burst, a process that just ended): no change.
        SteadyCase{"Burst",
                   {{0, 8}, {20, 6}, {40, 7}, {20 + kHoldMs - 1, 6}, {40 + kHoldMs, 8}, {60 + kHoldMs, 8}},
                   {8, 8, 8, 8, 8, 8}},
        // Bursts one after another, each over before the hold: no change either.
        SteadyCase{"RepeatedBursts",
                   {{0, 8}, {20, 7}, {40, 8}, {60, 7}, {60 + kHoldMs - 1, 7}, {80 + kHoldMs, 8},
                    {100 + kHoldMs, 7}, {100 + 2 * kHoldMs - 1, 7}},
                   {8, 8, 8, 8, 8, 8, 8, 8}},
        // A fall that lasts the hold counts, as the most free any of its judgements saw.
        SteadyCase{"LastingLoad",
                   {{0, 8}, {20, 5}, {40, 6}, {20 + kHoldMs - 1, 5}, {20 + kHoldMs, 5}, {40 + kHoldMs, 5}},
                   {8, 8, 8, 8, 6, 6}},
        // After a held fall, a further fall waits for its own hold; a rise counts at once.
        SteadyCase{"FallThenFurtherFallThenRise",
                   {{0, 8}, {10, 6}, {10 + kHoldMs, 6}, {20 + kHoldMs, 4}, {20 + 2 * kHoldMs - 1, 4},
                    {20 + 2 * kHoldMs, 4}, {30 + 2 * kHoldMs, 7}},
                   {8, 8, 6, 6, 6, 4, 7}},
        // Time going backward restarts the hold rather than ending it.
        SteadyCase{"ClockBackward", {{1000, 8}, {1010, 6}, {10, 6}, {10 + kHoldMs - 1, 6}}, {8, 8, 8, 8}}),
    [](const testing::TestParamInfo<SteadyCase>& i) { return std::string(i.param.name); });

// Writes a file of /proc/stat's form for the processors `cpus`, each with `busy` and `idle`
// ticks; returns its path.
std::string stat_file(const char* name, const std::vector<int>& cpus, const std::vector<double>& busy,
                      const std::vector<double>& idle)
{
    // Named for this process: other test processes write files of the same name there too.
    const std::string path = testing::TempDir() + name + "_" + std::to_string(getpid()), part = path + ".part";
    if (std::FILE* f = std::fopen(part.c_str(), "w")) {
        std::fputs("cpu  0 0 0 0 0 0 0 0 0 0\n", f);
        for (size_t i = 0; i < cpus.size(); ++i)
            std::fprintf(f, "cpu%d %.0f 0 0 %.0f 0 0 0 0 0 0\n", cpus[i], busy[i], idle[i]);
        std::fputs("intr 0\n", f);
        std::fclose(f);
    }
    std::rename(part.c_str(), path.c_str()); // a reader sees the whole file or the previous one
    return path;
}

TEST(KernelThreads, ABurstOfLoadKeepsTheTeamALastingOneShrinksIt)
{
    // Readings of the processor times from a file that this test advances by 1,000 ticks a
    // processor every 10 ms (far more than this process's own time and waiting, in real
    // ticks, could change): every processor idle, then all but one busy for 20 ms (a burst),
    // then idle again; later all but one busy for good. The burst leaves the free
    // processors as they were; the lasting load brings them to one, and its end back.
    const std::vector<int> cpus = zv_test::team_processor_ids();
    const int processors = int(cpus.size());
    if (processors < 2)
        GTEST_SKIP() << "one processor: no load to tell from none";
    std::vector<double> busy(cpus.size(), 1e6), idle(cpus.size(), 1e6);
    const char* name = "kernel_threads_injected_stat";
    // One step of 10 ms: `taken` processors busy, the others idle; then the free processors
    // (a reading every other step, so that each judgement spans a tenth of a second of them).
    const auto write = [&](int taken) {
        for (int i = 0; i < processors; ++i)
            (i < taken ? busy : idle)[size_t(i)] += 1000.0;
        return stat_file(name, cpus, busy, idle);
    };
    const auto step = [&](int taken) {
        write(taken);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return free_processors();
    };
    const std::string path = write(0);
    const std::string loadavg = loadavg_file("kernel_threads_injected_loadavg", "0.00 0.00 0.00 1/900 1234\n");
    SystemFiles files(path.c_str(), loadavg.c_str());
    for (int i = 0; i < 40; ++i)
        step(0);
    ASSERT_EQ(step(0), processors);
    // A burst: the judgements that span it see far fewer free for about a tenth of a second.
    // The test is tried again when this thread ran so late that the burst outlasted the hold:
    // late in all, or stalled in one step (on a loaded machine the system may keep it from
    // running for a tick or more; the readings around a stall span the burst longer).
    bool steady = false;
    for (int attempt = 0; attempt < 3 && !steady; ++attempt) {
        const auto start = std::chrono::steady_clock::now();
        auto last = start;
        std::chrono::steady_clock::duration longest{};
        const auto timed_step = [&](int taken) {
            const int free = step(taken);
            const auto now = std::chrono::steady_clock::now();
            longest = std::max(longest, now - last);
            last = now;
            return free;
        };
        int least = processors;
        for (int i = 0; i < 2; ++i)
            least = std::min(least, timed_step(processors - 1));
        for (int i = 0; i < 15; ++i)
            least = std::min(least, timed_step(0));
        const auto late = last - start > std::chrono::milliseconds(300) || longest > std::chrono::milliseconds(40);
        if (!late) {
            EXPECT_EQ(least, processors);
            steady = true;
        }
        for (int i = 0; i < 20; ++i)
            step(0);
    }
    if (!steady)
        GTEST_SKIP() << "this thread ran too late for a burst shorter than the hold";
    // A lasting load: one free processor once the hold has passed, every one after it ends.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int free = processors;
    while (free != 1 && std::chrono::steady_clock::now() < end)
        free = step(processors - 1);
    EXPECT_EQ(free, 1);
    while (free != processors && std::chrono::steady_clock::now() < end + std::chrono::seconds(3))
        free = step(0);
    EXPECT_EQ(free, processors);
}

} // namespace

// The OpenMP runtime keeps a pool of threads for each thread that ran a team, and they spin a
// while after its last region. Where another thread's pool, still in use, and a team would
// outnumber the processors, a loop below kSleepingTeamMinItems runs on the calling thread, a
// larger one still takes its team. A pool left idle longer than its threads spin no longer
// counts, nor does the pool of a thread that ended its team or exited, nor a parent's pools in
// a forked child. In a child holding one lock across its calls (as the Python modules do: the
// callers do not share the processors), which keeps it to itself.
TEST(KernelThreads, LoopsRunAloneWhileTheRuntimesPoolsOutnumberTheProcessors)
{
    const int processors = zv_test::team_processors();
    if (processors < 2)
        GTEST_SKIP() << "one processor: no team to start";
    if (omp_get_max_threads() < 2)
        GTEST_SKIP() << "OpenMP allows one thread";
    if (sleeping_team_min_items() > 0)
        GTEST_SKIP() << "the wait policy lets threads sleep: small loops run alone anyway";
    std::fflush(nullptr);
    const int status = zv_test::run_in_child(60, [&] {
        calls_hold_one_lock();
        assume_free_processors(processors);
        const std::uint64_t small = kSleepingTeamMinItems / 2, large = kSleepingTeamMinItems;
        const int others = other_pool_threads();
        const int quiet = kernel_threads(small);
        if (quiet < 2 || others != 0)
            return 90; // no team alone, or pools of other threads already
        const auto wait_while = [](std::atomic<int>& step, int value) {
            while (step.load() == value)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        std::atomic<int> step{0};
        int pool_team = 0;
        std::thread other([&] {
            // A team of as many threads as processors, taken again every millisecond.
            while (step.load() <= 1) {
                pool_team = kernel_threads(large);
#pragma omp parallel num_threads(pool_team)
                {
                }
                int first = 0; // the first time only: the main thread may have moved it on since
                step.compare_exchange_strong(first, 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            step = 3; // then idle, its pool kept
            wait_while(step, 3);
            pool_team = kernel_threads(large); // taken, then ended: its pool is freed
#pragma omp parallel num_threads(pool_team)
            {
            }
            (void)end_openmp_team();
            step = 5;
            wait_while(step, 5);
            pool_team = kernel_threads(large);
#pragma omp parallel num_threads(pool_team)
            {
            }
        });
        wait_while(step, 0);
        int wrong = 0;
        if (pool_team != quiet || other_pool_threads() != quiet - 1)
            wrong |= 1; // the other thread's pool is not counted
        if (!pools_outnumber_processors(quiet) || kernel_threads(small) != 1 || kernel_threads(large) != quiet)
            wrong |= 2; // a small loop took a team beside the other pool, or a large one did not
        std::fflush(nullptr);
        const int forked = zv_test::run_in_child(30, [&] {
            return other_pool_threads() == 0 && kernel_threads(small) == quiet ? 0 : 1;
        });
        if (!zv_test::exited_zero(forked))
            wrong |= 16; // a forked child counts its parent's pools
        step = 2; // the other thread stops taking its team
        wait_while(step, 2);
        std::this_thread::sleep_for(std::chrono::nanoseconds(3 * kPoolSpinNanoseconds));
        if (other_pool_threads() != 0 || kernel_threads(small) != quiet)
            wrong |= 32; // an idle pool, whose threads sleep by now, still counts
        step = 4; // the other thread takes its team and ends it: its pool is freed
        wait_while(step, 4);
        if (kernel_threads(small) != quiet)
            wrong |= 4; // a freed pool counts
        step = 6; // a team again, then the thread exits and its pool with it
        other.join();
        if (pool_team != quiet || kernel_threads(small) != quiet)
            wrong |= 8; // the pool of a thread that exited still counts
        return wrong;
    });
    ASSERT_TRUE(WIFEXITED(status)) << zv_test::status_text(status);
    if (WEXITSTATUS(status) == 90)
        GTEST_SKIP() << "no team of the whole set for a thread alone (a limit on tasks?)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: other pool not counted, 2: small loop took a team beside it or a large "
                                         "one did not, 4: freed pool counted, 8: exited thread's pool counted, 16: "
                                         "forked child counts its parent's pools, 32: idle pool counted";
}
