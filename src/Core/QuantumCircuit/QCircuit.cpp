/*
 * Keeps gates and nested circuits in one item list, with circuit-wide controls and daggers
 * recorded beside it as runs of items instead of being written into each gate. add_control() and
 * toggle_dagger() maintain those runs, and visit_gates() applies them when the circuit is
 * flattened for gate_operations() or for_each_circuit_gate(). Items appended later lie outside the
 * existing runs, so a control or dagger affects just what was there when it was set. The list of
 * used qubits is a cache that changes mark as stale and qubits() rebuilds on demand.
 */
#include "Core/QuantumCircuit/QCircuit.hpp"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "Core/Platform/MemoryCheck.hpp"
#include "Core/QuantumCircuit/CircuitGateWalk.hpp"

namespace Zorvath {

QCircuit::QCircuit() : m_used_qubits(0, "", {}), m_name(make_unique_name("QCircuit")) {}

QCircuit::QCircuit(size_t n) : QCircuit()
{
    // The register takes n as a 32-bit signed size; a larger n would wrap to another size.
    if (n > size_t(INT32_MAX))
        throw std::invalid_argument("QCircuit : n must be from 0 to " + std::to_string(INT32_MAX) + ", got " +
                                    std::to_string(n));
    // The reserved items and the register's list of n qubits (grown by doubling).
    const std::uint64_t items = std::uint64_t(100) * n;
    require_memory(saturating_sum(saturating_bytes(items, sizeof(QCircuitNode)), saturating_bytes(2 * n, sizeof(size_t))),
                   [&] { return "QCircuit : room for " + std::to_string(items) + " items and " + std::to_string(n) +
                                " qubits"; });
    if (n != 0)
        m_items.reserve(items);
    m_used_qubits = QuantumRegister(static_cast<std::int32_t>(n), "", {});
}

// The new item lies past the last control record and past m_covered, so earlier controls and
// daggers do not reach it.
QCircuit& QCircuit::operator<<(QGate gate)
{
    m_items.emplace_back(std::in_place_index<0>, std::move(gate));
    m_used_qubits.m_valid = false;
    return *this;
}

// The circuit is taken by value, so appending a circuit to itself stores a separate copy made
// before the list grows.
QCircuit& QCircuit::operator<<(QCircuit circuit)
{
    m_items.emplace_back(std::in_place_index<1>, std::move(circuit));
    m_used_qubits.m_valid = false;
    return *this;
}

std::vector<size_t> QCircuit::control_qubits() const
{
    // The first record has the complete list, because add_control() appends each new qubit to all
    // existing records.
    return m_control_records.empty() ? std::vector<size_t>{} : m_control_records.front().controls;
}

QCircuit& QCircuit::add_control(const std::vector<size_t>& qubits)
{
    const std::vector<size_t> used = this->qubits();
    // Check the whole call first so that a refused qubit leaves the circuit unchanged.
    for (size_t q : qubits) {
        if (std::find(used.begin(), used.end(), q) != used.end())
            throw std::runtime_error(fmt::format("You have set an illegal control qubit {}.", q));
    }
    for (size_t q : qubits) {
        // A new record is opened only if items were added since the last one. With A in the
        // circuit, adding control 5, then item B, then control 6 gives the records {1, [5, 6]} and
        // {2, [6]}: A has both controls, B just 6.
        if (m_control_records.empty() || m_control_records.back().item_count != m_items.size())
            m_control_records.push_back(ControlRecord{m_items.size(), {}});
        for (ControlRecord& r : m_control_records)
            r.controls.push_back(q);
    }
    return *this;
}

void QCircuit::settle_partial_controls()
{
    const size_t n = m_items.size();
    // With no record, or a single one over all items, reversing the items changes nothing about
    // which controls apply to which item.
    if (m_control_records.empty() || (m_control_records.size() == 1 && m_control_records[0].item_count == n))
        return;
    // Records are leading runs and each record's controls end with those of every later
    // record; a record over all items survives a reversal, the others go onto their items.
    const bool last_covers_all = m_control_records.back().item_count == n;
    // The controls shared by all items stay in the record and are cut off the end of each list
    // below. For the records {1, [5, 6]} and {2, [6]}, kept is 1: item 0 receives 5 itself, item 1
    // receives nothing, and {2, [6]} remains.
    const size_t kept = last_covers_all ? m_control_records.back().controls.size() : 0;
    size_t r = 0;
    for (size_t j = 0; j < n; ++j) {
        while (r < m_control_records.size() && m_control_records[r].item_count <= j)
            ++r;
        if (r == m_control_records.size())
            break;
        const std::vector<size_t>& all = m_control_records[r].controls;
        const std::vector<size_t> extra(all.begin(), all.end() - static_cast<std::ptrdiff_t>(kept));
        if (extra.empty())
            continue;
        if (auto* g = std::get_if<QGate>(&m_items[j]))
            g->add_control_qubits(extra);
        else
            std::get<QCircuit>(m_items[j]).add_control(extra);
    }
    if (last_covers_all) {
        ControlRecord last = std::move(m_control_records.back());
        m_control_records.assign(1, std::move(last));
    } else {
        m_control_records.clear();
    }
    // Controls moved onto items now have to be found through the items, so the cached qubit list
    // is out of date.
    m_used_qubits.m_valid = false;
}

QCircuit& QCircuit::toggle_dagger()
{
    // Control records describe leading items, which the reversal would turn into trailing ones, so
    // partial records have to be dissolved first.
    settle_partial_controls();
    for (DaggerSegment& s : m_dagger_segments)
        s.dagger = !s.dagger;
    std::reverse(m_items.begin(), m_items.end());
    // Items appended since the last toggle have no segment yet and get one with the flag set.
    // Example: A B C toggled gives C B A with {3, true}; after adding D, a second toggle gives D A
    // B C with {1, true}, {3, false}, which is the adjoint of the whole.
    if (m_items.size() != m_covered)
        m_dagger_segments.push_back(DaggerSegment{m_items.size() - m_covered, true});
    std::reverse(m_dagger_segments.begin(), m_dagger_segments.end());
    m_covered = m_items.size();
    return *this;
}

QCircuit QCircuit::dagger() const
{
    QCircuit copy(*this);
    copy.toggle_dagger();
    return copy;
}

bool QCircuit::is_dagger_at(size_t index) const
{
    // The segments lie end to end from item 0. With {1, true}, {3, false}, index 0 gives true and
    // index 2 false; an index beyond the last segment was added after the last toggle and also
    // gives false.
    size_t start = 0;
    for (const DaggerSegment& s : m_dagger_segments) {
        if (start <= index && index < start + s.count)
            return s.dagger;
        start += s.count;
    }
    return false;
}

namespace {

// Every gate of the flattened circuit in order: visit(gate, own), where `gate` carries the
// circuit-wide controls and dagger runs and `own` is the item as it was added.
template <class Visit>
void visit_gates(const QCircuit& circuit, Visit& visit)
{
    const auto& items = circuit.m_items;
    const auto& records = circuit.m_control_records;
    const auto& segments = circuit.m_dagger_segments;
    size_t rec = 0;       // first control record covering item j
    size_t seg = 0;       // dagger segment holding item j
    size_t seg_start = 0;
    for (size_t j = 0; j < items.size(); ++j) {
        while (rec < records.size() && records[rec].item_count <= j)
            ++rec;
        while (seg < segments.size() && seg_start + segments[seg].count <= j)
            seg_start += segments[seg++].count;
        // The first covering record holds every control that applies to the item.
        const std::vector<size_t>* controls =
            rec < records.size() && !records[rec].controls.empty() ? &records[rec].controls : nullptr;
        const bool dagger = seg < segments.size() && segments[seg].dagger;
        if (const auto* g = std::get_if<QGate>(&items[j])) {
            QGate gate(*g);
            if (controls)
                gate.add_control_qubits(*controls);
            if (dagger)
                gate.toggle_dagger();
            visit(std::move(gate), *g);
        } else {
            const QCircuit& nested = std::get<QCircuit>(items[j]);
            // A nested circuit is copied only when something has to be pushed into it; otherwise
            // it is walked in place. In the copied case `own` refers into the temporary `c`, so a
            // visitor must not keep that reference after its call.
            if (!controls && !dagger) {
                visit_gates(nested, visit);
            } else {
                QCircuit c(nested);
                if (controls)
                    c.add_control(*controls);
                if (dagger)
                    c.toggle_dagger();
                visit_gates(c, visit);
            }
        }
    }
}

} // namespace

std::vector<QGate> QCircuit::gate_operations(bool two_qubit_only) const
{
    std::vector<QGate> out;
    out.reserve(m_items.size());
    auto keep = [&](QGate&& gate, const QGate&) {
        // The filter sees the gate after the circuit-wide controls were added, so those controls
        // take part in the decision.
        if (!two_qubit_only || gate.qubits_num() == 2)
            out.push_back(std::move(gate));
    };
    visit_gates(*this, keep);
    return out;
}

void for_each_circuit_gate(const QCircuit& circuit, const std::function<void(QGate&& gate, const QGate& own)>& visit)
{
    visit_gates(circuit, visit);
}

void QCircuit::refresh_used_qubits() const
{
    // Rebuilds the cache inside const calls, so reading the qubits of a circuit may write to it.
    // The circuit's own controls are not entered here; qubits() puts them in front of the list.
    if (m_used_qubits.m_valid)
        return;
    QubitAppender used(m_used_qubits);
    for (const QCircuitNode& item : m_items) {
        if (const auto* g = std::get_if<QGate>(&item)) {
            for (size_t q : g->m_controls)
                used.add(q);
            for (size_t q : g->m_targets)
                used.add(q);
        } else {
            const QCircuit& c = std::get<QCircuit>(item);
            for (size_t q : c.qubits())
                used.add(q);
            for (size_t q : c.control_qubits())
                used.add(q);
        }
    }
    m_used_qubits.m_valid = true;
}

std::vector<size_t> QCircuit::qubits() const
{
    refresh_used_qubits();
    std::vector<size_t> out = control_qubits();
    out.insert(out.end(), m_used_qubits.m_qubits.begin(), m_used_qubits.m_qubits.end());
    return out;
}

void QCircuit::clear()
{
    m_items.clear();
    m_control_records.clear();
    m_dagger_segments.clear();
    m_used_qubits.reset();
    // Has to go back to zero together with the segments, or the next toggle_dagger() would take
    // new items for covered ones.
    m_covered = 0;
}

std::vector<std::vector<size_t>> gate_layers(const std::vector<std::vector<size_t>>& gate_qubits)
{
    // A gate goes one layer after the latest layer among earlier gates on its qubits;
    // along a qubit layers only grow, so the last gate seen on each qubit suffices.
    size_t max_qubit = 0;
    for (const auto& qs : gate_qubits)
        for (size_t q : qs)
            max_qubit = std::max(max_qubit, q);
    // The table is indexed by qubit number, so its size follows the largest index and not the
    // number of distinct qubits.
    std::vector<size_t> next_free(gate_qubits.empty() ? 0 : max_qubit + 1, 0);
    std::vector<std::vector<size_t>> layers;
    for (size_t g = 0; g < gate_qubits.size(); ++g) {
        const auto& qs = gate_qubits[g];
        // A gate without qubits is put in no layer, so its index is missing from the result.
        if (qs.empty())
            continue;
        size_t layer = 0;
        for (size_t q : qs)
            layer = std::max(layer, next_free[q]);
        for (size_t q : qs)
            next_free[q] = layer + 1;
        // No entry of next_free exceeds the number of layers, so one new layer at a time is
        // enough. The gates {0}, {1}, {0,1}, {0} give the layers [0, 1], [2], [3].
        if (layer == layers.size())
            layers.emplace_back();
        layers[layer].push_back(g);
    }
    return layers;
}

} // namespace Zorvath
