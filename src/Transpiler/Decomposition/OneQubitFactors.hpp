#pragma once
// Small one- and two-qubit factor utilities shared by the Weyl decomposition, the
// two-qubit basis decomposer and the transpiler.
#include <Eigen/Dense>

namespace Zorvath {

// u = e^{i*phase} * RZ(phi) * RY(theta) * RZ(lambda).
struct OneQubitEulerAngles {
    double theta = 0.0;
    double phi = 0.0;
    double lambda = 0.0;
    double phase = 0.0;
};

// Angles and global phase of a 2x2 unitary; no check that `u` is unitary.
OneQubitEulerAngles euler_angles_zyz(const Eigen::Matrix2cd& u);

// True when |1 - |tr(A^H B)| / rows(A)| < tol (strict). Meaningful for unitaries only.
// Different shapes: std::invalid_argument "Matrices A and B must have the same dimensions.".
bool equal_up_to_global_phase(const Eigen::MatrixXcd& A, const Eigen::MatrixXcd& B, double tol);

// u = e^{i*phase} * (left ⊗ right); `left` acts on the more significant qubit; both factors
// have determinant 1.
struct ProductGateFactors {
    double phase = 0.0;
    Eigen::Matrix2cd right;
    Eigen::Matrix2cd left;
};

// Splits a 4x4 tensor product of two one-qubit unitaries; std::runtime_error otherwise.
ProductGateFactors decompose_two_qubit_product_gate(const Eigen::Matrix4cd& u);

} // namespace Zorvath
