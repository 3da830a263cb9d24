#pragma once
// Chip coupling graph and calibration tables carried by the pass context.
// Placeholder by the transpiler core: the routing/layout work owns this file and replaces
// the derived-table builders (ChipTopology.cpp) and adds the calibration lookups.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Zorvath {

struct ChipTopology {
    ChipTopology() = default;
    // Copies the edges and collects both endpoints of every edge; no derived tables.
    explicit ChipTopology(const std::vector<std::vector<int>>& edge_list);

    // adjacency, distances, topology_path, in that order.
    void build_derived_tables();

    std::vector<std::vector<int>> adjacency;
    std::set<int> qubits;
    std::vector<std::vector<int>> edges;
    std::vector<std::vector<int>> distances; // 2147483647: unreachable
    std::vector<size_t> topology_path;
    std::int64_t search_start = 0;
};

struct ChipCalibration {
    std::unordered_map<int, double> single_qubit_errors;
    std::unordered_map<int, double> measurement_errors;
    std::map<std::pair<int, int>, double> two_qubit_errors;
    std::map<std::pair<int, std::vector<int>>, double> gate_errors;

    bool has_data() const
    {
        return !single_qubit_errors.empty() || !measurement_errors.empty() || !two_qubit_errors.empty() ||
               !gate_errors.empty();
    }
};

} // namespace Zorvath
