#pragma once
// AVX2/FMA sweep of several dense gates over a state, tile by tile. Declarations only, safe to
// include anywhere: the definitions live in GateSweepsAvx2.cpp, compiled with -mavx2 -mfma.
// Call only when cpu_supports_avx2_fma() holds.
#include <complex>
#include <cstddef>

namespace Zorvath {

// A gate of the sweep: its targets as bit positions inside the tile, ascending, and its dense
// 2^k x 2^k matrix, row-major, bit b of the matrix index standing for targets[b].
struct SweepGate {
    std::size_t k = 0; // 1 .. 5
    std::size_t targets[5] = {};
    const std::complex<double>* matrix = nullptr;
};

// Applies `gates` in order to the state, which stays in memory as it is: the state is cut into
// tiles of 2^tile_size amplitudes that agree on every qubit outside `tile`; each tile is copied
// into a thread's scratch buffer (bit b of the buffer index is qubit tile[b]), every gate is
// applied there with the arithmetic of apply_matrix_avx, and the tile is written back. One
// pass over the memory for all gates instead of one per gate.
// - tile: tile_size distinct qubits, ascending, each below qubit_count; 2 <= tile_size.
// - every gate's targets lie below tile_size.
// - scratch: threads * 2^tile_size amplitudes; threads >= 1 is the team of the one parallel region.
// Raw pointers only, so that no standard-library template gets instantiated in the AVX2 unit.
void apply_sweep_avx(std::complex<double>* amplitudes, std::size_t qubit_count, const std::size_t* tile,
                     std::size_t tile_size, const SweepGate* gates, std::size_t gate_count,
                     std::complex<double>* scratch, int threads);

} // namespace Zorvath
