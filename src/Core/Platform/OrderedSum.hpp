#pragma once
// Sums over a state that come out the same whatever the team: the items are cut into fixed
// blocks (their size does not depend on the team), each block is summed by whichever thread
// takes it, and the block sums are added in block order. An OpenMP reduction would add the
// threads' partial sums, whose bounds follow the team size, so a result could change in its
// last bit with the team (which follows the load).
//
// Inside a block, item i goes to lane i % kOrderedSumLanes (blocks start at multiples of the
// lane count), each lane is summed in index order and the lanes are added pairwise at the
// block's end: independent additions that the processor overlaps, where a single running sum
// waits for each addition to finish before the next. The lanes too are fixed by the index
// alone. A team of one walks the blocks in order on the calling thread, with no parallel
// region and no buffer of block sums: the same additions in the same order, so the same bits.
// A caller may sum a block its own way (ordered_block_totals) as long as it makes the same
// additions in the same order.
#include <array>
#include <cstdint>
#include <vector>

#include <omp.h>

namespace Zorvath {

// Items of one block.
constexpr std::int64_t kOrderedSumBlock = 4096;
// Fewer items than this are summed with one running sum in index order, whatever the team (the
// lanes' set-up would cost more than they save on a handful of items).
constexpr std::int64_t kOrderedSumShort = 64;
// Running sums inside a block (a power of two dividing kOrderedSumBlock).
constexpr std::size_t kOrderedSumLanes = 4;
static_assert(kOrderedSumBlock % std::int64_t(kOrderedSumLanes) == 0, "blocks start on a lane boundary");

namespace detail {

// The K sums over i in [begin, end) (begin a multiple of the lane count), lane by lane.
template <std::size_t K, class Add>
inline std::array<double, K> ordered_block_sums(std::int64_t begin, std::int64_t end, const Add& add)
{
    constexpr std::int64_t L = std::int64_t(kOrderedSumLanes);
    std::array<double, K> lane[kOrderedSumLanes] = {};
    std::int64_t i = begin;
    for (; i + L <= end; i += L)
        for (std::int64_t l = 0; l < L; ++l)
            add(i + l, lane[l]);
    for (std::int64_t l = 0; i < end; ++i, ++l)
        add(i, lane[l]);
    std::array<double, K> sum;
    for (std::size_t k = 0; k < K; ++k)
        sum[k] = (lane[0][k] + lane[1][k]) + (lane[2][k] + lane[3][k]);
    return sum;
}
static_assert(kOrderedSumLanes == 4, "ordered_block_sums adds four lanes");

} // namespace detail

// The K sums over i in [0, n) (n at least kOrderedSumShort) from the sums of its fixed blocks:
// block(begin, end) returns the K sums of the block [begin, end) as ordered_block_sums adds
// them (lane i % 4 each, the lanes added pairwise), however it computes them. `threads` sum;
// a wider `region` (the team the calling thread keeps) runs the sum as a region of that many,
// in which only `threads` take blocks: a narrower region would end the runtime's other
// threads, and the team's next loop would start them anew.
template <std::size_t K, class Block>
std::array<double, K> ordered_block_totals(std::int64_t n, int threads, const Block& block, int region = 0)
{
    std::array<double, K> total{};
    const std::int64_t blocks = (n + kOrderedSumBlock - 1) / kOrderedSumBlock;
    if (threads <= 1) {
        for (std::int64_t b = 0; b < blocks; ++b) {
            const std::int64_t end = b + 1 < blocks ? (b + 1) * kOrderedSumBlock : n;
            const std::array<double, K> s = block(b * kOrderedSumBlock, end);
            for (std::size_t k = 0; k < K; ++k)
                total[k] += s[k];
        }
        return total;
    }
    // A team asked for is taken even when it has fewer blocks than threads (a caller's chosen
    // count reaches the runtime as it did with a reduction).
    std::vector<std::array<double, K>> partial(static_cast<std::size_t>(blocks));
#pragma omp parallel num_threads(region > threads ? region : threads)
    {
        // Even shares of the blocks in order among the threads that sum (fewer where the
        // runtime gave fewer threads than asked).
        const int given = omp_get_num_threads();
        const std::int64_t workers = given < threads ? given : threads;
        const std::int64_t t = omp_get_thread_num();
        if (t < workers) {
            for (std::int64_t b = blocks * t / workers; b < blocks * (t + 1) / workers; ++b) {
                const std::int64_t end = b + 1 < blocks ? (b + 1) * kOrderedSumBlock : n;
                partial[static_cast<std::size_t>(b)] = block(b * kOrderedSumBlock, end);
            }
        }
    }
    for (const std::array<double, K>& p : partial)
        for (std::size_t k = 0; k < K; ++k)
            total[k] += p[k];
    return total;
}

// The K sums over i in [0, n) of what add(i, acc) adds to acc[0..K), on `threads` threads.
// add(i, acc) must only add to acc (it is called with a lane's running sums).
template <std::size_t K, class Add>
std::array<double, K> ordered_sums(std::int64_t n, int threads, const Add& add, int region = 0)
{
    std::array<double, K> total{};
    if (n <= 0)
        return total;
    if (n < kOrderedSumShort) {
        if (threads <= 1) {
            for (std::int64_t i = 0; i < n; ++i)
                add(i, total);
            return total;
        }
        // A team asked for still reaches the runtime (as below); one of its threads sums.
#pragma omp parallel num_threads(region > threads ? region : threads)
#pragma omp single
        for (std::int64_t i = 0; i < n; ++i)
            add(i, total);
        return total;
    }
    return ordered_block_totals<K>(
        n, threads, [&](std::int64_t begin, std::int64_t end) { return detail::ordered_block_sums<K>(begin, end, add); },
        region);
}

// The sum over i in [0, n) of what add(i, acc) adds to acc.
template <class Add>
double ordered_sum(std::int64_t n, int threads, const Add& add, int region = 0)
{
    return ordered_sums<1>(n, threads, [&](std::int64_t i, std::array<double, 1>& acc) { add(i, acc[0]); }, region)[0];
}

} // namespace Zorvath
