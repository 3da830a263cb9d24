/*
 * Turns a list of couplings into hop distances, neighbour lists and a walk of the largest
 * component, searches for a placement that puts every interaction on a coupled pair, and looks up
 * calibrated error rates. The constructor fills only the edges and the qubit set. Distances and
 * adjacency are sized from the highest qubit in that set, while the component walk and the
 * placement search read the adjacency, so it has to be built before either of them. Error lookup
 * uses the calibration maps alone.
 */
#include "Transpiler/ChipTopology.hpp"

#include <algorithm>
#include <bitset>
#include <chrono>
#include <cmath>
#include <deque>
#include <stdexcept>
#include <string>

#include "Transpiler/IndexLimits.hpp"

namespace Zorvath {

namespace {

bool is_coupling(const std::vector<int>& e) { return e.size() >= 2; }

std::int64_t system_ticks_now()
{
    using ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    return std::chrono::duration_cast<ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

constexpr std::int64_t kEmbeddingBudgetTicks = 20000; // 2 ms
constexpr size_t kEmbeddingIndexLimit = 2048;

// Backtracking over the interacting logical qubits. A physical index is marked in m_used exactly
// while m_assigned gives it to a logical qubit, which keeps placements distinct. The topology and
// the interaction graph are held by reference and must outlive the search.
class EmbeddingSearch {
public:
    EmbeddingSearch(const ChipTopology& topology, const InteractionGraph& interactions, std::int64_t start) :
        m_adjacency(topology.adjacency), m_interactions(interactions), m_start(start)
    {
        for (size_t c = 0; c < interactions.size(); ++c)
            if (!interactions[c].empty())
                m_logical.push_back(int(c));
        m_assigned.assign(interactions.size(), -1);
    }

    // Places the logical qubit at this depth, then recurses for the rest. An empty optional means
    // a dead end or an expired budget, and callers treat both alike: after expiry the pending
    // levels still try their remaining candidates, but each deeper call returns at the clock
    // check.
    std::optional<std::unordered_map<int, int>> step(size_t depth)
    {
        if (system_ticks_now() - m_start >= kEmbeddingBudgetTicks)
            return std::nullopt;
        if (depth == m_logical.size()) {
            std::unordered_map<int, int> placement;
            for (int c : m_logical)
                placement[c] = m_assigned[size_t(c)];
            return placement;
        }
        // Logical qubits are placed in ascending order, so the next one is m_logical[depth].
        const int c = m_logical[depth];
        const std::set<int>& partners = m_interactions[size_t(c)];
        for (size_t i = 0; i < m_adjacency.size(); ++i) {
            if (i < kEmbeddingIndexLimit && m_used.test(i))
                continue;
            if (!feasible(i, partners))
                continue;
            if (i >= kEmbeddingIndexLimit)
                throw std::out_of_range("invalid bitset position");
            m_assigned[size_t(c)] = int(i);
            m_used.set(i, true);
            std::optional<std::unordered_map<int, int>> found = step(depth + 1);
            if (found)
                return found;
            // Both marks are undone before the next candidate, or this physical qubit would stay
            // blocked for the rest of the search.
            m_assigned[size_t(c)] = -1;
            m_used.reset(i);
        }
        return std::nullopt;
    }

private:
    // Checks a candidate only against partners that already have a place. A partner still at -1 is
    // skipped because the pair is tested from the other side when that partner is placed, which
    // relies on the interaction graph listing each pair in both directions.
    bool feasible(size_t i, const std::set<int>& partners) const
    {
        const std::vector<int>& neighbours = m_adjacency[i];
        if (neighbours.size() < partners.size())
            return false;
        for (int p : partners) {
            const int placed = size_t(p) < m_assigned.size() ? m_assigned[size_t(p)] : -1;
            if (placed < 0)
                continue;
            if (std::find(neighbours.begin(), neighbours.end(), placed) == neighbours.end())
                return false;
        }
        return true;
    }

    const std::vector<std::vector<int>>& m_adjacency;
    const InteractionGraph& m_interactions;
    std::int64_t m_start;
    std::vector<int> m_logical;
    std::vector<int> m_assigned;
    std::bitset<kEmbeddingIndexLimit> m_used;
};

} // namespace

void ChipTopology::check_edges(const std::vector<std::vector<int>>& edge_list)
{
    std::set<int> chip;
    for (size_t i = 0; i < edge_list.size(); ++i) {
        const std::vector<int>& e = edge_list[i];
        std::string text = "(";
        for (size_t j = 0; j < e.size(); ++j)
            text += (j ? "," : "") + std::to_string(e[j]);
        text += ")";
        // Exactly two entries: a third would be ignored by every table built from the edge.
        if (e.size() != 2)
            throw std::runtime_error("ChipTopology: edge needs two physical qubits. edge_index=" + std::to_string(i) +
                                     ", edge=" + text + ".");
        if (e[0] < 0 || e[1] < 0)
            throw std::runtime_error("ChipTopology: negative physical qubit in the edge list.");
        if (e[0] == e[1])
            throw std::runtime_error("ChipTopology: edge needs two different physical qubits. edge_index=" +
                                     std::to_string(i) + ", edge=" + text + ".");
        chip.insert(e[0]);
        chip.insert(e[1]);
    }
    if (!chip.empty())
        check_chip_index_cost(chip.size(), size_t(*chip.rbegin()));
}

ChipTopology::ChipTopology(const std::vector<std::vector<int>>& edge_list) : edges(edge_list)
{
    // Has to come first: the loop reads two entries per edge without testing the size, and the
    // table builders cast the endpoints to unsigned positions.
    check_edges(edges);
    for (const std::vector<int>& e : edges) {
        qubits.insert(e[0]);
        qubits.insert(e[1]);
    }
}

void ChipTopology::build_derived_tables()
{
    compute_distances();
    build_adjacency();
    build_topology_path();
}

void ChipTopology::compute_distances()
{
    // Rows cover gaps in the numbering too: edges (0,1) and (3,4) give n = 5, and row 2 ends with
    // 0 at itself and kUnreachable elsewhere. Each endpoint must be in `qubits`, or it would index
    // past the tables.
    const size_t n = index_count();
    // Unit weights: breadth-first search gives the shortest-path hop counts.
    std::vector<std::vector<int>> neighbours(n);
    for (const std::vector<int>& e : edges) {
        if (!is_coupling(e))
            continue;
        neighbours[size_t(e[0])].push_back(e[1]);
        neighbours[size_t(e[1])].push_back(e[0]);
    }
    distances.assign(n, std::vector<int>(n, kUnreachable));
    std::deque<int> queue;
    for (size_t s = 0; s < n; ++s) {
        std::vector<int>& d = distances[s];
        d[s] = 0;
        queue.assign(1, int(s));
        while (!queue.empty()) {
            const int u = queue.front();
            queue.pop_front();
            for (int v : neighbours[size_t(u)])
                if (d[size_t(v)] == kUnreachable) {
                    d[size_t(v)] = d[size_t(u)] + 1;
                    queue.push_back(v);
                }
        }
    }
}

void ChipTopology::build_adjacency()
{
    adjacency.assign(index_count(), {});
    for (const std::vector<int>& e : edges) {
        if (!is_coupling(e))
            continue;
        adjacency[size_t(e[0])].push_back(e[1]);
        adjacency[size_t(e[1])].push_back(e[0]);
    }
}

// With edges (0,1), (0,2), (1,3) the walk from 0 goes to 1, then 3, then back to 2, giving 0, 1,
// 3, 2. Neighbours in the path are therefore not always coupled, as 3 and 2 show.
void ChipTopology::build_topology_path()
{
    const size_t n = adjacency.size();
    std::vector<bool> visited(n, false);
    topology_path.clear();
    std::vector<size_t> component;
    // Explicit stack of (node, next adjacency position): the preorder of the recursive walk.
    std::vector<std::pair<size_t, size_t>> stack;
    for (size_t i = 0; i < n; ++i) {
        if (visited[i])
            continue;
        component.clear();
        visited[i] = true;
        component.push_back(i);
        stack.assign(1, {i, 0});
        while (!stack.empty()) {
            // These are references into the stack, and emplace_back below may move its storage, so
            // the position is advanced and the neighbour copied out before anything is pushed.
            auto& [node, next] = stack.back();
            if (next == adjacency[node].size()) {
                stack.pop_back();
                continue;
            }
            const size_t v = size_t(adjacency[node][next++]);
            if (visited[v])
                continue;
            visited[v] = true;
            component.push_back(v);
            stack.emplace_back(v, 0);
        }
        if (component.size() > topology_path.size())
            topology_path = component;
    }
}

std::optional<std::unordered_map<int, int>> ChipTopology::find_embedding(const InteractionGraph& interactions)
{
    search_start = system_ticks_now();
    EmbeddingSearch search(*this, interactions, search_start);
    return search.step(0);
}

GateErrorLookup ChipCalibration::gate_error(GateType type, const std::vector<size_t>& qubits) const
{
    GateErrorLookup none;
    for (size_t q : qubits)
        if (q > size_t(2147483647))
            return none;
    auto validated = [](double value, int source) {
        GateErrorLookup r;
        if (std::isfinite(value) && value >= 0.0 && value <= 1.0) {
            r.value = value;
            r.valid = true;
            r.source = source;
        }
        return r;
    };
    std::vector<int> list(qubits.begin(), qubits.end());
    // An entry found here settles the lookup even when its value is out of range: the result is
    // then invalid with source 3, and neither the pair entry nor the median is tried. Qubit order
    // counts, so (0, 1) and (1, 0) are different keys.
    const auto exact = gate_errors.find({int(type), list});
    if (exact != gate_errors.end())
        return validated(exact->second, 0);
    if (list.size() == 1) {
        const auto it = single_qubit_errors.find(list[0]);
        if (it != single_qubit_errors.end())
            return validated(it->second, 1);
    } else if (list.size() == 2) {
        // Pairs are keyed low index first, so both directions of a gate share one value: qubits
        // (5, 2) look up (2, 5).
        const auto it = two_qubit_errors.find({std::min(list[0], list[1]), std::max(list[0], list[1])});
        if (it != two_qubit_errors.end())
            return validated(it->second, 1);
    }
    std::vector<double> values;
    // Only the number of qubits is compared, so the median mixes gate types. Dropping NaN also
    // matters for the sort, whose ordering NaN would break.
    for (const auto& entry : gate_errors) {
        const double v = entry.second;
        if (entry.first.second.size() == list.size() && std::isfinite(v) && v >= 0.0 && v <= 1.0)
            values.push_back(v);
    }
    if (values.empty())
        return none;
    std::sort(values.begin(), values.end());
    const size_t m = values.size();
    GateErrorLookup r;
    // Values 0.01, 0.02, 0.04 and 0.08 give m = 4 and (0.02 + 0.04) / 2 = 0.03; with the first
    // three alone, m = 3 picks 0.02.
    r.value = m % 2 ? values[m / 2] : (values[m / 2 - 1] + values[m / 2]) / 2;
    r.valid = true;
    r.source = 2;
    return r;
}

} // namespace Zorvath
