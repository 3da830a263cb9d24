// The default rules of the equivalence library. Notation in the comments: gates in
// application order; c/t control and target, a/b first and second qubit.
#include "Transpiler/EquivalenceRules.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>

#include "Core/Platform/CheckedAccess.hpp"
#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Transpiler/Decomposition/TwoQubitBasisDecomposer.hpp"
#include "Transpiler/EquivalenceLibrary.hpp"

namespace Zorvath {

namespace {

using GT = GateType;
namespace CG = ControlledGateType;

// Plain radians; the rules write each special angle as a fraction of kPi, so the branch tests and
// the emitted angles share one constant.
constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2 * kPi;
// Angles this close to a special value take the short form, so such a branch may be off from the
// requested angle by up to about 1e-6 radians.
constexpr double kNear = 1e-6;

// Maps an angle into one turn so that each special case needs a single test. fmod keeps the sign
// of x, so -pi/2 stays -pi/2 until the added turn makes it 3*pi/2. Dropping full turns changes a
// one-qubit rotation by a sign at most, which is a global phase. The controlled rules below do not
// call this, because there the sign would become a relative phase.
double reduce(double x)
{
    double r = std::fmod(x, kTwoPi);
    if (r < 0)
        r += kTwoPi;
    return r;
}

// False for a NaN, which then falls through to the general form of a rule. The distance is not
// circular: an angle just below 2*pi is not near 0 and takes the general form too.
bool near(double x, double v) { return std::abs(x - v) < kNear; }

// Puts all qubits in the first list and leaves the control list empty, even for CP. The order in
// the list matters: CP passes the control first. Compare cu2_to_cnot, which fills the control
// list.
QGate make(GT type, std::vector<size_t> qubits, std::vector<double> params = {})
{
    return gate_implementation().implement(type, std::move(qubits), {}, std::move(params));
}
QGate S(size_t q) { return make(GT::S, {q}); }
QGate X1(size_t q) { return make(GT::X1, {q}); }
QGate U2(size_t q, double phi, double lambda) { return make(GT::U2, {q}, {phi, lambda}); }
QGate U3(size_t q, double theta, double phi, double lambda) { return make(GT::U3, {q}, {theta, phi, lambda}); }
QGate U4(size_t q, double a, double b, double c, double d) { return make(GT::U4, {q}, {a, b, c, d}); }
QGate RPHI(size_t q, double theta, double phi) { return make(GT::RPHI, {q}, {theta, phi}); }
QGate CP(size_t c, size_t t, double theta) { return make(GT::CP, {c, t}, {theta}); }
QGate MS(size_t a, size_t b) { return make(GT::MS, {a, b}); }

// The controlled rules read index 0 as the control and index 1 as the target, so they rely on
// qubits() listing controls before targets.
size_t qubit(const QGate& g, size_t i)
{
    // The list is held in a local so that the checked access works on a live vector; the element
    // is returned by value.
    const std::vector<size_t> qubits = g.qubits();
    return checked_at(qubits, i);
}
double param(const QGate& g, size_t i) { return checked_at(g.m_parameters, i); }

// ---- one-qubit rules -------------------------------------------------------------------

std::vector<QGate> u3_to_rz_x1(const QGate& g) // rule 2
{
    const size_t q = checked_at(g.m_targets, 0);
    // All branches build on U3(th, ph, la) = RZ(la), RY(th), RZ(ph) up to a global phase, with RY
    // rewritten by turns about X and Z.
    const double th = reduce(param(g, 0)), ph = reduce(param(g, 1)), la = reduce(param(g, 2));
    // Without a Y turn the two Z turns merge, so no X1 is needed.
    if (near(th, 0))
        return {RZ(q, la + ph)};
    // RY(th) is RX(th) between RZ(-pi/2) and RZ(pi/2), and at pi/2 that RX is one X1. The two
    // extra Z turns are folded into la and ph.
    if (near(th, kPi / 2))
        return {RZ(q, la - kPi / 2), X1(q), RZ(q, ph + kPi / 2)};
    // Two X1 make a half turn about X. A half turn about Y is that followed by RZ(pi), hence the
    // pi added to ph.
    if (near(th, kPi))
        return {RZ(q, la), X1(q), X1(q), RZ(q, ph + kPi)};
    // General form: two fixed X1 pulses, with th carried by the RZ between them. At th = 0 the
    // middle is RZ(pi), the X1 pair then reduces to RZ(pi), and with the closing pi only RZ(la +
    // ph) is left.
    return {RZ(q, la), X1(q), RZ(q, th + kPi), X1(q), RZ(q, ph + kPi)};
}

std::vector<QGate> u3_to_u4(const QGate& g) // rule 3
{
    // U4 takes the phase first and then phi, theta, lambda, so theta moves to the third place:
    // U3(1, 2, 3) becomes U4(0, 2, 1, 3). u4_to_u3 reads the same order back.
    return {U4(qubit(g, 0), 0, param(g, 1), param(g, 0), param(g, 2))};
}

std::vector<QGate> h_to_rz_x1(const QGate& g) // rule 4
{
    const size_t q = qubit(g, 0);
    // The pi/2 branch of u3_to_rz_x1 with ph = 0 and la = pi: pi - pi/2 before the X1 and 0 + pi/2
    // after it.
    return {RZ(q, kPi / 2), X1(q), RZ(q, kPi / 2)};
}

// S and RZ(pi/2) differ by the phase pi/4, which is global here. The same function serves Z1, so
// both types must stay quarter turns about Z.
std::vector<QGate> s_to_rz(const QGate& g) { return {RZ(qubit(g, 0), kPi / 2)}; }  // rules 5, 15
std::vector<QGate> t_to_rz(const QGate& g) { return {RZ(qubit(g, 0), kPi / 4)}; }  // rule 6
std::vector<QGate> p_to_rz(const QGate& g) { return {RZ(qubit(g, 0), param(g, 0))}; } // rule 7

std::vector<QGate> x_to_x1(const QGate& g) // rule 8
{
    const size_t q = qubit(g, 0);
    return {X1(q), X1(q)};
}

std::vector<QGate> y_to_rz_x1(const QGate& g) // rule 9
{
    const size_t q = qubit(g, 0);
    // X after Z equals Y up to a factor of -i or i, and the two X1 supply the X.
    return {RZ(q, -kPi), X1(q), X1(q)};
}

std::vector<QGate> z_to_rz(const QGate& g) { return {RZ(qubit(g, 0), -kPi)}; } // rule 10
// Returns a gate with angle 0 instead of an empty list, unlike rx_to_rz_x1 and ry_to_rz_x1, which
// return nothing for a zero turn.
std::vector<QGate> i_to_u1(const QGate& g) { return {U1(qubit(g, 0), 0)}; }    // rule 11

// Same scheme as u3_to_rz_x1, with RPHI at axis angle 0 as the turn about X.
std::vector<QGate> u3_to_rphi_rz(const QGate& g) // rule 12
{
    const size_t q = qubit(g, 0);
    const double th = reduce(param(g, 0)), ph = reduce(param(g, 1)), la = reduce(param(g, 2));
    if (near(th, 0))
        return {RZ(q, la + ph)};
    if (near(th, kPi / 2))
        return {RZ(q, la - kPi / 2), RPHI(q, kPi / 2, 0), RZ(q, ph + kPi / 2)};
    // RPHI takes any turn angle, so a half turn costs one pulse where the X1 rule needs two.
    if (near(th, kPi))
        return {RZ(q, la), RPHI(q, kPi, 0), RZ(q, ph + kPi)};
    // A turn of 3*pi/2 equals -pi/2 up to sign, and a negative X turn is the positive one with the
    // shifts of la and ph reversed. This saves the second pulse of the general form.
    if (near(th, 3 * kPi / 2))
        return {RZ(q, la + kPi / 2), RPHI(q, kPi / 2, 0), RZ(q, ph - kPi / 2)};
    return {RZ(q, la), RPHI(q, kPi / 2, 0), RZ(q, th + kPi), RPHI(q, kPi / 2, 0), RZ(q, ph + kPi)};
}

std::vector<QGate> u3_to_rphi(const QGate& g) // rule 13, unreduced angles
{
    const size_t q = qubit(g, 0);
    const double th = param(g, 0), ph = param(g, 1), la = param(g, 2);
    // Rewrites the gate as a turn about X, one about Y and one about X. Up to phase the gate has
    // an identity part c*cos(h) and X, Y and Z parts s*sin(m), s*cos(m) and c*sin(h); the three
    // turn angles are solved from these four numbers.
    const double c = std::cos(th / 2), s = std::sin(th / 2);
    const double h = (ph + la) / 2, m = (la - ph) / 2;
    // Half the sum of the two outer X angles, from the X and identity parts.
    const double v = std::atan2(std::sin(m) * s, std::cos(h) * c);
    // Half their difference, from the Z and Y parts. When both are zero atan2 still gives a
    // defined angle, and any split of the sum is then correct.
    const double w = std::atan2(-c * std::sin(h), std::cos(m) * s);
    // The middle Y turn, from the size of the Y and Z parts against that of the identity and X
    // parts. For th = pi/2 and ph = la = 0 both sizes are 0.7071, so e = pi/2 while v and w are 0.
    const double e = 2 * std::atan2(std::sqrt(c * c * std::sin(h) * std::sin(h) + s * s * std::cos(m) * std::cos(m)),
                                    std::sqrt(s * s * std::sin(m) * std::sin(m) + c * c * std::cos(h) * std::cos(h)));
    // Gives three gates in every case, zero turns included. The axis angle pi/2 in the middle
    // selects Y.
    return {RPHI(q, v + w, 0), RPHI(q, e, kPi / 2), RPHI(q, v - w, 0)};
}

std::vector<QGate> y1_to_rz_x1(const QGate& g) // rule 14
{
    const size_t q = qubit(g, 0);
    // The pi/2 case of ry_to_rz_x1, as Y1 is a quarter turn about Y.
    return {RZ(q, -kPi / 2), X1(q), RZ(q, kPi / 2)};
}

std::vector<QGate> rx_to_rz_x1(const QGate& g) // rule 16
{
    const size_t q = qubit(g, 0);
    const double th = reduce(param(g, 0));
    // A zero turn needs no gate, so callers must accept an empty list as a valid result.
    if (near(th, 0))
        return {};
    if (near(th, kPi / 2))
        return {X1(q)};
    if (near(th, kPi))
        return {X1(q), X1(q)};
    // X1 between two half turns about Z runs backwards, giving RX(-pi/2), which is RX(3*pi/2) up
    // to sign.
    if (near(th, 3 * kPi / 2))
        return {RZ(q, -kPi), X1(q), RZ(q, -kPi)};
    // u3_to_rz_x1 applied to U3(th, -pi/2, pi/2): the reduced -pi/2 is 3*pi/2, and the closing pi
    // makes it 5*pi/2.
    return {RZ(q, kPi / 2), X1(q), RZ(q, th + kPi), X1(q), RZ(q, 5 * kPi / 2)};
}

std::vector<QGate> ry_to_rz_x1(const QGate& g) // rule 17
{
    const size_t q = qubit(g, 0);
    const double th = reduce(param(g, 0));
    if (near(th, 0))
        return {};
    if (near(th, kPi / 2))
        return {RZ(q, -kPi / 2), X1(q), RZ(q, kPi / 2)};
    if (near(th, kPi))
        return {RZ(q, -kPi), X1(q), X1(q)};
    if (near(th, 3 * kPi / 2))
        return {RZ(q, kPi / 2), X1(q), RZ(q, -kPi / 2)};
    // One RZ shorter than the general U3 form, because the closing half turn about Z is moved to
    // the front, which flips the sign of th in the middle. At th = pi the middle RZ is 0 and can
    // go, which leaves the branch above.
    return {RZ(q, -kPi), X1(q), RZ(q, kPi - th), X1(q)};
}

std::vector<QGate> rphi_to_u3(const QGate& g) // rule 18; the dagger flag is not applied
{
    // Fits the angles numerically from the 2x2 matrix, so the rule follows whatever axis
    // convention the gate's matrix uses.
    return {unitary_to_U3(qubit(g, 0), Eigen::Matrix2cd(g.matrix(false)))};
}

// U1(x) is RZ(x) times the phase x/2. P is registered with this function as well, since it also
// carries its angle in parameter 0.
std::vector<QGate> rz_to_u1(const QGate& g) { return {U1(qubit(g, 0), param(g, 0))}; } // rules 19, 22
std::vector<QGate> z_to_u1(const QGate& g) { return {U1(qubit(g, 0), kPi)}; }          // rule 20
std::vector<QGate> t_to_u1(const QGate& g) { return {U1(qubit(g, 0), kPi / 4)}; }      // rule 21
std::vector<QGate> s_to_u1(const QGate& g) { return {U1(qubit(g, 0), kPi / 2)}; }      // rule 23
// With theta 0 just the sum phi + lambda matters; it is put in lambda.
std::vector<QGate> u1_to_u3(const QGate& g) { return {U3(qubit(g, 0), 0, 0, param(g, 0))}; } // rule 24

std::vector<QGate> u2_to_u3(const QGate& g) // rule 25
{
    return {U3(qubit(g, 0), kPi / 2, param(g, 0), param(g, 1))};
}

std::vector<QGate> u4_to_u3(const QGate& g) // rule 26: the phase alpha is dropped
{
    // Reads parameters 2, 1, 3 because U4 stores the phase first, then phi, theta, lambda. The
    // phase can go only because no control is present; cu_to_cnot has to keep it.
    return {U3(qubit(g, 0), param(g, 2), param(g, 1), param(g, 3))};
}

std::vector<QGate> y_to_u3(const QGate& g) { return {U3(qubit(g, 0), kPi, kPi / 2, kPi / 2)}; } // rule 27
std::vector<QGate> ry_to_u3(const QGate& g) { return {U3(qubit(g, 0), param(g, 0), 0, 0)}; }   // rule 28
std::vector<QGate> x_to_u3(const QGate& g) { return {U3(qubit(g, 0), kPi, 0, kPi)}; }          // rule 29

std::vector<QGate> rx_to_u3(const QGate& g) // rule 30
{
    // The Z turns of pi/2 before and -pi/2 after carry the Y turn of U3 over to the X axis.
    return {U3(qubit(g, 0), param(g, 0), -kPi / 2, kPi / 2)};
}

std::vector<QGate> h_to_u2(const QGate& g) { return {U2(qubit(g, 0), 0, kPi)}; }     // rule 31
std::vector<QGate> x_to_rx(const QGate& g) { return {RX(qubit(g, 0), kPi)}; }        // rule 32
std::vector<QGate> x1_to_rx(const QGate& g) { return {RX(qubit(g, 0), kPi / 2)}; }   // rule 33
std::vector<QGate> y_to_ry(const QGate& g) { return {RY(qubit(g, 0), kPi)}; }        // rule 34

std::vector<QGate> h_to_rx_ry(const QGate& g) // rule 35
{
    const size_t q = qubit(g, 0);
    // The order is fixed: RY(pi/2) followed by X is H up to phase, while X followed by RY(pi/2) is
    // not.
    return {RY(q, kPi / 2), RX(q, kPi)};
}

// ---- controlled one-qubit rules --------------------------------------------------------

std::vector<QGate> ch_to_cnot(const QGate& g) // rule 36
{
    const size_t c = qubit(g, 0), t = qubit(g, 1);
    // The gates before the CNOT are undone in reverse after it, so nothing happens when the
    // control is 0. When it is 1, the change of basis turns the X of the CNOT into H.
    return {P(t, kPi / 2), H(t), P(t, kPi / 4), CNOT(c, t), P(t, -kPi / 4), H(t), P(t, -kPi / 2)};
}

std::vector<QGate> cu1_to_cnot(const QGate& g) // rule 37
{
    const size_t c = qubit(g, 0), t = qubit(g, 1);
    const double th = param(g, 0);
    // For th = pi, input 11 collects pi/2 on the control and pi/2 from the last gate, pi in total.
    // Input 10 collects pi/2 and then -pi/2 between the CNOTs, and input 01 gets -pi/2 and pi/2,
    // so both end at 0.
    return {U1(c, th / 2), CNOT(c, t), U1(t, -th / 2), CNOT(c, t), U1(t, th / 2)};
}

std::vector<QGate> cu3_to_cnot(const QGate& g) // rule 39
{
    const size_t c = qubit(g, 0), t = qubit(g, 1);
    const double th = param(g, 0), ph = param(g, 1), la = param(g, 2);
    // The U1 on the control carries the phase (la + ph)/2 that U3 has over its three rotations;
    // under a control that phase is no longer global. With control 0 the target turns cancel:
    // -th/2 against th/2, and (la - ph)/2 - (ph + la)/2 + ph = 0.
    return {U1(c, (la + ph) / 2), U1(t, (la - ph) / 2), CNOT(c, t), U3(t, -th / 2, 0, -(ph + la) / 2),
            CNOT(c, t), U3(t, th / 2, ph, 0)};
}

std::vector<QGate> cu2_to_cnot(const QGate& g) // rule 38: CU3 with theta = pi/2
{
    const size_t c = qubit(g, 0), t = qubit(g, 1);
    // A temporary gate that carries the arguments: cu3_to_cnot reads just its qubits, control
    // first, and its three parameters.
    QGate u3 = gate_implementation().implement(GT::U3, {t}, {c}, {kPi / 2, param(g, 0), param(g, 1)});
    u3.m_type = CG::CU3;
    return cu3_to_cnot(u3);
}

std::vector<QGate> cu_to_cnot(const QGate& g) // rule 40
{
    const size_t c = qubit(g, 0), t = qubit(g, 1);
    const double al = param(g, 0), be = param(g, 1), ga = param(g, 2), de = param(g, 3);
    // The two P on the control add up to al: with al = 1, be = 0.4 and de = 0.6 they are 0.5 and
    // 0.5. The rest is the CU3 scheme with ga, be and de as theta, phi and lambda.
    return {P(c, al - (be + de) / 2), P(c, (be + de) / 2), P(t, (de - be) / 2), CNOT(c, t),
            U3(t, -ga / 2, 0, -(be + de) / 2),  CNOT(c, t),         U3(t, ga / 2, be, 0)};
}

std::vector<QGate> cp_to_cnot(const QGate& g) // rules 41, 42, 43
{
    const size_t c = qubit(g, 0), t = qubit(g, 1);
    double th = 0;
    // CT and CS take their angle from the type, so both are tested before parameter 0 is read. A
    // new fixed-angle type registered with this function needs its own branch here.
    if (g.m_type == CG::CT)
        th = kPi / 4;
    else if (g.m_type == CG::CS)
        th = kPi / 2;
    else
        th = param(g, 0);
    // Same phase bookkeeping as cu1_to_cnot, with P in place of U1; CS gives pi/4, -pi/4 and pi/4.
    return {P(c, th / 2), CNOT(c, t), P(t, -th / 2), CNOT(c, t), P(t, th / 2)};
}

std::vector<QGate> cy_to_cnot(const QGate& g) // rule 44
{
    const size_t c = qubit(g, 0), t = qubit(g, 1);
    // P(pi/2) after and P(-pi/2) before turn the X of the CNOT into Y, and cancel when the control
    // is 0.
    return {P(t, -kPi / 2), CNOT(c, t), P(t, kPi / 2)};
}

std::vector<QGate> cz_to_cnot_h(const QGate& g) // rule 45
{
    const size_t a = qubit(g, 0), b = qubit(g, 1);
    // H on both sides turns X into Z. CZ is symmetric, so taking b as the target is a free choice.
    return {H(b), CNOT(a, b), H(b)};
}

std::vector<QGate> crx_to_cnot(const QGate& g) // rules 46, 47
{
    const size_t c = qubit(g, 0), t = qubit(g, 1);
    const double th = g.m_type == CG::CX1 ? kPi / 2 : param(g, 0);
    // The CNOT pair reverses the inner turn when the control is 1, so -th/2 and th/2 add up to th
    // instead of cancelling. The outer pi/2 and -pi/2 carry the turn from Y to X. The phases
    // cancel as well, so the control needs no gate.
    return {U1(t, kPi / 2), CNOT(c, t), U3(t, -th / 2, 0, 0), CNOT(c, t), U3(t, th / 2, -kPi / 2, 0)};
}

std::vector<QGate> cry_to_cnot(const QGate& g) // rules 48, 49
{
    const size_t c = qubit(g, 0), t = qubit(g, 1);
    const double th = g.m_type == CG::CY1 ? kPi / 2 : param(g, 0);
    // X reverses a Y turn. For th = pi/2 the target turns pi/4 - pi/4 = 0 with control 0 and pi/4
    // + pi/4 = pi/2 with control 1.
    return {RY(t, th / 2), CNOT(c, t), RY(t, -th / 2), CNOT(c, t)};
}

std::vector<QGate> crz_to_cnot(const QGate& g) // rules 50, 51
{
    const size_t c = qubit(g, 0), t = qubit(g, 1);
    const double th = g.m_type == CG::CZ1 ? kPi / 2 : param(g, 0);
    // Works as in cry_to_cnot, since X reverses a Z turn too.
    return {RZ(t, th / 2), CNOT(c, t), RZ(t, -th / 2), CNOT(c, t)};
}

std::vector<QGate> crphi_to_oracle(const QGate& g) // rule 52
{
    const size_t c = qubit(g, 0), t = qubit(g, 1);
    QGate rphi = RPHI(t, param(g, 0), param(g, 1));
    // The control has to be set before the matrix is taken, or the matrix would be the 2x2 one of
    // the bare RPHI.
    rphi.set_control({c});
    Eigen::MatrixXcd m = rphi.matrix(true); // over the ascending pair
    // The oracle reads its first qubit as the least significant bit.
    if (c > t) {
        Eigen::MatrixXcd swapped = m;
        // Exchanges the two index bits: 1 (01) and 2 (10) trade places, 0 and 3 stay. Entry (1, 3)
        // moves to (2, 3).
        const int perm[4] = {0, 2, 1, 3};
        for (int r = 0; r < 4; ++r)
            for (int col = 0; col < 4; ++col)
                swapped(perm[r], perm[col]) = m(r, col);
        m = swapped;
    }
    return {QGate(m, std::vector<size_t>{c, t})};
}

// ---- two-qubit rules -------------------------------------------------------------------

std::vector<QGate> rxx_to_cnot(const QGate& g) // rule 53
{
    const size_t a = qubit(g, 0), b = qubit(g, 1);
    // The H pairs turn the ZZ rotation of rzz_to_cnot into an XX rotation.
    return {H(a), H(b), CNOT(a, b), RZ(b, param(g, 0)), CNOT(a, b), H(b), H(a)};
}

std::vector<QGate> ryy_to_cnot(const QGate& g) // rule 54
{
    const size_t a = qubit(g, 0), b = qubit(g, 1);
    // RX(pi/2) takes Z to Y up to a sign. Both qubits get the same sign, so it drops out of the
    // product YY.
    return {RX(a, kPi / 2), RX(b, kPi / 2),  CNOT(a, b),     RZ(b, param(g, 0)),
            CNOT(a, b),     RX(a, -kPi / 2), RX(b, -kPi / 2)};
}

std::vector<QGate> rzx_to_cnot(const QGate& g) // rule 55
{
    const size_t a = qubit(g, 0), b = qubit(g, 1);
    // Only b is changed to the X basis, so the qubit order of the gate matters: a keeps Z and b
    // gets X.
    return {H(b), CNOT(a, b), RZ(b, param(g, 0)), CNOT(a, b), H(b)};
}

std::vector<QGate> rzz_to_cnot(const QGate& g) // rule 56
{
    const size_t a = qubit(g, 0), b = qubit(g, 1);
    // The first CNOT writes the parity of both qubits to b, RZ turns by that parity, and the
    // second CNOT restores b.
    return {CNOT(a, b), RZ(b, param(g, 0)), CNOT(a, b)};
}

std::vector<QGate> ms_to_cz_u3(const QGate& g) // rule 57
{
    const size_t a = qubit(g, 0), b = qubit(g, 1);
    return {U3(a, kPi / 2, -kPi / 4, -kPi), U3(b, kPi / 2, -3 * kPi / 4, 0), CZ(a, b),
            U3(a, kPi / 2, 0, 3 * kPi / 4), U3(b, kPi / 2, -kPi, -3 * kPi / 4)};
}

std::vector<QGate> cz_to_ms_u3(const QGate& g) // rule 58: rule 57 inverted
{
    const size_t a = qubit(g, 0), b = qubit(g, 1);
    // Solving rule 57 for CZ puts the inverse of its first layer before the MS and that of its
    // second layer after it. U3(th, ph, la) inverts to U3(-th, -la, -ph): (pi/2, -pi/4, -pi)
    // becomes (-pi/2, pi, pi/4).
    return {U3(a, -kPi / 2, kPi, kPi / 4), U3(b, -kPi / 2, 0, 3 * kPi / 4), MS(a, b),
            U3(a, -kPi / 2, -3 * kPi / 4, 0), U3(b, -kPi / 2, 3 * kPi / 4, kPi)};
}

std::vector<QGate> iswap_to_cnot(const QGate& g) // rule 60
{
    const size_t a = qubit(g, 0), b = qubit(g, 1);
    // The two CNOTs run in opposite directions and H falls on a before them and on b after them,
    // so a and b cannot be exchanged in one gate alone.
    return {S(a), S(b), H(a), CNOT(a, b), CNOT(b, a), H(b)};
}

// exp(i pi/8 (XX + YY)) = (X1 x X1) CNOT (RX_a(-pi/4) x RZ_b(-pi/4)) CNOT (X1^-1 x X1^-1),
// with CNOT = H_b CZ H_b and H = RZ(pi/2) X1 RZ(pi/2).
std::vector<QGate> sqiswap_to_cz(const QGate& g) // rule 61
{
    const size_t a = qubit(g, 0), b = qubit(g, 1);
    // Neighbouring Z turns are merged. On b, the closing RZ(pi) of X1^-1 and the opening RZ(pi/2)
    // of H give 3*pi/2. Between the CZ gates each qubit gets RX(-pi/4) in the form of rx_to_rz_x1,
    // whose middle angle is pi - pi/4 = 3*pi/4.
    return {RZ(a, -kPi),    X1(a), RZ(a, kPi),         RZ(b, -kPi),    X1(b), RZ(b, 3 * kPi / 2),
            X1(b),          RZ(b, kPi / 2),            CZ(a, b),       RZ(a, kPi / 2),
            X1(a),          RZ(a, 3 * kPi / 4),        X1(a),          RZ(a, kPi / 2),
            RZ(b, kPi / 2), X1(b), RZ(b, 3 * kPi / 4), X1(b),          RZ(b, kPi / 2),
            CZ(a, b),       X1(a), RZ(b, kPi / 2),     X1(b),          RZ(b, kPi / 2), X1(b)};
}

std::vector<QGate> swap_to_cnot(const QGate& g) // rule 62
{
    const size_t a = qubit(g, 0), b = qubit(g, 1);
    // On basis states this is the exclusive-or swap: (1, 0) becomes (1, 1), then (0, 1), and the
    // last CNOT leaves (0, 1).
    return {CNOT(a, b), CNOT(b, a), CNOT(a, b)};
}

std::vector<QGate> cnot_to_cz_rz_x1(const QGate& g) // rule 63
{
    const size_t c = qubit(g, 0), t = qubit(g, 1);
    return {RZ(t, kPi / 2), X1(t), RZ(t, kPi / 2), CZ(c, t), RZ(t, kPi / 2), X1(t), RZ(t, kPi / 2)};
}

std::vector<QGate> cnot_to_cp_u3(const QGate& g) // rule 64
{
    const size_t c = qubit(g, 0), t = qubit(g, 1);
    // U3(pi/2, 0, pi) is H and CP(pi) is CZ, so this is the H, CZ, H form of a CNOT.
    return {U3(t, kPi / 2, 0, kPi), CP(c, t, kPi), U3(t, kPi / 2, 0, kPi)};
}

// Gives the table a function with a single signature; translate_oracle_to_cz_u4 also has an
// overload that takes calibration data.
std::vector<QGate> oracle_to_cz_u4(const QGate& g) { return translate_oracle_to_cz_u4(g); } // rule 65

std::vector<QGate> circuit_gates(const QCircuit& c) { return c.gate_operations(false); }

void check_two_qubit_oracle(const std::vector<size_t>& qubits)
{
    if (qubits.size() != 2)
        throw std::runtime_error("translate_oracle_to_cz_u4 only supports a two-qubit oracle");
}

} // namespace

std::vector<QGate> convert_u3_to_rz_rx(const QGate& g) // rule 1
{
    const size_t q = qubit(g, 0);
    const double th = reduce(param(g, 0)), ph = reduce(param(g, 1)), la = reduce(param(g, 2));
    // Has no special cases and gives three gates for each input, even at theta 0.
    // translate_u3_to_rz_rx is the variant with shorter forms.
    return {RZ(q, la - kPi / 2), RX(q, th), RZ(q, ph + kPi / 2)};
}

std::vector<QGate> convert_cz_to_ms_rphi(const QGate& g) // rule 59
{
    const size_t a = qubit(g, 0), b = qubit(g, 1);
    // The last two RPHI undo the first two. Between those turns about Y, the MS and the turns
    // about X act as a ZZ interaction and turns about Z, which together make CZ.
    return {RPHI(a, kPi / 2, kPi / 2), RPHI(b, kPi / 2, kPi / 2), MS(a, b),         RPHI(a, -kPi / 2, 0),
            RPHI(b, -kPi / 2, 0),      RPHI(a, -kPi / 2, kPi / 2), RPHI(b, -kPi / 2, kPi / 2)};
}

std::vector<QGate> translate_u3_to_rz_rx(const QGate& g)
{
    // Each branch for a U3 returns at least one gate, so an empty result means that the type did
    // not match.
    if (g.m_type != GT::U3)
        return {};
    const size_t q = checked_at(g.m_targets, 0);
    const double th = reduce(param(g, 0)), ph = reduce(param(g, 1)), la = reduce(param(g, 2));
    if (near(th, 0))
        return {RZ(q, la + ph)};
    if (near(th, kPi / 2))
        return {RZ(q, la - kPi / 2), RX(q, kPi / 2), RZ(q, ph + kPi / 2)};
    if (near(th, kPi))
        return {RZ(q, la), RX(q, kPi), RZ(q, ph + kPi)};
    if (near(th, 3 * kPi / 2))
        return {RZ(q, la + kPi / 2), RX(q, kPi / 2), RZ(q, ph - kPi / 2)};
    // Uses two X1 instead of RX(th), so the RX gates from this function have the angle pi/2 or pi
    // only. A caller must accept X1 in the result.
    return {RZ(q, la), X1(q), RZ(q, th + kPi), X1(q), RZ(q, ph + kPi)};
}

QGate unitary_to_U3(size_t q, const Eigen::Matrix2cd& u)
{
    using cd = std::complex<double>;
    const cd det = u(0, 0) * u(1, 1) - u(1, 0) * u(0, 1);
    // One over the square root of the determinant, through the complex logarithm. Scaling by it
    // gives determinant 1; the other root would flip only the global sign.
    const cd s = std::exp(-(std::log(std::abs(det)) + cd(0, 1) * std::atan2(det.imag(), det.real())) / 2.0);
    const Eigen::Matrix2cd v = s * u;
    auto arg = [](cd z) { return std::atan2(z.imag(), z.real()); };
    // Both magnitudes are non-negative, so theta lies in [0, pi].
    const double theta = 2 * std::atan2(std::abs(v(1, 0)), std::abs(v(0, 0)));
    // After scaling, v(1,1) has the phase (phi + lambda)/2 and v(1,0) has (phi - lambda)/2, so
    // their sum and difference give the angles. For diag(1, i) they are pi/4 and 0, hence phi =
    // lambda = pi/4 and theta = 0.
    const double phi = arg(v(1, 1)) + arg(v(1, 0));
    const double lambda = arg(v(1, 1)) - arg(v(1, 0));
    return gate_implementation().implement(GT::U3, {q}, {}, {theta, phi, lambda});
}

namespace {

// A one-target oracle with one control is a two-qubit unitary: the same oracle without a
// control, on both qubits in ascending order, whose stored matrix is the controlled one.
// The dagger flag is left to the caller, as for every rule.
QGate uncontrolled_oracle(const QGate& gate)
{
    if (gate.m_controls.empty())
        return gate;
    QGate plain = gate;
    // The flag is cleared before the matrix is read and put back on the result below, so it is
    // kept as a flag and not worked into the stored matrix.
    plain.set_dagger(false);
    std::vector<size_t> sorted = gate.qubits();
    // The matrix is over the qubits in ascending order, so the list must be sorted to match it. An
    // oracle with two or more controls leaves here with at least three qubits and is rejected by
    // check_two_qubit_oracle.
    std::sort(sorted.begin(), sorted.end());
    QGate out(plain.matrix(true), sorted);
    out.set_dagger(gate.is_dagger());
    return out;
}

} // namespace

std::vector<QGate> translate_oracle_to_cz_u4(const QGate& gate_in)
{
    const QGate gate = uncontrolled_oracle(gate_in);
    const std::vector<size_t> qubits = gate.qubits();
    // A one-qubit oracle is one U4 gate.
    if (qubits.size() == 1)
        return {unitary_to_U4(qubits[0], gate.matrix(false))};
    check_two_qubit_oracle(qubits);
    const Eigen::MatrixXcd m = gate.matrix(false);
    return circuit_gates(get_cz_basis_decomposer().decompose(m, qubits));
}

std::vector<QGate> translate_oracle_to_cz_u4(const QGate& gate_in, const ChipCalibration& calibration,
                                             const std::optional<double>& approximation_degree)
{
    const QGate gate = uncontrolled_oracle(gate_in);
    const std::vector<size_t> qubits = gate.qubits();
    // The CZ fidelity has no bearing on a one-qubit gate, so the pair lookup below, which needs
    // two qubits, is skipped.
    if (qubits.size() == 1)
        return translate_oracle_to_cz_u4(gate);
    check_two_qubit_oracle(qubits);
    const double f = cz_basis_fidelity(approximation_degree, calibration, qubits[0], qubits[1]);
    // An exact comparison is enough because cz_basis_fidelity returns the literal 1.0 when the
    // degree is 1. It sends such calls through the same path as the overload without calibration.
    if (f == 1.0)
        return translate_oracle_to_cz_u4(gate);
    const Eigen::MatrixXcd m = gate.matrix(false);
    // Checked before the copy into a fixed-size 4x4 matrix, which cannot take another shape.
    if (m.rows() != 4 || m.cols() != 4)
        throw std::invalid_argument("Expected a 4x4 matrix for target.");
    const Eigen::Matrix4cd m4 = m;
    return circuit_gates(get_cz_basis_decomposer().synthesize_with_basis_fidelity(m4, qubits, f).circuit);
}

double cz_basis_fidelity(const std::optional<double>& approximation_degree, const ChipCalibration& calibration,
                         size_t q0, size_t q1)
{
    // A degree of exactly 1 skips the calibration, while an absent degree counts as 1 but still
    // applies the error: with an error of 0.01 the first gives 1 and the second 0.99.
    if (approximation_degree && *approximation_degree == 1.0)
        return 1.0;
    const double a = approximation_degree.value_or(1.0);
    const GateErrorLookup lookup = calibration.gate_error(GT::CZ, {q0, q1});
    // A pair without a valid entry counts as free of error, which leaves just the degree.
    const double e = lookup.valid ? lookup.value : 0.0;
    // An error of 0.02 with a degree of 0.95 gives 0.98 * 0.95 = 0.931.
    const double x = (1.0 - e) * a;
    // A NaN fails both comparisons and so reaches the last return unchanged.
    if (x > 1.0)
        return 1.0;
    if (x < 0.0)
        return 0.0;
    return x;
}

// Fills the library with one entry per rule; the numbers match those at the converters. A source
// may have several rules, such as U3 with 1, 2, 3, 12 and 13.
void register_equivalence_rules(EquivalenceLibrary& lib)
{
    // The target set must name every gate type that the converter can emit in any branch. A
    // special case may use fewer, as rx_to_rz_x1 does when it returns a single X1.
    auto add = [&lib](GT source, std::initializer_list<GT> targets, ConverterFunction f) {
        GateTypeSet set;
        for (GT t : targets)
            set.insert(t);
        lib.add_equivalence(source, set, Converter(f));
    };
    add(GT::U3, {GT::RZ, GT::RX}, convert_u3_to_rz_rx);        // 1
    add(GT::U3, {GT::RZ, GT::X1}, u3_to_rz_x1);                // 2
    add(GT::U3, {GT::U4}, u3_to_u4);                           // 3
    add(GT::H, {GT::RZ, GT::X1}, h_to_rz_x1);                  // 4
    add(GT::S, {GT::RZ}, s_to_rz);                             // 5
    add(GT::T, {GT::RZ}, t_to_rz);                             // 6
    add(GT::P, {GT::RZ}, p_to_rz);                             // 7
    add(GT::X, {GT::X1}, x_to_x1);                             // 8
    add(GT::Y, {GT::RZ, GT::X1}, y_to_rz_x1);                  // 9
    add(GT::Z, {GT::RZ}, z_to_rz);                             // 10
    add(GT::I, {GT::U1}, i_to_u1);                             // 11
    add(GT::U3, {GT::RPHI, GT::RZ}, u3_to_rphi_rz);            // 12
    add(GT::U3, {GT::RPHI}, u3_to_rphi);                       // 13
    add(GT::Y1, {GT::RZ, GT::X1}, y1_to_rz_x1);                // 14
    add(GT::Z1, {GT::RZ}, s_to_rz);                            // 15
    add(GT::RX, {GT::RZ, GT::X1}, rx_to_rz_x1);                // 16
    add(GT::RY, {GT::RZ, GT::X1}, ry_to_rz_x1);                // 17
    add(GT::RPHI, {GT::U3}, rphi_to_u3);                       // 18
    add(GT::RZ, {GT::U1}, rz_to_u1);                           // 19
    add(GT::Z, {GT::U1}, z_to_u1);                             // 20
    add(GT::T, {GT::U1}, t_to_u1);                             // 21
    add(GT::P, {GT::U1}, rz_to_u1);                            // 22
    add(GT::S, {GT::U1}, s_to_u1);                             // 23
    add(GT::U1, {GT::U3}, u1_to_u3);                           // 24
    add(GT::U2, {GT::U3}, u2_to_u3);                           // 25
    add(GT::U4, {GT::U3}, u4_to_u3);                           // 26
    add(GT::Y, {GT::U3}, y_to_u3);                             // 27
    add(GT::RY, {GT::U3}, ry_to_u3);                           // 28
    add(GT::X, {GT::U3}, x_to_u3);                             // 29
    add(GT::RX, {GT::U3}, rx_to_u3);                           // 30
    add(GT::H, {GT::U2}, h_to_u2);                             // 31
    add(GT::X, {GT::RX}, x_to_rx);                             // 32
    add(GT::X1, {GT::RX}, x1_to_rx);                           // 33
    add(GT::Y, {GT::RY}, y_to_ry);                             // 34
    add(GT::H, {GT::RX, GT::RY}, h_to_rx_ry);                  // 35
    add(CG::CH, {GT::CNOT, GT::H, GT::P}, ch_to_cnot);         // 36
    add(CG::CU1, {GT::CNOT, GT::U1}, cu1_to_cnot);             // 37
    add(CG::CU2, {GT::CNOT, GT::U1, GT::U3}, cu2_to_cnot);     // 38
    add(CG::CU3, {GT::CNOT, GT::U1, GT::U3}, cu3_to_cnot);     // 39
    add(GT::CU, {GT::CNOT, GT::P, GT::U3}, cu_to_cnot);        // 40
    add(GT::CP, {GT::CNOT, GT::P}, cp_to_cnot);                // 41
    add(CG::CT, {GT::CNOT, GT::P}, cp_to_cnot);                // 42
    add(CG::CS, {GT::CNOT, GT::P}, cp_to_cnot);                // 43
    add(CG::CY, {GT::CNOT, GT::P}, cy_to_cnot);                // 44
    // Together with rule 63 this rewrites CZ and CNOT into each other, as do 57 and 58 for MS and
    // CZ. The table therefore has cycles, and a walk along its rules need not end by itself.
    add(GT::CZ, {GT::CNOT, GT::H}, cz_to_cnot_h);              // 45
    add(CG::CRX, {GT::CNOT, GT::U1, GT::U3}, crx_to_cnot);     // 46
    add(CG::CX1, {GT::CNOT, GT::U1, GT::U3}, crx_to_cnot);     // 47
    add(CG::CRY, {GT::CNOT, GT::RY}, cry_to_cnot);             // 48
    add(CG::CY1, {GT::CNOT, GT::RY}, cry_to_cnot);             // 49
    add(CG::CRZ, {GT::CNOT, GT::RZ}, crz_to_cnot);             // 50
    add(CG::CZ1, {GT::CNOT, GT::RZ}, crz_to_cnot);             // 51
    // The one rule that produces an ORACLE; rule 65 takes it on to CZ and U4.
    add(CG::CRPHI, {GT::ORACLE}, crphi_to_oracle);             // 52
    add(GT::RXX, {GT::CNOT, GT::RZ, GT::H}, rxx_to_cnot);      // 53
    add(GT::RYY, {GT::CNOT, GT::RX, GT::RZ}, ryy_to_cnot);     // 54
    add(GT::RZX, {GT::CNOT, GT::RZ, GT::H}, rzx_to_cnot);      // 55
    add(GT::RZZ, {GT::CNOT, GT::RZ}, rzz_to_cnot);             // 56
    add(GT::MS, {GT::CZ, GT::U3}, ms_to_cz_u3);                // 57
    add(GT::CZ, {GT::MS, GT::U3}, cz_to_ms_u3);                // 58
    add(GT::CZ, {GT::MS, GT::RPHI}, convert_cz_to_ms_rphi);    // 59
    add(GT::ISWAP, {GT::CNOT, GT::S, GT::H}, iswap_to_cnot);   // 60
    add(GT::SQISWAP, {GT::CZ, GT::RZ, GT::X1}, sqiswap_to_cz); // 61
    add(GT::SWAP, {GT::CNOT}, swap_to_cnot);                   // 62
    add(GT::CNOT, {GT::CZ, GT::RZ, GT::X1}, cnot_to_cz_rz_x1); // 63
    add(GT::CNOT, {GT::CP, GT::U3}, cnot_to_cp_u3);            // 64
    add(GT::ORACLE, {GT::CZ, GT::U4}, oracle_to_cz_u4);        // 65
}

} // namespace Zorvath
