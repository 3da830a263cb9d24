/*
 * Counts the worker threads in use across the process and hands them out as leases. Acquiring adds
 * to the count under the mutex; a lease subtracts its share when it is destroyed or assigned over.
 * Handlers registered at static initialization keep that mutex consistent across a fork. Loop
 * nesting is tracked apart from this, per thread and without a lock.
 */
#include "Transpiler/ThreadBudget.hpp"

#include "Core/Platform/ForkHandlers.hpp"

namespace Zorvath {
namespace {

[[maybe_unused]] const bool budget_held_across_fork = at_fork(
    ForkStep::take_lock, [] { ThreadBudget::instance().before_fork(); },
    [] { ThreadBudget::instance().after_fork_in_parent(); }, [] { ThreadBudget::instance().after_fork_in_child(); });

} // namespace

ThreadLease& ThreadLease::operator=(ThreadLease&& other) noexcept
{
    // Without this check, a self-move would release the threads the lease still holds.
    if (this != &other) {
        if (budget)
            budget->release(*this);
        budget = other.budget;
        granted = other.granted;
        other.budget = nullptr;
        other.granted = 0;
    }
    return *this;
}

ThreadLease::~ThreadLease()
{
    if (budget)
        budget->release(*this);
}

ThreadBudget& ThreadBudget::instance()
{
    static ThreadBudget budget(std::thread::hardware_concurrency());
    return budget;
}

ThreadLease ThreadBudget::acquire(std::uint64_t requested)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // With capacity 8 and 6 in use, 2 are available, so a request for 4 is granted 2 without
    // waiting.
    const std::uint64_t available = m_capacity > m_in_use ? m_capacity - m_in_use : 0;
    const std::uint64_t granted = available < requested ? available : requested;
    m_in_use += granted;
    m_granted_total += granted;
    return ThreadLease(this, granted);
}

void ThreadBudget::release(ThreadLease& lease)
{
    // A lease granted 0 threads still points to its budget, so it skips the lock but is emptied
    // below.
    if (lease.budget && lease.granted != 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_in_use = m_in_use < lease.granted ? 0 : m_in_use - lease.granted;
    }
    lease.budget = nullptr;
    lease.granted = 0;
}

std::uint64_t ThreadBudget::in_use() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_in_use;
}

std::uint64_t ThreadBudget::granted_total() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_granted_total;
}

void ThreadBudget::before_fork() { m_mutex.lock(); }

void ThreadBudget::after_fork_in_parent() { m_mutex.unlock(); }

void ThreadBudget::after_fork_in_child()
{
    // A lease of the forking thread itself (a fork inside a parallel_for item) gives its
    // threads back to a count that never falls below 0.
    m_in_use = 0;
    m_mutex.unlock();
}

std::uint64_t& parallel_for_nesting_depth()
{
    // One counter per thread, so a new worker starts at 0 whatever the depth of its creator.
    thread_local std::uint64_t depth = 0;
    return depth;
}

std::uint64_t parallel_for_nesting_acquire() { return ++parallel_for_nesting_depth(); }

std::uint64_t parallel_for_nesting_release()
{
    std::uint64_t& depth = parallel_for_nesting_depth();
    if (depth > 0)
        --depth;
    return depth;
}

} // namespace Zorvath
