#pragma once
// Incremental lookahead bookkeeping of the "light_sabre" router: the dependency structure
// of the two-qubit gates not yet executed, their grouping into window layers (layer 0 is
// the front) and the current physical distance of every windowed gate with per-layer sums,
// so that a candidate SWAP is scored without rescanning the circuit.
#include <cstdint>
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

struct LayerChange {
    std::uint64_t position = 0;
    int old_layer = 0;
    int new_layer = 0;
};

class LayeredLookaheadState {
public:
    using Mapping = std::vector<int>; // logical -> physical
    using Distances = std::vector<std::vector<int>>; // physical x physical hop counts

    // Entries in circuit order. std::invalid_argument on a repeated gate_index.
    LayeredLookaheadState(std::vector<LookaheadEntry> entries, std::uint64_t depth);

    // Rebuilds every distance record from the mapping; tracking becomes true.
    void reset_distances(const Mapping& mapping, const Distances& distance);
    // Takes one gate out of the window and pulls its dependants forward.
    void mark_executed(std::uint64_t gate_index, const Mapping& mapping, const Distances& distance);
    // Front-layer distance sum after exchanging pa and pb, plus 0.5/R of the second layer's
    // (R = distance rows), times the larger decay of the two. The state is unchanged.
    double score_swap(int pa, int pb, const Mapping& mapping, const Distances& distance,
                      const std::vector<double>& decay) const;
    // Brings the records on pa and pb up to date with the (already swapped) mapping.
    // score_swap of each pair, into `scores`.
    void score_swaps(const std::vector<std::pair<int, int>>& pairs, const Mapping& mapping, const Distances& distance,
                     const std::vector<double>& decay, std::vector<double>& scores) const;
    void apply_swap(int pa, int pb, const Mapping& mapping, const Distances& distance);

    void rebuild_layers();
    void propagate_layers(std::uint64_t position);
    void apply_layer_changes(const Mapping& mapping, const Distances& distance);
    void add_record(std::uint64_t position, std::uint64_t layer, const Mapping& mapping, const Distances& distance);
    void remove_record(std::uint64_t position);

    std::vector<LookaheadEntry> entries;
    std::unordered_map<std::uint64_t, std::uint64_t> position_of;
    std::vector<std::vector<std::uint64_t>> successors;
    std::vector<std::vector<std::uint64_t>> predecessors;
    std::vector<std::uint64_t> pending_predecessors;
    std::vector<unsigned char> executed;
    std::vector<int> layer_of; // -1 executed, 0..depth-1 in the window, depth beyond
    std::vector<std::vector<std::uint64_t>> layers;
    std::vector<DistanceRecord> records;
    std::vector<std::vector<std::uint64_t>> records_at_qubit;
    std::vector<double> layer_distance_sum;
    std::vector<std::int64_t> record_of; // position -> record index, -1 without a record
    std::uint64_t depth = 0;
    std::vector<LayerChange> change_log;
    bool tracking = false;

private:
    int layer_value(std::uint64_t position) const;
    // Records on physical qubit pa or pb, each once, into `out`.
    void records_on(int pa, int pb, std::vector<std::uint64_t>& out) const;
    std::vector<std::uint64_t> m_records_buffer;
    std::vector<bool> m_queued; // scratch of propagate_layers, all false between calls
    std::vector<std::uint64_t> m_marked;
    std::vector<std::uint64_t> m_heap;
};

} // namespace Zorvath
