// The instructions of a sum in fixed blocks (ordered_sums, the same bits whatever the team)
// against a plain loop with one running sum, on one thread: the weights of a measurement
// (both outcomes' squared norms in one pass), the norm of a state, and an X/Y Pauli term's
// expectation. Instruction counts do not depend on the load:
//
//   valgrind --tool=callgrind --callgrind-out-file=/dev/null --toggle-collect='sum_*' \
//       build/<dir>/bench/bench_ordered_sum 14 20
//
// and the lines "sum_..." of callgrind_annotate, or, with --tool=cachegrind, the totals per
// variant (one variant a run: bench_ordered_sum 14 20 weights_plain). Without valgrind it
// prints each variant's median time per call.
//
//   bench_ordered_sum [qubits=14] [calls=20] [variant ...]
#include <algorithm>
#include <array>
#include <chrono>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Core/Platform/OrderedSum.hpp"
#include "Variational/PauliSum.hpp"

namespace {

using namespace Zorvath;
using cd = std::complex<double>;

std::uint64_t insert_zero(std::uint64_t x, size_t t)
{
    return ((x >> t) << (t + 1)) | (x & ((std::uint64_t(1) << t) - 1));
}

// The weights of outcomes 0 and 1 of qubit q, as a measurement takes them.
__attribute__((noinline)) std::array<double, 2> sum_weights_plain(const cd* a, std::int64_t half, size_t q)
{
    const std::uint64_t d = std::uint64_t(1) << q;
    double p0 = 0.0, p1 = 0.0;
    for (std::int64_t i = 0; i < half; ++i) {
        const std::uint64_t b = insert_zero(std::uint64_t(i), q);
        p0 += std::norm(a[b]);
        p1 += std::norm(a[b + d]);
    }
    return {p0, p1};
}

__attribute__((noinline)) std::array<double, 2> sum_weights_ordered(const cd* a, std::int64_t half, size_t q)
{
    const std::uint64_t d = std::uint64_t(1) << q;
    return ordered_sums<2>(half, 1, [&](std::int64_t i, std::array<double, 2>& acc) {
        const std::uint64_t b = insert_zero(std::uint64_t(i), q);
        acc[0] += std::norm(a[b]);
        acc[1] += std::norm(a[b + d]);
    });
}

__attribute__((noinline)) double sum_norm_plain(const cd* a, std::int64_t len)
{
    double s = 0.0;
    for (std::int64_t i = 0; i < len; ++i)
        s += std::norm(a[i]);
    return s;
}

__attribute__((noinline)) double sum_norm_ordered(const cd* a, std::int64_t len)
{
    return ordered_sum(len, 1, [&](std::int64_t i, double& acc) { acc += std::norm(a[i]); });
}

// Re <psi| X_a Y_b |psi> of a two-letter term (one Y: the imaginary parts of the pairs' products).
__attribute__((noinline)) double sum_pairs_plain(const Amplitudes& psi, const PauliMasks& m, cd w)
{
    double acc = 0.0;
    const std::int64_t pairs = std::int64_t(psi.size() / 2);
    for (std::int64_t i = 0; i < pairs; ++i) {
        const std::uint64_t y0 = pauli_pair_index(std::uint64_t(i), m.top);
        const cd u = psi[y0], v = psi[y0 ^ m.flip];
        acc += pauli_sign(y0, m.phase) * (u.real() * v.imag() - u.imag() * v.real());
    }
    return -2.0 * w.imag() * acc;
}

__attribute__((noinline)) double sum_pairs_ordered(const Amplitudes& psi, const PauliMasks& m, cd w)
{
    return pauli_pairs_expectation(psi, m, w, SumTeam{});
}

const char* const kVariants[] = {"weights_plain", "weights_ordered", "norm_plain", "norm_ordered",
                                 "pairs_plain",   "pairs_ordered"};

} // namespace

int main(int argc, char** argv)
{
    const size_t n = argc > 1 ? size_t(std::atoi(argv[1])) : 14;
    const int calls = argc > 2 ? std::atoi(argv[2]) : 20;
    std::vector<std::string> variants(argv + std::min(argc, 3), argv + argc);
    if (variants.empty())
        variants.assign(std::begin(kVariants), std::end(kVariants));
    if (n < 2 || n > 30 || calls < 1) {
        std::fprintf(stderr, "usage: bench_ordered_sum [qubits 2..30] [calls] [variant ...]\n");
        return 2;
    }
    Amplitudes psi(size_t(1) << n);
    std::mt19937_64 rng(n);
    std::normal_distribution<double> normal;
    for (cd& x : psi)
        x = cd(normal(rng), normal(rng));
    PauliTerm term;
    term.letters = {{0, 1}, {n / 3, 2}}; // X0 Y(n/3)
    const PauliMasks m = pauli_masks(term);
    const cd w(0.0, -1.0); // (-i)^1 for one Y
    const std::int64_t half = std::int64_t(psi.size() / 2);
    for (const std::string& v : variants) {
        std::vector<double> times;
        double checksum = 0.0;
        for (int c = 0; c < calls; ++c) {
            const size_t q = size_t(c) % n;
            const auto t0 = std::chrono::steady_clock::now();
            if (v == "weights_plain") {
                const auto s = sum_weights_plain(psi.data(), half, q);
                checksum += s[0] - s[1];
            } else if (v == "weights_ordered") {
                const auto s = sum_weights_ordered(psi.data(), half, q);
                checksum += s[0] - s[1];
            } else if (v == "norm_plain") {
                checksum += sum_norm_plain(psi.data(), std::int64_t(psi.size()));
            } else if (v == "norm_ordered") {
                checksum += sum_norm_ordered(psi.data(), std::int64_t(psi.size()));
            } else if (v == "pairs_plain") {
                checksum += sum_pairs_plain(psi, m, w);
            } else if (v == "pairs_ordered") {
                checksum += sum_pairs_ordered(psi, m, w);
            } else {
                std::fprintf(stderr, "unknown variant %s\n", v.c_str());
                return 2;
            }
            times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        std::sort(times.begin(), times.end());
        std::printf("%-16s %2zu qubits: median %8.2f us a call (checksum %.17g)\n", v.c_str(), n,
                    1e6 * times[times.size() / 2], checksum);
    }
    return 0;
}
