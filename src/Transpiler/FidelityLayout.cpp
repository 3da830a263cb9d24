/*
 * Chooses physical qubits for a circuit's logical qubits by estimated error. search counts the
 * gates per qubit and pair, grows connected regions of the chip around the qubits and pairs with
 * the lowest error, tries assignments inside each region and keeps the one with the lowest total
 * cost. Limits on regions and on mappings per region bound the work, so the result is the best of
 * those tried, not a proven optimum. Errors missing from the calibration are replaced by means
 * that the constructor computes once.
 */
#include "Transpiler/FidelityLayout.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <tuple>

namespace Zorvath {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

template <typename Map> double mean_of(const Map& m)
{
    // Avoids 0/0, whose NaN would spread to each cost that uses the mean.
    if (m.empty())
        return 0.0;
    double sum = 0.0;
    for (const auto& e : m)
        sum += e.second;
    return sum / double(m.size());
}

// Ascending by cost (NaN last), ties to the lower index.
bool cheaper(const std::pair<double, int>& x, const std::pair<double, int>& y)
{
    // NaN needs its own place in the order: with a plain less-than it would count as equal to
    // every number, and std::sort requires a consistent order.
    const bool xn = std::isnan(x.first), yn = std::isnan(y.first);
    if (xn != yn)
        return yn;
    if (!xn && x.first != y.first)
        return x.first < y.first;
    return x.second < y.second;
}

std::uint64_t count_in(const std::unordered_map<int, std::uint64_t>& m, int q)
{
    const auto it = m.find(q);
    return it == m.end() ? 0 : it->second;
}

} // namespace

FidelityLayoutSearch::FidelityLayoutSearch(const TranspilationParameter& param, FidelityLayoutOptions options) :
    m_param(param), m_options(options), m_distances(param.topology.distances)
{
    m_mean_single = mean_of(param.calibration.single_qubit_errors);
    m_mean_measurement = mean_of(param.calibration.measurement_errors);
    m_mean_pair = mean_of(param.calibration.two_qubit_errors);
}

double FidelityLayoutSearch::single_error(int p) const
{
    const auto& m = m_param.calibration.single_qubit_errors;
    const auto it = m.find(p);
    return it == m.end() ? m_mean_single : it->second;
}

double FidelityLayoutSearch::measurement_error(int p) const
{
    const auto& m = m_param.calibration.measurement_errors;
    const auto it = m.find(p);
    return it == m.end() ? m_mean_measurement : it->second;
}

double FidelityLayoutSearch::pair_error(int p, int r) const
{
    const auto& m = m_param.calibration.two_qubit_errors;
    // Pair errors are stored with the lower qubit first, so the key is put in that order and (5,
    // 2) finds the entry of (2, 5).
    const auto it = m.find({std::min(p, r), std::max(p, r)});
    return it == m.end() ? m_mean_pair : it->second;
}

double FidelityLayoutSearch::pair_cost(int p, int r) const
{
    // Qubits outside the distance table cost infinity, which keeps a mapping that needs them from
    // being chosen.
    if (p < 0 || r < 0 || size_t(p) >= m_distances.size() || size_t(r) >= m_distances[size_t(p)].size())
        return kInf;
    const int t = m_distances[size_t(p)][size_t(r)];
    if (t == 1)
        return pair_error(p, r);
    // Tested before the arithmetic below, so the marker is never taken for a number of hops.
    if (t == kUnreachable)
        return kInf;
    // A distance of 3 costs two extra hops plus the penalty and the mean pair error. The max keeps
    // a distance of 0 from lowering the cost.
    return double(std::max(t - 1, 0)) * m_options.extra_hop_cost + m_options.non_adjacent_penalty + m_mean_pair;
}

GateUsage FidelityLayoutSearch::gate_usage(const std::vector<QGate>& gates)
{
    GateUsage usage;
    for (const QGate& g : gates) {
        if (g.gate_type() == GateType::Measure) {
            for (size_t q : g.m_targets) {
                ++usage.measurement_counts[int(q)];
                usage.used_qubits.insert(int(q));
            }
            continue;
        }
        // Gates on three or more qubits are not counted. A qubit used by such gates alone is not
        // in used_qubits and gets no place in the mapping.
        const std::vector<size_t> qs = g.qubits();
        if (qs.size() == 1) {
            ++usage.single_qubit_gate_counts[int(qs[0])];
            usage.used_qubits.insert(int(qs[0]));
        } else if (qs.size() == 2) {
            const int a = int(qs[0]), b = int(qs[1]);
            // Both directions share one count: gates on (3, 1) and (1, 3) are added under {1, 3}.
            ++usage.pair_gate_counts[{std::min(a, b), std::max(a, b)}];
            usage.used_qubits.insert(a);
            usage.used_qubits.insert(b);
        }
    }
    return usage;
}

// Breadth-first growth from the seeds. Qubits are marked as visited when they are queued, so none
// enters twice. The result has fewer than k qubits when the part of the chip that can be reached
// is smaller.
std::vector<int> FidelityLayoutSearch::grow_region(const std::vector<int>& seeds, size_t k) const
{
    const ChipTopology& topology = m_param.topology;
    std::set<int> visited;
    std::deque<int> queue;
    std::vector<int> region;
    for (int s : seeds) {
        // Only physical qubits of the chip can hold a logical qubit.
        if (!topology.qubits.count(s) || !visited.insert(s).second)
            continue;
        queue.push_back(s);
    }
    while (!queue.empty() && region.size() < k) {
        const int c = queue.front();
        queue.pop_front();
        region.push_back(c);
        if (c < 0 || size_t(c) >= topology.adjacency.size())
            continue;
        // Neighbours join the queue with the lowest combined error first, so when k cuts the
        // growth short the worse ones tend to be left out.
        std::vector<std::pair<double, int>> order;
        for (int x : topology.adjacency[size_t(c)])
            order.emplace_back(measurement_error(x) + single_error(x) + pair_error(x, c), x);
        std::sort(order.begin(), order.end(), cheaper);
        for (const auto& o : order)
            if (visited.insert(o.second).second)
                queue.push_back(o.second);
    }
    return region;
}

std::vector<std::vector<int>> FidelityLayoutSearch::candidate_regions(size_t k) const
{
    std::vector<std::vector<int>> regions;
    std::vector<std::set<int>> member_sets;
    const size_t cap = size_t(m_options.max_candidate_regions);
    auto add = [&](const std::vector<int>& region) {
        if (region.empty() || regions.size() >= cap || region.size() != k)
            return;
        std::set<int> members(region.begin(), region.end());
        // Regions are compared as sets, since the same qubits reached from another seed would only
        // repeat the mapping work.
        if (std::find(member_sets.begin(), member_sets.end(), members) != member_sets.end())
            return;
        member_sets.push_back(std::move(members));
        regions.push_back(region);
    };
    std::vector<std::tuple<double, int, int>> pairs;
    for (const auto& e : m_param.calibration.two_qubit_errors)
        pairs.emplace_back(e.second, e.first.first, e.first.second);
    // Lowest pair error first, NaN last and ties by qubit numbers, so the order of the seeds does
    // not depend on the order of the map.
    std::sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) {
        const double ex = std::get<0>(x), ey = std::get<0>(y);
        if (ex != ey && !(std::isnan(ex) || std::isnan(ey)))
            return ex < ey;
        if (std::isnan(ex) != std::isnan(ey))
            return std::isnan(ey);
        return std::make_pair(std::get<1>(x), std::get<2>(x)) < std::make_pair(std::get<1>(y), std::get<2>(y));
    });
    for (const auto& p : pairs) {
        add(grow_region({std::get<1>(p), std::get<2>(p)}, k));
        if (regions.size() >= cap)
            return regions;
    }
    // Single qubits serve as seeds when the calibrated pairs did not fill the limit, for example
    // when there are none.
    std::vector<std::pair<double, int>> qubits;
    for (int q : m_param.topology.qubits)
        qubits.emplace_back(single_error(q) + measurement_error(q), q);
    std::sort(qubits.begin(), qubits.end(), cheaper);
    for (const auto& q : qubits) {
        if (regions.size() >= cap)
            break;
        add(grow_region({q.second}, k));
    }
    return regions;
}

double FidelityLayoutSearch::placement_cost(const GateUsage& usage, int a, int p,
                                            const std::unordered_map<int, int>& partial) const
{
    double cost = 0.0;
    // A zero count skips the product, so a NaN or infinite error does not count against a qubit
    // that has no such gates.
    if (const std::uint64_t n = count_in(usage.single_qubit_gate_counts, a))
        cost += double(n) * single_error(p);
    if (const std::uint64_t n = count_in(usage.measurement_counts, a))
        cost += double(n) * measurement_error(p);
    for (const auto& e : usage.pair_gate_counts) {
        int b;
        if (e.first.first == a)
            b = e.first.second;
        else if (e.first.second == a)
            b = e.first.first;
        else
            continue;
        // Only partners that already have a place are charged, so a pair is counted once, when its
        // second qubit is placed.
        const auto placed = partial.find(b);
        if (placed != partial.end())
            cost += double(e.second) * pair_cost(p, placed->second);
    }
    return cost;
}

std::vector<std::unordered_map<int, int>> FidelityLayoutSearch::enumerate_mappings(const GateUsage& usage,
                                                                                   const std::vector<int>& region) const
{
    std::vector<std::pair<std::uint64_t, int>> weighted;
    for (int q : usage.used_qubits) {
        // Two-qubit gates count double: 3 single gates, 1 measurement and 2 pair gates give 3 + 1
        // + 4 = 8. The heaviest qubits are placed first, while the choice is widest.
        std::uint64_t w = count_in(usage.single_qubit_gate_counts, q) + count_in(usage.measurement_counts, q);
        for (const auto& e : usage.pair_gate_counts)
            if (e.first.first == q || e.first.second == q)
                w += 2 * e.second;
        weighted.emplace_back(w, q);
    }
    std::sort(weighted.begin(), weighted.end(), [](const auto& x, const auto& y) {
        return x.first != y.first ? x.first > y.first : x.second < y.second;
    });
    std::vector<int> logical;
    for (const auto& w : weighted)
        logical.push_back(w.second);

    std::vector<std::pair<double, int>> physical_order;
    for (int p : region)
        physical_order.emplace_back(single_error(p) + measurement_error(p), p);
    std::sort(physical_order.begin(), physical_order.end(), cheaper);

    const size_t cap = size_t(m_options.max_mappings_per_region);
    std::vector<std::unordered_map<int, int>> collected;
    std::unordered_map<int, int> partial;
    std::set<int> in_use;
    // Depth-first search with backtracking. The cheapest option is tried first at each level, so
    // the first mapping collected is the greedy one. When the limit is reached early, the mappings
    // differ mainly in the qubits placed last.
    std::function<void(size_t)> step = [&](size_t i) {
        if (collected.size() >= cap)
            return;
        if (i == logical.size()) {
            collected.push_back(partial);
            return;
        }
        const int a = logical[i];
        std::vector<std::pair<double, int>> options;
        // Costs are worked out anew at each level because they depend on the qubits placed so far.
        for (const auto& po : physical_order)
            if (!in_use.count(po.second))
                options.emplace_back(placement_cost(usage, a, po.second, partial), po.second);
        std::sort(options.begin(), options.end(), cheaper);
        for (const auto& o : options) {
            partial[a] = o.second;
            in_use.insert(o.second);
            step(i + 1);
            // The placement is undone before the limit is tested, so partial and in_use are
            // restored on both ways out.
            in_use.erase(o.second);
            partial.erase(a);
            if (collected.size() >= cap)
                return;
        }
    };
    step(0);
    return collected;
}

// Prices a complete mapping. at() throws for a used qubit without a place, so search checks the
// size of the mapping first.
double FidelityLayoutSearch::total_cost(const GateUsage& usage, const std::unordered_map<int, int>& m) const
{
    double cost = 0.0;
    for (const auto& e : usage.single_qubit_gate_counts)
        cost += double(e.second) * single_error(m.at(e.first));
    for (const auto& e : usage.measurement_counts)
        cost += double(e.second) * measurement_error(m.at(e.first));
    for (const auto& e : usage.pair_gate_counts)
        cost += double(e.second) * pair_cost(m.at(e.first.first), m.at(e.first.second));
    return cost;
}

std::unordered_map<int, int> FidelityLayoutSearch::search(const DAGQCircuit& dag) const
{
    const std::vector<QGate> gates = dag.get_gates();
    // Qubit numbers are stored as int from here on, so a larger one ends the search with an empty
    // mapping before any cast.
    for (const QGate& g : gates)
        for (size_t q : g.qubits())
            if (q > size_t(INT_MAX))
                return {};
    const GateUsage usage = gate_usage(gates);
    const size_t k = usage.used_qubits.size();
    if (k == 0)
        return {};
    std::unordered_map<int, int> best;
    double best_cost = kInf;
    for (const std::vector<int>& region : candidate_regions(k))
        for (const std::unordered_map<int, int>& m : enumerate_mappings(usage, region)) {
            if (m.size() != k)
                continue;
            const double cost = total_cost(usage, m);
            // The strict comparison keeps the earlier mapping on a tie and rejects infinite and
            // NaN costs. If no mapping has a finite cost, the result is empty.
            if (best_cost > cost) {
                best = m;
                best_cost = cost;
            }
        }
    return best;
}

} // namespace Zorvath
