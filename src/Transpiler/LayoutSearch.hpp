#pragma once
// Default layout search: an exact embedding of the circuit's two-qubit interaction graph
// into the coupling graph, optionally widened to pairs within a larger hop distance.
#include <unordered_map>
#include <utility>
#include <vector>

#include "Transpiler/ChipTopology.hpp"
#include "Transpiler/DAGQCircuit.hpp"

namespace Zorvath {

class DefaultLayoutSearch {
public:
    // Thresholds 1, 2, 4, ... up to max_distance are tried in turn.
    DefaultLayoutSearch(ChipTopology topology, int max_distance) :
        max_distance(max_distance), m_topology(std::move(topology))
    {
    }

    // Logical -> physical placement of every qubit with a two-qubit gate; empty when the
    // circuit has none or no threshold up to max_distance admits an embedding.
    std::unordered_map<int, int> search(const DAGQCircuit& dag);

    // Interaction graph of the gates with exactly two qubits, one set per qubit 0..max.
    static InteractionGraph interaction_graph(const std::vector<QGate>& gates);
    // Only adjacency filled: i and j joined when their hop distance is at most t.
    static ChipTopology relaxed_graph(const ChipTopology& topology, int t);

    int max_distance = 1;

private:
    ChipTopology m_topology; // own copy: the embedding search writes its start time
};

} // namespace Zorvath
