// Gates on any number of targets: dispatch and the generic dense kernels. Targets are
// sorted ascending; bit j of the matrix index is the value of the j-th smallest target.
#include "Core/QuantumMachine/CPUQVM/QStateCPU.hpp"

#include <algorithm>
#include <array>

#include "Core/QuantumMachine/CPUQVM/KernelLoops.hpp"
#include "Core/QuantumMachine/CPUQVM/MatrixKernelsAvx2.hpp"

namespace Zorvath {

using kernel::amp_t;
using kernel::mul;

namespace {

// Offset of in-group index j: the sum of 2^t_i over the bits i set in j.
std::vector<std::uint64_t> group_offsets(const std::vector<size_t>& sorted_targets)
{
    const size_t dim = size_t(1) << sorted_targets.size();
    std::vector<std::uint64_t> off(dim, 0);
    for (size_t j = 0; j < dim; ++j)
        for (size_t i = 0; i < sorted_targets.size(); ++i)
            if (j & (size_t(1) << i))
                off[j] += std::uint64_t(1) << sorted_targets[i];
    return off;
}

// Group loop of a k-target kernel; `body(b, gather, offsets)` with per-thread buffers
// of 2^k entries, allocated once per thread.
template <size_t Dim>
void dense_fixed(amp_t* a, std::uint64_t qubits, const std::vector<size_t>& t, const std::vector<amp_t>& m,
                 std::uint64_t mask)
{
    std::array<std::uint64_t, Dim> off{};
    const auto offv = group_offsets(t);
    std::copy(offv.begin(), offv.end(), off.begin());
    std::array<amp_t, Dim * Dim> e;
    std::copy(m.begin(), m.begin() + Dim * Dim, e.begin());
    const std::int64_t groups = std::int64_t(std::uint64_t(1) << (qubits - t.size()));
#pragma omp parallel for num_threads(kernel::loop_threads(std::uint64_t(groups))) schedule(static)
    for (std::int64_t g = 0; g < groups; ++g) {
        const std::uint64_t b = base_index(std::uint64_t(g), t);
        if ((b & mask) != mask)
            continue;
        amp_t v[Dim];
        for (size_t j = 0; j < Dim; ++j)
            v[j] = a[b + off[j]];
        for (size_t j = 0; j < Dim; ++j) {
            amp_t s = mul(e[j * Dim], v[0]);
            for (size_t r = 1; r < Dim; ++r)
                s += mul(e[j * Dim + r], v[r]);
            a[b + off[j]] = s;
        }
    }
}

} // namespace

void QStateCPU<double>::apply_matrix_gate(std::vector<size_t>& targets, const amp_vector& matrix, bool dagger)
{
    dispatch_matrix(targets, matrix, dagger, 0, false);
}

void QStateCPU<double>::dispatch_matrix(std::vector<size_t>& targets, const amp_vector& matrix, bool dagger,
                                        std::uint64_t mask, bool controlled)
{
    std::sort(targets.begin(), targets.end());
    amp_vector m(matrix);
    dagger_matrix(m, dagger);
    const size_t k = targets.size();
    if (k >= 3 && k <= 5 && !controlled && supports_avx2_fma()) {
        // AVX2/FMA kernels: 3-5 targets without controls; they sort their own copy.
        std::vector<size_t> t(targets);
        if (k == 3)
            apply_matrix_avx<3>(amplitudes.data(), t.data(), m.data(), qubit_count);
        else if (k == 4)
            apply_matrix_avx<4>(amplitudes.data(), t.data(), m.data(), qubit_count);
        else
            apply_matrix_avx<5>(amplitudes.data(), t.data(), m.data(), qubit_count);
        return;
    }
    switch (k) {
    case 3:
        return apply_matrix_3(targets, m, mask);
    case 4:
        return apply_matrix_4(targets, m, mask);
    case 5:
        return apply_matrix_5(targets, m, mask);
    default:
        return apply_matrix_n(targets, m, mask);
    }
}

void QStateCPU<double>::apply_matrix_3(const std::vector<size_t>& t, const amp_vector& m, std::uint64_t mask)
{
    dense_fixed<8>(amplitudes.data(), qubit_count, t, m, mask);
}

void QStateCPU<double>::apply_matrix_4(const std::vector<size_t>& t, const amp_vector& m, std::uint64_t mask)
{
    dense_fixed<16>(amplitudes.data(), qubit_count, t, m, mask);
}

void QStateCPU<double>::apply_matrix_5(const std::vector<size_t>& t, const amp_vector& m, std::uint64_t mask)
{
    dense_fixed<32>(amplitudes.data(), qubit_count, t, m, mask);
}

void QStateCPU<double>::apply_matrix_n(const std::vector<size_t>& t, const amp_vector& m, std::uint64_t mask)
{
    const size_t dim = size_t(1) << t.size();
    const std::vector<std::uint64_t> off = group_offsets(t);
    const amp_vector e(m.begin(), m.begin() + dim * dim);
    amp_t* a = amplitudes.data();
    const std::int64_t groups = std::int64_t(std::uint64_t(1) << (qubit_count - t.size()));
#pragma omp parallel num_threads(kernel::loop_threads(std::uint64_t(groups)))
    {
        amp_vector v(dim);
#pragma omp for schedule(static)
        for (std::int64_t g = 0; g < groups; ++g) {
            const std::uint64_t b = base_index(std::uint64_t(g), t);
            if ((b & mask) != mask)
                continue;
            for (size_t j = 0; j < dim; ++j)
                v[j] = a[b + off[j]];
            for (size_t j = 0; j < dim; ++j) {
                amp_t s = mul(e[j * dim], v[0]);
                for (size_t r = 1; r < dim; ++r)
                    s += mul(e[j * dim + r], v[r]);
                a[b + off[j]] = s;
            }
        }
    }
}

} // namespace Zorvath
