/*
 * Rewrites multi-controlled gates as lists of simpler gates, first gate applied first. A general
 * one-qubit gate is split into controlled rotations and a controlled phase; the phase becomes
 * rotations over a shrinking control set; each rotation with two or more controls becomes four
 * multi-controlled X blocks on halves of its controls. An X with two or three controls has a
 * direct sequence, and otherwise goes through the phase route. Work qubits are borrowed from the
 * controls themselves.
 */
#include "Transpiler/MultiControlledSynthesis.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>

#include "Core/QuantumCircuit/QGateFactory.hpp"

namespace Zorvath {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kAngleTolerance = 1e-8;

using GateList = std::vector<QGate>;

void append(GateList& out, const GateList& more) { out.insert(out.end(), more.begin(), more.end()); }

QGate tdg(size_t q) { return T(q).dagger(); }

// The inverse of the list when the carrier is daggered: flags inverted, order reversed.
void dagger_epilogue(const QGate& carrier, GateList& list)
{
    if (!carrier.is_dagger())
        return;
    for (QGate& g : list)
        g.toggle_dagger();
    std::reverse(list.begin(), list.end());
}

QGate rotation(GateType type, size_t q, double angle)
{
    return gate_implementation().implement(type, {q}, {}, {angle});
}

QCircuit as_circuit(const GateList& gates)
{
    QCircuit c;
    for (const QGate& g : gates)
        c << g;
    return c;
}

double arg(std::complex<double> z) { return std::atan2(z.imag(), z.real()); }

} // namespace

GateList toffoli_sequence(size_t x0, size_t x1, size_t y)
{
    // Between the two H on y, T or its inverse acts on each parity of x0, x1 and y: plus for one
    // or three qubits, minus for two. With all three at 1 the phases add to 4 * pi/4 = pi,
    // otherwise to 0.
    return {H(y),  CNOT(x1, y), tdg(y), CNOT(x0, y),  T(y),  CNOT(x1, y), tdg(y),      CNOT(x0, y),
            T(x1), T(y),        H(y),   CNOT(x0, x1), T(x0), tdg(x1),     CNOT(x0, x1)};
}

QCircuit decompose_c3x(const std::vector<size_t>& qubits)
{
    const size_t q0 = qubits.at(0), q1 = qubits.at(1), q2 = qubits.at(2), q3 = qubits.at(3);
    const double a = kPi / 8;
    QCircuit c;
    // The same parity scheme over four qubits: +a for parities of one or three qubits, -a for two
    // or four. All ones gives 8a = pi; a single 1 gives 1 - 3 + 3 - 1 = 0. The CNOTs between the
    // phases build each parity in place and finally restore the qubits.
    c << H(q3) << U1(q0, a) << U1(q1, a) << U1(q2, a) << U1(q3, a);
    c << CNOT(q0, q1) << U1(q1, -a) << CNOT(q0, q1);
    c << CNOT(q1, q2) << U1(q2, -a) << CNOT(q0, q2) << U1(q2, a) << CNOT(q1, q2) << U1(q2, -a) << CNOT(q0, q2);
    c << CNOT(q2, q3) << U1(q3, -a) << CNOT(q1, q3) << U1(q3, a) << CNOT(q2, q3) << U1(q3, -a) << CNOT(q0, q3);
    c << U1(q3, a) << CNOT(q2, q3) << U1(q3, -a) << CNOT(q1, q3) << U1(q3, a) << CNOT(q2, q3) << U1(q3, -a);
    c << CNOT(q0, q3) << H(q3);
    return c;
}

QCircuit decompose_mcx_vchain(int k, const std::vector<size_t>& controls, const std::vector<size_t>& ancillas,
                              size_t target)
{
    if (k < 0 || size_t(k) != controls.size())
        throw std::runtime_error("Decompose error!!!!!!!!");
    QCircuit c;
    if (k == 0)
        return c;
    if (k == 1) {
        c << CNOT(controls[0], target);
        return c;
    }
    if (k == 2)
        return as_circuit(toffoli_sequence(controls[0], controls[1], target));
    if (k == 3) {
        c << decompose_c3x({controls[0], controls[1], controls[2], target});
        return c;
    }
    const std::vector<size_t>& C = controls;
    const std::vector<size_t>& A = ancillas;
    const size_t n = size_t(k);
    if (A.size() < n - 2) // k - 2 borrowed qubits are needed
        throw std::runtime_error("Decompose error!!!!!!!!");
    // The ladder after the Toffoli flips the last borrowed qubit when all controls but the last
    // are 1, up to phases, and is its own inverse. So the second pass restores the borrowed
    // qubits, whatever their state, and the two Toffolis together flip the target only when all
    // controls are 1.
    for (int pass = 0; pass < 2; ++pass) {
        for (const QGate& g : toffoli_sequence(C[n - 1], A[n - 3], target))
            c << g;
        // Here n is at least 4, so the unsigned n - 3 does not wrap and the loop stops at m = 0.
        for (size_t m = n - 3; m >= 1; --m)
            c << H(A[m]) << T(A[m]) << CNOT(C[m + 1], A[m]) << tdg(A[m]) << CNOT(A[m - 1], A[m]);
        c << H(A[0]) << T(A[0]) << CNOT(C[0], A[0]) << tdg(A[0]) << CNOT(C[1], A[0]) << T(A[0]) << CNOT(C[0], A[0])
          << tdg(A[0]) << H(A[0]);
        for (size_t m = 1; m <= n - 3; ++m)
            c << CNOT(A[m - 1], A[m]) << T(A[m]) << CNOT(C[m + 1], A[m]) << tdg(A[m]) << H(A[m]);
    }
    return c;
}

GateList decompose_multi_controlled_rotation(const QGate& carrier, int n, const std::vector<size_t>& controls,
                                             size_t target)
{
    // A rotation with a single control is handed back whole, so callers can receive controlled
    // rotations in their lists.
    if (n < 2)
        return {carrier};
    if (size_t(n) != controls.size())
        throw std::runtime_error("Decompose error!!!!!!!!");
    const GateType type = carrier.gate_type();
    const double theta = carrier.parameters().at(0);
    const double quarter = (-theta) * 0.25;
    const size_t t = target;
    const std::vector<size_t>& C = controls;
    const QGate S = rotation(type == GateType::RY ? GateType::RY : GateType::RZ, t, quarter);
    const QGate Sdg = S.dagger();

    const size_t un = size_t(n);
    const size_t k1 = (un + 1) / 2, k2 = un / 2;
    // Each half of the controls borrows its work qubits from the other half. With n = 8, A acts on
    // C[0..3] and borrows C[4] and C[5], while B acts on C[4..7] and borrows C[2] and C[3].
    const std::vector<size_t> ca(C.begin(), C.begin() + long(k1));
    const std::vector<size_t> aa =
        k1 > 2 ? std::vector<size_t>(C.begin() + long(k1), C.begin() + long(2 * k1 - 2)) : std::vector<size_t> {};
    const std::vector<size_t> cb(C.begin() + long(k1), C.begin() + long(un));
    const std::vector<size_t> ab =
        k2 > 2 ? std::vector<size_t>(C.begin() + long(k1 - k2 + 2), C.begin() + long(k1)) : std::vector<size_t> {};
    const QCircuit A = decompose_mcx_vchain(int(k1), ca, aa, t);
    const QCircuit B = decompose_mcx_vchain(int(k2), cb, ab, t);

    QCircuit c;
    if (type == GateType::RX)
        c << H(t);
    // X reverses the sign of an RY or RZ angle. If both halves are all 1, the four quarter turns
    // add up to theta; if either half is not, S and Sdg cancel and so do the remaining X pairs.
    // For RX the H on both sides turn the RZ result into RX.
    c << A << S << B.dagger() << Sdg << A << S << B << Sdg;
    if (type == GateType::RX)
        c << H(t);
    return c.gate_operations(false);
}

GateList decompose_multi_controlled_phase(const QGate& carrier, const std::vector<size_t>& controls, size_t target)
{
    const double lambda = carrier.parameters().at(0);
    const size_t m = controls.size();
    GateList list;
    size_t u = target;
    std::vector<size_t> R = controls;
    double angle = lambda;
    // A controlled RZ(angle) differs from the controlled phase by a phase of angle/2 on the
    // controls alone, which the next round handles with the last control as target. For two
    // controls and pi: RZ(pi) on the target, RZ(pi/2) on controls[1] controlled by controls[0],
    // then P(pi/4) on controls[0].
    for (size_t i = 0; i < m; ++i, angle /= 2) {
        if (i + 1 < m) {
            const QGate rz = RZ(u, angle).control(R);
            append(list, decompose_multi_controlled_rotation(rz, int(R.size()), R, u));
            u = R.back();
            R.pop_back();
        } else {
            list.push_back(RZ(u, angle).control(R[0]));
            u = R[0];
        }
    }
    list.push_back(P(u, angle));
    dagger_epilogue(carrier, list);
    return list;
}

GateList decompose_multi_controlled_x(const QGate& carrier, const std::vector<size_t>& controls, size_t target)
{
    GateList list;
    if (controls.size() == 2) {
        list = toffoli_sequence(controls[0], controls[1], target);
    } else if (controls.size() == 3) {
        list = decompose_c3x({controls[0], controls[1], controls[2], target}).gate_operations(false);
    } else {
        list.push_back(H(target));
        // The bare P carries only the angle, since the controls are passed separately. It is not
        // daggered, so the list is inverted just once, below.
        append(list, decompose_multi_controlled_phase(P(target, kPi), controls, target));
        list.push_back(H(target));
    }
    dagger_epilogue(carrier, list);
    return list;
}

GateList decompose_multi_controlled_one_qubit(const QGate& carrier, const std::vector<size_t>& controls, size_t target)
{
    const Eigen::MatrixXcd U = carrier.matrix_expanded();
    const std::complex<double> u00 = U(0, 0), u01 = U(0, 1), u10 = U(1, 0), u11 = U(1, 1);
    const std::complex<double> d = u00 * u11 - u01 * u10;
    // Splits U into exp(i alpha) RZ(phi) RY(theta) RZ(lambda), with lambda applied first. For
    // diag(1, i), alpha = pi/4, lambda = pi/2 and theta = phi = 0, so both later rotations are
    // skipped.
    const double alpha = arg(d) / 2;
    const double theta = 2 * std::atan2(std::abs(u10), std::abs(u00));
    const double phi = arg(u11) + arg(u10) - arg(d);
    const double lambda = arg(u11) - arg(u10);

    const int n = int(controls.size());
    auto mcr = [&](GateType type, double angle) {
        return decompose_multi_controlled_rotation(rotation(type, target, angle).control(controls), n, controls,
                                                   target);
    };
    GateList list;
    if (std::abs(lambda) > kAngleTolerance)
        append(list, mcr(GateType::RZ, lambda));
    if (std::abs(theta) > kAngleTolerance)
        append(list, mcr(GateType::RY, theta));
    if (std::abs(phi) > kAngleTolerance)
        append(list, mcr(GateType::RZ, phi));
    // Under control the phase alpha is no longer global and must be kept. P(2 alpha) followed by
    // RZ(-2 alpha) equals exp(i alpha) times the identity on the target, so it can stand before
    // the rotations.
    if (std::abs(alpha) > kAngleTolerance) {
        GateList front = decompose_multi_controlled_phase(P(target, 2 * alpha).control(controls), controls, target);
        append(front, mcr(GateType::RZ, -2 * alpha));
        append(front, list);
        list = std::move(front);
    }
    dagger_epilogue(carrier, list);
    return list;
}

} // namespace Zorvath
