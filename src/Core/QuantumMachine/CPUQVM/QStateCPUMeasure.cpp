// Measurement of one qubit with collapse.
#include "Core/QuantumMachine/CPUQVM/QStateCPU.hpp"

#include <array>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <omp.h>

#include "Core/Platform/OrderedSum.hpp"
#include "Core/QuantumMachine/CPUQVM/KernelLoops.hpp"
#include "Core/QuantumMachine/RandomEngine.hpp"
#include "Core/QuantumMachine/StateWeights.hpp"
#include "Core/QuantumMachine/WeightedChoice.hpp"

namespace Zorvath {

using kernel::amp_t;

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
        const std::array<double, 2> w =
            ordered_sums<2>(half, nt, [&](std::int64_t i, std::array<double, 2>& acc) {
                const std::uint64_t b = kernel::insert_zero(std::uint64_t(i), q);
                acc[0] += std::norm(a[b]);
                acc[1] += std::norm(a[b + d]);
            });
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
