#pragma once
// The validating gate entry and the named gate factories.
#include <vector>

#include "Core/QuantumCircuit/QGate.hpp"

namespace Zorvath {

class QGateImplementation {
public:
    // Builds a gate; every failure leaves as std::runtime_error after the error-log line.
    QGate implement(const GateType& type, std::vector<size_t> targets, std::vector<size_t> controls,
                    std::vector<double> parameters) const;
};

// The process-wide instance.
const QGateImplementation& gate_implementation();

QGate H(size_t qubit);
QGate X(size_t qubit);
QGate Y(size_t qubit);
QGate Z(size_t qubit);
QGate T(size_t qubit);
QGate P(size_t qubit, double angle);
QGate RX(size_t qubit, double angle);
QGate RY(size_t qubit, double angle);
QGate RZ(size_t qubit, double angle);
QGate U1(size_t qubit, double angle);
QGate CNOT(size_t control, size_t target);
QGate CZ(size_t a, size_t b);
QGate SWAP(size_t a, size_t b);
QGate BARRIER(const std::vector<size_t>& qubits);

// ORACLE gate from a unitary on the given qubits (in order).
QGate Oracle(const std::vector<size_t>& qubits, const Eigen::MatrixXcd& matrix);

// U4 gate [alpha, beta, gamma, delta] reproducing a 2x2 unitary, global phase included.
QGate unitary_to_U4(size_t qubit, const Eigen::Matrix2cd& u);

} // namespace Zorvath
