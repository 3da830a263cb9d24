#pragma once
// Euclidean norms that neither overflow nor underflow. A plain sum of squares turns
// amplitudes of 1e200 into an infinite norm and amplitudes of 1e-200 into a zero one. In the
// usual range the plain sum is kept (bit for bit); only when it is not finite or so small
// that squares may have lost digits, the values are summed again scaled by the power of two
// of the largest magnitude, as careful BLAS norms do. NaN gives NaN, an infinite value
// infinity.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace Zorvath {
namespace QuantumInformation {

namespace scaled_norm_detail {

// Calls f on the real components of a value (both parts of a complex number).
template <class F>
void components(double x, F&& f)
{
    f(x);
}

template <class F>
void components(const std::complex<double>& z, F&& f)
{
    f(z.real());
    f(z.imag());
}

// Below this a plain sum of squares may hold squares that lost digits (or vanished): with
// fewer than 2^64 values, the largest square is then below 1e-250 / 2^64, far above the
// smallest normal double, so sums above it lose nothing of weight.
inline constexpr double kPlainSumFloor = 1e-250;

} // namespace scaled_norm_detail

// sqrt(sum |v|^2) over the values that `produce` hands out: produce(f) must call f(v) for
// every value v (double or std::complex<double>), the same values each time it is called;
// it is called once, or twice when the plain sum is out of range.
template <class Produce>
double scaled_norm(Produce&& produce)
{
    using namespace scaled_norm_detail;
    double plain = 0.0;
    produce([&](const auto& v) { components(v, [&](double x) { plain += x * x; }); });
    if (std::isfinite(plain) && plain >= kPlainSumFloor)
        return std::sqrt(plain);
    if (std::isnan(plain))
        return plain;
    double largest = 0.0;
    bool nan = false;
    produce([&](const auto& v) {
        components(v, [&](double x) {
            if (std::isnan(x))
                nan = true;
            largest = std::max(largest, std::abs(x));
        });
    });
    if (nan)
        return std::numeric_limits<double>::quiet_NaN();
    if (largest == 0.0 || std::isinf(largest))
        return largest;
    // 2^-e brings the largest magnitude into [0.5, 1): exact scaling, sum at most 2n.
    int e = 0;
    std::frexp(largest, &e);
    double sum = 0.0;
    produce([&](const auto& v) {
        components(v, [&](double x) {
            const double y = std::ldexp(x, -e);
            sum += y * y;
        });
    });
    return std::ldexp(std::sqrt(sum), e);
}

// The norm of n contiguous values.
template <class T>
double scaled_norm(const T* values, std::uint64_t n)
{
    return scaled_norm([&](auto&& f) {
        for (std::uint64_t i = 0; i < n; ++i)
            f(values[i]);
    });
}

} // namespace QuantumInformation
} // namespace Zorvath
