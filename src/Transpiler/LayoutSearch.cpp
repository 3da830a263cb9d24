/*
 * Finds a placement that puts each interacting pair of logical qubits on physical qubits that are
 * coupled or within a hop limit. The gates are reduced to an interaction graph, which is matched
 * against the chip's own coupling graph first and then against graphs widened by doubling the
 * limit. The first match wins, so tighter placements are preferred.
 */
#include "Transpiler/LayoutSearch.hpp"

#include <climits>

namespace Zorvath {

InteractionGraph DefaultLayoutSearch::interaction_graph(const std::vector<QGate>& gates)
{
    size_t highest = 0;
    bool any = false;
    for (const QGate& g : gates)
        for (size_t q : g.qubits()) {
            highest = std::max(highest, q);
            any = true;
        }
    // Indices that no gate uses still get an empty set: a lone CNOT(0, 3) gives four entries, with
    // 1 and 2 empty.
    InteractionGraph graph(any ? highest + 1 : 0);
    for (const QGate& g : gates) {
        if (g.qubits_num() != 2)
            continue;
        const std::vector<size_t> qs = g.qubits();
        graph[qs[0]].insert(int(qs[1]));
        graph[qs[1]].insert(int(qs[0]));
    }
    return graph;
}

ChipTopology DefaultLayoutSearch::relaxed_graph(const ChipTopology& topology, int t)
{
    ChipTopology relaxed;
    relaxed.adjacency.assign(topology.index_count(), {});
    const size_t rows = std::min(topology.distances.size(), relaxed.adjacency.size());
    for (size_t i = 0; i < rows; ++i)
        for (size_t j = i + 1; j < rows && j < topology.distances[i].size(); ++j) {
            const int d = topology.distances[i][j];
            // The unreachable marker is tested apart from the limit, so such a pair stays unjoined
            // for any t.
            if (d == kUnreachable || d > t)
                continue;
            relaxed.adjacency[i].push_back(int(j));
            relaxed.adjacency[j].push_back(int(i));
        }
    return relaxed;
}

std::unordered_map<int, int> DefaultLayoutSearch::search(const DAGQCircuit& dag)
{
    const std::vector<QGate> gates = dag.get_gates();
    bool has_pair = false;
    for (const QGate& g : gates) {
        for (size_t q : g.qubits())
            if (q > size_t(INT_MAX))
                return {}; // cannot be a key of an int mapping
        has_pair = has_pair || g.qubits_num() == 2;
    }
    if (!has_pair)
        return {};
    const InteractionGraph graph = interaction_graph(gates);
    // The wide type lets t double past the largest int without overflow.
    for (long long t = 1; t <= max_distance; t *= 2) {
        std::optional<std::unordered_map<int, int>> found;
        if (t == 1) {
            found = m_topology.find_embedding(graph);
        } else {
            ChipTopology relaxed = relaxed_graph(m_topology, int(t));
            found = relaxed.find_embedding(graph);
        }
        if (found)
            return *found;
    }
    return {};
}

} // namespace Zorvath
