#pragma once
// Dense references for circuits of the quantum-information tests: textbook gate matrices
// embedded on their qubits (qubit 0 the least significant bit), and seeded random circuits
// built together with their reference unitary.
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include <Eigen/Dense>

#include "Core/QuantumCircuit/QCircuit.hpp"
#include "Core/QuantumCircuit/QGateFactory.hpp"

namespace zv_qi_ref {

using cd = std::complex<double>;

// Full 2^n x 2^n matrix of `m` acting on `qubits`, qubits[0] the low bit of m's index.
inline Eigen::MatrixXcd embed(const Eigen::MatrixXcd& m, const std::vector<size_t>& qubits, size_t n)
{
    const Eigen::Index dim = Eigen::Index(1) << n;
    std::uint64_t mask = 0;
    for (size_t q : qubits)
        mask |= std::uint64_t(1) << q;
    auto sub = [&](std::uint64_t i) {
        std::uint64_t s = 0;
        for (size_t b = 0; b < qubits.size(); ++b)
            s |= ((i >> qubits[b]) & 1u) << b;
        return Eigen::Index(s);
    };
    Eigen::MatrixXcd full = Eigen::MatrixXcd::Zero(dim, dim);
    for (Eigen::Index i = 0; i < dim; ++i)
        for (Eigen::Index j = 0; j < dim; ++j)
            if ((std::uint64_t(i) & ~mask) == (std::uint64_t(j) & ~mask))
                full(i, j) = m(sub(i), sub(j));
    return full;
}

inline Eigen::MatrixXcd mat2(cd a, cd b, cd c, cd d)
{
    Eigen::MatrixXcd m(2, 2);
    m << a, b, c, d;
    return m;
}

inline Eigen::MatrixXcd perm4(int p0, int p1, int p2, int p3)
{
    // Column j has its 1 in row p_j.
    Eigen::MatrixXcd m = Eigen::MatrixXcd::Zero(4, 4);
    m(p0, 0) = m(p1, 1) = m(p2, 2) = m(p3, 3) = 1.0;
    return m;
}

// A gate of the circuit model with its textbook matrix and qubit list.
struct RefGate {
    Zorvath::QGate gate;
    Eigen::MatrixXcd matrix;
    std::vector<size_t> qubits;
};

inline RefGate ref_h(size_t q)
{
    const double s = 1.0 / std::sqrt(2.0);
    return {Zorvath::H(q), mat2(s, s, s, -s), {q}};
}
inline RefGate ref_x(size_t q) { return {Zorvath::X(q), mat2(0, 1, 1, 0), {q}}; }
inline RefGate ref_y(size_t q) { return {Zorvath::Y(q), mat2(0, cd(0, -1), cd(0, 1), 0), {q}}; }
inline RefGate ref_z(size_t q) { return {Zorvath::Z(q), mat2(1, 0, 0, -1), {q}}; }
inline RefGate ref_t(size_t q) { return {Zorvath::T(q), mat2(1, 0, 0, std::polar(1.0, M_PI / 4)), {q}}; }
inline RefGate ref_rx(size_t q, double a)
{
    return {Zorvath::RX(q, a), mat2(std::cos(a / 2), cd(0, -std::sin(a / 2)), cd(0, -std::sin(a / 2)), std::cos(a / 2)),
            {q}};
}
inline RefGate ref_ry(size_t q, double a)
{
    return {Zorvath::RY(q, a), mat2(std::cos(a / 2), -std::sin(a / 2), std::sin(a / 2), std::cos(a / 2)), {q}};
}
inline RefGate ref_rz(size_t q, double a)
{
    return {Zorvath::RZ(q, a), mat2(std::polar(1.0, -a / 2), 0, 0, std::polar(1.0, a / 2)), {q}};
}
// Qubit list (target, control): the control is the high bit, so |c=1, t> flips t.
inline RefGate ref_cnot(size_t c, size_t t) { return {Zorvath::CNOT(c, t), perm4(0, 1, 3, 2), {t, c}}; }
inline RefGate ref_cz(size_t a, size_t b)
{
    Eigen::MatrixXcd m = Eigen::MatrixXcd::Identity(4, 4);
    m(3, 3) = -1.0;
    return {Zorvath::CZ(a, b), m, {a, b}};
}
inline RefGate ref_swap(size_t a, size_t b) { return {Zorvath::SWAP(a, b), perm4(0, 2, 1, 3), {a, b}}; }

// A circuit and its reference unitary over n qubits (the product of the embedded gates,
// later gates on the left).
struct RefCircuit {
    Zorvath::QCircuit circuit;
    Eigen::MatrixXcd unitary;
    size_t n = 0;
};

inline RefCircuit make_ref_circuit(const std::vector<RefGate>& gates, size_t n)
{
    RefCircuit out;
    out.n = n;
    out.unitary = Eigen::MatrixXcd::Identity(Eigen::Index(1) << n, Eigen::Index(1) << n);
    for (const RefGate& g : gates) {
        out.circuit << g.gate;
        out.unitary = embed(g.matrix, g.qubits, n) * out.unitary;
    }
    return out;
}

// `count` random gates on n >= 1 qubits (two-qubit gates only when n >= 2); the last
// qubit is always used, so the circuit's unitary spans exactly n qubits.
inline std::vector<RefGate> random_gates(size_t n, size_t count, std::mt19937_64& rng)
{
    std::uniform_int_distribution<size_t> pick_q(0, n - 1);
    std::uniform_int_distribution<int> pick_kind(0, n >= 2 ? 10 : 7);
    std::uniform_real_distribution<double> angle(-M_PI, M_PI);
    std::vector<RefGate> gates{ref_h(n - 1)};
    while (gates.size() < count) {
        const size_t a = pick_q(rng);
        size_t b = (a + 1) % n;
        if (n > 2)
            while (b == a)
                b = pick_q(rng);
        switch (pick_kind(rng)) {
        case 0: gates.push_back(ref_h(a)); break;
        case 1: gates.push_back(ref_x(a)); break;
        case 2: gates.push_back(ref_y(a)); break;
        case 3: gates.push_back(ref_z(a)); break;
        case 4: gates.push_back(ref_t(a)); break;
        case 5: gates.push_back(ref_rx(a, angle(rng))); break;
        case 6: gates.push_back(ref_ry(a, angle(rng))); break;
        case 7: gates.push_back(ref_rz(a, angle(rng))); break;
        case 8: gates.push_back(ref_cnot(a, b)); break;
        case 9: gates.push_back(ref_cz(a, b)); break;
        default: gates.push_back(ref_swap(a, b)); break;
        }
    }
    return gates;
}

} // namespace zv_qi_ref
