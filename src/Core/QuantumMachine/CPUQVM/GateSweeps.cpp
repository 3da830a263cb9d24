#include "Core/QuantumMachine/CPUQVM/GateSweeps.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>

#include "Core/QuantumMachine/CPUQVM/GateSweepsAvx2.hpp"

namespace Zorvath {
namespace {

// Smallest tile when the state has more qubits: the low qubits plus a 5-qubit gate.
constexpr size_t kMinSweepTile = kSweepLowQubits + 5;

std::uint64_t bit(size_t q) { return std::uint64_t(1) << q; }

// Without a call: this unit is built for any x86-64, whose popcount builtin is a library call.
int popcount(std::uint64_t x)
{
    x -= (x >> 1) & 0x5555555555555555ull;
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
    return int((x * 0x0101010101010101ull) >> 56);
}

// Sets the sweep's tile: the qubits of `tile`, filled up to tile_size with the lowest free
// qubits (longer runs of consecutive amplitudes), ascending.
void fill_tile(GateSweep& sweep, std::uint64_t tile, size_t n, size_t tile_size)
{
    for (size_t q = 0; size_t(popcount(tile)) < tile_size; ++q)
        tile |= bit(q);
    sweep.tile.clear();
    for (size_t q = 0; q < n; ++q)
        if (tile & bit(q))
            sweep.tile.push_back(q);
}

// Each gate's qubits as a mask; throws for a qubit outside the state.
std::vector<std::uint64_t> gate_masks(const std::vector<std::vector<size_t>>& gate_qubits, size_t n, const char* who)
{
    std::vector<std::uint64_t> masks(gate_qubits.size(), 0);
    for (size_t g = 0; g < gate_qubits.size(); ++g)
        for (size_t q : gate_qubits[g]) {
            if (q >= n)
                throw std::invalid_argument(std::string(who) + ": qubit " + std::to_string(q) +
                                            " is out of range for a state of " + std::to_string(n) + " qubits");
            masks[g] |= bit(q);
        }
    return masks;
}

std::uint64_t low_mask(size_t tile_size) { return bit(std::min(kSweepLowQubits, tile_size)) - 1; }

// Sweeps of a greedy walk, one after another: the gates of sweep s are gates[ends[s-1] .. ends[s]).
struct Sweeps {
    std::vector<size_t> gates, ends;
    std::vector<std::uint64_t> tiles; // each sweep's qubits: its gates', the low ones and its start
    void clear()
    {
        gates.clear();
        ends.clear();
        tiles.clear();
    }
};

// The positions (in a greedy walk's gates) of the gates on each qubit that no sweep has taken
// yet, for the question whether any comes after a given one.
struct GatesLeft {
    std::vector<size_t> start, top, at; // the positions on qubit q: at[start[q] .. top[q]), ascending
    std::vector<char> taken;
    size_t qubits = 0;

    const std::uint64_t* masks_ = nullptr;
    const size_t* gates_ = nullptr;
    size_t count_ = 0;
    bool built = false;

    // The lists are built at the first question: most walks end before one is asked.
    void reset(const std::uint64_t* masks, const size_t* gates, size_t count, size_t n)
    {
        qubits = n;
        masks_ = masks;
        gates_ = gates;
        count_ = count;
        built = false;
        taken.assign(count, 0);
    }

    void build()
    {
        const std::uint64_t* masks = masks_;
        const size_t* gates = gates_;
        const size_t count = count_, n = qubits;
        built = true;
        start.assign(n + 1, 0);
        for (size_t p = 0; p < count; ++p)
            for (std::uint64_t m = masks[gates[p]]; m; m &= m - 1)
                ++start[size_t(__builtin_ctzll(m)) + 1];
        for (size_t q = 0; q < n; ++q)
            start[q + 1] += start[q];
        top.assign(start.begin(), start.end() - 1);
        at.resize(start[n]);
        for (size_t p = 0; p < count; ++p)
            for (std::uint64_t m = masks[gates[p]]; m; m &= m - 1)
                at[top[size_t(__builtin_ctzll(m))]++] = p;
    }

    // Whether a gate not yet taken after position p has a qubit of `qubits_of`.
    bool any_after(size_t p, std::uint64_t qubits_of)
    {
        if (!built)
            build();
        for (std::uint64_t m = qubits_of & (bit(qubits) - 1); m; m &= m - 1) {
            const size_t q = size_t(__builtin_ctzll(m));
            size_t& t = top[q];
            while (t > start[q] && taken[at[t - 1]])
                --t;
            if (t > start[q] && at[t - 1] > p)
                return true;
        }
        return false;
    }
};

// The greedy walk of plan_gate_sweeps over gates[0 .. count) (indices, in order), appended to
// `out`. The first sweep starts from the qubits `seed` besides the low ones (the tile a
// preceding sweep left open), and starts again from the low qubits alone when no gate fits
// there. remaining, rest (positions in `gates`) and `left` are scratch.
void greedy_sweeps(const std::uint64_t* masks, const size_t* gates, size_t count, size_t n, size_t tile_size,
                   std::uint64_t seed, Sweeps& out, std::vector<size_t>& remaining, std::vector<size_t>& rest,
                   GatesLeft& left)
{
    const std::uint64_t all = bit(n) - 1;
    const std::uint64_t low = low_mask(tile_size);
    // A sweep stops its walk once no gate left after it has a qubit it could still take;
    // otherwise a program that leaves some tile qubit free (a low one it never touches, or
    // touches only in gates an earlier sweep took) walks all its remaining gates in every sweep.
    left.reset(masks, gates, count, n);
    remaining.resize(count);
    for (size_t p = 0; p < count; ++p)
        remaining[p] = p;
    // The gates left are remaining[head ..); a sweep's walk puts those it leaves just before
    // the ones it did not reach, so the tail is never copied.
    size_t head = 0;
    while (head < remaining.size()) {
        const size_t first = out.gates.size();
        std::uint64_t tile = low | seed, blocked = 0;
        size_t held = size_t(popcount(tile));
        rest.clear();
        size_t i = head, passed_by = 0; // gates left since the last one taken
        // Past this many, whether any gate left can still join is worth asking.
        constexpr size_t kWalkBeforeAsking = 32;
        while (i < remaining.size()) {
            const size_t p = remaining[i++];
            const std::uint64_t m = masks[gates[p]];
            if (!(m & blocked)) {
                const size_t added = size_t(popcount(m & ~tile));
                if (held + added <= tile_size) {
                    out.gates.push_back(gates[p]);
                    left.taken[p] = 1;
                    passed_by = 0;
                    tile |= m;
                    held += added;
                    continue;
                }
            }
            // p stays for a later sweep: no later gate on its qubits may overtake it.
            blocked |= m;
            rest.push_back(p);
            // Nothing further can join once no later gate has an unblocked qubit in the tile,
            // or outside it while the tile has room.
            const std::uint64_t open = ~blocked & (held == tile_size ? tile : all);
            if (!open || (++passed_by >= kWalkBeforeAsking && !left.any_after(p, open)))
                break;
        }
        const bool seeded = seed != 0;
        seed = 0;
        if (out.gates.size() == first) {
            if (seeded)
                continue; // nothing fits beside the open tile: start afresh
            // Only when the first gate is wider than the tile without the low qubits.
            const std::uint64_t m = masks[gates[remaining[head]]];
            if (size_t(popcount(m)) > tile_size)
                throw std::invalid_argument("plan_gate_sweeps: a gate on " + std::to_string(popcount(m)) +
                                            " qubits does not fit a tile of " + std::to_string(tile_size));
            out.gates.push_back(gates[remaining[head]]);
            left.taken[remaining[head]] = 1;
            tile = m;
            ++head;
        } else {
            head = i - rest.size();
            std::copy(rest.begin(), rest.end(), remaining.begin() + std::ptrdiff_t(head));
        }
        out.ends.push_back(out.gates.size());
        out.tiles.push_back(tile);
    }
}

// Builds the order of a nesting of tiles: greedy sweeps at tiles[0], each planned again at
// tiles[1], and so on. open[l] is the tile that the last sweep at tiles[l] left open (its
// gates' qubits and the low ones), where the next plan at that tile starts.
struct Nesting {
    Nesting(const std::uint64_t* m, size_t qubits, const size_t* t, size_t depth)
        : masks(m), n(qubits), tiles(t), levels(depth)
    {
    }
    const std::uint64_t* masks;
    size_t n;
    const size_t* tiles;
    size_t levels;
    std::uint64_t open[8] = {};
    Sweeps level[8];
    std::vector<size_t> remaining, rest;
    GatesLeft left;

    // The sweeps of `top` (a plan at tiles[0] of all gates) planned again below it.
    void from(const Sweeps& top, std::vector<size_t>& order) { descend(top, 0, order); }

    void descend(const Sweeps& s, size_t l, std::vector<size_t>& order)
    {
        size_t begin = 0;
        for (size_t end : s.ends) {
            if (l + 1 == levels) {
                order.insert(order.end(), s.gates.begin() + std::ptrdiff_t(begin), s.gates.begin() + std::ptrdiff_t(end));
            } else {
                Sweeps& below = level[l + 1];
                below.clear();
                greedy_sweeps(masks, s.gates.data() + begin, end - begin, n, tiles[l + 1], open[l + 1], below,
                              remaining, rest, left);
                descend(below, l + 1, order);
            }
            begin = end;
        }
        if (!s.ends.empty()) {
            std::uint64_t used = low_mask(tiles[l]);
            for (size_t i = s.ends.size() > 1 ? s.ends[s.ends.size() - 2] : 0; i < s.gates.size(); ++i)
                used |= masks[s.gates[i]];
            open[l] = used;
        }
    }
};

// Passes of cut_gate_order.
size_t cut_count(const std::vector<size_t>& order, const std::vector<std::uint64_t>& masks, size_t tile_size)
{
    const std::uint64_t low = low_mask(tile_size);
    size_t passes = 0;
    std::uint64_t used = 0;
    for (size_t g : order) {
        const std::uint64_t m = masks[g];
        if (used && size_t(popcount(used | m)) <= tile_size) {
            used |= m;
            continue;
        }
        ++passes;
        used = size_t(popcount(low | m)) <= tile_size ? (low | m) : 0; // a wide gate goes alone
    }
    return passes;
}

} // namespace

size_t sweep_tile_size(size_t n, int threads)
{
    size_t tile = std::min(n, kMaxSweepTile);
    if (threads > 1) {
        size_t spread = 0; // log2 of four tiles per thread, rounded up
        while ((size_t(1) << spread) < size_t(threads) * 4)
            ++spread;
        tile = std::min(tile, n > spread ? n - spread : size_t(0));
    }
    return std::max(tile, std::min(n, kMinSweepTile));
}

std::vector<GateSweep> plan_gate_sweeps(const std::vector<std::vector<size_t>>& gate_qubits, size_t n,
                                        size_t tile_size)
{
    if (n >= 64 || tile_size > n)
        throw std::invalid_argument("plan_gate_sweeps: a tile of " + std::to_string(tile_size) +
                                    " qubits in a state of " + std::to_string(n));
    const std::vector<std::uint64_t> masks = gate_masks(gate_qubits, n, "plan_gate_sweeps");
    std::vector<size_t> all(masks.size()), remaining, rest;
    GatesLeft left;
    for (size_t g = 0; g < all.size(); ++g)
        all[g] = g;
    Sweeps plan;
    greedy_sweeps(masks.data(), all.data(), all.size(), n, tile_size, 0, plan, remaining, rest, left);
    std::vector<GateSweep> sweeps(plan.ends.size());
    size_t begin = 0;
    for (size_t s = 0; s < sweeps.size(); ++s) {
        sweeps[s].gates.assign(plan.gates.begin() + std::ptrdiff_t(begin), plan.gates.begin() + std::ptrdiff_t(plan.ends[s]));
        fill_tile(sweeps[s], plan.tiles[s], n, tile_size);
        begin = plan.ends[s];
    }
    return sweeps;
}

std::vector<size_t> sweep_gate_order(const std::vector<std::vector<size_t>>& gate_qubits, size_t n)
{
    if (n >= 64)
        throw std::invalid_argument("sweep_gate_order: a state of " + std::to_string(n) + " qubits");
    const std::vector<std::uint64_t> masks = gate_masks(gate_qubits, n, "sweep_gate_order");
    if (masks.empty())
        return {};
    std::vector<size_t> all(masks.size()), remaining, rest;
    GatesLeft left;
    for (size_t g = 0; g < all.size(); ++g)
        all[g] = g;
    constexpr size_t kTeams = std::size(kOrderTeams);
    size_t tiles[kTeams];         // distinct, largest first
    size_t teams_of[kTeams] = {}; // teams with that tile
    size_t levels = 0;
    for (int team : kOrderTeams) {
        const size_t tile = sweep_tile_size(n, team);
        if (levels == 0 || tiles[levels - 1] != tile)
            tiles[levels++] = tile;
        ++teams_of[levels - 1];
    }
    // Each team's own greedy plan: the measure of its passes, and the top of the nestings.
    Sweeps own[kTeams];
    for (size_t l = 0; l < levels; ++l)
        greedy_sweeps(masks.data(), all.data(), all.size(), n, tiles[l], 0, own[l], remaining, rest, left);
    if (levels == 1)
        return own[0].gates;
    // Each nesting that ends at the smallest tile (those that start higher were never better on
    // layered and random programs) gives an order, scored by the sum over the teams of its
    // passes at the team's tile divided by the passes of the team's own plan. The lowest score
    // wins; on a tie, the nesting of more tiles, then the first tried.
    std::vector<size_t> best, order;
    double best_score = 0;
    size_t best_levels = 0;
    for (std::uint32_t subset = 0; subset < (std::uint32_t(1) << (levels - 1)); ++subset) {
        size_t nest[kTeams];
        size_t depth = 0;
        for (size_t l = 0; l + 1 < levels; ++l)
            if (subset & (std::uint32_t(1) << l))
                nest[depth++] = tiles[l];
        nest[depth++] = tiles[levels - 1];
        const size_t top = size_t(std::find(tiles, tiles + levels, nest[0]) - tiles);
        order.clear();
        if (depth == 1) {
            order = own[top].gates;
        } else {
            Nesting nesting(masks.data(), n, nest, depth);
            nesting.from(own[top], order);
        }
        double score = 0;
        for (size_t l = 0; l < levels && (best.empty() || score <= best_score); ++l)
            score += double(teams_of[l] * cut_count(order, masks, tiles[l])) / double(own[l].ends.size());
        if (best.empty() || score < best_score || (score == best_score && depth > best_levels)) {
            best.swap(order);
            best_score = score;
            best_levels = depth;
        }
    }
    return best;
}

std::vector<GateSweep> cut_gate_order(const std::vector<size_t>& order,
                                      const std::vector<std::vector<size_t>>& gate_qubits, size_t n,
                                      size_t tile_size)
{
    if (n >= 64 || tile_size > n)
        throw std::invalid_argument("cut_gate_order: a tile of " + std::to_string(tile_size) +
                                    " qubits in a state of " + std::to_string(n));
    const std::vector<std::uint64_t> masks = gate_masks(gate_qubits, n, "cut_gate_order");
    const std::uint64_t low = low_mask(tile_size);
    std::vector<GateSweep> sweeps;
    GateSweep current;
    std::uint64_t used = 0;
    auto close = [&] {
        fill_tile(current, used, n, tile_size);
        sweeps.push_back(std::move(current));
        current = GateSweep();
        used = 0;
    };
    for (size_t g : order) {
        const std::uint64_t m = masks.at(g);
        if (size_t(popcount(m)) > tile_size)
            throw std::invalid_argument("cut_gate_order: a gate on " + std::to_string(popcount(m)) +
                                        " qubits does not fit a tile of " + std::to_string(tile_size));
        if (!current.gates.empty() && size_t(popcount(used | m)) <= tile_size) {
            current.gates.push_back(g);
            used |= m;
            continue;
        }
        if (!current.gates.empty())
            close();
        current.gates.push_back(g);
        if (size_t(popcount(low | m)) <= tile_size) {
            used = low | m;
        } else { // wider than the tile without the low qubits: alone, in a tile of its qubits
            used = m;
            close();
        }
    }
    if (!current.gates.empty())
        close();
    return sweeps;
}

void apply_gate_sweeps(std::vector<std::complex<double>>& amplitudes, size_t n, const std::vector<DenseGate>& gates,
                       int threads)
{
    // A tile needs qubits 0 and 1 (the kernels' runs of four amplitudes).
    if (n < 2 || n >= 64 || amplitudes.size() != (size_t(1) << n))
        throw std::invalid_argument("apply_gate_sweeps: " + std::to_string(amplitudes.size()) +
                                    " amplitudes for a state of " + std::to_string(n) + " qubits");
    std::vector<std::vector<size_t>> qubits(gates.size());
    for (size_t g = 0; g < gates.size(); ++g) {
        const DenseGate& gate = gates[g];
        const size_t k = gate.qubits.size();
        const bool ascending = std::adjacent_find(gate.qubits.begin(), gate.qubits.end(),
                                                  [](size_t a, size_t b) { return a >= b; }) == gate.qubits.end();
        // The kernels read 4^k entries at bit positions of distinct, ordered qubits.
        if (k < 1 || k > 5 || !ascending || gate.matrix.size() != (size_t(1) << (2 * k)))
            throw std::invalid_argument("apply_gate_sweeps: a gate on " + std::to_string(k) +
                                        " qubits (distinct, ascending, 1 to 5) with " +
                                        std::to_string(gate.matrix.size()) + " matrix entries");
        qubits[g] = gate.qubits;
    }
    // The order is the state's; the team's tile only cuts it into passes (a team larger than
    // those the order was chosen for takes the tile of the largest).
    const size_t tile_size = std::max(sweep_tile_size(n, kOrderTeams[std::size(kOrderTeams) - 1]),
                                      sweep_tile_size(n, threads));
    // A program run again (the next call, the next parameters) has the same gates' qubits:
    // each thread keeps its last order rather than choosing it again.
    struct LastOrder {
        size_t n = 0;
        std::vector<std::vector<size_t>> qubits;
        std::vector<size_t> order;
    };
    thread_local LastOrder last;
    if (last.n != n || last.qubits != qubits) {
        last.order = sweep_gate_order(qubits, n);
        last.n = n;
        last.qubits = qubits;
    }
    const std::vector<GateSweep> sweeps = cut_gate_order(last.order, qubits, n, tile_size);
    // The whole team even when there are fewer tiles than threads (the rest stay idle): a
    // smaller team would end threads that the next loop starts again.
    const int team = std::max(threads, 1);
    std::vector<std::complex<double>> scratch(size_t(team) << tile_size);
    std::vector<size_t> position(n, 0);
    std::vector<SweepGate> local;
    for (const GateSweep& sweep : sweeps) {
        for (size_t b = 0; b < sweep.tile.size(); ++b)
            position[sweep.tile[b]] = b;
        local.assign(sweep.gates.size(), SweepGate());
        for (size_t i = 0; i < sweep.gates.size(); ++i) {
            const DenseGate& gate = gates[sweep.gates[i]];
            local[i].k = gate.qubits.size();
            // Positions keep the qubits' order: the tile lists its qubits ascending.
            for (size_t b = 0; b < gate.qubits.size(); ++b)
                local[i].targets[b] = position[gate.qubits[b]];
            local[i].matrix = gate.matrix.data();
        }
        apply_sweep_avx(amplitudes.data(), n, sweep.tile.data(), sweep.tile.size(), local.data(), local.size(),
                        scratch.data(), team);
    }
}

} // namespace Zorvath
