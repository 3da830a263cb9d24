// Thread budget, parallel loop and execution-option resolution.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "ChildWithin.hpp"
#include "TestUtil.hpp"
#include "Transpiler/ThreadBudget.hpp"

using namespace Zorvath;

namespace {

// Builds the loop options the tests share. A set seed is kept by the resolver instead of being
// drawn per call, so two calls with the same count give the same seed.
ResolvedExecutionOptions with_threads(std::uint64_t threads)
{
    ExecutionOptions o;
    o.threads = threads;
    o.has_seed = true;
    return resolve_execution_options(o);
}

// Traced on a budget of 2: asking for 1 grants 1, asking for 4 grants the 1 that is left, and
// asking for 3 then grants 0. A request gets what is free, possibly nothing, and does not wait for
// more.
TEST(ThreadBudget, GrantsWhatIsFreeAndReleasesOnce)
{
    ThreadBudget budget(2);
    ThreadLease one = budget.acquire(1);
    EXPECT_EQ(one.granted, 1u);
    ThreadLease more = budget.acquire(4);
    EXPECT_EQ(more.granted, 1u);
    EXPECT_EQ(budget.in_use(), 2u);
    EXPECT_EQ(budget.acquire(3).granted, 0u);
    {
        // The move must empty its source. If both leases still held the thread, it would be given
        // back twice and the count would end at 0 instead of 1.
        ThreadLease moved = std::move(more);
        EXPECT_EQ(more.granted, 0u);
        EXPECT_EQ(more.budget, nullptr);
    } // released by the destructor of the moved-to lease
    EXPECT_EQ(budget.in_use(), 1u);
    budget.release(one);
    budget.release(one); // empty now: no effect
    EXPECT_EQ(budget.in_use(), 0u);
    // Releasing more than is in use leaves 0.
    ThreadLease fake(&budget, 5);
    // The count is unsigned, so taking 5 from 0 would wrap to a huge number and make the budget
    // look exhausted.
    budget.release(fake);
    EXPECT_EQ(budget.in_use(), 0u);
}

TEST(ThreadBudget, ZeroCapacityMeansOne)
{
    ThreadBudget budget(0);
    EXPECT_EQ(budget.capacity(), 1u);
    EXPECT_GE(ThreadBudget::instance().capacity(), 1u);
}

TEST(ParallelFor, EveryItemOnceRoundRobinOverLeasedThreads)
{
    ThreadBudget& budget = ThreadBudget::instance();
    // With fewer than four threads to lease, the `i % 4` ownership checked below would not hold.
    if (budget.capacity() < 4)
        GTEST_SKIP() << "needs 4 processors";
    const std::uint64_t before = budget.in_use();
    std::mutex m;
    std::map<std::uint64_t, std::thread::id> owner;
    std::atomic<std::uint64_t> in_use_seen{0};
    parallel_for(10, with_threads(4), [&](std::uint64_t i) {
        // Written outside the lock by several workers, hence atomic. The lease covers the whole
        // loop, so whichever item writes last should see the same count.
        in_use_seen = budget.in_use();
        std::lock_guard<std::mutex> lock(m);
        EXPECT_TRUE(owner.emplace(i, std::this_thread::get_id()).second) << "item twice: " << i;
    });
    ASSERT_EQ(owner.size(), 10u);
    EXPECT_EQ(in_use_seen.load(), before + 4);
    EXPECT_EQ(budget.in_use(), before);
    std::set<std::thread::id> distinct;
    for (std::uint64_t i = 0; i < 10; ++i) {
        distinct.insert(owner[i]);
        // With four workers, items 0, 4, 8 share one thread, 1, 5, 9 the next, then 2, 6 and 3, 7.
        // The mapping is fixed by index and does not depend on which worker is idle.
        EXPECT_EQ(owner[i], owner[i % 4]) << i;
        EXPECT_NE(owner[i], std::this_thread::get_id());
    }
    EXPECT_EQ(distinct.size(), 4u);
}

TEST(ParallelFor, SerialWithoutLeaseForOneItemOrOneThread)
{
    // One item with 8 threads and five items with 1 thread both take the serial path. It leases
    // nothing but still counts as one nesting level, and it keeps the items in index order.
    for (auto [n, threads] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 8}, {5, 1}}) {
        std::vector<std::uint64_t> order;
        parallel_for(n, with_threads(threads), [&](std::uint64_t i) {
            EXPECT_EQ(ThreadBudget::instance().in_use(), 0u);
            EXPECT_EQ(parallel_for_nesting_depth(), 1u);
            order.push_back(i);
        });
        ASSERT_EQ(order.size(), n);
        for (std::uint64_t i = 0; i < n; ++i)
            EXPECT_EQ(order[i], i);
        EXPECT_EQ(parallel_for_nesting_depth(), 0u);
    }
    bool ran = false;
    parallel_for(0, with_threads(4), [&](std::uint64_t) { ran = true; });
    EXPECT_FALSE(ran);
}

TEST(ParallelFor, OneGrantedThreadRunsSeriallyWhileHoldingIt)
{
    ThreadBudget& budget = ThreadBudget::instance();
    const std::uint64_t cap = budget.capacity();
    // With a capacity of 8 this takes 7. The loop below asks for 4, is granted the last 1, and
    // runs on the caller while the count reads 8.
    ThreadLease others = budget.acquire(cap - 1); // all but one thread busy elsewhere
    const std::uint64_t busy = budget.in_use();
    std::vector<std::uint64_t> order;
    const std::thread::id caller = std::this_thread::get_id();
    parallel_for(6, with_threads(4), [&](std::uint64_t i) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        EXPECT_EQ(budget.in_use(), std::min(cap, busy + 1));
        order.push_back(i); // unsynchronised on purpose: items run on this thread only
    });
    EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(budget.in_use(), busy);
    budget.release(others);
}

// The exception is picked by item index, not by time: item 6 throws at once and item 1 about 20 ms
// later, yet item 1's is rethrown. Items 1 and 6 fall on different workers whether 2, 3 or 4
// threads are granted.
TEST(ParallelFor, ThreadedRethrowsLowestFailingItemAfterAllItemsRan)
{
    if (ThreadBudget::instance().capacity() < 2)
        GTEST_SKIP() << "needs 2 processors";
    std::atomic<int> ran{0};
    std::atomic<bool> late_item_done{false};
    try {
        parallel_for(10, with_threads(4), [&](std::uint64_t i) {
            // Items 1 and 6 run on different threads; item 1 fails later in time.
            if (i == 6)
                throw std::runtime_error("six");
            if (i == 1) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                throw std::logic_error("one");
            }
            if (i == 9) {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                late_item_done = true;
            }
            ++ran;
        });
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_EQ(std::string(e.what()), "one");
    }
    // Ten items less the two that threw. A failure does not end its worker's share: with four
    // workers, items 5 and 9 still run after item 1 on the same thread.
    EXPECT_EQ(ran.load(), 8);
    EXPECT_TRUE(late_item_done.load()); // every worker ended before the rethrow
    EXPECT_EQ(ThreadBudget::instance().in_use(), 0u);
    EXPECT_EQ(parallel_for_nesting_depth(), 0u);
}

// Unlike the threaded loop, the serial one drops the remaining items: 3, 4 and 5 never start. Item
// 2 is in the list because it is recorded before it throws.
TEST(ParallelFor, SerialStopsAtFirstFailure)
{
    std::vector<std::uint64_t> order;
    EXPECT_THROW_MSG(parallel_for(6, with_threads(1),
                                  [&](std::uint64_t i) {
                                      order.push_back(i);
                                      if (i == 2)
                                          throw std::runtime_error("two");
                                  }),
                     std::runtime_error, "two");
    EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(parallel_for_nesting_depth(), 0u);
}

TEST(ParallelFor, NestedLoopRunsSeriallyOnTheItemThread)
{
    std::atomic<int> inner_items{0};
    std::atomic<bool> same_thread{true};
    parallel_for(4, with_threads(4), [&](std::uint64_t) {
        const std::thread::id me = std::this_thread::get_id();
        const std::uint64_t depth = parallel_for_nesting_depth();
        parallel_for(5, with_threads(4), [&](std::uint64_t) {
            // The depth is compared with the item's own reading, so inner loops running on other
            // workers at the same time must not change it.
            if (std::this_thread::get_id() != me || parallel_for_nesting_depth() != depth + 1)
                same_thread = false;
            ++inner_items;
        });
    });
    EXPECT_TRUE(same_thread.load());
    EXPECT_EQ(inner_items.load(), 20);
}

TEST(ParallelFor, NestingReleaseStopsAtZero)
{
    // A release without a matching acquire leaves no debt behind: the next acquire still returns
    // 1.
    EXPECT_EQ(parallel_for_nesting_release(), 0u);
    EXPECT_EQ(parallel_for_nesting_acquire(), 1u);
    EXPECT_EQ(parallel_for_nesting_release(), 0u);
}

TEST(ExecutionOptions, Resolution)
{
    ExecutionOptions o;
    const unsigned hw = std::thread::hardware_concurrency();
    // `hardware_concurrency()` may return 0 when the count is unknown; the resolved number of
    // threads is then 1.
    EXPECT_EQ(resolve_execution_options(o).threads, hw == 0 ? 1u : hw);
    for (std::uint64_t t : {1u, 4u}) {
        o.threads = t;
        EXPECT_EQ(resolve_execution_options(o).threads, t);
    }
    // Unseeded: drawn per call (two equal 64-bit draws are practically impossible).
    EXPECT_NE(resolve_execution_options(o).seed, resolve_execution_options(o).seed);
    o.has_seed = true;
    o.seed = 0xDEADBEEFCAFEull;
    EXPECT_EQ(resolve_execution_options(o).seed, 0xDEADBEEFCAFEull);
    EXPECT_FALSE(resolve_execution_options(o).has_deadline);
    // An hour: the deadline cannot pass while a loaded machine runs the test.
    o.time_limit_ms = 3600000;
    // The clock is read on both sides of the call, so the deadline must lie between the two
    // readings, each plus 3,600,000 ms × 1,000,000 ns.
    const std::int64_t before = steady_clock_now_ns();
    const ResolvedExecutionOptions r = resolve_execution_options(o);
    const std::int64_t after = steady_clock_now_ns();
    ASSERT_TRUE(r.has_deadline);
    EXPECT_GE(r.deadline, before + 3600000000000);
    EXPECT_LE(r.deadline, after + 3600000000000);
    EXPECT_FALSE(deadline_passed(r));
    EXPECT_EQ(r.options.time_limit_ms, 3600000u);
    // Limits whose nanoseconds overflow 64 bits: a deadline that never passes, not one wrapped
    // into the past.
    for (std::uint64_t ms : {std::uint64_t(9300000000000), std::uint64_t(INT64_MAX), UINT64_MAX}) {
        // The smallest limit is 9.3e18 ns, just above the signed maximum of about 9.22e18 though
        // it still fits in an unsigned 64-bit number. The other two overflow even that when
        // multiplied.
        o.time_limit_ms = ms;
        const ResolvedExecutionOptions far = resolve_execution_options(o);
        ASSERT_TRUE(far.has_deadline);
        EXPECT_EQ(far.deadline, INT64_MAX) << ms;
        EXPECT_FALSE(deadline_passed(far)) << ms;
    }
}

TEST(ThreadBudget, ChildForkedWhileAnotherThreadHoldsALeaseHasEveryThreadFree)
{
    // The leases of the parent's threads belong to threads the child does not have: its
    // loops take threads from the whole budget, while the parent's count stays.
    ThreadBudget& budget = ThreadBudget::instance();
    if (budget.capacity() < 2)
        GTEST_SKIP() << "needs 2 processors";
    const std::uint64_t before = budget.in_use();
    std::atomic<bool> leased{false}, go{false};
    std::thread holder([&] {
        // Takes all that is free, so a child that kept the inherited count would find nothing to
        // lease.
        ThreadLease lease = budget.acquire(budget.capacity());
        leased.store(true);
        while (!go.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // The fork must come after the lease is taken, or the child would start with a free budget
    // anyway and the test would prove nothing.
    while (!leased.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The child's exit code names the step that failed: 1 for a count not reset, 2 for a loop that
    // did not use two threads, 3 for threads not given back.
    const int status = zv_test::run_in_child(30, [&] {
        if (budget.in_use() != 0)
            return 1;
        std::mutex m;
        std::set<std::thread::id> threads;
        parallel_for(8, with_threads(2), [&](std::uint64_t) {
            std::lock_guard<std::mutex> lock(m);
            threads.insert(std::this_thread::get_id());
        });
        if (threads.size() != 2)
            return 2;
        return budget.in_use() == 0 ? 0 : 3;
    });
    EXPECT_EQ(budget.in_use(), budget.capacity());
    go.store(true);
    // The lease ends with the holder's lambda, so the count is back to its earlier value only
    // after the join.
    holder.join();
    EXPECT_EQ(budget.in_use(), before);
    EXPECT_TRUE(zv_test::exited_zero(status)) << zv_test::status_text(status);
}

} // namespace
