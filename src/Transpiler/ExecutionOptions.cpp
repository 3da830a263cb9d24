/*
 * Turns the options of a call into concrete values and tests the time limit.
 * resolve_execution_options runs first and fixes the thread count, seed and deadline;
 * deadline_passed can then be asked repeatedly. Both read steady_clock_now_ns, so the deadline and
 * the later tests share one clock.
 */
#include "Transpiler/ExecutionOptions.hpp"

#include <chrono>
#include <cstdint>
#include <random>
#include <thread>

namespace Zorvath {

std::int64_t steady_clock_now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ResolvedExecutionOptions resolve_execution_options(const ExecutionOptions& options)
{
    ResolvedExecutionOptions resolved;
    resolved.options = options;
    if (options.threads != 0) {
        resolved.threads = options.threads;
    } else {
        const unsigned hw = std::thread::hardware_concurrency();
        resolved.threads = hw == 0 ? 1 : hw;
    }
    if (options.has_seed) {
        resolved.seed = options.seed;
    } else {
        std::random_device device;
        // Separate statements fix the order of the draws; inside one expression it would be
        // unspecified.
        const std::uint64_t high = std::uint32_t(device());
        const std::uint64_t low = std::uint32_t(device());
        resolved.seed = (high << 32) | low;
    }
    if (options.time_limit_ms != 0) {
        // A limit past what the clock can count is a deadline that never comes, not one that
        // wrapped into the past.
        std::int64_t limit_ns = 0;
        // The order matters: the first test makes the signed cast valid, and the product must fit
        // before it is added. 500 ms becomes 500000000 ns.
        const bool too_far = options.time_limit_ms > std::uint64_t(INT64_MAX) ||
                             __builtin_mul_overflow(std::int64_t(options.time_limit_ms), std::int64_t(1000000),
                                                    &limit_ns) ||
                             __builtin_add_overflow(steady_clock_now_ns(), limit_ns, &resolved.deadline);
        if (too_far)
            resolved.deadline = INT64_MAX;
        resolved.has_deadline = true;
    }
    return resolved;
}

bool deadline_passed(const ResolvedExecutionOptions& options)
{
    // Without a deadline the clock is not read.
    return options.has_deadline && steady_clock_now_ns() >= options.deadline;
}

} // namespace Zorvath
