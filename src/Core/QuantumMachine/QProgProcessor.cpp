/*
 * Walks a tree of gates, circuits, Kraus operations, measurements and nested programs, and hands
 * the leaves to the virtual methods of a subclass. Nodes go through dispatch, which recurses into
 * circuits and programs, while qif and qwhile choose what to run from the bits that get_cbit_vals
 * returns. Before a walk, reset_processor sets the shared flags and lists, and
 * pre_process_operations then looks for gates on qubits already measured. That order matters,
 * because the analysis stops at once when measure_at_end is false.
 */
#include "Core/QuantumMachine/QProgProcessor.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <variant>

#include "Core/Platform/CheckedAccess.hpp"
#include "Core/Platform/ErrorLog.hpp"

namespace Zorvath {
namespace {

bool contains(const std::vector<size_t>& v, size_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// An empty list counts as true, since all_of finds no bit that fails.
bool condition_holds(const std::vector<bool>& vals)
{
    return std::all_of(vals.begin(), vals.end(), [](bool b) { return b; });
}

} // namespace

void QProgProcessor::process_karus(const KarusOperation&)
{
    ZV_LOG_THROW_AT("QProgProcessor.cpp", 26, "Zorvath::QProgProcessor::process_karus", "must be implemented by subclass.");
}

std::vector<bool> QProgProcessor::get_cbit_vals(const std::vector<size_t>&)
{
    ZV_LOG_THROW_AT("QProgProcessor.cpp", 37, "Zorvath::QProgProcessor::get_cbit_vals", "must be implemented by subclass.");
}

void QProgProcessor::process_circuit(const QCircuit& circuit)
{
    // A circuit without circuit-wide controls or daggered runs is walked item by item;
    // otherwise its flattened gate list carries every item's own dagger flag and controls
    // in the order the adjoint or controlled circuit applies them. An enclosing dagger
    // (the processor's flag, which process_gate also applies to every gate) reverses the walk.
    const bool plain = circuit.m_control_records.empty() &&
                       std::none_of(circuit.m_dagger_segments.begin(), circuit.m_dagger_segments.end(),
                                    [](const DaggerSegment& s) { return s.dagger; });
    if (!plain) {
        // The list is in forward order, so an enclosing dagger has to read it from the back: the
        // adjoint of A then B is B's adjoint, then A's.
        const std::vector<QGate> gates = circuit.gate_operations(false);
        if (dagger)
            for (auto it = gates.rbegin(); it != gates.rend(); ++it)
                process_gate(*it);
        else
            for (const QGate& gate : gates)
                process_gate(gate);
        return;
    }
    const auto& items = circuit.items();
    for (size_t k = 0; k < items.size(); ++k) {
        // With three items and dagger set, k = 0 picks item 2 and k = 2 picks item 0. Nested
        // circuits see the same flag and reverse themselves in turn.
        const QCircuitNode& item = items[dagger ? items.size() - 1 - k : k];
        if (const QGate* gate = std::get_if<QGate>(&item))
            process_gate(*gate);
        else
            process_circuit(std::get<QCircuit>(item));
    }
}

void QProgProcessor::analyse_gate(const QGate& gate)
{
    // With nothing measured so far, no gate can conflict with a deferred measurement.
    if (measured_qubits.empty())
        return;
    for (size_t q : gate.m_controls)
        if (contains(measured_qubits, q))
            measure_at_end = false;
    for (size_t q : gate.m_targets)
        if (contains(measured_qubits, q))
            measure_at_end = false;
    // Controls of enclosing circuits act on the gate too, so they count like its own.
    for (size_t q : control_stack)
        if (contains(measured_qubits, q))
            measure_at_end = false;
}

void QProgProcessor::pre_process_operations(const std::vector<QProgNode>& ops)
{
    for (const QProgNode& node : ops) {
        if (!measure_at_end)
            return;
        switch (node.index()) {
        case 0:
            analyse_gate(std::get<0>(node));
            break;
        case 1:
            // Flattened first, so that gates of nested circuits are checked against the measured
            // qubits as well.
            for (const QGate& gate : std::get<1>(node).gate_operations(false)) {
                analyse_gate(gate);
                if (!measure_at_end)
                    break;
            }
            break;
        case 2:
            ZV_LOG_THROW_AT("QProgProcessor.hpp", 49, "Zorvath::QProgProcessor::pre_process_operations::<lambda_1>::operator ()",
                         "invalid node.");
        case 3:
            record_measure(std::get<3>(node));
            break;
        case 4: {
            const QProg& prog = std::get<4>(node);
            // Branches and loops are not analysed here; GPUQVM::run_passes clears measure_at_end
            // itself for a program with control flow.
            if (prog.kind() == QProg::PLAIN)
                pre_process_operations(prog.expanded_operations());
            break;
        }
        default:
            throw std::bad_variant_access();
        }
    }
}

// The two lists run in parallel: entry i says which qubit feeds which bit. Measuring qubit 0 into
// bit 5 and then qubit 2 into bit 5 leaves one entry, qubit 2, and qubit 0 no longer counts as
// measured. Replacing by bit also lets the deferred walk record the measurements again after the
// analysis without adding entries.
void QProgProcessor::record_measure(const QMeasure& measure)
{
    const size_t q = measure.m_qubit;
    const size_t c = measure.m_cbit.index;
    auto it = std::find(measured_cbits.begin(), measured_cbits.end(), c);
    if (it != measured_cbits.end()) {
        measured_qubits[size_t(it - measured_cbits.begin())] = q;
        return;
    }
    measured_qubits.push_back(q);
    measured_cbits.push_back(c);
}

void QProgProcessor::reset_processor()
{
    dagger = false;
    // Must be true before the analysis, which can only clear it.
    measure_at_end = true;
    control_stack.clear();
    measured_qubits.clear();
    measured_cbits.clear();
}

void QProgProcessor::dispatch(const QProgNode& node)
{
    // The case numbers follow the order of QProgNode's alternatives, as in pre_process_operations;
    // a change to that order must reach both switches.
    switch (node.index()) {
    case 0:
        process_gate(std::get<0>(node));
        break;
    case 1:
        process_circuit(std::get<1>(node));
        break;
    case 2:
        process_karus(std::get<2>(node));
        break;
    case 3:
        process_measure(std::get<3>(node));
        break;
    case 4:
        execute_control_flow(std::get<4>(node));
        break;
    default:
        throw std::bad_variant_access();
    }
}

// Reverses only the order of these nodes; the dagger flag is left as it is.
void QProgProcessor::walk_operations(const std::vector<QProgNode>& ops, bool backwards)
{
    if (backwards) {
        for (auto it = ops.rbegin(); it != ops.rend(); ++it)
            dispatch(*it);
    } else {
        for (const QProgNode& node : ops)
            dispatch(node);
    }
}

void QProgProcessor::execute_control_flow(const QProg& prog)
{
    switch (prog.kind()) {
    case QProg::BRANCH:
        execute_qif(prog);
        break;
    case QProg::LOOP:
        execute_qwhile(prog);
        break;
    default:
        // Node by node: nested plain programs recurse here and circuits reach process_circuit
        // whole, which has the same effect as walking the expanded operations.
        for (const QProgNode& node : prog.operations())
            dispatch(node);
    }
}

void QProgProcessor::execute_qif(const QProg& prog)
{
    const std::vector<CBitConditionExpression>& conditions = prog.branch_exps();
    for (size_t i = 0; i < conditions.size(); ++i) {
        const CBitConditionExpression& cond = conditions[i];
        // An unconditional entry is taken without reading any bits. The first entry that holds
        // wins and later ones are not evaluated; if none holds, nothing runs.
        if (!cond.unconditional && !condition_holds(get_cbit_vals(cond.cbits)))
            continue;
        // Condition i belongs to body i, so the two lists must stay aligned.
        const QProgNode& body = checked_at(prog.operations(), i);
        execute_control_flow(std::get<QProg>(body));
        return;
    }
}

void QProgProcessor::execute_qwhile(const QProg& prog)
{
    if (prog.operations().empty())
        return;
    const std::vector<size_t> cbits = prog.m_while_condition ? prog.m_while_condition->cbits : std::vector<size_t>{};
    const QProg& body = std::get<QProg>(prog.operations().front());
    size_t runs = 0;
    // The bits are read afresh before each run, so a measurement inside the body can end the loop.
    while (condition_holds(get_cbit_vals(cbits))) {
        execute_control_flow(body);
        // The throw follows run number max_loop_times directly, before the condition is read
        // again: with a limit of 10000, a loop ends normally after at most 9999 runs.
        if (++runs == max_loop_times)
            throw std::runtime_error("Warrning: The loop body of qwhile node has been processed max_loop_times(" +
                                     std::to_string(max_loop_times) + ").");
    }
}

} // namespace Zorvath
