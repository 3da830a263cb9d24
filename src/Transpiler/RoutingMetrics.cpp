/*
 * Scores routed circuits by adding up log(1 - error) from the calibration and counting two-qubit
 * gates, and ranks two trials by that count alone, with depth and fidelity only reported.
 */
#include "Transpiler/RoutingMetrics.hpp"

#include <cmath>

namespace Zorvath {

CalibratedLogFidelity calibrated_log_fidelity(const std::vector<QGate>& gates, const ChipCalibration& calibration)
{
    CalibratedLogFidelity result;
    for (const QGate& g : gates) {
        const GateErrorLookup e = calibration.gate_error(g.gate_type(), g.qubits());
        // A gate without a usable error adds nothing to the sum but marks it invalid; the loop
        // goes on so that the counts cover the whole list.
        if (!e.valid) {
            ++result.missing_count;
            result.valid = false;
            continue;
        }
        // log1p stays accurate for small errors. Two gates with error 0.01 sum to about -0.0201,
        // the log of 0.9801.
        result.sum += std::log1p(-e.value);
        if (e.source == 0)
            ++result.exact_count;
        else
            ++result.derived_count;
    }
    return result;
}

RoutingTrialSummary summarize_trial(const DAGQCircuit& dag, const ChipCalibration& calibration)
{
    RoutingTrialSummary summary;
    CalibratedLogFidelity fidelity;
    const bool calibrated = calibration.has_data();
    for (const DAGVertex& v : dag.m_vertices) {
        const QGate& g = v.gate;
        // The comparison relies on the enum placing non-gate operations from BARRIER upward.
        if (int(g.gate_type()) >= int(GateType::BARRIER) || g.qubits_num() != 2)
            continue;
        ++summary.two_qubit_gate_count;
        if (!calibrated) {
            // No table holds an entry: every lookup misses.
            ++fidelity.missing_count;
            fidelity.valid = false;
            continue;
        }
        const GateErrorLookup e = calibration.gate_error(g.gate_type(), g.qubits());
        if (!e.valid) {
            ++fidelity.missing_count;
            fidelity.valid = false;
            continue;
        }
        fidelity.sum += std::log1p(-e.value);
    }
    // The routed DAG is assembled without edges; its depth is that of the rebuilt edge graph.
    summary.depth = dag.built_depth();
    summary.calibrated_log_fidelity = fidelity.sum;
    summary.log_fidelity_valid = fidelity.valid;
    return summary;
}

bool better_trial(const RoutingTrialResult& x, const RoutingTrialResult& y)
{
    // Equal counts fall back to the index, so the winner does not depend on which thread finished
    // first.
    if (x.summary.two_qubit_gate_count != y.summary.two_qubit_gate_count)
        return x.summary.two_qubit_gate_count < y.summary.two_qubit_gate_count;
    return x.trial_index < y.trial_index;
}

} // namespace Zorvath
