/*
 * Stores rewriting rules by source gate type and finds, by depth-first search with the
 * best-scoring rules first, a chain of steps from each source type to the wanted targets. The
 * chains lose their repeated steps and become functions that each rewrite a whole gate list, to be
 * run in order. Rules have to be registered before a search; the shared instance does that while
 * it is being constructed. Separately, decompose_to_RPhi rewrites single gates against a phase
 * table that it changes, so its result depends on the gates passed before.
 */
#include "Transpiler/EquivalenceLibrary.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "Core/Platform/CheckedAccess.hpp"
#include "Core/Platform/ForkHandlers.hpp"
#include "Core/QuantumCircuit/QGateFactory.hpp"

namespace Zorvath {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Members in ascending type order: a fixed order for the search and the table.
std::vector<GateType> sorted_members(const GateTypeSet& set)
{
    std::vector<GateType> members(set.begin(), set.end());
    std::sort(members.begin(), members.end());
    return members;
}

bool same_converter(const Converter& a, const Converter& b)
{
    // std::function has no comparison of its own, so only converters stored as plain function
    // pointers can be matched. Other callables, lambdas included, count as different even from
    // their own copies, and two empty converters count as equal.
    const ConverterFunction* fa = a.target<ConverterFunction>();
    const ConverterFunction* fb = b.target<ConverterFunction>();
    if (!fa || !fb)
        return !a && !b;
    return *fa == *fb;
}

bool is_member(const GateTypeSet& set, GateType t) { return set.find(t) != set.end(); }

} // namespace

size_t GateTypeSetHash::operator()(const GateTypeSet& set) const noexcept
{
    // XOR does not depend on iteration order, which may differ between equal unordered sets.
    // Collisions are possible: members with values 3 and 5 hash to 6, like a set holding only 6.
    // The equality functor tells them apart.
    std::int64_t h = 0;
    for (GateType t : set)
        h ^= static_cast<std::int64_t>(static_cast<std::int32_t>(t));
    return static_cast<size_t>(h);
}

bool GateTypeSetEqual::operator()(const GateTypeSet& a, const GateTypeSet& b) const noexcept
{
    // With equal sizes and no duplicates inside a set, checking one direction is enough.
    if (a.size() != b.size())
        return false;
    for (GateType t : a)
        if (b.find(t) == b.end())
            return false;
    return true;
}

std::string translation_gate_name(GateType type)
{
    static const char* const kControlledNames[] = {"CY",  "CX1", "CY1", "CZ1",  "CH",  "CT",  "CS", "CGATE14",
                                                   "CRX", "CRY", "CRZ", "CRPHI", "CU1", "CU2", "CU3"};
    const int v = static_cast<int>(type);
    // The array has one name for each value from 40 to 54, so 47 picks index 7, CGATE14. The
    // bounds and the array must change together.
    if (v >= 40 && v <= 54)
        return kControlledNames[v - 40];
    if (v == 14)
        return "GATE14";
    const auto& table = gate_type_to_name_table();
    const auto it = table.find(type);
    if (it != table.end())
        return it->second;
    // A type without a name appears as its number, so an error message can still be built.
    return std::to_string(v);
}

std::vector<QGate> ConversionStep::apply(const std::vector<QGate>& gates) const
{
    std::vector<QGate> out;
    out.reserve(gates.size() * 3);
    for (const QGate& g : gates) {
        if (g.m_type != source) {
            out.push_back(g);
            continue;
        }
        // The output is not examined again by this step: a produced gate of the source type stays
        // as it is, and an empty result drops the gate.
        std::vector<QGate> produced = converter(g);
        for (QGate& p : produced)
            out.push_back(std::move(p));
    }
    return out;
}

EquivalenceLibrary& EquivalenceLibrary::instance()
{
    // Registration runs in the constructor of the static object, so it is part of the thread-safe
    // one-time initialisation and no caller sees a half-filled library. If it throws, the next
    // call starts over.
    struct Registered : EquivalenceLibrary {
        Registered() { register_equivalence_rules(*this); }
    };
    static Registered library;
    return library;
}

namespace {
// Only the side effect of this initialiser counts; the value itself is not read.
[[maybe_unused]] const bool g_library_made_before_fork = finish_before_fork([] { (void)EquivalenceLibrary::instance(); });
} // namespace

void EquivalenceLibrary::add_equivalence(GateType source, const GateTypeSet& targets, Converter converter)
{
    // Keys are sets with a single type, which is how search_conversion looks them up. Adding the
    // same rule twice stores it twice.
    m_rule_map[GateTypeSet{source}].push_back(EquivalenceRule{targets, std::move(converter)});
}

std::vector<const EquivalenceRule*> EquivalenceLibrary::rank_rules(const std::vector<EquivalenceRule>& rules,
                                                                   const GateTypeSet& targets)
{
    // A multimap keeps entries with equal keys in insertion order, which preserves the
    // registration order among ties. The pointers refer into the given rules, so that vector must
    // not change while the result is in use.
    std::multimap<long, const EquivalenceRule*, std::greater<long>> ranked;
    for (const EquivalenceRule& rule : rules) {
        long score = 0;
        for (GateType t : rule.targets) {
            if (!is_member(targets, t))
                continue;
            // With CNOT, RX and RZ all among the targets, a rule producing these three scores 102;
            // without CNOT as a target it scores 2. Types outside the targets cost nothing, so
            // such a rule is still tried, only later.
            score += (t == GateType::CNOT || t == GateType::CP || t == GateType::CZ) ? 100 : 1;
        }
        ranked.emplace(score, &rule);
    }
    std::vector<const EquivalenceRule*> out;
    out.reserve(ranked.size());
    for (const auto& entry : ranked)
        out.push_back(entry.second);
    return out;
}

bool EquivalenceLibrary::search_conversion(const GateTypeSet& current, const GateTypeSet& targets,
                                           VisitingMap& visiting, std::vector<ConversionStep>& chain) const
{
    // Marks the sets on the current search path, so a rule leading back to one of them is skipped
    // and cyclic rules cannot recurse forever. The mark is cleared on return, which lets another
    // branch use the same set.
    visiting[current] = true;
    bool all_targets = true;
    for (GateType t : current)
        if (!is_member(targets, t)) {
            all_targets = false;
            break;
        }
    if (all_targets) {
        visiting[current] = false;
        return true;
    }

    bool ok = true;
    for (GateType t : sorted_members(current)) {
        if (is_member(targets, t))
            continue;
        // A type with no rules at all ends the whole search with an exception, whereas a type
        // whose rules all fail returns false and lets the caller try its next rule.
        const auto rules_it = m_rule_map.find(GateTypeSet{t});
        if (rules_it == m_rule_map.end())
            throw std::runtime_error(
                fmt::format("EquivalenceLibrary: gate cannot be converted to target basic gates. gate={}, "
                            "target_gates_size={}.",
                            translation_gate_name(t), targets.size()));
        const size_t base = chain.size();
        bool found = false;
        for (const EquivalenceRule* rule : rank_rules(rules_it->second, targets)) {
            const auto v = visiting.find(rule->targets);
            if (v != visiting.end() && v->second)
                continue;
            // The step goes in before the recursion, so the steps that convert its output follow
            // it.
            chain.push_back(ConversionStep{t, rule->converter});
            if (search_conversion(rule->targets, targets, visiting, chain)) {
                found = true;
                break;
            }
            // Removes the failed step together with everything the recursion appended after it,
            // including steps for members that did succeed.
            chain.resize(base);
        }
        ok = ok && found;
    }
    visiting[current] = false;
    return ok;
}

TranslationTable EquivalenceLibrary::translation_table(const GateTypeSet& sources,
                                                       const std::vector<GateType>& targets) const
{
    const GateTypeSet target_set(targets.begin(), targets.end());
    TranslationTable table;
    for (GateType source : sorted_members(sources)) {
        // Chain and visiting marks start fresh for each source. A source that is already a target
        // leaves the chain empty and gets no table entry.
        std::vector<ConversionStep> chain;
        VisitingMap visiting;
        if (!search_conversion(GateTypeSet{source}, target_set, visiting, chain))
            throw std::runtime_error(
                fmt::format("EquivalenceLibrary: cannot convert source gate to target basic gates. source_gate={}, "
                            "target_gates_size={}.",
                            translation_gate_name(source), targets.size()));

        // Of identical steps only the last stays; each producer still precedes the steps that
        // convert its output.
        std::vector<bool> marked(chain.size(), false);
        // Runs from the last index down to 1, as index 0 has no predecessor; an empty chain skips
        // the loop. For steps s, t, s the first s is marked and t, s remain.
        for (size_t i = chain.size(); i-- > 1;) {
            if (marked[i])
                continue;
            for (size_t j = i; j-- > 0;)
                if (chain[j].source == chain[i].source && same_converter(chain[j].converter, chain[i].converter))
                    marked[j] = true;
        }
        std::vector<StepFunction> steps;
        for (size_t i = 0; i < chain.size(); ++i) {
            if (marked[i])
                continue;
            ConversionStep step = chain[i];
            // The step is captured by value because the table outlives the local chain.
            steps.emplace_back([step](const std::vector<QGate>& gates) { return step.apply(gates); });
        }
        if (!steps.empty())
            table[source] = std::move(steps);
    }
    return table;
}

QGate decompose_to_RPhi(const QGate& gate, PhaseTable& phase_table, const CompensationTable& compensation_table,
                        const bool& compensate)
{
    QGate result = gate_implementation().implement(GateType::I, {0}, {}, {});
    const std::vector<size_t> qubits = gate.qubits();
    const size_t q = qubits.empty() ? 0 : qubits[0];
    auto rphi = [&](double theta) {
        // The phase is read when the gate is rewritten, so gates must arrive in circuit order.
        // Starting from phase 0, RZ(0.5) followed by X gives RPHI(pi, -0.5).
        const double phase = checked_at(phase_table, q);
        return gate_implementation().implement(GateType::RPHI, {q}, {}, {theta, phase});
    };
    switch (gate.m_type) {
    case GateType::X:
        return rphi(kPi);
    case GateType::X1:
        return rphi(kPi / 2);
    case GateType::RX:
        return rphi(checked_at(gate.m_parameters, 0));
    case GateType::RZ:
        checked_at(phase_table, q) -= checked_at(gate.m_parameters, 0);
        return result;
    case GateType::CZ: {
        if (compensate) {
            const size_t a = checked_at(qubits, 0), b = checked_at(qubits, 1);
            // The table is keyed by the ordered pair: a CZ on qubits 5 and 2 looks up (2, 5), and
            // the first value is subtracted from the phase of qubit 2.
            const size_t lo = std::min(a, b), hi = std::max(a, b);
            const auto it = compensation_table.find({lo, hi});
            if (it == compensation_table.end())
                throw std::runtime_error(fmt::format("invaild compensate qubit pair {}, {}", a, b));
            double& phase_lo = checked_at(phase_table, lo);
            double& phase_hi = checked_at(phase_table, hi);
            phase_lo -= it->second.first;
            phase_hi -= it->second.second;
        }
        // CZ is diagonal and commutes with Z rotations, so the frame phases can stay pending and
        // the gate itself needs no change.
        return gate;
    }
    default:
        throw std::runtime_error(fmt::format("decompose_to_RPhi: Not case {}", translation_gate_name(gate.m_type)));
    }
}

} // namespace Zorvath
