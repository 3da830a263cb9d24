// Gates on any number of targets: dispatch and the generic dense kernels. Targets are
// sorted ascending; bit j of the matrix index is the value of the j-th smallest target.
#include "Core/QuantumMachine/CPUQVM/QStateCPU.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <omp.h>

#include "Core/QuantumMachine/CPUQVM/KernelLoops.hpp"
#include "Core/QuantumMachine/CPUQVM/MatrixKernelsAvx2.hpp"

namespace Zorvath {

using kernel::amp_t;
using kernel::cmul;
using kernel::Coef;
using kernel::coef;
using kernel::vec;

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

// Multiplies every group whose control bits are set by the 2^k x 2^k matrix m
// (row-major, dagger applied): gather the group, then each output row summed over
// ascending columns. Dim > 0 fixes 2^k at compile time. Each thread has its own gather
// buffer; the prepared matrix is shared read-only.
template <size_t Dim>
void dense_groups(amp_t* a, std::uint64_t qubits, const std::vector<size_t>& t, const std::vector<amp_t>& m,
                  std::uint64_t mask)
{
    const size_t dim = Dim ? Dim : size_t(1) << t.size();
    const std::vector<std::uint64_t> off = group_offsets(t);
    std::vector<Coef> e(dim * dim);
    for (size_t i = 0; i < dim * dim; ++i)
        e[i] = coef(m[i]);
    const Coef* E = e.data();
    const std::uint64_t* O = off.data();
    const std::int64_t groups = std::int64_t(std::uint64_t(1) << (qubits - t.size()));
    // One gather buffer per thread, allocated before the parallel region: an allocation
    // failing inside it could not be reported. A group costs dim^2 products, a one-target
    // pair about four.
    const std::uint64_t work = std::uint64_t(groups) * dim * dim / 4;
    const int threads = kernel::loop_threads(work);
// __m128d needs 16-byte alignment, which the default allocator gives on x86-64.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
    std::vector<vec> gather(dim * size_t(threads));
#pragma GCC diagnostic pop
    vec* const buffers = gather.data();
    for_chunks(
        std::uint64_t(groups), threads,
        [&](std::uint64_t begin, std::uint64_t end, int thread) {
        vec* const v = buffers + size_t(thread) * dim;
        for (std::uint64_t g = begin; g < end; ++g) {
            std::uint64_t b = g;
            for (size_t q : t)
                b = kernel::insert_zero(b, q);
            if ((b & mask) != mask)
                continue;
            for (size_t j = 0; j < dim; ++j)
                v[j] = kernel::load(a + b + O[j]);
            for (size_t j = 0; j < dim; ++j) {
                const Coef* row = E + j * dim;
                vec s = cmul(row[0], v[0]);
                for (size_t r = 1; r < dim; ++r)
                    s = _mm_add_pd(s, cmul(row[r], v[r]));
                kernel::store(a + b + O[j], s);
            }
        }
        },
        std::max<std::uint64_t>(1, kItemsPerThread / (dim * dim / 4)));
}

} // namespace

void QStateCPU<double>::apply_matrix_gate(std::vector<size_t>& targets, const amp_vector& matrix, bool dagger)
{
    dispatch_matrix(targets, matrix, dagger, 0, false);
}

void QStateCPU<double>::dispatch_matrix(std::vector<size_t>& targets, const amp_vector& matrix, bool dagger,
                                        std::uint64_t mask, bool controlled)
{
    amp_vector m(matrix);
    dagger_matrix(m, dagger);
    const size_t k = targets.size();
    // The dense kernels read 4^k entries.
    if (k >= 31 || m.size() != (size_t(1) << (2 * k)))
        throw std::runtime_error("apply_matrix_gate: a matrix of " + std::to_string(m.size()) + " entries on " +
                                 std::to_string(k) + " target qubits (expected 4^" + std::to_string(k) + ")");
    std::sort(targets.begin(), targets.end());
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
    dense_groups<8>(amplitudes.data(), qubit_count, t, m, mask);
}

void QStateCPU<double>::apply_matrix_4(const std::vector<size_t>& t, const amp_vector& m, std::uint64_t mask)
{
    dense_groups<16>(amplitudes.data(), qubit_count, t, m, mask);
}

void QStateCPU<double>::apply_matrix_5(const std::vector<size_t>& t, const amp_vector& m, std::uint64_t mask)
{
    dense_groups<32>(amplitudes.data(), qubit_count, t, m, mask);
}

void QStateCPU<double>::apply_matrix_n(const std::vector<size_t>& t, const amp_vector& m, std::uint64_t mask)
{
    dense_groups<0>(amplitudes.data(), qubit_count, t, m, mask);
}

} // namespace Zorvath
