/*
 * Holds a program as a list of gates, circuits, KarusOperation items, measurements and nested
 * programs, where a nested program may be a branch or a loop. The append operators store a copy of
 * the item or take it over, then call appended() so that the qubit cache is brought up to date on
 * the next query. gate_operations(), flatten() and expanded_operations() unfold the nesting to
 * different depths. In branch and loop programs the list holds the bodies as nested programs, with
 * the conditions kept beside it.
 */
#include "Core/QuantumCircuit/QProg.hpp"

#include <stdexcept>

namespace Zorvath {

QProg::QProg(bool reserve) : m_used_qubits(0, "", {}), m_name(make_unique_name("QProg"))
{
    if (reserve)
        m_operations.reserve(2000);
}

QProg::QProg() : QProg(true) {}

QProg::QProg(const QCircuit& circuit) : QProg(false)
{
    m_operations.emplace_back(std::in_place_index<1>, circuit);
}

// Has to follow each addition to m_operations. m_scanned is left alone, so the next query looks
// just at the new items.
void QProg::appended()
{
    m_used_qubits.m_valid = false;
    m_aux_flag_2 = false;
}

QProg& QProg::operator<<(QGate&& gate)
{
    m_operations.emplace_back(std::in_place_index<0>, std::move(gate));
    appended();
    return *this;
}

QProg& QProg::operator<<(const QGate& gate)
{
    m_operations.emplace_back(std::in_place_index<0>, gate);
    appended();
    return *this;
}

QProg& QProg::operator<<(const QCircuit& circuit)
{
    m_operations.emplace_back(std::in_place_index<1>, circuit);
    appended();
    return *this;
}

QProg& QProg::operator<<(const KarusOperation& op)
{
    m_operations.emplace_back(std::in_place_index<2>, op);
    appended();
    return *this;
}

QProg& QProg::operator<<(const QMeasure& measure)
{
    m_operations.emplace_back(std::in_place_index<3>, measure);
    appended();
    return *this;
}

QProg& QProg::operator<<(const QProg& prog)
{
    if (&prog == this) // appending a program to itself: copy before the list grows
        return *this << QProg(prog);
    // Read before the list grows: `prog` may be an element of m_operations, and a reallocation
    // would leave the reference dangling.
    const bool child_flow = prog.m_has_control_flow;
    m_operations.emplace_back(std::in_place_index<4>, prog);
    if (child_flow)
        m_has_control_flow = true;
    appended();
    return *this;
}

QProg& QProg::operator<<(const QProgNode& node)
{
    // Picks the append operator for the item's actual type, so a nested program also passes on its
    // control flow flag.
    std::visit([this](const auto& item) { *this << item; }, node);
    return *this;
}

void QProg::update_used_qubits() const
{
    if (m_used_qubits.m_valid)
        return;
    QuantumRegister& reg = m_used_qubits;
    QubitAppender used(reg);
    // Resumes where the last scan ended: with 5 items scanned and 2 added, just items 5 and 6 are
    // read. This holds as long as the list grows at the end and the register is reset whenever the
    // list is emptied.
    for (size_t i = reg.m_scanned; i < m_operations.size(); ++i) {
        const QProgNode& node = m_operations[i];
        switch (node.index()) {
        case 0: {
            const QGate& g = std::get<0>(node);
            for (size_t q : g.m_controls)
                used.add(q);
            for (size_t q : g.m_targets)
                used.add(q);
            break;
        }
        case 1:
            for (size_t q : std::get<1>(node).qubits())
                used.add(q);
            break;
        case 2:
            for (size_t q : std::get<2>(node).qubits)
                used.add(q);
            break;
        case 3:
            used.add(std::get<3>(node).qubit());
            break;
        case 4: {
            const QProg& p = std::get<4>(node);
            // The nested cache is refreshed and then read directly, which avoids the vector copy
            // that qubits() would make.
            p.update_used_qubits();
            for (size_t q : p.m_used_qubits.m_qubits)
                used.add(q);
            break;
        }
        // Reached when the variant holds no value, which can happen after an exception during an
        // assignment to it.
        default:
            throw std::bad_variant_access();
        }
    }
    // Set at the very end, so an exception during the scan leaves the same range to be scanned
    // again.
    reg.m_valid = true;
    reg.m_scanned = m_operations.size();
}

std::vector<size_t> QProg::qubits() const
{
    update_used_qubits();
    return m_used_qubits.m_qubits;
}

size_t QProg::qubits_num() const
{
    update_used_qubits();
    return m_used_qubits.m_size;
}

// Gates of nested programs are included whatever their kind: each branch body contributes its
// gates without its condition, and a loop body contributes them once. Measurements and
// KarusOperation items are left out.
std::vector<QGate> QProg::gate_operations(bool two_qubit_only) const
{
    std::vector<QGate> out;
    for (const QProgNode& node : m_operations) {
        std::vector<QGate> inner;
        switch (node.index()) {
        case 0: {
            const QGate& g = std::get<0>(node);
            if (!two_qubit_only || g.qubits_num() == 2)
                out.push_back(g);
            continue;
        }
        case 1:
            inner = std::get<1>(node).gate_operations(two_qubit_only);
            break;
        case 4:
            inner = std::get<4>(node).gate_operations(two_qubit_only);
            break;
        case 2:
        case 3:
            continue;
        default:
            throw std::bad_variant_access();
        }
        out.insert(out.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
    }
    return out;
}

std::vector<QProgNode> QProg::flatten() const
{
    std::vector<QProgNode> out;
    for (const QProgNode& node : m_operations) {
        switch (node.index()) {
        case 1:
            for (QGate& g : std::get<1>(node).gate_operations(false))
                out.emplace_back(std::in_place_index<0>, std::move(g));
            break;
        case 4: {
            const QProg& p = std::get<4>(node);
            // A plain nested program dissolves into the result. A branch or loop has to remain one
            // node, or its condition would lose its body. Thus a gate, a circuit of two gates and
            // a loop become three gates and the loop, whose body is itself flattened.
            if (p.m_kind == PLAIN) {
                std::vector<QProgNode> inner = p.flatten();
                out.insert(out.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
            } else {
                out.emplace_back(std::in_place_index<4>, p.flattened());
            }
            break;
        }
        case 0:
        case 2:
        case 3:
            out.push_back(node);
            break;
        default:
            throw std::bad_variant_access();
        }
    }
    return out;
}

QProg QProg::flattened() const
{
    QProg result;
    if (m_kind == PLAIN) {
        for (const QProgNode& node : flatten())
            result << node;
        return result;
    }
    // The copy brings along the kind and the conditions; just the bodies are replaced. They are
    // appended one node each in the old order, so body i still belongs to condition i. std::get
    // throws if an item is not a program.
    result = *this;
    result.m_operations.clear();
    result.m_used_qubits.reset(); // rebuilt from the flattened bodies
    for (const QProgNode& node : m_operations)
        result << std::get<QProg>(node).flattened();
    return result;
}

// Unlike flatten(), this leaves the bodies of nested branches and loops as they are. Called on a
// branch or loop itself, it returns the stored bodies untouched.
std::vector<QProgNode> QProg::expanded_operations() const
{
    if (m_kind != PLAIN)
        return m_operations;
    std::vector<QProgNode> out;
    for (const QProgNode& node : m_operations) {
        switch (node.index()) {
        case 1:
            for (QGate& g : std::get<1>(node).gate_operations(false))
                out.emplace_back(std::in_place_index<0>, std::move(g));
            break;
        case 4: {
            const QProg& p = std::get<4>(node);
            if (p.m_kind == PLAIN) {
                std::vector<QProgNode> inner = p.expanded_operations();
                out.insert(out.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
            } else {
                out.push_back(node);
            }
            break;
        }
        case 0:
        case 2:
        case 3:
            out.push_back(node);
            break;
        default:
            throw std::bad_variant_access();
        }
    }
    return out;
}

std::vector<QProgNode> QProg::measure_operations() const
{
    std::vector<QProgNode> out;
    // Looks at this program's own list; measurements inside nested programs are not collected.
    for (const QProgNode& node : m_operations)
        if (node.index() == 3)
            out.push_back(node);
    return out;
}

QCircuit QProg::to_circuit() const
{
    QCircuit c;
    // The gates arrive with their circuit's controls and daggers already applied, so the new
    // circuit needs no records of its own.
    for (QGate& g : gate_operations(false))
        c << std::move(g);
    return c;
}

void QProg::clear()
{
    m_operations.clear();
    m_used_qubits.reset();
    m_aux_flag_2 = false;
}

QProg QProg::make_branch_program()
{
    QProg p;
    // The id set is empty but present, which marks the branch list as open.
    p.m_branch_info = BranchInfo{{}, std::unordered_set<size_t>{}};
    p.m_kind = BRANCH;
    p.m_has_control_flow = true;
    return p;
}

void QProg::add_condition_branch(const CBitConditionExpression& condition, const QProg& body)
{
    if (!m_branch_info)
        throw std::runtime_error("The prog is not branch qprog, shouldn't add_condition_branch");
    // Once finished the branch list is closed: the id set that guards it is gone.
    if (!m_branch_info->used_ids)
        throw std::runtime_error("The branch qprog is finished, shouldn't add_condition_branch");
    if (m_branch_info->used_ids->count(condition.id))
        throw std::runtime_error("Shouldn't use same CBitConditionExpression");
    // All checks are over by now, so a refused call changes nothing. From here the condition and
    // the body are added at matching positions: branch_exps[i] guards m_operations[i].
    QProg copy(body);
    copy.m_has_control_flow = true;
    m_branch_info->used_ids->insert(condition.id);
    m_branch_info->branch_exps.push_back(condition);
    m_operations.emplace_back(std::in_place_index<4>, std::move(copy));
    appended();
}

void QProg::finished_branch()
{
    if (!m_branch_info)
        throw std::runtime_error("The prog is not branch qprog, shouldn't finished_branch()");
    // Dropping the set closes the list to further branches while conditions and bodies stay. A
    // second call has no further effect.
    m_branch_info->used_ids.reset();
}

std::vector<CBitConditionExpression>& QProg::branch_exps()
{
    if (!m_branch_info)
        throw std::runtime_error("The prog is not branch qprog. Shouldn't use branch_exps()");
    // Entries may be changed in place, but adding, removing or reordering them here would break
    // the match with the bodies in m_operations.
    return m_branch_info->branch_exps;
}

const std::vector<CBitConditionExpression>& QProg::branch_exps() const
{
    if (!m_branch_info)
        throw std::runtime_error("The prog is not branch qprog. Shouldn't use branch_exps()");
    return m_branch_info->branch_exps;
}

QProg QProg::make_loop_program(const CBitConditionExpression& condition, QProg body)
{
    QProg p;
    p.m_while_condition = condition;
    p.m_kind = LOOP;
    p.m_has_control_flow = true;
    // The body goes in as a single nested node even if it is plain, which is the shape flattened()
    // expects of a loop.
    p << body;
    return p;
}

} // namespace Zorvath
