#pragma once
// Dense reference for synthesis tests: the unitary of a gate list on n qubits, built from
// each gate's own matrix (controls embedded, dagger applied) with qubit 0 least significant.
#include <algorithm>
#include <complex>
#include <vector>

#include <Eigen/Dense>
#include <unsupported/Eigen/KroneckerProduct>

#include "Core/QuantumCircuit/QCircuit.hpp"
#include "Core/QuantumCircuit/QGate.hpp"

namespace zv_synth_test {

using cd = std::complex<double>;
const double kPi = 3.14159265358979323846;

// `g` embedded into the 2^n space; bit j of its index is qubits[j] after sorting the list
// ascending (a gate's own matrix), or as listed when `sorted` is false.
inline Eigen::MatrixXcd embed(const Eigen::MatrixXcd& g, std::vector<size_t> qubits, size_t n, bool sorted = true)
{
    if (sorted)
        std::sort(qubits.begin(), qubits.end());
    const size_t dim = size_t(1) << n;
    const size_t m = qubits.size();
    Eigen::MatrixXcd full = Eigen::MatrixXcd::Zero(dim, dim);
    for (size_t x = 0; x < dim; ++x) {
        size_t sub_in = 0, rest = x;
        for (size_t j = 0; j < m; ++j) {
            sub_in |= ((x >> qubits[j]) & 1) << j;
            rest &= ~(size_t(1) << qubits[j]);
        }
        for (size_t sub_out = 0; sub_out < (size_t(1) << m); ++sub_out) {
            size_t y = rest;
            for (size_t j = 0; j < m; ++j)
                y |= ((sub_out >> j) & 1) << qubits[j];
            full(y, x) += g(sub_out, sub_in);
        }
    }
    return full;
}

inline Eigen::MatrixXcd gates_unitary(const std::vector<Zorvath::QGate>& gates, size_t n)
{
    Eigen::MatrixXcd u = Eigen::MatrixXcd::Identity(size_t(1) << n, size_t(1) << n);
    for (const auto& g : gates)
        u = embed(g.matrix(true), g.qubits(), n) * u;
    return u;
}

inline Eigen::MatrixXcd circuit_unitary(const Zorvath::QCircuit& c, size_t n)
{
    return gates_unitary(c.gate_operations(false), n);
}

// max |A - e^{i phi} B| over entries for the best phase phi (B = 0 gives the norm of A).
inline double phase_distance(const Eigen::MatrixXcd& A, const Eigen::MatrixXcd& B)
{
    const cd s = (B.adjoint() * A).trace();
    const cd ph = std::abs(s) > 0 ? s / std::abs(s) : cd(1.0, 0.0);
    return (A - ph * B).cwiseAbs().maxCoeff();
}

inline Eigen::Matrix2cd pauli(char p)
{
    Eigen::Matrix2cd m;
    switch (p) {
    case 'X':
        m << 0, 1, 1, 0;
        break;
    case 'Y':
        m << 0, cd(0, -1), cd(0, 1), 0;
        break;
    case 'Z':
        m << 1, 0, 0, -1;
        break;
    default:
        m.setIdentity();
    }
    return m;
}

// exp(i (a XX + b YY + c ZZ)); the three terms commute.
inline Eigen::Matrix4cd canonical_gate(double a, double b, double c)
{
    auto term = [](double t, char p) {
        const Eigen::Matrix4cd pp = Eigen::kroneckerProduct(pauli(p), pauli(p));
        return Eigen::Matrix4cd(std::cos(t) * Eigen::Matrix4cd::Identity() + cd(0, std::sin(t)) * pp);
    };
    return term(a, 'X') * term(b, 'Y') * term(c, 'Z');
}

inline Eigen::Matrix4cd kron2(const Eigen::MatrixXcd& left, const Eigen::MatrixXcd& right)
{
    return Eigen::kroneckerProduct(left, right);
}

} // namespace zv_synth_test
