#include "Transpiler/SwapRouter.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <queue>
#include <stdexcept>

#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Transpiler/LayeredLookaheadState.hpp"

namespace Zorvath {

namespace {

const char* const kDisconnected = "RoutingPass: front-layer qubits are disconnected in the chip topology.";
constexpr double kTieTolerance = 1e-10;
constexpr double kDecayStep = 0.001;
constexpr std::uint64_t kDecayReset = 5;
constexpr size_t kExtendedSetSize = 20;
constexpr double kExtendedWeight = 0.1;

struct Candidate {
    int a;
    int b;
    double score;
    int edge = -1; // light_sabre: the slot of (a, b) in the step's change cache
};

enum class Method { Basic, Decay, Lookahead, LightSabre };

Method method_of(const std::string& name)
{
    if (name == "decay")
        return Method::Decay;
    if (name == "lookahead")
        return Method::Lookahead;
    if (name == "light_sabre")
        return Method::LightSabre;
    return Method::Basic; // "default" and "basic"
}

bool counted_gate(const QGate& g) { return int(g.gate_type()) < int(GateType::BARRIER) && g.qubits_num() == 2; }

// The front record whose qubits are closest, ties to the lower gate index; null when empty.
const FrontRecord* closest_record(const std::vector<FrontRecord>& front, const std::vector<std::vector<int>>& distance,
                                  const std::vector<int>& l2p, int* best_distance)
{
    const FrontRecord* best = nullptr;
    int best_d = std::numeric_limits<int>::max();
    for (const FrontRecord& r : front) {
        const int d = distance.at(size_t(l2p.at(size_t(r.qubit)))).at(size_t(l2p.at(size_t(r.partner))));
        if (!best || d < best_d || (d == best_d && r.gate < best->gate)) {
            best = &r;
            best_d = d;
        }
    }
    if (best_distance)
        *best_distance = best_d;
    return best;
}

} // namespace

SwapList escape_swaps(const std::vector<FrontRecord>& front, const std::vector<std::vector<int>>& distance,
                      const std::vector<int>& l2p)
{
    const FrontRecord* r = closest_record(front, distance, l2p, nullptr);
    if (!r)
        return {};
    const std::vector<int> path = shortest_path(distance, l2p.at(size_t(r->qubit)), l2p.at(size_t(r->partner)));
    if (path.size() < 2)
        throw std::runtime_error(kDisconnected);
    const size_t L = path.size(), h = L / 2;
    SwapList swaps;
    for (size_t i = 0; i < h; ++i)
        swaps.emplace_back(path[i], path[i + 1]);
    for (size_t j = 0; j + 2 <= h; ++j)
        swaps.emplace_back(path[L - 1 - j], path[L - 2 - j]);
    return swaps;
}

namespace {

// The two-qubit gates still to come on one logical qubit, in order: (gate index, partner).
// A vector read from a moving head; popped entries stay until the segment ends.
class PendingGates {
public:
    void emplace_back(size_t gate, int partner) { m_items.emplace_back(gate, partner); }
    void reserve(size_t n) { m_items.reserve(n); }
    bool empty() const { return m_head == m_items.size(); }
    size_t size() const { return m_items.size() - m_head; }
    const std::pair<size_t, int>& front() const { return m_items[m_head]; }
    const std::pair<size_t, int>& operator[](size_t i) const { return m_items[m_head + i]; }
    void pop_front() { ++m_head; }
    bool unused() const { return m_items.empty(); }
    void clear()
    {
        m_items.clear();
        m_head = 0;
    }

private:
    std::vector<std::pair<size_t, int>> m_items;
    size_t m_head = 0;
};

// single_qubit_predecessors over the gate qubit lists [first, last) of `lists`.
IndexLists predecessors_in(const IndexLists& lists, size_t first, size_t last);

class Router {
public:
    Router(const std::vector<QGate>& gates, const IndexLists& gate_qubits,
           const std::vector<size_t>& circuit_qubits, const std::vector<int>& spare_ids,
           const std::set<size_t>& one_qubit_indices, const ChipTopology& topology,
           std::unordered_map<int, int>& mapping, std::mt19937_64& engine, const std::string& method,
           const RoutingPlan* plan) :
        m_gates(gates),
        m_gate_qubits(gate_qubits), m_topology(topology), m_dist(topology.distances), m_mapping(mapping),
        m_engine(engine), m_method(method_of(method))
    {
        if (!plan) {
            m_own_plan = make_routing_plan(gates, gate_qubits, method);
            plan = &m_own_plan;
        } else {
            RoutingPlan::StatePool& pool = *plan->state_pool;
            const std::lock_guard<std::mutex> lock(pool.mutex);
            if (pool.unstarted > 0)
                --pool.unstarted;
        }
        m_plan = plan;
        // One-qubit gates not yet emitted, as flags by gate index (emitted in index order).
        if (plan->one_qubit_given && plan->one_qubit.size() == gates.size()) {
            m_one_qubit = plan->one_qubit;
        } else {
            m_one_qubit.assign(gates.size(), 0);
            for (size_t i : one_qubit_indices)
                if (i < gates.size())
                    m_one_qubit[i] = 1;
        }
        set_up(circuit_qubits, spare_ids);
    }

    RoutedGates run()
    {
        m_out.ops.reserve(2 * m_gates.size()); // the gates and, commonly, fewer SWAPs
        const std::vector<size_t>& barriers = m_plan->barriers;
        for (size_t k = 0; k < m_plan->segments.size(); ++k) {
            route_segment(k);
            if (k < barriers.size())
                emit_barrier(barriers[k]);
        }
        for (size_t i = 0; i < m_one_qubit.size(); ++i)
            if (m_one_qubit[i])
                emit_gate(i);
        m_one_qubit.assign(m_one_qubit.size(), 0);
        m_mapping.clear();
        for (size_t h = 0; h < m_l2p.size(); ++h)
            if (m_l2p[h] != -1)
                m_mapping[int(h)] = m_l2p[h];
        return std::move(m_out);
    }

private:
    void set_up(const std::vector<size_t>& circuit_qubits, const std::vector<int>& spare_ids)
    {
        if (m_mapping.empty()) {
            std::vector<size_t> path = m_topology.topology_path;
            std::shuffle(path.begin(), path.end(), m_engine);
            for (size_t k = 0; k < circuit_qubits.size() && k < path.size(); ++k)
                m_mapping[int(circuit_qubits[k])] = int(path[k]);
        }
        // Every physical qubit gets a logical partner, so SWAPs always exchange two
        // logical numbers. Spare ids that already are keys are passed over.
        std::set<int> used_physical;
        int highest_key = -1;
        for (const auto& e : m_mapping) {
            used_physical.insert(e.second);
            highest_key = std::max(highest_key, e.first);
        }
        for (size_t q : circuit_qubits)
            highest_key = std::max(highest_key, int(q));
        for (int s : spare_ids)
            highest_key = std::max(highest_key, s);
        size_t next_spare = 0;
        for (int p : m_topology.physical_qubits()) {
            if (used_physical.count(p))
                continue;
            while (next_spare < spare_ids.size() && m_mapping.count(spare_ids[next_spare]))
                ++next_spare;
            const int id = next_spare < spare_ids.size() ? spare_ids[next_spare++] : ++highest_key;
            m_mapping[id] = p;
            used_physical.insert(p);
        }
        int size = 0;
        for (const auto& e : m_mapping)
            size = std::max(size, e.first + 1);
        m_l2p.assign(size_t(size), -1);
        m_p2l.assign(m_topology.index_count(), -1);
        for (const auto& e : m_mapping) {
            m_l2p[size_t(e.first)] = e.second;
            m_p2l.at(size_t(e.second)) = e.first;
        }
        // Each gate belongs to one segment, so the arrival counts need no reset between them.
        m_arrival.assign(m_gates.size(), 0);
        m_decay.assign(m_topology.index_count(), 1.0);
        m_neighbours_in_range = m_topology.adjacency.size() <= m_decay.size();
        for (const std::vector<int>& row : m_topology.adjacency)
            for (int x : row)
                m_neighbours_in_range = m_neighbours_in_range && x >= 0 && size_t(x) < m_decay.size();
        m_edge_base.assign(m_topology.adjacency.size() + 1, 0);
        m_neighbours.clear();
        for (size_t q = 0; q < m_topology.adjacency.size(); ++q) {
            m_edge_base[q + 1] = m_edge_base[q] + m_topology.adjacency[q].size();
            m_neighbours.insert(m_neighbours.end(), m_topology.adjacency[q].begin(), m_topology.adjacency[q].end());
        }
        m_slot_owner.assign(m_neighbours.size(), 0);
        for (size_t p = 0; p + 1 < m_edge_base.size(); ++p)
            for (size_t slot = m_edge_base[p]; slot < m_edge_base[p + 1]; ++slot)
                m_slot_owner[slot] = int(p);
        // The slot of (x, p) for the slot of (p, x), -1 when x does not list p.
        m_mirror.assign(m_neighbours.size(), -1);
        for (size_t p = 0; p + 1 < m_edge_base.size(); ++p)
            for (size_t slot = m_edge_base[p]; slot < m_edge_base[p + 1]; ++slot) {
                const int x = m_neighbours[slot];
                if (x < 0 || size_t(x) + 1 >= m_edge_base.size())
                    continue;
                for (size_t back = m_edge_base[size_t(x)]; back < m_edge_base[size_t(x) + 1]; ++back)
                    if (m_neighbours[back] == int(p)) {
                        m_mirror[slot] = std::int64_t(back);
                        break;
                    }
            }
        m_decay_step = (m_method == Method::Decay || m_method == Method::Lookahead) ? kDecayStep : -kDecayStep;
        const std::uint64_t n = circuit_qubits.size();
        m_stall_limit = m_method == Method::LightSabre ? 10 * n : std::max<std::uint64_t>(2 * n, 4);
    }

    int dist(int a, int b) const { return m_dist.at(size_t(a)).at(size_t(b)); }
    int phys(int logical) const { return m_l2p.at(size_t(logical)); }


    void emit(QGate&& g)
    {
        m_out.two_qubit_gate_count += counted_gate(g);
        m_out.ops.push_back({RoutedOp::kExtra, int(m_out.extra.size()), 0});
        m_out.extra.push_back(std::move(g));
    }

    // Input gate i on the current mapping: its (at most two) control and target slots as
    // physical qubits; other gates as a remapped copy.
    void emit_gate(size_t i)
    {
        // The gate's qubits from the plan's table, without reading the gate itself.
        const RoutingPlan::GateQubits& qubits = m_plan->gate_slots[i];
        if (qubits.count == 0) {
            emit(remap_gate(m_gates[i], m_l2p));
            return;
        }
        size_t slot[2] = {0, 0};
        for (size_t k = 0; k < qubits.count; ++k) {
            size_t q = qubits.qubit[k];
            if (q < m_l2p.size())
                q = size_t(m_l2p[q]);
            slot[k] = q;
        }
        if (slot[0] > size_t(INT_MAX) || slot[1] > size_t(INT_MAX)) {
            emit(remap_gate(m_gates[i], m_l2p));
            return;
        }
        m_out.two_qubit_gate_count += m_plan->counted[i];
        m_out.ops.push_back({int(i), int(slot[0]), int(slot[1])});
    }

    // A SWAP on physical a and b.
    void emit_swap(int a, int b)
    {
        m_out.two_qubit_gate_count += m_swap_counted;
        m_out.ops.push_back({RoutedOp::kSwap, a, b});
    }

    void emit_barrier(size_t index)
    {
        std::vector<size_t> qubits;
        for (size_t q : m_gates[index].qubits())
            if (q < m_l2p.size() && m_l2p[q] != -1)
                qubits.push_back(size_t(m_l2p[q]));
        emit(BARRIER(qubits));
    }

    void route_segment(size_t index)
    {
        const RoutingPlan::Segment& segment = m_plan->segments[index];
        const size_t start = segment.start, end = segment.end;
        for (int q : m_pending_qubits)
            m_pending[size_t(q)].clear();
        m_pending_qubits.clear();
        m_front.clear();
        m_front_tables_valid = false;
        const std::vector<size_t>& two_qubit = m_plan->two_qubit;
        const auto first = std::lower_bound(two_qubit.begin(), two_qubit.end(), start);
        // Each qubit's list gets the room for all its gates at once.
        std::vector<std::uint32_t>& room = m_pending_room;
        for (auto it = first; it != two_qubit.end() && *it < end; ++it)
            for (size_t k = 0; k < 2; ++k) {
                const int q = int(m_gate_qubits[*it][k]);
                if (q < 0)
                    continue; // refused by pending()
                if (room.size() <= size_t(q))
                    room.resize(size_t(q) + 1, 0);
                ++room[size_t(q)];
            }
        if (m_pending.size() < room.size())
            m_pending.resize(room.size());
        for (size_t q = 0; q < room.size(); ++q)
            if (room[q] != 0) {
                m_pending[q].reserve(room[q]);
                room[q] = 0;
            }
        for (auto it = first; it != two_qubit.end() && *it < end; ++it) {
            const size_t g = *it;
            const int q0 = int(m_gate_qubits[g][0]), q1 = int(m_gate_qubits[g][1]);
            pending(q0).emplace_back(g, q1);
            pending(q1).emplace_back(g, q0);
        }
        m_lookahead = nullptr;
        if (m_method == Method::LightSabre) {
            // A state of this segment left by a finished trial is restarted (its storage
            // reused); without one, this trial builds its own.
            RoutingPlan::StatePool& pool = *m_plan->state_pool;
            {
                const std::lock_guard<std::mutex> lock(pool.mutex);
                if (index < pool.states.size() && !pool.states[index].empty()) {
                    m_own_lookahead = std::move(pool.states[index].back());
                    pool.states[index].pop_back();
                }
            }
            if (m_own_lookahead)
                m_own_lookahead->restart();
            else
                m_own_lookahead = std::make_unique<LayeredLookaheadState>(segment.entries, 2);
            m_lookahead = m_own_lookahead.get();
            reset_lookahead_distances();
        }
        m_predecessors = &segment.predecessors;
        m_segment_start = start;

        std::sort(m_pending_qubits.begin(), m_pending_qubits.end());
        admit(m_pending_qubits);

        m_pair_only = false;
        while (!m_front.empty()) {
            // After a plain light_sabre SWAP only a front gate on the two swapped qubits can
            // have become executable: without one, the execution pass would run nothing.
            if (m_pair_only) {
                m_pair_only = false;
                if (!pair_executable()) {
                    swap_step();
                    continue;
                }
            }
            const std::vector<FrontRecord>& executed = execution_pass();
            if (executed.empty()) {
                swap_step();
                continue;
            }
            std::vector<int>& next = m_next;
            next.clear();
            for (const FrontRecord& r : executed) {
                m_front.erase(std::remove(m_front.begin(), m_front.end(), r), m_front.end());
                m_front_tables_valid = false;
                next.push_back(r.qubit);
                next.push_back(r.partner);
            }
            admit(next);
        }

        for (size_t i = start; i < end; ++i)
            if (m_one_qubit[i]) {
                emit_gate(i);
                m_one_qubit[i] = 0;
            }
        m_lookahead = nullptr;
        release_lookahead(index);
    }

    // The segment's lookahead state goes to the pool while trials that have not started yet
    // could reuse it; otherwise it is freed here, on the trial's own thread.
    void release_lookahead(size_t index)
    {
        if (!m_own_lookahead)
            return;
        RoutingPlan::StatePool& pool = *m_plan->state_pool;
        {
            const std::lock_guard<std::mutex> lock(pool.mutex);
            if (pool.states.size() <= index)
                pool.states.resize(index + 1);
            if (pool.states[index].size() < pool.unstarted) {
                pool.states[index].push_back(std::move(m_own_lookahead));
                return;
            }
        }
        m_own_lookahead.reset();
    }

    // Counts the arrival of each listed qubit's head gate; a gate whose two qubits have
    // both arrived joins the front layer and leaves the heads of both lists.
    void admit(const std::vector<int>& qubits)
    {
        for (int q : qubits) {
            if (q < 0 || size_t(q) >= m_pending.size() || m_pending[size_t(q)].empty())
                continue;
            PendingGates& list = m_pending[size_t(q)];
            const auto [gate, partner] = list.front();
            if (++m_arrival[gate] < 2)
                continue;
            m_front.push_back({partner, q, int(gate)});
            m_front_tables_valid = false;
            list.pop_front();
            auto& other = pending(partner);
            if (!other.empty() && other.front().first == gate)
                other.pop_front();
        }
    }

    // The front gates run now, in front order (valid until the next call).
    const std::vector<FrontRecord>& execution_pass()
    {
        std::vector<FrontRecord>& executed = m_executed;
        executed.clear();
        for (const FrontRecord& r : m_front) {
            if (dist(phys(r.qubit), phys(r.partner)) != 1)
                continue;
            if (m_method == Method::LightSabre && !m_pending_swaps.empty()) {
                for (const auto& s : m_pending_swaps)
                    emit_swap(s.first, s.second);
                m_pending_swaps.clear();
                reset_decay();
            }
            m_stall = 0;
            m_escaped_without_progress = false;
            executed.push_back(r);
            if (m_method == Method::LightSabre)
                m_lookahead->mark_executed(std::uint64_t(r.gate), m_l2p, m_dist);
            for (size_t rel : (*m_predecessors)[size_t(r.gate) - m_segment_start]) {
                const size_t i = m_segment_start + rel;
                emit_gate(i);
                m_one_qubit[i] = 0;
            }
            emit_gate(size_t(r.gate));
        }
        return executed;
    }

    void reset_decay()
    {
        std::fill(m_decay.begin(), m_decay.end(), 1.0);
        m_decay_counter = 0;
    }

    // Exchanges the logical qubits held by physical a and b in both mapping structures.
    void exchange(int a, int b)
    {
        const int la = m_p2l.at(size_t(a)), lb = m_p2l.at(size_t(b));
        std::swap(m_l2p.at(size_t(la)), m_l2p.at(size_t(lb)));
        m_p2l[size_t(a)] = lb;
        m_p2l[size_t(b)] = la;
        if (m_front_tables_valid)
            exchange_in_front_tables(a, b);
    }

    // The partner table and front bits follow a SWAP of physical a and b: the front gates on
    // them move with their logical qubits.
    void exchange_in_front_tables(int a, int b)
    {
        std::vector<int>& partner = m_partner;
        const int pa = partner[size_t(a)], pb = partner[size_t(b)];
        if (pa == b)
            return; // one front gate on a and b
        partner[size_t(a)] = pb;
        partner[size_t(b)] = pa;
        if (pa != -1)
            partner[size_t(pa)] = b;
        if (pb != -1)
            partner[size_t(pb)] = a;
        auto set_bit = [this](int q, bool on) {
            const std::uint64_t bit = std::uint64_t(1) << (size_t(q) % 64);
            std::uint64_t& word = m_front_bits[size_t(q) / 64];
            word = on ? (word | bit) : (word & ~bit);
        };
        set_bit(a, pb != -1);
        set_bit(b, pa != -1);
    }

    void swap_physical_qubits(int a, int b)
    {
        exchange(a, b);
        if (m_lookahead)
            m_lookahead->apply_swap(a, b, m_l2p, m_dist);
    }

    void swap_step()
    {
        const size_t N = m_decay.size();
        std::vector<int>& partner = m_partner;
        // light_sabre keeps the tables up to date through its SWAPs until the front changes.
        if (m_method == Method::LightSabre && m_front_tables_valid) {
            light_sabre_choose(partner);
            return;
        }
        partner.resize(N);
        std::fill(partner.begin(), partner.end(), -1);
        std::int64_t front_sum = 0;
        // The front qubits as bits, to visit them in physical order without scanning them all.
        std::vector<std::uint64_t>& bits = m_front_bits;
        bits.assign((N + 63) / 64, 0);
        for (const FrontRecord& r : m_front) {
            const int a = phys(r.qubit), b = phys(r.partner);
            partner.at(size_t(a)) = b;
            partner.at(size_t(b)) = a;
            bits[size_t(a) / 64] |= std::uint64_t(1) << (size_t(a) % 64);
            bits[size_t(b) / 64] |= std::uint64_t(1) << (size_t(b) % 64);
            if (m_method == Method::Decay || m_method == Method::Lookahead)
                front_sum += dist(a, b);
        }
        if (m_method == Method::LightSabre) {
            m_front_tables_valid = true;
            light_sabre_choose(partner);
            return;
        }
        std::vector<Candidate>& candidates = m_candidates;
        candidates.clear();
        for (size_t k = 0; k < N; ++k) {
            if (partner[k] == -1)
                continue;
            const int p = partner[k];
            for (int x : m_topology.adjacency.at(size_t(p))) {
                Candidate& c = candidates.emplace_back();
                c.a = p;
                c.b = x;
                c.score = 0.0;
            }
        }
        if (candidates.empty())
            throw std::runtime_error(kDisconnected);

        if (m_method == Method::Basic) {
            for (Candidate& c : candidates) {
                const int pp = partner[size_t(c.a)], px = partner[size_t(c.b)];
                std::int64_t after = 0, before = 0;
                if (pp != -1) {
                    after += dist(c.b, pp);
                    before += dist(c.a, pp);
                }
                if (px != -1) {
                    after += dist(c.a, px);
                    before += dist(c.b, px);
                }
                c.score = std::max(m_decay[size_t(c.a)], m_decay[size_t(c.b)]) * double(after - before);
            }
        } else {
            build_extended_set(partner);
            for (Candidate& c : candidates) {
                const double h = heuristic(c.a, c.b, partner, front_sum);
                c.score = m_method == Method::Decay ? std::max(m_decay[size_t(c.a)], m_decay[size_t(c.b)]) * h : h;
            }
        }

        Candidate chosen = candidates.front();
        for (const Candidate& c : candidates)
            if (c.score < chosen.score)
                chosen = c;
        finish_step(chosen);
    }

    // A front gate on the physical qubits of the last SWAP sits on a coupled pair (true as
    // well when the front tables are not kept).
    bool pair_executable() const
    {
        if (!m_front_tables_valid)
            return true;
        for (int q : m_swapped) {
            const int p = m_partner[size_t(q)];
            if (p != -1 && dist(q, p) == 1)
                return true;
        }
        return false;
    }

    // Applies the chosen SWAP, updates the decay and escapes after too many steps without a gate.
    void finish_step(const Candidate& chosen)
    {
        m_swapped[0] = chosen.a;
        m_swapped[1] = chosen.b;
        m_pair_only = m_method == Method::LightSabre;
        exchange(chosen.a, chosen.b);
        if (m_method == Method::LightSabre) {
            m_lookahead->apply_swap(chosen.a, chosen.b, m_l2p, m_dist);
            m_pending_swaps.emplace_back(chosen.a, chosen.b);
        } else {
            emit_swap(chosen.a, chosen.b);
        }

        if (m_method == Method::LightSabre) {
            ++m_decay_counter;
            if (m_decay_counter < kDecayReset) {
                m_decay[size_t(chosen.a)] += kDecayStep;
                m_decay[size_t(chosen.b)] += kDecayStep;
            } else {
                reset_decay();
            }
        } else {
            if (m_decay_counter < kDecayReset) {
                m_decay[size_t(chosen.a)] += m_decay_step;
                m_decay[size_t(chosen.b)] += m_decay_step;
            } else {
                std::fill(m_decay.begin(), m_decay.end(), 1.0);
                m_decay_counter = 0;
            }
            ++m_decay_counter;
        }

        if (++m_stall >= m_stall_limit) {
            m_pair_only = false;
            if (m_method == Method::LightSabre)
                light_sabre_escape();
            else
                basic_escape();
            m_stall = 0;
        }
    }

    // The light_sabre step: every candidate (the front partner p of each front qubit, in
    // physical order, with each neighbour of p) is scored as it is listed; the lowest score
    // within the tie tolerance wins, ties broken at random in (a, b) order. The SWAP is
    // applied and held back until a gate runs.
    //
    // The score is LayeredLookaheadState::score_swap: the same integer changes and the same
    // floating-point operations in the same order, read through local pointers.
    void light_sabre_choose(const std::vector<int>& partner)
    {
        if (!m_lookahead->tracking)
            reset_lookahead_distances();
        const LayeredLookaheadState& st = *m_lookahead;
        const bool no_layers = st.layers.empty();
        const size_t layer_count = st.layer_distance_sum.size();
        const double sum0 = layer_count > 0 ? st.layer_distance_sum[0] : 0.0;
        const double sum1 = layer_count > 1 ? st.layer_distance_sum[1] : 0.0;
        const bool second = st.layers.size() > 1 && !m_dist.empty() && layer_count > 1;
        const double weight = m_dist.empty() ? 0.0 : 0.5 / double(m_dist.size());
        const std::vector<std::uint64_t>* const at_qubit = st.records_at_qubit.data();
        const size_t qubit_count = st.records_at_qubit.size();
        const DistanceRecord* const records = st.records.data();
        const std::vector<int>* const D = m_dist.data();
        const double* const decay = m_decay.data();
        const size_t decay_count = m_decay.size();
        // Candidates pair a front qubit with one of its neighbours: within every table when
        // the neighbour lists are (checked once per trial).
        const bool in_range = m_neighbours_in_range && qubit_count == decay_count;
        // A candidate's integer changes depend only on the records on its two qubits: they are
        // kept by candidate and reused while neither qubit's records changed.
        const std::uint64_t* const epoch = st.qubit_epoch.data();
        const bool cached = st.qubit_epoch.size() >= qubit_count && m_change_cache.size() == m_edge_base.back();
        CachedChange* const cache = m_change_cache.data();
        const int* const neighbours = m_neighbours.data();
        const size_t* const edge_base = m_edge_base.data();
        const std::int64_t* const mirror = m_mirror.data();
        const size_t adjacency_count = m_edge_base.size() - 1;

        auto change_of = [&](int pa, int pb, std::int64_t& change0, std::int64_t& change1) {
            // pa and pb exchanged: x ^ (pa ^ pb) when x is one of them (they differ).
            const int flip = pa ^ pb;
            auto account = [&](const DistanceRecord& r) {
                int xa = r.physical_a;
                int xb = r.physical_b;
                xa ^= flip & -(int(xa == pa) | int(xa == pb));
                xb ^= flip & -(int(xb == pa) | int(xb == pb));
                if (r.layer >= layer_count)
                    throw std::out_of_range("LayeredLookaheadState::score_swap: record outside the layer sums");
                const std::int64_t delta = std::int64_t(D[size_t(xa)][size_t(xb)]) - std::int64_t(r.distance);
                change0 += r.layer == 0 ? delta : 0;
                change1 += r.layer == 1 ? delta : 0;
            };
            // A record on both qubits is listed under each; it is taken once, from pa's list.
            for (std::uint64_t k : at_qubit[size_t(pa)])
                account(records[k]);
            for (std::uint64_t k : at_qubit[size_t(pb)]) {
                const DistanceRecord& r = records[k];
                if (r.physical_a != pa && r.physical_b != pa)
                    account(r);
            }
        };

        // The tie list lives in m_ties' first `tie_count` slots (m_ties only grows; one slot more
        // than candidates, for the fast pass's writes).
        double best = std::numeric_limits<double>::infinity();
        size_t tie_count = 0;
        bool ties_in_order = true; // by (a, b); the pairs are distinct, so their order is unique
        if (m_ties.size() < m_edge_base.back() + 1)
            m_ties.resize(m_edge_base.back() + 1);
        Candidate* const ties = m_ties.data();
        Candidate first {0, 0, 0.0, -1};
        bool any = false;
        auto consider = [&](int pa, int pb, double score, size_t slot) {
            const double d = score - best;
            if (!(d <= kTieTolerance)) // neither better nor tied (NaN included): the common case
                return;
            if (d < -kTieTolerance) {
                best = score;
                ties[0] = {pa, pb, score, int(slot)};
                tie_count = 1;
                ties_in_order = true;
            } else {
                const Candidate& last = ties[tie_count - 1];
                ties_in_order = ties_in_order && std::make_pair(last.a, last.b) < std::make_pair(pa, pb);
                ties[tie_count++] = {pa, pb, score, int(slot)};
            }
        };
        // Every table is in range and the changes are cached: the common case, without checks.
        // Otherwise (and for slot numbers past 32 bits) the checked pass below.
        const bool fast = !no_layers && in_range && cached && layer_count > 0 && second &&
            m_edge_base.back() < std::numeric_limits<std::uint32_t>::max();
        bool listed = false;
        if (fast) {
            // The same candidates, scores and choice in three passes with few data-dependent
            // branches: the candidates' slots are listed, those with stale changes
            // recomputed, then every candidate scored and weighed in listing order.
            const size_t slots = m_edge_base.back();
            if (m_step_slots.size() < slots + 4) {
                m_step_slots.resize(slots + 4);
                m_stale_slots.resize(slots + 4);
            }
            Candidate* const tie_slots = ties;
            std::uint32_t* const list = m_step_slots.data();
            size_t n = 0;
            for (size_t w = 0; w < m_front_bits.size(); ++w)
                for (std::uint64_t word = m_front_bits[w]; word != 0; word &= word - 1) {
                    const size_t k = 64 * w + size_t(__builtin_ctzll(word));
                    const int pa = partner[k];
                    if (size_t(pa) >= adjacency_count)
                        (void)m_topology.adjacency.at(size_t(pa)); // throws
                    const size_t base = edge_base[size_t(pa)], count = edge_base[size_t(pa) + 1] - base;
                    if (count <= 4) {
                        // Four slots written whatever the count: the list has room behind its end.
                        for (size_t j = 0; j < 4; ++j)
                            list[n + j] = std::uint32_t(base + j);
                    } else {
                        for (size_t j = 0; j < count; ++j)
                            list[n + j] = std::uint32_t(base + j);
                    }
                    n += count;
                }
            if (n == 0)
                throw std::runtime_error(kDisconnected);
            const int* const owner = m_slot_owner.data();
            std::uint32_t* const stale = m_stale_slots.data();
            size_t stale_count = 0;
            for (size_t i = 0; i < n; ++i) {
                const std::uint32_t slot = list[i];
                const CachedChange& entry = cache[slot];
                stale[stale_count] = slot;
                stale_count += ((entry.epoch_a ^ epoch[size_t(owner[slot])]) |
                                (entry.epoch_b ^ epoch[size_t(neighbours[slot])])) != 0;
            }
            for (size_t i = 0; i < stale_count; ++i) {
                const std::uint32_t slot = stale[i];
                const int pa = owner[slot], pb = neighbours[slot];
                const std::uint64_t epoch_a = epoch[size_t(pa)], epoch_b = epoch[size_t(pb)];
                // Exchanging pb and pa moves the same records the same way: the changes of
                // (pb, pa), when current, are those of (pa, pb).
                const std::int64_t back = mirror[slot];
                if (back >= 0 && cache[back].epoch_a == epoch_b && cache[back].epoch_b == epoch_a) {
                    cache[slot] = {epoch_a, epoch_b, cache[back].change0, cache[back].change1};
                } else {
                    std::int64_t change0 = 0, change1 = 0;
                    change_of(pa, pb, change0, change1);
                    cache[slot] = {epoch_a, epoch_b, double(change0), double(change1)};
                }
            }
            // Every candidate's score, and the lowest.
            if (m_step_scores.size() < slots + 4)
                m_step_scores.resize(slots + 4);
            double* const scores = m_step_scores.data();
            double low = std::numeric_limits<double>::infinity();
            for (size_t i = 0; i < n; ++i) {
                const std::uint32_t slot = list[i];
                const int pa = owner[slot], pb = neighbours[slot];
                const CachedChange& entry = cache[slot];
                double score = sum0 + entry.change0;
                score += weight * (sum1 + entry.change1);
                score *= std::max(decay[size_t(pa)], decay[size_t(pb)]);
                scores[i] = score;
                low = score < low ? score : low;
            }
            // When no score lies within three tolerances above the lowest without equalling it,
            // the weighing keeps exactly the candidates scoring the lowest, in listing order:
            // the first of them is better than every score listed before it, and a later score
            // is better or tied only when it equals the lowest. They are collected at once.
            bool collected = false;
            if (std::isfinite(low)) {
                const double near = low + 3 * kTieTolerance;
                std::uint32_t* const at = m_stale_slots.data(); // the stale list is used up
                size_t count = 0;
                unsigned apart = 0;
                for (size_t i = 0; i < n; ++i) {
                    const double score = scores[i];
                    at[count] = std::uint32_t(i);
                    count += score == low;
                    apart |= unsigned(score <= near) & unsigned(score != low);
                }
                if (apart == 0) {
                    for (size_t k = 0; k < count; ++k) {
                        const std::uint32_t slot = list[at[k]];
                        ties[k] = {owner[slot], neighbours[slot], low, int(slot)};
                    }
                    for (size_t k = 1; k < count; ++k)
                        ties_in_order = ties_in_order &&
                            std::make_pair(ties[k - 1].a, ties[k - 1].b) < std::make_pair(ties[k].a, ties[k].b);
                    tie_count = count;
                    best = low;
                    collected = true;
                }
            }
            // Otherwise the choice of `consider` without branches on the scores: a candidate is
            // written to the tie slot it would take and kept only when it is better or tied.
            std::uint64_t last_key = 0; // (a, b) of the last tie; qubits are not negative here
            for (size_t i = 0; !collected && i < n; ++i) {
                const std::uint32_t slot = list[i];
                const int pa = owner[slot], pb = neighbours[slot];
                const double score = scores[i];
                const double d = score - best;
                const unsigned better = d < -kTieTolerance;
                const unsigned tied = unsigned(d <= kTieTolerance) & (better ^ 1u);
                const std::uint64_t key = (std::uint64_t(std::uint32_t(pa)) << 32) | std::uint32_t(pb);
                const size_t at = better ? 0 : tie_count;
                tie_slots[at] = {pa, pb, score, int(slot)};
                // Better: in order; tied: in order while the keys rise; neither: unchanged.
                ties_in_order = (better | (unsigned(ties_in_order) & ((tied ^ 1u) | unsigned(last_key < key)))) != 0;
                last_key = (better | tied) ? key : last_key;
                best = better ? score : best;
                tie_count = better ? 1 : tie_count + tied;
            }
            first = {owner[list[0]], neighbours[list[0]], 0.0, int(list[0])};
            any = true;
            listed = true;
        }
        for (size_t w = 0; !listed && w < m_front_bits.size(); ++w)
            for (std::uint64_t word = m_front_bits[w]; word != 0; word &= word - 1) {
                const size_t k = 64 * w + size_t(__builtin_ctzll(word));
                const int pa = partner[k];
                if (size_t(pa) >= adjacency_count)
                    (void)m_topology.adjacency.at(size_t(pa)); // throws
                const size_t base = edge_base[size_t(pa)], stop = edge_base[size_t(pa) + 1];
                if (base == stop)
                    continue;
                if (!any) {
                    first = {pa, neighbours[base], 0.0, int(base)};
                    any = true;
                }
                if (!no_layers && !in_range && (size_t(pa) >= qubit_count || size_t(pa) >= decay_count))
                    throw std::out_of_range("RoutingPass: SWAP candidate outside the topology");
                for (size_t slot = base; slot != stop; ++slot) {
                    const int pb = neighbours[slot];
                    double score = 0.0;
                    if (!no_layers) {
                        if (!in_range && (size_t(pb) >= qubit_count || size_t(pb) >= decay_count))
                            throw std::out_of_range("RoutingPass: SWAP candidate outside the topology");
                        double c0 = 0.0, c1 = 0.0;
                        CachedChange* const entry = cached ? &cache[slot] : nullptr;
                        if (entry && entry->epoch_a == epoch[size_t(pa)] && entry->epoch_b == epoch[size_t(pb)]) {
                            c0 = entry->change0;
                            c1 = entry->change1;
                        } else {
                            std::int64_t change0 = 0, change1 = 0;
                            change_of(pa, pb, change0, change1);
                            c0 = double(change0);
                            c1 = double(change1);
                            if (entry)
                                *entry = {epoch[size_t(pa)], epoch[size_t(pb)], c0, c1};
                        }
                        score = layer_count == 0 ? 0.0 : sum0 + c0;
                        if (second)
                            score += weight * (sum1 + c1);
                        score *= std::max(decay[size_t(pa)], decay[size_t(pb)]);
                    }
                    consider(pa, pb, score, slot);
                }
            }
        if (!any)
            throw std::runtime_error(kDisconnected);
        Candidate chosen = first;
        if (tie_count > 0) {
            // The draw depends only on the number of ties; the pairs are distinct, so the
            // tie of that rank in (a, b) order is found without sorting them all.
            std::uniform_int_distribution<size_t> pick(0, tie_count - 1);
            const size_t rank = pick(m_engine);
            if (tie_count > 1 && !ties_in_order)
                std::nth_element(ties, ties + rank, ties + tie_count, [](const Candidate& x, const Candidate& y) {
                    return std::make_pair(x.a, x.b) < std::make_pair(y.a, y.b);
                });
            chosen = ties[rank];
        }
        finish_step(chosen);
    }

    void reset_lookahead_distances()
    {
        m_lookahead->reset_distances(m_l2p, m_dist);
        m_change_cache.assign(m_edge_base.back(), CachedChange{});
    }

    void build_extended_set(const std::vector<int>& partner)
    {
        m_extended.assign(partner.size(), {});
        std::int64_t sum = 0;
        size_t count = 0;
        struct Cursor {
            const PendingGates* list;
            size_t at;
            int qubit;
        };
        std::vector<Cursor> cursors;
        for (int q : m_pending_qubits) {
            const PendingGates& list = m_pending[size_t(q)];
            if (list.empty())
                continue;
            if (partner.at(size_t(phys(q))) == -1)
                continue;
            cursors.push_back({&list, 0, q});
        }
        while (true) {
            size_t added = 0;
            for (Cursor& c : cursors) {
                if (c.at >= c.list->size())
                    continue;
                const int r = phys(c.qubit);
                const int s = phys((*c.list)[c.at].second);
                m_extended[size_t(s)].push_back(r);
                m_extended[size_t(r)].push_back(s);
                sum += dist(s, r);
                ++c.at;
                ++count;
                ++added;
            }
            if (count >= kExtendedSetSize || added == 0)
                break;
        }
        m_extended_size = count;
        m_extended_sum = std::int64_t(0.5 * double(sum));
    }

    double heuristic(int a, int b, const std::vector<int>& partner, std::int64_t front_sum) const
    {
        const int pa = partner[size_t(a)], pb = partner[size_t(b)];
        std::int64_t before = 0, after = 0;
        if (pa != -1) {
            before += dist(a, pa);
            after += dist(b, pa);
        }
        if (pb != -1) {
            before += dist(b, pb);
            after += dist(a, pb);
        }
        double front = double(front_sum - before + after);
        if (!m_front.empty())
            front /= double(m_front.size());
        std::int64_t before_e = 0, after_e = 0;
        for (int x : m_extended[size_t(a)]) {
            before_e += dist(a, x);
            after_e += dist(b, x);
        }
        for (int x : m_extended[size_t(b)]) {
            before_e += dist(b, x);
            after_e += dist(a, x);
        }
        double extended = double(m_extended_sum - before_e + after_e);
        if (m_extended_size > 0)
            extended /= double(m_extended_size);
        return front + kExtendedWeight * extended;
    }

    // One SWAP along a shortest path of the closest front pair. A second escape without
    // any gate executed since the previous one walks the whole path, so routing always
    // makes progress.
    void basic_escape()
    {
        int d = 0;
        const FrontRecord* r = closest_record(m_front, m_dist, m_l2p, &d);
        if (r && d >= 2) {
            const std::vector<int> path = shortest_path(m_dist, phys(r->qubit), phys(r->partner));
            if (path.size() < 2)
                throw std::runtime_error(kDisconnected);
            const size_t steps = m_escaped_without_progress ? path.size() - 2 : 1;
            for (size_t i = 0; i < steps; ++i) {
                emit_swap(path[i], path[i + 1]);
                exchange(path[i], path[i + 1]);
            }
        }
        m_escaped_without_progress = true;
        reset_decay();
    }

    void light_sabre_escape()
    {
        for (auto it = m_pending_swaps.rbegin(); it != m_pending_swaps.rend(); ++it)
            swap_physical_qubits(it->first, it->second);
        m_pending_swaps.clear();
        reset_decay();
        for (const auto& s : escape_swaps(m_front, m_dist, m_l2p)) {
            swap_physical_qubits(s.first, s.second);
            emit_swap(s.first, s.second);
        }
        int d = 0;
        if (!closest_record(m_front, m_dist, m_l2p, &d) || d != 1)
            throw std::logic_error("LightSABRE escape did not make progress");
    }

    const std::vector<QGate>& m_gates;
    const IndexLists& m_gate_qubits;
    std::vector<char> m_one_qubit;
    const ChipTopology& m_topology;
    const std::vector<std::vector<int>>& m_dist;
    std::unordered_map<int, int>& m_mapping;
    std::mt19937_64& m_engine;
    Method m_method;

    std::vector<int> m_l2p;
    std::vector<int> m_p2l; // physical -> logical
    std::vector<double> m_decay;
    double m_decay_step = 0.0;
    std::uint64_t m_decay_counter = 0;
    std::uint64_t m_stall = 0;
    std::uint64_t m_stall_limit = 4;
    SwapList m_pending_swaps;
    bool m_escaped_without_progress = false;
    RoutingPlan m_own_plan; // when none is given
    const RoutingPlan* m_plan = nullptr;

    // Pending gates by logical qubit; m_pending_qubits lists the qubits with any, ascending.
    PendingGates& pending(int q)
    {
        if (q < 0)
            throw std::out_of_range("RoutingPass: negative qubit");
        if (m_pending.size() <= size_t(q))
            m_pending.resize(size_t(q) + 1);
        PendingGates& list = m_pending[size_t(q)];
        if (list.unused())
            m_pending_qubits.push_back(q);
        return list;
    }
    std::vector<PendingGates> m_pending;
    std::vector<int> m_pending_qubits;
    std::vector<std::uint32_t> m_pending_room; // by qubit, all 0 between segments
    std::vector<int> m_arrival; // by gate index
    const IndexLists* m_predecessors = nullptr;
    size_t m_segment_start = 0;
    std::vector<FrontRecord> m_front;
    LayeredLookaheadState* m_lookahead = nullptr; // of the segment being routed
    std::unique_ptr<LayeredLookaheadState> m_own_lookahead;
    std::vector<std::vector<int>> m_extended;
    size_t m_extended_size = 0;
    std::int64_t m_extended_sum = 0;

    RoutedGates m_out;
    char m_swap_counted = counted_gate(SWAP(0, 1));

    // Scratch of swap_step, kept to avoid allocations per step.
    bool m_neighbours_in_range = false; // every neighbour and neighbour list index is a decay index
    std::vector<int> m_partner;
    std::vector<std::uint64_t> m_front_bits; // bit k: physical qubit k holds a front gate's qubit
    bool m_front_tables_valid = false; // m_partner and m_front_bits match the front and mapping
    bool m_pair_only = false; // the last step was a light_sabre SWAP on m_swapped, without escape
    int m_swapped[2] = {0, 0};
    std::vector<FrontRecord> m_executed;
    std::vector<int> m_next;
    std::vector<Candidate> m_candidates;
    struct CachedChange {
        std::uint64_t epoch_a = std::numeric_limits<std::uint64_t>::max(); // never an epoch: empty
        std::uint64_t epoch_b = 0;
        double change0 = 0.0; // the integer changes, converted
        double change1 = 0.0;
    };
    std::vector<CachedChange> m_change_cache; // by (qubit, neighbour slot)
    std::vector<size_t> m_edge_base; // first slot of each qubit's neighbours
    std::vector<int> m_neighbours; // the adjacency lists end to end
    std::vector<std::int64_t> m_mirror; // by slot: the slot of the reverse pair, or -1
    std::vector<int> m_slot_owner; // by slot: the qubit whose neighbour list holds it
    std::vector<std::uint32_t> m_step_slots; // scratch of the fast step: the candidates' slots
    std::vector<std::uint32_t> m_stale_slots; // and those whose cached changes are stale
    std::vector<double> m_step_scores; // and their scores
    std::vector<Candidate> m_ties;
};

} // namespace

std::vector<int> shortest_path(const std::vector<std::vector<int>>& distance, int s, int t)
{
    const size_t n = distance.size();
    if (s < 0 || t < 0 || size_t(s) >= n || size_t(t) >= n)
        return {};
    std::vector<int> best(n, std::numeric_limits<int>::max());
    std::vector<int> previous(n, -1);
    using Item = std::pair<int, int>;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue;
    best[size_t(s)] = 0;
    queue.emplace(0, s);
    while (!queue.empty()) {
        const auto [d, u] = queue.top();
        queue.pop();
        if (d > best[size_t(u)])
            continue;
        for (size_t v = 0; v < n; ++v) {
            if (distance[size_t(u)][v] != 1)
                continue;
            if (d + 1 < best[v]) {
                best[v] = d + 1;
                previous[v] = u;
                queue.emplace(d + 1, int(v));
            }
        }
    }
    if (best[size_t(t)] == std::numeric_limits<int>::max())
        return {};
    std::vector<int> path;
    for (int v = t; v != -1; v = previous[size_t(v)])
        path.push_back(v);
    std::reverse(path.begin(), path.end());
    return path;
}

QGate remap_gate(const QGate& gate, const std::vector<int>& l2p)
{
    QGate g = gate;
    for (size_t& q : g.m_targets)
        if (q < l2p.size())
            q = size_t(l2p[q]);
    for (size_t& q : g.m_controls)
        if (q < l2p.size())
            q = size_t(l2p[q]);
    return g;
}

std::vector<std::vector<size_t>> single_qubit_predecessors(const std::vector<std::vector<size_t>>& segment_qubits)
{
    const IndexLists lists(segment_qubits);
    const IndexLists waiting = predecessors_in(lists, 0, lists.size());
    std::vector<std::vector<size_t>> result(waiting.size());
    for (size_t i = 0; i < waiting.size(); ++i)
        result[i].assign(waiting[i].begin(), waiting[i].end());
    return result;
}

IndexLists::IndexLists(const std::vector<std::vector<size_t>>& lists)
{
    size_t total = 0;
    for (const std::vector<size_t>& list : lists)
        total += list.size();
    reserve(lists.size(), total);
    for (const std::vector<size_t>& list : lists) {
        m_items.insert(m_items.end(), list.begin(), list.end());
        m_start.push_back(m_items.size());
    }
}

namespace {

IndexLists predecessors_in(const IndexLists& lists, size_t start, size_t end)
{
    const size_t count = end - start;
    auto first = [&lists, start](size_t i) { return lists[start + i]; };
    IndexLists result;
    // The one-qubit gates waiting on each qubit: a table by qubit number while the numbers
    // are small, a hash map otherwise.
    size_t highest = 0;
    for (size_t i = 0; i < count; ++i)
        for (size_t q : first(i))
            highest = std::max(highest, q);
    const bool table = count > 0 && highest < 4 * count + 1024;
    std::vector<std::vector<size_t>> waiting_table(table ? highest + 1 : 0);
    std::unordered_map<size_t, std::vector<size_t>> waiting;
    size_t singles = 0;
    for (size_t i = 0; i < count; ++i)
        singles += first(i).size() == 1;
    result.reserve(count, singles);
    for (size_t i = 0; i < count; ++i) {
        const IndexLists::List qs = first(i);
        if (qs.size() == 1) {
            (table ? waiting_table[qs[0]] : waiting[qs[0]]).push_back(i);
        } else if (qs.size() == 2) {
            for (size_t q : qs) {
                if (table) {
                    std::vector<size_t>& list = waiting_table[q];
                    for (size_t x : list)
                        result.add(x);
                    list.clear();
                    continue;
                }
                auto it = waiting.find(q);
                if (it == waiting.end())
                    continue;
                for (size_t x : it->second)
                    result.add(x);
                waiting.erase(it);
            }
        }
        result.close_list();
    }
    return result;
}

} // namespace

DAGQCircuit route_with_swaps(const std::vector<QGate>& gates, const IndexLists& gate_qubits,
                             const std::vector<size_t>& circuit_qubits, const std::vector<int>& spare_ids,
                             std::set<size_t>& one_qubit_indices, const ChipTopology& topology,
                             std::unordered_map<int, int>& mapping, std::mt19937_64& engine, const std::string& method)
{
    DAGQCircuit routed = route_with_swaps(gates, gate_qubits, circuit_qubits, spare_ids,
                                          static_cast<const std::set<size_t>&>(one_qubit_indices), topology, mapping,
                                          engine, method);
    one_qubit_indices.clear(); // every one-qubit gate has been emitted
    return routed;
}

DAGQCircuit route_with_swaps(const std::vector<QGate>& gates, const IndexLists& gate_qubits,
                             const std::vector<size_t>& circuit_qubits, const std::vector<int>& spare_ids,
                             const std::set<size_t>& one_qubit_indices, const ChipTopology& topology,
                             std::unordered_map<int, int>& mapping, std::mt19937_64& engine, const std::string& method)
{
    return build_routed_dag(gates, route_flat(gates, gate_qubits, circuit_qubits, spare_ids, one_qubit_indices,
                                              topology, mapping, engine, method));
}

RoutedGates route_flat(const std::vector<QGate>& gates, const IndexLists& gate_qubits,
                       const std::vector<size_t>& circuit_qubits, const std::vector<int>& spare_ids,
                       const std::set<size_t>& one_qubit_indices, const ChipTopology& topology,
                       std::unordered_map<int, int>& mapping, std::mt19937_64& engine, const std::string& method,
                       const RoutingPlan* plan)
{
    Router router(gates, gate_qubits, circuit_qubits, spare_ids, one_qubit_indices, topology, mapping, engine, method,
                  plan);
    return router.run();
}

RoutingPlan make_routing_plan(const std::vector<QGate>& gates, const IndexLists& gate_qubits,
                              const std::string& method)
{
    RoutingPlan plan;
    plan.counted.resize(gates.size());
    plan.gate_slots.resize(gates.size());
    for (size_t i = 0; i < gates.size(); ++i) {
        plan.counted[i] = counted_gate(gates[i]);
        const QGate& g = gates[i];
        const size_t nc = g.m_controls.size(), nt = g.m_targets.size();
        if (nc + nt >= 1 && nc + nt <= 2) {
            RoutingPlan::GateQubits& qubits = plan.gate_slots[i];
            qubits.count = static_cast<unsigned char>(nc + nt);
            for (size_t k = 0; k < nc + nt; ++k)
                qubits.qubit[k] = k < nc ? g.m_controls[k] : g.m_targets[k - nc];
        }
        if (gates[i].gate_type() == GateType::BARRIER)
            plan.barriers.push_back(i);
        else if (gates[i].qubits_num() == 2)
            plan.two_qubit.push_back(i);
    }
    size_t start = 0;
    for (size_t k = 0; k <= plan.barriers.size(); ++k) {
        RoutingPlan::Segment segment;
        segment.start = start;
        segment.end = k < plan.barriers.size() ? plan.barriers[k] : gates.size();
        segment.predecessors = predecessors_in(gate_qubits, segment.start, segment.end);
        if (method_of(method) == Method::LightSabre) {
            std::vector<LookaheadEntry> entries;
            for (size_t g : plan.two_qubit)
                if (g >= segment.start && g < segment.end)
                    entries.push_back(
                        {g, std::uint64_t(int(gate_qubits[g][0])), std::uint64_t(int(gate_qubits[g][1]))});
            segment.entries = std::move(entries);
        }
        plan.segments.push_back(std::move(segment));
        if (k < plan.barriers.size())
            start = plan.barriers[k] + 1;
    }
    return plan;
}

namespace {

// A vertex holding a copy of `swap` on qubits a and b. A SWAP has nothing but its name, type
// and two targets: those are set on a new vertex, so that only its target list is allocated.
void add_swap_vertex(DAGQCircuit& out, const QGate& swap, size_t a, size_t b)
{
    const bool plain = !swap.m_dagger && swap.m_kind == 0 && swap.m_controls.empty() &&
        swap.m_aux_indices.empty() && swap.m_parameters.empty() && swap.m_matrix.size() == 0 &&
        swap.m_targets.size() == 2;
    if (!plain) {
        QGate& g = out.add_vertex(swap).gate;
        g.m_targets[0] = a;
        g.m_targets[1] = b;
        return;
    }
    DAGVertex& v = out.m_vertices.emplace_back();
    v.id = out.m_next_id++;
    out.m_index.push_back(&v);
    v.gate.m_name = swap.m_name;
    v.gate.m_type = swap.m_type;
    v.gate.m_targets = {a, b};
}

// The DAG of a routed list. With `reusable` (the vertices of the taken gates in `movable`),
// a gate the list uses once returns to its own vertex; every other input gate is copied.
DAGQCircuit routed_dag(const std::vector<QGate>& gates, std::vector<QGate>* movable, const RoutedGates& routed,
                       std::list<DAGVertex>* reusable = nullptr,
                       const std::vector<std::list<DAGVertex>::iterator>* nodes = nullptr)
{
    std::vector<unsigned char> uses;
    if (movable) {
        uses.assign(gates.size(), 0);
        for (const RoutedOp& op : routed.ops)
            if (op.gate >= 0 && size_t(op.gate) < uses.size() && uses[size_t(op.gate)] < 2)
                ++uses[size_t(op.gate)];
    }
    DAGQCircuit out;
    out.m_index.reserve(routed.ops.size());
    const QGate swap = SWAP(0, 1);
    for (const RoutedOp& op : routed.ops) {
        if (op.gate == RoutedOp::kSwap) {
            add_swap_vertex(out, swap, size_t(op.a), size_t(op.b));
        } else if (op.gate == RoutedOp::kExtra) {
            out.add_vertex(routed.extra[size_t(op.a)]);
        } else {
            const size_t i = size_t(op.gate);
            QGate* target = nullptr;
            if (reusable && uses[i] == 1) {
                // The gate's own vertex moves over, emptied of its edges, and takes the gate back.
                out.m_vertices.splice(out.m_vertices.end(), *reusable, (*nodes)[i]);
                DAGVertex& v = out.m_vertices.back();
                v.id = out.m_next_id++;
                v.predecessors.clear();
                v.successors.clear();
                out.m_index.push_back(&v);
                exchange_gates(v.gate, (*movable)[i]);
                target = &v.gate;
            } else {
                target = &out.add_vertex(gates[i]).gate;
            }
            QGate& g = *target;
            const size_t nc = g.m_controls.size();
            const size_t slot[2] = {size_t(op.a), size_t(op.b)};
            for (size_t k = 0; k < nc + g.m_targets.size(); ++k)
                (k < nc ? g.m_controls[k] : g.m_targets[k - nc]) = slot[k];
        }
    }
    return out;
}

} // namespace

DAGQCircuit build_routed_dag(const std::vector<QGate>& gates, const RoutedGates& routed)
{
    return routed_dag(gates, nullptr, routed);
}

void exchange_gates(QGate& a, QGate& b) noexcept
{
    a.m_name.swap(b.m_name);
    std::swap(a.m_kind, b.m_kind);
    a.m_targets.swap(b.m_targets);
    a.m_controls.swap(b.m_controls);
    a.m_aux_indices.swap(b.m_aux_indices);
    std::swap(a.m_dagger, b.m_dagger);
    std::swap(a.m_type, b.m_type);
    a.m_parameters.swap(b.m_parameters);
    a.m_matrix.swap(b.m_matrix);
}

std::vector<std::list<DAGVertex>::iterator> take_gates(DAGQCircuit& dag, std::vector<QGate>& gates)
{
    std::vector<std::list<DAGVertex>::iterator> nodes;
    nodes.reserve(dag.size());
    gates.clear();
    gates.resize(dag.size());
    size_t i = 0;
    for (auto it = dag.m_vertices.begin(); it != dag.m_vertices.end(); ++it, ++i) {
        nodes.push_back(it);
        exchange_gates(it->gate, gates[i]);
    }
    return nodes;
}

void return_gates(const std::vector<std::list<DAGVertex>::iterator>& nodes, std::vector<QGate>& gates) noexcept
{
    for (size_t i = 0; i < nodes.size() && i < gates.size(); ++i)
        exchange_gates(nodes[i]->gate, gates[i]);
}

DAGQCircuit build_routed_dag(DAGQCircuit& source, const std::vector<std::list<DAGVertex>::iterator>& nodes,
                             std::vector<QGate>&& gates, const RoutedGates& routed)
{
    if (nodes.size() != gates.size() || nodes.size() != source.size())
        throw std::invalid_argument("build_routed_dag: the vertices do not match the gates");
    std::list<DAGVertex> reusable;
    reusable.swap(source.m_vertices);
    source.m_index.clear();
    source.m_next_id = 0;
    source.m_cache_dirty = true;
    return routed_dag(gates, &gates, routed, &reusable, &nodes);
}

} // namespace Zorvath
