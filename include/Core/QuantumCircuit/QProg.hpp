#pragma once
// The executable program: gates, circuits, noise operations, measurements and nested
// programs, with classical control as branch (qif) and loop (qwhile) programs.
#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "Core/QuantumCircuit/QCircuit.hpp"
#include "Core/QuantumCircuit/QGate.hpp"
#include "Core/QuantumCircuit/QuantumRegister.hpp"

namespace Zorvath {

// Holds when it is unconditional or every listed classical bit reads 1.
struct CBitConditionExpression {
    std::vector<size_t> cbits;
    bool unconditional = false;
    std::uint64_t id = 0; // unique among the branches of one program
};

struct BranchInfo {
    std::vector<CBitConditionExpression> branch_exps; // condition i guards operation i
    std::optional<std::unordered_set<size_t>> used_ids; // present while branches are added
};

// Noise operation: Kraus operators (flattened square matrices of dimension 2^k) on k qubits.
struct KarusOperation {
    std::vector<size_t> qubits;
    std::vector<std::vector<std::complex<double>>> kraus_ops;
};

class QProg;

using QProgNode = std::variant<QGate, QCircuit, KarusOperation, QMeasure, QProg>;

class QProg {
public:
    enum Kind : std::int32_t { BRANCH = 0, LOOP = 1, PLAIN = 3 };

    QProg();
    explicit QProg(const QCircuit& circuit);
    QProg(const QProg&) = default;
    QProg& operator=(const QProg&) = default;
    QProg(QProg&&) = default;
    QProg& operator=(QProg&&) = default;
    ~QProg() = default;

    QProg& operator<<(QGate&& gate);
    QProg& operator<<(const QGate& gate);
    QProg& operator<<(const QCircuit& circuit);
    QProg& operator<<(const KarusOperation& op);
    QProg& operator<<(const QMeasure& measure);
    // A nested program; carries has_control_flow over from it.
    QProg& operator<<(const QProg& prog);
    // Any node by its alternative; an empty variant raises std::bad_variant_access.
    QProg& operator<<(const QProgNode& node);

    // Used qubits in first-use order / size of the cache (highest used qubit + 1). They
    // refresh the cache incrementally, so they write even through a const program.
    std::vector<size_t> qubits() const;
    size_t qubits_num() const;
    void update_used_qubits() const;

    // Every gate of the program, bodies of branch and loop programs included.
    std::vector<QGate> gate_operations(bool two_qubit_only = false) const;
    // Circuits expanded into gates, plain programs inlined, branch/loop programs kept as
    // one node holding their flattened form.
    std::vector<QProgNode> flatten() const;
    QProg flattened() const;
    // The operation list as the simulators execute it.
    std::vector<QProgNode> expanded_operations() const;
    // Top-level measurement nodes, in order.
    std::vector<QProgNode> measure_operations() const;
    // A new circuit holding every gate of gate_operations().
    QCircuit to_circuit() const;

    // Removes all operations and resets the cache; kind, branch data and name stay.
    void clear();

    static QProg make_branch_program();
    void add_condition_branch(const CBitConditionExpression& condition, const QProg& body);
    void finished_branch();
    std::vector<CBitConditionExpression>& branch_exps();
    const std::vector<CBitConditionExpression>& branch_exps() const;
    static QProg make_loop_program(const CBitConditionExpression& condition, QProg body);

    // Block fusion into gates of at most n qubits (defined with the fusion code).
    QProg collect_nq_blocks(int n) const;
    QGate fuse_block(const std::vector<QGate>& gates, std::vector<size_t>& qubits) const;

    const std::string& name() const { return m_name; }
    std::int32_t kind() const { return m_kind; }
    const std::vector<QProgNode>& operations() const { return m_operations; }

    mutable QuantumRegister m_used_qubits;
    std::vector<std::uint64_t> m_aux_list_1; // copied with the program, never interpreted
    std::vector<std::uint64_t> m_aux_list_2;
    bool m_aux_flag_1 = true;
    bool m_aux_flag_2 = false;
    std::vector<QProgNode> m_operations;
    std::string m_name;
    std::uint64_t m_aux_word = 0;
    std::int32_t m_kind = PLAIN;
    std::optional<BranchInfo> m_branch_info;
    std::optional<CBitConditionExpression> m_while_condition;
    bool m_has_control_flow = false;

private:
    QProg(bool reserve);
    void appended();
};

} // namespace Zorvath
