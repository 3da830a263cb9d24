#pragma once
// Places the DAG's logical qubits on the chip's physical qubits and makes every two-qubit
// gate act on a coupled pair: either by rewriting the gates through a complete layout, or
// by independent randomised SWAP-routing trials of which the one with the fewest
// two-qubit gates is kept. Idle without topology qubits.
#include <cstdint>
#include <set>
#include <unordered_map>
#include <vector>

#include "Transpiler/RoutingMetrics.hpp"
#include "Transpiler/TranspilationPass.hpp"

namespace Zorvath {

class RoutingPass;

// Shared read-only data of the trials of one run.
struct RoutingTrialContext {
    const ResolvedExecutionOptions& options;
    const std::unordered_map<int, int>& initial_mapping;
    const RoutingPass& pass;
    const std::vector<QGate>& gates;
    const IndexLists& gate_qubits;
    const std::vector<size_t>& circuit_qubits;
    const std::vector<int>& spare_ids;
    const std::set<size_t>& one_qubit_indices;
    const ChipTopology& topology;
    const std::string& method;
    const TranspilationParameter& param;
    std::vector<RoutingTrialResult>& results;
    const RoutingPlan* plan = nullptr; // of the gates and method, shared by the trials
};

class RoutingPass : public TranspilationPass {
public:
    RoutingPass(std::string name, int level) : TranspilationPass(std::move(name), level) { }

    DAGQCircuit operate(const QCircuit& circuit, const TranspilationParameter& param) override;
    void run(DAGQCircuit& dag, const TranspilationParameter& param) override;

    // The k-th circuit qubit on the k-th qubit of the topology path.
    static std::unordered_map<int, int> make_initial_mapping(const std::vector<size_t>& circuit_qubits,
                                                             const std::vector<size_t>& topology_path);
    // Seed of trial i: SplitMix64 of (seed + golden-ratio increment + i).
    static std::uint64_t trial_seed(std::uint64_t seed, std::uint64_t trial);
    // Item i of the trial loop.
    static void route_trial(const RoutingTrialContext& context, std::uint64_t trial);

    bool m_skip = false; // never set in this system; when true run() does nothing

private:
    void apply_mapping(DAGQCircuit& dag, const std::vector<QGate>& gates, const ChipTopology& topology) const;
    // The routing path of run() up to the choice of the kept trial; the DAG is read for its
    // mapping only.
    void route(const DAGQCircuit& dag, const TranspilationParameter& param, const std::vector<QGate>& gates,
               std::vector<RoutingTrialResult>& results, std::size_t& best);
};

} // namespace Zorvath
