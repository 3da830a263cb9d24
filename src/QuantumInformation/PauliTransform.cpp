// The Pauli-basis change as a per-qubit butterfly and an index interleaving (see the header).
#include "QuantumInformation/PauliTransform.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <omp.h>

#include "Core/Platform/KernelThreads.hpp"

namespace Zorvath {
namespace QuantumInformation {
namespace pauli_transform {

namespace {

using cd = std::complex<double>;

inline cd times_i(const cd& z) { return cd(-z.imag(), z.real()); }

bool forward(Kind kind) { return kind == Kind::B || kind == Kind::CONJ_B; }

// The index interleaving: bit j of x goes to bit 2j, bit q + j to bit 2j + 1.
std::vector<std::uint32_t> interleaving(std::uint64_t q)
{
    const std::uint64_t n = std::uint64_t(1) << (2 * q);
    std::vector<std::uint32_t> p(n);
    for (std::uint64_t x = 0; x < n; ++x) {
        std::uint64_t y = 0;
        for (std::uint64_t j = 0; j < q; ++j) {
            y |= ((x >> j) & 1u) << (2 * j);
            y |= ((x >> (q + j)) & 1u) << (2 * j + 1);
        }
        p[x] = static_cast<std::uint32_t>(y);
    }
    return p;
}

// For each destination y, the source index: forward kinds place x at P(x), the others read
// P(y) into y.
std::vector<std::uint32_t> sources(std::uint64_t q, Kind kind)
{
    std::vector<std::uint32_t> p = interleaving(q);
    if (!forward(kind))
        return p;
    std::vector<std::uint32_t> inverse(p.size());
    for (std::uint32_t x = 0; x < p.size(); ++x)
        inverse[p[x]] = x;
    return inverse;
}

// One butterfly on the four values at positions (hi, lo) = 00, 01, 10, 11.
inline void butterfly(cd& v0, cd& v1, cd& v2, cd& v3, Kind kind)
{
    const cd a0 = v0, a1 = v1, a2 = v2, a3 = v3;
    switch (kind) {
    case Kind::B: // I, X, Y, Z rows of B_1
        v0 = a0 + a3;
        v1 = a1 + a2;
        v2 = times_i(a2 - a1);
        v3 = a0 - a3;
        break;
    case Kind::CONJ_B:
        v0 = a0 + a3;
        v1 = a1 + a2;
        v2 = times_i(a1 - a2);
        v3 = a0 - a3;
        break;
    case Kind::B_ADJOINT: // inputs I, X, Y, Z; rows I + Z, X + iY, X - iY, I - Z
        v0 = a0 + a3;
        v1 = a1 + times_i(a2);
        v2 = a1 - times_i(a2);
        v3 = a0 - a3;
        break;
    case Kind::B_TRANSPOSE: // rows I + Z, X - iY, X + iY, I - Z
        v0 = a0 + a3;
        v1 = a1 - times_i(a2);
        v2 = a1 + times_i(a2);
        v3 = a0 - a3;
        break;
    }
}

// Butterflies of every qubit on one vector of length 4^q (stride 1).
void butterflies(cd* v, std::uint64_t q, Kind kind)
{
    const std::uint64_t n = std::uint64_t(1) << (2 * q);
    for (std::uint64_t j = 0; j < q; ++j) {
        const std::uint64_t lo = std::uint64_t(1) << j;
        const std::uint64_t hi = std::uint64_t(1) << (q + j);
        for (std::uint64_t a = 0; a < n; a += 2 * hi)
            for (std::uint64_t b = a; b < a + hi; b += 2 * lo)
                for (std::uint64_t x = b; x < b + lo; ++x)
                    butterfly(v[x], v[x + lo], v[x + hi], v[x + hi + lo], kind);
    }
}

} // namespace

int channel_threads(std::uint64_t entries)
{
    constexpr std::uint64_t kParallelEntries = std::uint64_t(1) << 22;
    constexpr int kMaxThreads = 4;
    if (entries < kParallelEntries)
        return 1;
    return narrowed_team(kernel_threads(entries / 1024), kMaxThreads);
}

void on_columns(cd* a, std::uint64_t rows, std::uint64_t cols, std::uint64_t q, Kind kind, double factor)
{
    const std::vector<std::uint32_t> src = sources(q, kind);
    const int threads = channel_threads(rows * cols);
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
        std::vector<cd> tmp(rows);
#pragma omp for schedule(dynamic, 16)
        for (std::int64_t c = 0; c < static_cast<std::int64_t>(cols); ++c) {
            cd* v = a + static_cast<std::uint64_t>(c) * rows;
            // The permutation (before the butterflies or after them) also applies the factor.
            if (!forward(kind)) {
                for (std::uint64_t y = 0; y < rows; ++y)
                    tmp[y] = v[src[y]] * factor;
                std::copy(tmp.begin(), tmp.end(), v);
            }
            butterflies(v, q, kind);
            if (forward(kind)) {
                for (std::uint64_t y = 0; y < rows; ++y)
                    tmp[y] = v[src[y]] * factor;
                std::copy(tmp.begin(), tmp.end(), v);
            }
        }
    }
}

namespace {

// Column y of `a` becomes the former column src[y]: the permutation's cycles, found first,
// are followed in parallel, each thread with one spare column.
void permute_columns(cd* a, std::uint64_t rows, const std::vector<std::uint32_t>& src)
{
    std::vector<std::uint32_t> starts;
    {
        std::vector<bool> seen(src.size(), false);
        for (std::uint32_t s = 0; s < src.size(); ++s) {
            if (seen[s] || src[s] == s)
                continue;
            starts.push_back(s);
            for (std::uint32_t y = s; !seen[y]; y = src[y])
                seen[y] = true;
        }
    }
    const auto column = [&](std::uint64_t k) { return a + k * rows; };
    const int threads = channel_threads(rows * src.size());
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
        std::vector<cd> tmp(rows);
#pragma omp for schedule(dynamic)
        for (std::int64_t t = 0; t < static_cast<std::int64_t>(starts.size()); ++t) {
            const std::uint64_t s = starts[std::size_t(t)];
            std::copy(column(s), column(s) + rows, tmp.begin());
            std::uint64_t y = s;
            for (;;) {
                const std::uint64_t z = src[y];
                if (z == s) {
                    std::copy(tmp.begin(), tmp.end(), column(y));
                    break;
                }
                std::copy(column(z), column(z) + rows, column(y));
                y = z;
            }
        }
    }
}

} // namespace

void on_rows(cd* a, std::uint64_t rows, std::uint64_t cols, std::uint64_t q, Kind kind)
{
    const std::vector<std::uint32_t> src = sources(q, kind);
    if (!forward(kind))
        permute_columns(a, rows, src);
    const int threads = channel_threads(rows * cols);
    // Rows are independent: each thread takes a range of rows through every butterfly.
    constexpr std::uint64_t kRowChunk = 16; // 256 bytes of each column: the chunk stays in cache
    const std::int64_t chunks = static_cast<std::int64_t>((rows + kRowChunk - 1) / kRowChunk);
#pragma omp parallel for num_threads(threads) if (threads > 1) schedule(dynamic)
    for (std::int64_t chunk = 0; chunk < chunks; ++chunk) {
        const std::uint64_t r0 = static_cast<std::uint64_t>(chunk) * kRowChunk;
        const std::uint64_t r1 = std::min(rows, r0 + kRowChunk);
        for (std::uint64_t j = 0; j < q; ++j) {
            const std::uint64_t lo = std::uint64_t(1) << j;
            const std::uint64_t hi = std::uint64_t(1) << (q + j);
            for (std::uint64_t base = 0; base < cols; base += 2 * hi)
                for (std::uint64_t b = base; b < base + hi; b += 2 * lo)
                    for (std::uint64_t x = b; x < b + lo; ++x) {
                        cd* c0 = a + x * rows;
                        cd* c1 = a + (x + lo) * rows;
                        cd* c2 = a + (x + hi) * rows;
                        cd* c3 = a + (x + hi + lo) * rows;
                        for (std::uint64_t r = r0; r < r1; ++r)
                            butterfly(c0[r], c1[r], c2[r], c3[r], kind);
                    }
        }
    }
    if (forward(kind))
        permute_columns(a, rows, src);
}

void to_pauli_in_place(cd* a, std::uint64_t q)
{
    const std::uint64_t side = std::uint64_t(1) << (2 * q);
    on_columns(a, side, side, q, Kind::B, 1.0 / std::pow(2.0, static_cast<double>(q)));
    on_rows(a, side, side, q, Kind::CONJ_B);
}

void from_pauli_in_place(cd* a, std::uint64_t q)
{
    const std::uint64_t side = std::uint64_t(1) << (2 * q);
    on_columns(a, side, side, q, Kind::B_ADJOINT, 1.0 / std::pow(2.0, static_cast<double>(q)));
    on_rows(a, side, side, q, Kind::B_TRANSPOSE);
}

} // namespace pauli_transform
} // namespace QuantumInformation
} // namespace Zorvath
