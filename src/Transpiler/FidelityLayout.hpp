#pragma once
// Fidelity layout search: the placement of the circuit's logical qubits that minimises an
// error cost estimated from the calibration, over a bounded number of connected candidate
// regions and a bounded number of best-first placements inside each.
#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Transpiler/TranspilationPass.hpp"

namespace Zorvath {

struct FidelityLayoutOptions {
    std::uint64_t max_candidate_regions = 32;
    std::uint64_t max_mappings_per_region = 256;
    double extra_hop_cost = 1.0;
    double non_adjacent_penalty = 1000.0;
};

struct GateUsage {
    std::unordered_map<int, std::uint64_t> single_qubit_gate_counts;
    std::unordered_map<int, std::uint64_t> measurement_counts;
    std::map<std::pair<int, int>, std::uint64_t> pair_gate_counts; // (lower, higher)
    std::set<int> used_qubits;
};

class FidelityLayoutSearch {
public:
    FidelityLayoutSearch(const TranspilationParameter& param, FidelityLayoutOptions options);

    // Cheapest complete placement found; empty when none has a finite cost.
    std::unordered_map<int, int> search(const DAGQCircuit& dag) const;

    static GateUsage gate_usage(const std::vector<QGate>& gates);
    // Connected regions of k topology qubits grown from the best pairs, then the best qubits.
    std::vector<std::vector<int>> candidate_regions(size_t k) const;
    std::vector<int> grow_region(const std::vector<int>& seeds, size_t k) const;
    // The first placements of the used qubits on the region, best-first.
    std::vector<std::unordered_map<int, int>> enumerate_mappings(const GateUsage& usage,
                                                                 const std::vector<int>& region) const;
    double total_cost(const GateUsage& usage, const std::unordered_map<int, int>& mapping) const;

    double single_error(int p) const;
    double measurement_error(int p) const;
    double pair_error(int p, int r) const;
    double pair_cost(int p, int r) const;

private:
    double placement_cost(const GateUsage& usage, int a, int p, const std::unordered_map<int, int>& partial) const;

    const TranspilationParameter& m_param;
    FidelityLayoutOptions m_options;
    std::vector<std::vector<int>> m_distances;
    double m_mean_single = 0.0;
    double m_mean_measurement = 0.0;
    double m_mean_pair = 0.0;
};

} // namespace Zorvath
