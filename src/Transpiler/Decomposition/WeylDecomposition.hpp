#pragma once
// Weyl (KAK) decomposition of a two-qubit unitary:
//   U = e^{i*global_phase} (k1_left ⊗ k1_right) Ud(a, b, c) (k2_left ⊗ k2_right),
//   Ud(a, b, c) = exp(i (a XX + b YY + c ZZ)),  pi/4 >= a >= b >= |c|,
// with the left factor of a Kronecker product on the more significant index bit. The
// coordinates are snapped onto nine special gate classes when within fidelity 0.999999999.
// Deterministic: the diagonalisation tries a fixed sequence of real combinations.
#include <Eigen/Dense>

#include "Transpiler/Decomposition/OneQubitFactors.hpp"

namespace Zorvath {

class WeylDecomposition {
public:
    // Writes the default state (empty factors, both magic-basis matrices) only.
    WeylDecomposition();
    // Default state, then compute(U, tolerance). `tolerance` is not read.
    WeylDecomposition(const Eigen::MatrixXcd& U, double tolerance);

    // Fills every field from the 4x4 unitary U; a failure leaves the object partly written.
    void compute(const Eigen::MatrixXcd& U, double tolerance);

    double a = 0.0;
    double b = 0.0;
    double c = 0.0;
    double global_phase = 0.0;
    Eigen::MatrixXcd k1_left;
    Eigen::MatrixXcd k1_right;
    Eigen::MatrixXcd k2_left;
    Eigen::MatrixXcd k2_right;
    bool flipped = false;
    Eigen::Matrix4cd magic_basis;
    Eigen::Matrix4cd magic_basis_inverse;

private:
    // Snaps (a0, b0, c0) onto a special class and corrects the global phase.
    void specialize();
};

// 0.5 M^H U M when to_magic, else M U 0.5 M^H (M the unnormalised magic basis).
Eigen::Matrix4cd magic_basis_change(const Eigen::Matrix4cd& U, bool to_magic);

struct SymmetricDiagonalization {
    Eigen::Matrix4d combination; // the real matrix that was diagonalised
    Eigen::Matrix4cd P;          // real orthogonal, held as complex
    Eigen::Vector4cd D;          // M2 = P diag(D) P^T
};

// One attempt on x Re(M2) + y Im(M2); false when the eigenvectors do not diagonalise M2.
bool diagonalize_real_combination(const Eigen::Matrix4cd& M2, double x, double y, SymmetricDiagonalization& out);
// Tries a fixed sequence of 33 combinations; std::runtime_error when all fail.
SymmetricDiagonalization diagonalize_symmetric_unitary(const Eigen::Matrix4cd& M2);

// fmod into [0, m).
double wrap_angle(double x, double m);

// Fidelity of the decomposition's (a, b, c) against (ap, bp, cp) is at least 0.999999999.
bool is_near(const WeylDecomposition& decomposition, double ap, double bp, double cp);
double partial_swap_coordinate(double a, double b, double c);
// U = e^{i*phase} RX(phi) RY(theta) RX(lambda).
OneQubitEulerAngles euler_angles_xyx(const Eigen::Matrix2cd& U);
// diag(e^{-ix/2}, e^{ix/2}).
Eigen::MatrixXcd make_rz_matrix(double x);

} // namespace Zorvath
