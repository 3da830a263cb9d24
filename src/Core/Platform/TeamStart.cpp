#include "Core/Platform/TeamStart.hpp"

#include <atomic>

#include <sched.h>
#include <time.h>

#include <omp.h>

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

// The threads of a region that may have new ones: each that never slept so sleeps once (the
// shortest sleep; the system wakes it on a free processor when one is left, not on one a
// thread of the team keeps busy), while the others, the caller included, give their
// processor up until every sleeper is back (at most kSettleNanoseconds): a thread that waits
// busily would keep a new thread that shares its processor from running at all.
constexpr std::int64_t kSettleNanoseconds = 2'000'000;

std::int64_t now_nanoseconds()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void settle_team(int threads)
{
    std::atomic<int> arrived{0}, asleep{0};
    const std::int64_t end = now_nanoseconds() + kSettleNanoseconds;
#pragma omp parallel num_threads(threads)
    {
        const bool sleeper = !t_placed && omp_get_thread_num() != 0; // the caller stays where it runs
        if (sleeper)
            asleep.fetch_add(1, std::memory_order_relaxed);
        arrived.fetch_add(1, std::memory_order_acq_rel);
        if (sleeper) {
            t_placed = true;
            g_placed.fetch_add(1, std::memory_order_relaxed);
            const timespec pause{0, 1000};
            nanosleep(&pause, nullptr);
            asleep.fetch_sub(1, std::memory_order_acq_rel);
        }
        const int team = omp_get_num_threads();
        while ((arrived.load(std::memory_order_acquire) < team || asleep.load(std::memory_order_acquire) > 0) &&
               now_nanoseconds() < end)
            sched_yield();
    }
}

} // namespace

int start_team(int threads)
{
    if (threads <= 1)
        return threads;
    const std::uint32_t ended = g_teams_ended.load(std::memory_order_relaxed);
    if (ended == t_ended && threads <= t_team) {
        // A smaller team ends the threads it leaves out: the next larger one starts anew.
        t_team = threads;
        return threads;
    }
    if (omp_in_parallel())
        return threads;
    settle_team(threads);
    t_team = threads;
    t_ended = ended;
    return threads;
}

void team_ended() { g_teams_ended.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t team_threads_placed() { return g_placed.load(std::memory_order_relaxed); }

} // namespace Zorvath
