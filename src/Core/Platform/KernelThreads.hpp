#pragma once
// How many OpenMP threads a state-vector loop takes.
//
// A loop runs on one thread when it is too small for a team to pay, or when it is already
// inside a parallel region. Otherwise it takes the whole team: the OpenMP maximum (the
// count the user chose, OMP_NUM_THREADS or omp_set_num_threads, or one per processor this
// process may run on), and while other programs keep some processors busy, at most the
// processors they leave free minus one. A team that fills every free processor spins and
// waits at every loop's end whenever anything else takes one of them for a moment, and a
// sweep of many short loops slows down many-fold. Loops take the whole team or one
// thread, never a part of it: the OpenMP runtime ends the threads that a smaller team
// leaves out and starts new ones for the next larger team. A chosen count is thus an
// upper bound; the OpenMP default is never changed.
#include <cstdint>

namespace Zorvath {

// Loops of fewer items than this (a one-qubit gate on 14 qubits has 8192 pairs) run on
// the calling thread.
constexpr std::uint64_t kParallelMinItems = 16384;
// ... and so do loops of fewer than this many items per thread of the team.
constexpr std::uint64_t kItemsPerThread = 2048;

// Threads for a loop of `items` independent items (1 or more).
int kernel_threads(std::uint64_t items);

// The team for `items` items with at most `limit` threads, when `free` of the
// `processors` this process may run on are free: the policy of kernel_threads(), 1 or
// the whole team.
int team_threads(std::uint64_t items, int limit, int free, int processors);

// Threads available to this process's loops, the whole team: the OpenMP maximum bounded
// by the free processors, minus one while other programs keep some busy (1 or more).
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
