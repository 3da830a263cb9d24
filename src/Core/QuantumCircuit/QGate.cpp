/*
 * Holds a gate as a type with targets, controls, parameters and a dagger flag, plus its own matrix
 * when built from one. Controls and dagger are only recorded here and leave the parameters and the
 * stored matrix as they are. dagger() and control() return changed copies, while toggle_dagger(),
 * set_control() and add_control_qubits() change the gate in place.
 */
#include "Core/QuantumCircuit/QGate.hpp"
#include "Core/Platform/ErrorLog.hpp"

#include <cmath>
#include <utility>
#include <fmt/format.h>

namespace Zorvath {

QGate::QGate(GateType type, std::vector<size_t> targets, std::vector<double> parameters)
{
    m_name = gate_type_name(type);
    m_type = type;
    m_targets = std::move(targets);
    m_parameters = std::move(parameters);
}

QGate::QGate(GateType type, std::vector<size_t> targets, std::vector<size_t> controls,
             std::vector<double> parameters)
    : QGate(type, std::move(targets), std::move(parameters))
{
    m_controls = std::move(controls);
}

QGate::QGate(const Eigen::MatrixXcd& matrix, std::vector<size_t> qubits)
{
    m_type = GateType::ORACLE;
    m_name = "ORACLE";
    m_targets = std::move(qubits);
    m_matrix = matrix;
    // Integer parts of log2 of both sides, compared with the qubit count.
    auto ilog = [](Eigen::Index n) {
        const auto v = static_cast<std::uint64_t>(std::log2(static_cast<double>(n)));
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    };
    // Both sides have to agree with the number of targets: an 8 x 8 matrix gives 3 and 3 and needs
    // three qubits.
    const std::int32_t nr = ilog(m_matrix.rows());
    const std::int32_t nc = ilog(m_matrix.cols());
    if (nr != nc || static_cast<std::int64_t>(m_targets.size()) != nr)
        ZV_LOG_THROW("Zorvath::QGate::QGate", "Oracle gate arg error.");
}

// Moves allocate nothing, so containers may rely on them never throwing.
QGate::QGate(QGate&& other) noexcept
    : Operation(std::move(other)), m_dagger(other.m_dagger), m_type(other.m_type),
      m_parameters(std::move(other.m_parameters)), m_matrix(std::move(other.m_matrix))
{
}

QGate& QGate::operator=(QGate&& other) noexcept
{
    if (this == &other)
        return *this;
    Operation::operator=(std::move(other));
    m_dagger = other.m_dagger;
    m_type = other.m_type;
    m_parameters = std::move(other.m_parameters);
    // The swap exchanges storage without copying, so the moved-from gate is left with the matrix
    // this gate had before.
    m_matrix.swap(other.m_matrix);
    return *this;
}

QGate QGate::dagger() const
{
    QGate g(*this);
    g.m_dagger = !g.m_dagger;
    return g;
}

QGate& QGate::toggle_dagger()
{
    m_dagger = !m_dagger;
    return *this;
}

std::vector<size_t> QGate::qubits() const
{
    // Controls come first and then targets, each in stored order; callers that rely on positions
    // depend on this.
    std::vector<size_t> q(m_controls);
    q.insert(q.end(), m_targets.begin(), m_targets.end());
    return q;
}

// Used by control() with a list and by set_control(). add_control_qubits() does not ask it, so
// spreading a circuit's controls over its items does not throw for these types.
void QGate::check_controllable() const
{
    if (is_non_unitary_type(m_type))
        throw std::runtime_error(fmt::format("Gate {} not support control.", gate_type_name(m_type)));
}

QGate QGate::control(const std::vector<size_t>& qubits) const
{
    check_controllable();
    QGate g(*this);
    // Existing controls are replaced, not extended: a gate controlled by 1 ends up with just 2
    // after control({2}).
    g.m_controls = qubits;
    return g;
}

QGate QGate::control(size_t qubit) const
{
    if (!m_targets.empty() && m_targets.front() == qubit)
        throw std::runtime_error("Control error!!!!");
    QGate g(*this);
    g.m_controls = {qubit};
    return g;
}

QGate& QGate::set_control(const std::vector<size_t>& qubits)
{
    check_controllable();
    m_controls = qubits;
    return *this;
}

QGate& QGate::add_control_qubits(const std::vector<size_t>& qubits)
{
    // Comparing with the growing list also drops repeats within `qubits`: controls {1, 3} with {3,
    // 4, 4} added become {1, 3, 4}.
    for (size_t q : qubits) {
        bool present = false;
        for (size_t c : m_controls)
            present = present || c == q;
        if (!present)
            m_controls.push_back(q);
    }
    return *this;
}

QMeasure::QMeasure(size_t qubit, CBit cbit) : m_qubit(qubit), m_cbit(cbit)
{
    m_kind = 1;
}

} // namespace Zorvath
