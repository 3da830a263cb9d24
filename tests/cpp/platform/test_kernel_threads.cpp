// Thread counts of the state-vector loops: small loops and nested loops stay on one
// thread; a thread count chosen through OpenMP wins over the free-processor bound.
#include <gtest/gtest.h>

#include <thread>

#include <omp.h>

#include "Core/Platform/KernelThreads.hpp"

namespace {

using namespace Zorvath;

TEST(KernelThreads, SmallLoopsRunOnTheCallingThread)
{
    EXPECT_EQ(kernel_threads(0), 1);
    EXPECT_EQ(kernel_threads(kParallelMinItems - 1), 1);
    // Never more threads than the size grants or OpenMP allows.
    for (std::uint64_t items : {kParallelMinItems, kParallelMinItems * 4, std::uint64_t(1) << 30}) {
        const int t = kernel_threads(items);
        EXPECT_GE(t, 1);
        EXPECT_LE(t, omp_get_max_threads());
        EXPECT_LE(std::uint64_t(t), items / kItemsPerThread);
    }
}

TEST(KernelThreads, NestedLoopsRunOnOneThread)
{
    int inside = 0;
#pragma omp parallel num_threads(2)
    {
#pragma omp single
        inside = kernel_threads(std::uint64_t(1) << 30);
    }
    EXPECT_EQ(inside, 1);
}

TEST(KernelThreads, ChosenThreadCountWins)
{
    // omp_set_num_threads on a fresh thread changes only that thread's count.
    int available = 0, granted = 0;
    bool chosen = false;
    std::thread([&] {
        omp_set_num_threads(3);
        chosen = user_thread_count();
        available = available_threads();
        granted = kernel_threads(std::uint64_t(1) << 30);
    }).join();
    if (omp_get_num_procs() != 3) {
        EXPECT_TRUE(chosen);
        EXPECT_EQ(available, 3);
        EXPECT_EQ(granted, 3);
    }
}

} // namespace
