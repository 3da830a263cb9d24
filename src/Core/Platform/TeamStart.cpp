#include "Core/Platform/TeamStart.hpp"

#include <atomic>
#include <memory>
#include <vector>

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

// Processors the calling thread may run on, by number.
std::vector<int> own_processors(cpu_set_t& set)
{
    std::vector<int> out;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set))
                out.push_back(c);
    return out;
}

} // namespace

int move_off_shared_processor(const std::vector<int>& cpus, int t)
{
    if (t <= 0 || size_t(t) >= cpus.size() || cpus[size_t(t)] < 0)
        return -1;
    const auto on = [&](int c, int before) {
        for (int u = 0; u < before; ++u)
            if (cpus[size_t(u)] == c)
                return true;
        return false;
    };
    if (!on(cpus[size_t(t)], t))
        return -1; // the first of the team on its processor stays
    // The movers before t take the free processors before its own, in order.
    int rank = 0;
    for (int u = 1; u < t; ++u)
        rank += cpus[size_t(u)] >= 0 && on(cpus[size_t(u)], u);
    cpu_set_t set;
    const std::vector<int> mine = own_processors(set);
    int free_seen = 0;
    for (const int c : mine) {
        if (on(c, int(cpus.size())) || free_seen++ < rank)
            continue;
        // A set of one processor moves the thread there at once; its own set comes back
        // right after, so it stays no more bound than it was.
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(c, &one);
        if (sched_setaffinity(0, sizeof(one), &one) != 0)
            return -1;
        (void)take_own_set_back(set, c);
        return c;
    }
    return -1;
}

bool take_own_set_back(const cpu_set_t& own, int moved_to)
{
    // A set given to the thread while it moved (taskset -a -p, another thread) is not the
    // one processor it moved to: that one stays.
    cpu_set_t now, one;
    CPU_ZERO(&now);
    CPU_ZERO(&one);
    CPU_SET(moved_to, &one);
    if (sched_getaffinity(0, sizeof(now), &now) != 0 || !CPU_EQUAL(&now, &one))
        return false;
    if (sched_setaffinity(0, sizeof(own), &own) == 0)
        return true;
    // The system changed the allowed processors meanwhile: every one it allows.
    cpu_set_t all;
    CPU_ZERO(&all);
    for (int k = 0; k < CPU_SETSIZE; ++k)
        CPU_SET(k, &all);
    (void)sched_setaffinity(0, sizeof(all), &all);
    return true;
}

namespace {

// The threads of a region that may have new ones: each that never slept so sleeps once (the
// shortest sleep; the system wakes it on a free processor of its set when one is idle, not on
// one a thread of the team keeps busy), while the others, the caller included, give their
// processor up until every sleeper is back: a thread that waits busily would keep a new
// thread that shares its processor from running at all. A sleeper that still shares a
// processor with a thread of the team then (the system looks for an idle processor only
// while the machine is not busy overall) moves to one no thread of the team runs on. Each
// wait lasts kSettleNanoseconds at most.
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

void settle_team(int threads)
{
    std::atomic<int> arrived{0}, awake{0}, placed{0};
    const std::unique_ptr<std::atomic<int>[]> cpus(new std::atomic<int>[size_t(threads)]);
    for (int t = 0; t < threads; ++t)
        cpus[size_t(t)].store(-1, std::memory_order_relaxed);
#pragma omp parallel num_threads(threads)
    {
        // From each thread's start in the region: starting the threads may take a while.
        const std::int64_t end = now_nanoseconds() + kSettleNanoseconds;
        const int t = omp_get_thread_num(), team = omp_get_num_threads();
        const bool sleeper = !t_placed && t != 0 && t < threads; // the caller stays where it runs
        arrived.fetch_add(1, std::memory_order_acq_rel);
        if (sleeper) {
            t_placed = true;
            g_placed.fetch_add(1, std::memory_order_relaxed);
            const timespec pause{0, 1000};
            nanosleep(&pause, nullptr);
        }
        yield_until(arrived, team, end);
        awake.fetch_add(1, std::memory_order_acq_rel);
        yield_until(awake, team, end);
        if (t < threads)
            cpus[size_t(t)].store(sched_getcpu(), std::memory_order_release);
        placed.fetch_add(1, std::memory_order_acq_rel);
        yield_until(placed, team, end);
        if (sleeper) {
            // A thread not yet placed when the wait ended counts as on no processor.
            std::vector<int> seen(static_cast<size_t>(threads));
            for (int u = 0; u < threads; ++u)
                seen[size_t(u)] = cpus[size_t(u)].load(std::memory_order_acquire);
            (void)move_off_shared_processor(seen, t);
        }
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
