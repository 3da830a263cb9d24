// Weyl decomposition: textbook coordinates, reconstruction, special classes, determinism.
#include <gtest/gtest.h>

#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "SynthTestUtil.hpp"
#include "TestUtil.hpp"
#include "Transpiler/Decomposition/WeylDecomposition.hpp"

using namespace Zorvath;
using namespace zv_synth_test;

namespace {

// The factors multiply right to left, so the k2 pair acts first, then the canonical gate, then the
// k1 pair. The global phase is included, which lets callers compare the result with the input
// entry by entry instead of up to a phase.
Eigen::Matrix4cd rebuild(const WeylDecomposition& w)
{
    return std::exp(cd(0, w.global_phase)) * kron2(w.k1_left, w.k1_right) * canonical_gate(w.a, w.b, w.c) *
           kron2(w.k2_left, w.k2_right);
}

Eigen::Matrix4cd dense(const QGate& g) { return g.matrix(true); }

Eigen::Matrix4cd iswap()
{
    Eigen::Matrix4cd m;
    // Eigen's comma initialiser fills row by row, so the two imaginary units land at (1, 2) and
    // (2, 1), the entries that exchange the two middle basis states.
    m << 1, 0, 0, 0, 0, 0, cd(0, 1), 0, 0, cd(0, 1), 0, 0, 0, 0, 0, 1;
    return m;
}

// One input matrix with its expected coordinates. The expected c is a magnitude, since the test
// compares it with the absolute value of the computed c.
struct KnownGate {
    const char* name;
    Eigen::Matrix4cd u;
    double a, b, c;
};

} // namespace

TEST(WeylDecomposition, TextbookCoordinatesOfKnownGates)
{
    const double q = kPi / 4;
    const std::vector<KnownGate> cases = {
        {"identity", Eigen::Matrix4cd::Identity(), 0, 0, 0},
        {"CZ", dense(CZ(0, 1)), q, 0, 0},
        {"CNOT control 1", dense(CNOT(1, 0)), q, 0, 0},
        {"CNOT control 0", dense(CNOT(0, 1)), q, 0, 0},
        {"SWAP", dense(SWAP(0, 1)), q, q, q},
        {"iSWAP", iswap(), q, q, 0},
        {"sqrt-SWAP-like", canonical_gate(kPi / 8, kPi / 8, kPi / 8), kPi / 8, kPi / 8, kPi / 8},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const WeylDecomposition w(k.u, 1e-15);
        EXPECT_NEAR(w.a, k.a, 1e-12);
        EXPECT_NEAR(w.b, k.b, 1e-12);
        // On the face a = pi/4 the points with c and -c describe the same class up to local gates,
        // so the table leaves the sign of c open.
        EXPECT_NEAR(std::abs(w.c), k.c, 1e-12);
        EXPECT_LT((rebuild(w) - k.u).cwiseAbs().maxCoeff(), 1e-12);
    }
    const WeylDecomposition id(Eigen::MatrixXcd::Identity(4, 4), 1e-15);
    // A precision of 0 asks for the exact identity, not one within rounding. For the identity and
    // SWAP classes the local gates must therefore be gathered entirely in the k1 pair, leaving k2
    // as literal identities.
    EXPECT_TRUE(id.k2_left.isIdentity(0) && id.k2_right.isIdentity(0));
    const WeylDecomposition sw(dense(SWAP(0, 1)), 1e-15);
    EXPECT_TRUE(sw.k2_left.isIdentity(0) && sw.k2_right.isIdentity(0));
}

TEST(WeylDecomposition, RandomUnitariesRebuildInsideTheChamber)
{
    std::mt19937_64 rng(2024);
    for (int trial = 0; trial < 100; ++trial) {
        SCOPED_TRACE(trial);
        const Eigen::MatrixXcd u = zv_test::random_unitary(4, rng);
        const WeylDecomposition w(u, 1e-15);
        EXPECT_LT((rebuild(w) - u).cwiseAbs().maxCoeff(), 1e-12);
        // Together the three bounds say pi/4 >= a >= b >= |c|, with 1e-12 of slack for rounding on
        // the chamber's faces.
        EXPECT_LE(w.a, kPi / 4 + 1e-12);
        EXPECT_GE(w.a, w.b - 1e-12);
        EXPECT_GE(w.b, std::abs(w.c) - 1e-12);

        // A global phase changes nothing but the phase (and perhaps factor signs).
        const Eigen::MatrixXcd v = std::exp(cd(0, 0.77)) * u;
        const WeylDecomposition wv(v, 1e-15);
        // Here c is compared with its sign, so a change of global phase may not move the point to
        // a mirrored one. The rebuild below must also return v itself, so the extra 0.77 has to
        // turn up in the recomputed factors or phase.
        EXPECT_NEAR(wv.a, w.a, 1e-10);
        EXPECT_NEAR(wv.b, w.b, 1e-10);
        EXPECT_NEAR(wv.c, w.c, 1e-10);
        EXPECT_LT((rebuild(wv) - v).cwiseAbs().maxCoeff(), 1e-12);
    }
}

TEST(WeylDecomposition, DeterministicAndToleranceIgnored)
{
    std::mt19937_64 rng(9);
    const Eigen::MatrixXcd u = zv_test::random_unitary(4, rng);
    const WeylDecomposition w1(u, 1e-15), w2(u, 1e-15), w3(u, 0.1);
    // Exact equality is intended: w2 repeats the same call, and w3 differs just in a tolerance of
    // 0.1, which must not change a single bit of the compared fields.
    for (const WeylDecomposition* w : {&w2, &w3}) {
        EXPECT_EQ(w->a, w1.a);
        EXPECT_EQ(w->b, w1.b);
        EXPECT_EQ(w->c, w1.c);
        EXPECT_EQ(w->global_phase, w1.global_phase);
        EXPECT_EQ(w->k1_left, w1.k1_left);
        EXPECT_EQ(w->k2_right, w1.k2_right);
    }
}

struct ClassCase {
    const char* name;
    double a, b, c;          // point of the input's canonical gate
    double ea, eb, ec;       // coordinates after specialisation
    // True demands an identity k2_left after specialisation. False means that the factor is not
    // checked, not that it has to differ from the identity.
    bool k2_left_identity;
};

class WeylClasses : public ::testing::TestWithParam<ClassCase> {};

TEST_P(WeylClasses, SnapsAndRebuildsExactlyOnTheClassPoint)
{
    const ClassCase& k = GetParam();
    std::mt19937_64 rng(77);
    // Random local layers on both sides hide the canonical point without moving its coordinates,
    // so the decomposition has to recover (a, b, c) from a matrix that shows none of the class
    // structure.
    const Eigen::Matrix4cd u = kron2(zv_test::random_unitary(2, rng), zv_test::random_unitary(2, rng)) *
                               canonical_gate(k.a, k.b, k.c) *
                               kron2(zv_test::random_unitary(2, rng), zv_test::random_unitary(2, rng));
    const WeylDecomposition w(u, 1e-15);
    EXPECT_NEAR(w.a, k.ea, 1e-9);
    EXPECT_NEAR(w.b, k.eb, 1e-9);
    EXPECT_NEAR(w.c, k.ec, 1e-9);
    EXPECT_LT((rebuild(w) - u).cwiseAbs().maxCoeff(), 1e-11);
    if (k.k2_left_identity) {
        EXPECT_TRUE(w.k2_left.isIdentity(1e-14));
    }
}

const double q4 = kPi / 4;
// The points already lie in the chamber, so each expected triple equals its input triple, signs
// included: (0.3, 0.3, -0.3) must not turn into (0.3, 0.3, 0.3). GoogleTest uses the names as test
// suffixes, so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Synth, WeylClasses,
    ::testing::Values(ClassCase{"identity", 0, 0, 0, 0, 0, 0, true},
                      ClassCase{"swap", q4, q4, q4, q4, q4, q4, true},
                      ClassCase{"partial_swap", 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, true},
                      ClassCase{"flipped_partial_swap", 0.3, 0.3, -0.3, 0.3, 0.3, -0.3, true},
                      ClassCase{"controlled", 0.4, 0, 0, 0.4, 0, 0, false},
                      ClassCase{"mirror_controlled", q4, q4, 0.2, q4, q4, 0.2, false},
                      ClassCase{"equal_a_b", 0.5, 0.5, 0.3, 0.5, 0.5, 0.3, false},
                      ClassCase{"equal_b_c", 0.6, 0.3, 0.3, 0.6, 0.3, 0.3, false},
                      ClassCase{"opposite_b_c", 0.6, 0.3, -0.3, 0.6, 0.3, -0.3, false},
                      ClassCase{"general", 0.6, 0.4, 0.1, 0.6, 0.4, 0.1, false}),
    [](const ::testing::TestParamInfo<ClassCase>& i) { return std::string(i.param.name); });

TEST(WeylDecomposition, SnapsWithinTheClassFidelityOnly)
{
    const Eigen::Matrix4cd near = canonical_gate(0.5 + 1e-6, 0.5 - 1e-6, 0.3);
    // The 1e-15 argument does not prevent snapping. a and b are both replaced by their mean 0.5,
    // which costs a small but real rebuild error; the lower bound on err proves that the snap took
    // place.
    const WeylDecomposition w(near, 1e-15);
    EXPECT_NEAR(w.a, 0.5, 1e-12);
    EXPECT_NEAR(w.b, 0.5, 1e-12);
    EXPECT_NEAR(w.c, 0.3, 1e-12);
    const double err = (rebuild(w) - near).norm();
    EXPECT_GT(err, 1e-7);
    EXPECT_LT(err, 1e-5);

    // The offset is 30 times larger, and infidelity grows with its square, so it is about 900
    // times larger too. That must be enough to leave the equal a and b class, keep the true
    // coordinates and rebuild to rounding accuracy.
    const Eigen::Matrix4cd far = canonical_gate(0.5 + 3e-5, 0.5 - 3e-5, 0.3);
    const WeylDecomposition g(far, 1e-15);
    EXPECT_NEAR(g.a, 0.5 + 3e-5, 1e-12);
    EXPECT_NEAR(g.b, 0.5 - 3e-5, 1e-12);
    EXPECT_LT((rebuild(g) - far).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(WeylDecomposition, SwapWithNegativeCanonicalCIsFlipped)
{
    // SWAP times a Z on one side puts the canonical c at -pi/4 for some inputs; try a few
    // local layers and require that each one rebuilds, and that flipped runs at least once.
    std::mt19937_64 rng(1);
    bool saw_flipped = false;
    for (int trial = 0; trial < 40; ++trial) {
        const Eigen::Matrix4cd u = kron2(zv_test::random_unitary(2, rng), zv_test::random_unitary(2, rng)) *
                                   canonical_gate(q4, q4, trial % 2 ? q4 : -q4) *
                                   kron2(zv_test::random_unitary(2, rng), zv_test::random_unitary(2, rng));
        const WeylDecomposition w(u, 1e-15);
        saw_flipped = saw_flipped || w.flipped;
        EXPECT_NEAR(w.a, q4, 1e-12);
        EXPECT_NEAR(w.c, q4, 1e-12);
        EXPECT_LT((rebuild(w) - u).cwiseAbs().maxCoeff(), 1e-11) << trial;
    }
    // Without this check the loop could pass while the flipped branch was never taken. The fixed
    // seed keeps the outcome repeatable.
    EXPECT_TRUE(saw_flipped);
}

TEST(WeylDecomposition, RejectsOtherShapes)
{
    EXPECT_THROW_MSG(WeylDecomposition(Eigen::MatrixXcd::Identity(2, 2), 1e-15), std::invalid_argument,
                     "Expected a 4x4 matrix for target.");
}

TEST(WeylHelpers, RzMatrixAndPartialSwapCoordinate)
{
    const Eigen::MatrixXcd r = make_rz_matrix(kPi);
    // Rz(pi) has the diagonal exp(-i pi/2) = -i and exp(i pi/2) = i, which fixes the sign
    // convention of the angle.
    EXPECT_NEAR(std::abs(r(0, 0) - cd(0, -1)), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(r(1, 1) - cd(0, 1)), 0.0, 1e-15);
    EXPECT_EQ(r(0, 1), cd(0, 0));
    EXPECT_DOUBLE_EQ(partial_swap_coordinate(0.3, 0.3, 0.3), 0.3);
    // With period 2, -0.5 moves up to 1.5 and 4.5 drops two periods to 0.5, so a negative angle is
    // shifted by whole periods rather than mirrored.
    EXPECT_DOUBLE_EQ(wrap_angle(-0.5, 2.0), 1.5);
    EXPECT_DOUBLE_EQ(wrap_angle(4.5, 2.0), 0.5);
}
