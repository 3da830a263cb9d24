// One-target gates: dispatch by type and the permutation, Hadamard and dense kernels.
#include "Core/QuantumMachine/CPUQVM/QStateCPU.hpp"

#include <stdexcept>
#include <string>

#include "Core/QuantumMachine/CPUQVM/KernelLoops.hpp"

namespace Zorvath {

using kernel::amp_t;
using kernel::mul;

void QStateCPU<double>::apply_single_gate(size_t target, const amp_vector& matrix, bool dagger, GateType type)
{
    dispatch_single(target, matrix, dagger, type, 0);
}

void QStateCPU<double>::dispatch_single(size_t target, const amp_vector& matrix, bool dagger, GateType type,
                                        std::uint64_t mask)
{
    switch (type) {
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
    amp_t* a = amplitudes.data();
    const std::uint64_t d = std::uint64_t(1) << t;
    kernel::for_each_pair(qubit_count, t, mask, [a, d](std::uint64_t b) {
        const amp_t a0 = a[b];
        a[b] = a[b + d];
        a[b + d] = a0;
    });
}

void QStateCPU<double>::apply_y(size_t t, std::uint64_t mask)
{
    amp_t* a = amplitudes.data();
    const std::uint64_t d = std::uint64_t(1) << t;
    kernel::for_each_pair(qubit_count, t, mask, [a, d](std::uint64_t b) {
        const amp_t a0 = a[b];
        const amp_t a1 = a[b + d];
        a[b] = {a1.imag(), -a1.real()};      // -i * a1
        a[b + d] = {-a0.imag(), a0.real()};  // i * a0
    });
}

void QStateCPU<double>::apply_h(size_t t, std::uint64_t mask)
{
    static constexpr double h = 0.7071067811865476;
    amp_t* a = amplitudes.data();
    const std::uint64_t d = std::uint64_t(1) << t;
    kernel::for_each_pair(qubit_count, t, mask, [a, d](std::uint64_t b) {
        const amp_t a0 = a[b];
        const amp_t a1 = a[b + d];
        a[b] = (a0 + a1) * h;
        a[b + d] = (a0 - a1) * h;
    });
}

void QStateCPU<double>::apply_single_matrix(size_t t, const amp_t m[4], std::uint64_t mask)
{
    const amp_t m00 = m[0], m01 = m[1], m10 = m[2], m11 = m[3];
    amp_t* a = amplitudes.data();
    const std::uint64_t d = std::uint64_t(1) << t;
    kernel::for_each_pair(qubit_count, t, mask, [=](std::uint64_t b) {
        const amp_t a0 = a[b];
        const amp_t a1 = a[b + d];
        a[b] = mul(m00, a0) + mul(m01, a1);
        a[b + d] = mul(m10, a0) + mul(m11, a1);
    });
}

} // namespace Zorvath
