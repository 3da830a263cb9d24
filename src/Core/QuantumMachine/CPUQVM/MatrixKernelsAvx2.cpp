// AVX2/FMA kernels for dense gates on 3, 4 or 5 targets. This unit is compiled with -mavx2 -mfma:
// it uses no standard-library templates and every helper has internal linkage, so no code built
// for AVX2 can be shared with callers that run on other processors.
#include "Core/QuantumMachine/CPUQVM/MatrixKernelsAvx2.hpp"

#include <cstdint>
#include <immintrin.h>
#include <omp.h>

#include "Core/Platform/KernelThreads.hpp"
#include "Core/QuantumMachine/CPUQVM/MatrixStepsAvx2.hpp"

namespace Zorvath {
namespace {

// Runs kernel(base) for the groups 0, step, 2*step, ... on the team's threads (for_chunks).
template <std::size_t K, class Kernel>
void for_each_step(std::uint64_t groups, std::uint64_t step, const std::size_t* t, const Kernel& kernel)
{
    // A group costs 4^K products, a one-target pair about four.
    const std::uint64_t weight = step << (2 * K - 2);
    const int threads = Zorvath::kernel_threads(groups << (2 * K - 2));
    const std::uint64_t smallest = Zorvath::kItemsPerThread / weight;
    Zorvath::for_chunks(
        groups / step, threads,
        [&](std::uint64_t begin, std::uint64_t end, int) {
            for (std::uint64_t i = begin; i < end; ++i)
                kernel(group_base<K>(i * step, t));
        },
        smallest > 0 ? smallest : 1);
}

} // namespace

template <std::size_t K>
void apply_matrix_avx(Amp* amplitudes, std::size_t* targets, const Amp* matrix, std::size_t qubit_count)
{
    constexpr std::size_t D = std::size_t(1) << K;
    for (std::size_t i = 1; i < K; ++i) // insertion sort of the K targets
        for (std::size_t j = i; j > 0 && targets[j - 1] > targets[j]; --j) {
            const std::size_t tmp = targets[j];
            targets[j] = targets[j - 1];
            targets[j - 1] = tmp;
        }
    const std::size_t* t = targets;
    const std::uint64_t groups = std::uint64_t(1) << (qubit_count - K);

    // Private copy of the matrix, row-major, shared read-only by the threads of this call.
    alignas(32) double m[2 * D * D];
    const double* src = reinterpret_cast<const double*>(matrix);
    for (std::size_t i = 0; i < 2 * D * D; ++i)
        m[i] = src[i];

    LaneTable<K> table;
    if (t[1] == 1) {
        fill_one_group_table<K>(m, table.v);
        for_each_step<K>(groups, 1, t, [&](std::uint64_t base) {
            avx_matrix_one_group<K>(table.v, t, base, amplitudes);
        });
    } else if (t[0] < 2) {
        fill_two_group_table<K>(m, t[0] == 0, table.v);
        for_each_step<K>(groups, 2, t, [&](std::uint64_t base) {
            avx_matrix_two_groups<K>(table.v, t, base, amplitudes);
        });
    } else {
        for_each_step<K>(groups, 4, t, [&](std::uint64_t base) {
            avx_matrix_four_groups<K>(m, t, base, amplitudes);
        });
    }
}

template void apply_matrix_avx<3>(Amp*, std::size_t*, const Amp*, std::size_t);
template void apply_matrix_avx<4>(Amp*, std::size_t*, const Amp*, std::size_t);
template void apply_matrix_avx<5>(Amp*, std::size_t*, const Amp*, std::size_t);

} // namespace Zorvath
