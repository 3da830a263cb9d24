// AVX2/FMA dense kernels on 3, 4 and 5 targets against scalar references built from the
// definition of a k-target gate (qubit 0 is the least significant bit; the smallest target is
// bit 0 of the matrix index).
#include "Core/Platform/CpuFeatures.hpp"
#include "Core/QuantumMachine/CPUQVM/MatrixKernelsAvx2.hpp"
#include "Core/QuantumMachine/CPUQVM/QStateCPU.hpp"
#include "TestUtil.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace {

using Zorvath::apply_matrix_avx;
using cd = std::complex<double>;
using Amps = std::vector<cd>;

void run_avx(Amps& state, std::vector<size_t>& targets, const Amps& m, size_t n)
{
    switch (targets.size()) {
    case 3: apply_matrix_avx<3>(state.data(), targets.data(), m.data(), n); break;
    case 4: apply_matrix_avx<4>(state.data(), targets.data(), m.data(), n); break;
    case 5: apply_matrix_avx<5>(state.data(), targets.data(), m.data(), n); break;
    default: FAIL() << "unsupported target count";
    }
}

// out[i] = sum_c M[j(i)][c] * in[i with its target bits replaced by c], j(i) = the target bits of i
// read in ascending target order. `fused` selects the accumulation of the vectorised kernels:
// re = Re m Re v, im = Im m Re v (rounded products of column 0), then re -= Im m Im v,
// im += Re m Im v, and for each later column re += Re m Re v, im += Im m Re v, re -= Im m Im v,
// im += Re m Im v, each one std::fma. Otherwise plain complex products summed in column order.
Amps reference(const Amps& in, std::vector<size_t> targets, const Amps& m, bool fused)
{
    std::sort(targets.begin(), targets.end());
    const size_t k = targets.size(), d = size_t(1) << k;
    std::uint64_t tmask = 0;
    for (size_t t : targets)
        tmask |= std::uint64_t(1) << t;
    Amps out(in.size());
    for (std::uint64_t i = 0; i < in.size(); ++i) {
        size_t row = 0;
        for (size_t b = 0; b < k; ++b)
            row |= size_t((i >> targets[b]) & 1) << b;
        const std::uint64_t rest = i & ~tmask;
        double re = 0, im = 0;
        cd sum = 0;
        for (size_t c = 0; c < d; ++c) {
            std::uint64_t src = rest;
            for (size_t b = 0; b < k; ++b)
                src |= std::uint64_t((c >> b) & 1) << targets[b];
            const cd e = m[row * d + c], v = in[src];
            if (!fused) {
                sum += e * v;
                continue;
            }
            if (c == 0) {
                re = e.real() * v.real();
                im = e.imag() * v.real();
            } else {
                re = std::fma(e.real(), v.real(), re);
                im = std::fma(e.imag(), v.real(), im);
            }
            re = std::fma(-e.imag(), v.imag(), re);
            im = std::fma(e.real(), v.imag(), im);
        }
        out[i] = fused ? cd(re, im) : sum;
    }
    return out;
}

Amps to_amps(const Eigen::VectorXcd& v) { return Amps(v.data(), v.data() + v.size()); }

Amps row_major(const Eigen::MatrixXcd& u)
{
    Amps m;
    for (Eigen::Index r = 0; r < u.rows(); ++r)
        for (Eigen::Index c = 0; c < u.cols(); ++c)
            m.push_back(u(r, c));
    return m;
}

bool bitwise_equal(const Amps& a, const Amps& b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const cd& x, const cd& y) {
               return x.real() == y.real() && x.imag() == y.imag();
           });
}

// Where the two lowest qubits lie relative to the targets: this picks the kernel layout.
enum class Layout { Both, OnlyQubit0, OnlyQubit1, Neither };

// Shuffled targets of the given layout on n qubits, the highest qubit always among them;
// empty when n is too small for the layout.
std::vector<size_t> make_targets(size_t k, Layout layout, size_t n, std::mt19937_64& rng)
{
    std::vector<size_t> t;
    if (layout == Layout::Both)
        t = {0, 1};
    else if (layout == Layout::OnlyQubit0)
        t = {0};
    else if (layout == Layout::OnlyQubit1)
        t = {1};
    const size_t free_needed = k - t.size();
    if (n < 2 + free_needed)
        return {};
    std::vector<size_t> pool(n - 3); // qubits 2 .. n-2
    std::iota(pool.begin(), pool.end(), size_t(2));
    std::shuffle(pool.begin(), pool.end(), rng);
    t.push_back(n - 1);
    t.insert(t.end(), pool.begin(), pool.begin() + long(free_needed - 1));
    std::shuffle(t.begin(), t.end(), rng);
    return t;
}

struct Case {
    size_t k;
    Layout layout;
};

void PrintTo(const Case& c, std::ostream* os) { *os << "K=" << c.k << " layout=" << int(c.layout); }

class AvxMatrixKernel : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        if (!Zorvath::cpu_supports_avx2_fma())
            GTEST_SKIP() << "processor without AVX2/FMA";
    }
};

// n from k to k + 11 crosses the 512-group threshold of the thread rule.
TEST_P(AvxMatrixKernel, MatchesFusedReferenceBitForBitAndGenericWithinRounding)
{
    const auto [k, layout] = GetParam();
    int tested = 0;
    for (size_t n = k; n <= k + 11; ++n) {
        std::mt19937_64 rng(1000 * k + 10 * n + size_t(layout));
        SCOPED_TRACE(::testing::Message() << "n=" << n);
        std::vector<size_t> targets = make_targets(k, layout, n, rng);
        if (targets.empty())
            continue;
        const Amps m = row_major(zv_test::random_unitary(1 << k, rng));
        const Amps in = to_amps(zv_test::random_state(int(n), rng));
        const Amps fused = reference(in, targets, m, true);
        const Amps generic = reference(in, targets, m, false);

        Amps state = in;
        std::vector<size_t> sorted = targets;
        std::sort(sorted.begin(), sorted.end());
        run_avx(state, targets, m, n);
        EXPECT_EQ(targets, sorted) << "targets are sorted in place";
        EXPECT_TRUE(bitwise_equal(state, fused));

        double max_in = 0, max_diff = 0;
        for (size_t i = 0; i < in.size(); ++i) {
            max_in = std::max(max_in, std::abs(in[i]));
            max_diff = std::max(max_diff, std::abs(state[i] - generic[i]));
        }
        // |M| <= 1 entrywise; 2^k terms of at most max_in, each a few roundings.
        EXPECT_LE(max_diff, 8.0 * double(1 << k) * std::numeric_limits<double>::epsilon() * max_in);
        ++tested;
    }
    EXPECT_GE(tested, 10);
}

// The same groups, placed under targets of each layout by a qubit permutation, give the same bits.
TEST_P(AvxMatrixKernel, LayoutNeverChangesAResultBit)
{
    const auto [k, layout] = GetParam();
    const size_t n = k + 6;
    std::mt19937_64 rng(77 + k);
    const Amps m = row_major(zv_test::random_unitary(1 << k, rng));
    const Amps in = to_amps(zv_test::random_state(int(n), rng));

    // Reference placement: the gate on the top qubits n-k .. n-1 (four-group layout).
    std::vector<size_t> ref_targets(k);
    std::iota(ref_targets.begin(), ref_targets.end(), n - k);
    Amps expected = in;
    run_avx(expected, ref_targets, m, n);

    // perm[q] = where qubit q of the reference placement goes; targets keep their ascending order.
    std::vector<size_t> targets = make_targets(k, layout, n, rng);
    std::sort(targets.begin(), targets.end());
    std::vector<size_t> perm(n), others;
    for (size_t q = 0; q < n; ++q)
        if (std::find(targets.begin(), targets.end(), q) == targets.end())
            others.push_back(q);
    std::shuffle(others.begin(), others.end(), rng);
    for (size_t b = 0; b < k; ++b)
        perm[n - k + b] = targets[b];
    for (size_t q = 0; q < n - k; ++q)
        perm[q] = others[q];
    auto move = [&](const Amps& a) {
        Amps out(a.size());
        for (std::uint64_t i = 0; i < a.size(); ++i) {
            std::uint64_t j = 0;
            for (size_t q = 0; q < n; ++q)
                j |= ((i >> q) & 1) << perm[q];
            out[j] = a[i];
        }
        return out;
    };
    Amps state = move(in);
    std::shuffle(targets.begin(), targets.end(), rng);
    run_avx(state, targets, m, n);
    EXPECT_TRUE(bitwise_equal(state, move(expected)));
}

std::string case_name(const ::testing::TestParamInfo<Case>& info)
{
    static const char* names[] = {"Qubits01", "Qubit0", "Qubit1", "NoLowQubit"};
    return "K" + std::to_string(info.param.k) + "_" + names[int(info.param.layout)];
}

std::vector<Case> all_cases()
{
    std::vector<Case> cases;
    for (size_t k : {3, 4, 5})
        for (Layout l : {Layout::Both, Layout::OnlyQubit0, Layout::OnlyQubit1, Layout::Neither})
            cases.push_back({k, l});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(AllLayouts, AvxMatrixKernel, ::testing::ValuesIn(all_cases()), case_name);

// A permutation matrix moves amplitudes exactly; the in-group bit b is the b-th smallest target.
TEST(AvxMatrixKernelExact, PermutationOnUnsortedTargetsMovesAmplitudesExactly)
{
    if (!Zorvath::cpu_supports_avx2_fma())
        GTEST_SKIP() << "processor without AVX2/FMA";
    const size_t n = 7;
    std::mt19937_64 rng(5);
    const Amps in = to_amps(zv_test::random_state(int(n), rng));
    // Cyclic shift of the 3-bit in-group index: |j> -> |j+1 mod 8>.
    Amps m(64, 0.0);
    for (size_t j = 0; j < 8; ++j)
        m[((j + 1) % 8) * 8 + j] = 1.0;
    std::vector<size_t> targets = {5, 0, 1};
    Amps state = in;
    run_avx(state, targets, m, n);
    EXPECT_EQ(targets, (std::vector<size_t>{0, 1, 5}));
    for (std::uint64_t i = 0; i < in.size(); ++i) {
        const std::uint64_t j = (i & 1) | ((i >> 1) & 1) << 1 | ((i >> 5) & 1) << 2;
        const std::uint64_t jn = (j + 1) % 8;
        const std::uint64_t dst = (i & ~std::uint64_t(0x23)) | (jn & 1) | ((jn >> 1) & 1) << 1 |
                                  ((jn >> 2) & 1) << 5;
        EXPECT_EQ(state[dst], in[i]) << "i=" << i;
    }
}

// The backend's dispatch: 3 to 5 targets without controls take the vectorised kernel (bit-exact
// with the fused reference of the conjugate transpose when daggered); the test switch forces the
// generic kernel, which agrees within rounding.
class AvxDispatch : public ::testing::TestWithParam<size_t> {};

TEST_P(AvxDispatch, DaggeredGateTakesVectorisedPathUnlessGenericForced)
{
    if (!Zorvath::cpu_supports_avx2_fma())
        GTEST_SKIP() << "processor without AVX2/FMA";
    const size_t k = GetParam(), n = k + 8;
    std::mt19937_64 rng(31 + k);
    const Eigen::MatrixXcd u = zv_test::random_unitary(1 << k, rng);
    const Amps in = to_amps(zv_test::random_state(int(n), rng));
    std::vector<size_t> targets(k);
    for (size_t b = 0; b < k; ++b)
        targets[b] = (5 * b + 3) % n; // distinct for k <= 5, n >= k + 8, unsorted
    const Amps want = reference(in, targets, row_major(u.adjoint()), true);

    std::vector<Amps> results;
    for (bool generic : {false, true}) {
        Zorvath::QStateCPU<double> s;
        s.init_state(n, in, true);
        std::vector<size_t> t = targets;
        Zorvath::force_generic_kernels(generic);
        s.apply_matrix_gate(t, row_major(u), true);
        Zorvath::force_generic_kernels(false);
        EXPECT_TRUE(std::is_sorted(t.begin(), t.end()));
        results.push_back(s.amplitudes);
    }
    EXPECT_TRUE(bitwise_equal(results[0], want));
    double max_diff = 0;
    for (size_t i = 0; i < want.size(); ++i)
        max_diff = std::max(max_diff, std::abs(results[1][i] - want[i]));
    EXPECT_LE(max_diff, 1e-14);
}

INSTANTIATE_TEST_SUITE_P(K, AvxDispatch, ::testing::Values(size_t(3), size_t(4), size_t(5)));

} // namespace
