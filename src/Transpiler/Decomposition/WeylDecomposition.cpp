// Weyl decomposition: magic-basis diagonalisation and canonicalisation into the chamber.
#include "Transpiler/Decomposition/WeylDecomposition.hpp"

#include <cmath>
#include <complex>
#include <stdexcept>

#include "Core/QuantumCircuit/GateType.hpp"

namespace Zorvath {

using cd = std::complex<double>;

namespace {

const double kPi = 3.14159265358979323846;

Eigen::Matrix4cd make_magic_basis()
{
    const cd i(0.0, 1.0);
    Eigen::Matrix4cd m;
    m << 1.0, i, 0.0, 0.0,
         0.0, 0.0, i, 1.0,
         0.0, 0.0, i, -1.0,
         1.0, -i, 0.0, 0.0;
    return m;
}

} // namespace

Eigen::Matrix4cd magic_basis_change(const Eigen::Matrix4cd& U, bool to_magic)
{
    const Eigen::Matrix4cd M = make_magic_basis();
    // The columns of M are orthogonal with squared length 2, so M^H M = 2I and half the adjoint is
    // the inverse.
    const Eigen::Matrix4cd Minv = 0.5 * M.adjoint();
    if (to_magic)
        return Minv * U * M;
    return M * U * Minv;
}

double wrap_angle(double x, double m)
{
    // std::fmod keeps the sign of x, so a negative remainder is lifted by m: -0.3 with m = 2 pi
    // gives about 5.983.
    const double r = std::fmod(x, m);
    return r < 0.0 ? r + m : r;
}

bool diagonalize_real_combination(const Eigen::Matrix4cd& M2, double x, double y, SymmetricDiagonalization& out)
{
    // The real and imaginary parts of a symmetric unitary are commuting real symmetric matrices,
    // so one real orthogonal basis diagonalises both. If eigenvalues of S coincide where those of
    // M2 differ, the solver may return a different basis, which the residual check rejects.
    const Eigen::Matrix4d S = x * M2.real() + y * M2.imag();
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix4d> solver(S, Eigen::ComputeEigenvectors);
    if (solver.info() != Eigen::Success)
        return false;
    const Eigen::Matrix4cd P = solver.eigenvectors().cast<cd>();
    const Eigen::Matrix4cd PtMP = P.transpose() * M2 * P;
    const Eigen::Vector4cd D = PtMP.diagonal();
    const double scale = std::max(M2.norm(), 1.0);
    const double residual = (P * D.asDiagonal() * P.transpose() - M2).norm();
    // A NaN residual counts as success: non-finite input gives non-finite fields.
    if (residual > 1e-10 * scale)
        return false;
    out.combination = S;
    out.P = P;
    out.D = D;
    return true;
}

SymmetricDiagonalization diagonalize_symmetric_unitary(const Eigen::Matrix4cd& M2)
{
    SymmetricDiagonalization out;
    if (diagonalize_real_combination(M2, 1.2602066112249388, 0.22317849046722027, out))
        return out;
    for (int i = 1; i <= 32; ++i) {
        // An eigenvalue e^{it} of M2 turns into cos(t - w) here, so two of them collide when their
        // angles add up to 2w modulo 2 pi. Each new w moves that collision elsewhere.
        const double w = i * 2.3999632297286535; // golden angle
        if (diagonalize_real_combination(M2, std::cos(w), std::sin(w), out))
            return out;
    }
    throw std::runtime_error("Eigen decomposition reconstruction failed!");
}

WeylDecomposition::WeylDecomposition()
    : magic_basis(make_magic_basis()), magic_basis_inverse(0.5 * make_magic_basis().adjoint())
{
}

WeylDecomposition::WeylDecomposition(const Eigen::MatrixXcd& U, double tolerance) : WeylDecomposition()
{
    compute(U, tolerance);
}

void WeylDecomposition::compute(const Eigen::MatrixXcd& U_in, double /*tolerance*/)
{
    // Copying another shape into a fixed 4x4 matrix would read out of bounds.
    if (U_in.rows() != 4 || U_in.cols() != 4)
        throw std::invalid_argument("Expected a 4x4 matrix for target.");
    Eigen::Matrix4cd U = U_in;
    // specialize() only sets this flag to true, so a reused object needs the reset.
    flipped = false;

    // The diagonalisation below needs a unitary to about 1e-10; an input that is unitary
    // only within the system's tolerance (1e-6, e.g. a matrix given to 8 digits) is
    // replaced by its closest unitary. Exact unitaries and grossly non-unitary input pass
    // unchanged.
    const double deviation = (U.adjoint() * U - Eigen::Matrix4cd::Identity()).cwiseAbs().maxCoeff();
    if (deviation > 1e-13 && deviation <= 1e-6) {
        Eigen::JacobiSVD<Eigen::Matrix4cd> svd(U, Eigen::ComputeFullU | Eigen::ComputeFullV);
        U = svd.matrixU() * svd.matrixV().adjoint();
    }

    // Normalise to determinant 1.
    const cd det = U.determinant();
    const double theta = std::atan2(det.imag(), det.real());
    // pow takes the principal branch, the same angle as theta, so matrix and phase stay
    // consistent: det = -1 multiplies U by e^{-i pi/4} and stores pi/4.
    U *= std::pow(det, -0.25);
    global_phase = theta * 0.25;

    const Eigen::Matrix4cd Up = magic_basis_change(U, true);
    // Determinant-1 one-qubit factors are real orthogonal in the magic basis, so the left ones
    // cancel in this product and only the right ones and the squared interaction phases remain.
    const Eigen::Matrix4cd M2 = Up.transpose() * Up;
    SymmetricDiagonalization diag = diagonalize_symmetric_unitary(M2);
    Eigen::Matrix4cd P = diag.P;

    double d[4];
    for (int k = 0; k < 3; ++k)
        d[k] = -std::atan2(diag.D(k).imag(), diag.D(k).real()) * 0.5;
    // Halving leaves each angle open by pi. Taking the last one from the others makes the sum
    // zero, so the phases have determinant 1, as the split of K1 into two one-qubit factors
    // requires.
    d[3] = -d[0] - d[1] - d[2];

    // d[k] + d[3] is minus the sum of the other two angles, so its half lies in [-pi/2, pi/2].
    // After wrapping, a value above pi/2 is therefore at least 3 pi/2.
    double cs[3];
    for (int k = 0; k < 3; ++k)
        cs[k] = wrap_angle((d[k] + d[3]) * 0.5, 2.0 * kPi);

    // Order by the distance to the nearest multiple of pi/2 (stable).
    double key[3];
    for (int k = 0; k < 3; ++k) {
        double t = std::fmod(cs[k], kPi / 2.0);
        if (t > kPi / 2.0 - t)
            t = kPi / 2.0 - t;
        key[k] = t;
    }
    int idx[3] = {0, 1, 2};
    for (int i = 1; i < 3; ++i) {
        const int v = idx[i];
        int j = i - 1;
        while (j >= 0 && key[idx[j]] > key[v]) {
            idx[j + 1] = idx[j];
            --j;
        }
        idx[j + 1] = v;
    }
    // The smallest key goes to slot 2 (c), the middle one to slot 0 (b) and the largest to slot 1
    // (a). Angles and eigenvectors must move together; (0.1, 0.7, 0.4) becomes (0.4, 0.7, 0.1).
    const int order[3] = {idx[1], idx[2], idx[0]};
    {
        const double cs_old[3] = {cs[0], cs[1], cs[2]};
        const double d_old[3] = {d[0], d[1], d[2]};
        const Eigen::Matrix4cd P_old = P;
        for (int k = 0; k < 3; ++k) {
            cs[k] = cs_old[order[k]];
            d[k] = d_old[order[k]];
            P.col(k) = P_old.col(order[k]);
        }
    }
    // Flipping one eigenvector leaves P D P^T unchanged but gives P determinant 1, without which
    // K2 would not be a product of one-qubit gates.
    if (P.determinant().real() < 0.0)
        P.col(3) = -P.col(3);

    Eigen::Vector4cd phases;
    for (int k = 0; k < 4; ++k)
        phases(k) = std::exp(cd(0.0, d[k]));
    const Eigen::Matrix4cd K1 = magic_basis_change(Up * P * phases.asDiagonal(), false);
    const Eigen::Matrix4cd K2 = magic_basis_change(P.transpose(), false);

    const ProductGateFactors f1 = decompose_two_qubit_product_gate(K1);
    const ProductGateFactors f2 = decompose_two_qubit_product_gate(K2);
    k1_left = f1.left;
    k1_right = f1.right;
    k2_left = f2.left;
    k2_right = f2.right;
    global_phase += f1.phase + f2.phase;

    // Canonicalise into pi/4 >= a >= b >= |c|.
    const Eigen::MatrixXcd iX = i_pauli_x();
    const Eigen::MatrixXcd iY = i_pauli_y();
    const Eigen::MatrixXcd iZ = i_pauli_z();
    // The shift by 3 pi/2 splits off iY on both qubits and a phase of pi/2; these commute with the
    // interaction and so can join k1. A raw -0.3, wrapped to 5.983, becomes 1.271, and the
    // reflection below brings it to 0.3.
    if (cs[0] > kPi / 2.0) {
        cs[0] -= 3.0 * kPi / 2.0;
        k1_left = k1_left * iY;
        k1_right = k1_right * iY;
        global_phase += kPi / 2.0;
    }
    if (cs[1] > kPi / 2.0) {
        cs[1] -= 3.0 * kPi / 2.0;
        k1_left = k1_left * iX;
        k1_right = k1_right * iX;
        global_phase += kPi / 2.0;
    }
    // A reflection x -> pi/2 - x keeps the tracked coordinates right only up to a common sign
    // change, so reflections must come in pairs. While one is open, later phase corrections change
    // sign.
    int conjs = 0;
    if (cs[0] > kPi / 4.0) {
        cs[0] = kPi / 2.0 - cs[0];
        k1_left = k1_left * iY;
        k2_right = iY * k2_right;
        conjs = 1;
        global_phase -= kPi / 2.0;
    }
    if (cs[1] > kPi / 4.0) {
        cs[1] = kPi / 2.0 - cs[1];
        k1_left = k1_left * iX;
        k2_right = iX * k2_right;
        conjs += 1;
        global_phase += kPi / 2.0;
        if (conjs == 1)
            global_phase -= kPi;
    }
    if (cs[2] > kPi / 2.0) {
        cs[2] -= 3.0 * kPi / 2.0;
        k1_left = k1_left * iZ;
        k1_right = k1_right * iZ;
        global_phase += kPi / 2.0;
        if (conjs == 1)
            global_phase -= kPi;
    }
    // Closes an open reflection through c. With c = 0.2 this gives 1.371, which the next step
    // turns into -0.2, so c is the coordinate that may end up negative.
    if (conjs == 1) {
        cs[2] = kPi / 2.0 - cs[2];
        k1_left = k1_left * iZ;
        k2_right = iZ * k2_right;
        global_phase += kPi / 2.0;
    }
    if (cs[2] > kPi / 4.0) {
        cs[2] -= kPi / 2.0;
        k1_left = k1_left * iZ;
        k1_right = k1_right * iZ;
        global_phase -= kPi / 2.0;
    }
    // No new sort is needed, because the shifts and reflections above keep each distance to the
    // nearest multiple of pi/2.
    a = cs[1];
    b = cs[0];
    c = cs[2];

    specialize();
}

} // namespace Zorvath
