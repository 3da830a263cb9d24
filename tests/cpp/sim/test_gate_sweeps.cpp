// Dense gates applied sweep by sweep, tile by tile: the plan keeps the program's effect, and the
// state equals the one the definition of a k-qubit gate gives, gate after gate (qubit 0 is the
// least significant bit; the smallest qubit of a gate is bit 0 of its matrix index).
#include "Core/Platform/CpuFeatures.hpp"
#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.hpp"
#include "Core/QuantumMachine/CPUQVM/GateSweeps.hpp"
#include "Core/QuantumMachine/CPUQVM/MatrixKernelsAvx2.hpp"
#include "TestUtil.hpp"

#include <algorithm>
#include <complex>
#include <cstdint>
#include <numeric>
#include <ostream>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using namespace Zorvath;
using cd = std::complex<double>;
using Amps = std::vector<cd>;

// out[i] = sum_c M[row(i)][c] * in[i with the gate's bits replaced by c], row(i) = the gate's
// bits of i read in ascending qubit order.
Amps apply_by_definition(const Amps& in, const DenseGate& g)
{
    const size_t k = g.qubits.size(), d = size_t(1) << k;
    std::uint64_t mask = 0;
    for (size_t q : g.qubits)
        mask |= std::uint64_t(1) << q;
    Amps out(in.size());
    for (std::uint64_t i = 0; i < in.size(); ++i) {
        size_t row = 0;
        for (size_t b = 0; b < k; ++b)
            row |= size_t((i >> g.qubits[b]) & 1) << b;
        cd sum = 0;
        for (size_t c = 0; c < d; ++c) {
            std::uint64_t src = i & ~mask;
            for (size_t b = 0; b < k; ++b)
                src |= std::uint64_t((c >> b) & 1) << g.qubits[b];
            sum += g.matrix[row * d + c] * in[src];
        }
        out[i] = sum;
    }
    return out;
}

DenseGate random_gate(std::vector<size_t> qubits, std::mt19937_64& rng)
{
    std::sort(qubits.begin(), qubits.end());
    DenseGate g;
    g.qubits = qubits;
    const Eigen::MatrixXcd u = zv_test::random_unitary(1 << qubits.size(), rng);
    for (Eigen::Index r = 0; r < u.rows(); ++r)
        for (Eigen::Index c = 0; c < u.cols(); ++c)
            g.matrix.push_back(u(r, c));
    return g;
}

// k distinct random qubits below n.
std::vector<size_t> random_qubits(size_t k, size_t n, std::mt19937_64& rng)
{
    std::vector<size_t> all(n);
    std::iota(all.begin(), all.end(), size_t(0));
    std::shuffle(all.begin(), all.end(), rng);
    return std::vector<size_t>(all.begin(), all.begin() + long(k));
}

Amps random_state(size_t n, std::mt19937_64& rng)
{
    const Eigen::VectorXcd v = zv_test::random_state(int(n), rng);
    return Amps(v.data(), v.data() + v.size());
}

double max_diff(const Amps& a, const Amps& b)
{
    double worst = 0;
    for (size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

class GateSweeps : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!cpu_supports_avx2_fma())
            GTEST_SKIP() << "processor without AVX2/FMA";
    }
};

// Gate positions that pick every step kernel and every run layout of the tile: the lowest and
// highest qubits, qubits 0 and 1 together or apart, and gates above the tile's low qubits.
struct Placement {
    size_t n;
    std::vector<size_t> qubits; // n - 1 - x written as 100 + x
};

void PrintTo(const Placement& p, std::ostream* os)
{
    *os << "n=" << p.n << " qubits";
    for (size_t x : p.qubits)
        *os << " " << (x >= 100 ? "n-1-" + std::to_string(x - 100) : std::to_string(x));
}

std::vector<size_t> resolve(const Placement& p)
{
    std::vector<size_t> q;
    for (size_t x : p.qubits)
        q.push_back(x >= 100 ? p.n - 1 - (x - 100) : x);
    return q;
}

class GateSweepPlacement : public GateSweeps, public ::testing::WithParamInterface<Placement> {};

TEST_P(GateSweepPlacement, OneGateEqualsTheDefinition)
{
    const Placement& p = GetParam();
    for (int threads : {1, 4}) {
        SCOPED_TRACE(::testing::Message() << "threads=" << threads);
        std::mt19937_64 rng(p.n * 131 + p.qubits.size() + size_t(threads));
        const std::vector<DenseGate> gates = {random_gate(resolve(p), rng)};
        const Amps in = random_state(p.n, rng);
        Amps state = in;
        apply_gate_sweeps(state, p.n, gates, threads);
        EXPECT_LT(max_diff(state, apply_by_definition(in, gates[0])), 1e-13);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Positions, GateSweepPlacement,
    ::testing::Values(Placement{2, {0}}, Placement{2, {1}}, Placement{2, {0, 1}}, Placement{3, {2}},
                      Placement{12, {0}}, Placement{12, {1}}, Placement{12, {100}}, Placement{12, {0, 1}},
                      Placement{12, {0, 100}}, Placement{12, {1, 100}}, Placement{12, {101, 100}},
                      Placement{12, {0, 1, 2}}, Placement{12, {1, 5, 100}}, Placement{12, {0, 6, 100}},
                      Placement{12, {3, 4, 100}}, Placement{14, {0, 1, 7, 100}}, Placement{14, {1, 2, 9, 100}},
                      Placement{14, {0, 5, 9, 100}}, Placement{14, {103, 102, 101, 100}},
                      Placement{16, {0, 1, 2, 3, 4}}, Placement{16, {0, 3, 8, 101, 100}},
                      Placement{16, {1, 4, 6, 9, 100}}, Placement{16, {104, 103, 102, 101, 100}},
                      Placement{20, {2, 3, 11, 100}}));

// Random programs of 1- to 5-qubit gates: sweeps of several gates, tiles smaller than the state
// and one tile holding the whole state.
TEST_F(GateSweeps, RandomProgramsEqualTheDefinitionGateAfterGate)
{
    for (size_t n : {5, 8, 11, 13, 17}) {
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(::testing::Message() << "n=" << n << " threads=" << threads);
            std::mt19937_64 rng(n * 17 + size_t(threads));
            std::vector<DenseGate> gates;
            for (int i = 0; i < 40; ++i)
                gates.push_back(random_gate(random_qubits(1 + rng() % std::min<size_t>(5, n), n, rng), rng));
            const Amps in = random_state(n, rng);
            Amps want = in;
            for (const DenseGate& g : gates)
                want = apply_by_definition(want, g);
            Amps state = in;
            apply_gate_sweeps(state, n, gates, threads);
            EXPECT_LT(max_diff(state, want), 1e-12);
        }
    }
}

// Gates on 3 to 5 qubits get the arithmetic of the one-gate kernels: the same bits as applying
// them one by one in the state's order (gates on disjoint qubits commute, but not bit for bit).
TEST_F(GateSweeps, SameBitsAsTheOneGateKernelsInPlanOrder)
{
    const size_t n = 18;
    const int threads = 4;
    std::mt19937_64 rng(2026);
    std::vector<DenseGate> gates;
    std::vector<std::vector<size_t>> qubits;
    for (int i = 0; i < 30; ++i) {
        gates.push_back(random_gate(random_qubits(3 + rng() % 3, n, rng), rng));
        qubits.push_back(gates.back().qubits);
    }
    const Amps in = random_state(n, rng);
    Amps want = in;
    for (size_t g : sweep_gate_order(qubits, n)) {
        std::vector<size_t> t = gates[g].qubits;
        const cd* m = gates[g].matrix.data();
        if (t.size() == 3)
            apply_matrix_avx<3>(want.data(), t.data(), m, n);
        else if (t.size() == 4)
            apply_matrix_avx<4>(want.data(), t.data(), m, n);
        else
            apply_matrix_avx<5>(want.data(), t.data(), m, n);
    }
    Amps state = in;
    apply_gate_sweeps(state, n, gates, threads);
    for (size_t i = 0; i < state.size(); ++i)
        ASSERT_TRUE(state[i].real() == want[i].real() && state[i].imag() == want[i].imag()) << "amplitude " << i;
}

// The team changes no bit: the order in which gates on disjoint qubits meet an amplitude is the
// state's alone (the team follows the load); the team's tile only cuts it into passes.
TEST_F(GateSweeps, SameBitsWhateverTheTeam)
{
    for (size_t n : {11, 13, 16, 17, 18}) {
        std::mt19937_64 rng(n);
        // Layers of 4-qubit blocks on disjoint qubits, which tiles of other sizes cut into
        // other sweeps, and gates on 1 and 2 random qubits between them.
        std::vector<DenseGate> gates;
        for (size_t layer = 0; layer < 3; ++layer) {
            for (size_t q = 2 * (layer % 2); q + 4 <= n; q += 4)
                gates.push_back(random_gate({q, q + 1, q + 2, q + 3}, rng));
            for (size_t i = 0; i < n / 2; ++i)
                gates.push_back(random_gate(random_qubits(1 + i % 2, n, rng), rng));
        }
        const Amps in = random_state(n, rng);
        Amps alone = in;
        apply_gate_sweeps(alone, n, gates, 1);
        for (int threads : {2, 3, 8}) {
            Amps state = in;
            apply_gate_sweeps(state, n, gates, threads);
            EXPECT_TRUE(state == alone) << "n=" << n << " threads=" << threads << ": " << max_diff(state, alone);
        }
    }
}

// 300 gates of 1 to `widest` random qubits below n, each listed ascending.
std::vector<std::vector<size_t>> random_gate_qubits(size_t n, size_t widest, std::uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::vector<std::vector<size_t>> qubits;
    for (int i = 0; i < 300; ++i) {
        std::vector<size_t> q = random_qubits(1 + rng() % widest, n, rng);
        std::sort(q.begin(), q.end());
        qubits.push_back(q);
    }
    return qubits;
}

// The plan: each gate once; a sweep's gates inside its tile, which holds the low qubits; two
// gates on a shared qubit keep their order.
TEST(GateSweepPlan, KeepsTheOrderOfGatesOnASharedQubit)
{
    const size_t n = 24;
    const std::vector<std::vector<size_t>> qubits = random_gate_qubits(n, 4, 7);
    for (size_t tile_size : {8, 11, 14}) {
        SCOPED_TRACE(tile_size);
        const std::vector<GateSweep> sweeps = plan_gate_sweeps(qubits, n, tile_size);
        std::vector<size_t> when(qubits.size(), SIZE_MAX); // position in the sweep order
        size_t pos = 0;
        for (const GateSweep& s : sweeps) {
            ASSERT_EQ(s.tile.size(), tile_size);
            EXPECT_TRUE(std::is_sorted(s.tile.begin(), s.tile.end()));
            for (size_t q = 0; q < kSweepLowQubits; ++q)
                EXPECT_TRUE(std::binary_search(s.tile.begin(), s.tile.end(), q));
            for (size_t g : s.gates) {
                ASSERT_EQ(when[g], SIZE_MAX) << "gate " << g << " twice";
                when[g] = pos++;
                for (size_t q : qubits[g])
                    EXPECT_TRUE(std::binary_search(s.tile.begin(), s.tile.end(), q));
            }
        }
        ASSERT_EQ(pos, qubits.size());
        for (size_t a = 0; a < qubits.size(); ++a)
            for (size_t b = a + 1; b < qubits.size(); ++b) {
                const bool shared = std::any_of(qubits[a].begin(), qubits[a].end(), [&](size_t q) {
                    return std::find(qubits[b].begin(), qubits[b].end(), q) != qubits[b].end();
                });
                if (shared) {
                    ASSERT_LT(when[a], when[b]) << "gates " << a << " and " << b;
                }
            }
        // Fewer passes than gates: that is the point.
        EXPECT_LT(sweeps.size(), qubits.size() / 2);
    }
}

// The state's order: each gate once, gates on a shared qubit in the program's order. Cut at any
// tile, it keeps that order exactly (the bits do not change), each tile holds the low qubits and
// its gates' qubits, and no pass could take the first gate of the next one (the fewest passes
// that keep the order).
TEST(GateSweepPlan, CuttingKeepsTheStateOrderInEveryTile)
{
    for (size_t n : {13, 16, 20}) {
        const std::vector<std::vector<size_t>> qubits = random_gate_qubits(n, 5, 11 + n);
        const std::vector<size_t> order = sweep_gate_order(qubits, n);
        ASSERT_EQ(order.size(), qubits.size());
        std::vector<size_t> when(qubits.size(), SIZE_MAX);
        for (size_t i = 0; i < order.size(); ++i) {
            ASSERT_EQ(when.at(order[i]), SIZE_MAX) << "gate " << order[i] << " twice";
            when[order[i]] = i;
        }
        for (size_t a = 0; a < qubits.size(); ++a)
            for (size_t b = a + 1; b < qubits.size(); ++b)
                for (size_t q : qubits[a])
                    if (std::find(qubits[b].begin(), qubits[b].end(), q) != qubits[b].end()) {
                        ASSERT_LT(when[a], when[b]) << "n=" << n << " gates " << a << " and " << b;
                    }
        for (size_t tile_size : {size_t(8), size_t(11), std::min<size_t>(14, n), n}) {
            SCOPED_TRACE(::testing::Message() << "n=" << n << " tile " << tile_size);
            const std::vector<GateSweep> cut = cut_gate_order(order, qubits, n, tile_size);
            std::vector<size_t> cut_order;
            for (size_t i = 0; i < cut.size(); ++i) {
                const GateSweep& s = cut[i];
                ASSERT_EQ(s.tile.size(), tile_size);
                EXPECT_TRUE(std::is_sorted(s.tile.begin(), s.tile.end()));
                for (size_t q = 0; q < kSweepLowQubits; ++q)
                    EXPECT_TRUE(std::binary_search(s.tile.begin(), s.tile.end(), q));
                for (size_t g : s.gates)
                    for (size_t q : qubits[g])
                        EXPECT_TRUE(std::binary_search(s.tile.begin(), s.tile.end(), q)) << "gate " << g;
                if (i + 1 < cut.size()) { // the tile of the pass's own qubits cannot take the next gate
                    std::vector<size_t> used(s.tile.begin(), s.tile.begin() + long(kSweepLowQubits));
                    for (size_t g : s.gates)
                        used.insert(used.end(), qubits[g].begin(), qubits[g].end());
                    used.insert(used.end(), qubits[cut[i + 1].gates.front()].begin(),
                                qubits[cut[i + 1].gates.front()].end());
                    std::sort(used.begin(), used.end());
                    EXPECT_GT(size_t(std::unique(used.begin(), used.end()) - used.begin()), tile_size);
                }
                cut_order.insert(cut_order.end(), s.gates.begin(), s.gates.end());
            }
            EXPECT_EQ(cut_order, order);
            if (tile_size == n) {
                EXPECT_EQ(cut.size(), 1u);
            }
        }
    }
    EXPECT_THROW(cut_gate_order({0}, {{0, 1, 2, 3, 4}}, 12, 4), std::invalid_argument); // wider than the tile
}

// The plan is the greedy walk of its definition, which looks at every gate left in every
// sweep, even when the walk stops early: on programs that leave low qubits free (the walk
// cannot stop at a blocked tile) or touch one only in their last gate, and on random ones.
TEST(GateSweepPlan, EqualsTheWalkOverEveryGateLeft)
{
    auto by_definition = [](const std::vector<std::vector<size_t>>& qubits, size_t tile_size) {
        std::vector<std::vector<size_t>> sweeps;
        std::vector<size_t> left(qubits.size());
        std::iota(left.begin(), left.end(), size_t(0));
        while (!left.empty()) {
            std::vector<bool> in_tile(64, false), blocked(64, false);
            for (size_t q = 0; q < kSweepLowQubits; ++q)
                in_tile[q] = true;
            size_t held = kSweepLowQubits;
            std::vector<size_t> sweep, rest;
            for (size_t g : left) {
                bool free = true;
                size_t added = 0;
                for (size_t q : qubits[g]) {
                    free = free && !blocked[q];
                    added += !in_tile[q];
                }
                if (free && held + added <= tile_size) {
                    sweep.push_back(g);
                    for (size_t q : qubits[g])
                        in_tile[q] = true;
                    held += added;
                } else {
                    for (size_t q : qubits[g])
                        blocked[q] = true;
                    rest.push_back(g);
                }
            }
            sweeps.push_back(sweep);
            left.swap(rest);
        }
        return sweeps;
    };
    const size_t n = 16;
    std::mt19937_64 rng(5);
    std::vector<std::vector<std::vector<size_t>>> programs;
    for (size_t lowest : {size_t(3), size_t(0)}) { // pairs above the low qubits, or on any
        std::vector<std::vector<size_t>> p;
        for (size_t i = 0; i < 3000; ++i) {
            const size_t a = lowest + rng() % (n - lowest), b = lowest + rng() % (n - lowest - 1);
            p.push_back({std::min(a, b < a ? b : b + 1), std::max(a, b < a ? b : b + 1)});
        }
        programs.push_back(p);
        p.push_back({0});
        programs.push_back(p);
    }
    std::vector<std::vector<size_t>> chain; // a chain over qubits 3 .. n-1, then one gate on qubit 1
    for (size_t i = 0; i < 3000; ++i)
        chain.push_back({3 + i % (n - 4), 4 + i % (n - 4)});
    chain.push_back({1});
    programs.push_back(chain);
    for (size_t k = 0; k < programs.size(); ++k)
        for (size_t tile_size : {8, 11, 13, 14}) {
            SCOPED_TRACE(::testing::Message() << "program " << k << " tile " << tile_size);
            const std::vector<GateSweep> plan = plan_gate_sweeps(programs[k], n, tile_size);
            const std::vector<std::vector<size_t>> expected = by_definition(programs[k], tile_size);
            ASSERT_EQ(plan.size(), expected.size());
            for (size_t s = 0; s < plan.size(); ++s)
                ASSERT_EQ(plan[s].gates, expected[s]) << "sweep " << s;
        }
}

TEST(GateSweepPlan, RefusesGatesOutsideTheState)
{
    EXPECT_THROW(plan_gate_sweeps({{0, 12}}, 12, 8), std::invalid_argument);
    Amps state(8);
    DenseGate g;
    g.qubits = {2, 1};
    g.matrix.assign(16, 0.0);
    EXPECT_THROW(apply_gate_sweeps(state, 3, {g}, 1), std::invalid_argument);
    g.qubits = {1, 2};
    g.matrix.assign(4, 0.0);
    EXPECT_THROW(apply_gate_sweeps(state, 3, {g}, 1), std::invalid_argument);
}

// A run large enough for the rewrite-and-fuse pre-pass: its fused blocks go to the state in
// sweeps with the AVX2/FMA kernels, and one by one with the generic kernels when those are
// forced; both give the state of the program's gates applied one by one to |0...0>.
TEST_F(GateSweeps, FusedRunWithAndWithoutTheVectorKernelsEqualsTheDefinition)
{
    ASSERT_NE(program_rewriter(), nullptr) << "the transpiler installs the pre-pass at start-up";
    const size_t n = 13;
    std::mt19937_64 rng(31);
    std::uniform_real_distribution<double> angle(-3.0, 3.0);
    QProg prog;
    Amps want(size_t(1) << n, 0.0);
    want[0] = 1.0;
    auto add = [&](const QGate& g) {
        prog << g;
        DenseGate d;
        d.qubits = g.qubits();
        std::sort(d.qubits.begin(), d.qubits.end());
        const Eigen::MatrixXcd m = g.matrix(true);
        for (Eigen::Index r = 0; r < m.rows(); ++r)
            for (Eigen::Index c = 0; c < m.cols(); ++c)
                d.matrix.push_back(m(r, c));
        want = apply_by_definition(want, d);
    };
    for (int layer = 0; layer < 6; ++layer) {
        for (size_t q = 0; q < n; ++q)
            add(layer % 2 ? RY(q, angle(rng)) : RX(q, angle(rng)));
        const std::vector<size_t> pairs = random_qubits(n - 1, n, rng);
        for (size_t i = 0; i + 1 < pairs.size(); i += 2)
            add(i % 4 ? CNOT(pairs[i], pairs[i + 1]) : CZ(pairs[i], pairs[i + 1]));
    }
    for (bool generic : {false, true}) {
        SCOPED_TRACE(generic ? "generic kernels" : "AVX2/FMA kernels");
        force_generic_kernels(generic);
        CPUQVM<double> qvm;
        qvm.run(prog, 1);
        force_generic_kernels(false);
        EXPECT_LT(max_diff(qvm.get_result().final_state, want), 1e-10);
    }
}

} // namespace
