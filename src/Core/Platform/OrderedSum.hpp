#pragma once
// Sums over a state that come out the same whatever the team: the items are cut into fixed
// blocks (their size does not depend on the team), each block is summed in index order by
// whichever thread takes it, and the block sums are added in block order. An OpenMP reduction
// would add the threads' partial sums, whose bounds follow the team size, so a result could
// change in its last bit with the team (which follows the load).
#include <array>
#include <cstdint>
#include <vector>

namespace Zorvath {

// Items of one block.
constexpr std::int64_t kOrderedSumBlock = 4096;

// The K sums over i in [0, n) of what add(i, acc) adds to acc[0..K), on `threads` threads.
template <std::size_t K, class Add>
std::array<double, K> ordered_sums(std::int64_t n, int threads, const Add& add)
{
    std::array<double, K> total{};
    if (n <= 0)
        return total;
    const std::int64_t blocks = (n + kOrderedSumBlock - 1) / kOrderedSumBlock;
    if (blocks == 1 && threads <= 1) {
        for (std::int64_t i = 0; i < n; ++i)
            add(i, total);
        return total;
    }
    // A team asked for is taken even when it has fewer blocks than threads (a caller's chosen
    // count reaches the runtime as it did with a reduction).
    std::vector<std::array<double, K>> partial(static_cast<std::size_t>(blocks));
#pragma omp parallel for schedule(static) num_threads(threads > 1 ? threads : 1)
    for (std::int64_t b = 0; b < blocks; ++b) {
        std::array<double, K> acc{};
        const std::int64_t end = b + 1 < blocks ? (b + 1) * kOrderedSumBlock : n;
        for (std::int64_t i = b * kOrderedSumBlock; i < end; ++i)
            add(i, acc);
        partial[static_cast<std::size_t>(b)] = acc;
    }
    for (const std::array<double, K>& p : partial)
        for (std::size_t k = 0; k < K; ++k)
            total[k] += p[k];
    return total;
}

// The sum over i in [0, n) of what add(i, acc) adds to acc.
template <class Add>
double ordered_sum(std::int64_t n, int threads, const Add& add)
{
    return ordered_sums<1>(n, threads, [&](std::int64_t i, std::array<double, 1>& acc) { add(i, acc[0]); })[0];
}

} // namespace Zorvath
