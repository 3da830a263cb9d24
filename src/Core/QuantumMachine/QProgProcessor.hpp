#pragma once
// The walk that every consumer of a program shares: dispatch of program nodes, the
// dagger flag and control stack of enclosing circuits, qif/qwhile control flow and the
// analysis that decides whether all measurements can be deferred to the end of a pass.
#include <cstddef>
#include <vector>

#include "Core/QuantumCircuit/QCircuit.hpp"
#include "Core/QuantumCircuit/QGate.hpp"
#include "Core/QuantumCircuit/QProg.hpp"

namespace Zorvath {

class QProgProcessor {
public:
    // A qwhile body runs at most this many times.
    static constexpr size_t max_loop_times = 10000;

    virtual void process_gate(const QGate& gate) = 0;
    // Base version: "must be implemented by subclass."
    virtual void process_karus(const KarusOperation& op);
    virtual void process_measure(const QMeasure& measure) = 0;
    // Applies every gate of the circuit in its flattened order, each with its own dagger
    // flag and controls (nested circuits and dagger runs resolved).
    virtual void process_circuit(const QCircuit& circuit);
    // Values of classical bits for qif/qwhile; base version: "must be implemented by subclass."
    virtual std::vector<bool> get_cbit_vals(const std::vector<size_t>& cbits);

    // Measure-at-end analysis: visits `ops` while measure_at_end holds and clears it when
    // a gate touches a qubit measured before. Kraus operations are refused ("invalid node.").
    void pre_process_operations(const std::vector<QProgNode>& ops);
    // Plain program: its expanded operations in order; qif/qwhile: their semantics.
    void execute_control_flow(const QProg& prog);
    void execute_qif(const QProg& prog);
    void execute_qwhile(const QProg& prog);
    void walk_operations(const std::vector<QProgNode>& ops, bool backwards);
    // One node by its alternative; an empty node raises std::bad_variant_access.
    void dispatch(const QProgNode& node);

    void set_measure_at_end(bool v) { measure_at_end = v; }
    bool is_measure_at_end() const { return measure_at_end; }
    // Deferred measurement: a later measurement into the same bit replaces the qubit.
    void record_measure(const QMeasure& measure);
    // Start of a pass: no dagger, no controls, measure_at_end true, no deferred measurements.
    void reset_processor();

    bool dagger = false;
    std::vector<size_t> control_stack;
    bool measure_at_end = false;
    std::vector<size_t> measured_qubits;
    std::vector<size_t> measured_cbits;

protected:
    QProgProcessor() = default;
    QProgProcessor(const QProgProcessor&) = default;
    QProgProcessor& operator=(const QProgProcessor&) = default;
    // Executors are destroyed through their concrete type.
    ~QProgProcessor() = default;

private:
    void analyse_gate(const QGate& gate);
};

} // namespace Zorvath
