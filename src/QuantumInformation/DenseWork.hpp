#pragma once
// Dense linear algebra of modest size on the calling thread alone. Eigen spreads a matrix
// product over omp_get_max_threads() threads from about 100,000 multiply-adds on; for the
// matrices of channels and few-qubit states (a 3-qubit superoperator is 64 x 64) the team
// costs more than it saves, and far more when other processes keep the processors busy.
// Such work runs on a thread of its own whose OpenMP thread count is 1, which leaves the
// caller's settings as they are. Larger work keeps Eigen's threads, as many as
// available_threads() grants: when other programs leave fewer processors free than the
// OpenMP maximum, on a thread of its own whose count is that number.
#include <exception>
#include <thread>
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
    if (threads >= omp_get_max_threads())
        return f();
    using Result = std::invoke_result_t<F&>;
    Result result{};
    std::exception_ptr failed;
    std::thread worker([&] {
        omp_set_num_threads(threads); // this thread's own setting
        try {
            result = f();
        } catch (...) {
            failed = std::current_exception();
        }
    });
    worker.join();
    if (failed)
        std::rethrow_exception(failed);
    return result;
}

} // namespace QuantumInformation
} // namespace Zorvath
