#pragma once
// Step kernels of the AVX2/FMA dense gates on K = 1 .. 5 targets: each updates the one, two or
// four groups of 2^K amplitudes that begin at a base index. Include only from units compiled
// with -mavx2 -mfma (*Avx2.cpp): everything here has internal linkage, so no copy built for
// AVX2 can become the one that code for other processors calls.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <immintrin.h>

#define ZV_INLINE inline __attribute__((always_inline))

namespace Zorvath {
namespace {

using Amp = std::complex<double>;

// Each gathered run also prefetches the run this many amplitudes further on, which a later
// step of the same thread reads: the hardware prefetchers lose track of 16 or 32 strided streams.
constexpr std::uint64_t kPrefetchAhead = 128;

template <bool Prefetch>
ZV_INLINE void prefetch_ahead(const Amp* p)
{
    if (!Prefetch)
        return;
    // Integer arithmetic: the address may lie past the end of the array (a prefetch never faults).
    const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(p) + kPrefetchAhead * sizeof(Amp);
    _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
}

// Base index of group g: a zero bit inserted at every (ascending) target position.
template <std::size_t K>
ZV_INLINE std::uint64_t group_base(std::uint64_t x, const std::size_t* t)
{
    for (std::size_t b = 0; b < K; ++b) {
        const std::uint64_t low = x & ((std::uint64_t(1) << t[b]) - 1);
        x = ((x >> t[b]) << (t[b] + 1)) | low;
    }
    return x;
}

// Start of every run of a step: o[j] is the position of in-group index j << Low of the group at
// `base`, so Low = 0 gives every offset of the group, Low = 1 those of even, Low = 2 those of
// multiples of 4 (the lowest Low targets lie inside the runs).
template <std::size_t K, std::size_t Low>
ZV_INLINE void run_offsets(std::uint64_t base, const std::size_t* t, std::uint64_t* o)
{
    o[0] = base;
    for (std::size_t b = Low; b < K; ++b) {
        const std::uint64_t step = std::uint64_t(1) << t[b];
        const std::size_t half = std::size_t(1) << (b - Low);
        for (std::size_t j = 0; j < half; ++j)
            o[half + j] = o[j] + step;
    }
}

// A run is four consecutive amplitudes. Split into real and imaginary vectors, lane L holds
// element (0, 2, 1, 3)[L] of the run; store_run undoes exactly that order.
ZV_INLINE void load_run(const Amp* p, __m256d& re, __m256d& im)
{
    const double* d = reinterpret_cast<const double*>(p);
    const __m256d a = _mm256_loadu_pd(d);
    const __m256d b = _mm256_loadu_pd(d + 4);
    re = _mm256_unpacklo_pd(a, b);
    im = _mm256_unpackhi_pd(a, b);
}

ZV_INLINE void store_run(Amp* p, __m256d re, __m256d im)
{
    double* d = reinterpret_cast<double*>(p);
    _mm256_storeu_pd(d, _mm256_unpacklo_pd(re, im));
    _mm256_storeu_pd(d + 4, _mm256_unpackhi_pd(re, im));
}

constexpr int kRunLane[4] = {0, 2, 1, 3}; // run element held by lane L

// Output vectors o0 .. o0+B-1, each lane the sum over columns c = 0 .. D-1 (ascending) of
// matrix(o, c) * input(c). Per lane: re = Re m Re v (rounded), im = Im m Re v (rounded), then
// re -= Im m Im v, im += Re m Im v; every later column adds re += Re m Re v, im += Im m Re v,
// re -= Im m Im v, im += Re m Im v, each a single fused multiply-add. Every kernel below uses this
// one routine, so the layout never changes a result bit. B blocks interleave to hide FMA latency.
template <std::size_t D, std::size_t B, class Mat, class Vec>
ZV_INLINE void multiply_block(std::size_t o0, const Mat& mat, const Vec& vec, __m256d* out_re,
                              __m256d* out_im)
{
    __m256d re[B], im[B];
    {
        __m256d vr, vi;
        vec(0, vr, vi);
        for (std::size_t b = 0; b < B; ++b) {
            __m256d mr, mi;
            mat(o0 + b, 0, mr, mi);
            re[b] = _mm256_mul_pd(mr, vr);
            im[b] = _mm256_mul_pd(mi, vr);
            re[b] = _mm256_fnmadd_pd(mi, vi, re[b]);
            im[b] = _mm256_fmadd_pd(mr, vi, im[b]);
        }
    }
    for (std::size_t c = 1; c < D; ++c) {
        __m256d vr, vi;
        vec(c, vr, vi);
        for (std::size_t b = 0; b < B; ++b) {
            __m256d mr, mi;
            mat(o0 + b, c, mr, mi);
            re[b] = _mm256_fmadd_pd(mr, vr, re[b]);
            im[b] = _mm256_fmadd_pd(mi, vr, im[b]);
            re[b] = _mm256_fnmadd_pd(mi, vi, re[b]);
            im[b] = _mm256_fmadd_pd(mr, vi, im[b]);
        }
    }
    for (std::size_t b = 0; b < B; ++b) {
        out_re[b] = re[b];
        out_im[b] = im[b];
    }
}

constexpr std::size_t block_of(std::size_t outputs) { return outputs < 4 ? outputs : 4; }

// Lane tables: per output vector o and column c, 4 real parts then 4 imaginary parts.
template <std::size_t K>
struct LaneTable {
    static constexpr std::size_t D = std::size_t(1) << K;
    alignas(32) double v[(D / 2) * D * 8];
};

// Lane table of the one-group kernel from the row-major matrix m (re, im interleaved).
template <std::size_t K>
void fill_one_group_table(const double* m, double* table)
{
    constexpr std::size_t D = std::size_t(1) << K;
    for (std::size_t p = 0; p < D / 4; ++p)
        for (std::size_t c = 0; c < D; ++c)
            for (std::size_t L = 0; L < 4; ++L) {
                const std::size_t r = 4 * p + std::size_t(kRunLane[L]);
                table[(p * D + c) * 8 + L] = m[2 * (r * D + c)];
                table[(p * D + c) * 8 + 4 + L] = m[2 * (r * D + c) + 1];
            }
}

// Lane table of the two-group kernel; low_is_zero when t_0 = 0 (else t_0 = 1).
template <std::size_t K>
void fill_two_group_table(const double* m, bool low_is_zero, double* table)
{
    constexpr std::size_t D = std::size_t(1) << K;
    for (std::size_t q = 0; q < D / 2; ++q)
        for (std::size_t c = 0; c < D; ++c)
            for (std::size_t L = 0; L < 4; ++L) {
                const std::size_t r = 2 * q + (low_is_zero ? (L >> 1) : (L & 1));
                table[(q * D + c) * 8 + L] = m[2 * (r * D + c)];
                table[(q * D + c) * 8 + 4 + L] = m[2 * (r * D + c) + 1];
            }
}

// Qubits 0 and 1 are targets t_0, t_1: one group per step, lane L of output vector p is row
// 4p + kRunLane[L], so each output vector is one run of the group.
template <std::size_t K, bool Prefetch = true>
ZV_INLINE void avx_matrix_one_group(const double* table, const std::size_t* t, std::uint64_t base, Amp* a)
{
    constexpr std::size_t D = std::size_t(1) << K;
    constexpr std::size_t B = block_of(D / 4);
    std::uint64_t o[D / 4];
    run_offsets<K, 2>(base, t, o);
    alignas(32) double in[2 * D];
    for (std::size_t q = 0; q < D; q += 4) {
        prefetch_ahead<Prefetch>(a + o[q / 4]);
        const double* src = reinterpret_cast<const double*>(a + o[q / 4]);
        _mm256_store_pd(in + 2 * q, _mm256_loadu_pd(src));
        _mm256_store_pd(in + 2 * q + 4, _mm256_loadu_pd(src + 4));
    }
    auto vec = [&](std::size_t c, __m256d& vr, __m256d& vi) {
        vr = _mm256_broadcast_sd(in + 2 * c);
        vi = _mm256_broadcast_sd(in + 2 * c + 1);
    };
    auto mat = [&](std::size_t p, std::size_t c, __m256d& mr, __m256d& mi) {
        const double* e = table + (p * D + c) * 8;
        mr = _mm256_load_pd(e);
        mi = _mm256_load_pd(e + 4);
    };
    for (std::size_t p0 = 0; p0 < D / 4; p0 += B) {
        __m256d re[B], im[B];
        multiply_block<D, B>(p0, mat, vec, re, im);
        for (std::size_t b = 0; b < B; ++b)
            store_run(a + o[p0 + b], re[b], im[b]);
    }
}

// Exactly one of qubits 0 and 1 is a target: groups g and g+1 per step. The run at offset[c]
// (c even) holds (g,c), (g,c+1), (g+1,c), (g+1,c+1) when t_0 = 0 and (g,c), (g+1,c), (g,c+1),
// (g+1,c+1) when t_0 = 1. Output vector q holds rows 2q, 2q+1 of both groups in the same order.
// Lanes: t_0 = 0: group L&1, row 2q + (L>>1); t_0 = 1: group L>>1, row 2q + (L&1).
template <std::size_t K, bool Prefetch = true>
ZV_INLINE void avx_matrix_two_groups(const double* table, const std::size_t* t, std::uint64_t base, Amp* a)
{
    constexpr std::size_t D = std::size_t(1) << K;
    constexpr std::size_t B = block_of(D / 2);
    std::uint64_t o[D / 2];
    run_offsets<K, 1>(base, t, o);
    __m256d in_re[D], in_im[D];
    if (t[0] == 0) {
        for (std::size_t c = 0; c < D; c += 2) {
            __m256d re, im;
            prefetch_ahead<Prefetch>(a + o[c / 2]);
            load_run(a + o[c / 2], re, im); // (g,c) (g+1,c) (g,c+1) (g+1,c+1)
            in_re[c] = _mm256_permute2f128_pd(re, re, 0x00);
            in_im[c] = _mm256_permute2f128_pd(im, im, 0x00);
            in_re[c + 1] = _mm256_permute2f128_pd(re, re, 0x11);
            in_im[c + 1] = _mm256_permute2f128_pd(im, im, 0x11);
        }
    } else {
        for (std::size_t c = 0; c < D; c += 2) {
            __m256d re, im;
            prefetch_ahead<Prefetch>(a + o[c / 2]);
            load_run(a + o[c / 2], re, im); // (g,c) (g,c+1) (g+1,c) (g+1,c+1)
            in_re[c] = _mm256_movedup_pd(re);
            in_im[c] = _mm256_movedup_pd(im);
            in_re[c + 1] = _mm256_permute_pd(re, 0xF);
            in_im[c + 1] = _mm256_permute_pd(im, 0xF);
        }
    }
    auto vec = [&](std::size_t c, __m256d& vr, __m256d& vi) {
        vr = in_re[c];
        vi = in_im[c];
    };
    auto mat = [&](std::size_t q, std::size_t c, __m256d& mr, __m256d& mi) {
        const double* e = table + (q * D + c) * 8;
        mr = _mm256_load_pd(e);
        mi = _mm256_load_pd(e + 4);
    };
    for (std::size_t q0 = 0; q0 < D / 2; q0 += B) {
        __m256d re[B], im[B];
        multiply_block<D, B>(q0, mat, vec, re, im);
        for (std::size_t b = 0; b < B; ++b)
            store_run(a + o[q0 + b], re[b], im[b]);
    }
}

// Neither qubit 0 nor 1 is a target: groups g .. g+3 per step, one group per lane; every row is
// one run and every matrix entry is broadcast.
template <std::size_t K, bool Prefetch = true>
ZV_INLINE void avx_matrix_four_groups(const double* m, const std::size_t* t, std::uint64_t base, Amp* a)
{
    constexpr std::size_t D = std::size_t(1) << K;
    // With 8 rows all of them at once: twice the independent sums a block of 4 gives, which an
    // 8-column product needs to keep both multiply-add units busy; 16 rows would spill.
    constexpr std::size_t B = D == 8 ? 8 : block_of(D);
    std::uint64_t o[D];
    run_offsets<K, 0>(base, t, o);
    __m256d in_re[D], in_im[D];
    for (std::size_t c = 0; c < D; ++c) {
        prefetch_ahead<Prefetch>(a + o[c]);
        load_run(a + o[c], in_re[c], in_im[c]);
    }
    auto vec = [&](std::size_t c, __m256d& vr, __m256d& vi) {
        vr = in_re[c];
        vi = in_im[c];
    };
    auto mat = [&](std::size_t r, std::size_t c, __m256d& mr, __m256d& mi) {
        const double* e = m + 2 * (r * D + c);
        mr = _mm256_broadcast_sd(e);
        mi = _mm256_broadcast_sd(e + 1);
    };
    for (std::size_t r0 = 0; r0 < D; r0 += B) {
        __m256d re[B], im[B];
        multiply_block<D, B>(r0, mat, vec, re, im);
        for (std::size_t b = 0; b < B; ++b)
            store_run(a + o[r0 + b], re[b], im[b]);
    }
}

} // namespace
} // namespace Zorvath
