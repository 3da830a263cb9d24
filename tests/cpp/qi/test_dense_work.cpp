// Dense work: Eigen on one thread whatever the work, the caller's count restored (its blocking
// differs between one thread and several, and with it a result's last bits); large products
// spread over the threads other programs leave free and give the same bits whatever their
// number. The cases scale with the processors a team may take.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <atomic>
#include <complex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <omp.h>

#include "Core/Platform/KernelThreads.hpp"
#include "QuantumInformation/DenseWork.hpp"
#include "QuantumInformation/Matrix.hpp"
#include "TeamProcessors.hpp"

namespace {

// A case on a machine of `p` processors (those a team may take): the processors other
// programs leave free.
struct DenseCase {
    const char* name;
    double work;
    int chosen;
    int (*free)(int p);
};

void PrintTo(const DenseCase& c, std::ostream* os) { *os << c.name; }

class DenseWorkThreads : public testing::TestWithParam<DenseCase> {};

TEST_P(DenseWorkThreads, EigenSeesOneThread)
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
    EXPECT_EQ(seen, 1) << processors << " processors, " << c.free(processors) << " free";
    EXPECT_EQ(after, c.chosen);
    EXPECT_EQ(after_throw, c.chosen);
}

constexpr double kLarge = 256.0 * 256.0 * 256.0;

INSTANTIATE_TEST_SUITE_P(DenseWork, DenseWorkThreads,
                         testing::Values(DenseCase{"Tiny", 1000.0, 8, [](int p) { return p; }},
                                         DenseCase{"Small", 2 * 64.0 * 64.0 * 64.0, 8, [](int p) { return p; }},
                                         DenseCase{"LargeQuiet", kLarge, 8, [](int p) { return p; }},
                                         DenseCase{"LargeHalfBusy", kLarge, 8, [](int p) { return std::max(1, p / 2); }},
                                         DenseCase{"LargeOneBusy", kLarge, 8, [](int p) { return std::max(1, p - 1); }},
                                         DenseCase{"LargeAllBusy", kLarge, 8, [](int) { return 1; }},
                                         DenseCase{"LargeChosenBelowFree", kLarge, 3, [](int p) { return p; }}),
                         [](const testing::TestParamInfo<DenseCase>& i) { return std::string(i.param.name); });

// A product of 512 x 512 matrices (an inner size past which Eigen's blocking differs between
// one thread and several) has the same bits whether other programs leave one processor free
// or all of them.
TEST(DenseWork, ProductSameBitsWhateverTheFreeProcessors)
{
    using Zorvath::QuantumInformation::Matrix;
    const int processors = zv_test::team_processors();
    if (processors < 2)
        GTEST_SKIP() << "one processor: every product runs on one thread";
    srand(7);
    const Matrix<std::complex<double>> a(Eigen::MatrixXcd::Random(512, 512)), b(Eigen::MatrixXcd::Random(512, 512));
    std::vector<std::vector<std::complex<double>>> products;
    std::thread([&] {
        omp_set_num_threads(processors);
        for (int free : {1, 2, processors}) {
            Zorvath::assume_free_processors(free);
            products.push_back(b.matrix_multply_on_left(a).dense_values());
        }
        Zorvath::assume_free_processors(0);
    }).join();
    for (size_t i = 1; i < products.size(); ++i)
        EXPECT_TRUE(products[i] == products[0]) << "case " << i;
}

// Dense tasks of a team of one run in order on the calling thread without entering a parallel
// region (whose start costs more than a 2 x 2 fidelity's own work), and a failure stops them;
// a team of two runs them in a region and throws the lowest-numbered failure once all have run.
// The product's bits are the same either way.
TEST(DenseTasks, ATeamOfOneRunsInOrderOnTheCallingThreadAndATeamInARegion)
{
    using Zorvath::QuantumInformation::dense_product;
    using Zorvath::QuantumInformation::dense_tasks;
    std::vector<int> order;
    bool in_region = false, elsewhere = false;
    const std::thread::id caller = std::this_thread::get_id();
    dense_tasks(5, 1, [&](std::int64_t t) {
        order.push_back(int(t));
        in_region = in_region || omp_in_parallel();
        elsewhere = elsewhere || std::this_thread::get_id() != caller;
    });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(in_region);
    EXPECT_FALSE(elsewhere);
    int ran = 0;
    EXPECT_THROW(dense_tasks(4, 1,
                             [&](std::int64_t t) {
                                 ++ran;
                                 if (t >= 1)
                                     throw std::runtime_error("task " + std::to_string(t));
                             }),
                 std::runtime_error);
    EXPECT_EQ(ran, 2);
    // The caller's count and the record of it outside dense work come back after the throw,
    // on one thread as in a team.
    std::thread([] {
        for (int threads : {1, 2}) {
            omp_set_num_threads(3);
            EXPECT_THROW(dense_tasks(3, threads, [](std::int64_t) { throw std::runtime_error("x"); }), std::runtime_error);
            EXPECT_EQ(omp_get_max_threads(), 3) << threads;
            EXPECT_EQ(Zorvath::QuantumInformation::count_outside_dense_work(), 0) << threads;
        }
    }).join();

    int regions = 0, all = 0;
    std::string what;
    std::thread([&] {
        omp_set_num_threads(2);
        dense_tasks(6, 2, [&](std::int64_t) {
#pragma omp atomic
            ++all;
            if (omp_in_parallel()) {
#pragma omp atomic
                ++regions;
            }
        });
        try {
            dense_tasks(6, 2, [&](std::int64_t t) {
                if (t == 2 || t == 4)
                    throw std::runtime_error("task " + std::to_string(t));
            });
        } catch (const std::runtime_error& e) {
            what = e.what();
        }
    }).join();
    EXPECT_EQ(all, 6);
    EXPECT_EQ(regions, 6);
    EXPECT_EQ(what, "task 2");

    const Eigen::MatrixXcd a = Eigen::MatrixXcd::Random(200, 150), b = Eigen::MatrixXcd::Random(150, 130);
    std::vector<Eigen::MatrixXcd> products;
    std::thread([&] {
        omp_set_num_threads(2);
        for (int free : {1, 2}) {
            Zorvath::assume_free_processors(free);
            products.push_back(dense_product(a, b));
        }
        Zorvath::assume_free_processors(0);
    }).join();
    EXPECT_TRUE(products[0] == products[1]);
}

// A list in OMP_NUM_THREADS gives a region's threads the next level's count ("2,4": 4); the
// tasks of dense work still see one thread, so Eigen blocks their products as on one thread
// (the same bits in a region the runtime gives one thread). The list is read when the runtime
// starts: the check runs in a fresh copy of this program.
[[noreturn]] void exit_with_most_threads_tasks_saw()
{
    std::atomic<int> most{0};
    const auto seen = [&](std::int64_t) {
        int old = most.load();
        const int now = omp_get_max_threads();
        while (now > old && !most.compare_exchange_weak(old, now)) {
        }
    };
    Zorvath::QuantumInformation::dense_tasks(4, 2, seen);
    std::fprintf(stderr, "most %d\n", most.load());
    std::exit(most.load() == 1 ? 0 : 1);
}

TEST(DenseTasks, TasksSeeOneThreadUnderACountListForNestedRegions)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* before = std::getenv("OMP_NUM_THREADS");
    const std::string saved = before ? before : "";
    setenv("OMP_NUM_THREADS", "2,4", 1);
    EXPECT_EXIT(exit_with_most_threads_tasks_saw(), testing::ExitedWithCode(0), "most 1");
    if (before)
        setenv("OMP_NUM_THREADS", saved.c_str(), 1);
    else
        unsetenv("OMP_NUM_THREADS");
}
} // namespace
