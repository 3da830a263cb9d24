#pragma once
// How many OpenMP threads a state-vector loop takes.
//
// A loop runs on one thread when it is too small for a team to pay, or when it is already
// inside a parallel region. Otherwise its team is bounded by the OpenMP maximum (the count
// the user chose, OMP_NUM_THREADS or omp_set_num_threads, or one per processor this
// process may run on) and by the processors that other programs leave free: a team larger
// than that spins and waits at every loop's end for threads the system has descheduled,
// and a sweep of many short loops slows down many-fold. While other programs take
// processors from the team, each thread also needs more items to pay for the waits that
// remain. A chosen count is thus an upper bound; the OpenMP default is never changed.
#include <cstdint>

namespace Zorvath {

// Loops of fewer items than this run on the calling thread.
constexpr std::uint64_t kParallelMinItems = 4096;
// A team gets at most one thread per this many items while every processor it could use
// is free; while other programs leave only `free` of `wanted` (the OpenMP maximum, at most
// the processors this process may run on), per kItemsPerThread * (wanted / free)^2 items:
// 8192 with half of them busy.
constexpr std::uint64_t kItemsPerThread = 2048;

// Threads for a loop of `items` independent items (1 or more).
int kernel_threads(std::uint64_t items);

// The team for `items` items with at most `limit` threads, when `free` of the
// `processors` this process may run on are free: the policy of kernel_threads().
int team_threads(std::uint64_t items, int limit, int free, int processors);

// Threads available to this process's loops: the OpenMP maximum bounded by the free
// processors (1 or more).
int available_threads();

// Processors this process may run on that other programs' runnable threads leave free
// (1 or more), sampled from the system at most every few milliseconds.
int free_processors();

// Tests: take `count` processors as free instead of sampling the system (0: sample again).
void assume_free_processors(int count);

// True when the user chose the thread count (OMP_NUM_THREADS, or a changed OpenMP
// maximum).
bool user_thread_count();

} // namespace Zorvath
