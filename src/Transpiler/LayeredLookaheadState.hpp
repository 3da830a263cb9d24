#pragma once
// Incremental lookahead bookkeeping of the "light_sabre" router: the dependency structure
// of the two-qubit gates not yet executed, their grouping into window layers (layer 0 is
// the front) and the current physical distance of every windowed gate with per-layer sums,
// so that a candidate SWAP is scored without rescanning the circuit.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Zorvath {

struct LookaheadEntry {
    std::uint64_t gate_index = 0; // caller's id of the gate; unique
    std::uint64_t qubit_a = 0; // logical qubits
    std::uint64_t qubit_b = 0;
};

struct DistanceRecord {
    std::uint64_t gate_index = 0;
    std::uint64_t layer = 0;
    int physical_a = 0;
    int physical_b = 0;
    int distance = 0; // 2147483647 when unreachable
    std::uint64_t position = 0; // of the gate in `entries`
    std::uint64_t logical_a = 0; // the gate's logical qubits, as in `entries`
    std::uint64_t logical_b = 0;
};

// The gates an entry depends on, or that depend on it: at most two, the neighbouring entries
// on its two qubits, so held in place (no allocation per entry).
class GateLinks {
public:
    const std::uint64_t* begin() const { return m_item; }
    const std::uint64_t* end() const { return m_item + m_count; }
    size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    std::uint64_t operator[](size_t i) const { return m_item[i]; }
    void push_back(std::uint64_t position)
    {
        if (m_count == 2)
            throw std::logic_error("LayeredLookaheadState: more than two links of one entry");
        m_item[m_count++] = position;
    }

private:
    std::uint64_t m_item[2] = {0, 0};
    std::uint64_t m_count = 0;
};

struct LayerChange {
    std::uint64_t position = 0;
    int old_layer = 0;
    int new_layer = 0;
};

class LayeredLookaheadState {
public:
    class SwapScorer;
    using Mapping = std::vector<int>; // logical -> physical
    using Distances = std::vector<std::vector<int>>; // physical x physical hop counts

    // Entries in circuit order. std::invalid_argument on a repeated gate_index.
    LayeredLookaheadState(std::vector<LookaheadEntry> entries, std::uint64_t depth);

    // Back to the state the constructor leaves (no gate executed, no distance tracked),
    // keeping the storage; the entries and their dependencies stay.
    void restart();
    // Rebuilds every distance record from the mapping; tracking becomes true.
    void reset_distances(const Mapping& mapping, const Distances& distance);
    // Takes one gate out of the window and pulls its dependants forward.
    void mark_executed(std::uint64_t gate_index, const Mapping& mapping, const Distances& distance);
    // Front-layer distance sum after exchanging pa and pb, plus 0.5/R of the second layer's
    // (R = distance rows), times the larger decay of the two. The state is unchanged.
    double score_swap(int pa, int pb, const Mapping& mapping, const Distances& distance,
                      const std::vector<double>& decay) const;
    // Brings the records on pa and pb up to date with the (already swapped) mapping.
    void apply_swap(int pa, int pb, const Mapping& mapping, const Distances& distance);

    void rebuild_layers();
    void propagate_layers(std::uint64_t position);
    void apply_layer_changes(const Mapping& mapping, const Distances& distance);
    void add_record(std::uint64_t position, std::uint64_t layer, const Mapping& mapping, const Distances& distance);
    void remove_record(std::uint64_t position);

    // The position of a gate in `entries`; std::out_of_range for an unknown gate_index.
    std::uint64_t position(std::uint64_t gate_index) const;

    std::vector<LookaheadEntry> entries;
    // Positions by gate index: a table (position + 1, 0 for none) while the indices are small,
    // the map otherwise (the other one stays empty).
    std::vector<std::uint64_t> position_table;
    std::unordered_map<std::uint64_t, std::uint64_t> position_of;
    std::vector<GateLinks> successors;
    std::vector<GateLinks> predecessors;
    std::vector<std::uint64_t> pending_predecessors;
    std::vector<unsigned char> executed;
    std::vector<int> layer_of; // -1 executed, 0..depth-1 in the window, depth beyond
    std::vector<std::vector<std::uint64_t>> layers;
    std::vector<DistanceRecord> records;
    std::vector<std::vector<std::uint64_t>> records_at_qubit;
    std::vector<double> layer_distance_sum;
    std::vector<std::int64_t> record_of; // position -> record index, -1 without a record
    // By physical qubit: advanced whenever a record on the qubit is added, removed or
    // changed, so that a result computed from a qubit's records can be checked for staleness.
    std::vector<std::uint64_t> qubit_epoch;
    std::uint64_t depth = 0;
    std::vector<LayerChange> change_log;
    bool tracking = false;

private:
    static constexpr std::uint64_t kNoPosition = ~std::uint64_t(0);
    std::uint64_t find_position(std::uint64_t gate_index) const;
    int layer_value(std::uint64_t position) const;
    void touch_qubit(int q)
    {
        if (size_t(q) < qubit_epoch.size())
            ++qubit_epoch[size_t(q)];
    }
    // Moves a record to physical qubits (na, nb): its distance, its layer's sum and the qubits' epochs.
    void move_record(DistanceRecord& r, int na, int nb, const Distances& distance);
    // Records on physical qubit pa or pb, each once, into `out`.
    void records_on(int pa, int pb, std::vector<std::uint64_t>& out) const;
    // Empties records_at_qubit, keeping its lists (cleared) in m_spare_lists for reuse.
    void release_records_at_qubit();
    std::vector<std::vector<std::uint64_t>> m_spare_lists; // every list empty
    // pending_predecessors, layer_of and layers as the constructor leaves them, for restart.
    std::vector<std::uint64_t> m_initial_pending;
    std::vector<int> m_initial_layer_of;
    std::vector<std::vector<std::uint64_t>> m_initial_layers;
    std::vector<std::uint64_t> m_records_buffer;
    std::vector<unsigned char> m_queued; // scratch of propagate_layers, all 0 between calls
    std::vector<std::uint64_t> m_marked;
    std::vector<std::uint64_t> m_heap; // queued positions, largest first
};

// score_swap with everything that does not depend on the pair read once: for scoring the
// candidates of one step. Valid while the state, mapping, distances and decay stay unchanged.
class LayeredLookaheadState::SwapScorer {
public:
    SwapScorer(const LayeredLookaheadState& state, const Mapping& mapping, const Distances& distance,
               const std::vector<double>& decay) :
        m_state(state), m_distance(distance), m_decay(decay), m_layer_count(state.layer_distance_sum.size()),
        m_records(state.records.data()),
        m_sum0(m_layer_count > 0 ? state.layer_distance_sum[0] : 0.0),
        m_sum1(m_layer_count > 1 ? state.layer_distance_sum[1] : 0.0),
        m_second(state.layers.size() > 1 && !distance.empty() && m_layer_count > 1),
        m_weight(distance.empty() ? 0.0 : 0.5 / double(distance.size()))
    {
        (void)mapping;
    }

    double operator()(int pa, int pb) const
    {
        if (m_state.layers.empty())
            return 0.0;
        // Only the first two layer sums enter the score. Distances are integers, so their
        // changes are summed exactly as integers.
        std::int64_t change[2] = {0, 0};
        const std::vector<std::uint64_t>& on_a = m_state.records_at_qubit.at(size_t(pa));
        const std::vector<std::uint64_t>& on_b = m_state.records_at_qubit.at(size_t(pb));
        // A record on both qubits is listed under each; it is taken once, from pa's list.
        for (std::uint64_t k : on_a)
            account(m_records[k], pa, pb, change);
        for (std::uint64_t k : on_b) {
            const DistanceRecord& r = m_records[k];
            if (r.physical_a != pa && r.physical_b != pa)
                account(r, pa, pb, change);
        }
        double score = m_layer_count == 0 ? 0.0 : m_sum0 + double(change[0]);
        if (m_second)
            score += m_weight * (m_sum1 + double(change[1]));
        return score * std::max(m_decay.at(size_t(pa)), m_decay.at(size_t(pb)));
    }

private:
    // The records hold the current physical qubits of their gates.
    void account(const DistanceRecord& r, int pa, int pb, std::int64_t* change) const
    {
        int xa = r.physical_a;
        int xb = r.physical_b;
        xa = xa == pa ? pb : (xa == pb ? pa : xa);
        xb = xb == pa ? pb : (xb == pb ? pa : xb);
        if (r.layer >= m_layer_count)
            throw std::out_of_range("LayeredLookaheadState::score_swap: record outside the layer sums");
        const std::int64_t delta = std::int64_t(m_distance[size_t(xa)][size_t(xb)]) - std::int64_t(r.distance);
        change[0] += r.layer == 0 ? delta : 0;
        change[1] += r.layer == 1 ? delta : 0;
    }

    const LayeredLookaheadState& m_state;
    const Distances& m_distance;
    const std::vector<double>& m_decay;
    size_t m_layer_count;
    const DistanceRecord* m_records;
    double m_sum0;
    double m_sum1;
    bool m_second;
    double m_weight;
};

} // namespace Zorvath
