#pragma once
// Working state of the basic-gate translation workers: one chunk's output and one-qubit run
// accumulators, and the context every chunk of one call shares.
#include <optional>
#include <vector>

#include <Eigen/Dense>

#include "Core/QuantumCircuit/QGate.hpp"
#include "Core/QuantumCircuit/QProg.hpp"
#include "Transpiler/ChipTopology.hpp"
#include "Transpiler/DAGQCircuit.hpp"
#include "Transpiler/EquivalenceLibrary.hpp"

namespace Zorvath {

struct TranslationChunk {
    explicit TranslationChunk(size_t qubit_count)
        : run_accumulator(qubit_count, Eigen::Matrix2cd::Identity()), pending_run(qubit_count, false)
    {
    }

    std::vector<QGate> output;
    // Product of the pending one-qubit gates of each qubit, latest on the left.
    std::vector<Eigen::Matrix2cd> run_accumulator;
    std::vector<bool> pending_run;
};

struct TranslationContext {
    const std::vector<QGate>& gates;
    std::vector<TranslationChunk>& chunks;
    const TranslationTable& table;
    QProg* program = nullptr;     // destination of serial translation (translate_gates)
    DAGQCircuit* dag = nullptr;   // destination of serial translation (run)
    bool merge = false;           // merge one-qubit runs (level not 0)
    const std::vector<GateType>& basic_gates;
    const ChipCalibration& calibration;
    const std::optional<double>& approximation_degree;
    int optimization_level = 0;
    // Phase-compensating translation only; touched on the calling thread alone.
    PhaseTable* phase_table = nullptr;
    const CompensationTable* compensation_table = nullptr;
    bool compensate = false;
    bool ms_basic = false;
};

// Appends a gate to a program: a Measure-type gate as a measurement of its first target into
// the classical bit numbered by its first parameter, any other gate as a gate node.
void append_translated_gate(QProg& program, const QGate& gate);
void append_translated_gate(QProg& program, QGate&& gate);

// Item i of `chunk_count` chunks over `gate_count` gates: [first, end).
std::pair<size_t, size_t> translation_chunk_range(size_t gate_count, size_t chunk_count, size_t i);

// A gate's translation in time order: the gate itself when its type needs no step;
// otherwise the (expanded) gate through its steps, inverted as a list when daggered.
std::vector<QGate> translate_single_gate(const QGate& gate, const TranslationContext& context);

// The steps of `type` applied to `gates` (none when the type has no entry).
std::vector<QGate> apply_translation_steps(const TranslationTable& table, GateType type, std::vector<QGate> gates);

} // namespace Zorvath
