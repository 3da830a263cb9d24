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

// The tile of the plan that orders the gates of a state of n qubits: that of a team of 8. It
// depends on n alone, not on the team: the order in which gates on disjoint qubits meet an
// amplitude decides its last bits, which must not change with the load. A team's larger
// tiles only join consecutive sweeps of that plan (merge_gate_sweeps).
size_t sweep_order_tile_size(size_t n);

// Groups the gates (qubit lists of at most 5 qubits each, all below n) into sweeps with tiles of
// tile_size qubits, in a greedy walk: a sweep takes each gate, in order, whose qubits fit in
// the tile and that no gate left for a later sweep precedes on a shared qubit, so the gates of
// a sweep commute with the gates they overtake. Every gate lands in exactly one sweep, and
// applying the sweeps in order has the effect of the gates in order.
std::vector<GateSweep> plan_gate_sweeps(const std::vector<std::vector<size_t>>& gate_qubits, size_t n,
                                        size_t tile_size);

// Joins consecutive sweeps while their gates' qubits and the low qubits fit in tile_size
// (at least the tiles of `sweeps`): fewer passes over the state, the gates in the same order.
std::vector<GateSweep> merge_gate_sweeps(const std::vector<GateSweep>& sweeps,
                                         const std::vector<std::vector<size_t>>& gate_qubits, size_t n,
                                         size_t tile_size);

// Applies the gates to the 2^n amplitudes, sweep by sweep on `threads` threads, in the order
// of the plan with the tile sweep_order_tile_size(n), whatever the team.
// Requires the AVX2/FMA kernels (cpu_supports_avx2_fma()).
void apply_gate_sweeps(std::vector<std::complex<double>>& amplitudes, size_t n, const std::vector<DenseGate>& gates,
                       int threads);

} // namespace Zorvath
