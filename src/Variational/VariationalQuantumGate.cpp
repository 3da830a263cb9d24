/*
 * Implements a gate whose parameters may be numbers or expressions over a shared Parameter. The
 * constructor gathers the Parameter and the placeholders in use from the expressions. Later,
 * evaluate reads the values bound at that moment and puts them into a copy of the stored QGate, so
 * one gate can be evaluated again after each rebinding. Displaying a gate or remapping it to
 * another Parameter works on the expressions themselves and needs no bound values.
 */
#include "Variational/VariationalQuantumGate.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Variational/VariationalMessages.hpp"

namespace Zorvath {

using VQCParamSystem::ParamExpression;

VariationalQuantumGate::VariationalQuantumGate(QGate gate, std::vector<GateParam> params, GateType type)
{
    if (params.empty()) {
        m_type = gate.m_type;
        m_gate = std::move(gate);
        return;
    }
    for (auto& entry : params) {
        if (entry.index() == 1) {
            const auto& e = std::get<ParamExpression>(entry);
            // The first expression fixes the Parameter and later ones must point to the same
            // object. Numeric entries are not checked, so they mix freely with expressions.
            if (m_parameter && m_parameter != e.parameter())
                throw std::runtime_error(VariationalMessages::kGateParametersDiffer);
            if (!m_parameter)
                m_parameter = e.parameter();
            // Being a set, m_slots holds a placeholder once even when several expressions use it.
            m_slots.insert(e.placeholders().begin(), e.placeholders().end());
            m_params.push_back(e);
        } else {
            m_params.push_back(std::get<double>(entry)); // a valueless entry throws bad_variant_access
        }
    }
    m_gate = std::move(gate);
    m_type = type;
    m_variational = true;
}

// m_type is declared before m_gate, so the type is read before the gate is moved from.
VariationalQuantumGate::VariationalQuantumGate(QGate gate) : m_type(gate.m_type), m_gate(std::move(gate)) {}

QGate VariationalQuantumGate::evaluate()
{
    QGate g(m_gate);
    // A fixed gate keeps the parameters already stored in its QGate.
    if (m_params.empty())
        return g;
    std::vector<double> values;
    values.reserve(m_params.size());
    for (auto& entry : m_params) {
        if (entry.index() == 1) {
            auto& e = std::get<ParamExpression>(entry);
            // Must precede the read below, which returns the cached value; without it, a value
            // from an earlier binding could be used.
            e.calculate_expression_val();
            values.push_back(e.get_expression_val());
        } else {
            values.push_back(std::get<double>(entry));
        }
    }
    g.m_parameters = std::move(values);
    return g;
}

namespace {
// Qubits {0, 3} become "q[0],q[3]", and an empty list gives an empty string.
std::string qubit_list(const std::vector<size_t>& qubits)
{
    std::string s;
    for (size_t i = 0; i < qubits.size(); ++i) {
        if (i)
            s += ',';
        s += "q[" + std::to_string(qubits[i]) + "]";
    }
    return s;
}
} // namespace

// The wrappers nest: CONTROL opens first and closes last, with DAGGER inside it. A dagger gate
// named G on qubit 1 with control 0 gives the lines "CONTROL q[0]", "DAGGER", "G q[1]",
// "ENDDAGGER" and "ENDCONTROL".
std::string VariationalQuantumGate::to_string(int precision) const
{
    std::string s;
    const bool controlled = !m_gate.m_controls.empty();
    if (controlled)
        s += "CONTROL " + qubit_list(m_gate.m_controls) + "\n";
    if (m_gate.m_dagger)
        s += "DAGGER\n";
    if (m_type == GateType::CP)
        s += "CR ";
    else if (m_type == GateType::RPHI)
        s += "RPhi ";
    else
        s += m_gate.m_name + " ";
    s += qubit_list(m_gate.m_targets);
    std::vector<std::string> values;
    if (m_params.empty()) {
        for (double v : m_gate.m_parameters)
            values.push_back(fmt::format("{:.{}f}", v, precision));
    } else {
        // Expressions are printed in symbolic form, so precision affects only the plain numbers.
        for (const auto& entry : m_params) {
            if (entry.index() == 1)
                values.push_back(std::get<ParamExpression>(entry).to_string());
            else
                values.push_back(fmt::format("{:.{}f}", std::get<double>(entry), precision));
        }
    }
    if (!values.empty()) {
        s += ",(";
        for (size_t i = 0; i < values.size(); ++i) {
            if (i)
                s += ',';
            s += values[i];
        }
        s += ')';
    }
    s += '\n';
    if (m_gate.m_dagger)
        s += "ENDDAGGER\n";
    if (controlled)
        s += "ENDCONTROL\n";
    return s;
}

VariationalQuantumGate VariationalQuantumGate::remap(std::shared_ptr<Parameter> parameter,
                                                     const std::unordered_map<size_t, size_t>& old_to_new) const
{
    std::vector<GateParam> params;
    params.reserve(m_params.size());
    for (const auto& entry : m_params) {
        if (entry.index() == 1)
            params.emplace_back(std::get<ParamExpression>(entry).another_object(parameter, old_to_new));
        else
            params.emplace_back(std::get<double>(entry));
    }
    // Going through the constructor rebuilds the Parameter pointer and the placeholder set from
    // the new expressions. With no entries it yields a fixed gate again.
    return VariationalQuantumGate(m_gate, std::move(params), m_type);
}

// The angle 0.0 only fills the slot of the QGate; evaluate replaces it with the value of the
// expression. The RY and RZ forms below work the same way.
VariationalQuantumGate variational_RX(size_t qubit, const ParamExpression& angle)
{
    return VariationalQuantumGate(RX(qubit, 0.0), {angle}, GateType::RX);
}

VariationalQuantumGate variational_RY(size_t qubit, const ParamExpression& angle)
{
    return VariationalQuantumGate(RY(qubit, 0.0), {angle}, GateType::RY);
}

VariationalQuantumGate variational_RZ(size_t qubit, const ParamExpression& angle)
{
    return VariationalQuantumGate(RZ(qubit, 0.0), {angle}, GateType::RZ);
}

} // namespace Zorvath
