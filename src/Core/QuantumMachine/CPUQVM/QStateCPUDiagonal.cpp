// Sign, phase and diagonal kernels on one and two targets: they touch only the
// amplitudes they change.
#include "Core/QuantumMachine/CPUQVM/QStateCPU.hpp"

#include "Core/QuantumMachine/CPUQVM/KernelLoops.hpp"

namespace Zorvath {

using kernel::amp_t;
using kernel::cmul;
using kernel::Coef;
using kernel::coef;
using kernel::vec;

void QStateCPU<double>::apply_z(size_t t, std::uint64_t mask)
{
    // A single offset means that just the amplitude with bit t set is visited, so v[0] is the |1>
    // entry.
    const std::uint64_t off[1] = {std::uint64_t(1) << t};
    kernel::for_each_pair(amplitudes.data(), qubit_count, t, mask, off, [](vec* v) { v[0] = kernel::neg(v[0]); });
}

void QStateCPU<double>::apply_s(size_t t, bool dagger, std::uint64_t mask)
{
    const std::uint64_t off[1] = {std::uint64_t(1) << t};
    // The dagger of diag(1, i) is diag(1, -i). Choosing outside the loop spares a branch per pair.
    if (dagger)
        kernel::for_each_pair(amplitudes.data(), qubit_count, t, mask, off,
                              [](vec* v) { v[0] = kernel::times_minus_i(v[0]); });
    else
        kernel::for_each_pair(amplitudes.data(), qubit_count, t, mask, off,
                              [](vec* v) { v[0] = kernel::times_i(v[0]); });
}

// Leaves the |0> amplitude alone, so it fits only matrices whose m00 is 1. There is no dagger
// argument: m11 must arrive already conjugated.
void QStateCPU<double>::apply_phase(size_t t, amp_t m11, std::uint64_t mask)
{
    const std::uint64_t off[1] = {std::uint64_t(1) << t};
    const Coef c = coef(m11);
    kernel::for_each_pair(amplitudes.data(), qubit_count, t, mask, off, [c](vec* v) { v[0] = cmul(c, v[0]); });
}

void QStateCPU<double>::apply_diagonal(size_t t, amp_t m00, amp_t m11, std::uint64_t mask)
{
    // Offset 0 is listed as well, since here both halves of the pair change: v[0] has bit t clear,
    // v[1] has it set.
    const std::uint64_t off[2] = {0, std::uint64_t(1) << t};
    const Coef c0 = coef(m00), c1 = coef(m11);
    kernel::for_each_pair(amplitudes.data(), qubit_count, t, mask, off, [c0, c1](vec* v) {
        v[0] = cmul(c0, v[0]);
        v[1] = cmul(c1, v[1]);
    });
}

void QStateCPU<double>::apply_cz(size_t t0, size_t t1, std::uint64_t mask)
{
    // Only the |11> amplitude changes sign. For targets 0 and 2 the offset is 1 | 4 = 5, and
    // swapping the targets gives the same offset.
    const std::uint64_t off[1] = {(std::uint64_t(1) << t0) | (std::uint64_t(1) << t1)};
    kernel::for_each_quad(amplitudes.data(), qubit_count, t0, t1, mask, off, [](vec* v) { v[0] = kernel::neg(v[0]); });
}

void QStateCPU<double>::apply_cp(size_t t0, size_t t1, amp_t m33, std::uint64_t mask)
{
    // The same |11> offset as in apply_cz, multiplied by m33 instead of negated; m33 = -1 would
    // reproduce that gate.
    const std::uint64_t off[1] = {(std::uint64_t(1) << t0) | (std::uint64_t(1) << t1)};
    const Coef c = coef(m33);
    kernel::for_each_quad(amplitudes.data(), qubit_count, t0, t1, mask, off, [c](vec* v) { v[0] = cmul(c, v[0]); });
}

} // namespace Zorvath
