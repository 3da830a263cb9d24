// Snapping of Weyl coordinates onto special gate classes, and the one-qubit helpers the
// specialisations and the basis decomposer share.
#include "Transpiler/Decomposition/WeylDecomposition.hpp"

#include <cmath>
#include <complex>

#include "Core/QuantumCircuit/GateType.hpp"

namespace Zorvath {

using cd = std::complex<double>;

namespace {

const double kPi = 3.14159265358979323846;
// When a single coordinate is off, this allows a deviation of about 3.5e-5 radians, since the
// fidelity loss is close to 0.8 times its square.
const double kSpecializationFidelity = 0.999999999;

Eigen::MatrixXcd rx(double t)
{
    Eigen::MatrixXcd m(2, 2);
    const double c = std::cos(t / 2.0), s = std::sin(t / 2.0);
    m << c, cd(0.0, -s), cd(0.0, -s), c;
    return m;
}

Eigen::MatrixXcd ry(double t)
{
    Eigen::MatrixXcd m(2, 2);
    const double c = std::cos(t / 2.0), s = std::sin(t / 2.0);
    m << c, -s, s, c;
    return m;
}

} // namespace

bool is_near(const WeylDecomposition& w, double ap, double bp, double cp)
{
    const double da = w.a - ap, db = w.b - bp, dc = w.c - cp;
    // Trace of the interaction that remains between the two coordinate triples. Equal triples give
    // 4 and thus (16 + 4) / 20 = 1, the average gate fidelity in dimension 4.
    const cd tr(4.0 * (std::cos(da) * std::cos(db) * std::cos(dc)),
                4.0 * (std::sin(da) * std::sin(db) * std::sin(dc)));
    const double fidelity = (std::abs(tr) * std::abs(tr) + 4.0) / 20.0;
    return fidelity >= kSpecializationFidelity;
}

double partial_swap_coordinate(double a, double b, double c)
{
    // The correction term vanishes when a coordinate equals the mean, so (0.3, 0.2, 0.1) gives 0.2
    // and three equal coordinates give their common value.
    const double m = (a + b + c) / 3.0;
    return m + (a - m) * (b - m) * (c - m) * ((b - c) * (b - c) * (c - a) * (c - a) + (a - b) * (a - b) + 6.0) / 18.0;
}

OneQubitEulerAngles euler_angles_xyx(const Eigen::Matrix2cd& U)
{
    const cd u00 = U(0, 0), u01 = U(0, 1), u10 = U(1, 0), u11 = U(1, 1);
    Eigen::Matrix2cd W;
    // W is U conjugated by the Hadamard matrix, which swaps the X and Z axes and reverses Y, so a
    // ZYZ split of W yields an XYX split of U.
    W << (u00 + u01 + u10 + u11) / 2.0, (u00 - u01 + u10 - u11) / 2.0,
         (u00 + u01 - u10 - u11) / 2.0, (u00 - u01 - u10 + u11) / 2.0;
    const OneQubitEulerAngles z = euler_angles_zyz(W);
    OneQubitEulerAngles r;
    r.theta = z.theta;
    // Theta is kept although Y was reversed, so both outer angles move by an odd multiple of pi
    // instead: 0.5 becomes 0.5 - pi. A rotation changes sign after 2 pi, and half the total shift
    // added to the phase makes up for that.
    r.phi = std::fmod((z.phi + kPi) + kPi, 2.0 * kPi) - kPi;
    r.lambda = std::fmod((z.lambda + kPi) + kPi, 2.0 * kPi) - kPi;
    r.phase = z.phase + (r.phi + r.lambda - z.phi - z.lambda) / 2.0;
    return r;
}

Eigen::MatrixXcd make_rz_matrix(double x)
{
    Eigen::MatrixXcd m = Eigen::MatrixXcd::Zero(2, 2);
    m(0, 0) = std::exp(cd(0.0, -x / 2.0));
    m(1, 1) = std::exp(cd(0.0, x / 2.0));
    return m;
}

// The first matching class wins, and the order matters: the identity would also pass as partial
// SWAP, controlled or equal b and c. The tests read the members a, b and c, so no branch may
// change them before its own test has passed.
void WeylDecomposition::specialize()
{
    const double a0 = a, b0 = b, c0 = c;
    const Eigen::MatrixXcd I = Eigen::MatrixXcd::Identity(2, 2);
    const Eigen::MatrixXcd iZ = i_pauli_z();
    // Copies, because the branches overwrite the factors while still combining the old ones.
    const Eigen::MatrixXcd L1 = k1_left, R1 = k1_right, L2 = k2_left, R2 = k2_right;

    if (is_near(*this, 0.0, 0.0, 0.0)) {
        // identity
        a = b = c = 0.0;
        k1_left = L1 * L2;
        k1_right = R1 * R2;
        k2_left = I;
        k2_right = I;
    } else if (is_near(*this, kPi / 4, kPi / 4, kPi / 4) || is_near(*this, kPi / 4, kPi / 4, -kPi / 4)) {
        // SWAP
        a = b = c = kPi / 4;
        if (c0 > 0.0) {
            // A SWAP passes a gate on to the other qubit, so the right-hand factors change sides
            // when they move into k1.
            k1_left = L1 * R2;
            k1_right = R1 * L2;
        } else {
            // The corner with c = -pi/4 differs from the one with +pi/4 by iZ on both qubits and a
            // phase of pi/2. The flag selects the matching differences for the final phase.
            flipped = true;
            global_phase += kPi / 2;
            k1_left = L1 * iZ * R2;
            k1_right = R1 * iZ * L2;
        }
        k2_left = I;
        k2_right = I;
    } else if (const double p = partial_swap_coordinate(a0, b0, c0); is_near(*this, p, p, p)) {
        // partial SWAP
        a = b = c = p;
        // With three equal coordinates the interaction commutes with the same gate on both qubits.
        // L2 is pulled through on both sides, and its adjoint on the right qubit undoes the
        // surplus copy.
        k1_left = L1 * L2;
        k1_right = R1 * L2;
        k2_right = L2.adjoint() * R2;
        k2_left = I;
    } else if (const double q = partial_swap_coordinate(a0, b0, -c0); is_near(*this, q, q, -q)) {
        // flipped partial SWAP
        a = b = q;
        c = -q;
        k1_left = L1 * L2;
        // Here the interaction commutes with V on the left and Z V Z on the right. Each pair of iZ
        // adds a minus sign, and the two signs cancel between k1_right and k2_right.
        k1_right = R1 * iZ * L2 * iZ;
        k2_right = iZ * L2.adjoint() * iZ * R2;
        k2_left = I;
    } else if (is_near(*this, a0, 0.0, 0.0)) {
        // controlled
        b = c = 0.0;
        const OneQubitEulerAngles l = euler_angles_xyx(L2);
        const OneQubitEulerAngles r = euler_angles_xyx(R2);
        global_phase += l.phase + r.phase;
        // X rotations commute with the XX interaction on either qubit, so both outer phi rotations
        // move into k1.
        k1_left = L1 * rx(l.phi);
        k1_right = R1 * rx(r.phi);
        k2_left = ry(l.theta) * rx(l.lambda);
        k2_right = ry(r.theta) * rx(r.lambda);
    } else if (is_near(*this, kPi / 4, kPi / 4, c0)) {
        // mirror-controlled
        a = b = kPi / 4;
        const OneQubitEulerAngles l = euler_angles_zyz(L2);
        const OneQubitEulerAngles r = euler_angles_zyz(R2);
        global_phase += l.phase + r.phase;
        // With a = b = pi/4 the interaction contains a SWAP, so a Z rotation comes out on the
        // other qubit; hence r.phi on the left and l.phi on the right.
        k1_left = L1 * make_rz_matrix(r.phi);
        k1_right = R1 * make_rz_matrix(l.phi);
        k2_left = ry(l.theta) * make_rz_matrix(l.lambda);
        k2_right = ry(r.theta) * make_rz_matrix(r.lambda);
    } else if (const double m = (a0 + b0) * 0.5; is_near(*this, m, m, c0)) {
        // equal a and b
        a = b = m;
        const OneQubitEulerAngles e = euler_angles_zyz(L2);
        global_phase += e.phase;
        // Only equal Z rotations on both qubits commute with this interaction, so the right qubit
        // receives one too and k2_right takes it back with -e.phi.
        k1_left = L1 * make_rz_matrix(e.phi);
        k1_right = R1 * make_rz_matrix(e.phi);
        k2_left = ry(e.theta) * make_rz_matrix(e.lambda);
        k2_right = make_rz_matrix(-e.phi) * R2;
    } else if (const double n = (b0 + c0) * 0.5; is_near(*this, a0, n, n)) {
        // equal b and c
        b = c = n;
        const OneQubitEulerAngles e = euler_angles_xyx(L2);
        global_phase += e.phase;
        k1_left = L1 * rx(e.phi);
        k1_right = R1 * rx(e.phi);
        k2_left = ry(e.theta) * rx(e.lambda);
        k2_right = rx(-e.phi) * R2;
    } else if (is_near(*this, a0, (b0 - c0) * 0.5, (c0 - b0) * 0.5)) {
        // opposite b and c
        b = (b0 - c0) * 0.5;
        c = -b;
        const OneQubitEulerAngles e = euler_angles_xyx(L2);
        global_phase += e.phase;
        k1_left = L1 * rx(e.phi);
        // For opposite b and c the two X rotations must have opposite angles; iZ on both sides
        // reverses the angle, and its minus sign cancels against the one in k2_right.
        k1_right = R1 * iZ * rx(e.phi) * iZ;
        k2_left = ry(e.theta) * rx(e.lambda);
        k2_right = iZ * rx(-e.phi) * iZ * R2;
    }
    // general class: unchanged.

    double da, db, dc;
    if (!flipped) {
        da = a0 - a;
        db = b0 - b;
        dc = c0 - c;
    } else {
        da = kPi / 2 - a0 - a;
        db = b0 - b;
        dc = -c0 - c;
    }
    // The angle of the trace of the remaining interaction is the phase lost by snapping. In the
    // general class the differences are zero, and atan2(0, 4) adds nothing.
    global_phase += std::atan2(4.0 * std::sin(da) * std::sin(db) * std::sin(dc),
                               4.0 * std::cos(da) * std::cos(db) * std::cos(dc));
}

} // namespace Zorvath
