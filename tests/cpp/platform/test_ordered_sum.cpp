// Sums in fixed blocks: the same bits whatever the team (a team of one walks the blocks on the
// calling thread, larger teams share them out), every item added once, the value close to the
// exact sum, and no parallel region for a team of one.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <omp.h>

#include "Core/Platform/OrderedSum.hpp"
#include "TeamProcessors.hpp"

namespace {

using namespace Zorvath;

// Values of magnitudes 2^-30 .. 2^30 and both signs: any change in the order of the
// additions shows in the last bits of their sum.
std::vector<double> mixed_values(std::size_t n, unsigned seed)
{
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-30, 30);
    std::vector<double> v(n);
    for (double& x : v)
        x = std::ldexp(unit(rng), exponent(rng));
    return v;
}

bool same_bits(const std::array<double, 2>& a, const std::array<double, 2>& b)
{
    return std::memcmp(a.data(), b.data(), sizeof(a)) == 0;
}

class OrderedSumItems : public ::testing::TestWithParam<std::int64_t> {};

// Items: one, part of a block, a block, a block and one, several blocks and a partial one.
INSTANTIATE_TEST_SUITE_P(OrderedSum, OrderedSumItems,
                         ::testing::Values(1, 3, kOrderedSumBlock - 1, kOrderedSumBlock, kOrderedSumBlock + 1,
                                           3 * kOrderedSumBlock + 5, 37 * kOrderedSumBlock + 2));

TEST_P(OrderedSumItems, SameBitsWhateverTheTeamAndCloseToTheExactSum)
{
    const std::int64_t n = GetParam();
    const std::vector<double> v = mixed_values(std::size_t(n), 5), w = mixed_values(std::size_t(n), 6);
    const auto add = [&](std::int64_t i, std::array<double, 2>& acc) {
        acc[0] += v[std::size_t(i)];
        acc[1] += w[std::size_t(i)] * v[std::size_t(i)];
    };
    const std::array<double, 2> one = ordered_sums<2>(n, 1, add);
    // Teams beyond the processors too: the runtime starts them all the same.
    for (int team : {2, 3, zv_test::team_processors(), 8}) {
        const std::array<double, 2> shared = ordered_sums<2>(n, team, add);
        EXPECT_TRUE(same_bits(one, shared)) << "team of " << team << ": " << shared[0] << ", " << shared[1]
                                            << " against " << one[0] << ", " << one[1];
    }
    // A rounding error of at most n - 1 units of the largest partial sum's magnitude.
    long double exact0 = 0, exact1 = 0, abs0 = 0, abs1 = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        exact0 += v[i];
        exact1 += (long double)(w[i] * v[i]);
        abs0 += std::fabs(v[i]);
        abs1 += std::fabs(w[i] * v[i]);
    }
    const double eps = std::ldexp(1.0, -52) * double(n);
    EXPECT_NEAR(one[0], double(exact0), eps * double(abs0));
    EXPECT_NEAR(one[1], double(exact1), eps * double(abs1));
    EXPECT_EQ(ordered_sum(n, 1, [&](std::int64_t i, double& acc) { acc += v[std::size_t(i)]; }), one[0]);
}

TEST_P(OrderedSumItems, EveryItemOnce)
{
    const std::int64_t n = GetParam();
    for (int team : {1, 2, 3}) {
        // Integers below 2^53: exact whatever the order.
        const std::array<double, 2> s = ordered_sums<2>(n, team, [](std::int64_t i, std::array<double, 2>& acc) {
            acc[0] += 1.0;
            acc[1] += double(i);
        });
        EXPECT_EQ(s[0], double(n)) << team;
        EXPECT_EQ(s[1], double(n) * double(n - 1) / 2) << team;
    }
}

TEST(OrderedSum, NoItemsSumToZero)
{
    int calls = 0;
    EXPECT_EQ(ordered_sum(0, 4, [&](std::int64_t, double&) { ++calls; }), 0.0);
    EXPECT_EQ(ordered_sum(-3, 1, [&](std::int64_t, double&) { ++calls; }), 0.0);
    EXPECT_EQ(calls, 0);
}

// A team of one costs what a plain loop costs: no parallel region (not even an inactive one
// of one thread), on the calling thread, whatever the number of blocks.
TEST(OrderedSum, ATeamOfOneRunsOnTheCallingThread)
{
    for (std::int64_t n : {std::int64_t(1), kOrderedSumBlock, 5 * kOrderedSumBlock + 1}) {
        int deepest = 0;
        ordered_sum(n, 1, [&](std::int64_t, double& acc) {
            deepest = std::max(deepest, omp_get_level());
            acc += 1.0;
        });
        EXPECT_EQ(deepest, 0) << n << " items";
    }
}

// A region wider than the threads that sum (the team its caller keeps): only `threads` of it
// take blocks, every block once, and the bits are those of one thread; where the runtime
// gives fewer threads than asked (a region inside another), those few sum every block.
// The regions are of the size asked for, whatever OMP_DYNAMIC, the load and OMP_THREAD_LIMIT.
TEST(OrderedSum, AWiderRegionSumsOnItsFirstThreadsOnly)
{
    const int region = std::min({4, zv_test::team_processors(), omp_get_thread_limit()});
    if (region < 3)
        GTEST_SKIP() << "fewer than 3 processors or threads allowed: no region wider than a team of 2";
    struct Dynamic {
        const int saved = omp_get_dynamic();
        Dynamic() { omp_set_dynamic(0); }
        ~Dynamic() { omp_set_dynamic(saved); }
    } fixed_teams;
    std::mt19937_64 rng(88);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const std::int64_t n = 9 * kOrderedSumBlock + 17;
    std::vector<double> x(static_cast<std::size_t>(n));
    for (double& v : x)
        v = u(rng);
    const auto add = [&](std::int64_t i, double& acc) { acc += x[std::size_t(i)]; };
    const double one = ordered_sum(n, 1, add);
    for (int threads : {2, region - 1}) {
        SCOPED_TRACE(std::to_string(threads) + " threads in a region of " + std::to_string(region));
        std::vector<int> by(static_cast<std::size_t>(n), -1);
        std::atomic<int> width{0};
        const double wide = ordered_sum(
            n, threads,
            [&](std::int64_t i, double& acc) {
                by[std::size_t(i)] = omp_get_thread_num();
                width.store(omp_get_num_threads());
                acc += x[std::size_t(i)];
            },
            region);
        EXPECT_EQ(std::memcmp(&one, &wide, sizeof one), 0) << wide << " against " << one;
        EXPECT_EQ(width.load(), region);
        EXPECT_EQ(*std::min_element(by.begin(), by.end()), 0);
        EXPECT_EQ(*std::max_element(by.begin(), by.end()), threads - 1);
        double nested = 0.0;
#pragma omp parallel num_threads(2)
#pragma omp single
        nested = ordered_sum(n, threads, add, region);
        EXPECT_EQ(std::memcmp(&one, &nested, sizeof one), 0) << nested << " against " << one;
    }
}

} // namespace
