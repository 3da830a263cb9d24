#pragma once
// An ordered list of gates and nested circuits without classical control, with lazy
// circuit-wide controls and dagger runs that are applied when it is flattened.
#include <string>
#include <variant>
#include <vector>

#include "Core/QuantumCircuit/QGate.hpp"
#include "Core/QuantumCircuit/QuantumRegister.hpp"

namespace Zorvath {

class QCircuit;

// A run of `count` consecutive items that stand for their adjoints when `dagger` is set.
struct DaggerSegment {
    size_t count = 0;
    bool dagger = false;
};

// `controls` apply to items 0 .. item_count-1.
struct ControlRecord {
    size_t item_count = 0;
    std::vector<size_t> controls;
};

using QCircuitNode = std::variant<QGate, QCircuit>;

class QCircuit {
public:
    QCircuit();
    // Lists qubits 0..n-1 as used and reserves room for 100*n items.
    explicit QCircuit(size_t n);
    QCircuit(const QCircuit&) = default;
    QCircuit& operator=(const QCircuit&) = default;
    QCircuit(QCircuit&&) = default;
    QCircuit& operator=(QCircuit&&) = default;
    ~QCircuit() = default;

    QCircuit& operator<<(QGate gate);
    QCircuit& operator<<(QCircuit circuit);

    // Controls every item present by each qubit; the whole list is checked against the
    // used qubits before anything changes.
    QCircuit& add_control(const std::vector<size_t>& qubits);
    // Controls of the first control record (every control ever added), or empty.
    std::vector<size_t> control_qubits() const;

    // In place adjoint; controls stay with the items they were added to.
    QCircuit& toggle_dagger();
    QCircuit dagger() const;
    bool is_dagger_at(size_t index) const;

    // Flat gate list with controls and daggers applied; two_qubit_only keeps the gates
    // with exactly two qubits (controls counted).
    std::vector<QGate> gate_operations(bool two_qubit_only = false) const;
    // Controls of the first record, then the used qubits in first-use order. Refreshes the
    // cache (also of nested circuits), so it writes even through a const circuit.
    std::vector<size_t> qubits() const;

    // Empties the circuit; the name stays.
    void clear();

    const std::string& name() const { return m_name; }
    const std::vector<QCircuitNode>& items() const { return m_items; }

    std::vector<DaggerSegment> m_dagger_segments;
    mutable QuantumRegister m_used_qubits;
    std::string m_name;
    std::vector<ControlRecord> m_control_records;
    std::vector<QCircuitNode> m_items;
    size_t m_covered = 0;

private:
    void refresh_used_qubits() const;
    // Pushes controls of records that do not cover every item onto the items themselves.
    void settle_partial_controls();
};

// ASAP layering by qubit occupancy: one qubit list per gate in, layers of gate indices out.
// Gates with an empty list appear in no layer.
std::vector<std::vector<size_t>> gate_layers(const std::vector<std::vector<size_t>>& gate_qubits);

} // namespace Zorvath
