#pragma once
// Dense linear algebra of modest size on one thread. Eigen spreads a matrix product over
// omp_get_max_threads() threads from about 100,000 multiply-adds on; for the matrices of
// channels and few-qubit states (a 3-qubit superoperator is 64 x 64) the team costs more
// than it saves, and far more when other processes keep the processors busy. Such work
// runs with the calling thread's OpenMP count set to 1 for its duration; larger work keeps
// Eigen's threads, as many as available_threads() grants (more than the OpenMP count
// where the user chose none and the affinity set grew since start-up). The count is the calling
// thread's own and is restored before the call returns or throws, so the caller's
// settings stay as they are. (A thread of its own for the work would cost a thread start
// per call, and on a busy machine a wait for a processor on top.)
#include <type_traits>

#include <omp.h>

#include "Core/Platform/KernelThreads.hpp"

namespace Zorvath {
namespace QuantumInformation {

// Multiply-adds from which Eigen's threads pay (a 128 x 128 x 128 product).
inline constexpr double kThreadedDenseWork = 128.0 * 128.0 * 128.0;
// Below this Eigen uses one thread anyway (its 50,000 multiply-adds per thread, twice).
inline constexpr double kEigenSerialWork = 100000.0;

// Returns f(), run so that Eigen uses one thread when `work` (multiply-adds) is small, and
// at most the available threads otherwise.
template <class F>
auto dense_work(double work, F&& f) -> std::invoke_result_t<F&>
{
    if (work < kEigenSerialWork)
        return f();
    const int threads = work >= kThreadedDenseWork ? available_threads() : 1;
    const int chosen = omp_get_max_threads();
    if (threads == chosen)
        return f();
    struct Restore {
        int count;
        ~Restore() { omp_set_num_threads(count); }
    } restore{chosen};
    omp_set_num_threads(threads);
    return f();
}

} // namespace QuantumInformation
} // namespace Zorvath
