#pragma once
// The atoms of circuits and programs: Operation, QGate, QMeasure and CBit.
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "Core/QuantumCircuit/GateType.hpp"

namespace Zorvath {

// Multi-index past the end of a result or parameter array; carries no message.
class IndexOutOfBoundsException : public std::exception {
public:
    const char* what() const noexcept override { return "Unknown exception"; }
};

class Operation {
public:
    Operation() = default;
    Operation(const Operation&) = default;
    // Moves take the name and the lists over without allocating.
    Operation(Operation&&) noexcept = default;
    Operation& operator=(const Operation&) = default;
    Operation& operator=(Operation&&) noexcept = default;
    virtual ~Operation() = default;

    std::string m_name = "unknown";
    std::uint32_t m_kind = 0; // 0 gate, 1 measurement
    std::vector<size_t> m_targets;
    std::vector<size_t> m_controls;
    std::vector<size_t> m_aux_indices; // copied with the object, never interpreted
};

class QGate : public Operation {
public:
    QGate() = default;
    QGate(GateType type, std::vector<size_t> targets, std::vector<double> parameters);
    QGate(GateType type, std::vector<size_t> targets, std::vector<size_t> controls,
          std::vector<double> parameters);
    // ORACLE gate from an explicit matrix.
    QGate(const Eigen::MatrixXcd& matrix, std::vector<size_t> qubits);

    QGate(const QGate&) = default;
    QGate(QGate&& other) noexcept;
    QGate& operator=(const QGate&) = default;
    QGate& operator=(QGate&& other) noexcept;
    ~QGate() override = default;

    GateType gate_type() const { return m_type; }
    bool is_dagger() const { return m_dagger; }
    void set_dagger(bool d) { m_dagger = d; }
    QGate dagger() const;
    QGate& toggle_dagger();
    std::string name() const { return m_name; }
    std::vector<double> parameters() const { return m_parameters; }
    std::vector<size_t> target_qubits() const { return m_targets; }
    std::vector<size_t> control_qubits() const { return m_controls; }
    // Controls followed by targets.
    std::vector<size_t> qubits() const;
    size_t qubits_num() const { return m_targets.size() + m_controls.size(); }

    QGate control(const std::vector<size_t>& qubits) const;
    QGate control(size_t qubit) const;
    QGate& set_control(const std::vector<size_t>& qubits);
    QGate& add_control_qubits(const std::vector<size_t>& qubits);

    // The gate's unitary: expanded over controls and targets in index order with the
    // dagger applied, or the type's stored form.
    Eigen::MatrixXcd matrix(bool expanded) const;
    // Over the targets in index order, without controls or dagger.
    Eigen::MatrixXcd matrix_expanded() const;
    // As defined for the type, in its stored qubit order.
    Eigen::MatrixXcd matrix_not_expanded() const;

    bool m_dagger = false;
    GateType m_type = GateType::GATE_UNDEFINED;
    std::vector<double> m_parameters;
    Eigen::MatrixXcd m_matrix; // ORACLE and fused gates only

private:
    void check_controllable() const;
};

struct CBit {
    std::uint64_t tag = 0; // carried unchanged
    std::uint64_t index = 0;
};

class QMeasure : public Operation {
public:
    QMeasure(size_t qubit, CBit cbit);
    QMeasure(const QMeasure&) = default;
    QMeasure& operator=(const QMeasure&) = default;
    ~QMeasure() override = default;

    size_t qubit() const { return m_qubit; }
    CBit cbit() const { return m_cbit; }
    std::vector<size_t> qubits() const { return {m_qubit}; }
    const std::vector<std::vector<double>>& readout_probabilities() const { return m_readout; }
    void set_readout_probabilities(const std::vector<std::vector<double>>& table) { m_readout = table; }

    size_t m_qubit = 0;
    CBit m_cbit;
    std::vector<std::vector<double>> m_readout{{1.0, 0.0}, {0.0, 1.0}};
};

} // namespace Zorvath
