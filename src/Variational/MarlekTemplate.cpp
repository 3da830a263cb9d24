/*
 * Collects gates in order, ties the variational ones to a shared Parameter and replays the list
 * into a circuit. The append overloads end in one gate list and also gather the qubits touched. A
 * variational gate or set_parameter locks the Parameter, after which set_parameter refuses until
 * reset.
 */
#include "Variational/MarlekTemplate.hpp"

#include <algorithm>
#include <stdexcept>
#include "Variational/VariationalMessages.hpp"

namespace Zorvath {

void MarlekTemplate::append(VariationalQuantumGate gate)
{
    if (gate.is_variational()) {
        // Compared by pointer, so another Parameter of equal shape and values is refused too. The
        // throw comes before any member has changed.
        if (m_parameter && m_parameter != gate.parameter())
            throw std::runtime_error(VariationalMessages::kTemplateParametersDiffer);
        if (!m_parameter) {
            m_parameter = gate.parameter();
            m_locked = true;
        }
        m_has_variational = true;
    }
    for (size_t q : gate.qubits())
        m_qubits.insert(q);
    m_slots.insert(gate.placeholders().begin(), gate.placeholders().end());
    // Moved last, because the qubits and placeholders above are still read from the gate.
    m_gates.push_back(std::move(gate));
}

void MarlekTemplate::append(const QGate& gate)
{
    for (size_t q : gate.qubits())
        m_qubits.insert(q);
    m_gates.emplace_back(gate);
}

void MarlekTemplate::append(const QCircuit& circuit)
{
    for (const auto& g : circuit.gate_operations())
        append(g);
}

void MarlekTemplate::append(const MarlekTemplate& other)
{
    const std::vector<VariationalQuantumGate> gates = other.m_gates;
    for (const auto& g : gates)
        append(g);
}

void MarlekTemplate::set_parameter(std::shared_ptr<Parameter> parameter)
{
    if (m_locked)
        throw std::runtime_error(VariationalMessages::kTemplateLocked);
    m_parameter = std::move(parameter);
    m_locked = true;
}

void MarlekTemplate::reset()
{
    m_parameter.reset();
    m_locked = false;
    m_has_variational = false;
    m_gates.clear();
}

std::vector<size_t> MarlekTemplate::qubits() const
{
    std::vector<size_t> q(m_qubits.begin(), m_qubits.end());
    std::sort(q.begin(), q.end());
    return q;
}

void MarlekTemplate::to_circuit(QCircuit& circuit, bool inverse)
{
    circuit.clear();
    append_to_circuit(circuit, inverse);
}

void MarlekTemplate::append_to_circuit(QCircuit& circuit, bool inverse)
{
    if (!inverse) {
        for (auto& g : m_gates)
            circuit << g.evaluate();
        return;
    }
    // The inverse of a product reverses its factors: A then B is undone by B dagger, then A
    // dagger.
    for (auto it = m_gates.rbegin(); it != m_gates.rend(); ++it)
        circuit << it->evaluate().toggle_dagger();
}

std::string MarlekTemplate::to_string() const
{
    std::string s;
    for (const auto& g : m_gates)
        s += g.to_string(8);
    return s;
}

} // namespace Zorvath
