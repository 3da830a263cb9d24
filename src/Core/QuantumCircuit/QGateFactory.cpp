/*
 * Builds gates from qubit numbers and angles. The named functions go through make() to the shared
 * QGateImplementation, which compares targets with controls before it constructs the gate.
 * Oracle() takes a separate route, since its gate carries a matrix that has to be checked against
 * the qubits first. unitary_to_U4() derives four angles from a 2 x 2 matrix and then joins the
 * common route.
 */
#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Core/Platform/ErrorLog.hpp"
#include "Core/Platform/MemoryCheck.hpp"

#include <cmath>
#include <complex>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>

namespace Zorvath {

QGate QGateImplementation::implement(const GateType& type, std::vector<size_t> targets,
                                     std::vector<size_t> controls, std::vector<double> parameters) const
{
    try {
        // The comparison has to run before the return statement, which moves both lists away.
        for (size_t t : targets)
            for (size_t c : controls)
                if (t == c) {
                    std::ostringstream ss;
                    ss << "You have set same control and target qubit " << t;
                    throw std::runtime_error(ss.str());
                }
        return QGate(type, std::move(targets), std::move(controls), std::move(parameters));
    } catch (const std::exception& e) {
        // Only the message text is passed on, both for the overlap above and for exceptions from
        // building the gate.
        ZV_LOG_THROW("Zorvath::QGateImplementation::implement", e.what());
    }
}

const QGateImplementation& gate_implementation()
{
    // Built on the first call; the language makes this initialisation run once even if several
    // threads arrive together.
    static const QGateImplementation instance;
    return instance;
}

namespace {
QGate make(GateType t, std::vector<size_t> q, std::vector<double> p = {})
{
    return gate_implementation().implement(t, std::move(q), {}, std::move(p));
}
} // namespace

QGate H(size_t q) { return make(GateType::H, {q}); }
QGate X(size_t q) { return make(GateType::X, {q}); }
QGate Y(size_t q) { return make(GateType::Y, {q}); }
QGate Z(size_t q) { return make(GateType::Z, {q}); }
QGate T(size_t q) { return make(GateType::T, {q}); }
QGate P(size_t q, double a) { return make(GateType::P, {q}, {a}); }
QGate RX(size_t q, double a) { return make(GateType::RX, {q}, {a}); }
QGate RY(size_t q, double a) { return make(GateType::RY, {q}, {a}); }
QGate RZ(size_t q, double a) { return make(GateType::RZ, {q}, {a}); }
QGate U1(size_t q, double a) { return make(GateType::U1, {q}, {a}); }
// Both qubits are passed as targets, control first, and the gate's control list stays empty.
QGate CNOT(size_t c, size_t t) { return make(GateType::CNOT, {c, t}); }
QGate CZ(size_t a, size_t b) { return make(GateType::CZ, {a, b}); }
QGate SWAP(size_t a, size_t b) { return make(GateType::SWAP, {a, b}); }
QGate BARRIER(const std::vector<size_t>& qubits) { return make(GateType::BARRIER, qubits); }

QGate Oracle(const std::vector<size_t>& qubits, const Eigen::MatrixXcd& matrix)
{
    if (matrix.rows() != matrix.cols())
        throw std::invalid_argument("Non-unitary matrix for QOracle-gate.");
    // The gate keeps its own copy of the matrix.
    const auto side = static_cast<std::uint64_t>(matrix.rows());
    // Done before the unitarity test, whose work grows with the cube of the side, and before the
    // copy is made.
    require_memory(saturating_bytes(saturating_bytes(side, side), sizeof(std::complex<double>)), [&] {
        return "Oracle : a " + std::to_string(side) + " x " + std::to_string(side) + " matrix";
    });
    if (!matrix.isUnitary(1e-6))
        throw std::invalid_argument("Non-unitary matrix for QOracle-gate.");
    std::uint64_t entries = static_cast<std::uint64_t>(matrix.rows()) * static_cast<std::uint64_t>(matrix.cols());
    // Each qubit takes a factor of four off the entry count: a 4 x 4 matrix on two qubits goes 16,
    // 4, 1 and passes, while on three it reaches 0 and is refused. After 32 qubits all 64 bits
    // have been shifted out, hence the plain 0.
    for (size_t i = 0; i < qubits.size(); ++i)
        entries = i < 32 ? entries >> 2 : 0;
    if (entries != 1)
        throw std::runtime_error("Error: QOracle matrix size");
    std::set<size_t> seen(qubits.begin(), qubits.end());
    if (seen.size() != qubits.size())
        ZV_LOG_THROW_AS(std::invalid_argument, "Zorvath::Oracle", "the QOracle qubit_vector has duplicate members");
    return QGate(matrix, qubits);
}

QGate unitary_to_U4(size_t qubit, const Eigen::Matrix2cd& u)
{
    // The angles fit u = e^(i alpha) Rz(beta) Ry(gamma) Rz(delta). The determinant has phase 2
    // alpha, and the phases of the lower row add up to 2 alpha + beta and differ by delta. The
    // Hadamard matrix gives pi/2, 0, pi/2, pi.
    const std::complex<double> det = u(0, 0) * u(1, 1) - u(0, 1) * u(1, 0);
    const double alpha = std::arg(det) / 2.0;
    const double beta = std::arg(u(1, 0)) + std::arg(u(1, 1)) - std::arg(det);
    // atan2 needs no division, so u(0, 0) = 0 gives pi. If u(1, 0) is 0, gamma is 0 and std::arg
    // takes its phase as 0, which still yields a valid set of angles.
    const double gamma = 2.0 * std::atan2(std::abs(u(1, 0)), std::abs(u(0, 0)));
    const double delta = std::arg(u(1, 1)) - std::arg(u(1, 0));
    return make(GateType::U4, {qubit}, {alpha, beta, gamma, delta});
}

} // namespace Zorvath
