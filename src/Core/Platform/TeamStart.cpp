#include "Core/Platform/TeamStart.hpp"

#include <atomic>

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

void place_this_thread()
{
    if (t_placed || omp_get_thread_num() == 0)
        return; // the caller is where it runs; only the threads it starts move
    t_placed = true;
    g_placed.fetch_add(1, std::memory_order_relaxed);
    // The shortest sleep; the system wakes it on a free processor when one is left.
    const timespec pause{0, 1000};
    nanosleep(&pause, nullptr);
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
#pragma omp parallel num_threads(threads)
    place_this_thread();
    t_team = threads;
    t_ended = ended;
    return threads;
}

void team_ended() { g_teams_ended.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t team_threads_placed() { return g_placed.load(std::memory_order_relaxed); }

} // namespace Zorvath
