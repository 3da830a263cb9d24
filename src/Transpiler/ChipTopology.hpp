#pragma once
// Chip coupling graph and calibration tables carried by the pass context.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Core/QuantumCircuit/GateType.hpp"

namespace Zorvath {

// Hop distance of two physical qubits that no path joins.
constexpr int kUnreachable = 2147483647;

// Logical qubit c -> the logical qubits sharing a two-qubit gate with c.
using InteractionGraph = std::vector<std::set<int>>;

struct ChipTopology {
    ChipTopology() = default;
    // Copies the edges and collects both endpoints of every edge; no derived tables. The edge
    // list is checked first (check_edges).
    explicit ChipTopology(const std::vector<std::vector<int>>& edge_list);

    // Refuses (std::runtime_error, naming the edge) an edge of other than two entries, a
    // negative index or an edge from a qubit to itself, and a highest index whose distance table would be out of proportion
    // to the number of chip qubits or to the memory present.
    static void check_edges(const std::vector<std::vector<int>>& edge_list);

    // compute_distances, build_adjacency, build_topology_path, in that order.
    void build_derived_tables();
    // All-pairs hop counts over the edges (kUnreachable across components, 0 on the diagonal).
    void compute_distances();
    // One list per index 0..N-1; per edge (u, v) in order: v onto u's list, then u onto v's.
    void build_adjacency();
    // The largest connected component in depth-first preorder (first found wins ties).
    void build_topology_path();

    std::vector<int> physical_qubits() const { return std::vector<int>(qubits.begin(), qubits.end()); }
    // Highest physical index plus one (0 without qubits).
    size_t index_count() const { return qubits.empty() ? 0 : size_t(*qubits.rbegin()) + 1; }

    // First placement (logical qubits ascending, physical candidates ascending) of the
    // interacting logical qubits on distinct physical qubits with every interaction on a
    // coupled pair; nothing when none exists or the 2 ms budget runs out. Reads only
    // `adjacency`; writes `search_start`. Logical qubits without interactions are not placed.
    std::optional<std::unordered_map<int, int>> find_embedding(const InteractionGraph& interactions);

    std::vector<std::vector<int>> adjacency;
    std::set<int> qubits;
    std::vector<std::vector<int>> edges;
    std::vector<std::vector<int>> distances; // kUnreachable: no path
    std::vector<size_t> topology_path;
    std::int64_t search_start = 0; // system clock, 100-ns ticks since 1970-01-01
};

// An error rate looked up in the calibration. source: 0 exact gate entry, 1 one-qubit or
// pair entry, 2 median of the gate entries of the same arity, 3 no usable value.
struct GateErrorLookup {
    double value = 0.0;
    bool valid = false;
    int source = 3;
};

struct ChipCalibration {
    std::unordered_map<int, double> single_qubit_errors;
    std::unordered_map<int, double> measurement_errors;
    std::map<std::pair<int, int>, double> two_qubit_errors; // (lower, higher)
    std::map<std::pair<int, std::vector<int>>, double> gate_errors; // (type, qubits in gate order)

    bool has_data() const
    {
        return !single_qubit_errors.empty() || !measurement_errors.empty() || !two_qubit_errors.empty() ||
            !gate_errors.empty();
    }

    // Exact (type, qubits) entry first, then the qubit or pair entry, then the median of the
    // finite gate entries in [0, 1] with as many qubits; values outside [0, 1] are not valid.
    GateErrorLookup gate_error(GateType type, const std::vector<size_t>& qubits) const;
};

} // namespace Zorvath
