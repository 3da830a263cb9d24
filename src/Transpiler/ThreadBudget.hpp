#pragma once
// One process-wide budget of worker threads and the loop that spreads independent items
// over them. Nested loops (a loop started inside an item) run serially on their thread.
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "Transpiler/ExecutionOptions.hpp"

namespace Zorvath {

class ThreadBudget;

// Threads leased from a budget; movable only, gives its threads back once.
class ThreadLease {
public:
    ThreadLease() = default;
    ThreadLease(ThreadBudget* budget, std::uint64_t granted) : budget(budget), granted(granted) {}
    ThreadLease(const ThreadLease&) = delete;
    ThreadLease& operator=(const ThreadLease&) = delete;
    ThreadLease(ThreadLease&& other) noexcept : budget(other.budget), granted(other.granted)
    {
        other.budget = nullptr;
        other.granted = 0;
    }
    ThreadLease& operator=(ThreadLease&& other) noexcept;
    ~ThreadLease();

    ThreadBudget* budget = nullptr;
    std::uint64_t granted = 0;
};

class ThreadBudget {
public:
    // The process-wide budget; capacity is the processor count (1 when unknown).
    static ThreadBudget& instance();

    explicit ThreadBudget(std::uint64_t capacity) : m_capacity(capacity == 0 ? 1 : capacity) {}
    ThreadBudget(const ThreadBudget&) = delete;
    ThreadBudget& operator=(const ThreadBudget&) = delete;

    // Grants min(free threads, requested), possibly 0.
    ThreadLease acquire(std::uint64_t requested);
    // Gives the lease's threads back (never below 0 in use) and empties it.
    void release(ThreadLease& lease);

    std::uint64_t capacity() const { return m_capacity; }
    std::uint64_t in_use() const;
    // Threads granted by all leases so far (tests).
    std::uint64_t granted_total() const;

    // Around a fork of the process: the lock is held across it, and the child, which has
    // none of the threads that held leases, starts with every thread free.
    void before_fork();
    void after_fork_in_parent();
    void after_fork_in_child();

private:
    mutable std::mutex m_mutex;
    std::uint64_t m_capacity;
    std::uint64_t m_in_use = 0;
    std::uint64_t m_granted_total = 0;
};

// The calling thread's loop nesting depth.
std::uint64_t& parallel_for_nesting_depth();
// Raises the calling thread's nesting depth by one and returns the new value.
std::uint64_t parallel_for_nesting_acquire();
// Lowers the calling thread's nesting depth by one (not below 0); returns the new value.
std::uint64_t parallel_for_nesting_release();

namespace detail {
struct NestingGuard {
    NestingGuard() { parallel_for_nesting_acquire(); }
    ~NestingGuard() { parallel_for_nesting_release(); }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
};
} // namespace detail

// Calls body(i) for every i in [0, n) and returns after all calls have ended. With two or
// more leased threads, item i runs on thread i mod g; every item runs and the exception of
// the lowest failing item is rethrown after all threads are joined. Otherwise the items run
// in order on the calling thread and the first exception ends the loop.
template <typename Body>
void parallel_for(std::uint64_t n, const ResolvedExecutionOptions& options, Body&& body)
{
    if (n == 0)
        return;
    ThreadLease lease;
    if (parallel_for_nesting_depth() == 0) {
        const std::uint64_t requested = options.threads < n ? options.threads : n;
        if (requested >= 2)
            lease = ThreadBudget::instance().acquire(requested);
    }
    if (lease.granted >= 2) {
        const std::uint64_t g = lease.granted;
        std::vector<std::exception_ptr> errors(n);
        std::vector<std::thread> workers;
        workers.reserve(g);
        try {
            for (std::uint64_t t = 0; t < g; ++t) {
                workers.emplace_back([t, g, n, &errors, &body]() {
                    detail::NestingGuard guard;
                    for (std::uint64_t i = t; i < n; i += g) {
                        try {
                            body(i);
                        } catch (...) {
                            errors[i] = std::current_exception();
                        }
                    }
                });
            }
        } catch (...) {
            for (std::thread& w : workers)
                w.join();
            throw;
        }
        for (std::thread& w : workers)
            w.join();
        for (const std::exception_ptr& e : errors)
            if (e)
                std::rethrow_exception(e);
        return;
    }
    detail::NestingGuard guard;
    for (std::uint64_t i = 0; i < n; ++i)
        body(i);
}

} // namespace Zorvath
