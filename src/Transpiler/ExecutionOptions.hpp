#pragma once
// Thread, trial, seed and time-limit options of one transpiler call, and their resolution
// into the values every pass of the call shares.
#include <cstdint>

namespace Zorvath {

struct ExecutionOptions {
    std::uint64_t threads = 0;       // 0: processor count
    std::uint64_t trials = 0;        // routing trials, 0: chosen by the routing pass
    std::uint64_t seed = 0;          // valid only when has_seed
    bool has_seed = false;
    std::uint64_t time_limit_ms = 0; // 0: no deadline
};

struct ResolvedExecutionOptions {
    ExecutionOptions options;
    std::uint64_t threads = 1;
    std::uint64_t seed = 0;
    // Steady-clock time in nanoseconds; meaningful only when has_deadline.
    std::int64_t deadline = 0;
    bool has_deadline = false;
};

// Threads 0 becomes the hardware concurrency (1 when unknown); a missing seed is drawn from
// the random device (two 32-bit draws, high word first); a time limit becomes a deadline
// on the steady clock (the clock's last value when the limit reaches past it).
ResolvedExecutionOptions resolve_execution_options(const ExecutionOptions& options);

// Current steady-clock time in nanoseconds, the clock of every deadline.
std::int64_t steady_clock_now_ns();

// True when a deadline is set and the steady clock is at or past it.
bool deadline_passed(const ResolvedExecutionOptions& options);

} // namespace Zorvath
