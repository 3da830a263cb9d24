// Sweeps of several dense gates over a state, tile by tile, with the AVX2/FMA step kernels.
// This unit is compiled with -mavx2 -mfma: it uses no standard-library templates and every
// helper has internal linkage.
#include "Core/QuantumMachine/CPUQVM/GateSweepsAvx2.hpp"

#include <cstdint>
#include <immintrin.h>
#include <omp.h>

#include "Core/QuantumMachine/CPUQVM/MatrixStepsAvx2.hpp"

namespace Zorvath {
namespace {

struct Prepared;
struct TilePrefetch;
using Runner = void (*)(const Prepared&, Amp*, TilePrefetch&);

// While a tile is computed, the lines of the thread's next tile are fetched into the
// second-level cache a few per kernel step, so that its gather finds them there.
struct TilePrefetch {
    const Amp* next = nullptr;          // the next tile's base in the state; null: none
    const std::uint64_t* runs = nullptr; // run offsets
    std::uint64_t lines_per_run = 0;     // 64-byte lines (4 amplitudes) per run
    std::uint64_t total = 0;             // lines of a tile
    std::uint64_t per_step = 0;
    std::uint64_t done = 0;

    ZV_INLINE void step()
    {
        if (!next)
            return;
        for (std::uint64_t i = 0; i < per_step && done < total; ++i, ++done) {
            const Amp* p = next + runs[done / lines_per_run] + 4 * (done % lines_per_run);
            _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T1);
        }
    }
};

// A gate ready for the tiles: its lane table (or matrix copy for the four-group kernel) and
// the step kernel that walks one tile.
struct Prepared {
    std::size_t t[5];
    const double* table;
    std::uint64_t steps; // kernel calls per tile
    std::uint64_t step;  // groups per call
    Runner run;
};

enum Kind { kOneGroup, kTwoGroups, kFourGroups };

template <std::size_t K, int Kind>
void run_in_tile(const Prepared& g, Amp* buf, TilePrefetch& ahead)
{
    for (std::uint64_t i = 0; i < g.steps; ++i) {
        ahead.step();
        const std::uint64_t base = group_base<K>(i * g.step, g.t);
        if constexpr (Kind == kOneGroup)
            avx_matrix_one_group<K, false>(g.table, g.t, base, buf);
        else if constexpr (Kind == kTwoGroups)
            avx_matrix_two_groups<K, false>(g.table, g.t, base, buf);
        else
            avx_matrix_four_groups<K, false>(g.table, g.t, base, buf);
    }
}

// Doubles of a gate's table, a multiple of 4 so that every table stays 32-byte aligned.
constexpr std::size_t table_doubles(std::size_t k)
{
    const std::size_t d = std::size_t(1) << k;
    return (d / 2) * d * 8 > 2 * d * d ? (d / 2) * d * 8 : 2 * d * d;
}

// Chooses the step kernel by where qubits 0 and 1 of the tile lie, as apply_matrix_avx does,
// and fills the table it reads.
template <std::size_t K>
void prepare(Prepared& g, const double* m, double* table, std::size_t tile_size)
{
    constexpr std::size_t D = std::size_t(1) << K;
    const std::uint64_t groups = std::uint64_t(1) << (tile_size - K);
    g.table = table;
    if constexpr (K >= 2) {
        if (g.t[1] == 1) {
            fill_one_group_table<K>(m, table);
            g.step = 1;
            g.run = &run_in_tile<K, kOneGroup>;
            g.steps = groups;
            return;
        }
    }
    if (g.t[0] < 2) {
        fill_two_group_table<K>(m, g.t[0] == 0, table);
        g.step = 2;
        g.run = &run_in_tile<K, kTwoGroups>;
    } else {
        for (std::size_t i = 0; i < 2 * D * D; ++i)
            table[i] = m[i];
        g.step = 4;
        g.run = &run_in_tile<K, kFourGroups>;
    }
    g.steps = groups / g.step;
}

// First amplitude of tile i: a zero bit inserted at every (ascending) tile qubit.
ZV_INLINE std::uint64_t tile_base(std::uint64_t i, const std::size_t* tile, std::size_t tile_size)
{
    for (std::size_t b = 0; b < tile_size; ++b) {
        const std::uint64_t below = i & ((std::uint64_t(1) << tile[b]) - 1);
        i = ((i >> tile[b]) << (tile[b] + 1)) | below;
    }
    return i;
}

// Copies of runs of consecutive amplitudes between the state and a tile buffer.
ZV_INLINE void copy_run(const Amp* from, Amp* to, std::uint64_t len)
{
    const double* s = reinterpret_cast<const double*>(from);
    double* d = reinterpret_cast<double*>(to);
    std::uint64_t i = 0;
    for (; i + 2 <= len; i += 2)
        _mm256_storeu_pd(d + 2 * i, _mm256_loadu_pd(s + 2 * i));
    if (i < len)
        _mm_storeu_pd(d + 2 * i, _mm_loadu_pd(s + 2 * i));
}

// Frees what apply_sweep_avx allocates, also when a later allocation throws.
struct Buffers {
    double* tables = nullptr;
    Prepared* prepared = nullptr;
    std::uint64_t* runs = nullptr;
    ~Buffers()
    {
        delete[] tables;
        delete[] prepared;
        delete[] runs;
    }
};

} // namespace

void apply_sweep_avx(Amp* amplitudes, std::size_t qubit_count, const std::size_t* tile, std::size_t tile_size,
                     const SweepGate* gates, std::size_t gate_count, Amp* scratch, int threads)
{
    if (gate_count == 0)
        return;
    Buffers buf;
    std::size_t doubles = 4;
    for (std::size_t i = 0; i < gate_count; ++i)
        doubles += table_doubles(gates[i].k);
    buf.tables = new double[doubles];
    buf.prepared = new Prepared[gate_count];
    // The lane tables are read with aligned loads.
    double* table = reinterpret_cast<double*>((reinterpret_cast<std::uintptr_t>(buf.tables) + 31) & ~std::uintptr_t(31));
    for (std::size_t i = 0; i < gate_count; ++i) {
        const SweepGate& in = gates[i];
        Prepared& g = buf.prepared[i];
        for (std::size_t b = 0; b < 5; ++b)
            g.t[b] = b < in.k ? in.targets[b] : 0;
        const double* m = reinterpret_cast<const double*>(in.matrix);
        switch (in.k) {
        case 1: prepare<1>(g, m, table, tile_size); break;
        case 2: prepare<2>(g, m, table, tile_size); break;
        case 3: prepare<3>(g, m, table, tile_size); break;
        case 4: prepare<4>(g, m, table, tile_size); break;
        default: prepare<5>(g, m, table, tile_size); break;
        }
        table += table_doubles(in.k);
    }

    // The tile's lowest qubits 0 .. low-1 make runs of consecutive amplitudes; run r starts at
    // the sum of 2^tile[low + b] over the bits b of r.
    std::size_t low = 0;
    while (low < tile_size && tile[low] == low)
        ++low;
    const std::uint64_t run_len = std::uint64_t(1) << low;
    const std::uint64_t run_count = std::uint64_t(1) << (tile_size - low);
    buf.runs = new std::uint64_t[run_count];
    buf.runs[0] = 0;
    for (std::size_t b = low; b < tile_size; ++b) {
        const std::uint64_t half = std::uint64_t(1) << (b - low);
        for (std::uint64_t j = 0; j < half; ++j)
            buf.runs[half + j] = buf.runs[j] + (std::uint64_t(1) << tile[b]);
    }

    const std::uint64_t* runs = buf.runs;
    const Prepared* prepared = buf.prepared;
    const std::int64_t tiles = std::int64_t(std::uint64_t(1) << (qubit_count - tile_size));
    const std::uint64_t tile_len = std::uint64_t(1) << tile_size;
    std::uint64_t steps = 0; // kernel steps per tile
    for (std::size_t g = 0; g < gate_count; ++g)
        steps += prepared[g].steps;
    // Tiles are handed out one at a time from a shared counter: a thread that the system
    // deschedules for a while holds up only its current tile, not a fixed share of the state.
    // Each thread reserves its next tile before computing the current one, to fetch it ahead.
    std::int64_t counter = 0;
#pragma omp parallel num_threads(threads)
    {
        Amp* local = scratch + std::uint64_t(omp_get_thread_num()) * tile_len;
        std::int64_t i = __atomic_fetch_add(&counter, 1, __ATOMIC_RELAXED);
        while (i < tiles) {
            const std::int64_t next = __atomic_fetch_add(&counter, 1, __ATOMIC_RELAXED);
            const std::uint64_t base = tile_base(std::uint64_t(i), tile, tile_size);
            for (std::uint64_t r = 0; r < run_count; ++r)
                copy_run(amplitudes + base + runs[r], local + r * run_len, run_len);
            TilePrefetch ahead;
            if (next < tiles && run_len >= 4) {
                ahead.next = amplitudes + tile_base(std::uint64_t(next), tile, tile_size);
                ahead.runs = runs;
                ahead.lines_per_run = run_len / 4;
                ahead.total = tile_len / 4;
                ahead.per_step = (ahead.total + steps - 1) / steps;
            }
            for (std::size_t g = 0; g < gate_count; ++g)
                prepared[g].run(prepared[g], local, ahead);
            for (std::uint64_t r = 0; r < run_count; ++r)
                copy_run(local + r * run_len, amplitudes + base + runs[r], run_len);
            i = next;
        }
    }
}

} // namespace Zorvath
