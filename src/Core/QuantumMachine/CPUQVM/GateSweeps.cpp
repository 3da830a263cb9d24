#include "Core/QuantumMachine/CPUQVM/GateSweeps.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "Core/QuantumMachine/CPUQVM/GateSweepsAvx2.hpp"

namespace Zorvath {
namespace {

// Smallest tile when the state has more qubits: the low qubits plus a 5-qubit gate.
constexpr size_t kMinSweepTile = kSweepLowQubits + 5;

std::uint64_t bit(size_t q) { return std::uint64_t(1) << q; }

int popcount(std::uint64_t x) { return __builtin_popcountll(x); }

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

size_t sweep_order_tile_size(size_t n) { return sweep_tile_size(n, 8); }

std::vector<GateSweep> plan_gate_sweeps(const std::vector<std::vector<size_t>>& gate_qubits, size_t n,
                                        size_t tile_size)
{
    if (n >= 64 || tile_size > n)
        throw std::invalid_argument("plan_gate_sweeps: a tile of " + std::to_string(tile_size) +
                                    " qubits in a state of " + std::to_string(n));
    std::vector<std::uint64_t> masks(gate_qubits.size(), 0);
    for (size_t g = 0; g < gate_qubits.size(); ++g)
        for (size_t q : gate_qubits[g]) {
            if (q >= n)
                throw std::invalid_argument("plan_gate_sweeps: qubit " + std::to_string(q) +
                                            " is out of range for a state of " + std::to_string(n) + " qubits");
            masks[g] |= bit(q);
        }
    const std::uint64_t all = bit(n) - 1;
    const size_t low = std::min(kSweepLowQubits, tile_size);

    std::vector<GateSweep> sweeps;
    std::vector<size_t> remaining(gate_qubits.size()), rest;
    for (size_t g = 0; g < remaining.size(); ++g)
        remaining[g] = g;
    while (!remaining.empty()) {
        GateSweep sweep;
        std::uint64_t tile = bit(low) - 1, blocked = 0;
        size_t count = low;
        rest.clear();
        for (size_t i = 0; i < remaining.size(); ++i) {
            const size_t g = remaining[i];
            const std::uint64_t m = masks[g];
            if (!(m & blocked)) {
                const size_t added = size_t(popcount(m & ~tile));
                if (count + added <= tile_size) {
                    sweep.gates.push_back(g);
                    tile |= m;
                    count += added;
                    continue;
                }
            }
            // g stays for a later sweep: no later gate on its qubits may overtake it.
            blocked |= m;
            rest.push_back(g);
            // Nothing further can join once every tile qubit is blocked and no qubit is left to add.
            if (!(tile & ~blocked) && (count == tile_size || !(all & ~tile & ~blocked))) {
                rest.insert(rest.end(), remaining.begin() + std::ptrdiff_t(i) + 1, remaining.end());
                break;
            }
        }
        if (sweep.gates.empty()) {
            // Only when the first gate is wider than the tile without the low qubits.
            const std::uint64_t m = masks[remaining.front()];
            if (size_t(popcount(m)) > tile_size)
                throw std::invalid_argument("plan_gate_sweeps: a gate on " + std::to_string(popcount(m)) +
                                            " qubits does not fit a tile of " + std::to_string(tile_size));
            sweep.gates.push_back(remaining.front());
            tile = m;
            count = size_t(popcount(m));
            rest.assign(remaining.begin() + 1, remaining.end());
        }
        fill_tile(sweep, tile, n, tile_size);
        sweeps.push_back(std::move(sweep));
        remaining.swap(rest);
    }
    return sweeps;
}

std::vector<GateSweep> merge_gate_sweeps(const std::vector<GateSweep>& sweeps,
                                         const std::vector<std::vector<size_t>>& gate_qubits, size_t n,
                                         size_t tile_size)
{
    if (n >= 64 || tile_size > n)
        throw std::invalid_argument("merge_gate_sweeps: a tile of " + std::to_string(tile_size) +
                                    " qubits in a state of " + std::to_string(n));
    const std::uint64_t low = bit(std::min(kSweepLowQubits, tile_size)) - 1;
    std::vector<GateSweep> merged;
    GateSweep current;
    std::uint64_t used = low;
    for (const GateSweep& s : sweeps) {
        if (s.tile.size() > tile_size)
            throw std::invalid_argument("merge_gate_sweeps: a sweep's tile of " + std::to_string(s.tile.size()) +
                                        " qubits is wider than " + std::to_string(tile_size));
        std::uint64_t m = 0;
        for (size_t g : s.gates)
            for (size_t q : gate_qubits.at(g))
                m |= bit(q);
        if (!current.gates.empty() && size_t(popcount(used | m)) > tile_size) {
            fill_tile(current, used, n, tile_size);
            merged.push_back(std::move(current));
            current = GateSweep();
            used = low;
        }
        if (size_t(popcount(low | m)) > tile_size) { // a wide gate whose tile leaves out low qubits
            merged.push_back(s);
            continue;
        }
        current.gates.insert(current.gates.end(), s.gates.begin(), s.gates.end());
        used |= m;
    }
    if (!current.gates.empty()) {
        fill_tile(current, used, n, tile_size);
        merged.push_back(std::move(current));
    }
    return merged;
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
    // The order is the plan's for the state; a smaller team's larger tiles take several of its
    // sweeps in one pass.
    const size_t order_tile = sweep_order_tile_size(n);
    const size_t tile_size = std::max(order_tile, sweep_tile_size(n, threads));
    std::vector<GateSweep> sweeps = plan_gate_sweeps(qubits, n, order_tile);
    if (tile_size > order_tile)
        sweeps = merge_gate_sweeps(sweeps, qubits, n, tile_size);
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
