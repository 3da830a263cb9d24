#pragma once
// How many OpenMP threads a state-vector loop takes.
//
// A loop runs on one thread when it is too small for a team to pay, or when it is already
// inside a parallel region. Otherwise it takes the OpenMP maximum, except that when nobody
// chose a thread count (no OMP_NUM_THREADS, and omp_get_max_threads() still equals the
// processors this process may run on) the team is also bounded by the processors that
// other programs leave free: a team larger than that spins and waits on threads the
// system has descheduled, and a sweep of many short loops slows down several-fold.
// The OpenMP default thread count is never changed.
#include <cstdint>

namespace Zorvath {

// Loops of fewer items than this run on the calling thread.
constexpr std::uint64_t kParallelMinItems = 4096;
// A team gets at most one thread per this many items.
constexpr std::uint64_t kItemsPerThread = 2048;

// Threads for a loop of `items` independent items (1 or more).
int kernel_threads(std::uint64_t items);

// Threads available to this process's loops: the OpenMP maximum when a thread count was
// chosen, else that maximum bounded by the free processors (1 or more). The free count
// is sampled from the system at most every few milliseconds.
int available_threads();

// True when the user chose the thread count (OMP_NUM_THREADS, or a changed OpenMP
// maximum); the free-processor bound is not applied then.
bool user_thread_count();

} // namespace Zorvath
