#pragma once
// Group loops shared by the generic state kernels (not for the *Avx2.cpp units).
// Every loop is a static OpenMP loop: one thread up to 512 iterations, else
// omp_get_max_threads(). Index arithmetic is unsigned 64-bit.
#include <complex>
#include <cstdint>

#include <omp.h>

namespace Zorvath {
namespace kernel {

using amp_t = std::complex<double>;

inline int loop_threads(std::uint64_t iterations) { return iterations > 512 ? omp_get_max_threads() : 1; }

// Inserts a zero bit at position t.
inline std::uint64_t insert_zero(std::uint64_t x, size_t t)
{
    return ((x >> t) << (t + 1)) | (x & ((std::uint64_t(1) << t) - 1));
}

// Plain complex product (no NaN recovery, no fused operations), so loops stay inline.
inline amp_t mul(amp_t a, amp_t b)
{
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// f(b) for each base index b of the one-target groups on t whose control bits are set.
template <class F>
inline void for_each_pair(std::uint64_t qubits, size_t t, std::uint64_t mask, F&& f)
{
    const std::int64_t groups = std::int64_t(std::uint64_t(1) << (qubits - 1));
    const int nt = loop_threads(std::uint64_t(groups));
#pragma omp parallel for num_threads(nt) schedule(static)
    for (std::int64_t g = 0; g < groups; ++g) {
        const std::uint64_t b = insert_zero(std::uint64_t(g), t);
        if ((b & mask) != mask)
            continue;
        f(b);
    }
}

// f(b) for each base index of the two-target groups on t0 and t1 (any order).
template <class F>
inline void for_each_quad(std::uint64_t qubits, size_t t0, size_t t1, std::uint64_t mask, F&& f)
{
    const size_t lo = t0 < t1 ? t0 : t1;
    const size_t hi = t0 < t1 ? t1 : t0;
    const std::int64_t groups = std::int64_t(std::uint64_t(1) << (qubits - 2));
    const int nt = loop_threads(std::uint64_t(groups));
#pragma omp parallel for num_threads(nt) schedule(static)
    for (std::int64_t g = 0; g < groups; ++g) {
        const std::uint64_t b = insert_zero(insert_zero(std::uint64_t(g), lo), hi);
        if ((b & mask) != mask)
            continue;
        f(b);
    }
}

} // namespace kernel
} // namespace Zorvath
