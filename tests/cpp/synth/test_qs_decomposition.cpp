// Quantum Shannon and cosine-sine decompositions: round trips, shapes of the output, failures.
#include <cmath>
#include <random>
#include <tuple>

#include <gtest/gtest.h>

#include "SynthTestUtil.hpp"
#include "TestUtil.hpp"
#include "Transpiler/Decomposition/QSDecomposition.hpp"

using namespace Zorvath;
using namespace zv_synth_test;

namespace {

// The decomposer is handed over by address, so get_cz_basis_decomposer() must return a reference
// to an object that outlives the result. Tests build a new instance because decompose() stores its
// mode and qubit order in the object.
QSDecomposition make_qsd() { return QSDecomposition(DecompositionMode::QSD, false, &get_cz_basis_decomposer()); }

// One-qubit gates and two-qubit CNOT/CZ without control lists only.
void expect_elementary(const QCircuit& c)
{
    for (const auto& g : c.gate_operations(false)) {
        EXPECT_TRUE(g.control_qubits().empty());
        // CNOT and CZ carry both of their qubits as targets here, so the number of targets
        // separates them from one-qubit gates while the control list stays empty.
        if (g.target_qubits().size() == 2)
            EXPECT_TRUE(g.gate_type() == GateType::CNOT || g.gate_type() == GateType::CZ);
        else
            EXPECT_EQ(g.target_qubits().size(), 1u);
    }
}

// The comparison adds 0 or 1 for each gate.
size_t count_type(const QCircuit& c, GateType t)
{
    size_t n = 0;
    for (const auto& g : c.gate_operations(false))
        n += g.gate_type() == t;
    return n;
}

// The matrix size follows from the length of qubits, while n is the width of the register used for
// the comparison. {3, 0, 2} with n = 4 means an 8x8 matrix and an idle qubit 1.
struct QsdCase {
    DecompositionMode mode;
    std::vector<size_t> qubits;
    size_t n;
    unsigned seed;
};

class QsdRoundTrip : public ::testing::TestWithParam<QsdCase> {};

TEST_P(QsdRoundTrip, RandomUnitaryIsReproducedUpToPhase)
{
    const QsdCase& k = GetParam();
    std::mt19937_64 rng(k.seed);
    const Eigen::MatrixXcd u = zv_test::random_unitary(1 << k.qubits.size(), rng);
    QSDecomposition qsd = make_qsd();
    const QCircuit c = qsd.decompose(u, k.qubits, k.mode, true);
    // decompose() writes its mode and order arguments into public members, and later internal
    // steps can depend on them.
    EXPECT_EQ(qsd.mode, k.mode);
    EXPECT_TRUE(qsd.keep_order);
    expect_elementary(c);
    const Eigen::MatrixXcd want = embed(u, k.qubits, k.n, false);
    // This bound holds for both routes. The phase is left open because the cosine-sine route is
    // not required to keep it.
    EXPECT_LT(phase_distance(circuit_unitary(c, k.n), want), 1e-9);
    // The Shannon route keeps the global phase too.
    if (k.mode == DecompositionMode::QSD)
        EXPECT_LT((circuit_unitary(c, k.n) - want).cwiseAbs().maxCoeff(), 1e-9);
}

// Beyond plain ascending lists, {3, 0, 2} and {2, 4, 1} are unsorted and have gaps, so the mapping
// from matrix bits to qubit labels is tested too.
INSTANTIATE_TEST_SUITE_P(
    Synth, QsdRoundTrip,
    ::testing::Values(QsdCase{DecompositionMode::QSD, {0, 1, 2}, 3, 1}, QsdCase{DecompositionMode::CSD, {0, 1, 2}, 3, 2},
                      QsdCase{DecompositionMode::QSD, {0, 1, 2, 3}, 4, 3},
                      QsdCase{DecompositionMode::CSD, {0, 1, 2, 3}, 4, 4},
                      QsdCase{DecompositionMode::QSD, {3, 0, 2}, 4, 5}, QsdCase{DecompositionMode::CSD, {2, 4, 1}, 5, 6}));

} // namespace

TEST(QSDecomposition, StructuredUnitariesWithRepeatedEigenvalues)
{
    // Permutations, diagonals and the Fourier matrix make the demultiplexing eigenproblems
    // degenerate (and take the closest-unitary repair); their two-qubit pieces leave out
    // factors that are the identity up to a phase.
    std::vector<Eigen::MatrixXcd> cases;
    // Indices 6 and 7 differ in their lowest bit and have both other bits set, so putting X in
    // that corner flips bit 0 under two controls.
    Eigen::MatrixXcd toffoli = Eigen::MatrixXcd::Identity(8, 8);
    toffoli.bottomRightCorner(2, 2) = pauli('X');
    cases.push_back(toffoli);
    // The map i -> (5i + 3) mod 16 is one-to-one because 5 is odd; for example 3 goes to 18 mod 16
    // = 2. The Fourier matrix is declared without values and filled completely below.
    Eigen::MatrixXcd perm = Eigen::MatrixXcd::Zero(16, 16), diag = Eigen::MatrixXcd::Zero(8, 8), dft(8, 8);
    for (int i = 0; i < 16; ++i)
        perm((5 * i + 3) % 16, i) = 1.0;
    cases.push_back(perm);
    // The phases grow with the square of the index, from 0 to 0.3 * 49 = 14.7, so the diagonal is
    // not a product of one-qubit phases.
    for (int i = 0; i < 8; ++i)
        diag(i, i) = std::exp(cd(0, 0.3 * i * i));
    cases.push_back(diag);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            dft(r, c) = std::exp(cd(0, 2 * kPi * r * c / 8.0)) / std::sqrt(8.0);
    cases.push_back(dft);
    // X on one bit when the other three are 1 (the controlled Toffoli), for two target bits.
    for (int target : {3, 2}) {
        Eigen::MatrixXcd c3x = Eigen::MatrixXcd::Identity(16, 16);
        // Row 15 has all four bits set. Target 3 swaps it with row 7 and target 2 with row 11,
        // which differ from it in just that bit.
        c3x.row(15).swap(c3x.row(15 - (1 << target)));
        cases.push_back(c3x);
    }
    // This case and the next differ from simple matrices by a global phase alone, which the
    // entrywise check for the Shannon route would notice if it were lost.
    cases.push_back(cd(0, 1) * toffoli);
    cases.push_back(-Eigen::MatrixXcd::Identity(8, 8));
    for (auto mode : {DecompositionMode::QSD, DecompositionMode::CSD}) {
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(i);
            // The list holds 8x8 and 16x16 matrices only. A case of another size would need this
            // choice extended.
            const size_t n = cases[i].rows() == 16 ? 4 : 3;
            std::vector<size_t> q(n);
            for (size_t j = 0; j < n; ++j)
                q[j] = j;
            QSDecomposition qsd = make_qsd();
            const QCircuit c = qsd.decompose(cases[i], q, mode, true);
            EXPECT_LT(phase_distance(circuit_unitary(c, n), cases[i]), 1e-9);
            if (mode == DecompositionMode::QSD)
                EXPECT_LT((circuit_unitary(c, n) - cases[i]).cwiseAbs().maxCoeff(), 1e-9);
        }
    }
}

TEST(QSDecomposition, KeepOrderFalseReversesTheQubitList)
{
    std::mt19937_64 rng(10);
    const Eigen::MatrixXcd u = zv_test::random_unitary(8, rng);
    QSDecomposition qsd = make_qsd();
    const QCircuit c = qsd.decompose(u, {0, 1, 2}, DecompositionMode::QSD, false);
    EXPECT_FALSE(qsd.keep_order);
    // Qubit 2 is the least significant bit of the matrix index.
    EXPECT_LT(phase_distance(circuit_unitary(c, 3), embed(u, {2, 1, 0}, 3, false)), 1e-9);
}

TEST(QSDecomposition, SmallAndSpecialInputs)
{
    std::mt19937_64 rng(11);
    QSDecomposition qsd = make_qsd();
    for (auto mode : {DecompositionMode::QSD, DecompositionMode::CSD}) {
        // An 8x8 identity must give no gates at all, not gates that happen to cancel.
        EXPECT_TRUE(qsd.decompose(Eigen::MatrixXcd::Identity(8, 8), {0, 1, 2}, mode, true).gate_operations().empty());
        const Eigen::MatrixXcd u2 = zv_test::random_unitary(2, rng);
        // A 2x2 input becomes one U4 on the listed qubit. Label 3 shows that the qubit's name is
        // used and not its position in the list.
        const auto one = qsd.decompose(u2, {3}, mode, true).gate_operations(false);
        ASSERT_EQ(one.size(), 1u);
        EXPECT_EQ(one[0].gate_type(), GateType::U4);
        EXPECT_EQ(one[0].target_qubits(), std::vector<size_t>{3});

        // 4x4: exactly the two-qubit decomposer's circuit.
        const Eigen::MatrixXcd u4 = zv_test::random_unitary(4, rng);
        const auto got = qsd.decompose(u4, {0, 1}, mode, true).gate_operations(false);
        // The reference comes from the same decomposer object that make_qsd() hands in. Parameters
        // are compared with plain equality, so the 4x4 path may not alter the matrix, even by
        // rounding, before passing it on.
        const auto want = get_cz_basis_decomposer().decompose(u4, {0, 1}).gate_operations(false);
        // The loop indexes both lists, so unequal lengths must end the test here.
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].gate_type(), want[i].gate_type());
            EXPECT_EQ(got[i].target_qubits(), want[i].target_qubits());
            EXPECT_EQ(got[i].parameters(), want[i].parameters());
        }
    }
    // A 1x1 unitary is a global phase: an empty circuit.
    Eigen::MatrixXcd phase(1, 1);
    phase(0, 0) = std::exp(cd(0, 0.4));
    // An empty qubit list is valid for this size, since 2^0 = 1.
    EXPECT_TRUE(qsd.decompose(phase, {}, DecompositionMode::QSD, true).gate_operations().empty());
}

TEST(QSDecomposition, BlockDiagonalIsDemultiplexedDirectly)
{
    std::mt19937_64 rng(12);
    // The two independent blocks mean that the top qubit selects which 4x4 unitary acts on the
    // lower two.
    Eigen::MatrixXcd u = Eigen::MatrixXcd::Zero(8, 8);
    u.topLeftCorner(4, 4) = zv_test::random_unitary(4, rng);
    u.bottomRightCorner(4, 4) = zv_test::random_unitary(4, rng);
    QSDecomposition qsd = make_qsd();
    const QCircuit c = qsd.decompose(u, {0, 1, 2}, DecompositionMode::QSD, true);
    // A cosine-sine step would bring in multiplexed RY rotations. None may appear, because a
    // block-diagonal matrix can go straight to demultiplexing.
    EXPECT_EQ(count_type(c, GateType::RY), 0u);
    EXPECT_LT(phase_distance(circuit_unitary(c, 3), u), 1e-9);
}

TEST(QSDecomposition, XOnTheTopQubitGoesThroughTheCosineSineStep)
{
    // The diagonal blocks are zero, so all cosines are 0 and all angles pi/2. In the form [C, -S;
    // S, C] the upper-right block is -L0 S R1, so one of the factors has to absorb a minus sign to
    // give +I.
    Eigen::MatrixXcd u = Eigen::MatrixXcd::Zero(8, 8);
    u.topRightCorner(4, 4).setIdentity();
    u.bottomLeftCorner(4, 4).setIdentity();
    QSDecomposition qsd = make_qsd();
    Eigen::MatrixXcd L0, L1, R0, R1;
    std::vector<double> theta;
    // The step is called directly to see its factors. It fills the four matrices and the angles
    // through its arguments, which start out empty.
    qsd._cosine_sine_decomposition(u, L0, L1, theta, R0, R1);
    ASSERT_EQ(theta.size(), 4u);
    for (double t : theta)
        EXPECT_NEAR(t, kPi / 2, 1e-15);
    for (auto mode : {DecompositionMode::QSD, DecompositionMode::CSD}) {
        const QCircuit c = qsd.decompose(u, {0, 1, 2}, mode, true);
        EXPECT_LT(phase_distance(circuit_unitary(c, 3), u), 1e-9);
    }
}

TEST(QSDecomposition, CosineSineFactorsRebuildTheMatrix)
{
    std::mt19937_64 rng(13);
    const Eigen::MatrixXcd u = zv_test::random_unitary(8, rng);
    QSDecomposition qsd = make_qsd();
    Eigen::MatrixXcd L0, L1, R0, R1;
    std::vector<double> theta;
    qsd._cosine_sine_decomposition(u, L0, L1, theta, R0, R1);
    Eigen::VectorXd c(4), s(4);
    for (int i = 0; i < 4; ++i) {
        // Angles in [0, pi/2] keep both cosine and sine non-negative, so any sign or phase has to
        // sit in the unitary factors.
        EXPECT_GE(theta[i], 0.0);
        EXPECT_LE(theta[i], kPi / 2);
        c(i) = std::cos(theta[i]);
        s(i) = std::sin(theta[i]);
    }
    // The matrix is diag(L0, L1) * [C, -S; S, C] * diag(R0, R1). R0 and R1 enter as returned,
    // without an adjoint, so a caller must not conjugate them again.
    Eigen::MatrixXcd left = Eigen::MatrixXcd::Zero(8, 8), right = Eigen::MatrixXcd::Zero(8, 8), mid(8, 8);
    left.topLeftCorner(4, 4) = L0;
    left.bottomRightCorner(4, 4) = L1;
    right.topLeftCorner(4, 4) = R0;
    right.bottomRightCorner(4, 4) = R1;
    const Eigen::MatrixXcd C = c.cast<cd>().asDiagonal(), S = s.cast<cd>().asDiagonal();
    mid << C, -S, S, C;
    EXPECT_LT((left * mid * right - u).cwiseAbs().maxCoeff(), 1e-10);
    // Checked on its own, because factors that are not unitary could still multiply to u, and the
    // later steps need unitary blocks.
    EXPECT_TRUE(L0.isUnitary(1e-10) && L1.isUnitary(1e-10) && R0.isUnitary(1e-10) && R1.isUnitary(1e-10));
}

class CosineSineWithSpecks : public ::testing::TestWithParam<unsigned> {};

// A permutation with phases whose zeros hold specks near 1e-160 (as rounding leaves in the
// blocks of deeper steps). The SVD's unscaled 2x2 steps square them into subnormal numbers:
// its singular vectors used to lose unitarity (by up to 0.2), and the circuit was refused.
TEST_P(CosineSineWithSpecks, FactorsStayUnitary)
{
    std::mt19937_64 rng(GetParam());
    Eigen::MatrixXcd u = random_permutation_with_phases(32, rng);
    std::uniform_real_distribution<double> ud(-1.0, 1.0);
    // Only entries that are exactly zero are candidates, and the short-circuit draws a random
    // number just for them. A uniform value in [-1, 1) is below -0.4 with probability 0.6 / 2, so
    // about 30 percent of the zeros get a speck.
    for (Eigen::Index i = 0; i < u.size(); ++i)
        if (u.data()[i] == cd(0) && ud(rng) < -0.4)
            u.data()[i] = cd(1e-160 * ud(rng), 1e-160 * ud(rng));
    QSDecomposition qsd = make_qsd();
    Eigen::MatrixXcd L0, L1, R0, R1;
    std::vector<double> theta;
    // A throw would leave the factors unfilled, and the assembly below relies on 16x16 blocks, so
    // the test has to stop.
    ASSERT_NO_THROW(qsd._cosine_sine_decomposition(u, L0, L1, theta, R0, R1));
    Eigen::MatrixXcd left = Eigen::MatrixXcd::Zero(32, 32), right = Eigen::MatrixXcd::Zero(32, 32), mid(32, 32);
    left << L0, Eigen::MatrixXcd::Zero(16, 16), Eigen::MatrixXcd::Zero(16, 16), L1;
    right << R0, Eigen::MatrixXcd::Zero(16, 16), Eigen::MatrixXcd::Zero(16, 16), R1;
    Eigen::VectorXd c(16), s(16);
    for (int i = 0; i < 16; ++i) {
        c(i) = std::cos(theta[static_cast<size_t>(i)]);
        s(i) = std::sin(theta[static_cast<size_t>(i)]);
    }
    const Eigen::MatrixXcd C = c.cast<cd>().asDiagonal(), S = s.cast<cd>().asDiagonal();
    mid << C, -S, S, C;
    // The specks are far below this bound. It measures only what the step itself adds to the
    // permutation.
    EXPECT_LT((left * mid * right - u).cwiseAbs().maxCoeff(), 1e-12);
    // Looping over pointers checks the four factors without copying them.
    for (const Eigen::MatrixXcd* f : {&L0, &L1, &R0, &R1})
        EXPECT_LT((f->adjoint() * *f - Eigen::MatrixXcd::Identity(16, 16)).cwiseAbs().maxCoeff(), 1e-12);
    for (auto mode : {DecompositionMode::QSD, DecompositionMode::CSD}) {
        SCOPED_TRACE(static_cast<int>(mode));
        // Declared before the macro because ASSERT_NO_THROW runs its statement in a scope of its
        // own, and the circuit is needed afterwards.
        QCircuit circuit;
        ASSERT_NO_THROW(circuit = qsd.decompose(u, {0, 1, 2, 3, 4}, mode, true));
        EXPECT_LT(phase_distance(circuit_unitary(circuit, 5), u), 1e-10);
    }
}

INSTANTIATE_TEST_SUITE_P(Synth, CosineSineWithSpecks, ::testing::Values(1u, 2u, 3u, 4u));

// Sines below about 1e-8 have cosines equal to 1 in rounding: the SVD of the upper-left
// block cannot tell their right vectors apart, and the step used to miss U by about the
// sines (whole 8-target circuits off by 1e-8).
TEST(QSDecomposition, CosineSineResolvesTinySines)
{
    std::mt19937_64 rng(8);
    const int h = 16;
    Eigen::VectorXd theta(h);
    std::uniform_real_distribution<double> ud(0.0, 1.0);
    // The first six angles lie between 1e-8 and 4e-8, the other ten anywhere in [0, pi/2). For
    // 1e-8 the cosine is 1 - 5e-17, less than half a step of a double below 1, so it rounds to
    // exactly 1.
    for (int i = 0; i < h; ++i)
        theta(i) = i < 6 ? (1.0 + 3.0 * ud(rng)) * 1e-8 : ud(rng) * kPi / 2;
    const Eigen::MatrixXcd C = theta.array().cos().matrix().cast<cd>().asDiagonal();
    const Eigen::MatrixXcd S = theta.array().sin().matrix().cast<cd>().asDiagonal();
    // The declarators are evaluated from left to right, so right starts as a copy of the zero
    // matrix left.
    Eigen::MatrixXcd mid(2 * h, 2 * h), left = Eigen::MatrixXcd::Zero(2 * h, 2 * h), right = left;
    mid << C, -S, S, C;
    left.topLeftCorner(h, h) = zv_test::random_unitary(h, rng);
    left.bottomRightCorner(h, h) = zv_test::random_unitary(h, rng);
    right.topLeftCorner(h, h) = zv_test::random_unitary(h, rng);
    right.bottomRightCorner(h, h) = zv_test::random_unitary(h, rng);
    // The product is stored as a matrix of its own. That matters because left, mid and right are
    // overwritten below with the factors that were found.
    const Eigen::MatrixXcd u = left * mid * right;
    QSDecomposition qsd = make_qsd();
    Eigen::MatrixXcd L0, L1, R0, R1;
    std::vector<double> t;
    ASSERT_NO_THROW(qsd._cosine_sine_decomposition(u, L0, L1, t, R0, R1));
    Eigen::VectorXd c(h), s(h);
    for (int i = 0; i < h; ++i) {
        c(i) = std::cos(t[static_cast<size_t>(i)]);
        s(i) = std::sin(t[static_cast<size_t>(i)]);
    }
    left << L0, Eigen::MatrixXcd::Zero(h, h), Eigen::MatrixXcd::Zero(h, h), L1;
    right << R0, Eigen::MatrixXcd::Zero(h, h), Eigen::MatrixXcd::Zero(h, h), R1;
    // The comma initializer takes dense blocks, hence the conversion of each diagonal expression.
    mid << c.cast<cd>().asDiagonal().toDenseMatrix(), -s.cast<cd>().asDiagonal().toDenseMatrix(),
        s.cast<cd>().asDiagonal().toDenseMatrix(), c.cast<cd>().asDiagonal().toDenseMatrix();
    // Only the product is compared with the input. The factors found may differ from the planted
    // ones in order and in phases.
    EXPECT_LT((left * mid * right - u).cwiseAbs().maxCoeff(), 1e-12);
    for (const Eigen::MatrixXcd* f : {&L0, &L1, &R0, &R1})
        EXPECT_LT((f->adjoint() * *f - Eigen::MatrixXcd::Identity(h, h)).cwiseAbs().maxCoeff(), 1e-12);
    const QCircuit circuit = qsd.decompose(u, {0, 1, 2, 3, 4}, DecompositionMode::QSD, true);
    EXPECT_LT(phase_distance(circuit_unitary(circuit, 5), u), 1e-10);
}

TEST(QSDecomposition, FailureTexts)
{
    QSDecomposition qsd = make_qsd();
    const Eigen::MatrixXcd id4 = Eigen::MatrixXcd::Identity(4, 4);
    // This input is wrong in three ways: the mode, the repeated qubit and the size 6. Getting the
    // mode message shows that the mode is checked first.
    for (int m : {1, 4})
        EXPECT_THROW_MSG(qsd.decompose(Eigen::MatrixXcd::Identity(6, 6), {0, 0}, static_cast<DecompositionMode>(m), true),
                         std::runtime_error, "supports qsd or csd");
    // The matrix is a valid 4x4 unitary, so the repeated qubit is the only reason to refuse.
    EXPECT_THROW_MSG(qsd.decompose(id4, {0, 0}, DecompositionMode::QSD, true), std::runtime_error,
                     "input repeated qubits, need check");
    // The size checks differ: 6 is not a power of two at all, while 8 in the next call is one but
    // needs three qubits instead of two.
    EXPECT_THROW_MSG(qsd.decompose(Eigen::MatrixXcd::Identity(6, 6), {0, 1}, DecompositionMode::QSD, true),
                     std::runtime_error, "matrix dim need 2**qnum");
    EXPECT_THROW_MSG(qsd.decompose(Eigen::MatrixXcd::Identity(8, 8), {0, 1}, DecompositionMode::QSD, true),
                     std::runtime_error, "matrix dim not matching qubits size");
    EXPECT_THROW_MSG(qsd.decompose(2.0 * id4, {0, 1}, DecompositionMode::CSD, true), std::runtime_error,
                     "is not a unitary matrix");
    // A non-square matrix with four rows is reported as not unitary, and not as a wrong size.
    EXPECT_THROW_MSG(qsd.decompose(Eigen::MatrixXcd::Identity(4, 5), {0, 1}, DecompositionMode::CSD, true),
                     std::runtime_error, "is not a unitary matrix");
    // Zero is not a power of two. An empty qubit list goes with a 1x1 matrix, not with a 0x0 one.
    EXPECT_THROW_MSG(qsd.decompose(Eigen::MatrixXcd(0, 0), {}, DecompositionMode::CSD, true), std::runtime_error,
                     "matrix dim need 2**qnum");
    // A rejected call leaves the stored mode alone.
    EXPECT_EQ(qsd.mode, DecompositionMode::QSD);

    const Eigen::MatrixXcd id2 = Eigen::MatrixXcd::Identity(2, 2);
    // The internal steps are called directly to reach their own checks. This one expects exactly
    // two blocks, one for each value of the selecting qubit.
    EXPECT_THROW_MSG(qsd._qs_demultiplex({id2, id2, id2}, {0, 1}), std::runtime_error, "um_vec size != 2 ");
    // Setting the member by hand goes around the check in decompose(), so the one in _demultiplex
    // answers. It comes last because the object is left with an unusable mode.
    qsd.mode = static_cast<DecompositionMode>(5);
    EXPECT_THROW_MSG(qsd._demultiplex({id2, id2}, {0, 1}), std::runtime_error,
                     "QSDecomposition DecompositionMode error.");
}

TEST(QSDecomposition, IsApproxEqual)
{
    const Eigen::MatrixXcd a = Eigen::MatrixXcd::Identity(2, 2);
    Eigen::MatrixXcd b = a;
    // A single entry differs, by 0.009, so the expected answers hold whether the tolerance applies
    // to entries or to the norm of the difference.
    b(0, 1) = 0.009;
    EXPECT_TRUE(is_approx_equal(a, b, 0.01));
    EXPECT_FALSE(is_approx_equal(a, b, 0.001));
    // Different shapes give false and no exception, however large the tolerance.
    EXPECT_FALSE(is_approx_equal(a, Eigen::MatrixXcd::Identity(2, 3), 1.0));
    // A NaN entry makes a matrix unequal even to itself.
    b(1, 1) = cd(std::nan(""), 0);
    EXPECT_FALSE(is_approx_equal(b, b, 1.0));
}

namespace {

// Haar unitary plus complex Gaussian noise of standard deviation `sigma` per entry.
Eigen::MatrixXcd noisy_unitary(int dim, double sigma, std::mt19937_64& rng)
{
    Eigen::MatrixXcd u = zv_test::random_unitary(dim, rng);
    // Real and imaginary parts each get variance sigma^2 / 2, which adds up to sigma^2 for the
    // complex entry.
    std::normal_distribution<double> nd(0.0, sigma / std::sqrt(2.0));
    for (Eigen::Index c = 0; c < u.cols(); ++c)
        for (Eigen::Index r = 0; r < u.rows(); ++r)
            u(r, c) += cd(nd(rng), nd(rng));
    return u;
}

// Largest entry of m - (closest unitary to m).
double deviation_from_unitary(const Eigen::MatrixXcd& m)
{
    Eigen::JacobiSVD<Eigen::MatrixXcd> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
    // Leaving the singular values out of U S V^H gives the unitary polar factor, the closest
    // unitary in the Frobenius norm.
    return (m - svd.matrixU() * svd.matrixV().adjoint()).cwiseAbs().maxCoeff();
}

class QsdNoisyInput : public ::testing::TestWithParam<std::tuple<size_t, double>> {};

TEST_P(QsdNoisyInput, AcceptedInputDecomposesWithinItsDeviation)
{
    const size_t n = std::get<0>(GetParam());
    const double sigma = std::get<1>(GetParam());
    std::vector<size_t> q(n);
    for (size_t j = 0; j < n; ++j)
        q[j] = j;
    // Width and noise level both enter the seed. For n = 2 the four levels give about 2010, 2100,
    // 3000 and 3500, and no two parameter pairs share a value.
    std::mt19937_64 rng(1000 * n + static_cast<unsigned>(sigma * 1e10));
    int accepted = 0;
    for (int trial = 0; trial < 4; ++trial) {
        SCOPED_TRACE(trial);
        const Eigen::MatrixXcd u = noisy_unitary(1 << n, sigma, rng);
        if (!u.isUnitary(1e-6))
            continue; // refused at entry with "is not a unitary matrix"
        ++accepted;
        const double dev = deviation_from_unitary(u);
        for (auto mode : {DecompositionMode::QSD, DecompositionMode::CSD}) {
            SCOPED_TRACE(static_cast<int>(mode));
            QSDecomposition qsd = make_qsd();
            QCircuit c;
            ASSERT_NO_THROW(c = qsd.decompose(u, q, mode, true));
            // A circuit is unitary up to rounding and cannot reproduce the noisy matrix exactly,
            // so the bound scales with the input's own distance from a unitary instead of being
            // fixed.
            EXPECT_LE(phase_distance(circuit_unitary(c, n), u), 100 * dev);
        }
    }
    // Refused trials are skipped, so without this count the test could pass having decomposed
    // nothing.
    EXPECT_GE(accepted, 2);
}

// Every width is paired with every noise level, which makes 16 instances.
INSTANTIATE_TEST_SUITE_P(Synth, QsdNoisyInput,
                         ::testing::Combine(::testing::Values(2, 3, 4, 5),
                                            ::testing::Values(1e-9, 1e-8, 1e-7, 1.5e-7)));

class QsdNearDegenerate : public ::testing::TestWithParam<size_t> {};

TEST_P(QsdNearDegenerate, BlockDiagonalDemultiplexesToRounding)
{
    // diag(U0, U1) with U0 U1^H = V diag(e^{i phi}) V^H, the phases in groups of 2, 4 and all
    // h, 1e-9 apart within a group.
    const size_t n = GetParam();
    // Half the matrix dimension, which is the size of each block: 8 for n = 4 and 16 for n = 5.
    const int h = 1 << (n - 1);
    std::vector<size_t> q(n);
    for (size_t j = 0; j < n; ++j)
        q[j] = j;
    std::mt19937_64 rng(40 + n);
    std::uniform_real_distribution<double> ud(-kPi, kPi);
    for (int trial = 0; trial < 3; ++trial) {
        SCOPED_TRACE(trial);
        const Eigen::MatrixXcd V = zv_test::random_unitary(h, rng), U1 = zv_test::random_unitary(h, rng);
        Eigen::VectorXcd e(h);
        // The group size divides h in each trial, so the index i + j below stays inside the
        // vector. In the last trial one group covers all phases.
        const int group = trial == 0 ? 2 : trial == 1 ? 4 : h;
        for (int i = 0; i < h; i += group) {
            const double phi = ud(rng);
            for (int j = 0; j < group; ++j)
                e(i + j) = std::exp(cd(0, phi + j * 1e-9));
        }
        Eigen::MatrixXcd u = Eigen::MatrixXcd::Zero(2 * h, 2 * h);
        // Multiplying by U1 on the right makes U0 U1^H equal to V diag(e) V^H, so the planted
        // phases are exactly the eigenvalues that demultiplexing has to find.
        u.topLeftCorner(h, h) = V * e.asDiagonal() * V.adjoint() * U1;
        u.bottomRightCorner(h, h) = U1;
        QSDecomposition qsd = make_qsd();
        const QCircuit c = qsd.decompose(u, q, DecompositionMode::QSD, true);
        // Close phases leave single eigenvectors poorly determined, so the finished circuit is
        // compared and not the eigenvectors.
        EXPECT_LE(phase_distance(circuit_unitary(c, n), u), 1e-10);
    }
}

INSTANTIATE_TEST_SUITE_P(Synth, QsdNearDegenerate, ::testing::Values(4, 5));

} // namespace

namespace {

// With reported set, controlled is ignored and seed no longer shapes the matrix, though it still
// seeds the test states. The width n must then match the size of the fixed matrix.
struct PermutationCase {
    const char* name;
    size_t n;
    unsigned seed;
    bool controlled; // identity where the top qubit is 0
    Eigen::MatrixXcd (*reported)() = nullptr; // a fixed matrix instead of a seeded one
};

class QsdPermutationWithPhases : public ::testing::TestWithParam<PermutationCase> {};

// The Schur iteration on such matrices used to end with non-unitary eigenvectors and
// "Demultiplexing of unitary not correct!" (about 1 in 12 at 7 qubits); so did the SVD of
// the cosine-sine step on reported_n6 (see CosineSineWithSpecks).
TEST_P(QsdPermutationWithPhases, IsDecomposedToRounding)
{
    const PermutationCase& k = GetParam();
    Eigen::MatrixXcd u;
    if (k.reported) {
        u = k.reported();
    } else {
        std::mt19937_64 rng(k.seed);
        const int h = 1 << (k.n - 1);
        if (k.controlled) {
            // The top qubit is the highest index bit, so the identity fills the upper-left half
            // and the permutation acts only when that qubit is 1.
            u = Eigen::MatrixXcd::Identity(2 * h, 2 * h);
            u.bottomRightCorner(h, h) = random_permutation_with_phases(h, rng);
        } else {
            u = random_permutation_with_phases(2 * h, rng);
        }
    }
    std::vector<size_t> q(k.n);
    for (size_t j = 0; j < k.n; ++j)
        q[j] = j;
    QSDecomposition qsd = make_qsd();
    QCircuit c;
    ASSERT_NO_THROW(c = qsd.decompose(u, q, DecompositionMode::QSD, true));
    // Four random states see any error of the circuit (the route keeps the global phase).
    const Eigen::MatrixXcd states = random_states(k.n, 4, k.seed + 100);
    // Applying the gates to four columns avoids building the full circuit matrix, which would be
    // 256x256 at 8 qubits. Entries are compared directly, so a wrong global phase fails too.
    EXPECT_LT((apply_gates(c.gate_operations(false), k.n, states) - u * states).cwiseAbs().maxCoeff(), 1e-10);
}

// Rows that leave out the last field get a null function pointer and build their matrix from the
// seed.
INSTANTIATE_TEST_SUITE_P(Synth, QsdPermutationWithPhases,
                         ::testing::Values(PermutationCase{"reported", 7, 0, false, reported_permutation},
                                           PermutationCase{"reported_n6", 6, 0, false, reported_permutation_6},
                                           PermutationCase{"reported_n8", 8, 0, false, reported_permutation_8},
                                           PermutationCase{"seed9", 7, 9, false},
                                           PermutationCase{"seed14", 7, 14, false},
                                           PermutationCase{"controlled_seed4", 7, 4, true}),
                         [](const ::testing::TestParamInfo<PermutationCase>& info) { return info.param.name; });

} // namespace

namespace {

// The sign selects the transform or its inverse. Reducing r * c modulo dim in integers keeps the
// angle within one turn and avoids rounding from large arguments: for dim 64, 63 * 63 = 3969
// becomes 1.
Eigen::MatrixXcd fourier_matrix(int dim, double sign)
{
    Eigen::MatrixXcd f(dim, dim);
    for (int r = 0; r < dim; ++r)
        for (int c = 0; c < dim; ++c)
            f(r, c) = std::polar(1.0 / std::sqrt(double(dim)), sign * 2 * kPi * double((r * c) % dim) / dim);
    return f;
}

// Steps 1-5 of the cosine-sine decomposition as written in the textbook algorithm: the SVD of
// U00 with its order reversed, the QR of U10 Yr, the phases and signs of the sines, R1 row by
// row from the larger of the two divisors.
struct PlainCosineSine {
    Eigen::MatrixXcd L0, L1, R0, R1;
    Eigen::VectorXd Cs, Sn;
};

// The steps solve U = diag(L0, L1) [C, -S; S, C] diag(R0, R1) block by block. The order of
// operations must stay as it is, because another test compares the results bit for bit.
PlainCosineSine plain_cosine_sine(const Eigen::MatrixXcd& U)
{
    const Eigen::Index m = U.rows() / 2;
    PlainCosineSine p;
    Eigen::JacobiSVD<Eigen::MatrixXcd> svd(U.topLeftCorner(m, m), Eigen::ComputeFullU | Eigen::ComputeFullV);
    // The SVD lists singular values from large to small, so reversing gives rising cosines. The
    // left vectors, right vectors and values must all be reversed, or their pairing breaks.
    p.L0 = svd.matrixU().rowwise().reverse();
    const Eigen::MatrixXcd Yr = svd.matrixV().rowwise().reverse();
    p.Cs = svd.singularValues().reverse();
    p.R0 = Yr.adjoint();
    // From U10 = L1 S R0 follows U10 Yr = L1 S, so the QR factor Q supplies L1 and the diagonal of
    // R the sines, still with arbitrary phases.
    Eigen::HouseholderQR<Eigen::MatrixXcd> qr(U.bottomLeftCorner(m, m) * Yr);
    p.L1 = qr.householderQ() * Eigen::MatrixXcd::Identity(m, m);
    // matrixQR() keeps the Householder vectors below the diagonal, so only the upper triangle may
    // be read as R.
    Eigen::MatrixXcd Rq = qr.matrixQR().triangularView<Eigen::Upper>();
    if ((Rq.imag().cwiseAbs().array() > 1e-12).any())
        for (Eigen::Index i = 0; i < m; ++i) {
            const cd z = Rq(i, i);
            // An entry this close to zero has no usable phase, and dividing by its modulus would
            // only magnify rounding.
            if (std::abs(z) > 1e-11) {
                // Example: z = 0.6i gives ph = -i and ph * z = 0.6, and dividing the column by -i
                // multiplies it by i. The product of column and diagonal entry stays the same.
                const cd ph = std::conj(z) / std::abs(z);
                Rq(i, i) = ph * z;
                p.L1.col(i) /= ph;
            }
        }
    p.Sn = Rq.diagonal().real();
    // Sines must be non-negative. Turning the sign of the value and of its L1 column together
    // leaves their product unchanged.
    for (Eigen::Index i = 0; i < m; ++i)
        if (p.Sn(i) < 0.0) {
            p.Sn(i) = -p.Sn(i);
            p.L1.col(i) = -p.L1.col(i);
        }
    p.R1.resize(m, m);
    // Row i follows either from U01 = -L0 S R1 or from U11 = L1 C R1. Since c^2 + s^2 = 1, the
    // larger divisor is at least about 0.707; with c = 0.6 and s = 0.8 the row is divided by 0.8.
    // The casts give both branches one type.
    for (Eigen::Index i = 0; i < m; ++i)
        p.R1.row(i) = p.Sn(i) > p.Cs(i) ? Eigen::RowVectorXcd(-(p.L0.col(i).adjoint() * U.topRightCorner(m, m)) / p.Sn(i))
                                        : Eigen::RowVectorXcd((p.L1.col(i).adjoint() * U.bottomRightCorner(m, m)) / p.Cs(i));
    return p;
}

// Largest entry of |diag(L0, L1) CS diag(R0, R1) - U| and of the factors' |X^H X - I|.
std::pair<double, double> cosine_sine_errors(const Eigen::MatrixXcd& U, const Eigen::MatrixXcd& L0,
                                             const Eigen::MatrixXcd& L1, const std::vector<double>& theta,
                                             const Eigen::MatrixXcd& R0, const Eigen::MatrixXcd& R1)
{
    const Eigen::Index m = U.rows() / 2;
    Eigen::VectorXd c(m), s(m);
    for (Eigen::Index i = 0; i < m; ++i) {
        c(i) = std::cos(theta[static_cast<size_t>(i)]);
        s(i) = std::sin(theta[static_cast<size_t>(i)]);
    }
    const Eigen::MatrixXcd C = c.cast<cd>().asDiagonal(), S = s.cast<cd>().asDiagonal();
    Eigen::MatrixXcd rebuilt(2 * m, 2 * m);
    // This is the three-factor product written out by blocks, and the minus sign belongs to the
    // upper-right one.
    rebuilt << L0 * C * R0, -L0 * S * R1, L1 * S * R0, L1 * C * R1;
    double unitarity = 0;
    for (const Eigen::MatrixXcd* f : {&L0, &L1, &R0, &R1})
        unitarity = std::max(unitarity, (f->adjoint() * *f - Eigen::MatrixXcd::Identity(m, m)).cwiseAbs().maxCoeff());
    // The order of the pair matters to the caller: first the error of the rebuilt matrix, then the
    // worst unitarity error of the four factors.
    return {(rebuilt - U).cwiseAbs().maxCoeff(), unitarity};
}

class QsdCosineSineFirstTry : public ::testing::TestWithParam<int> {};

// A step that the plain algorithm already serves exactly keeps its factors bit for bit (the
// circuits of such matrices never change with the repairs of the steps that miss).
TEST_P(QsdCosineSineFirstTry, EqualsThePlainAlgorithmBitForBit)
{
    std::mt19937_64 rng(static_cast<unsigned>(GetParam()));
    const Eigen::MatrixXcd u = zv_test::random_unitary(GetParam(), rng);
    const PlainCosineSine p = plain_cosine_sine(u);
    std::vector<double> theta;
    QSDecomposition qsd = make_qsd();
    Eigen::MatrixXcd L0, L1, R0, R1;
    qsd._cosine_sine_decomposition(u, L0, L1, theta, R0, R1);
    // Eigen's == compares coefficients exactly, so even a reordered floating-point operation in
    // either implementation breaks this test.
    EXPECT_TRUE(L0 == p.L0 && L1 == p.L1 && R0 == p.R0 && R1 == p.R1);
    for (Eigen::Index i = 0; i < p.Cs.size(); ++i)
        EXPECT_EQ(theta[static_cast<size_t>(i)], std::atan2(p.Sn(i), p.Cs(i)));
}

INSTANTIATE_TEST_SUITE_P(Synth, QsdCosineSineFirstTry, ::testing::Values(8, 32, 64));

struct FourierCase {
    int n;
    double sign;
};

class QsdFourier : public ::testing::TestWithParam<FourierCase> {};

// The plain cosine-sine step misses the Fourier matrix by up to 1e-8 (clustered cosines near
// 1). The repair resolves those sines from the same SVD of the upper-left block: the left
// vectors of the cosines below 1/sqrt2 stay the plain algorithm's, and the factors rebuild
// the matrix to rounding.
TEST_P(QsdFourier, CosineSineStepIsRepairedFromItsOwnSvd)
{
    const int dim = 1 << GetParam().n, m = dim / 2;
    const Eigen::MatrixXcd u = fourier_matrix(dim, GetParam().sign);
    const PlainCosineSine p = plain_cosine_sine(u);
    QSDecomposition qsd = make_qsd();
    Eigen::MatrixXcd L0, L1, R0, R1;
    std::vector<double> theta;
    qsd._cosine_sine_decomposition(u, L0, L1, theta, R0, R1);
    const auto [off, unitarity] = cosine_sine_errors(u, L0, L1, theta, R0, R1);
    EXPECT_LT(off, 1e-12);
    EXPECT_LT(unitarity, 1e-12);
    // The cosines rise, so those up to 1/sqrt2 form a prefix, and its length tells how many
    // columns of L0 and rows of R0 must be unchanged.
    Eigen::Index kept = 0;
    while (kept < m && p.Cs(kept) <= 1.0 / std::sqrt(2.0))
        ++kept;
    // With kept = 0 the two comparisons below would look at empty blocks and prove nothing.
    ASSERT_GT(kept, 0);
    EXPECT_TRUE(L0.leftCols(kept) == p.L0.leftCols(kept));
    // Rows of R0 belong to the same singular values as columns of L0, so both are cut at the same
    // index and compared exactly.
    EXPECT_TRUE(R0.topRows(kept) == p.R0.topRows(kept));
}

// The whole circuit within 1e-10 (the route keeps the global phase).
TEST_P(QsdFourier, IsDecomposedToRounding)
{
    const size_t n = static_cast<size_t>(GetParam().n);
    const Eigen::MatrixXcd u = fourier_matrix(1 << n, GetParam().sign);
    std::vector<size_t> q(n);
    for (size_t j = 0; j < n; ++j)
        q[j] = j;
    QSDecomposition qsd = make_qsd();
    QCircuit c;
    ASSERT_NO_THROW(c = qsd.decompose(u, q, DecompositionMode::QSD, true));
    const Eigen::MatrixXcd states = random_states(n, 4, 56);
    // Four random columns stand in for the full matrix. The circuit acts gate by gate, while u
    // multiplies the same states directly as the reference.
    EXPECT_LT((apply_gates(c.gate_operations(false), n, states) - u * states).cwiseAbs().maxCoeff(), 1e-10);
}

// Both signs run at 6 and 7 qubits, so the transform and its inverse are each covered at two
// sizes.
INSTANTIATE_TEST_SUITE_P(Synth, QsdFourier,
                         ::testing::Values(FourierCase{6, 1.0}, FourierCase{6, -1.0}, FourierCase{7, 1.0},
                                           FourierCase{7, -1.0}));

} // namespace
