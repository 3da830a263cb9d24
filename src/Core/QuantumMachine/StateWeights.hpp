#pragma once
// Outcome weights (sums of squared magnitudes) that neither overflow nor underflow, for every
// backend's measurements, shot sampling and Kraus choices. A state need not be normalised: a
// plain sum of squares turns amplitudes of 1e160 into infinite weights and amplitudes of
// 1e-170 into zero ones. The plain sum is kept (bit for bit) in the usual range; outside it
// the amplitudes are scaled by the power of two of the largest magnitude, which is exact and
// leaves every ratio of weights as it is. A state holding NaN or infinity has no weights.
// Header only: the GPU engine uses it without the simulator's library.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "Core/QuantumMachine/WeightedChoice.hpp"

namespace Zorvath {

// Below this a plain sum of squares may hold squares that lost digits (or vanished): with
// fewer than 2^64 amplitudes the largest square is then below 1e-250 / 2^64, far above the
// smallest normal double, so sums above it lose nothing of weight.
inline constexpr double kPlainWeightFloor = 1e-250;

// Whether a plain sum of squares `total` can be used as it is.
inline bool plain_weights_usable(double total) { return std::isfinite(total) && total >= kPlainWeightFloor; }

// e such that 2^-e brings the largest real or imaginary magnitude into [0.5, 1) (0 for an
// all-zero state). Throws std::runtime_error(non_finite_state_message(where)) when an
// amplitude is NaN or infinite.
inline int largest_amplitude_exponent(const std::complex<double>* a, std::uint64_t len, const std::string& where)
{
    double largest = 0.0;
    bool finite = true;
    for (std::uint64_t i = 0; i < len; ++i) {
        const double re = a[i].real(), im = a[i].imag();
        finite = finite && std::isfinite(re) && std::isfinite(im);
        largest = std::max(largest, std::max(std::abs(re), std::abs(im)));
    }
    if (!finite)
        throw std::runtime_error(non_finite_state_message(where));
    int e = 0;
    if (largest > 0.0)
        std::frexp(largest, &e);
    return e;
}

// Whether any amplitude is NaN or infinite.
inline bool holds_non_finite(const std::complex<double>* a, std::uint64_t len)
{
    for (std::uint64_t i = 0; i < len; ++i)
        if (!std::isfinite(a[i].real()) || !std::isfinite(a[i].imag()))
            return true;
    return false;
}

// |a|^2 of 2^-e a, exact scaling (std::ldexp also reaches subnormal magnitudes).
inline double scaled_norm2(const std::complex<double>& a, int e)
{
    const double re = std::ldexp(a.real(), -e), im = std::ldexp(a.imag(), -e);
    return re * re + im * im;
}

// a *= 2^-e for every amplitude, exact unless an amplitude falls below the smallest double.
inline void scale_amplitudes(std::complex<double>* a, std::int64_t len, int e, int threads)
{
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::int64_t i = 0; i < len; ++i)
        a[i] = {std::ldexp(a[i].real(), -e), std::ldexp(a[i].imag(), -e)};
}

} // namespace Zorvath
