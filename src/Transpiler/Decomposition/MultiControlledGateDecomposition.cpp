// Multi-controlled gates from controlled roots and RX ladders; other types through QSD.
#include "Transpiler/Decomposition/MultiControlledGateDecomposition.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Transpiler/Decomposition/QSDecomposition.hpp"
#include "Transpiler/Decomposition/TwoQubitBasisDecomposer.hpp"

namespace Zorvath {

using cd = std::complex<double>;

namespace {

const double kPi = 3.14159265358979323846;

enum Rule : std::uint8_t { GENERAL, NONE, ONE_QUBIT, RULE_CNOT, RULE_CZ, RULE_CU, RULE_CP, RULE_SWAP, RULE_ISWAP,
                           RULE_SQISWAP };

// Rule of each type 4 .. 55; every other type takes the general rule.
const std::uint8_t kRuleTable[52] = {
    NONE,                                                                  // 4 I
    ONE_QUBIT, ONE_QUBIT, ONE_QUBIT, ONE_QUBIT, ONE_QUBIT, ONE_QUBIT,      // 5..10 X Y Z X1 Y1 Z1
    ONE_QUBIT, ONE_QUBIT, ONE_QUBIT,                                       // 11..13 H T S
    GENERAL, GENERAL,                                                      // 14, 15 P
    ONE_QUBIT, ONE_QUBIT, ONE_QUBIT, ONE_QUBIT,                            // 16..19 RX RY RZ RPHI
    ONE_QUBIT, ONE_QUBIT, ONE_QUBIT, ONE_QUBIT,                            // 20..23 U1 U2 U3 U4
    GENERAL, GENERAL,                                                      // 24, 25 P00 P11
    RULE_CNOT, RULE_CZ, RULE_CU, RULE_CP,                                  // 26..29
    GENERAL, GENERAL, GENERAL, GENERAL, GENERAL,                           // 30..34 MS RYY RXX RZZ RZX
    RULE_ISWAP, RULE_SQISWAP, RULE_SWAP,                                   // 35..37
    GENERAL, RULE_CNOT,                                                    // 38, 39 ORACLE TOFFOLI
    GENERAL, GENERAL, GENERAL, GENERAL, GENERAL, GENERAL, GENERAL, GENERAL, // 40..47
    GENERAL, GENERAL, GENERAL, GENERAL, GENERAL, GENERAL, GENERAL,         // 48..54
    NONE,                                                                  // 55 BARRIER
};

Rule rule_of(GateType t)
{
    // The bounds check keeps v - 4 within the 52 entries: type 26, for example, reads entry 22,
    // which is RULE_CNOT.
    const int v = static_cast<int>(t);
    if (v < 4 || v > 55)
        return GENERAL;
    return static_cast<Rule>(kRuleTable[v - 4]);
}

// Adjoint of the U4 matrix with the given parameters.
Eigen::Matrix2cd u4_adjoint(double a, double b, double c, double d)
{
    const QGate g = gate_implementation().implement(GateType::U4, {0}, {}, {a, b, c, d});
    return g.matrix(true).adjoint();
}

QGate controlled_rx(size_t target, size_t control, double angle) { return RX(target, angle).control(control); }

} // namespace

QGate controlled_root_gate(size_t target, size_t control, const Eigen::Matrix2cd& U, int k)
{
    // U = V diag(lambda) V^H with V unitary: the Schur form of a normal matrix is diagonal,
    // and its vectors stay orthonormal also when the eigenvalues (nearly) coincide, where
    // eigenvectors from back substitution need not be.
    Eigen::ComplexSchur<Eigen::Matrix2cd> schur(U, true);
    const Eigen::Matrix2cd V = schur.matrixU();
    // Taking the principal power of each eigenvalue makes the square root of U equal to its fourth
    // root squared, and so on; the ladders cancel only because all their roots are powers of one
    // another. For X the eigenvalues 1 and -1 become 1 and i at k = 2.
    Eigen::Vector2cd roots;
    for (int j = 0; j < 2; ++j)
        roots(j) = std::pow(schur.matrixT()(j, j), 1.0 / static_cast<double>(k));
    const Eigen::Matrix2cd R = V * roots.asDiagonal() * V.adjoint();
    return unitary_to_U4(target, R).control(control);
}

// Applies mc_rx_circuit to each proper prefix of two or more entries, shortest first: {a, b, c, t}
// acts on b under a, then on c under a and b, and leaves t alone. Two entries give an empty
// ladder, which ends the mutual recursion.
QCircuit mc_rx_prefix_ladder(const std::vector<size_t>& q, bool dagger)
{
    QCircuit c;
    for (size_t j = 2; j + 1 <= q.size(); ++j)
        c << mc_rx_circuit(std::vector<size_t>(q.begin(), q.begin() + j));
    if (dagger)
        c.toggle_dagger();
    return c;
}

// With m = 4, q[1] turns the target by pi/4 and q[2] by pi/2. q[0] is left out because
// mc_rx_circuit adds its rotation as a separate step.
QCircuit rx_root_ladder(const std::vector<size_t>& q, bool dagger)
{
    QCircuit c;
    const size_t m = q.size();
    for (size_t i = 1; i + 2 <= m; ++i)
        c << controlled_rx(q[m - 1], q[i], kPi / std::pow(2.0, static_cast<double>(m - 1 - i)));
    if (dagger)
        c.toggle_dagger();
    return c;
}

QCircuit unitary_root_ladder(const std::vector<size_t>& q, const Eigen::Matrix2cd& U, bool dagger)
{
    QCircuit c;
    const size_t m = q.size();
    for (size_t i = 1; i + 2 <= m; ++i)
        c << controlled_root_gate(q[m - 1], q[i], U, 1 << (m - 1 - i));
    if (dagger)
        c.toggle_dagger();
    return c;
}

namespace {
// The constructions index the target and the first control.
void check_controlled_list(const std::vector<size_t>& q, const char* function)
{
    // With a single entry m - 2 would wrap round as an unsigned value, and with none q[m - 1]
    // would read outside the list.
    if (q.size() < 2)
        throw std::invalid_argument(std::string(function) + ": expected a target and at least one control");
}
} // namespace

// Read q[1] to q[m-2] as a counter v with q[1] lowest, in units of pi / 2^(m-2). The inverse
// prefix ladder adds q[0] to v, the inverse roots turn the target back by that sum, the forward
// ladder restores the controls, and the last two steps turn it by q[0] + v. The net angle is zero
// unless the addition wraps. With m = 4 and all controls set, v goes from 3 to 0, nothing is
// turned back, and pi/4 + pi/4 + pi/2 = pi remains.
QCircuit mc_rx_circuit(const std::vector<size_t>& q)
{
    check_controlled_list(q, "mc_rx_circuit");
    const size_t m = q.size();
    QCircuit c;
    c << mc_rx_prefix_ladder(q, true);
    c << rx_root_ladder(q, true);
    c << mc_rx_prefix_ladder(q, false);
    c << controlled_rx(q[m - 1], q[0], kPi / std::pow(2.0, static_cast<double>(m - 2)));
    c << rx_root_ladder(q, false);
    return c;
}

// Follows the same five steps as mc_rx_circuit, with roots of U in place of the target's angles.
// The prefix ladders stay RX(pi) based; their phases cancel because the second ladder undoes the
// first and the gates between them do not change the controls' basis states. One control leaves
// just the controlled U; two, three and four controls take 5, 17 and 53 gates.
QCircuit mc_unitary_circuit(const std::vector<size_t>& q, const Eigen::Matrix2cd& U, bool dagger)
{
    check_controlled_list(q, "mc_unitary_circuit");
    const size_t m = q.size();
    QCircuit c;
    c << mc_rx_prefix_ladder(q, true);
    c << unitary_root_ladder(q, U, true);
    c << mc_rx_prefix_ladder(q, false);
    c << controlled_root_gate(q[m - 1], q[0], U, 1 << (m - 2));
    c << unitary_root_ladder(q, U, false);
    if (dagger)
        c.toggle_dagger();
    return c;
}

std::vector<QGate> decompose_multi_controlled_gate(const QGate& gate)
{
    const std::vector<size_t> qubits = gate.qubits();
    const std::vector<size_t> controls = gate.control_qubits();
    std::vector<size_t> targets = gate.target_qubits();
    std::reverse(targets.begin(), targets.end());
    // The builders treat the last entry as the target, so reversing the targets exchanges the
    // pair's roles: controls {c} with targets {a, b} give {c, b, a}.
    std::vector<size_t> swapped = controls;
    swapped.insert(swapped.end(), targets.begin(), targets.end());

    const Rule rule = rule_of(gate.gate_type());
    // The root construction needs a control; a lone one-qubit gate already is its own list.
    if (rule != GENERAL && rule != NONE && qubits.size() < 2)
        return {gate};

    QCircuit C;
    switch (rule) {
    case NONE:
        return {};
    case ONE_QUBIT: {
        // The dagger goes into the matrix before the roots are taken, hence the false passed to
        // the builder; applying it in both places would cancel it.
        Eigen::Matrix2cd U = gate.matrix(false);
        if (gate.is_dagger())
            U.adjointInPlace();
        C << mc_unitary_circuit(qubits, U, false);
        break;
    }
    case RULE_CNOT:
        // X is its own inverse, so the dagger flag needs no handling here; the same holds for Z in
        // the next case.
        C << mc_unitary_circuit(qubits, X(0).matrix(false), false);
        break;
    case RULE_CZ:
        C << mc_unitary_circuit(qubits, gate_implementation().implement(GateType::Z, {0}, {}, {}).matrix(false),
                                false);
        break;
    case RULE_CP: {
        const double theta = gate.parameters().at(0);
        Eigen::Matrix2cd U;
        U << 1.0, 0.0, 0.0, std::exp(cd(0.0, theta));
        C << mc_unitary_circuit(qubits, U, false);
        if (gate.is_dagger())
            C.toggle_dagger();
        break;
    }
    case RULE_CU: {
        const std::vector<double> p = gate.parameters();
        const QGate u4 = gate_implementation().implement(GateType::U4, {0}, {}, {p.at(0), p.at(1), p.at(2), p.at(3)});
        C << mc_unitary_circuit(qubits, u4.matrix(true), false);
        if (gate.is_dagger())
            C.toggle_dagger();
        break;
    }
    case RULE_SWAP: {
        // Three controlled X gates swap the pair, the middle one with the roles exchanged: (1, 0)
        // becomes (1, 1), then (0, 1), and the last leaves (0, 1) as it is.
        const Eigen::Matrix2cd x = X(0).matrix(false);
        C << mc_unitary_circuit(qubits, x, false);
        C << mc_unitary_circuit(swapped, x, false);
        C << mc_unitary_circuit(qubits, x, false);
        if (gate.is_dagger())
            C.toggle_dagger();
        break;
    }
    case RULE_ISWAP:
    case RULE_SQISWAP: {
        // Both gates share the three steps on the last qubit and differ only in the third matrix,
        // which acts with the pair exchanged. The order of the steps matters, so a dagger has to
        // reverse the whole circuit and not merely adjoint each matrix.
        const Eigen::Matrix2cd Z = u4_adjoint(kPi / 2, kPi, 0, 0);
        const Eigen::Matrix2cd Y = u4_adjoint(-kPi / 2, 2 * kPi, kPi, 0);
        const Eigen::Matrix2cd minus_Y = u4_adjoint(kPi / 2, 2 * kPi, kPi, 0);
        const Eigen::Matrix2cd third =
            rule == RULE_ISWAP ? u4_adjoint(-kPi / 2, kPi, kPi, 0) : u4_adjoint(kPi / 2, 0, kPi / 2, kPi);
        C << mc_unitary_circuit(qubits, Z, false);
        C << mc_unitary_circuit(qubits, Y, false);
        C << mc_unitary_circuit(swapped, third, false);
        C << mc_unitary_circuit(qubits, minus_Y, false);
        if (gate.is_dagger())
            C.toggle_dagger();
        break;
    }
    case GENERAL: {
        // Passing true for keep_order makes the decomposer use this ascending order unreversed;
        // changing either alone would attach the matrix to other qubits. A matrix within 1e-7 of
        // the identity yields an empty list.
        std::vector<size_t> sorted = qubits;
        std::sort(sorted.begin(), sorted.end());
        QSDecomposition qsd(DecompositionMode::QSD, false, &get_cz_basis_decomposer());
        C = qsd.decompose(gate.matrix(true), sorted, DecompositionMode::QSD, true);
        break;
    }
    }
    return C.gate_operations(false);
}

} // namespace Zorvath
