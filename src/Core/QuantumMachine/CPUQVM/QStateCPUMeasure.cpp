// Measurement of one qubit with collapse.
#include "Core/QuantumMachine/CPUQVM/QStateCPU.hpp"

#include <array>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <emmintrin.h>
#include <omp.h>

#include "Core/Platform/OrderedSum.hpp"
#include "Core/QuantumMachine/CPUQVM/KernelLoops.hpp"
#include "Core/QuantumMachine/RandomEngine.hpp"
#include "Core/QuantumMachine/StateWeights.hpp"
#include "Core/QuantumMachine/WeightedChoice.hpp"

namespace Zorvath {

using kernel::amp_t;

namespace {

// The weights of 0 and 1 of qubit q (q >= 2) over the items [begin, end) of a block of the
// ordered sum (begin and end multiples of 4): four items run over four neighbouring
// amplitudes, so each lane of the sum is one slot of a pair of registers. The same
// additions in the same order as the ordered sum's lanes (a norm is re*re + im*im), two
// items at a time, over contiguous memory.
std::array<double, 2> weights_of_block(const amp_t* a, std::uint64_t q, std::int64_t begin, std::int64_t end)
{
    const std::uint64_t d = std::uint64_t(1) << q;
    __m128d z01 = _mm_setzero_pd(), z23 = _mm_setzero_pd(), o01 = _mm_setzero_pd(), o23 = _mm_setzero_pd();
    const auto norms = [](const double* x, __m128d& n01, __m128d& n23) {
        const __m128d s0 = _mm_mul_pd(_mm_loadu_pd(x), _mm_loadu_pd(x));
        const __m128d s1 = _mm_mul_pd(_mm_loadu_pd(x + 2), _mm_loadu_pd(x + 2));
        const __m128d s2 = _mm_mul_pd(_mm_loadu_pd(x + 4), _mm_loadu_pd(x + 4));
        const __m128d s3 = _mm_mul_pd(_mm_loadu_pd(x + 6), _mm_loadu_pd(x + 6));
        n01 = _mm_add_pd(_mm_unpacklo_pd(s0, s1), _mm_unpackhi_pd(s0, s1));
        n23 = _mm_add_pd(_mm_unpacklo_pd(s2, s3), _mm_unpackhi_pd(s2, s3));
    };
    for (std::int64_t i = begin; i < end; i += 4) {
        const amp_t* x = a + kernel::insert_zero(std::uint64_t(i), q);
        __m128d n01, n23;
        norms(reinterpret_cast<const double*>(x), n01, n23);
        z01 = _mm_add_pd(z01, n01);
        z23 = _mm_add_pd(z23, n23);
        norms(reinterpret_cast<const double*>(x + d), n01, n23);
        o01 = _mm_add_pd(o01, n01);
        o23 = _mm_add_pd(o23, n23);
    }
    const auto lanes = [](__m128d l01, __m128d l23) {
        return (_mm_cvtsd_f64(l01) + _mm_cvtsd_f64(_mm_unpackhi_pd(l01, l01))) +
               (_mm_cvtsd_f64(l23) + _mm_cvtsd_f64(_mm_unpackhi_pd(l23, l23)));
    };
    return {lanes(z01, z23), lanes(o01, o23)};
}

} // namespace

bool QStateCPU<double>::measure_qubit(std::uint64_t q)
{
    const std::int64_t half = std::int64_t(std::uint64_t(1) << (qubit_count - 1));
    const std::uint64_t d = std::uint64_t(1) << q;
    amp_t* a = amplitudes.data();

    // Both weights in one pass: the state need not be normalised (a projector may have
    // removed part of it), so the weight of 1 is not taken as 1 - p0.
    double p0 = 0.0, p1 = 0.0;
    const int nt = kernel::loop_threads(std::uint64_t(half));
    auto weigh = [&] {
        // Summed in fixed blocks, so the weights are the same whatever the team (no reduction
        // clause either: a reduction of two variables takes the OpenMP runtime's process-wide
        // lock, which a fork by another thread could copy held).
        const auto add = [&](std::int64_t i, std::array<double, 2>& acc) {
            const std::uint64_t b = kernel::insert_zero(std::uint64_t(i), q);
            acc[0] += std::norm(a[b]);
            acc[1] += std::norm(a[b + d]);
        };
        // From qubit 2 on, four items are four neighbouring amplitudes (blocks start at
        // multiples of 4, and from kOrderedSumShort items on the count is one too).
        const std::array<double, 2> w =
            q >= 2 && half >= kOrderedSumShort
                ? ordered_block_totals<2>(half, nt,
                                          [&](std::int64_t begin, std::int64_t end) {
                                              return weights_of_block(a, q, begin, end);
                                          })
                : ordered_sums<2>(half, nt, add);
        p0 = w[0];
        p1 = w[1];
    };
    weigh();
    // Squares that overflow (or underflow) would pick an outcome regardless of the state:
    // the state is scaled by a power of two first (the collapse renormalises it anyway), and
    // a state holding NaN or infinity is refused as it is.
    if (!plain_weights_usable(p0 + p1)) {
        const std::uint64_t len = std::uint64_t(half) * 2;
        const int e = largest_amplitude_exponent(a, len, "measure_qubit");
        if (e != 0) {
            scale_amplitudes(a, std::int64_t(len), e, kernel::loop_threads(len));
            weigh();
        }
    }

    // The outcome in proportion to the weights, never one of weight zero; the kept half is
    // renormalised by its own weight.
    const std::array<double, 2> weights{p0, p1};
    const size_t k = weighted_choice(weights, uniform_unit(thread_random_engine()));
    if (k == weights.size())
        throw std::runtime_error(no_measure_outcome_message(q, p0 + p1));
    const bool one = k == 1;
    const double scale = 1.0 / std::sqrt(weights[k]);
    // The amplitudes of the outcome kept are rescaled, the others cleared.
    amp_t* const kept = one ? a + d : a;
    amp_t* const cleared = one ? a : a + d;
    for_chunks(std::uint64_t(half), nt, [&](std::uint64_t begin, std::uint64_t end, int) {
        for (std::uint64_t i = begin; i < end; ++i) {
            const std::uint64_t b = kernel::insert_zero(i, q);
            cleared[b] = 0.0;
            kept[b] *= scale;
        }
    });
    return one;
}

} // namespace Zorvath
