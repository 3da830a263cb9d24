// The matrix members of QGate.
#include "Core/Platform/ErrorLog.hpp"
#include "Core/QuantumCircuit/GateUnitaryMatrix.hpp"
#include "Core/QuantumCircuit/QGate.hpp"

#include <sstream>

namespace Zorvath {
namespace {

// Types with a matrix: 2..13, 15..39, and ECHO/IDLE as the identity.
bool has_matrix(GateType t)
{
    const int v = static_cast<int>(t);
    return (v >= 2 && v <= 39 && v != 14) || t == GateType::ECHO || t == GateType::IDLE;
}

bool is_identity_type(GateType t) { return t == GateType::ECHO || t == GateType::IDLE; }

} // namespace

Eigen::MatrixXcd QGate::matrix(bool expanded) const
{
    // The short form leaves out both the controls and the dagger flag: it is the plain matrix of
    // the type with its parameters, or the stored one for ORACLE.
    if (!expanded)
        return matrix_not_expanded();
    Eigen::MatrixXcd m = GateUnitaryMatrixUtils::get_multi_controlled_unitary(matrix_expanded(), m_controls, m_targets);
    // The adjoint is taken once the controls are in place. The adjoint of a controlled U is the
    // controlled adjoint of U, so one step at the end covers the whole matrix.
    if (m_dagger)
        m.adjointInPlace();
    return m;
}

Eigen::MatrixXcd QGate::matrix_expanded() const
{
    if (!has_matrix(m_type))
        ZV_LOG_THROW_AT("QGate.cpp", 280, "Zorvath::QGate::matrix_expanded", "QGate::matrix() error gate identifier.");
    if (is_identity_type(m_type))
        return get_unitary_matrix(GateType::I, {});
    return get_unitary_matrix_order(*this, m_parameters);
}

Eigen::MatrixXcd QGate::matrix_not_expanded() const
{
    if (!has_matrix(m_type)) {
        std::ostringstream ss;
        ss << "QGate::matrix() error gate identifier : " << static_cast<int>(m_type);
        ZV_LOG_THROW_AT("QGate.cpp", 204, "Zorvath::QGate::matrix_not_expanded", ss.str());
    }
    // This has to come before the lookup below: ECHO and IDLE pass has_matrix() but take the
    // matrix of type I, with no parameters.
    if (is_identity_type(m_type))
        return get_unitary_matrix(GateType::I, {});
    if (m_type == GateType::ORACLE)
        return m_matrix;
    return get_unitary_matrix(m_type, m_parameters);
}

} // namespace Zorvath
