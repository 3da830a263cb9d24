#pragma once
// Translation of gates into a caller's set of basic gate types through the conversion chains
// of the equivalence library; runs of one-qubit gates can be merged first, and large lists
// are translated in parallel chunks.
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Core/QuantumCircuit/QProg.hpp"
#include "Transpiler/EquivalenceLibrary.hpp"
#include "Transpiler/TranslationChunk.hpp"
#include "Transpiler/TranspilationPass.hpp"

namespace Zorvath {

// The gates of an ORACLE as CZ and U4 (with the calibration's CZ basis fidelity; exact below
// level 1) when CZ is a basic gate; otherwise the gate itself.
std::vector<QGate> expand_oracle_gate(const QGate& gate, const std::vector<GateType>& basic_gates,
                                      const ChipCalibration& calibration,
                                      const std::optional<double>& approximation_degree, int optimization_level);

// A U3 as rotations: RZ, RX, RZ when MS is basic, translate_u3_to_rz_rx otherwise.
std::vector<QGate> u3_to_rotations(bool ms_basic, const QGate& u3);

// std::runtime_error for a program node other than a gate or a measurement.
[[noreturn]] void unsupported_node_error();

class BasicTranslationPass : public TranspilationPass {
public:
    // Takes the process-wide equivalence library (built on first use).
    BasicTranslationPass(std::string name, int level);

    // Deprecated: always throws.
    DAGQCircuit operate(const QCircuit& circuit, const TranspilationParameter& param) override;
    // Translates the DAG's gates in place into the parameter's basic gates (plus Measure and
    // BARRIER); nothing happens without basic gates. The rebuilt DAG has no edges.
    void run(DAGQCircuit& dag, const TranspilationParameter& param) override;

    // A one-qubit gate with one control becomes a two-qubit type, in place.
    static void normalize_controlled_gate(QGate& gate);

    // Appends the translation of normalised gates to `out`. Measure, BARRIER, ECHO and IDLE
    // pass unchanged; at levels other than 0 each run of one-qubit gates on a qubit becomes
    // one U4 before translation. `basic_gates` must not be empty.
    void translate_gates(const std::vector<QGate>& gates, QProg& out, std::unordered_set<GateType>& source_types,
                         size_t max_qubit, size_t heavy_gate_count, int optimization_level,
                         const std::vector<GateType>& basic_gates,
                         const std::optional<ResolvedExecutionOptions>& options, const ChipCalibration& calibration,
                         const std::optional<double>& approximation_degree);

    // Translates into CZ and U3, then writes every one-qubit gate as RPHI rotations against
    // per-qubit frame phases (RZ parts become frame changes); with compensation, each CZ
    // lowers the frame phases of its pair by its compensation entry. With MS basic every CZ
    // becomes MS and RPHI gates and compensation is off. Frames start at zero; when `frames`
    // is given they start from it instead and the frames left at the end are written back
    // (grown as needed), so that a caller can carry them across the cuts of a program.
    void translate_gates_with_compensation(const std::vector<QGate>& gates, QProg& out,
                                           std::unordered_set<GateType>& source_types, size_t max_qubit,
                                           size_t heavy_gate_count, int optimization_level,
                                           const std::vector<GateType>& basic_gates,
                                           const CompensationTable& compensation_table, bool compensate,
                                           const std::optional<ResolvedExecutionOptions>& options,
                                           const ChipCalibration& calibration,
                                           const std::optional<double>& approximation_degree,
                                           PhaseTable* frames = nullptr);

    const EquivalenceLibrary& library() const { return *m_library; }

private:
    void translate_chunk(TranslationContext& context, size_t first, size_t end, bool to_chunk,
                         size_t chunk_index) const;
    void translate_block(TranslationContext& context, size_t first, size_t end, bool to_chunk,
                         size_t chunk_index) const;
    void translate_chunk_rphi(TranslationContext& context, size_t first, size_t end, bool to_chunk,
                              size_t chunk_index) const;

    EquivalenceLibrary* m_library;
};

} // namespace Zorvath
