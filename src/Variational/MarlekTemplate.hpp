#pragma once
// The ansatz of a variational circuit: its gates in order, fixed and variational, tied
// to one Parameter; written into concrete circuits forwards or inverted.
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "Core/QuantumCircuit/QCircuit.hpp"
#include "Variational/VariationalQuantumGate.hpp"

namespace Zorvath {

class MarlekTemplate {
public:
    MarlekTemplate() = default;

    // Checked append: a gate with parameters must use the template's Parameter (taken
    // and locked when the template has none yet).
    void append(VariationalQuantumGate gate);
    // Fixed gates: a QGate, each gate of a circuit's flat gate list, in order.
    void append(const QGate& gate);
    void append(const QCircuit& circuit);
    // Copies of the other template's gates through the checked append (a copy of the
    // list first, so a template appended to itself holds each gate twice).
    void append(const MarlekTemplate& other);

    void set_parameter(std::shared_ptr<Parameter> parameter);
    // Drops the gates and the Parameter and unlocks; the slot and qubit sets stay.
    void reset();

    bool has_variational_gates() const { return m_has_variational; }
    size_t size() const { return m_gates.size(); }
    // Every qubit of every appended gate, ascending.
    std::vector<size_t> qubits() const;
    const std::vector<VariationalQuantumGate>& gates() const { return m_gates; }
    const std::shared_ptr<Parameter>& parameter() const { return m_parameter; }
    const std::set<size_t>& placeholders() const { return m_slots; }

    // Clears `circuit`, then writes the gates evaluated at the bound values; inverted:
    // last to first, each with its dagger flag toggled.
    void to_circuit(QCircuit& circuit, bool inverse);
    // The same after whatever `circuit` holds.
    void append_to_circuit(QCircuit& circuit, bool inverse);

    // Display text: every gate's text at precision 8, concatenated.
    std::string to_string() const;

private:
    std::vector<VariationalQuantumGate> m_gates;
    std::shared_ptr<Parameter> m_parameter;
    bool m_locked = false;
    bool m_has_variational = false;
    std::set<size_t> m_slots;
    std::unordered_set<size_t> m_qubits;
};

} // namespace Zorvath
