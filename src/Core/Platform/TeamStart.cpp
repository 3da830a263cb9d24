#include "Core/Platform/TeamStart.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include <sched.h>
#include <time.h>

#include <omp.h>

#include "Core/Platform/ForkHandlers.hpp"
#include "Core/Platform/KernelThreads.hpp"

namespace Zorvath {
namespace {

// Bumped when a team ends; each thread starts its next team anew once it sees a new value.
std::atomic<std::uint32_t> g_teams_ended{0};
std::atomic<std::uint64_t> g_placed{0};

// The team the calling thread ran last (0: none yet) and the count of ended teams then.
thread_local int t_team = 0;
thread_local std::uint32_t t_ended = 0;
// Whether this thread (one of a team's) has slept once.
thread_local bool t_placed = false;

// Processors of `set`, by number.
std::vector<int> processors_of(const cpu_set_t& set)
{
    std::vector<int> out;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set))
            out.push_back(c);
    return out;
}

// After the calling thread's new team ended stacked: when its loops may take a team again
// (0: now), and the teams in a row that ended so.
thread_local std::int64_t t_retry_at = 0;
thread_local int t_stacked_in_row = 0;
std::atomic<std::uint64_t> g_stacked{0};
std::atomic<bool> g_judge_always{false};

} // namespace

std::int64_t stacked_wait_nanoseconds(int in_row)
{
    std::int64_t wait = kStackedWaitNanoseconds;
    for (int k = 0; k < in_row && wait < kStackedWaitMaxNanoseconds; ++k)
        wait *= 2;
    return std::min(wait, kStackedWaitMaxNanoseconds);
}

bool team_stacked(const std::vector<int>& cpus, const std::vector<std::vector<int>>& sets)
{
    const auto holds_team = [&](int c) { return std::find(cpus.begin(), cpus.end(), c) != cpus.end(); };
    for (size_t t = 0; t < cpus.size(); ++t) {
        if (cpus[t] < 0 || std::count(cpus.begin(), cpus.end(), cpus[t]) < 2 || t >= sets.size())
            continue;
        for (const int c : sets[t])
            if (!holds_team(c))
                return true;
    }
    return false;
}

namespace {

// The threads of a region that may have new ones: each that never slept so sleeps once (the
// shortest sleep; the system wakes it on a free processor of its set when one is idle, not on
// one a thread of the team keeps busy), while the others, the caller included, give their
// processor up until every sleeper is back: a thread that waits busily would keep a new
// thread that shares its processor from running at all. Then each reads its processor and
// its set (never writing one). Each wait lasts kSettleNanoseconds at most.
constexpr std::int64_t kSettleNanoseconds = 2'000'000;

std::int64_t now_nanoseconds()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Gives the processor up until count reaches `target` or the time is past `end`.
void yield_until(const std::atomic<int>& count, int target, std::int64_t end)
{
    while (count.load(std::memory_order_acquire) < target && now_nanoseconds() < end)
        sched_yield();
}

// How long a stacked team waits for the system to balance it.
constexpr std::int64_t kBalanceNanoseconds = 5'000'000;

// Whether the team is stacked by the processors its threads reported so far (-1: none yet).
bool stacked_now(const std::atomic<int>* cpus, const cpu_set_t* sets, int threads)
{
    std::vector<int> seen(static_cast<size_t>(threads), -1);
    std::vector<std::vector<int>> may(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        seen[size_t(t)] = cpus[t].load(std::memory_order_acquire);
        if (seen[size_t(t)] >= 0)
            may[size_t(t)] = processors_of(sets[t]);
    }
    return team_stacked(seen, may);
}

// Runs that region; false when the team stayed stacked (team_stacked), having ended it.
bool settle_team(int threads)
{
    std::atomic<int> arrived{0}, awake{0}, placed{0}, sleepers{0};
    std::atomic<bool> done{false}, stacked{false};
    const bool judged = g_judge_always.load(std::memory_order_relaxed) || !free_processors_assumed();
    const std::unique_ptr<std::atomic<int>[]> cpus(new std::atomic<int>[size_t(threads)]);
    const std::unique_ptr<cpu_set_t[]> sets(new cpu_set_t[size_t(threads)]);
    for (int t = 0; t < threads; ++t) {
        cpus[size_t(t)].store(-1, std::memory_order_relaxed);
        CPU_ZERO(&sets[size_t(t)]);
    }
#pragma omp parallel num_threads(threads)
    {
        // From each thread's start in the region: starting the threads may take a while.
        const std::int64_t end = now_nanoseconds() + kSettleNanoseconds;
        const int t = omp_get_thread_num(), team = omp_get_num_threads();
        const bool sleeper = !t_placed && t != 0 && t < threads; // the caller stays where it runs
        arrived.fetch_add(1, std::memory_order_acq_rel);
        if (sleeper) {
            t_placed = true;
            sleepers.fetch_add(1, std::memory_order_relaxed);
            g_placed.fetch_add(1, std::memory_order_relaxed);
            const timespec pause{0, 1000};
            nanosleep(&pause, nullptr);
        }
        yield_until(arrived, team, end);
        awake.fetch_add(1, std::memory_order_acq_rel);
        yield_until(awake, team, end);
        if (t < threads) {
            if (sched_getaffinity(0, sizeof(cpu_set_t), &sets[size_t(t)]) != 0)
                CPU_ZERO(&sets[size_t(t)]);
            cpus[size_t(t)].store(sched_getcpu(), std::memory_order_release);
        }
        placed.fetch_add(1, std::memory_order_acq_rel);
        yield_until(placed, team, end);
        // While the team is stacked, every thread keeps giving its processor up and reads
        // where it runs again: the system's balancing moves a thread that waits for a
        // processor to an idle one within a few milliseconds (waking placed it only where the
        // processors share a cache, often not across them). kBalanceNanoseconds at most.
        if (judged && sleepers.load(std::memory_order_acquire) > 0) {
            const std::int64_t stop = now_nanoseconds() + kBalanceNanoseconds;
            for (;;) {
                if (t == 0) {
                    const bool now_stacked = stacked_now(cpus.get(), sets.get(), threads);
                    if (!now_stacked || now_nanoseconds() >= stop) {
                        stacked.store(now_stacked, std::memory_order_relaxed);
                        done.store(true, std::memory_order_release);
                    }
                }
                if (done.load(std::memory_order_acquire))
                    break;
                sched_yield();
                if (t < threads)
                    cpus[size_t(t)].store(sched_getcpu(), std::memory_order_release);
            }
        }
    }
    if (sleepers.load(std::memory_order_relaxed) == 0 || !stacked.load(std::memory_order_relaxed)) {
        if (sleepers.load(std::memory_order_relaxed) > 0)
            t_stacked_in_row = 0;
        return true;
    }
    // Fresh threads for the next team (the runtime would keep these where they are), and
    // this thread alone meanwhile.
    (void)end_openmp_team();
    g_stacked.fetch_add(1, std::memory_order_relaxed);
    t_retry_at = now_nanoseconds() + stacked_wait_nanoseconds(t_stacked_in_row);
    t_stacked_in_row = std::min(t_stacked_in_row + 1, 62);
    return false;
}

} // namespace

int start_team(int threads)
{
    if (threads <= 1)
        return threads;
    if (t_retry_at != 0) {
        if (now_nanoseconds() < t_retry_at)
            return 1;
        t_retry_at = 0;
    }
    const std::uint32_t ended = g_teams_ended.load(std::memory_order_relaxed);
    if (ended == t_ended && threads <= t_team) {
        // A smaller team ends the threads it leaves out: the next larger one starts anew.
        t_team = threads;
        return threads;
    }
    if (omp_in_parallel())
        return threads;
    if (!settle_team(threads))
        return 1;
    t_team = threads;
    t_ended = ended;
    return threads;
}

void team_ended() { g_teams_ended.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t team_threads_placed() { return g_placed.load(std::memory_order_relaxed); }

void judge_stacked_teams_always(bool always) { g_judge_always.store(always, std::memory_order_relaxed); }

std::uint64_t teams_ended_stacked() { return g_stacked.load(std::memory_order_relaxed); }

} // namespace Zorvath
