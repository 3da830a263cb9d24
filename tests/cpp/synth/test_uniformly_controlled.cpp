// Uniformly controlled rotations, general multiplexors and diagonal unitaries against
// their block-diagonal definitions.
#include <cmath>
#include <tuple>

#include <gtest/gtest.h>

#include "SynthTestUtil.hpp"
#include "TestUtil.hpp"
#include "Utils/UniformlyControlledGates.hpp"

using namespace Zorvath;
using namespace zv_synth_test;

namespace {

// The reference matrices use the half-angle convention, so a rotation by 2 pi is minus the
// identity. That sign matters because the rotation tests compare without removing a phase.
Eigen::Matrix2cd ry(double t)
{
    Eigen::Matrix2cd m;
    m << std::cos(t / 2), -std::sin(t / 2), std::sin(t / 2), std::cos(t / 2);
    return m;
}
// The declared return type turns the diagonal expression into a full matrix while the temporary
// vector still exists; returning the expression itself would leave it referring to a dead object.
Eigen::Matrix2cd rz(double t) { return Eigen::Vector2cd(std::exp(cd(0, -t / 2)), std::exp(cd(0, t / 2))).asDiagonal(); }

// Multiplexor: gates[j] on `target` when the controls (entry 0 least significant) read j.
Eigen::MatrixXcd multiplexor(const std::vector<size_t>& controls, size_t target,
                             const std::vector<Eigen::Matrix2cd>& gates, size_t n)
{
    const size_t dim = size_t(1) << n;
    Eigen::MatrixXcd m = Eigen::MatrixXcd::Zero(dim, dim);
    // Each x is an input basis state and so a column of the matrix. Qubits that are neither
    // control nor target keep their bits, which makes the result act as the identity on them.
    for (size_t x = 0; x < dim; ++x) {
        // Gathers the control bits in list order. For controls {2, 0}, target 1 and x = 4 (binary
        // 100), qubit 2 supplies bit 0 and qubit 0 supplies bit 1, so j = 1.
        size_t j = 0;
        for (size_t i = 0; i < controls.size(); ++i)
            j |= ((x >> controls[i]) & 1) << i;
        const size_t bit = (x >> target) & 1;
        for (size_t out = 0; out < 2; ++out) {
            // Clears the target bit and puts the output bit in its place. With x = 4 and target 1
            // the two rows are 4 and 6, filled from column 0 of the chosen gate.
            const size_t y = (x & ~(size_t(1) << target)) | (out << target);
            m(y, x) = gates[j](out, bit);
        }
    }
    return m;
}

std::vector<double> random_angles(size_t count, std::mt19937_64& rng)
{
    std::uniform_real_distribution<double> ud(-kPi, kPi);
    std::vector<double> a(count);
    for (auto& x : a)
        x = ud(rng);
    return a;
}

// One layout to test: n is the size of the register and must exceed each qubit index used. The
// order of the controls matters, as their position gives the bit they supply to the gate index.
struct UcCase {
    std::vector<size_t> controls;
    size_t target;
    size_t n;
};

class UcRotations : public ::testing::TestWithParam<UcCase> {};

// Rotations have no free phase to hide behind, so the circuits must equal the block-diagonal
// matrices entry by entry.
TEST_P(UcRotations, RyAndRzEqualTheirMultiplexorsExactly)
{
    const UcCase& k = GetParam();
    // The seed depends on the number of controls, so layouts with equally many controls run on the
    // same angles and differ in their qubits alone.
    std::mt19937_64 rng(100 + k.controls.size());
    const std::vector<double> angles = random_angles(size_t(1) << k.controls.size(), rng);
    std::vector<Eigen::Matrix2cd> ys, zs;
    for (double a : angles) {
        ys.push_back(ry(a));
        zs.push_back(rz(a));
    }
    const QCircuit cy = uc_ry_circuit(k.controls, k.target, angles);
    const QCircuit cz = uc_rz_circuit(k.controls, k.target, angles);
    EXPECT_LT((circuit_unitary(cy, k.n) - multiplexor(k.controls, k.target, ys, k.n)).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((circuit_unitary(cz, k.n) - multiplexor(k.controls, k.target, zs, k.n)).cwiseAbs().maxCoeff(), 1e-12);
    // Exactly 2^k CNOTs when there are controls.
    size_t cnots = 0;
    for (const auto& g : cy.gate_operations(false))
        cnots += g.gate_type() == GateType::CNOT;
    EXPECT_EQ(cnots, k.controls.empty() ? 0u : size_t(1) << k.controls.size());
}

// Covers the case without controls, a control above and below the target, and lists out of numeric
// order, where mixing up list position and qubit number would be noticed.
INSTANTIATE_TEST_SUITE_P(Synth, UcRotations,
                         ::testing::Values(UcCase{{}, 0, 1}, UcCase{{1}, 0, 2}, UcCase{{0}, 1, 2},
                                           UcCase{{2, 0}, 1, 3}, UcCase{{0, 3, 1}, 2, 4}));

class UcDecomposition : public ::testing::TestWithParam<UcCase> {};

TEST_P(UcDecomposition, EqualsTheMultiplexorUpToPhase)
{
    const UcCase& k = GetParam();
    std::mt19937_64 rng(200 + k.controls.size());
    // The same random unitaries are kept twice: as dynamic matrices for the decomposition and as
    // fixed 2x2 ones for the reference multiplexor.
    std::vector<Eigen::MatrixXcd> gates;
    std::vector<Eigen::Matrix2cd> fixed;
    for (size_t j = 0; j < (size_t(1) << k.controls.size()); ++j) {
        gates.push_back(zv_test::random_unitary(2, rng));
        fixed.push_back(gates.back());
    }
    const QCircuit c = uc_decomposition(k.controls, k.target, gates, false);
    EXPECT_LT(phase_distance(circuit_unitary(c, k.n), multiplexor(k.controls, k.target, fixed, k.n)), 1e-10);

    // Up to the diagonal: the circuit followed by that diagonal is the multiplexor.
    if (!k.controls.empty()) {
        // With the last argument true the circuit leaves out a diagonal and does not report it. It
        // is obtained here by running decompose_uc_gates on the same gates, which relies on both
        // calls arriving at the same diagonal.
        std::vector<Eigen::MatrixXcd> G;
        std::vector<cd> d;
        decompose_uc_gates(gates, G, d);
        // The diagonal's index has the target as bit 0 and the controls above it, so the target
        // goes first in this list.
        std::vector<size_t> all{k.target};
        all.insert(all.end(), k.controls.begin(), k.controls.end());
        const QCircuit up = uc_decomposition(k.controls, k.target, gates, true);
        const QCircuit diag = diagonal_decomposition(all, d);
        // In a matrix product the right factor acts first, so this is the circuit followed by the
        // diagonal.
        EXPECT_LT(phase_distance(circuit_unitary(diag, k.n) * circuit_unitary(up, k.n),
                                 multiplexor(k.controls, k.target, fixed, k.n)),
                  1e-10);
    }
}

INSTANTIATE_TEST_SUITE_P(Synth, UcDecomposition,
                         ::testing::Values(UcCase{{}, 1, 2}, UcCase{{1}, 0, 2}, UcCase{{0}, 1, 2},
                                           UcCase{{2, 0}, 1, 3}, UcCase{{1, 2, 3}, 0, 4}, UcCase{{3, 0, 1}, 2, 4}));

} // namespace

TEST(UniformlyControlled, SmallCasesAndGrayCode)
{
    const QCircuit one = uc_ry_circuit({}, 3, {0.5});
    ASSERT_EQ(one.gate_operations(false).size(), 1u);
    EXPECT_EQ(one.gate_operations(false)[0].gate_type(), GateType::RY);
    EXPECT_DOUBLE_EQ(one.gate_operations(false)[0].parameters()[0], 0.5);
    // A rotation this close to zero is left out, so the circuit may be empty and callers cannot
    // count on a gate per angle.
    EXPECT_TRUE(uc_ry_circuit({}, 3, {1e-11}).gate_operations(false).empty());

    // One control, angles (a, b): RY((a+b)/2), CNOT, RY((a-b)/2), CNOT.
    const auto g = uc_ry_circuit({1}, 0, {0.7, 0.3}).gate_operations(false);
    ASSERT_EQ(g.size(), 4u);
    // Here 0.5 is the mean and 0.2 half the difference. The CNOTs reverse the second rotation when
    // the control is 1, giving 0.5 + 0.2 = 0.7 for control 0 and 0.5 - 0.2 = 0.3 for control 1.
    EXPECT_NEAR(g[0].parameters()[0], 0.5, 1e-15);
    EXPECT_EQ(g[1].gate_type(), GateType::CNOT);
    EXPECT_NEAR(g[2].parameters()[0], 0.2, 1e-15);
    // A CNOT lists its control among the target qubits, control first: qubit 1 controls, qubit 0
    // is flipped.
    EXPECT_EQ(g[3].target_qubits(), (std::vector<size_t>{1, 0}));
    // Equal angles: one rotation and CNOTs whose product is the identity.
    EXPECT_EQ(uc_rz_circuit({1}, 0, {0.4, 0.4}).gate_operations(false).size(), 3u);

    // Neighbouring entries differ in one bit, and so do the last entry 4 and the first entry 0, so
    // the sequence closes on itself.
    EXPECT_EQ(gray_code_sequence(3), (std::vector<int>{0, 1, 3, 2, 6, 7, 5, 4}));
    // Zero gives one digit and not an empty string; other values come without leading zeros.
    EXPECT_EQ(bit_string(0), "0");
    EXPECT_EQ(bit_string(6), "110");

    // One control: U4, CNOT, U4, then the diagonal's rotations and CNOTs over (target, control).
    std::mt19937_64 rng(5);
    const auto two = uc_decomposition({1}, 0, {zv_test::random_unitary(2, rng), zv_test::random_unitary(2, rng)}, false)
                         .gate_operations(false);
    // A lower bound and not an exact size, because rotations of the diagonal may vanish. It also
    // guards the indexed reads below.
    ASSERT_GE(two.size(), 4u);
    EXPECT_EQ(two[0].gate_type(), GateType::U4);
    EXPECT_EQ(two[1].gate_type(), GateType::CNOT);
    EXPECT_EQ(two[1].target_qubits(), (std::vector<size_t>{1, 0}));
    EXPECT_EQ(two[2].gate_type(), GateType::U4);
    for (size_t i = 3; i < two.size(); ++i)
        EXPECT_TRUE(two[i].gate_type() == GateType::RZ || two[i].gate_type() == GateType::CNOT);

    // Without controls there is nothing to select and no diagonal to add: the gate comes out as a
    // single U4.
    const auto single = uc_decomposition({}, 2, {Eigen::MatrixXcd(pauli('Y'))}, false).gate_operations(false);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].gate_type(), GateType::U4);
}

TEST(DiagonalDecomposition, EqualsTheDiagonalUpToPhase)
{
    std::mt19937_64 rng(300);
    std::uniform_real_distribution<double> ud(-kPi, kPi);
    // The lists are shorter than the register or out of order on purpose, so that the position in
    // the list and the qubit number cannot be confused unnoticed.
    for (const std::vector<size_t>& qubits : {std::vector<size_t>{0}, std::vector<size_t>{1, 0},
                                              std::vector<size_t>{2, 0, 3}, std::vector<size_t>{0, 1, 2, 3}}) {
        const size_t N = size_t(1) << qubits.size();
        std::vector<cd> d(N);
        for (auto& z : d)
            z = std::exp(cd(0, ud(rng)));
        // Entry j: list entry i holds bit i of j.
        const size_t n = 4;
        Eigen::MatrixXcd want = Eigen::MatrixXcd::Identity(16, 16);
        // Builds the expected diagonal on all four qubits. For qubits {2, 0, 3} and x = 12 (binary
        // 1100), qubits 2 and 3 are set and supply bits 0 and 2, so j = 5 and the entry is d[5].
        for (size_t x = 0; x < 16; ++x) {
            size_t j = 0;
            for (size_t i = 0; i < qubits.size(); ++i)
                j |= ((x >> qubits[i]) & 1) << i;
            want(x, x) = d[j];
        }
        EXPECT_LT(phase_distance(circuit_unitary(diagonal_decomposition(qubits, d), n), want), 1e-12);
    }
    const auto trivial = diagonal_decomposition({0, 1}, {1, 1, 1, 1}).gate_operations(false);
    // The zero rotations are dropped but the two CNOTs around them stay; together they cancel.
    ASSERT_EQ(trivial.size(), 2u);
    EXPECT_EQ(trivial[0].gate_type(), GateType::CNOT);
    const auto z = diagonal_decomposition({0}, {1, -1}).gate_operations(false);
    ASSERT_EQ(z.size(), 1u);
    EXPECT_EQ(z[0].gate_type(), GateType::RZ);
    // The angle is the phase difference of the two entries. RZ(pi) is diag(-i, i), which equals
    // diag(1, -1) up to the factor -i.
    EXPECT_NEAR(z[0].parameters()[0], kPi, 1e-15);
}

TEST(UniformlyControlled, FailureTexts)
{
    const Eigen::MatrixXcd I = Eigen::MatrixXcd::Identity(2, 2);
    // Three gates are refused for their number alone, whereas the four in the next call are a
    // power of two but do not fit one control, which selects between two.
    EXPECT_THROW_MSG(uc_decomposition({0, 1}, 2, {I, I, I}, false), std::runtime_error, "need power of 2");
    EXPECT_THROW_MSG(uc_decomposition({0}, 2, {I, I, I, I}, false), std::runtime_error,
                     "not correspond  ctrl qubits size");
    // The 3x3 identity is unitary but has the wrong size, while 2I has the right size but is not
    // unitary; both end in the same message.
    EXPECT_THROW_MSG(uc_decomposition({0}, 2, {I, Eigen::MatrixXcd::Identity(3, 3)}, false), std::runtime_error,
                     "uc_circuit not valid matrix!");
    EXPECT_THROW_MSG(uc_decomposition({0}, 2, {I, 2.0 * I}, false), std::runtime_error,
                     "uc_circuit not valid matrix!");
    ::testing::internal::CaptureStderr();
    EXPECT_THROW_MSG(diagonal_decomposition({0, 1}, {1, 1, 1, 2}), std::runtime_error, "val error");
    // Fetching the text also ends the capture, so the messages of later checks reach the real
    // stderr again.
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can match at the start only, so this tests for a prefix.
    // What stands between it and the message is left open.
    EXPECT_EQ(log.rfind("UniformlyControlledGates.cpp ", 0), 0u) << log;
    EXPECT_NE(log.find(" Zorvath::diagonal_decomposition val error\n"), std::string::npos) << log;
    EXPECT_THROW_MSG(diagonal_decomposition({0, 1, 2}, std::vector<cd>(6, 1.0)), std::runtime_error,
                     "diag size must be 2^k");
    // Inputs that would be read past their end are refused.
    EXPECT_THROW_MSG(diagonal_decomposition({0}, std::vector<cd>(4, 1.0)), std::runtime_error,
                     "diagonal_decomposition: need log2(diag size) qubits");
    EXPECT_THROW_MSG(uc_ry_circuit({0, 1}, 2, {0.1, 0.2}), std::runtime_error,
                     "uc_ry_circuit: expected 2^k angles for k controls");
    // No controls still means one angle, 2^0 = 1, so an empty list is an error and not an empty
    // circuit.
    EXPECT_THROW_MSG(uc_rz_circuit({}, 2, {}), std::runtime_error, "uc_rz_circuit: expected 2^k angles for k controls");
}

namespace {

// Largest entry of m - (closest unitary to m).
double deviation_from_unitary(const Eigen::Matrix2cd& m)
{
    // With m = U S V^H, the closest unitary is U V^H, that is, m with its singular values replaced
    // by 1. Both factors have to be requested or Eigen does not compute them.
    Eigen::JacobiSVD<Eigen::Matrix2cd> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
    return (m - svd.matrixU() * svd.matrixV().adjoint()).cwiseAbs().maxCoeff();
}

Eigen::Matrix2cd rx(double t)
{
    Eigen::Matrix2cd m;
    m << std::cos(t / 2), cd(0, -std::sin(t / 2)), cd(0, -std::sin(t / 2)), std::cos(t / 2);
    return m;
}

TEST(UcDecompositionNearUnitary, OneEntryOffByTenNanoIsStillTheMultiplexor)
{
    // H and RX(0.7), 1e-8 added to one entry: the eigenvalues of the split step sit 1e-8
    // from +-i, which must still pick the right branch.
    Eigen::Matrix2cd h = hadamard_matrix();
    const Eigen::Matrix2cd r = rx(0.7);
    // Runs eight cases: each of the four entries, disturbed in the first gate and then in the
    // second.
    for (int entry = 0; entry < 4; ++entry) {
        SCOPED_TRACE(entry);
        for (bool first : {true, false}) {
            // Rebuilt for each case so that one disturbance does not add to the next.
            std::vector<Eigen::Matrix2cd> fixed{h, r};
            fixed[first ? 0 : 1](entry / 2, entry % 2) += 1e-8;
            const QCircuit c = uc_decomposition({1}, 0, {fixed[0], fixed[1]}, false);
            const double dev = std::max(deviation_from_unitary(fixed[0]), deviation_from_unitary(fixed[1]));
            // The deviation is at most about 1e-8, so the bound is near 1e-6. Taking the wrong
            // branch would give an error of order one and fail clearly.
            EXPECT_LE(phase_distance(circuit_unitary(c, 2), multiplexor({1}, 0, fixed, 2)), 100 * dev);
        }
    }
}

// The parameters are the number of controls and the size of the noise on each matrix entry.
class UcNoisyInput : public ::testing::TestWithParam<std::tuple<size_t, double>> {};

TEST_P(UcNoisyInput, ErrorStaysOfTheOrderOfTheInputDeviation)
{
    const size_t k = std::get<0>(GetParam());
    const double sigma = std::get<1>(GetParam());
    std::vector<size_t> controls;
    for (size_t j = 1; j <= k; ++j)
        controls.push_back(j);
    // Combines both parameters in the seed; the factor 10 keeps the noise exponents of one k apart
    // from those of the next.
    std::mt19937_64 rng(500 + 10 * k + static_cast<unsigned>(-std::log10(sigma)));
    // The real and imaginary parts each get sigma / sqrt(2), so a complex entry has a root mean
    // square of sigma.
    std::normal_distribution<double> nd(0.0, sigma / std::sqrt(2.0));
    for (int trial = 0; trial < 5; ++trial) {
        SCOPED_TRACE(trial);
        std::vector<Eigen::MatrixXcd> gates;
        std::vector<Eigen::Matrix2cd> fixed;
        double dev = 0.0;
        for (size_t j = 0; j < (size_t(1) << k); ++j) {
            Eigen::Matrix2cd m = zv_test::random_unitary(2, rng);
            for (int e = 0; e < 4; ++e)
                m(e / 2, e % 2) += cd(nd(rng), nd(rng));
            // The bound below uses the worst deviation measured over the 2^k gates and not sigma,
            // since part of the noise merely moves a matrix to another unitary and costs nothing.
            dev = std::max(dev, deviation_from_unitary(m));
            gates.push_back(m);
            fixed.push_back(m);
        }
        const QCircuit c = uc_decomposition(controls, 0, gates, false);
        EXPECT_LE(phase_distance(circuit_unitary(c, k + 1), multiplexor(controls, 0, fixed, k + 1)), 100 * dev);
    }
}

// Pairs each number of controls with each noise level, nine runs in total.
INSTANTIATE_TEST_SUITE_P(Synth, UcNoisyInput,
                         ::testing::Combine(::testing::Values(1, 2, 3), ::testing::Values(1e-9, 1e-8, 1e-7)));

} // namespace
