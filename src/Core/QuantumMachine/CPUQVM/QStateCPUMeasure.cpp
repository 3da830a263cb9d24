// Measurement of one qubit with collapse.
#include "Core/QuantumMachine/CPUQVM/QStateCPU.hpp"

#include <cmath>

#include "Core/QuantumMachine/CPUQVM/KernelLoops.hpp"
#include "Core/QuantumMachine/RandomEngine.hpp"

namespace Zorvath {

using kernel::amp_t;

bool QStateCPU<double>::measure_qubit(std::uint64_t q)
{
    const std::int64_t half = std::int64_t(std::uint64_t(1) << (qubit_count - 1));
    const std::uint64_t d = std::uint64_t(1) << q;
    amp_t* a = amplitudes.data();

    double p0 = 0.0;
    const int nt = kernel::loop_threads(std::uint64_t(half));
    if (nt == 1) {
        for (std::int64_t i = 0; i < half; ++i)
            p0 += std::norm(a[kernel::insert_zero(std::uint64_t(i), q)]);
    } else {
#pragma omp parallel for reduction(+ : p0) schedule(static) num_threads(nt)
        for (std::int64_t i = 0; i < half; ++i)
            p0 += std::norm(a[kernel::insert_zero(std::uint64_t(i), q)]);
    }

    // Outcome 1 exactly when r >= p0. Since r < 1, outcome 1 implies p0 < 1 and so
    // 1 - p0 > 0; outcome 0 implies p0 > r >= 0. The kept probability is never zero.
    const double r = uniform_unit(thread_random_engine());
    const bool one = r >= p0;
    const double scale = 1.0 / std::sqrt(one ? 1.0 - p0 : p0);

    if (one) {
#pragma omp parallel for num_threads(nt) schedule(static)
        for (std::int64_t i = 0; i < half; ++i) {
            const std::uint64_t b = kernel::insert_zero(std::uint64_t(i), q);
            a[b] = 0.0;
            a[b + d] *= scale;
        }
    } else {
#pragma omp parallel for num_threads(nt) schedule(static)
        for (std::int64_t i = 0; i < half; ++i) {
            const std::uint64_t b = kernel::insert_zero(std::uint64_t(i), q);
            a[b] *= scale;
            a[b + d] = 0.0;
        }
    }
    return one;
}

} // namespace Zorvath
