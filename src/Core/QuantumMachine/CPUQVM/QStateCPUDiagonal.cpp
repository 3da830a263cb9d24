// Sign, phase and diagonal kernels on one and two targets: they touch only the
// amplitudes they change.
#include "Core/QuantumMachine/CPUQVM/QStateCPU.hpp"

#include "Core/QuantumMachine/CPUQVM/KernelLoops.hpp"

namespace Zorvath {

using kernel::amp_t;
using kernel::mul;

void QStateCPU<double>::apply_z(size_t t, std::uint64_t mask)
{
    amp_t* a = amplitudes.data() + (std::uint64_t(1) << t);
    kernel::for_each_pair(qubit_count, t, mask, [a](std::uint64_t b) { a[b] = -a[b]; });
}

void QStateCPU<double>::apply_s(size_t t, bool dagger, std::uint64_t mask)
{
    amp_t* a = amplitudes.data() + (std::uint64_t(1) << t);
    if (dagger)
        kernel::for_each_pair(qubit_count, t, mask, [a](std::uint64_t b) { a[b] = {a[b].imag(), -a[b].real()}; });
    else
        kernel::for_each_pair(qubit_count, t, mask, [a](std::uint64_t b) { a[b] = {-a[b].imag(), a[b].real()}; });
}

void QStateCPU<double>::apply_phase(size_t t, amp_t m11, std::uint64_t mask)
{
    amp_t* a = amplitudes.data() + (std::uint64_t(1) << t);
    kernel::for_each_pair(qubit_count, t, mask, [a, m11](std::uint64_t b) { a[b] = mul(m11, a[b]); });
}

void QStateCPU<double>::apply_diagonal(size_t t, amp_t m00, amp_t m11, std::uint64_t mask)
{
    amp_t* a = amplitudes.data();
    const std::uint64_t d = std::uint64_t(1) << t;
    kernel::for_each_pair(qubit_count, t, mask, [=](std::uint64_t b) {
        a[b] = mul(m00, a[b]);
        a[b + d] = mul(m11, a[b + d]);
    });
}

void QStateCPU<double>::apply_cz(size_t t0, size_t t1, std::uint64_t mask)
{
    amp_t* a = amplitudes.data() + ((std::uint64_t(1) << t0) | (std::uint64_t(1) << t1));
    kernel::for_each_quad(qubit_count, t0, t1, mask, [a](std::uint64_t b) { a[b] = -a[b]; });
}

void QStateCPU<double>::apply_cp(size_t t0, size_t t1, amp_t m33, std::uint64_t mask)
{
    amp_t* a = amplitudes.data() + ((std::uint64_t(1) << t0) | (std::uint64_t(1) << t1));
    kernel::for_each_quad(qubit_count, t0, t1, mask, [a, m33](std::uint64_t b) { a[b] = mul(m33, a[b]); });
}

} // namespace Zorvath
