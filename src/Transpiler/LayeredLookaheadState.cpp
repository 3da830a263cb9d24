/*
 * Keeps the unexecuted two-qubit gates sorted into dependency layers, along with the physical
 * distance of each gate in the layers and a distance sum per layer. The constructor derives
 * dependencies and layers from the entry order; reset_distances then builds the records for a
 * mapping and switches tracking on. From there mark_executed moves gates between layers and
 * apply_swap moves records between qubits, each updating only what changed. Records, record_of,
 * records_at_qubit and layer_distance_sum describe the same facts from different sides and must
 * change together. Internally a gate goes by its position in entries, while layers hold its
 * gate_index.
 */
#include "Transpiler/LayeredLookaheadState.hpp"

#include <algorithm>
#include <functional>
#include <queue>
#include <stdexcept>

namespace Zorvath {

namespace {

void erase_one(std::vector<std::uint64_t>& list, std::uint64_t value)
{
    // Removes the first match and keeps the order of the rest; a missing value is no error.
    const auto it = std::find(list.begin(), list.end(), value);
    if (it != list.end())
        list.erase(it);
}

} // namespace

// Entries must come in execution order, since each one depends on the entries seen before it on
// its two qubits. All predecessors therefore have smaller positions, which the layer calculations
// below rely on.
LayeredLookaheadState::LayeredLookaheadState(std::vector<LookaheadEntry> entries_in, std::uint64_t depth_in) :
    entries(std::move(entries_in)), depth(depth_in)
{
    const size_t n = entries.size();
    std::uint64_t highest_gate = 0;
    for (const LookaheadEntry& e : entries)
        highest_gate = std::max(highest_gate, e.gate_index);
    // A direct table is used while gate numbers are reasonably dense: with 100 entries, up to
    // 1423. Beyond that, a few sparse numbers would make it mostly empty, so the hash map takes
    // over. Only one of the two is filled.
    if (n > 0 && highest_gate < 4 * std::uint64_t(n) + 1024) {
        position_table.assign(size_t(highest_gate) + 1, 0);
        for (size_t i = 0; i < n; ++i) {
            // A slot holds the position plus one, so that zero can mean that no entry has this
            // gate number.
            std::uint64_t& slot = position_table[size_t(entries[i].gate_index)];
            if (slot != 0)
                throw std::invalid_argument("LayeredLookaheadState: duplicate gate_index");
            slot = i + 1;
        }
    } else {
        position_of.reserve(n);
        for (size_t i = 0; i < n; ++i)
            if (!position_of.emplace(entries[i].gate_index, i).second)
                throw std::invalid_argument("LayeredLookaheadState: duplicate gate_index");
    }
    successors.assign(n, {});
    predecessors.assign(n, {});
    pending_predecessors.assign(n, 0);
    executed.assign(n, 0);
    layer_of.assign(n, -1);
    record_of.assign(n, -1);

    // The last entry seen on each logical qubit: a table by qubit number while the numbers
    // are small, a hash map otherwise.
    constexpr std::uint64_t kNone = ~std::uint64_t(0);
    std::uint64_t highest = 0;
    for (const LookaheadEntry& e : entries)
        highest = std::max({highest, e.qubit_a, e.qubit_b});
    const bool table = n > 0 && highest < 4 * std::uint64_t(n) + 1024;
    std::vector<std::uint64_t> last_table(table ? size_t(highest) + 1 : 0, kNone);
    std::unordered_map<std::uint64_t, std::uint64_t> last_map;
    auto last_on = [&](std::uint64_t q) {
        if (table)
            return last_table[size_t(q)];
        const auto it = last_map.find(q);
        return it == last_map.end() ? kNone : it->second;
    };
    auto set_last = [&](std::uint64_t q, std::uint64_t u) {
        if (table)
            last_table[size_t(q)] = u;
        else
            last_map[q] = u;
    };
    for (size_t u = 0; u < n; ++u) {
        const std::uint64_t la = last_on(entries[u].qubit_a);
        const std::uint64_t lb = last_on(entries[u].qubit_b);
        std::uint64_t preds[2];
        size_t count = 0;
        // When the same entry was last on both qubits it counts as one predecessor. Entries (0,1)
        // and (0,1) give the second a pending count of 1; recording the pair twice would also
        // duplicate it in successors.
        if (la != kNone && lb != kNone && la == lb) {
            preds[count++] = la;
        } else {
            if (la != kNone)
                preds[count++] = la;
            if (lb != kNone)
                preds[count++] = lb;
        }
        for (size_t j = 0; j < count; ++j) {
            predecessors[u].push_back(preds[j]);
            // An entry has at most two successors: the next entries on its two qubits.
            successors[preds[j]].push_back(u);
        }
        pending_predecessors[u] = count;
        set_last(entries[u].qubit_a, u);
        set_last(entries[u].qubit_b, u);
    }
    // Ascending order matters: layer_value reads the layers of the predecessors, which are settled
    // by then.
    for (size_t i = 0; i < n; ++i)
        layer_of[i] = layer_value(i);
    rebuild_layers();
    // Snapshots for restart, taken before any gate has been executed.
    m_initial_pending = pending_predecessors;
    m_initial_layer_of = layer_of;
    m_initial_layers = layers;
}

void LayeredLookaheadState::restart()
{
    // The counts, layer numbers and layers the constructor found, copied back.
    std::fill(executed.begin(), executed.end(), 0);
    // Dependencies and position lookups never change after construction, so only the progress
    // needs restoring. Distances are dropped, not restored: with tracking off, reset_distances
    // must run again before swaps have any effect on them.
    pending_predecessors = m_initial_pending;
    layer_of = m_initial_layer_of;
    layers = m_initial_layers;
    records.clear();
    release_records_at_qubit();
    layer_distance_sum.clear();
    std::fill(record_of.begin(), record_of.end(), -1);
    change_log.clear();
    tracking = false;
}

std::uint64_t LayeredLookaheadState::find_position(std::uint64_t gate_index) const
{
    if (!position_table.empty()) {
        // Numbers beyond the table and empty slots both mean unknown.
        if (gate_index >= position_table.size() || position_table[size_t(gate_index)] == 0)
            return kNoPosition;
        return position_table[size_t(gate_index)] - 1;
    }
    const auto found = position_of.find(gate_index);
    return found == position_of.end() ? kNoPosition : found->second;
}

std::uint64_t LayeredLookaheadState::position(std::uint64_t gate_index) const
{
    const std::uint64_t p = find_position(gate_index);
    if (p == kNoPosition)
        throw std::out_of_range("LayeredLookaheadState::position: unknown gate_index");
    return p;
}

int LayeredLookaheadState::layer_value(std::uint64_t i) const
{
    // The result is -1 for an executed gate and 0 for a ready one; otherwise it is one more than
    // the highest layer among unexecuted predecessors, capped at depth. With predecessors in
    // layers 0 and 2, depth 5 gives 3, whereas depth 2 gives 2. A value equal to depth means
    // outside the window, whose layers run from 0 to depth-1.
    if (executed[i])
        return -1;
    if (pending_predecessors[i] == 0)
        return 0;
    int highest = -1;
    for (std::uint64_t p : predecessors[i])
        if (!executed[p])
            highest = std::max(highest, layer_of[p]);
    return int(std::min<std::int64_t>(std::int64_t(depth), std::int64_t(1) + highest));
}

void LayeredLookaheadState::rebuild_layers()
{
    layers.clear();
    // Works on a copy of the counts, as gates are only peeled off here, not executed.
    std::vector<std::uint64_t> count = pending_predecessors;
    std::vector<bool> seen(entries.size(), false);
    for (std::uint64_t L = 0; L < depth; ++L) {
        std::vector<std::uint64_t> level;
        // The whole level is chosen before any count drops. A gate released by this level thus
        // waits for the next one, even if it comes later in the same scan.
        for (size_t i = 0; i < entries.size(); ++i)
            if (!seen[i] && !executed[i] && count[i] == 0)
                level.push_back(i);
        if (level.empty())
            break;
        std::vector<std::uint64_t> gates;
        for (std::uint64_t i : level) {
            seen[i] = true;
            for (std::uint64_t s : successors[i])
                if (count[s] > 0)
                    --count[s];
            gates.push_back(entries[i].gate_index);
        }
        layers.push_back(std::move(gates));
    }
}

void LayeredLookaheadState::reset_distances(const Mapping& mapping, const Distances& distance)
{
    records.clear();
    release_records_at_qubit();
    layer_distance_sum.clear();
    std::fill(record_of.begin(), record_of.end(), -1);
    // The epochs move forward and are not set back to zero, so a number seen before this call does
    // not reappear after it. The vector may grow but does not shrink.
    qubit_epoch.resize(std::max(qubit_epoch.size(), distance.size()), 0);
    for (std::uint64_t& e : qubit_epoch)
        ++e;
    // With no layers there is nothing to record, but tracking still goes on, so later calls take
    // the incremental path.
    if (!layers.empty()) {
        // The lists released last time, empty, with their storage.
        records_at_qubit.swap(m_spare_lists);
        records_at_qubit.resize(distance.size());
        layer_distance_sum.assign(layers.size(), 0.0);
        for (size_t L = 0; L < layers.size(); ++L)
            for (std::uint64_t g : layers[L])
                add_record(position(g), L, mapping, distance);
    }
    tracking = true;
}

void LayeredLookaheadState::release_records_at_qubit()
{
    // Leaving early keeps an empty table from being considered for the spare slot.
    if (records_at_qubit.empty())
        return;
    for (std::vector<std::uint64_t>& list : records_at_qubit)
        list.clear();
    // Of the two sets of lists the larger is kept. Its inner vectors are empty but hold on to
    // their capacity, which saves allocations at the next reset.
    if (m_spare_lists.size() < records_at_qubit.size())
        m_spare_lists.swap(records_at_qubit);
    records_at_qubit.clear();
}

void LayeredLookaheadState::add_record(std::uint64_t position, std::uint64_t layer, const Mapping& mapping,
                                       const Distances& distance)
{
    // The position must not have a record yet: record_of holds one index per position, and
    // overwriting it would leave the older record and its share of the sum behind.
    const LookaheadEntry& e = entries.at(position);
    const int pa = mapping.at(e.qubit_a);
    const int pb = mapping.at(e.qubit_b);
    const int d = distance.at(size_t(pa)).at(size_t(pb));
    const std::uint64_t k = records.size();
    records.push_back({e.gate_index, layer, pa, pb, d, position, e.qubit_a, e.qubit_b});
    record_of[position] = std::int64_t(k);
    if (layer_distance_sum.size() <= layer)
        layer_distance_sum.resize(layer + 1, 0.0);
    layer_distance_sum[layer] += double(d);
    touch_qubit(pa);
    touch_qubit(pb);
    if (size_t(pa) < records_at_qubit.size())
        records_at_qubit[size_t(pa)].push_back(k);
    // A record sits once in the list of each physical qubit it touches, so equal qubits must not
    // list it twice.
    if (pb != pa && size_t(pb) < records_at_qubit.size())
        records_at_qubit[size_t(pb)].push_back(k);
}

void LayeredLookaheadState::remove_record(std::uint64_t position)
{
    if (record_of[position] < 0)
        return;
    const std::uint64_t k = std::uint64_t(record_of[position]);
    // A copy, because slot k may be overwritten below. Its entries in the qubit lists go first;
    // otherwise the relabelling could produce a second k beside the old one.
    const DistanceRecord r = records[k];
    touch_qubit(r.physical_a);
    touch_qubit(r.physical_b);
    if (size_t(r.physical_a) < records_at_qubit.size())
        erase_one(records_at_qubit[size_t(r.physical_a)], k);
    if (r.physical_b != r.physical_a && size_t(r.physical_b) < records_at_qubit.size())
        erase_one(records_at_qubit[size_t(r.physical_b)], k);
    layer_distance_sum.at(r.layer) -= double(r.distance);
    const std::uint64_t last = records.size() - 1;
    // The last record fills the gap so that records stays contiguous. Removing record 1 of 5 moves
    // record 4 into slot 1, so record_of and the lists on its qubits must change from 4 to 1.
    if (k != last) {
        const DistanceRecord moved = records[last];
        records[k] = moved;
        record_of[moved.position] = std::int64_t(k);
        auto relabel = [&](int q) {
            if (size_t(q) >= records_at_qubit.size())
                return;
            for (std::uint64_t& x : records_at_qubit[size_t(q)])
                if (x == last)
                    x = k;
        };
        relabel(moved.physical_a);
        if (moved.physical_b != moved.physical_a)
            relabel(moved.physical_b);
    }
    records.pop_back();
    record_of[position] = -1;
}

void LayeredLookaheadState::mark_executed(std::uint64_t gate_index, const Mapping& mapping, const Distances& distance)
{
    const std::uint64_t position = find_position(gate_index);
    if (position == kNoPosition)
        throw std::invalid_argument("LayeredLookaheadState::mark_executed: unknown gate_index");
    if (executed[position])
        throw std::invalid_argument("LayeredLookaheadState::mark_executed: gate already executed");
    // The flag and the pending counts have to be updated before propagate_layers, because
    // layer_value reads both.
    executed[position] = 1;
    const int old_layer = layer_of[position];
    layer_of[position] = -1;
    for (std::uint64_t s : successors[position])
        if (pending_predecessors[s] > 0)
            --pending_predecessors[s];
    propagate_layers(position);
    // Added after the propagation, which clears the log when it starts. The new layer -1 makes
    // apply_layer_changes take the gate out of its layer and drop its record.
    change_log.push_back({position, old_layer, -1});
    // Without tracking there are no records to maintain, so the layers are simply rebuilt in full
    // and the log is discarded.
    if (tracking) {
        apply_layer_changes(mapping, distance);
    } else {
        rebuild_layers();
        change_log.clear();
    }
}

void LayeredLookaheadState::propagate_layers(std::uint64_t position)
{
    // Recomputes layers downstream of an executed gate, smallest position first. Dependencies
    // always point to larger positions, so every predecessor that can change has settled before a
    // gate is evaluated, and one evaluation per gate is enough.
    change_log.clear();
    // The queued positions, largest first, so that the smallest is taken from the back; few
    // are queued at a time, so an insertion keeps the order.
    std::vector<std::uint64_t>& pending = m_heap;
    pending.clear();
    // Insertion from the back of a descending list: pushing 4 onto 9, 5, 2 gives 9, 5, 4, 2, and
    // the next pop takes 2.
    auto push = [&pending](std::uint64_t x) {
        pending.push_back(x);
        for (size_t i = pending.size() - 1; i > 0 && pending[i - 1] < x; --i)
            std::swap(pending[i - 1], pending[i]);
    };
    std::vector<unsigned char>& queued = m_queued;
    // The flags persist between calls and are all zero on entry. They are sized only once, so a
    // call costs time only for the gates it reaches.
    if (queued.size() != entries.size())
        queued.assign(entries.size(), 0);
    std::vector<std::uint64_t>& marked = m_marked;
    marked.clear();
    for (std::uint64_t s : successors[position])
        if (!queued[s]) {
            queued[s] = 1;
            marked.push_back(s);
            push(s);
        }
    while (!pending.empty()) {
        const std::uint64_t s = pending.back();
        pending.pop_back();
        if (executed[s])
            continue;
        // An unchanged layer ends the walk along this branch, as nothing that depends on it can
        // change through it.
        const int value = layer_value(s);
        if (value == layer_of[s])
            continue;
        change_log.push_back({s, layer_of[s], value});
        layer_of[s] = value;
        // Layers only fall as gates execute, and a dependant lies at least one layer above s
        // (or at the depth): one already at that bound keeps its layer, unless another
        // predecessor queues it.
        const int bound = int(std::min<std::int64_t>(std::int64_t(depth), std::int64_t(value) + 1));
        for (std::uint64_t t : successors[s])
            if (!queued[t] && layer_of[t] != bound) {
                queued[t] = 1;
                marked.push_back(t);
                push(t);
            }
    }
    // Flags stay set after a gate is popped, which prevents a second visit. Clearing just the
    // marked ones restores the all-zero state for the next call.
    for (std::uint64_t m : marked)
        queued[m] = 0;
}

void LayeredLookaheadState::apply_layer_changes(const Mapping& mapping, const Distances& distance)
{
    // The layers changed: bits for the first 64, one flag for all beyond.
    std::uint64_t touched_low = 0;
    bool touched_high = false;
    auto touch = [&](size_t L) {
        if (L < 64)
            touched_low |= std::uint64_t(1) << L;
        else
            touched_high = true;
    };
    const std::int64_t window = std::int64_t(depth);
    // The log holds at most one change per gate. Layers equal to depth lie outside the window, so
    // a move from depth to depth-1 counts as entering and a move from 0 to -1 as leaving.
    for (const LayerChange& change : change_log) {
        const std::uint64_t g = entries[change.position].gate_index;
        const bool was_in = change.old_layer >= 0 && change.old_layer < window;
        const bool now_in = change.new_layer >= 0 && change.new_layer < window;
        if (was_in) {
            const size_t L = size_t(change.old_layer);
            // A gate is listed once in its layer.
            if (L < layers.size()) {
                const auto it = std::find(layers[L].begin(), layers[L].end(), g);
                if (it != layers[L].end())
                    layers[L].erase(it);
            }
            touch(L);
        }
        if (now_in) {
            const size_t L = size_t(change.new_layer);
            if (layers.size() <= L)
                layers.resize(L + 1);
            // Kept in gate order where it is: the order check below then finds nothing to sort.
            layers[L].insert(std::upper_bound(layers[L].begin(), layers[L].end(), g), g);
            touch(L);
        }
        if (!tracking)
            continue;
        // A gate moving between window layers keeps its record, when that record is on the
        // gate's current qubits: only its layer changes.
        const std::int64_t k = record_of[change.position];
        // Only the two layer sums change here. For a gate at distance 3 moving from layer 2 to
        // layer 1, sum 2 loses 3 and sum 1 gains 3. If the mapping has moved on since the record
        // was made, the record is removed and added again below with fresh qubits and distance.
        if (was_in && now_in && k >= 0 && records[size_t(k)].physical_a == mapping.at(records[size_t(k)].logical_a) &&
            records[size_t(k)].physical_b == mapping.at(records[size_t(k)].logical_b)) {
            DistanceRecord& r = records[size_t(k)];
            const std::uint64_t L = std::uint64_t(change.new_layer);
            layer_distance_sum.at(r.layer) -= double(r.distance);
            if (layer_distance_sum.size() <= L)
                layer_distance_sum.resize(L + 1, 0.0);
            layer_distance_sum[L] += double(r.distance);
            r.layer = L;
            touch_qubit(r.physical_a);
            touch_qubit(r.physical_b);
            continue;
        }
        if (was_in)
            remove_record(change.position);
        if (now_in)
            add_record(change.position, std::uint64_t(change.new_layer), mapping, distance);
    }
    // Only layers touched above are checked. Beyond the first 64, one touched layer causes all of
    // them to be checked, which costs time but does not alter the result.
    for (size_t L = 0; L < layers.size(); ++L)
        if ((L < 64 ? ((touched_low >> L) & 1) != 0 : touched_high) &&
            !std::is_sorted(layers[L].begin(), layers[L].end()))
            std::sort(layers[L].begin(), layers[L].end());
    // Empty layers are trimmed only at the end. The distance sums are not shortened with them, so
    // layer_distance_sum can be longer than layers.
    while (!layers.empty() && layers.back().empty())
        layers.pop_back();
    change_log.clear();
}

void LayeredLookaheadState::records_on(int pa, int pb, std::vector<std::uint64_t>& out) const
{
    const std::vector<std::uint64_t>& first = records_at_qubit.at(size_t(pa));
    const std::vector<std::uint64_t>& other = records_at_qubit.at(size_t(pb));
    // A gate lying on both pa and pb appears in both lists; sorting and removing duplicates leaves
    // each record once, in ascending order.
    out.assign(first.begin(), first.end());
    out.insert(out.end(), other.begin(), other.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

void LayeredLookaheadState::move_record(DistanceRecord& r, int na, int nb, const Distances& distance)
{
    // Updates the record, its layer sum and the touched qubits, but not records_at_qubit: the
    // caller has to move the index between those lists. Old and new qubits are both touched
    // because the set of records on each may differ afterwards.
    const int d = distance.at(size_t(na)).at(size_t(nb));
    layer_distance_sum.at(r.layer) += double(d) - double(r.distance);
    touch_qubit(r.physical_a);
    touch_qubit(r.physical_b);
    touch_qubit(na);
    touch_qubit(nb);
    r.physical_a = na;
    r.physical_b = nb;
    r.distance = d;
}

void LayeredLookaheadState::apply_swap(int pa, int pb, const Mapping& mapping, const Distances& distance)
{
    // The mapping passed in must already include the swap, while the records still show the qubits
    // from before it. Without tracking or records there is nothing to bring up to date.
    if (!tracking || records.empty())
        return;
    // The records on pa, then those on pb alone: each once (the order does not matter).
    std::vector<std::uint64_t>& on = m_records_buffer;
    const std::vector<std::uint64_t>& first = records_at_qubit.at(size_t(pa));
    const std::vector<std::uint64_t>& other = records_at_qubit.at(size_t(pb));
    on.clear();
    for (std::uint64_t k : first)
        on.push_back(k);
    // Records that also lie on pa were gathered by the first loop; taking them again would apply
    // their change twice.
    for (std::uint64_t k : other)
        if (records[k].physical_a != pa && records[k].physical_b != pa)
            on.push_back(k);
    // When the mapping exchanged pa and pb as expected, the records on pa are exactly those
    // now on pb and the other way round: the two lists trade places. (A record keeps its
    // gate's logical qubits.)
    auto exchanged = [pa, pb](int q) { return q == pa ? pb : (q == pb ? pa : q); };
    // The check runs over all records before any is altered, so the fast path is taken either for
    // all of them or for none.
    bool expected = true;
    for (std::uint64_t k : on) {
        const DistanceRecord& r = records[k];
        expected = expected && mapping.at(r.logical_a) == exchanged(r.physical_a) &&
            mapping.at(r.logical_b) == exchanged(r.physical_b);
    }
    if (expected) {
        // The records' qubits are pa, pb and their partners: each touched once per record
        // moved (pa and pb once for all).
        if (!on.empty()) {
            touch_qubit(pa);
            touch_qubit(pb);
        }
        for (std::uint64_t k : on) {
            // Take pa=1 and pb=2 with a record on (1, 5): it becomes (2, 5), and qubit 5 is
            // touched as the unmoved partner. A record on (1, 2) becomes (2, 1) and has no partner
            // to touch.
            DistanceRecord& r = records[k];
            const int na = exchanged(r.physical_a);
            const int nb = exchanged(r.physical_b);
            if (na == r.physical_a)
                touch_qubit(na);
            if (nb == r.physical_b)
                touch_qubit(nb);
            const int d = distance.at(size_t(na)).at(size_t(nb));
            layer_distance_sum.at(r.layer) += double(d) - double(r.distance);
            r.physical_a = na;
            r.physical_b = nb;
            r.distance = d;
        }
        // Record indices are unchanged and the partners' lists stay valid, so exchanging these two
        // vectors replaces all per-record list edits.
        records_at_qubit[size_t(pa)].swap(records_at_qubit[size_t(pb)]);
        tracking = true;
        return;
    }
    // The general path reads each gate's qubits from the mapping and moves its index from list to
    // list. Walking the separate buffer is essential, since the lists it was copied from are
    // edited inside the loop.
    for (std::uint64_t k : on) {
        DistanceRecord& r = records[k];
        const LookaheadEntry& e = entries[r.position];
        // The old qubits are needed to find the lists, so the index is erased before move_record
        // overwrites them.
        erase_one(records_at_qubit.at(size_t(r.physical_a)), k);
        if (r.physical_b != r.physical_a)
            erase_one(records_at_qubit.at(size_t(r.physical_b)), k);
        const int na = mapping.at(e.qubit_a);
        const int nb = mapping.at(e.qubit_b);
        move_record(r, na, nb, distance);
        records_at_qubit.at(size_t(na)).push_back(k);
        if (nb != na)
            records_at_qubit.at(size_t(nb)).push_back(k);
    }
    tracking = true;
}

double LayeredLookaheadState::score_swap(int pa, int pb, const Mapping& mapping, const Distances& distance,
                                         const std::vector<double>& decay) const
{
    // Sets up a scorer from this state, the mapping, the distances and the decay for a single
    // pair, so each call pays for that setup again.
    return SwapScorer(*this, mapping, distance, decay)(pa, pb);
}

} // namespace Zorvath
