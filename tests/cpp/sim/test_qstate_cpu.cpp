// QStateCPU<double>: initial states, measurement with collapse, expectation values,
// failures of the dispatch, index helpers and the random engines.
#include "Core/QuantumMachine/CPUQVM/QStateCPU.hpp"
#include "Core/QuantumMachine/RandomEngine.hpp"
#include "TestUtil.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <random>
#include <thread>
#include <vector>

using namespace Zorvath;
using cd = std::complex<double>;
using State = std::vector<cd>;

namespace {

State random_amplitudes(int n, std::mt19937_64& rng)
{
    const Eigen::VectorXcd v = zv_test::random_state(n, rng);
    return State(v.data(), v.data() + v.size());
}

State basis(int n, size_t k)
{
    State s(size_t(1) << n, 0.0);
    s[k] = 1.0;
    return s;
}

// ---- initial states -------------------------------------------------------------

TEST(QStateCPUInit, EmptyStateGivesZeroBasisState)
{
    QStateCPU<double> s;
    s.init_state(3, {}, false);
    EXPECT_EQ(s.qubit_count, 3u);
    EXPECT_EQ(s.get_state(), basis(3, 0));
    EXPECT_EQ(s.init_state_qubits_num(), 0u);
    EXPECT_FALSE(s.has_initial_state);
}

TEST(QStateCPUInit, StoredStateIsReloadedByReset)
{
    QStateCPU<double> s;
    const State plus{0.5, 0.5, 0.5, 0.5};
    s.init_state(2, plus, true);
    EXPECT_EQ(s.get_state(), plus);
    EXPECT_EQ(s.init_state_qubits_num(), 2u);
    s.apply_single_gate(0, {0, 1, 1, 0}, false, GateType::Y);
    s.init_state();
    EXPECT_EQ(s.get_state(), plus);
    // Forgetting the stored state: resets give |0...0> again.
    s.init_state(2, {}, false);
    s.init_state();
    EXPECT_EQ(s.get_state(), basis(2, 0));
}

TEST(QStateCPUInit, ResetWithoutStoredStateZeroesEveryEntry)
{
    QStateCPU<double> s;
    std::mt19937_64 rng(3);
    s.init_state(11, random_amplitudes(11, rng), false);
    s.init_state(11, {}, false);
    s.apply_single_gate(3, {}, false, GateType::H);
    s.init_state();
    EXPECT_EQ(s.get_state(), basis(11, 0));
}

// Failed calls leave every field as it was (validation comes first).
TEST(QStateCPUInit, FailuresChangeNothing)
{
    std::mt19937_64 rng(5);
    QStateCPU<double> s;
    const State stored = random_amplitudes(2, rng);
    s.init_state(2, stored, true);
    s.apply_single_gate(1, {}, false, GateType::X);
    const State current = s.get_state();

    EXPECT_THROW_MSG(s.init_state(2, State(8, 0.25), false), std::runtime_error, "Error: init_state size.");
    EXPECT_THROW_MSG(s.init_state(1, State{1.0, 1.0}, true), std::runtime_error, "Error: init_state state.");
    EXPECT_THROW_MSG(s.init_state(1, State{NAN, 0.0}, true), std::runtime_error, "Error: init_state state.");
    EXPECT_EQ(s.qubit_count, 2u);
    EXPECT_TRUE(s.has_initial_state);
    EXPECT_EQ(s.initial_state, stored);
    EXPECT_EQ(s.get_state(), current);

    // Unchecked, an unnormalised state is accepted as it is.
    s.init_state(1, State{1.0, 1.0}, false);
    EXPECT_EQ(s.get_state(), (State{1.0, 1.0}));
}

TEST(QStateCPUInit, StoredStateAndQubitCount)
{
    QStateCPU<double> s;
    s.init_state(2, State{1, 0, 0, 0}, true);
    s.qubit_count = 3;
    testing::internal::CaptureStderr();
    EXPECT_THROW_MSG(s.init_state(), std::runtime_error, "init_state qubits num error.");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.rfind("QStateCPU.cpp ", 0), 0u) << log;
    EXPECT_NE(log.find(" Zorvath::QStateCPU<double>::init_state init_state qubits num error.\n"), std::string::npos);
    EXPECT_EQ(s.get_state(), (State{1, 0, 0, 0}));

    s.init_state(3, basis(3, 5), true);
    s.qubit_count = 2;
    s.init_state();
    EXPECT_EQ(s.qubit_count, 3u);
    EXPECT_EQ(s.get_state(), basis(3, 5));
}

TEST(QStateCPUInit, TakeStateMovesAmplitudesOut)
{
    QStateCPU<double> s;
    s.init_state(2, {}, false);
    EXPECT_EQ(s.take_state(), basis(2, 0));
    EXPECT_TRUE(s.get_state().empty());
    EXPECT_EQ(s.qubit_count, 2u);
}

// ---- measurement ----------------------------------------------------------------

// Projection of `psi` on qubit q = outcome, normalised.
State projection(const State& psi, size_t q, bool outcome)
{
    State p(psi);
    double norm = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        if (bool((i >> q) & 1) != outcome)
            p[i] = 0.0;
        norm += std::norm(p[i]);
    }
    for (auto& x : p)
        x /= std::sqrt(norm);
    return p;
}

double max_diff(const State& a, const State& b)
{
    double d = 0;
    for (size_t i = 0; i < a.size(); ++i)
        d = std::max(d, std::abs(a[i] - b[i]));
    return d;
}

// Measures qubits of `psi` `draws` times on fresh copies: checks every collapsed state
// against the normalised projection and returns the frequencies of outcome 1.
std::vector<double> measure_many(int n, const State& psi, const std::vector<size_t>& qubits, int draws)
{
    std::vector<double> freq;
    for (size_t q : qubits) {
        SCOPED_TRACE(q);
        const State want0 = projection(psi, q, false), want1 = projection(psi, q, true);
        int ones = 0;
        for (int k = 0; k < draws; ++k) {
            QStateCPU<double> s;
            s.init_state(std::uint64_t(n), psi, false);
            const bool one = s.measure_qubit(q);
            ones += one;
            EXPECT_LE(max_diff(s.get_state(), one ? want1 : want0), 1e-12);
        }
        freq.push_back(double(ones) / draws);
    }
    return freq;
}

double probability_of_one(const State& psi, size_t q)
{
    double p1 = 0;
    for (size_t i = 0; i < psi.size(); ++i)
        if ((i >> q) & 1)
            p1 += std::norm(psi[i]);
    return p1;
}

// Outcome frequencies over N = 20000 draws stay within 5 standard deviations (plus
// one count) of the exact probability; every collapsed state is the projection.
TEST(Measure, FrequenciesWithinFiveSigma)
{
    std::mt19937_64 rng(1234);
    thread_random_engine().seed(99);
    const State psi = random_amplitudes(4, rng);
    const std::vector<size_t> qubits{0, 2, 3};
    const int draws = 20000;
    const auto freq = measure_many(4, psi, qubits, draws);
    for (size_t i = 0; i < qubits.size(); ++i) {
        const double p1 = probability_of_one(psi, qubits[i]);
        EXPECT_NEAR(freq[i], p1, 5 * std::sqrt(p1 * (1 - p1) / draws) + 1.0 / draws) << qubits[i];
    }
}

// 1024 amplitude pairs: the parallel sum and collapse give the projection too.
TEST(Measure, ParallelPathCollapsesToProjection)
{
    std::mt19937_64 rng(4321);
    thread_random_engine().seed(5);
    const State psi = random_amplitudes(11, rng);
    measure_many(11, psi, {0, 5, 10}, 8);
}

// The weights of a measurement are summed the same way whatever the team: items (the
// amplitudes with the qubit 0, and their partners with it 1, in index order) in blocks of
// 4096, item i into running sum i % 4, the four added pairwise at a block's end, the blocks
// in order; fewer than 64 items in one running sum. The collapsed state, the kept half
// times 1 / sqrt(its weight), then has exactly these bits, for every qubit and size.
TEST(Measure, WeightsHaveTheBitsOfTheFixedBlocksAndLanes)
{
    std::mt19937_64 rng(2027);
    for (int n : {2, 3, 6, 7, 8, 13, 14}) {
        State psi = random_amplitudes(n, rng);
        for (cd& x : psi)
            x *= 0.7; // the weights are not the normalised ones
        const std::int64_t half = std::int64_t(1) << (n - 1);
        for (int q = 0; q < n; ++q) {
            SCOPED_TRACE("n " + std::to_string(n) + " q " + std::to_string(q));
            const auto item = [&](std::int64_t i, bool one) {
                const std::uint64_t low = std::uint64_t(i) & ((std::uint64_t(1) << q) - 1);
                const std::uint64_t b = ((std::uint64_t(i) - low) << 1) | low;
                return std::norm(psi[b + (one ? std::uint64_t(1) << q : 0)]);
            };
            double w[2] = {0.0, 0.0};
            for (int k = 0; k < 2; ++k) {
                if (half < 64) {
                    for (std::int64_t i = 0; i < half; ++i)
                        w[k] += item(i, k == 1);
                    continue;
                }
                for (std::int64_t begin = 0; begin < half; begin += 4096) {
                    double lane[4] = {0.0, 0.0, 0.0, 0.0};
                    for (std::int64_t i = begin; i < std::min(half, begin + 4096); ++i)
                        lane[i % 4] += item(i, k == 1);
                    w[k] += (lane[0] + lane[1]) + (lane[2] + lane[3]);
                }
            }
            QStateCPU<double> s;
            s.init_state(std::uint64_t(n), psi, false);
            const bool one = s.measure_qubit(std::uint64_t(q));
            const double scale = 1.0 / std::sqrt(w[one]);
            const State got = s.get_state();
            std::size_t differing = 0;
            for (std::size_t i = 0; i < psi.size(); ++i) {
                const cd want = bool((i >> q) & 1) == one ? psi[i] * scale : cd(0.0);
                differing += got[i].real() != want.real() || got[i].imag() != want.imag();
            }
            EXPECT_EQ(differing, 0u);
        }
    }
}

// A certain outcome is always taken and its amplitudes stay exact; a zero-probability
// half is never chosen, so nothing is divided by zero.
TEST(MeasureCertain, ZeroAndOneProbability)
{
    for (int n : {3, 11}) {
        for (int k = 0; k < (n < 8 ? 200 : 4); ++k) {
            QStateCPU<double> s;
            s.init_state(std::uint64_t(n), basis(n, 5), true);
            EXPECT_TRUE(s.measure_qubit(0));  // p0 = 0
            EXPECT_FALSE(s.measure_qubit(1)); // p0 = 1
            EXPECT_EQ(s.get_state(), basis(n, 5));
        }
    }
}

TEST(MeasureCertain, EqualSuperpositionOfQubitZero)
{
    const double h = std::sqrt(0.5);
    int ones = 0;
    for (int k = 0; k < 400; ++k) {
        QStateCPU<double> s;
        s.init_state(2, State{h, h, 0, 0}, true);
        const bool one = s.measure_qubit(0);
        ones += one;
        EXPECT_NEAR(std::abs(s.get_state()[one ? 1 : 0]), 1.0, 1e-15);
        EXPECT_EQ(s.get_state()[one ? 0 : 1], cd(0.0));
    }
    EXPECT_NEAR(ones, 200, 5 * 10); // sigma = sqrt(400 / 4) = 10
}

// States that a projector left with a norm below 1 (or that were loaded unchecked): each
// outcome in proportion to its weight, never one of weight zero, the kept half
// renormalised to the projection of unit norm.
struct UnnormalisedCase {
    int n;
    double norm2;     // squared norm of the state
    int zeroed_qubit; // -1: none; else this qubit's half `zeroed_value` is emptied
    bool zeroed_value;
    std::vector<size_t> qubits;
};

void PrintTo(const UnnormalisedCase& c, std::ostream* os)
{
    *os << c.n << " qubits, norm^2 " << c.norm2 << ", zeroed qubit " << c.zeroed_qubit;
}

class MeasureUnnormalised : public ::testing::TestWithParam<UnnormalisedCase> {};

TEST_P(MeasureUnnormalised, OutcomesInProportionToTheirWeights)
{
    const UnnormalisedCase& c = GetParam();
    std::mt19937_64 rng(77 + c.n);
    thread_random_engine().seed(3);
    State psi = random_amplitudes(c.n, rng);
    if (c.zeroed_qubit >= 0)
        for (size_t i = 0; i < psi.size(); ++i)
            if (bool((i >> c.zeroed_qubit) & 1) == c.zeroed_value)
                psi[i] = 0.0;
    double norm2 = 0;
    for (const cd& a : psi)
        norm2 += std::norm(a);
    for (cd& a : psi)
        a *= std::sqrt(c.norm2 / norm2);
    const int draws = c.n < 8 ? 4000 : 40;
    const auto freq = measure_many(c.n, psi, c.qubits, draws);
    for (size_t i = 0; i < c.qubits.size(); ++i) {
        const double p1 = probability_of_one(psi, c.qubits[i]) / c.norm2;
        SCOPED_TRACE(c.qubits[i]);
        if (int(c.qubits[i]) == c.zeroed_qubit) {
            EXPECT_EQ(freq[i], c.zeroed_value ? 0.0 : 1.0);
        } else if (c.n < 8) {
            EXPECT_NEAR(freq[i], p1, 5 * std::sqrt(p1 * (1 - p1) / draws) + 1.0 / draws);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MeasureUnnormalised,
                         ::testing::Values(UnnormalisedCase{3, 0.5, -1, false, {0, 1, 2}},
                                           UnnormalisedCase{3, 0.01, -1, false, {1}},
                                           UnnormalisedCase{3, 4.0, -1, false, {2}},
                                           UnnormalisedCase{3, 0.5, 1, false, {1, 0}},
                                           UnnormalisedCase{3, 0.25, 2, true, {2, 1}},
                                           UnnormalisedCase{11, 0.5, 10, true, {10, 4}},
                                           UnnormalisedCase{11, 0.3, 0, false, {0, 9}}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(MeasureUnnormalised, ZeroVectorHasNoOutcome)
{
    for (int n : {2, 11}) {
        QStateCPU<double> s;
        s.init_state(std::uint64_t(n), State(size_t(1) << n, 0.0), false);
        EXPECT_THROW_MSG(s.measure_qubit(1), std::runtime_error,
                         "measure_qubit: no outcome of qubit 1 has a positive weight (squared norm of the state: 0)");
        EXPECT_EQ(s.get_state(), State(size_t(1) << n, 0.0));
    }
}

// Unnormalised states whose squared magnitudes overflow or underflow a double: outcomes in
// proportion to the weights of the unit state they scale, the kept half renormalised to its
// projection. On one thread (3 qubits) and on the parallel path (11 qubits).
struct ScaledCase {
    int n;
    double scale;
};

void PrintTo(const ScaledCase& c, std::ostream* os) { *os << c.n << " qubits scaled by " << c.scale; }

class MeasureScaled : public ::testing::TestWithParam<ScaledCase> {};

TEST_P(MeasureScaled, OutcomesFollowTheUnitState)
{
    const ScaledCase& c = GetParam();
    std::mt19937_64 rng(501 + c.n);
    thread_random_engine().seed(8);
    const State unit = random_amplitudes(c.n, rng);
    State psi = unit;
    for (cd& a : psi)
        a *= c.scale;
    const std::vector<size_t> qubits{0, size_t(c.n - 1)};
    const int draws = c.n < 8 ? 4000 : 20;
    for (size_t q : qubits) {
        SCOPED_TRACE(q);
        const State want0 = projection(unit, q, false), want1 = projection(unit, q, true);
        int ones = 0;
        for (int k = 0; k < draws; ++k) {
            QStateCPU<double> s;
            s.init_state(std::uint64_t(c.n), psi, false);
            const bool one = s.measure_qubit(q);
            ones += one;
            ASSERT_LE(max_diff(s.get_state(), one ? want1 : want0), 1e-12);
        }
        if (c.n < 8) {
            const double p1 = probability_of_one(unit, q);
            EXPECT_NEAR(double(ones) / draws, p1, 5 * std::sqrt(p1 * (1 - p1) / draws) + 1.0 / draws);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MeasureScaled,
                         ::testing::Values(ScaledCase{3, 1e160}, ScaledCase{3, 1e-170}, ScaledCase{3, 1e300},
                                           ScaledCase{3, 1e-305}, ScaledCase{11, 1e200}, ScaledCase{11, 1e-200}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// A NaN or infinite amplitude anywhere (in the measured qubit's half or not) has no
// outcome; the state is left as it was.
TEST(MeasureNonFinite, IsRefusedAndLeavesTheState)
{
    const double nan = std::nan(""), inf = HUGE_VAL;
    for (int n : {2, 11})
        for (cd bad : {cd(nan, 0), cd(0, nan), cd(inf, 0), cd(0, -inf), cd(1e300, nan)})
            for (size_t at : {size_t(0), size_t(3)}) {
                SCOPED_TRACE(std::to_string(n) + " qubits, entry " + std::to_string(at));
                State psi = basis(n, 1);
                psi[0] = 0.6;
                psi[1] = 0.8;
                psi[at] = bad;
                QStateCPU<double> s;
                s.init_state(std::uint64_t(n), psi, false);
                EXPECT_THROW_MSG(s.measure_qubit(1), std::runtime_error,
                                 "measure_qubit: the state holds non-finite amplitudes (NaN or infinity)");
                const State& after = s.get_state();
                for (size_t i = 0; i < psi.size(); ++i)
                    ASSERT_TRUE(after[i] == psi[i] || (std::isnan(std::abs(after[i])) && std::isnan(std::abs(psi[i]))))
                        << i;
            }
}

// ---- expectation values ---------------------------------------------------------

TEST(ExpectationValue, IdentityProjectorsAndQubitOrder)
{
    std::mt19937_64 rng(11);
    QStateCPU<double> s;
    const State psi = random_amplitudes(4, rng);
    s.init_state(4, psi, true);
    EXPECT_NEAR(s.get_expectation_value({2}, {1, 0, 0, 1}), 1.0, 1e-13);
    double p0 = 0;
    for (size_t i = 0; i < psi.size(); ++i)
        if (!((i >> 2) & 1))
            p0 += std::norm(psi[i]);
    EXPECT_NEAR(s.get_expectation_value({2}, {1, 0, 0, 0}), p0, 1e-13);

    // Two qubits: the first listed is the low bit. Projector on |q1=1, q3=0>.
    State proj(16, 0.0);
    proj[1 * 4 + 1] = 1.0; // matrix index 1: first listed qubit (1) set
    double want = 0;
    for (size_t i = 0; i < psi.size(); ++i)
        if (((i >> 1) & 1) && !((i >> 3) & 1))
            want += std::norm(psi[i]);
    EXPECT_NEAR(s.get_expectation_value({1, 3}, proj), want, 1e-13);
    EXPECT_EQ(s.get_state(), psi); // only a copy was changed

    testing::internal::CaptureStderr();
    EXPECT_THROW_MSG(s.get_expectation_value({0, 1, 2}, State(64, 0.0)), std::runtime_error,
                     "get_expectation_value error");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(" Zorvath::QStateCPU<double>::get_expectation_value get_expectation_value error\n"),
              std::string::npos)
        << log;
}

// ---- dispatch failures and small helpers ------------------------------------------

TEST(GateDispatch, FailuresLeaveStateUnchanged)
{
    std::mt19937_64 rng(8);
    QStateCPU<double> s;
    const State psi = random_amplitudes(3, rng);
    s.init_state(3, psi, true);
    const State m4(16, 0.0);
    EXPECT_THROW_MSG(s.apply_single_gate(0, m4, false, GateType::CNOT), std::runtime_error, "Error: gate type: 26");
    EXPECT_THROW_MSG(s.apply_controlled_single_gate(0, {1}, m4, false, GateType::GATE_NOP), std::runtime_error,
                     "Error: gate type: 0");
    EXPECT_THROW_MSG(s.apply_double_gate(0, 1, State(64, 0.0), false, GateType::TOFFOLI), std::runtime_error,
                     "Error: gate type: 39");
    EXPECT_THROW_MSG(s.apply_double_gate(0, 1, m4, false, GateType::U4), std::runtime_error, "Error: gate type: 23");
    EXPECT_THROW_MSG(s.apply_double_gate(0, 1, State(4, 1.0), false, GateType::CP), std::runtime_error,
                     "_CP requires a 4x4 matrix (16 elements)");
    std::vector<size_t> t{0, 1};
    EXPECT_THROW_MSG(s.apply_matrix_gate(t, State(15, 1.0), true), std::runtime_error,
                     "Matrix size is not a perfect square.");
    EXPECT_EQ(s.get_state(), psi);
    s.apply_single_gate(1, {}, true, GateType::ECHO);
    EXPECT_EQ(s.get_state(), psi);
}

TEST(GateDispatch, MatrixGateSortsTargetsAndIswapDaggerIgnoresMatrix)
{
    QStateCPU<double> s;
    s.init_state(3, {}, false);
    std::vector<size_t> t{2, 0, 1};
    State shift(64, 0.0); // |j> -> |j+1 mod 8>
    for (size_t j = 0; j < 8; ++j)
        shift[((j + 1) % 8) * 8 + j] = 1.0;
    s.apply_matrix_gate(t, shift, false);
    EXPECT_EQ(t, (std::vector<size_t>{0, 1, 2}));
    EXPECT_EQ(s.get_state(), basis(3, 1)); // qubit 0 is bit 0 of the matrix index

    s.init_state(1, {}, false); // one qubit: a single group
    s.apply_single_gate(0, {}, false, GateType::H);
    EXPECT_EQ(s.get_state(), (State{0.7071067811865476, 0.7071067811865476}));

    s.init_state(2, basis(2, 2), true); // x10 on (t0=1, t1=0)
    State odd(16, 0.0);
    odd[6] = odd[9] = 5.0;
    s.apply_double_gate(1, 0, odd, true, GateType::ISWAP);
    EXPECT_EQ(s.get_state(), (State{0, cd(0, -1), 0, 0}));
}

TEST(Helpers, DaggerMatrix)
{
    State m{1, cd(0, 2), 3, cd(4, 1)};
    dagger_matrix(m, false);
    EXPECT_EQ(m, (State{1, cd(0, 2), 3, cd(4, 1)}));
    dagger_matrix(m, true);
    EXPECT_EQ(m, (State{1, 3, cd(0, -2), cd(4, -1)}));
    State empty;
    EXPECT_NO_THROW(dagger_matrix(empty, true));
    State three(3, 1.0);
    EXPECT_THROW_MSG(dagger_matrix(three, true), std::runtime_error, "Matrix size is not a perfect square.");
}

// Base indices with targets at 32 and above: a zero bit at every target, the other
// bits of g in order.
TEST(Helpers, BaseIndexUses64Bits)
{
    auto reference = [](std::uint64_t g, const std::vector<size_t>& t) {
        std::uint64_t b = 0;
        int src = 0;
        for (int bit = 0; bit < 64; ++bit) {
            if (std::find(t.begin(), t.end(), size_t(bit)) != t.end())
                continue;
            b |= ((g >> src++) & 1) << bit;
        }
        return b;
    };
    std::mt19937_64 rng(4);
    for (const std::vector<size_t>& t : {std::vector<size_t>{0}, {3, 33}, {1, 2, 40}, {31, 32, 35, 50}}) {
        for (int k = 0; k < 50; ++k) {
            const std::uint64_t g = rng() >> (8 + t.size());
            EXPECT_EQ(base_index(g, t), reference(g, t));
        }
    }
    EXPECT_EQ(control_mask({0, 33, 63}), (std::uint64_t(1) << 33) | (std::uint64_t(1) << 63) | 1u);
}

TEST(Helpers, SingleQubitGateTypes)
{
    for (int v = 0; v <= 58; ++v)
        EXPECT_EQ(is_single_qubit_gate_type(GateType(v)), (v >= 4 && v <= 13) || (v >= 15 && v <= 23)) << v;
}

// ---- random engines ---------------------------------------------------------------

TEST(RandomEngine, UniformNeverReachesOne)
{
    EXPECT_EQ(unit_from_bits(0), 0.0);
    EXPECT_EQ(unit_from_bits(~std::uint64_t(0)), 1.0 - 0x1.0p-53);
    EXPECT_EQ(unit_from_bits(std::uint64_t(1) << 63), 0.5);
    EXPECT_EQ(random_uniform(2.5, 2.5), 2.5);
    for (int k = 0; k < 1000; ++k) {
        const double u = random_uniform(0, 1);
        EXPECT_TRUE(u >= 0 && u < 1) << u;
        const double v = random_uniform(-3, 5);
        EXPECT_TRUE(v >= -3 && v < 5) << v;
    }
}

TEST(RandomEngine, EnginesSeededTogetherDiffer)
{
    // Threads of one parallel run of shots seed their engines in the same clock tick.
    constexpr int kThreads = 8;
    std::vector<std::uint64_t> first(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&first, i] {
            std::mt19937_64 e;
            init_random_engine(e);
            first[size_t(i)] = e();
        });
    for (auto& t : threads)
        t.join();
    std::sort(first.begin(), first.end());
    EXPECT_EQ(std::unique(first.begin(), first.end()), first.end());
}

TEST(RandomEngine, SeedsFromClockPerThread)
{
    std::mt19937_64 a, b;
    init_random_engine(a);
    std::this_thread::sleep_for(std::chrono::microseconds(10));
    init_random_engine(b);
    EXPECT_NE(a(), b());

    // Each thread draws from its own engine.
    std::mt19937_64* mine = &thread_random_engine();
    std::mt19937_64* other = nullptr;
    std::thread([&] { other = &thread_random_engine(); }).join();
    EXPECT_NE(mine, other);
    // Reseeding the calling thread's engine fixes its sequence.
    thread_random_engine().seed(7);
    const double first = random_uniform(0, 1);
    thread_random_engine().seed(7);
    EXPECT_EQ(random_uniform(0, 1), first);
}

} // namespace
