/*
 * Gives the tests a second route to an energy that shares no simulation code with the circuit
 * classes. One list of Op records goes through build into a circuit and through run_dense onto a
 * plain amplitude vector, on which dense_expectation then evaluates the observable. The two routes
 * are comparable only while op_matrix and build read a record the same way, so a new kind or flag
 * has to go into both. The random generators draw from the caller's engine, so the seed and the
 * order of calls fix a case.
 */
#pragma once
// Textbook dense reference for variational-circuit tests: random circuits described by
// plain records, built both into a VariationalQuantumCircuit and onto a state vector with
// 2x2 matrices (qubit 0 least significant), and Pauli sums applied letter by letter.
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "Core/QuantumCircuit/PauliOperator.hpp"
#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Variational/VariationalQuantumCircuit.hpp"

namespace zv_dense {

using C = std::complex<double>;
using State = std::vector<C>;
using M2 = std::array<C, 4>; // row-major

// Angle expression over the parameter values: p[a], 2 p[a] + 0.3 or p[a] * p[b].
struct Angle {
    int form = 0;
    // Only the product form reads b; with a equal to b it becomes a square, which makes one
    // element contribute through both factors.
    size_t a = 0, b = 0;
    double value(const std::vector<double>& p) const
    {
        return form == 0 ? p[a] : form == 1 ? 2.0 * p[a] + 0.3 : p[a] * p[b];
    }
    // Has to stay the same formula as value(): the dense side evaluates value(), while the circuit
    // differentiates this expression.
    Zorvath::VQCParamSystem::ParamExpression expr(const std::shared_ptr<Zorvath::Parameter>& par) const
    {
        using Zorvath::VQCParamSystem::ParamExpression;
        ParamExpression pa(par, a);
        if (form == 0)
            return pa;
        if (form == 1)
            return pa * 2.0 + 0.3;
        return pa * ParamExpression(par, b);
    }
};

// One gate: a rotation (axis 'X', 'Y', 'Z'; variational or with a fixed angle) or a fixed
// gate ('H', 'T', 'x', 'y', 'z' = Pauli), with controls and a dagger flag.
struct Op {
    bool rotation = false;
    bool variational = false;
    // 'P' is for the dense side only: build has no branch for it and would append a Z.
    char kind = 'H';
    size_t target = 0;
    std::vector<size_t> controls;
    bool dagger = false;
    // Only build reads this flag; the dense state does not depend on it, so both gate types must
    // give the same results.
    bool typed_controlled = false; // variational type 48/49/50 instead of 16/17/18
    Angle angle;
    double fixed_angle = 0.0;
};

inline M2 adjoint(const M2& m) { return {std::conj(m[0]), std::conj(m[2]), std::conj(m[1]), std::conj(m[3])}; }

// Reads p only for a variational rotation, so callers with fixed gates or Pauli letters may pass
// an empty vector.
inline M2 op_matrix(const Op& op, const std::vector<double>& p)
{
    const C i(0, 1);
    M2 m;
    if (op.rotation) {
        const double t = op.variational ? op.angle.value(p) : op.fixed_angle;
        const double c = std::cos(t / 2), s = std::sin(t / 2);
        if (op.kind == 'X')
            m = {c, -i * s, -i * s, c};
        else if (op.kind == 'Y')
            m = {c, -s, s, c};
        else
            m = {std::exp(-i * (t / 2)), 0, 0, std::exp(i * (t / 2))};
    } else {
        const double r = 1 / std::sqrt(2.0);
        switch (op.kind) {
        case 'H': m = {r, r, r, -r}; break;
        case 'T': m = {1, 0, 0, std::exp(i * (M_PI / 4))}; break;
        case 'x': m = {0, 1, 1, 0}; break;
        case 'y': m = {0, -i, i, 0}; break;
        case 'P': m = {0, 0, 0, 1}; break; // projector |1><1|
        default: m = {1, 0, 0, -1}; break;
        }
    }
    // For a rotation this equals negating the angle; it changes T but leaves H and the Paulis as
    // they are.
    return op.dagger ? adjoint(m) : m;
}

// The target must lie below the state's qubit count and must not be among the controls: if it
// were, no index would pass the test below and the gate would do nothing.
inline void apply_2x2(State& s, size_t target, const std::vector<size_t>& controls, const M2& m)
{
    const size_t bit = size_t(1) << target;
    size_t cmask = 0;
    for (size_t c : controls)
        cmask |= size_t(1) << c;
    for (size_t y = 0; y < s.size(); ++y) {
        // Visits each amplitude pair once, from its index with the target bit clear. With 3
        // qubits, target 1 and control 0, bit is 2 and cmask is 1, so y = 1 and y = 5 pass and the
        // pairs are (1, 3) and (5, 7).
        if ((y & bit) || (y & cmask) != cmask)
            continue;
        // Both old amplitudes are copied first, because the second assignment still needs the
        // value the first one overwrites.
        const C a = s[y], b = s[y | bit];
        s[y] = m[0] * a + m[1] * b;
        s[y | bit] = m[2] * a + m[3] * b;
    }
}

// n may exceed the qubits the gates use; the extra ones stay |0>, which lets an observable reach
// past the circuit.
inline State run_dense(const std::vector<Op>& ops, const std::vector<double>& p, size_t n)
{
    State s(size_t(1) << n, 0.0);
    s[0] = 1.0;
    for (const auto& op : ops)
        apply_2x2(s, op.target, op.controls, op_matrix(op, p));
    return s;
}

// <psi|H|psi> with every letter applied as its 2x2 matrix.
inline double dense_expectation(const State& psi, const Zorvath::PauliOperator& h)
{
    C e = 0;
    for (const auto& kv : h.terms()) {
        // Each term starts from a fresh copy, and psi stays untouched for the inner product.
        State v = psi;
        for (const auto& [q, code] : kv.second.letters) {
            if (code == 0)
                continue;
            Op letter;
            letter.kind = code == 1 ? 'x' : code == 2 ? 'y' : 'z';
            apply_2x2(v, q, {}, op_matrix(letter, {}));
        }
        C dot = 0;
        for (size_t y = 0; y < v.size(); ++y)
            dot += std::conj(psi[y]) * v[y];
        e += kv.second.coefficient * dot;
    }
    // Pauli strings have real expectations, so taking the real part drops just the imaginary parts
    // of the coefficients.
    return e.real();
}

// The same gates as the records, appended to the circuit's template.
inline void build(Zorvath::VariationalQuantumCircuit& vqc, const std::vector<Op>& ops)
{
    using namespace Zorvath;
    auto& tmpl = *vqc.marlek_template();
    for (const auto& op : ops) {
        QGate g;
        if (op.rotation)
            g = op.kind == 'X' ? RX(op.target, op.fixed_angle)
                : op.kind == 'Y' ? RY(op.target, op.fixed_angle)
                                 : RZ(op.target, op.fixed_angle);
        else
            g = op.kind == 'H' ? H(op.target)
                : op.kind == 'T' ? T(op.target)
                : op.kind == 'x' ? X(op.target)
                : op.kind == 'y' ? Y(op.target)
                                 : Z(op.target);
        if (!op.controls.empty())
            g = g.control(op.controls);
        // Set last, on the gate that already carries its controls, so that the flag belongs to the
        // gate being appended.
        g.set_dagger(op.dagger);
        if (!op.variational) {
            tmpl.append(g);
            continue;
        }
        // An X rotation gets 16, or 48 when typed_controlled is set; under 16 the gate still
        // carries any controls it was given.
        const int base = op.kind == 'X' ? 16 : op.kind == 'Y' ? 17 : 18;
        const int type = op.typed_controlled ? base + 32 : base;
        tmpl.append(VariationalQuantumGate(g, {op.angle.expr(vqc.parameter())}, static_cast<GateType>(type)));
    }
}

// Random circuit on n qubits over a parameter of `params` elements.
inline std::vector<Op> random_ops(size_t n, size_t params, size_t count, std::mt19937_64& rng)
{
    std::uniform_int_distribution<int> pick(0, 9);
    std::uniform_int_distribution<size_t> qubit(0, n - 1), slot(0, params - 1);
    std::uniform_real_distribution<double> ang(-3.0, 3.0);
    std::vector<Op> ops;
    for (size_t k = 0; k < count; ++k) {
        Op op;
        op.target = qubit(rng);
        const int r = pick(rng);
        if (r < 6) {
            op.rotation = true;
            op.kind = "XYZ"[pick(rng) % 3];
            // Of the six rotation outcomes, 0 to 4 are variational and 5 has a fixed angle.
            op.variational = r != 5;
            op.fixed_angle = ang(rng);
            op.angle.form = pick(rng) % 3;
            op.angle.a = slot(rng);
            op.angle.b = slot(rng);
            op.dagger = pick(rng) < 3;
        } else {
            op.kind = "HTxyz"[pick(rng) % 5];
            // The second draw happens only for T, so the kind chosen shifts all later random
            // numbers.
            op.dagger = op.kind == 'T' && pick(rng) < 5;
        }
        // 0, 1 or 2 controls
        const int nc = pick(rng) < 6 ? 0 : pick(rng) < 7 ? 1 : 2;
        // nc is an upper limit: a draw that hits the target or repeats a control is dropped, not
        // redrawn.
        for (int c = 0; c < nc; ++c) {
            const size_t q = qubit(rng);
            if (q != op.target && std::find(op.controls.begin(), op.controls.end(), q) == op.controls.end())
                op.controls.push_back(q);
        }
        op.typed_controlled = op.variational && op.controls.size() == 1 && pick(rng) < 5;
        ops.push_back(op);
    }
    return ops;
}

// Random Pauli sum on qubits 0 .. n-1 with real coefficients, plus an identity term.
inline Zorvath::PauliOperator random_hamiltonian(size_t n, size_t terms, std::mt19937_64& rng)
{
    std::uniform_int_distribution<int> letter(0, 3);
    std::normal_distribution<double> nd;
    Zorvath::PauliOperator op;
    for (size_t t = 0; t < terms; ++t) {
        std::string label;
        for (size_t q = 0; q < n; ++q) {
            const int l = letter(rng);
            if (l == 0)
                continue;
            // Letters 1, 0, 3 on qubits 0 to 2 give "X0 Z2"; if every letter is 0 the label stays
            // empty, as for the identity term.
            label += std::string(label.empty() ? "" : " ") + "IXYZ"[l] + std::to_string(q);
        }
        op.add_term(label, nd(rng));
    }
    op.add_term("", nd(rng));
    return op;
}

} // namespace zv_dense
