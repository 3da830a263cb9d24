#pragma once
// Consolidation of two-qubit blocks: every run of gates on one qubit pair holding at least
// two two-qubit gates becomes at most two one-qubit U4 gates or one two-qubit ORACLE.
#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "Transpiler/TranspilationPass.hpp"

namespace Zorvath {

class OptimizationPass : public TranspilationPass {
public:
    OptimizationPass(std::string name, int level)
        : TranspilationPass(std::move(name), level), is_pre(m_name == "pre")
    {
    }

    DAGQCircuit operate(const QCircuit& circuit, const TranspilationParameter& param) override;
    void run(DAGQCircuit& dag, const TranspilationParameter& param) override;

    bool is_pre;
    // Sum of the global phases (radians) that the sweeps of every run so far dropped: the
    // circuit before them equals e^{i global_phase} times the circuit after them.
    double global_phase = 0.0;
};

// One sweep; true when at least one block was replaced. Adds the global phase the
// replacements dropped to *dropped_phase when given.
bool consolidate_2q_blocks(DAGQCircuit& dag, const TranspilationParameter& param, double* dropped_phase = nullptr);
// Per-block step: writes only circuits[index] and flags[index], and (phases[index]) the
// global phase of the block that its replacement drops.
void unitary_synthesis(const DAGQCircuit& dag, const DAGBlock& block, int index, std::vector<QCircuit>& circuits,
                       std::vector<std::uint8_t>& flags, std::vector<double>* phases = nullptr);
bool is_product_unitary(const Eigen::Matrix4cd& U);
// U = A ⊗ B, A on the higher qubit, B on the lower.
void split_product_unitary(const Eigen::Matrix4cd& U, Eigen::Matrix2cd& A, Eigen::Matrix2cd& B);

} // namespace Zorvath
