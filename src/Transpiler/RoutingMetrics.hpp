#pragma once
// Summary of one routing trial, the order in which trials rank, and the calibrated
// log-fidelity of a gate list.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "Core/QuantumCircuit/QGate.hpp"
#include "Transpiler/ChipTopology.hpp"
#include "Transpiler/DAGQCircuit.hpp"
#include "Transpiler/SwapRouter.hpp"

namespace Zorvath {

struct RoutingTrialSummary {
    std::uint64_t two_qubit_gate_count = 0;
    std::uint64_t depth = 0;
    double calibrated_log_fidelity = 0.0;
    bool log_fidelity_valid = false;
};

struct RoutingTrialResult {
    DAGQCircuit dag;
    RoutedGates routed; // the trial's gates; the DAG is built from them for the trial kept
    std::unordered_map<int, int> mapping;
    RoutingTrialSummary summary;
    std::uint64_t trial_index = 0;
    bool completed = false;
};

struct CalibratedLogFidelity {
    double sum = 0.0;
    bool valid = true;
    std::uint64_t exact_count = 0;
    std::uint64_t derived_count = 0;
    std::uint64_t missing_count = 0;
};

// Sum of log(1 - error) over the gates; a gate without a usable error makes it not valid.
CalibratedLogFidelity calibrated_log_fidelity(const std::vector<QGate>& gates, const ChipCalibration& calibration);

// Two-qubit gates (inserted SWAPs included, barriers and measurements not), depth of the
// DAG's edge graph, and the log-fidelity of the two-qubit gates.
RoutingTrialSummary summarize_trial(const DAGQCircuit& dag, const ChipCalibration& calibration);

// Fewer two-qubit gates first, then the lower trial index.
bool better_trial(const RoutingTrialResult& x, const RoutingTrialResult& y);

} // namespace Zorvath
