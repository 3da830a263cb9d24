#pragma once
// A gate of a variational circuit: a QGate whose parameters are fixed numbers or
// expressions over one Parameter, evaluated into a concrete QGate on demand.
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "Core/QuantumCircuit/QGate.hpp"
#include "Variational/ParamExpression.hpp"

namespace Zorvath {

using GateParam = std::variant<double, VQCParamSystem::ParamExpression>;

class VariationalQuantumGate {
public:
    // With an empty list: the fixed gate of `gate` (`type` unused). Otherwise every
    // expression entry must use one and the same Parameter object.
    VariationalQuantumGate(QGate gate, std::vector<GateParam> params, GateType type);
    // A fixed gate: no parameters, gate type from the QGate.
    explicit VariationalQuantumGate(QGate gate);

    VariationalQuantumGate(const VariationalQuantumGate&) = default;
    VariationalQuantumGate(VariationalQuantumGate&&) = default;
    VariationalQuantumGate& operator=(const VariationalQuantumGate&) = default;
    VariationalQuantumGate& operator=(VariationalQuantumGate&&) = default;
    ~VariationalQuantumGate() = default;

    GateType gate_type() const { return m_type; }
    std::vector<GateParam> params() const { return m_params; }
    bool is_variational() const { return !m_params.empty(); }
    const std::shared_ptr<Parameter>& parameter() const { return m_parameter; }
    // Controls first, then targets.
    std::vector<size_t> qubits() const { return m_gate.qubits(); }
    const std::set<size_t>& placeholders() const { return m_slots; }
    const QGate& gate() const { return m_gate; }

    // The QGate for the currently bound values (refreshes the expressions' caches).
    QGate evaluate();
    // One gate of the ansatz display; numbers in fixed notation with `precision` decimals.
    std::string to_string(int precision) const;
    // The same gate with every expression re-targeted to `parameter` through `old_to_new`.
    VariationalQuantumGate remap(std::shared_ptr<Parameter> parameter,
                                 const std::unordered_map<size_t, size_t>& old_to_new) const;

private:
    std::vector<GateParam> m_params;
    std::shared_ptr<Parameter> m_parameter;
    std::set<size_t> m_slots;
    bool m_variational = false;
    GateType m_type = GateType::GATE_UNDEFINED;
    QGate m_gate;
};

// One-parameter rotations whose angle is an expression.
VariationalQuantumGate variational_RX(size_t qubit, const VQCParamSystem::ParamExpression& angle);
VariationalQuantumGate variational_RY(size_t qubit, const VQCParamSystem::ParamExpression& angle);
VariationalQuantumGate variational_RZ(size_t qubit, const VQCParamSystem::ParamExpression& angle);

} // namespace Zorvath
