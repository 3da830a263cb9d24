#pragma once
// Placeholder by the transpiler core: the basis-translation work replaces this class's
// bodies (translation into the caller's basic gates through the equivalence library).
// Until then the entries copy gates through unchanged.
#include <map>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Core/QuantumCircuit/QProg.hpp"
#include "Transpiler/TranspilationPass.hpp"

namespace Zorvath {

// CZ qubit pair (lower, higher) -> phases subtracted from the lower and the higher qubit.
using CompensationTable = std::map<std::pair<size_t, size_t>, std::pair<double, double>>;

class BasicTranslationPass : public TranspilationPass {
public:
    BasicTranslationPass(std::string name, int level);

    DAGQCircuit operate(const QCircuit& circuit, const TranspilationParameter& param) override;
    void run(DAGQCircuit& dag, const TranspilationParameter& param) override;

    // A one-qubit gate with one control becomes a two-qubit type, in place.
    static void normalize_controlled_gate(QGate& gate);

    void translate_gates(const std::vector<QGate>& gates, QProg& out, std::unordered_set<GateType>& source_types,
                         size_t max_qubit, size_t heavy_gate_count, int optimization_level,
                         const std::vector<GateType>& basic_gates,
                         const std::optional<ResolvedExecutionOptions>& options, const ChipCalibration& calibration,
                         const std::optional<double>& approximation_degree);

    void translate_gates_with_compensation(const std::vector<QGate>& gates, QProg& out,
                                           std::unordered_set<GateType>& source_types, size_t max_qubit,
                                           size_t heavy_gate_count, int optimization_level,
                                           const std::vector<GateType>& basic_gates,
                                           const CompensationTable& compensation_table, bool compensate,
                                           const std::optional<ResolvedExecutionOptions>& options,
                                           const ChipCalibration& calibration,
                                           const std::optional<double>& approximation_degree);
};

} // namespace Zorvath
