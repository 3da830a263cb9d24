#pragma once
// Helpers shared by the benchmark programs: timing, medians, the streaming-pass bound
// and random row-major unitaries.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include <omp.h>

namespace zv_bench {

using Clock = std::chrono::steady_clock;
using cd = std::complex<double>;

inline double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One read and one write of every amplitude, on the kernels' thread rule: the bound a
// memory-bound gate cannot beat.
inline void stream_pass(std::vector<cd>& a)
{
    const std::int64_t len = std::int64_t(a.size());
    cd* p = a.data();
#pragma omp parallel for schedule(static) num_threads(len > 512 ? omp_get_max_threads() : 1)
    for (std::int64_t i = 0; i < len; ++i)
        p[i] = -p[i];
}

// Row-major unitary: Gram-Schmidt on the rows of a complex Gaussian matrix.
inline std::vector<cd> random_unitary(int dim, std::mt19937_64& rng)
{
    std::normal_distribution<double> nd;
    std::vector<cd> m(size_t(dim) * size_t(dim));
    for (auto& x : m)
        x = {nd(rng), nd(rng)};
    auto at = [&](int r, int c) -> cd& { return m[size_t(r) * size_t(dim) + size_t(c)]; };
    for (int r = 0; r < dim; ++r) {
        for (int p = 0; p < r; ++p) {
            cd dot = 0;
            for (int c = 0; c < dim; ++c)
                dot += std::conj(at(p, c)) * at(r, c);
            for (int c = 0; c < dim; ++c)
                at(r, c) -= dot * at(p, c);
        }
        double norm = 0;
        for (int c = 0; c < dim; ++c)
            norm += std::norm(at(r, c));
        for (int c = 0; c < dim; ++c)
            at(r, c) /= std::sqrt(norm);
    }
    return m;
}

} // namespace zv_bench
