// One-target gates: dispatch by type and the permutation, Hadamard and dense kernels.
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

// Applies a one-target gate in place to the shared amplitude array. apply_single_gate hands
// dispatch_single an empty control mask, and the dispatcher picks a kernel by gate type and passes
// the mask on. The X, Y, H and dense kernels give for_each_pair the offsets 0 and 2^t and a lambda
// that rewrites v[0], the amplitude with the target bit clear, and v[1], the one with it set.
// Daggers are resolved in the dispatcher, except for S, whose kernel takes the flag.
void QStateCPU<double>::apply_single_gate(size_t target, const amp_vector& matrix, bool dagger, GateType type)
{
    dispatch_single(target, matrix, dagger, type, 0);
}

void QStateCPU<double>::dispatch_single(size_t target, const amp_vector& matrix, bool dagger, GateType type,
                                        std::uint64_t mask)
{
    switch (type) {
    // X, Y, Z and H are their own inverses, so these cases drop the dagger flag and read nothing
    // from matrix.
    case GateType::X:
        return apply_x(target, mask);
    case GateType::Y:
        return apply_y(target, mask);
    case GateType::Z:
        return apply_z(target, mask);
    case GateType::H:
        return apply_h(target, mask);
    case GateType::S:
        return apply_s(target, dagger, mask);
    case GateType::T:
    case GateType::P:
    case GateType::U1:
        // Treated as diag(1, matrix[3]), so the dagger only has to conjugate that one entry.
        return apply_phase(target, dagger ? std::conj(matrix[3]) : matrix[3], mask);
    case GateType::Z1:
    case GateType::RZ:
        return dagger ? apply_diagonal(target, std::conj(matrix[0]), std::conj(matrix[3]), mask)
                      : apply_diagonal(target, matrix[0], matrix[3], mask);
    case GateType::P0:
    case GateType::P1:
    case GateType::X1:
    case GateType::Y1:
    case GateType::RX:
    case GateType::RY:
    case GateType::RPHI:
    case GateType::U2:
    case GateType::U3:
    case GateType::U4:
    case GateType::ORACLE: {
        amp_t m[4] = {matrix[0], matrix[1], matrix[2], matrix[3]};
        if (dagger) {
            // The conjugate transpose makes the off-diagonal entries trade places: m[1] comes from
            // matrix[2] and m[2] from matrix[1].
            m[0] = std::conj(matrix[0]);
            m[1] = std::conj(matrix[2]);
            m[2] = std::conj(matrix[1]);
            m[3] = std::conj(matrix[3]);
        }
        return apply_single_matrix(target, m, mask);
    }
    case GateType::I:
    case GateType::BARRIER:
    case GateType::ECHO:
        return;
    default:
        throw std::runtime_error("Error: gate type: " + std::to_string(static_cast<std::int32_t>(type)));
    }
}

void QStateCPU<double>::apply_x(size_t t, std::uint64_t mask)
{
    // With t = 2 the offsets are 0 and 4, so amplitude 3 pairs with amplitude 7.
    const std::uint64_t off[2] = {0, std::uint64_t(1) << t};
    kernel::for_each_pair(amplitudes.data(), qubit_count, t, mask, off, [](vec* v) { std::swap(v[0], v[1]); });
}

void QStateCPU<double>::apply_y(size_t t, std::uint64_t mask)
{
    const std::uint64_t off[2] = {0, std::uint64_t(1) << t};
    kernel::for_each_pair(amplitudes.data(), qubit_count, t, mask, off, [](vec* v) {
        // v[0] is overwritten first, so its old value must be kept for v[1].
        const vec a0 = v[0];
        v[0] = kernel::times_minus_i(v[1]);
        v[1] = kernel::times_i(a0);
    });
}

void QStateCPU<double>::apply_h(size_t t, std::uint64_t mask)
{
    const std::uint64_t off[2] = {0, std::uint64_t(1) << t};
    kernel::for_each_pair(amplitudes.data(), qubit_count, t, mask, off, [](vec* v) {
        const vec h = _mm_set1_pd(0.7071067811865476); // the double nearest sqrt(1/2)
        const vec a0 = v[0], a1 = v[1];
        v[0] = _mm_mul_pd(_mm_add_pd(a0, a1), h);
        v[1] = _mm_mul_pd(_mm_sub_pd(a0, a1), h);
    });
}

void QStateCPU<double>::apply_single_matrix(size_t t, const amp_t m[4], std::uint64_t mask)
{
    // Entries are row-major and are converted once, outside the loop over pairs.
    const Coef m00 = coef(m[0]), m01 = coef(m[1]), m10 = coef(m[2]), m11 = coef(m[3]);
    const std::uint64_t off[2] = {0, std::uint64_t(1) << t};
    kernel::for_each_pair(amplitudes.data(), qubit_count, t, mask, off, [=](vec* v) {
        const vec a0 = v[0], a1 = v[1];
        v[0] = _mm_add_pd(cmul(m00, a0), cmul(m01, a1));
        v[1] = _mm_add_pd(cmul(m10, a0), cmul(m11, a1));
    });
}

} // namespace Zorvath
