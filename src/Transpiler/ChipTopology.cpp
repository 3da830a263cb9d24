// Placeholder by the transpiler core; the routing/layout work replaces the builders.
#include "Transpiler/ChipTopology.hpp"

#include <algorithm>
#include <climits>
#include <deque>
#include <functional>

namespace Zorvath {

ChipTopology::ChipTopology(const std::vector<std::vector<int>>& edge_list) : edges(edge_list)
{
    for (const std::vector<int>& e : edges)
        for (size_t k = 0; k < e.size() && k < 2; ++k)
            qubits.insert(e[k]);
}

void ChipTopology::build_derived_tables()
{
    const int n = qubits.empty() ? 0 : *qubits.rbegin() + 1;
    adjacency.assign(size_t(n), {});
    for (const std::vector<int>& e : edges) {
        if (e.size() < 2)
            continue;
        adjacency[size_t(e[0])].push_back(e[1]);
        adjacency[size_t(e[1])].push_back(e[0]);
    }
    distances.assign(size_t(n), std::vector<int>(size_t(n), INT_MAX));
    for (int s = 0; s < n; ++s) {
        std::vector<int>& d = distances[size_t(s)];
        d[size_t(s)] = 0;
        std::deque<int> queue{s};
        while (!queue.empty()) {
            const int u = queue.front();
            queue.pop_front();
            for (int v : adjacency[size_t(u)])
                if (d[size_t(v)] == INT_MAX) {
                    d[size_t(v)] = d[size_t(u)] + 1;
                    queue.push_back(v);
                }
        }
    }
    topology_path.clear();
    std::vector<bool> seen(size_t(n), false);
    for (int q : qubits) {
        if (seen[size_t(q)])
            continue;
        std::vector<size_t> order;
        std::function<void(int)> dfs = [&](int u) {
            seen[size_t(u)] = true;
            order.push_back(size_t(u));
            for (int v : adjacency[size_t(u)])
                if (!seen[size_t(v)])
                    dfs(v);
        };
        dfs(q);
        if (order.size() > topology_path.size())
            topology_path = order;
    }
}

} // namespace Zorvath
