#pragma once
// Synthesis of two-qubit unitaries into at most three CZ gates and one-qubit U4 gates.
// For a decomposition on qubits (q0, q1), q0 is the less significant bit of the 4x4 index.
#include <complex>
#include <vector>

#include <Eigen/Dense>

#include "Core/QuantumCircuit/QCircuit.hpp"
#include "Transpiler/Decomposition/WeylDecomposition.hpp"

namespace Zorvath {

struct BasisFidelitySynthesis {
    QCircuit circuit;
    size_t basis_count = 0;
    double trace_fidelity = 0.0;
    double expected_fidelity = 0.0;
};

class TwoQubitBasisDecomposer {
public:
    // Basis gate CZ on qubits 0 and 1; everything below is precomputed here. Immutable
    // afterwards, so one instance may serve many threads without a lock.
    TwoQubitBasisDecomposer();

    // The count (0..3) of highest expected fidelity. The circuit equals the target, global
    // phase included, whenever that count reproduces it (always for 3).
    QCircuit decompose(const Eigen::MatrixXcd& target, const std::vector<size_t>& qubits) const;
    QCircuit decompose_with_basis_count(const Eigen::MatrixXcd& target, const std::vector<size_t>& qubits,
                                        size_t basis_count) const;
    // Weighs each count k by basis_fidelity^k.
    BasisFidelitySynthesis synthesize_with_basis_fidelity(const Eigen::Matrix4cd& target,
                                                          const std::vector<size_t>& qubits,
                                                          double basis_fidelity) const;

    // t_k with |t_k| = |tr(C_k^H U)| for the circuit C_k with k basis gates.
    std::vector<std::complex<double>> traces_per_basis_count(const WeylDecomposition& target) const;

    // Entry 2j acts on q0, entry 2j+1 on q1; j = 0 before the first basis gate.
    std::vector<Eigen::Matrix2cd> one_qubit_factors_0(const WeylDecomposition& target) const;
    std::vector<Eigen::Matrix2cd> one_qubit_factors_1(const WeylDecomposition& target) const;
    std::vector<Eigen::Matrix2cd> one_qubit_factors_2(const WeylDecomposition& target) const;
    std::vector<Eigen::Matrix2cd> one_qubit_factors_3(const WeylDecomposition& target) const;

    WeylDecomposition basis;

    Eigen::MatrixXcd c3_after_q1, c3_after_q0, c3_mid2_q1, c3_mid2_q0_a, c3_mid2_q0_b, c3_mid1_q1_a,
        c3_mid1_q1_b, c3_mid1_q0_a, c3_mid1_q0_b, c3_before_q1, c3_before_q0;
    Eigen::MatrixXcd c2_after_q1, c2_after_q0, c2_mid_q1_a, c2_mid_q1_b, c2_mid_q0_a, c2_mid_q0_b, c2_before_q1,
        c2_before_q0;

private:
    QCircuit assemble(const WeylDecomposition& target, size_t k, const std::vector<Eigen::Matrix2cd>& factors,
                      const std::vector<size_t>& qubits) const;
    std::vector<Eigen::Matrix2cd> factors_for(const WeylDecomposition& target, size_t k) const;
};

// Expected fidelity with 0, 1, 2 and 3 basis gates.
std::vector<double> expected_fidelities(const TwoQubitBasisDecomposer& decomposer, const Eigen::MatrixXcd& U);

// The process-wide CZ-basis decomposer, built on first use; read-only afterwards.
const TwoQubitBasisDecomposer& get_cz_basis_decomposer();

} // namespace Zorvath
