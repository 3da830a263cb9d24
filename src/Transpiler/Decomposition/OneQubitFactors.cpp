// One-qubit Euler angles, comparison up to a global phase, product-gate splitting.
#include "Transpiler/Decomposition/OneQubitFactors.hpp"

#include <cmath>
#include <complex>
#include <stdexcept>

#include <unsupported/Eigen/KroneckerProduct>

namespace Zorvath {

using cd = std::complex<double>;

// The arguments of u(1,1) and u(1,0) are phase + (phi + lambda)/2 and phase + (phi - lambda)/2,
// and that of the determinant is twice the phase, so their sum and difference yield phi and
// lambda. X gives theta = pi, phi = -pi, lambda = 0 and phase = pi/2.
OneQubitEulerAngles euler_angles_zyz(const Eigen::Matrix2cd& u)
{
    const cd det = u(0, 0) * u(1, 1) - u(0, 1) * u(1, 0);
    const double arg_det = std::arg(det);
    OneQubitEulerAngles r;
    r.theta = 2.0 * std::atan2(std::abs(u(1, 0)), std::abs(u(0, 0)));
    r.phi = std::arg(u(1, 1)) + std::arg(u(1, 0)) - arg_det;
    r.lambda = std::arg(u(1, 1)) - std::arg(u(1, 0));
    r.phase = arg_det / 2.0;
    return r;
}

bool equal_up_to_global_phase(const Eigen::MatrixXcd& A, const Eigen::MatrixXcd& B, double tol)
{
    if (A.rows() != B.rows() || A.cols() != B.cols())
        throw std::invalid_argument("Matrices A and B must have the same dimensions.");
    cd s = 0.0;
    for (Eigen::Index c = 0; c < A.cols(); ++c)
        for (Eigen::Index r = 0; r < A.rows(); ++r)
            s += std::conj(A(r, c)) * B(r, c);
    const double n = static_cast<double>(A.rows());
    return std::abs(1.0 - std::abs(s) / n) < tol;
}

ProductGateFactors decompose_two_qubit_product_gate(const Eigen::Matrix4cd& u)
{
    // In a product the two left blocks are multiples of R whose determinant moduli add up to 1, so
    // at least one reaches 0.5 and passes the test.
    Eigen::Matrix2cd R = u.block<2, 2>(0, 0);
    cd det_r = R(0, 0) * R(1, 1) - R(0, 1) * R(1, 0);
    if (std::abs(det_r) < 0.1) {
        R = u.block<2, 2>(2, 0);
        det_r = R(0, 0) * R(1, 1) - R(0, 1) * R(1, 0);
    }
    if (std::abs(det_r) < 0.1)
        throw std::runtime_error("decompose_two_qubit_product_gate: unable to decompose: detR < 0.1");
    R /= std::sqrt(det_r);

    const Eigen::Matrix4cd T = u * Eigen::Matrix4cd(Eigen::kroneckerProduct(Eigen::Matrix2cd::Identity(), R.adjoint()));
    // Cancelling R leaves L ⊗ I, so rows and columns 0 and 2 hold L, still carrying the global
    // phase.
    Eigen::Matrix2cd L;
    L << T(0, 0), T(0, 2), T(2, 0), T(2, 2);
    const cd det_l = L(0, 0) * L(1, 1) - L(0, 1) * L(1, 0);
    if (std::abs(det_l) < 0.9)
        throw std::runtime_error("decompose_two_qubit_product_gate: unable to decompose: detL < 0.9");
    L /= std::sqrt(det_l);
    const double phase = std::atan2(det_l.imag(), det_l.real()) / 2.0;

    const Eigen::Matrix4cd LR = Eigen::kroneckerProduct(L, R);
    // This catches what the determinant tests let through: CZ yields L = R = I, but its trace is
    // 2, a deviation of 2.
    const double deviation = std::abs(std::abs((LR.adjoint() * u).trace()) - 4.0);
    if (deviation > 1e-8)
        throw std::runtime_error("decompose_two_qubit_product_gate: decomposition failed: deviation too large");
    ProductGateFactors f;
    f.phase = phase;
    f.right = R;
    f.left = L;
    return f;
}

} // namespace Zorvath
