#pragma once
// What the library does around a fork of the process, in a fixed order, from one set of
// pthread_atfork handlers per copy of the library (each Python module links its own copy).
//
// A forked child has only the thread that called fork. Before the fork, in that thread:
//   1. one-time set-ups that another thread has begun end (the child would find them begun
//      for ever and wait at its first use);
//   2. the library's locks are taken, waiting for any thread that holds one, so the child
//      gets them free and the data they guard whole; both processes then release them;
//   3. the calling thread's OpenMP team ends. The OpenMP runtime keeps the team's threads
//      parked between parallel regions, and a child would inherit the team without its
//      threads: its first region would wait for ever for them. After the fork both
//      processes start a new team at their next loop (spread as TeamStart.hpp says).
// Every step is harmless when it runs again (another copy of the library runs its own).
// Inside a parallel region the team cannot end: a child forked there may call the library
// (its loops run on the forking thread alone) but must end with _exit or exec, never by
// leaving the region.
#include <mutex>

namespace Zorvath {

enum class ForkStep {
    finish_setup, // 1: prepare only
    take_lock,    // 2: prepare, then parent and child in the reverse order
};

// Adds handlers to a step; `parent` and `child` run after the fork in the two processes
// (either may be null; finish_setup takes only `prepare`). Called while the library loads,
// before any thread of the process can fork; false when the table of handlers is full.
bool at_fork(ForkStep step, void (*prepare)(), void (*parent)(), void (*child)());

// Holds the lock that `lock` returns across every fork. Such a lock is a leaf: no thread
// takes another lock of the library, or waits for a set-up, while it holds one.
template <std::mutex& (*lock)()>
bool hold_across_fork()
{
    return at_fork(
        ForkStep::take_lock, [] { lock().lock(); }, [] { lock().unlock(); }, [] { lock().unlock(); });
}

// Waits before every fork for the one-time set-up that `use` reaches (a function-local
// static) to end; a fork before any use sets it up then, so it must be cheap and take no
// lock of the library.
inline bool finish_before_fork(void (*use)()) { return at_fork(ForkStep::finish_setup, use, nullptr, nullptr); }

// Ends the calling thread's OpenMP team, as step 3 does; false inside a parallel region,
// where the runtime keeps the team.
bool end_openmp_team();

} // namespace Zorvath
