#pragma once
// The pass interface and the read-only context of one pipeline run.
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "Core/QuantumCircuit/GateType.hpp"
#include "Core/QuantumCircuit/QCircuit.hpp"
#include "Transpiler/ChipTopology.hpp"
#include "Transpiler/DAGQCircuit.hpp"
#include "Transpiler/Decomposition/QSDecomposition.hpp"
#include "Transpiler/Decomposition/TwoQubitBasisDecomposer.hpp"
#include "Transpiler/ExecutionOptions.hpp"

namespace Zorvath {

struct TranspilationParameter {
    TranspilationParameter() = default;
    // Derived topology tables are computed only for a non-empty edge list.
    TranspilationParameter(const std::vector<std::vector<int>>& edges, std::string init_method,
                           std::string layout_method, std::string routing_method,
                           std::string basic_translation_method, std::string optimization_method,
                           std::string scheduling_method, int optimization_level,
                           std::vector<GateType> basic_gates, ChipCalibration calibration,
                           std::optional<double> approximation_degree, ResolvedExecutionOptions options);

    ChipTopology topology;
    std::string init_method = "default";
    std::string layout_method = "default";
    std::string routing_method = "default";
    std::string basic_translation_method = "default";
    std::string optimization_method = "default";
    std::string scheduling_method = "default";
    int optimization_level = 0;
    std::vector<GateType> basic_gates;
    ChipCalibration calibration;
    std::optional<double> approximation_degree;
    ResolvedExecutionOptions options;
};

class TranspilationPass {
public:
    TranspilationPass(std::string name, int level) : m_name(std::move(name)), m_level(level) {}
    virtual ~TranspilationPass() = default;

    virtual DAGQCircuit operate(const QCircuit& circuit, const TranspilationParameter& param) = 0;
    // Rewrites the DAG in place; the pipeline's entry.
    virtual void run(DAGQCircuit& dag, const TranspilationParameter& param) = 0;

    const std::string& name() const { return m_name; }
    int level() const { return m_level; }

protected:
    std::string m_name;
    int m_level;
};

// Shannon decomposer for gates of three or more qubits, bound to the shared CZ-basis
// decomposer (get_cz_basis_decomposer).
QSDecomposition make_pass_qs_decomposition();

} // namespace Zorvath
