// Two-target gates: dispatch by type, the permutation and block kernels and the
// generic 4x4 kernel. x_pq is the amplitude with bit p on t0 and bit q on t1.
#include "Core/QuantumMachine/CPUQVM/QStateCPU.hpp"

#include <stdexcept>
#include <string>

#include "Core/QuantumMachine/CPUQVM/KernelLoops.hpp"

namespace Zorvath {

using kernel::amp_t;
using kernel::mul;

void QStateCPU<double>::apply_double_gate(size_t t0, size_t t1, const amp_vector& matrix, bool dagger,
                                          GateType type)
{
    dispatch_double(t0, t1, matrix, dagger, type, 0);
}

void QStateCPU<double>::dispatch_double(size_t t0, size_t t1, const amp_vector& matrix, bool dagger, GateType type,
                                        std::uint64_t mask)
{
    const auto v = static_cast<std::int32_t>(type);
    if (v < 24 || v > 38)
        throw std::runtime_error("Error: gate type: " + std::to_string(v));
    switch (type) {
    case GateType::CNOT:
        return apply_cnot(t0, t1, mask);
    case GateType::CZ:
        return apply_cz(t0, t1, mask);
    case GateType::SWAP:
        return apply_swap(t0, t1, mask);
    case GateType::CP:
        // Also checked under controls: a short matrix would be read past its end.
        if (matrix.size() < 16)
            throw std::runtime_error("_CP requires a 4x4 matrix (16 elements)");
        return apply_cp(t0, t1, dagger ? std::conj(matrix[15]) : matrix[15], mask);
    case GateType::CU: {
        amp_t blk[4] = {matrix[10], matrix[11], matrix[14], matrix[15]};
        if (dagger) {
            blk[0] = std::conj(matrix[10]);
            blk[1] = std::conj(matrix[14]);
            blk[2] = std::conj(matrix[11]);
            blk[3] = std::conj(matrix[15]);
        }
        return apply_cu(t0, t1, blk, mask);
    }
    case GateType::ISWAP:
        return dagger ? apply_iswap(t0, t1, amp_t(0, -1), amp_t(0, -1), mask)
                      : apply_iswap(t0, t1, matrix[6], matrix[9], mask);
    case GateType::SQISWAP: {
        amp_t blk[4] = {matrix[5], matrix[6], matrix[9], matrix[10]};
        if (dagger) {
            blk[1] = std::conj(blk[1]);
            blk[2] = std::conj(blk[2]);
        }
        return apply_sqiswap(t0, t1, blk, mask);
    }
    default: {
        amp_t m[16];
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                m[r * 4 + c] = dagger ? std::conj(matrix[c * 4 + r]) : matrix[r * 4 + c];
        return apply_double_matrix(t0, t1, m, mask);
    }
    }
}

void QStateCPU<double>::apply_cnot(size_t t0, size_t t1, std::uint64_t mask)
{
    amp_t* a = amplitudes.data() + (std::uint64_t(1) << t0);
    const std::uint64_t d1 = std::uint64_t(1) << t1;
    kernel::for_each_quad(qubit_count, t0, t1, mask, [a, d1](std::uint64_t b) {
        const amp_t x10 = a[b];
        a[b] = a[b + d1];
        a[b + d1] = x10;
    });
}

void QStateCPU<double>::apply_swap(size_t t0, size_t t1, std::uint64_t mask)
{
    amp_t* a = amplitudes.data();
    const std::uint64_t d0 = std::uint64_t(1) << t0, d1 = std::uint64_t(1) << t1;
    kernel::for_each_quad(qubit_count, t0, t1, mask, [=](std::uint64_t b) {
        const amp_t x10 = a[b + d0];
        a[b + d0] = a[b + d1];
        a[b + d1] = x10;
    });
}

void QStateCPU<double>::apply_cu(size_t t0, size_t t1, const amp_t block[4], std::uint64_t mask)
{
    const amp_t m22 = block[0], m23 = block[1], m32 = block[2], m33 = block[3];
    amp_t* a = amplitudes.data() + (std::uint64_t(1) << t0);
    const std::uint64_t d1 = std::uint64_t(1) << t1;
    kernel::for_each_quad(qubit_count, t0, t1, mask, [=](std::uint64_t b) {
        const amp_t x10 = a[b];
        const amp_t x11 = a[b + d1];
        a[b] = mul(m22, x10) + mul(m23, x11);
        a[b + d1] = mul(m32, x10) + mul(m33, x11);
    });
}

void QStateCPU<double>::apply_iswap(size_t t0, size_t t1, amp_t m12, amp_t m21, std::uint64_t mask)
{
    amp_t* a = amplitudes.data();
    const std::uint64_t d0 = std::uint64_t(1) << t0, d1 = std::uint64_t(1) << t1;
    kernel::for_each_quad(qubit_count, t0, t1, mask, [=](std::uint64_t b) {
        const amp_t x01 = a[b + d1];
        const amp_t x10 = a[b + d0];
        a[b + d1] = mul(m12, x10);
        a[b + d0] = mul(m21, x01);
    });
}

void QStateCPU<double>::apply_sqiswap(size_t t0, size_t t1, const amp_t block[4], std::uint64_t mask)
{
    const amp_t m11 = block[0], m12 = block[1], m21 = block[2], m22 = block[3];
    amp_t* a = amplitudes.data();
    const std::uint64_t d0 = std::uint64_t(1) << t0, d1 = std::uint64_t(1) << t1;
    kernel::for_each_quad(qubit_count, t0, t1, mask, [=](std::uint64_t b) {
        const amp_t x01 = a[b + d1];
        const amp_t x10 = a[b + d0];
        a[b + d1] = mul(m11, x01) + mul(m12, x10);
        a[b + d0] = mul(m21, x01) + mul(m22, x10);
    });
}

void QStateCPU<double>::apply_double_matrix(size_t t0, size_t t1, const amp_t m[16], std::uint64_t mask)
{
    amp_t e[16];
    for (int i = 0; i < 16; ++i)
        e[i] = m[i];
    amp_t* a = amplitudes.data();
    // Matrix index p + 2q: t0 is the low bit.
    const std::uint64_t o1 = std::uint64_t(1) << t0, o2 = std::uint64_t(1) << t1, o3 = o1 | o2;
    kernel::for_each_quad(qubit_count, t0, t1, mask, [&e, a, o1, o2, o3](std::uint64_t b) {
        const amp_t v0 = a[b], v1 = a[b + o1], v2 = a[b + o2], v3 = a[b + o3];
        a[b] = mul(e[0], v0) + mul(e[1], v1) + mul(e[2], v2) + mul(e[3], v3);
        a[b + o1] = mul(e[4], v0) + mul(e[5], v1) + mul(e[6], v2) + mul(e[7], v3);
        a[b + o2] = mul(e[8], v0) + mul(e[9], v1) + mul(e[10], v2) + mul(e[11], v3);
        a[b + o3] = mul(e[12], v0) + mul(e[13], v1) + mul(e[14], v2) + mul(e[15], v3);
    });
}

} // namespace Zorvath
