// Two-target gates: dispatch by type, the permutation and block kernels and the
// generic 4x4 kernel. x_pq is the amplitude with bit p on t0 and bit q on t1.
#include "Core/QuantumMachine/CPUQVM/QStateCPU.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "Core/QuantumMachine/CPUQVM/KernelLoops.hpp"

namespace Zorvath {

using kernel::amp_t;
using kernel::cmul;
using kernel::Coef;
using kernel::coef;
using kernel::vec;

// Applies a two-target gate in place to the shared amplitude array. apply_double_gate calls
// dispatch_double with an empty control mask; the dispatcher checks the type, extracts the matrix
// entries a kernel needs, resolves the dagger and passes the mask on. The kernels defined here
// hand for_each_quad a list of offsets and a lambda or functor that sees just those amplitudes, in
// that order. Target order matters: the CU, ISWAP and SQISWAP entries are indexed with t0 as the
// high bit of the 4x4 index, while the generic kernel takes t0 as the low bit.
void QStateCPU<double>::apply_double_gate(size_t t0, size_t t1, const amp_vector& matrix, bool dagger,
                                          GateType type)
{
    dispatch_double(t0, t1, matrix, dagger, type, 0);
}

void QStateCPU<double>::dispatch_double(size_t t0, size_t t1, const amp_vector& matrix, bool dagger, GateType type,
                                        std::uint64_t mask)
{
    const auto v = static_cast<std::int32_t>(type);
    // This has to come before the switch, whose default case would otherwise run any unlisted type
    // as a dense 4x4 gate. A value of 23 throws here, while one in 24 to 38 without its own case
    // reaches the default.
    if (v < 24 || v > 38)
        throw std::runtime_error("Error: gate type: " + std::to_string(v));
    switch (type) {
    case GateType::CNOT:
        // CNOT, CZ and SWAP are their own inverses, so neither the dagger flag nor matrix is used.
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
        // Rows 2 and 3, columns 2 and 3 of the row-major 4x4: row 2, column 2 is 2 * 4 + 2 = 10.
        // Under dagger, entries 11 and 14 also trade places.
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
        // The dagger passes the constant -i for both entries and does not read matrix; the forward
        // gate takes both from it.
        return dagger ? apply_iswap(t0, t1, amp_t(0, -1), amp_t(0, -1), mask)
                      : apply_iswap(t0, t1, matrix[6], matrix[9], mask);
    case GateType::SQISWAP: {
        amp_t blk[4] = {matrix[5], matrix[6], matrix[9], matrix[10]};
        // Conjugating only the off-diagonal entries, without transposing, equals the conjugate
        // transpose as long as the diagonal is real and the two off-diagonal entries are equal.
        if (dagger) {
            blk[1] = std::conj(blk[1]);
            blk[2] = std::conj(blk[2]);
        }
        return apply_sqiswap(t0, t1, blk, mask);
    }
    default: {
        amp_t m[16];
        // The dagger swaps row and column while conjugating, so m[1] is the conjugate of
        // matrix[4].
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                m[r * 4 + c] = dagger ? std::conj(matrix[c * 4 + r]) : matrix[r * 4 + c];
        return apply_double_matrix(t0, t1, m, mask);
    }
    }
}

void QStateCPU<double>::apply_cnot(size_t t0, size_t t1, std::uint64_t mask)
{
    const std::uint64_t d0 = std::uint64_t(1) << t0, d1 = std::uint64_t(1) << t1;
    // t0 is the control: amplitudes with that bit clear are not listed and keep their values. With
    // t0 = 0 and t1 = 2 the offsets are 1 and 5.
    const std::uint64_t off[2] = {d0, d0 | d1}; // x10, x11
    kernel::for_each_quad(amplitudes.data(), qubit_count, t0, t1, mask, off, [](vec* v) { std::swap(v[0], v[1]); });
}

void QStateCPU<double>::apply_swap(size_t t0, size_t t1, std::uint64_t mask)
{
    // x00 and x11 look the same after exchanging the qubits, so only the mixed pair moves.
    const std::uint64_t off[2] = {std::uint64_t(1) << t1, std::uint64_t(1) << t0}; // x01, x10
    kernel::for_each_quad(amplitudes.data(), qubit_count, t0, t1, mask, off, [](vec* v) { std::swap(v[0], v[1]); });
}

void QStateCPU<double>::apply_cu(size_t t0, size_t t1, const amp_t block[4], std::uint64_t mask)
{
    const Coef m22 = coef(block[0]), m23 = coef(block[1]), m32 = coef(block[2]), m33 = coef(block[3]);
    const std::uint64_t d0 = std::uint64_t(1) << t0, d1 = std::uint64_t(1) << t1;
    const std::uint64_t off[2] = {d0, d0 | d1}; // x10, x11
    kernel::for_each_quad(amplitudes.data(), qubit_count, t0, t1, mask, off, [=](vec* v) {
        const vec x10 = v[0], x11 = v[1];
        v[0] = _mm_add_pd(cmul(m22, x10), cmul(m23, x11));
        v[1] = _mm_add_pd(cmul(m32, x10), cmul(m33, x11));
    });
}

void QStateCPU<double>::apply_iswap(size_t t0, size_t t1, amp_t m12, amp_t m21, std::uint64_t mask)
{
    const std::uint64_t off[2] = {std::uint64_t(1) << t1, std::uint64_t(1) << t0}; // x01, x10
    const Coef c12 = coef(m12), c21 = coef(m21);
    kernel::for_each_quad(amplitudes.data(), qubit_count, t0, t1, mask, off, [c12, c21](vec* v) {
        // Both inputs are read before either is written, because each result depends on the other
        // amplitude.
        const vec x01 = v[0], x10 = v[1];
        v[0] = cmul(c12, x10);
        v[1] = cmul(c21, x01);
    });
}

void QStateCPU<double>::apply_sqiswap(size_t t0, size_t t1, const amp_t block[4], std::uint64_t mask)
{
    const Coef m11 = coef(block[0]), m12 = coef(block[1]), m21 = coef(block[2]), m22 = coef(block[3]);
    const std::uint64_t off[2] = {std::uint64_t(1) << t1, std::uint64_t(1) << t0}; // x01, x10
    kernel::for_each_quad(amplitudes.data(), qubit_count, t0, t1, mask, off, [=](vec* v) {
        const vec x01 = v[0], x10 = v[1];
        v[0] = _mm_add_pd(cmul(m11, x01), cmul(m12, x10));
        v[1] = _mm_add_pd(cmul(m21, x01), cmul(m22, x10));
    });
}

void QStateCPU<double>::apply_double_matrix(size_t t0, size_t t1, const amp_t m[16], std::uint64_t mask)
{
    struct Dense {
        Coef e[16];
        void operator()(vec* v) const
        {
            // The loop writes v[r] row by row, and later rows still need the original inputs.
            const vec v0 = v[0], v1 = v[1], v2 = v[2], v3 = v[3];
            for (int r = 0; r < 4; ++r)
                v[r] = _mm_add_pd(_mm_add_pd(_mm_add_pd(cmul(e[4 * r], v0), cmul(e[4 * r + 1], v1)),
                                             cmul(e[4 * r + 2], v2)),
                                  cmul(e[4 * r + 3], v3));
        }
    } op;
    for (int i = 0; i < 16; ++i)
        op.e[i] = coef(m[i]);
    // Matrix index p + 2q: t0 is the low bit.
    const std::uint64_t d0 = std::uint64_t(1) << t0, d1 = std::uint64_t(1) << t1;
    // This order fixes which matrix index each amplitude gets. With t0 = 3 and t1 = 1 the offsets
    // are 0, 8, 2 and 10, so index 1 is the amplitude with bit 3 set.
    const std::uint64_t off[4] = {0, d0, d1, d0 | d1};
    kernel::for_each_quad(amplitudes.data(), qubit_count, t0, t1, mask, off, op);
}

} // namespace Zorvath
