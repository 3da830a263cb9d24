#pragma once
// Dense gates applied sweep by sweep: consecutive gates whose qubits fit in one tile of the
// state are applied together, tile by tile, in one pass over memory and one parallel region
// (GateSweepsAvx2.hpp). A fused program of 4-qubit blocks otherwise streams the whole state
// once per block, which on large states costs more than the blocks' arithmetic.
#include <complex>
#include <cstddef>
#include <vector>

namespace Zorvath {

// A gate without controls on 1 to 5 qubits: its qubits ascending and its 2^k x 2^k matrix,
// row-major, bit b of the matrix index standing for qubits[b].
struct DenseGate {
    std::vector<size_t> qubits;
    std::vector<std::complex<double>> matrix;
};

// One pass: the tile's qubits (ascending) and the gates applied in it, in program order.
struct GateSweep {
    std::vector<size_t> tile;
    std::vector<size_t> gates;
};

// Largest tile, in qubits: 2^14 amplitudes (256 KiB) stay in a core's second-level cache.
constexpr size_t kMaxSweepTile = 14;
// Qubits 0 .. kSweepLowQubits-1 always belong to a tile, so that a tile is read in runs of
// consecutive amplitudes (whole cache lines) rather than single amplitudes.
constexpr size_t kSweepLowQubits = 3;

// Tile size for a state of n qubits: at most kMaxSweepTile, and small enough for four tiles
// for each of `threads` threads; the whole state when n is small.
size_t sweep_tile_size(size_t n, int threads);

// The teams whose tiles the order of the gates is chosen for: a team of 3 has the tile of 4, one
// of 5 to 8 that of 8, and a larger team takes the tile of 8 too.
constexpr int kOrderTeams[] = {1, 2, 4, 8};

// Groups the gates (qubit lists of at most 5 qubits each, all below n) into sweeps with tiles of
// tile_size qubits, in a greedy walk: a sweep takes each gate, in order, whose qubits fit in
// the tile and that no gate left for a later sweep precedes on a shared qubit, so the gates of
// a sweep commute with the gates they overtake. Every gate lands in exactly one sweep, and
// applying the sweeps in order has the effect of the gates in order.
std::vector<GateSweep> plan_gate_sweeps(const std::vector<std::vector<size_t>>& gate_qubits, size_t n,
                                        size_t tile_size);

// The order in which the gates meet every amplitude of a state of n qubits: a function of the
// gates' qubits and n alone, never of the team, since the order in which gates on disjoint
// qubits meet an amplitude decides its last bits (and the team follows the load). Gates on a
// shared qubit keep the program's order. The order is chosen so that cutting it into sweeps
// (cut_gate_order) gives few passes at the tile of every team of kOrderTeams: greedy plans
// (plan_gate_sweeps) at the distinct tiles, each larger tile's sweeps planned again at the next
// smaller one, the first sweep of each such plan starting in the last sweep's tile; of the
// nestings of the tiles the one whose cuts need, over the teams, the fewest passes relative to
// each team's own greedy plan.
std::vector<size_t> sweep_gate_order(const std::vector<std::vector<size_t>>& gate_qubits, size_t n);

// Cuts the gates, in the given order, into consecutive sweeps with tiles of tile_size qubits:
// a sweep takes gates while their qubits and the low qubits fit (the fewest passes that keep
// the order). Its gates keep the order exactly, so the cut changes no bit of the result.
std::vector<GateSweep> cut_gate_order(const std::vector<size_t>& order,
                                      const std::vector<std::vector<size_t>>& gate_qubits, size_t n,
                                      size_t tile_size);

// Applies the gates to the 2^n amplitudes on `threads` threads, in the order sweep_gate_order
// gives whatever the team, cut into sweeps at the team's tile.
// Requires the AVX2/FMA kernels (cpu_supports_avx2_fma()).
void apply_gate_sweeps(std::vector<std::complex<double>>& amplitudes, size_t n, const std::vector<DenseGate>& gates,
                       int threads);

} // namespace Zorvath
