#include "Transpiler/RoutingMetrics.hpp"

#include <cmath>

namespace Zorvath {

CalibratedLogFidelity calibrated_log_fidelity(const std::vector<QGate>& gates, const ChipCalibration& calibration)
{
    CalibratedLogFidelity result;
    for (const QGate& g : gates) {
        const GateErrorLookup e = calibration.gate_error(g.gate_type(), g.qubits());
        if (!e.valid) {
            ++result.missing_count;
            result.valid = false;
            continue;
        }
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
    std::vector<QGate> two_qubit;
    for (const QGate& g : dag.get_gates())
        if (int(g.gate_type()) < int(GateType::BARRIER) && g.qubits_num() == 2)
            two_qubit.push_back(g);
    summary.two_qubit_gate_count = two_qubit.size();
    // The routed DAG is assembled without edges; its depth is that of the rebuilt edge graph.
    DAGQCircuit built(dag);
    built.build();
    summary.depth = built.depth();
    const CalibratedLogFidelity fidelity = calibrated_log_fidelity(two_qubit, calibration);
    summary.calibrated_log_fidelity = fidelity.sum;
    summary.log_fidelity_valid = fidelity.valid;
    return summary;
}

bool better_trial(const RoutingTrialResult& x, const RoutingTrialResult& y)
{
    if (x.summary.two_qubit_gate_count != y.summary.two_qubit_gate_count)
        return x.summary.two_qubit_gate_count < y.summary.two_qubit_gate_count;
    return x.trial_index < y.trial_index;
}

} // namespace Zorvath
