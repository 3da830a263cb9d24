#pragma once
// The process-wide table of gate-rewriting rules and the search that turns it into a
// translation table: for every source gate type a chain of rewriting steps that ends in the
// requested target types only.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Core/QuantumCircuit/GateType.hpp"
#include "Core/QuantumCircuit/QGate.hpp"

namespace Zorvath {

using GateTypeSet = std::unordered_set<GateType>;

// Hash of a type set used as a map key: XOR of its members.
struct GateTypeSetHash {
    size_t operator()(const GateTypeSet& set) const noexcept;
};
// Same size and every member of one in the other.
struct GateTypeSetEqual {
    bool operator()(const GateTypeSet& a, const GateTypeSet& b) const noexcept;
};

// Rewrites one gate of the rule's source type into gates of the rule's target types, in
// application order. Reads qubits and parameters only, never the dagger flag.
using ConverterFunction = std::vector<QGate> (*)(const QGate&);
using Converter = std::function<std::vector<QGate>(const QGate&)>;

struct EquivalenceRule {
    GateTypeSet targets;
    Converter converter;
};

// One rewriting step of a chain: gates of `source` are replaced by the converter's output.
struct ConversionStep {
    GateType source = GateType::GATE_UNDEFINED;
    Converter converter;

    // Copies gates of other types; an empty converter raises std::bad_function_call.
    std::vector<QGate> apply(const std::vector<QGate>& gates) const;
};

using StepFunction = std::function<std::vector<QGate>(const std::vector<QGate>&)>;
// Source type -> its steps in application order; types needing no step have no entry.
using TranslationTable = std::unordered_map<GateType, std::vector<StepFunction>>;

// Frame phase of every qubit (radians), indexed by qubit number.
using PhaseTable = std::vector<double>;
// CZ qubit pair (lower, higher) -> phases subtracted from the lower and the higher qubit.
using CompensationTable = std::map<std::pair<size_t, size_t>, std::pair<double, double>>;

class EquivalenceLibrary {
public:
    using RuleMap = std::unordered_map<GateTypeSet, std::vector<EquivalenceRule>, GateTypeSetHash, GateTypeSetEqual>;
    using VisitingMap = std::unordered_map<GateTypeSet, bool, GateTypeSetHash, GateTypeSetEqual>;

    // The library of the process, with the default rules registered once on first use.
    static EquivalenceLibrary& instance();

    EquivalenceLibrary() = default;
    EquivalenceLibrary(const EquivalenceLibrary&) = delete;
    EquivalenceLibrary& operator=(const EquivalenceLibrary&) = delete;

    // Appends a rule to the rules of `source`; no checks.
    void add_equivalence(GateType source, const GateTypeSet& targets, Converter converter);

    // A chain for every source type that is not a target. std::runtime_error when a source
    // cannot be brought into the targets.
    TranslationTable translation_table(const GateTypeSet& sources, const std::vector<GateType>& targets) const;

    const RuleMap& rule_map() const { return m_rule_map; }

    // Depth-first search for `current`; appends steps to `chain` (internal, public for tests).
    bool search_conversion(const GateTypeSet& current, const GateTypeSet& targets, VisitingMap& visiting,
                           std::vector<ConversionStep>& chain) const;
    // Rules in trial order: descending score (100 per CNOT/CP/CZ target, 1 per other
    // target), registration order among equal scores.
    static std::vector<const EquivalenceRule*> rank_rules(const std::vector<EquivalenceRule>& rules,
                                                          const GateTypeSet& targets);

private:
    RuleMap m_rule_map;
};

// Registers the default rules into `library`, in their fixed order.
void register_equivalence_rules(EquivalenceLibrary& library);

// Name of a gate type in translation messages; the controlled one-qubit forms 40..54 and the
// unnamed type 14 get names of their own.
std::string translation_gate_name(GateType type);

// Rewrites X, X1, RX, RZ and CZ against per-qubit frame phases: RZ only lowers the frame phase
// of its qubit (the result is an I gate on qubit 0, to be discarded), X/X1/RX become RPHI
// with the qubit's frame phase, CZ is copied and, when compensating, lowers the frame phases
// of its qubits by the pair's compensation entry.
QGate decompose_to_RPhi(const QGate& gate, PhaseTable& phase_table, const CompensationTable& compensation_table,
                        const bool& compensate);

} // namespace Zorvath
