// Threads that Eigen may use for dense work: one for small work, and for large work the
// OpenMP maximum bounded by the processors other programs leave free, less one kept spare
// while they take some (its products share the work in fixed parts).
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <thread>

#include <omp.h>

#include "Core/Platform/KernelThreads.hpp"
#include "QuantumInformation/DenseWork.hpp"

namespace {

struct DenseCase {
    const char* name;
    double work;
    int chosen, free;
    int threads; // omp_get_max_threads() inside the work
};

void PrintTo(const DenseCase& c, std::ostream* os) { *os << c.name; }

class DenseWorkThreads : public testing::TestWithParam<DenseCase> {};

TEST_P(DenseWorkThreads, EigenSeesTheBoundedCount)
{
    const DenseCase& c = GetParam();
    int seen = 0, after = 0, after_throw = 0;
    // omp_set_num_threads on a fresh thread changes only that thread's count.
    std::thread([&] {
        omp_set_num_threads(c.chosen);
        Zorvath::assume_free_processors(c.free);
        seen = Zorvath::QuantumInformation::dense_work(c.work, [] { return omp_get_max_threads(); });
        after = omp_get_max_threads();
        // A failing work leaves the caller's count as it was too.
        EXPECT_THROW(Zorvath::QuantumInformation::dense_work(c.work, []() -> int { throw std::runtime_error("x"); }),
                     std::runtime_error);
        after_throw = omp_get_max_threads();
        Zorvath::assume_free_processors(0);
    }).join();
    EXPECT_EQ(seen, c.threads);
    EXPECT_EQ(after, c.chosen);
    EXPECT_EQ(after_throw, c.chosen);
}

constexpr double kLarge = 256.0 * 256.0 * 256.0;

INSTANTIATE_TEST_SUITE_P(
    DenseWork, DenseWorkThreads,
    testing::Values(DenseCase{"Tiny", 1000.0, 8, 8, 8}, DenseCase{"Small", 2 * 64.0 * 64.0 * 64.0, 8, 8, 1},
                    DenseCase{"LargeQuiet", kLarge, 8, 8, 8}, DenseCase{"LargeHalfBusy", kLarge, 8, 4, 3}, DenseCase{"LargeOneBusy", kLarge, 8, 7, 6},
                    DenseCase{"LargeAllBusy", kLarge, 8, 1, 1}, DenseCase{"LargeChosenBelowFree", kLarge, 3, 8, 3}),
    [](const testing::TestParamInfo<DenseCase>& i) { return std::string(i.param.name); });

} // namespace
