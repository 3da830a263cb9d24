#pragma once
// n-qubit unitary synthesis: quantum Shannon decomposition (QSD) or the cosine-sine route
// (CSD) down to 4x4 pieces for the two-qubit basis decomposer and 2x2 pieces as U4 gates.
#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "Core/QuantumCircuit/QCircuit.hpp"
#include "Transpiler/Decomposition/TwoQubitBasisDecomposer.hpp"

namespace Zorvath {

// 2: quantum Shannon demultiplexing; 3: cosine-sine route. No other value is accepted.
enum class DecompositionMode : std::int32_t { QSD = 2, CSD = 3 };

class QSDecomposition {
public:
    QSDecomposition() = default;
    QSDecomposition(DecompositionMode mode, bool keep_order, const TwoQubitBasisDecomposer* decomposer)
        : mode(mode), keep_order(keep_order), decomposer(decomposer)
    {
    }

    // Circuit equal to `matrix`, its global phase included in mode 2 and up to a global
    // phase in mode 3. Entry i of the qubit list (reversed first unless keep_order) is bit i
    // of the matrix index. Stores mode and keep_order.
    QCircuit decompose(const Eigen::MatrixXcd& matrix, const std::vector<size_t>& qubits, DecompositionMode mode,
                       bool keep_order);

    QCircuit _decompose(const Eigen::MatrixXcd& matrix, const std::vector<size_t>& qubits) const;
    // U = diag(L0, L1) [[Cs, -Sn], [Sn, Cs]] diag(R0, R1), theta_i = atan2(Sn_i, Cs_i) appended.
    void _cosine_sine_decomposition(const Eigen::MatrixXcd& matrix, Eigen::MatrixXcd& L0, Eigen::MatrixXcd& L1,
                                    std::vector<double>& theta, Eigen::MatrixXcd& R0, Eigen::MatrixXcd& R1) const;
    // Block-diagonal multiplexor of `blocks` split on the most significant qubit(s).
    QCircuit _demultiplex(const std::vector<Eigen::MatrixXcd>& blocks, const std::vector<size_t>& qubits) const;
    QCircuit _qs_demultiplex(const std::vector<Eigen::MatrixXcd>& blocks, const std::vector<size_t>& qubits) const;
    QCircuit _csd_demultiplex(const std::vector<Eigen::MatrixXcd>& blocks, const std::vector<size_t>& qubits) const;

    DecompositionMode mode = DecompositionMode::QSD;
    bool keep_order = false;
    // Not owned; the shared CZ-basis decomposer when null.
    const TwoQubitBasisDecomposer* decomposer = nullptr;
};

// Entry-wise |a - b| <= tol; false for non-finite entries or different shapes.
bool is_approx_equal(const Eigen::MatrixXcd& a, const Eigen::MatrixXcd& b, double tol);

} // namespace Zorvath
