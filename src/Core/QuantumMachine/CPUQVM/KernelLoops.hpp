#pragma once
// Group loops shared by the generic state kernels (not for the *Avx2.cpp units).
// Every loop runs on as many threads as kernel_threads() grants for its size, which share
// its groups as for_chunks() hands them out. Index arithmetic is unsigned 64-bit.
#include <complex>
#include <cstdint>

#include <emmintrin.h>
#include <omp.h>

#include "Core/Platform/KernelThreads.hpp"

namespace Zorvath {
namespace kernel {

using amp_t = std::complex<double>;

// Threads for a loop of `iterations` groups of a one- or two-target kernel.
inline int loop_threads(std::uint64_t iterations) { return kernel_threads(iterations); }

// Inserts a zero bit at position t.
inline std::uint64_t insert_zero(std::uint64_t x, size_t t)
{
    return ((x >> t) << (t + 1)) | (x & ((std::uint64_t(1) << t) - 1));
}

// One amplitude in an SSE2 register (baseline x86-64): lane 0 real, lane 1 imaginary.
using vec = __m128d;
inline vec load(const amp_t* p) { return _mm_loadu_pd(reinterpret_cast<const double*>(p)); }
inline void store(amp_t* p, vec v) { _mm_storeu_pd(reinterpret_cast<double*>(p), v); }
inline vec swap_parts(vec v) { return _mm_shuffle_pd(v, v, 1); }
inline vec neg(vec v) { return _mm_xor_pd(v, _mm_set1_pd(-0.0)); }
inline vec times_i(vec v) { return _mm_xor_pd(swap_parts(v), _mm_set_pd(0.0, -0.0)); }       // i * v
inline vec times_minus_i(vec v) { return _mm_xor_pd(swap_parts(v), _mm_set_pd(-0.0, 0.0)); } // -i * v

// A matrix entry m prepared for products: re = (Re m, Re m), im = (-Im m, Im m).
struct Coef {
    vec re, im;
};
inline Coef coef(amp_t m) { return {_mm_set1_pd(m.real()), _mm_set_pd(m.imag(), -m.imag())}; }
// m * v as the plain product (Re m Re v - Im m Im v, Re m Im v + Im m Re v), each part
// rounded the same way; no NaN recovery and no fused operations.
inline vec cmul(const Coef& m, vec v)
{
    return _mm_add_pd(_mm_mul_pd(v, m.re), _mm_mul_pd(swap_parts(v), m.im));
}

// Updates the amplitudes at b + off[j] (j < M) of a group with op(v), v holding
// their values (vec). Groups are taken four at a time and all their inputs are read before
// any output is written, so the processor need not wait for the stores of one group
// before it loads the next (a large gain when targets are low qubits).
template <size_t M, class Op>
class GroupBatch {
public:
    GroupBatch(amp_t* a, const std::uint64_t (&off)[M], const Op& op) : a_(a), op_(op)
    {
        for (size_t j = 0; j < M; ++j)
            off_[j] = off[j];
    }
    void push(std::uint64_t b)
    {
        base_[count_++] = b;
        if (count_ == 4) {
            run<4>();
            count_ = 0;
        }
    }
    void finish()
    {
        for (unsigned u = 0; u < count_; ++u) {
            vec v[M];
            for (size_t j = 0; j < M; ++j)
                v[j] = load(a_ + base_[u] + off_[j]);
            op_(v);
            for (size_t j = 0; j < M; ++j)
                store(a_ + base_[u] + off_[j], v[j]);
        }
        count_ = 0;
    }

private:
    template <unsigned N>
    void run()
    {
        vec v[N][M];
        for (unsigned u = 0; u < N; ++u)
            for (size_t j = 0; j < M; ++j)
                v[u][j] = load(a_ + base_[u] + off_[j]);
        for (unsigned u = 0; u < N; ++u)
            op_(v[u]);
        for (unsigned u = 0; u < N; ++u)
            for (size_t j = 0; j < M; ++j)
                store(a_ + base_[u] + off_[j], v[u][j]);
    }

    amp_t* a_;
    std::uint64_t off_[M];
    Op op_;
    std::uint64_t base_[4];
    unsigned count_ = 0;
};

// Feeds the base indices of groups [g, end) to `batch`, skipping groups whose control
// bits are not all set. Base indices come in runs b0, b0 + stride, ... that end where
// a carry crosses a target bit; `span` limits a run's length (0: no limit).
template <class Base, class Batch>
inline void walk_runs(std::uint64_t g, std::uint64_t end, std::uint64_t span, std::uint64_t stride,
                      std::uint64_t mask, const Base& base, Batch& batch)
{
    while (g < end) {
        std::uint64_t run = end - g;
        if (span != 0 && span - (g & (span - 1)) < run)
            run = span - (g & (span - 1));
        const std::uint64_t b0 = base(g);
        if (mask == 0) {
            for (std::uint64_t i = 0; i < run; ++i)
                batch.push(b0 + i * stride);
        } else {
            for (std::uint64_t i = 0; i < run; ++i) {
                const std::uint64_t b = b0 + i * stride;
                if ((b & mask) == mask)
                    batch.push(b);
            }
        }
        g += run;
    }
    batch.finish();
}

// One-target groups on t: op(v) updates the amplitudes at b + off[j] of each group
// whose control bits are set (b is the index with bit t clear).
template <size_t M, class Op>
inline void for_each_pair(amp_t* a, std::uint64_t qubits, size_t t, std::uint64_t mask,
                          const std::uint64_t (&off)[M], const Op& op)
{
    const std::uint64_t groups = std::uint64_t(1) << (qubits - 1);
    // Runs: below bit t with stride 1; for t = 0 the base indices are 2g.
    const std::uint64_t span = t > 0 ? std::uint64_t(1) << t : 0;
    const std::uint64_t stride = t > 0 ? 1 : 2;
    for_chunks(groups, loop_threads(groups), [&](std::uint64_t g, std::uint64_t end, int) {
        GroupBatch<M, Op> batch(a, off, op);
        walk_runs(g, end, span, stride, mask, [t](std::uint64_t x) { return insert_zero(x, t); }, batch);
    });
}

// Two-target groups on t0 and t1 (any order); as for_each_pair.
template <size_t M, class Op>
inline void for_each_quad(amp_t* a, std::uint64_t qubits, size_t t0, size_t t1, std::uint64_t mask,
                          const std::uint64_t (&off)[M], const Op& op)
{
    const size_t lo = t0 < t1 ? t0 : t1;
    const size_t hi = t0 < t1 ? t1 : t0;
    const std::uint64_t groups = std::uint64_t(1) << (qubits - 2);
    // Runs: below bit lo with stride 1; with lo = 0, below bit hi with stride 2; with
    // targets 0 and 1, base indices 4g.
    std::uint64_t span, stride;
    if (lo > 0) {
        span = std::uint64_t(1) << lo;
        stride = 1;
    } else if (hi > 1) {
        span = std::uint64_t(1) << (hi - 1);
        stride = 2;
    } else {
        span = 0;
        stride = 4;
    }
    // The team is judged on the pairs of amplitudes, as for a one-qubit gate: the gates of a
    // state then all run on the same team, each thread on the same part of the state, which
    // its cache holds from the gate before (a state passed between one thread and a team
    // gate after gate is fetched anew each time).
    for_chunks(groups, loop_threads(2 * groups), [&](std::uint64_t g, std::uint64_t end, int) {
        GroupBatch<M, Op> batch(a, off, op);
        walk_runs(g, end, span, stride, mask,
                  [lo, hi](std::uint64_t x) { return insert_zero(insert_zero(x, lo), hi); }, batch);
    });
}

} // namespace kernel
} // namespace Zorvath
