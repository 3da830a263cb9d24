// Euler angles, comparison up to a global phase and product-gate splitting.
#include <gtest/gtest.h>

#include "SynthTestUtil.hpp"
#include "TestUtil.hpp"
#include "Transpiler/Decomposition/OneQubitFactors.hpp"
#include "Transpiler/Decomposition/WeylDecomposition.hpp"

using namespace Zorvath;
using namespace zv_synth_test;

namespace {

// The explicit return type turns the diagonal expression into a real matrix while the temporary
// vector still exists. The determinant is 1, so a global phase has to be supplied separately.
Eigen::Matrix2cd rz(double t) { return Eigen::Vector2cd(std::exp(cd(0, -t / 2)), std::exp(cd(0, t / 2))).asDiagonal(); }
Eigen::Matrix2cd ry(double t)
{
    Eigen::Matrix2cd m;
    m << std::cos(t / 2), -std::sin(t / 2), std::sin(t / 2), std::cos(t / 2);
    return m;
}
Eigen::Matrix2cd rx(double t)
{
    Eigen::Matrix2cd m;
    m << std::cos(t / 2), cd(0, -std::sin(t / 2)), cd(0, -std::sin(t / 2)), std::cos(t / 2);
    return m;
}

} // namespace

TEST(EulerAngles, ZyzRebuildsRandomUnitariesWithPhase)
{
    std::mt19937_64 rng(11);
    for (int trial = 0; trial < 50; ++trial) {
        SCOPED_TRACE(trial);
        const Eigen::Matrix2cd u = zv_test::random_unitary(2, rng);
        const OneQubitEulerAngles e = euler_angles_zyz(u);
        // The rightmost factor acts first: lambda, then theta, then phi. The phase multiplies the
        // whole product, so the comparison below can be exact.
        const Eigen::Matrix2cd rebuilt = std::exp(cd(0, e.phase)) * rz(e.phi) * ry(e.theta) * rz(e.lambda);
        EXPECT_LT((rebuilt - u).cwiseAbs().maxCoeff(), 1e-12);
        EXPECT_GE(e.theta, 0.0);
        EXPECT_LE(e.theta, kPi);
        // The three rotations have determinant 1, so det(u) = e^{2i phase}. Half of an argument in
        // [-pi, pi] lies within pi/2 of zero, and the small slack allows for rounding.
        EXPECT_LE(std::abs(e.phase), kPi / 2 + 1e-15);
    }
}

TEST(EulerAngles, XyxRebuildsRandomUnitariesWithPhase)
{
    std::mt19937_64 rng(12);
    for (int trial = 0; trial < 50; ++trial) {
        const Eigen::Matrix2cd u = zv_test::random_unitary(2, rng);
        const OneQubitEulerAngles e = euler_angles_xyx(u);
        // Same order of action as in the ZYZ test, with X rotations on the outside. Only the
        // rebuilt matrix is checked here, not the ranges of the angles.
        const Eigen::Matrix2cd rebuilt = std::exp(cd(0, e.phase)) * rx(e.phi) * ry(e.theta) * rx(e.lambda);
        EXPECT_LT((rebuilt - u).cwiseAbs().maxCoeff(), 1e-12) << trial;
    }
}

struct ZyzCase {
    const char* name;
    Eigen::Matrix2cd u;
    double theta, phi, lambda, phase;
};

TEST(EulerAngles, ZyzTextbookMatrices)
{
    // These rows also fix which of many equivalent angle sets is returned. For Z, theta is 0 and
    // only phi + lambda matters; the expected split is 0 and pi, and e^{i pi/2} rz(pi) = diag(1,
    // -1). For X, theta is pi and only the difference matters; the expected split is -pi and 0.
    const std::vector<ZyzCase> cases = {
        {"I", pauli('I'), 0, 0, 0, 0},
        {"Z", pauli('Z'), 0, 0, kPi, kPi / 2},
        {"X", pauli('X'), kPi, -kPi, 0, kPi / 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const OneQubitEulerAngles e = euler_angles_zyz(c.u);
        EXPECT_NEAR(e.theta, c.theta, 1e-15);
        EXPECT_NEAR(e.phi, c.phi, 1e-15);
        EXPECT_NEAR(e.lambda, c.lambda, 1e-15);
        EXPECT_NEAR(e.phase, c.phase, 1e-15);
    }
}

TEST(EqualUpToGlobalPhase, Cases)
{
    std::mt19937_64 rng(3);
    const Eigen::MatrixXcd U = zv_test::random_unitary(4, rng);
    EXPECT_TRUE(equal_up_to_global_phase(U, std::exp(cd(0, 0.3)) * U, 1e-12));
    EXPECT_FALSE(equal_up_to_global_phase(U, zv_test::random_unitary(4, rng), 1e-3));
    const Eigen::MatrixXcd I2 = Eigen::MatrixXcd::Identity(2, 2);
    // The trace of I^H X is 0, so no phase brings the two matrices together.
    EXPECT_FALSE(equal_up_to_global_phase(I2, Eigen::MatrixXcd(pauli('X')), 1e-12));
    EXPECT_FALSE(equal_up_to_global_phase(I2, I2, 0.0)); // strict comparison
    // The matrices are equal but not unitary. The result fits a strict test of | |tr(A^H B)| /
    // rows - 1 |: here 8 / 2 - 1 = 3, which is not below 3. The 2x0 case gives |0 - 1| = 1, below
    // 1.5.
    EXPECT_FALSE(equal_up_to_global_phase(2.0 * I2, 2.0 * I2, 3.0));
    EXPECT_FALSE(equal_up_to_global_phase(Eigen::MatrixXcd(0, 0), Eigen::MatrixXcd(0, 0), 10.0)); // 0/0
    EXPECT_TRUE(equal_up_to_global_phase(Eigen::MatrixXcd(2, 0), Eigen::MatrixXcd(2, 0), 1.5));
    // One mismatch is in the columns alone and the next in both dimensions. Both throw instead of
    // returning false.
    EXPECT_THROW_MSG(equal_up_to_global_phase(I2, Eigen::MatrixXcd::Zero(2, 3), 1e-3), std::invalid_argument,
                     "Matrices A and B must have the same dimensions.");
    EXPECT_THROW_MSG(equal_up_to_global_phase(Eigen::MatrixXcd::Identity(4, 4), I2, 1e-3), std::invalid_argument,
                     "Matrices A and B must have the same dimensions.");
}

TEST(ProductGate, SplitsRandomProductsAndXX)
{
    std::mt19937_64 rng(5);
    std::vector<Eigen::Matrix4cd> inputs;
    // The phase grows to 0.7 * 19 = 13.3 radians, past two full turns, so the returned phase only
    // has to be right modulo 2 pi.
    for (int i = 0; i < 20; ++i)
        inputs.push_back(std::exp(cd(0, 0.7 * i)) *
                         kron2(zv_test::random_unitary(2, rng), zv_test::random_unitary(2, rng)));
    inputs.push_back(kron2(pauli('X'), pauli('X'))); // top-left block zero
    for (size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(i);
        const ProductGateFactors f = decompose_two_qubit_product_gate(inputs[i]);
        EXPECT_LT((std::exp(cd(0, f.phase)) * kron2(f.left, f.right) - inputs[i]).cwiseAbs().maxCoeff(), 1e-12);
        // Both factors must have determinant 1, which pushes the remaining phase into f.phase. A
        // common sign of the two factors stays free, and the rebuilt product does not see it.
        EXPECT_NEAR(std::abs(f.left.determinant() - 1.0), 0.0, 1e-12);
        EXPECT_NEAR(std::abs(f.right.determinant() - 1.0), 0.0, 1e-12);
    }
}

TEST(ProductGate, FailureTexts)
{
    Eigen::Matrix4cd cnot_high; // control on the more significant qubit
    cnot_high << 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0;
    EXPECT_THROW_MSG(decompose_two_qubit_product_gate(cnot_high), std::runtime_error,
                     "decompose_two_qubit_product_gate: unable to decompose: detL < 0.9");
    Eigen::Matrix4cd cnot_low; // control on the less significant qubit
    // The top-left block is diag(1, 0): not zero, but singular, so it cannot be a multiple of a
    // unitary right factor.
    cnot_low << 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0;
    EXPECT_THROW_MSG(decompose_two_qubit_product_gate(cnot_low), std::runtime_error,
                     "decompose_two_qubit_product_gate: unable to decompose: detR < 0.1");
    // Not a product but with well-conditioned blocks: a small entangling rotation.
    EXPECT_THROW_MSG(decompose_two_qubit_product_gate(canonical_gate(0.1, 0.0, 0.0)), std::runtime_error,
                     "decompose_two_qubit_product_gate: decomposition failed: deviation too large");
}
