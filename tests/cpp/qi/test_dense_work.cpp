// Threads that Eigen may use for dense work: one for small work, and for large work the
// OpenMP maximum bounded by the processors other programs leave free, less one kept spare
// while they take some (its products share the work in fixed parts). The cases scale with
// the processors a team may take.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <stdexcept>
#include <thread>

#include <omp.h>

#include "Core/Platform/KernelThreads.hpp"
#include "QuantumInformation/DenseWork.hpp"
#include "TeamProcessors.hpp"

namespace {

// A case on a machine of `p` processors (those a team may take): the processors other
// programs leave free, and the threads Eigen then sees.
struct DenseCase {
    const char* name;
    double work;
    int chosen;
    int (*free)(int p);
    int (*threads)(int p); // omp_get_max_threads() inside the work
};

void PrintTo(const DenseCase& c, std::ostream* os) { *os << c.name; }

// The free processors less the one kept spare while other programs take some, from four free on.
int spared(int free, int p) { return free < p && free >= 4 ? free - 1 : free; }

class DenseWorkThreads : public testing::TestWithParam<DenseCase> {};

TEST_P(DenseWorkThreads, EigenSeesTheBoundedCount)
{
    const DenseCase& c = GetParam();
    int seen = 0, after = 0, after_throw = 0, processors = 0;
    // omp_set_num_threads on a fresh thread changes only that thread's count.
    std::thread([&] {
        processors = zv_test::team_processors();
        omp_set_num_threads(c.chosen);
        Zorvath::assume_free_processors(c.free(processors));
        seen = Zorvath::QuantumInformation::dense_work(c.work, [] { return omp_get_max_threads(); });
        after = omp_get_max_threads();
        // A failing work leaves the caller's count as it was too.
        EXPECT_THROW(Zorvath::QuantumInformation::dense_work(c.work, []() -> int { throw std::runtime_error("x"); }),
                     std::runtime_error);
        after_throw = omp_get_max_threads();
        Zorvath::assume_free_processors(0);
    }).join();
    EXPECT_EQ(seen, c.threads(processors)) << processors << " processors, " << c.free(processors) << " free";
    EXPECT_EQ(after, c.chosen);
    EXPECT_EQ(after_throw, c.chosen);
}

constexpr double kLarge = 256.0 * 256.0 * 256.0;

// A chosen count of 8 exceeds the processors of smaller machines: Eigen sees no more of them.
INSTANTIATE_TEST_SUITE_P(
    DenseWork, DenseWorkThreads,
    testing::Values(
        DenseCase{"Tiny", 1000.0, 8, [](int p) { return p; }, [](int) { return 8; }},
        DenseCase{"Small", 2 * 64.0 * 64.0 * 64.0, 8, [](int p) { return p; }, [](int) { return 1; }},
        DenseCase{"LargeQuiet", kLarge, 8, [](int p) { return p; }, [](int p) { return std::min(8, p); }},
        DenseCase{"LargeHalfBusy", kLarge, 8, [](int p) { return std::max(1, p / 2); },
                  [](int p) { return std::min(8, spared(std::max(1, p / 2), p)); }},
        DenseCase{"LargeOneBusy", kLarge, 8, [](int p) { return std::max(1, p - 1); },
                  [](int p) { return std::min(8, spared(std::max(1, p - 1), p)); }},
        DenseCase{"LargeAllBusy", kLarge, 8, [](int) { return 1; }, [](int) { return 1; }},
        DenseCase{"LargeChosenBelowFree", kLarge, 3, [](int p) { return p; }, [](int p) { return std::min(3, p); }}),
    [](const testing::TestParamInfo<DenseCase>& i) { return std::string(i.param.name); });

} // namespace
