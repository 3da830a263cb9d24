// The GPU kernels' per-item arithmetic, run on the host through the functors' own host
// binding (qubit masks, uploaded entries, dagger transforms), against dense references
// from the definition <x|M|y> of a matrix embedded at given qubits; the state held whole
// and split over three partitions of sizes that are not multiples of 2^k.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "Core/QuantumMachine/CPUQVM/QStateCPU.hpp"
#include "GpuHostRun.hpp"
#include "TestUtil.hpp"

namespace {

using gpu_test::cplx;
using gpu_test::HostDevices;
using Mat = Eigen::MatrixXcd;
// Lets the matrix tables and exponentials below be written as in the usual formulas; entries
// without it convert from plain numbers.
const cplx I(0.0, 1.0);

// Eigen keeps a MatrixXcd column by column, so copying its raw data would hand the kernels the
// transpose. The explicit loops put entry (r, c) at position r * cols + c instead.
std::vector<cplx> row_major(const Mat& m)
{
    std::vector<cplx> v;
    for (int r = 0; r < m.rows(); ++r)
        for (int c = 0; c < m.cols(); ++c)
            v.push_back(m(r, c));
    return v;
}

// (M acting on the qubits qs, bit b of the matrix index = qubit qs[b]) applied to psi where
// every control bit is 1; other amplitudes unchanged.
std::vector<cplx> reference(const std::vector<cplx>& psi, const Mat& m, const std::vector<std::uint64_t>& qs,
                            std::uint64_t cmask)
{
    // A separate output is needed because each result reads several input amplitudes, some at
    // lower indices that an in-place update would already have overwritten.
    std::vector<cplx> out(psi.size());
    std::uint64_t qmask = 0;
    for (auto q : qs)
        qmask |= std::uint64_t(1) << q;
    for (std::uint64_t x = 0; x < psi.size(); ++x) {
        // An empty control list gives cmask 0, which passes for every x, so gates without controls
        // need no case of their own.
        if ((x & cmask) != cmask) {
            out[x] = psi[x];
            continue;
        }
        // Gathers the row index from the target bits of x. With qs = {1, 3} and x = 8, qubit 1 is
        // 0 and qubit 3 is 1, so r = 2.
        int r = 0;
        for (std::size_t b = 0; b < qs.size(); ++b)
            r |= int((x >> qs[b]) & 1) << b;
        cplx acc = 0;
        for (int c = 0; c < m.cols(); ++c) {
            // The non-target bits of x stay fixed while the column index is spread over the target
            // bits. With qs = {1, 3} and x = 9 the base is 1, and columns 0 to 3 read amplitudes
            // 1, 3, 9 and 11.
            std::uint64_t y = x & ~qmask;
            for (std::size_t b = 0; b < qs.size(); ++b)
                if (c & (1 << b))
                    y |= std::uint64_t(1) << qs[b];
            acc += m(r, c) * psi[y];
        }
        out[x] = acc;
    }
    return out;
}

// An empty list gives 0, which reference() takes as no controls. Bits are combined with OR, so a
// repeated qubit would not change the result.
std::uint64_t mask_of(const std::vector<std::uint64_t>& q)
{
    std::uint64_t m = 0;
    for (auto x : q)
        m |= std::uint64_t(1) << x;
    return m;
}

// The list length sets the dimension, so it has to be 2 for a one-target gate and 4 for a
// two-target gate.
Mat diag(std::initializer_list<cplx> d)
{
    Mat m = Mat::Zero(d.size(), d.size());
    int i = 0;
    for (cplx x : d)
        m(i, i) = x, ++i;
    return m;
}
// Entry i lands in row i / n, column i % n; for n = 4, entry 6 goes to (1, 2). The matrix starts
// uninitialised, so the list must give all n * n entries.
Mat from_rows(int n, std::initializer_list<cplx> e)
{
    Mat m(n, n);
    int i = 0;
    for (cplx x : e)
        m(i / n, i % n) = x, ++i;
    return m;
}

// LowFirst makes the first target bit 0 of the matrix index, HighFirst makes it the top bit, and
// Sorted ignores the listed order and takes the qubits ascending. A wrong choice shows up only for
// matrices that change when their qubits are exchanged, so CZ or SWAP would not reveal it.
enum class Order { LowFirst, HighFirst, Sorted };

// The class, order and matrix must fit together: the matrix has dimension 2^targets, and its index
// convention has to be the one the class uses for its targets. Targets and controls must be
// disjoint and below kQubits.
struct GateCase {
    std::string name;
    GateFunClass cls;
    std::vector<std::uint64_t> targets;
    std::vector<std::uint64_t> controls;
    // The matrix is stored undaggered; the test takes the adjoint for the reference, while the
    // kernel side gets the original matrix and this flag.
    bool dagger;
    Order order;   // how the matrix index reads the targets
    int matrix_id; // which matrix (see make_matrix)
};

void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

// Only the random unitaries draw from rng; the named gates leave it untouched. The two-target
// matrices that tell their qubits apart, CNOT and CU, treat index bit 1 as the control, which
// HighFirst maps to the first target.
Mat make_matrix(const GateCase& c, std::mt19937_64& rng)
{
    const double th = 0.73;
    const double s = std::sqrt(0.5);
    switch (c.matrix_id) {
    case 0: return zv_test::random_unitary(1 << c.targets.size(), rng);
    case 1: return from_rows(2, {0, 1, 1, 0});                                  // X
    case 2: return from_rows(2, {0, -I, I, 0});                                 // Y
    case 3: return diag({1, -1});                                               // Z
    case 4: return diag({1, I});                                                // S
    case 5: return from_rows(2, {s, s, s, -s});                                 // H
    case 6: return diag({std::exp(-I * th / 2.0), std::exp(I * th / 2.0)});    // RZ
    case 7: return diag({1, std::exp(I * th)});                                 // P, U1
    case 8: return from_rows(4, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0}); // CNOT
    case 9: return diag({1, 1, 1, -1});                                         // CZ
    case 10: return diag({1, 1, 1, std::exp(I * th)});                          // CP
    case 11: return from_rows(4, {1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1}); // SWAP
    case 12: return from_rows(4, {1, 0, 0, 0, 0, 0, I, 0, 0, I, 0, 0, 0, 0, 0, 1}); // ISWAP
    case 13: return from_rows(4, {1, 0, 0, 0, 0, s, I * s, 0, 0, I * s, s, 0, 0, 0, 0, 1}); // SQISWAP
    default: { // CU: identity block, then a random 2x2 on the states with the first target set
        Mat m = Mat::Identity(4, 4);
        // Rows and columns 2 and 3 are the indices with bit 1 set.
        m.block(2, 2, 2, 2) = zv_test::random_unitary(2, rng);
        return m;
    }
    }
}

// The counts must add up to 2^kQubits, as 7 + 13 + 12 = 32 does.
struct LayoutCase {
    const char* name;
    std::vector<std::uint64_t> counts; // partition sizes over 2^5 amplitudes
};
void PrintTo(const LayoutCase& l, std::ostream* os) { *os << l.name; }
// Taken in index order, the split boundaries fall at 7 and 20, so even a gate on qubit 0 has a
// pair, 6 and 7, whose halves lie in different partitions.
const std::vector<LayoutCase> kLayouts = {{"whole", {32}}, {"split3", {7, 13, 12}}};
constexpr std::uint64_t kQubits = 5;

using F = GateFunClass;
// Each name becomes part of a test name and also seeds the random data. It must therefore be
// unique and hold only letters, digits and underscores, and renaming a case changes its state and
// any random matrix.
const std::vector<GateCase> kCases = {
    {"X", F::X, {0}, {}, false, Order::LowFirst, 1},
    {"X_controls_1_2", F::X, {0}, {1, 2}, true, Order::LowFirst, 1},
    {"Y", F::Y, {3}, {}, false, Order::LowFirst, 2},
    {"Z_ctrl", F::Z, {4}, {0}, false, Order::LowFirst, 3},
    {"S", F::S, {2}, {}, false, Order::LowFirst, 4},
    {"S_dagger", F::S, {2}, {4}, true, Order::LowFirst, 4},
    {"H", F::H, {1}, {}, false, Order::LowFirst, 5},
    {"RZ_dagger", F::RZ, {4}, {}, true, Order::LowFirst, 6},
    {"U1", F::U1, {0}, {3}, false, Order::LowFirst, 7},
    {"P_dagger", F::P, {3}, {}, true, Order::LowFirst, 7},
    {"Single", F::SingleGate, {2}, {}, false, Order::LowFirst, 0},
    {"Single_dagger_ctrl", F::SingleGate, {4}, {0, 3}, true, Order::LowFirst, 0},
    {"CNOT_3_1", F::CNOT, {3, 1}, {}, false, Order::HighFirst, 8},
    {"CNOT_0_4_ctrl", F::CNOT, {0, 4}, {2}, true, Order::HighFirst, 8},
    {"CZ", F::CZ, {1, 2}, {}, false, Order::HighFirst, 9},
    {"CP_dagger", F::CP, {4, 0}, {}, true, Order::HighFirst, 10},
    {"SWAP_ctrl", F::SWAP, {3, 0}, {1}, false, Order::HighFirst, 11},
    {"ISWAP", F::ISWAP, {0, 2}, {}, false, Order::HighFirst, 12},
    {"ISWAP_dagger", F::ISWAP, {2, 4}, {}, true, Order::HighFirst, 12},
    {"SQISWAP", F::ISWAPTheta, {1, 3}, {}, false, Order::HighFirst, 13},
    {"SQISWAP_dagger", F::ISWAPTheta, {4, 1}, {}, true, Order::HighFirst, 13},
    {"CU", F::CU, {2, 0}, {}, false, Order::HighFirst, 14},
    {"CU_dagger_ctrl", F::CU, {1, 4}, {3}, true, Order::HighFirst, 14},
    {"Double_2_0", F::DoubleGate, {2, 0}, {}, false, Order::LowFirst, 0},
    {"Double_dagger_ctrl", F::DoubleGate, {1, 3}, {4}, true, Order::LowFirst, 0},
    {"Oracle_1", F::ORACLE, {3}, {}, false, Order::Sorted, 0},
    {"Oracle_3_ascending", F::ORACLE, {0, 2, 3}, {}, false, Order::Sorted, 0},
    {"Oracle_3_unsorted_dagger", F::ORACLE, {4, 0, 2}, {}, true, Order::Sorted, 0},
    {"Oracle_5", F::ORACLE, {3, 1, 0, 4, 2}, {}, false, Order::Sorted, 0},
    {"COracle", F::CORACLE, {4, 1}, {0}, false, Order::Sorted, 0},
    {"COracle_dagger", F::CORACLE, {2, 0, 3}, {1, 4}, true, Order::Sorted, 0},
};

class GateKernel : public ::testing::TestWithParam<std::tuple<GateCase, LayoutCase>> {};

TEST_P(GateKernel, MatchesTheDenseReference)
{
    const GateCase& c = std::get<0>(GetParam());
    const LayoutCase& layout = std::get<1>(GetParam());
    // Seeding from the case name gives both layouts the same state and matrix, so a failure in
    // only one of them points at partition handling.
    std::mt19937_64 rng(std::hash<std::string>{}(c.name));
    const Eigen::VectorXcd v = zv_test::random_state(kQubits, rng);
    const std::vector<cplx> psi(v.data(), v.data() + v.size());
    const Mat m = make_matrix(c, rng);

    // Brings the targets into the order reference() expects, lowest index bit first. CNOT on {3,
    // 1} becomes {1, 3}, leaving control qubit 3 on index bit 1.
    std::vector<std::uint64_t> qs = c.targets;
    if (c.order == Order::HighFirst)
        std::reverse(qs.begin(), qs.end());
    if (c.order == Order::Sorted)
        std::sort(qs.begin(), qs.end());
    // Controls enter only through the mask, so the matrix stays at the size of the targets. The
    // explicit Mat gives both branches of the conditional one type, evaluating the adjoint.
    const std::vector<cplx> expected = reference(psi, c.dagger ? Mat(m.adjoint()) : m, qs, mask_of(c.controls));

    HostDevices dev(psi, layout.counts);
    zv_gpu::GateArgs g;
    dev.bind(g);
    // Counts targets only, although the qubit list bound below also holds the controls.
    const std::uint64_t k = c.targets.size();
    if (c.cls == F::CORACLE) {
        dev.upload(bind_controlled_oracle(c.targets, c.controls, g));
    } else {
        // Controls go in front of the targets: CNOT_0_4_ctrl binds {2, 0, 4} with k = 2. The
        // targets keep their listed order, unlike the reference's qs, so the binding itself has to
        // apply the class's convention.
        std::vector<std::uint64_t> qubits = c.controls;
        qubits.insert(qubits.end(), c.targets.begin(), c.targets.end());
        dev.upload(bind_qubits(c.cls, qubits, k, g));
    }
    const std::vector<cplx> given = row_major(m);
    dev.upload(prepare_matrix(c.cls, given, c.dagger, g));
    EXPECT_EQ(given, row_major(m)); // the caller's matrix is left alone
    dev.run(c.cls, g, kQubits, k);

    const std::vector<cplx> got = dev.state();
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t x = 0; x < got.size(); ++x)
        EXPECT_LT(std::abs(got[x] - expected[x]), 1e-12) << "index " << x;
}

INSTANTIATE_TEST_SUITE_P(Classes, GateKernel, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::ValuesIn(kLayouts)),
                         [](const auto& info) {
                             return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });

// ISWAP then its dagger restores the state; ISWAP twice negates exactly the amplitudes
// with one of its two targets set.
TEST(GateKernelEdge, IswapDaggerUndoesIswapAndIswapSquaredFlipsOddParity)
{
    std::mt19937_64 rng(5);
    const Eigen::VectorXcd v = zv_test::random_state(kQubits, rng);
    const std::vector<cplx> psi(v.data(), v.data() + v.size());
    const std::vector<cplx> iswap = row_major(from_rows(4, {1, 0, 0, 0, 0, 0, I, 0, 0, I, 0, 0, 0, 0, 0, 1}));
    // Every application starts from fresh arguments, so nothing bound for an earlier run, such as
    // a dagger, carries over; only the state in dev persists between calls.
    auto run = [&](HostDevices& dev, bool dagger) {
        zv_gpu::GateArgs g;
        dev.bind(g);
        dev.upload(bind_qubits(F::ISWAP, {3, 1}, 2, g));
        dev.upload(prepare_matrix(F::ISWAP, iswap, dagger, g));
        dev.run(F::ISWAP, g, kQubits, 2);
    };
    HostDevices a(psi, {32});
    run(a, false);
    run(a, true);
    HostDevices b(psi, {11, 21});
    run(b, false);
    run(b, false);
    const std::vector<cplx> sa = a.state(), sb = b.state();
    for (std::uint64_t x = 0; x < psi.size(); ++x) {
        EXPECT_LT(std::abs(sa[x] - psi[x]), 1e-14);
        // On the two odd-parity states the matrix is i times an exchange, and its square is -1. So
        // x = 2, with only qubit 1 set, is negated, while x = 10, with qubits 1 and 3 set, is
        // unchanged.
        const bool odd = ((x >> 3) & 1) != ((x >> 1) & 1);
        EXPECT_LT(std::abs(sb[x] - (odd ? -psi[x] : psi[x])), 1e-14);
    }
}

// A dense gate on a target list that is not ascending acts as the CPU backend's does.
TEST(GateKernelEdge, OracleOnUnsortedTargetsAgreesWithTheCpuBackend)
{
    std::mt19937_64 rng(9);
    const Eigen::VectorXcd v = zv_test::random_state(kQubits, rng);
    const std::vector<cplx> psi(v.data(), v.data() + v.size());
    for (const std::vector<std::uint64_t>& targets :
         std::vector<std::vector<std::uint64_t>>{{1, 0}, {4, 2, 0}, {2, 4, 1, 3}}) {
        // The same undaggered matrix goes to both backends with their flag set, so the comparison
        // also covers how each one forms the adjoint.
        const std::vector<cplx> m = row_major(zv_test::random_unitary(1 << targets.size(), rng));
        Zorvath::QStateCPU<double> cpu;
        cpu.init_state(kQubits, psi, true);
        std::vector<std::size_t> t(targets.begin(), targets.end());
        cpu.apply_matrix_gate(t, m, true);
        HostDevices dev(psi, {5, 27});
        zv_gpu::GateArgs g;
        dev.bind(g);
        dev.upload(bind_qubits(F::ORACLE, targets, targets.size(), g));
        dev.upload(prepare_matrix(F::ORACLE, m, true, g));
        dev.run(F::ORACLE, g, kQubits, targets.size());
        const std::vector<cplx> got = dev.state();
        for (std::size_t x = 0; x < got.size(); ++x)
            EXPECT_LT(std::abs(got[x] - cpu.get_state()[x]), 1e-12) << targets.size() << " targets, index " << x;
    }
}

// Measurement: the probability reduction and the collapse, on the whole state and on a
// split one (q the highest qubit reaches the second partition).
class MeasureKernel : public ::testing::TestWithParam<std::tuple<int, LayoutCase>> {};

TEST_P(MeasureKernel, ProbabilityAndCollapseMatchTheDefinition)
{
    const std::uint64_t q = std::get<0>(GetParam());
    const LayoutCase& layout = std::get<1>(GetParam());
    // The seed depends on the qubit alone, so both layouts measure the same state.
    std::mt19937_64 rng(100 + q);
    const Eigen::VectorXcd v = zv_test::random_state(kQubits, rng);
    const std::vector<cplx> psi(v.data(), v.data() + v.size());
    double p0 = 0;
    for (std::uint64_t x = 0; x < psi.size(); ++x)
        if (!((x >> q) & 1))
            p0 += std::norm(psi[x]);

    // The collapse overwrites the amplitudes, so each outcome starts from a new copy of psi.
    for (bool outcome : {false, true}) {
        HostDevices dev(psi, layout.counts);
        zv_gpu::GateArgs g;
        dev.bind(g);
        dev.upload(bind_qubits(F::Measure, {q}, 1, g));
        // One work item covers the two amplitudes that differ only in bit q, so 16 items cover all
        // 32.
        const std::uint64_t half = std::uint64_t(1) << (kQubits - 1);
        double sum = 0;
        // The sum is the probability of reading 0, whatever the outcome chosen for the collapse.
        // An unsplit state is read directly and a split one through the partition table, which
        // exercises both accessors.
        for (std::uint64_t i = 0; i < half; ++i)
            sum += dev.multi() ? zv_gpu::MeasureUpdate::probability(g, zv_gpu::TableAccess{dev.table.data()}, i)
                               : zv_gpu::MeasureUpdate::probability(g, zv_gpu::StateAccess{dev.parts[0].data()}, i);
        EXPECT_NEAR(sum, p0, 1e-14);

        // Renormalises the surviving half; using 1 - p0 for outcome 1 relies on psi having unit
        // norm. With p0 = 0.36 and outcome 1 the factor is 1 / sqrt(0.64) = 1.25.
        g.scale = 1.0 / std::sqrt(outcome ? 1.0 - p0 : p0);
        g.outcome = outcome;
        for (std::uint64_t i = 0; i < half; ++i)
            gpu_test::apply_update(F::Normlize, g, zv_gpu::TableAccess{dev.table.data()}, i);
        const std::vector<cplx> got = dev.state();
        for (std::uint64_t x = 0; x < psi.size(); ++x) {
            const bool kept = bool((x >> q) & 1) == outcome;
            const cplx want = kept ? psi[x] * g.scale : cplx(0);
            EXPECT_LT(std::abs(got[x] - want), 1e-13) << x;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Qubits, MeasureKernel,
                         ::testing::Combine(::testing::Values(0, 2, 4), ::testing::ValuesIn(kLayouts)),
                         [](const auto& info) {
                             return "q" + std::to_string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

} // namespace

namespace {
// A dense two-target gate through the two-qubit form reads its first target as the low
// bit, as the CPU backend's generic two-target kernel does, whichever target is higher.
TEST(GateKernelEdge, TwoTargetOracleAgreesWithTheCpuTwoQubitForm)
{
    std::mt19937_64 rng(21);
    const Eigen::VectorXcd v = zv_test::random_state(kQubits, rng);
    const std::vector<cplx> psi(v.data(), v.data() + v.size());
    for (auto [t0, t1] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 3}, {3, 1}, {4, 0}}) {
        for (bool dagger : {false, true}) {
            const std::vector<cplx> m = row_major(zv_test::random_unitary(4, rng));
            Zorvath::QStateCPU<double> cpu;
            cpu.init_state(kQubits, psi, true);
            cpu.apply_double_gate(t0, t1, m, dagger, Zorvath::GateType::ORACLE);
            HostDevices dev(psi, {9, 23});
            zv_gpu::GateArgs g;
            dev.bind(g);
            dev.upload(bind_qubits(F::ORACLE, {t0, t1}, 2, g));
            // The ORACLE class reads its matrix with the qubits ascending, whereas m has t0 as the
            // low bit. For targets {3, 1}, index 1 of m means qubit 3 is set, which is index 2 in
            // ascending order, so the matrix must be reordered before upload. Exchanging rows and
            // columns alike commutes with the adjoint, so the dagger can be applied afterwards.
            dev.upload(prepare_matrix(F::ORACLE, two_target_matrix_ascending(m, t0, t1), dagger, g));
            dev.run(F::ORACLE, g, kQubits, 2);
            const std::vector<cplx> got = dev.state();
            for (std::size_t x = 0; x < got.size(); ++x)
                EXPECT_LT(std::abs(got[x] - cpu.get_state()[x]), 1e-12) << t0 << "," << t1 << " index " << x;
        }
    }
}
} // namespace
