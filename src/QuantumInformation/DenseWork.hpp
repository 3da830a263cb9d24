#pragma once
// Dense linear algebra with results that do not depend on the team. Eigen blocks a product's
// inner dimension one way on one thread and another way on several, so its own team would
// change a result's last bits with the load: Eigen always runs on one thread here (the calling
// thread's OpenMP count is set to 1 for the duration and restored before the call returns or
// throws, so the caller's settings stay as they are). Large products are cut instead into
// column slabs of a fixed width, whatever the team, spread over as many threads as
// available_threads() grants; a slab's entries come out the same on any thread.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <vector>

#include <Eigen/Dense>
#include <type_traits>

#include <omp.h>

#include "Core/Platform/KernelThreads.hpp"

namespace Zorvath {
namespace QuantumInformation {

// Multiply-adds from which threads pay for a product (a 128 x 128 x 128 one).
inline constexpr double kThreadedDenseWork = 128.0 * 128.0 * 128.0;
// Columns of a slab of a product spread over threads.
inline constexpr Eigen::Index kProductSlab = 64;

// The calling thread's OpenMP count outside dense work (0: not inside any).
inline int& count_outside_dense_work()
{
    thread_local int count = 0;
    return count;
}

// Sets the calling thread's OpenMP count to 1 until the end of its scope.
class EigenOnOneThread {
public:
    EigenOnOneThread() : m_chosen(omp_get_max_threads()), m_outside(count_outside_dense_work())
    {
        if (m_outside == 0)
            count_outside_dense_work() = m_chosen;
        if (m_chosen != 1)
            omp_set_num_threads(1);
    }
    ~EigenOnOneThread()
    {
        if (m_chosen != 1)
            omp_set_num_threads(m_chosen);
        count_outside_dense_work() = m_outside;
    }
    EigenOnOneThread(const EigenOnOneThread&) = delete;
    EigenOnOneThread& operator=(const EigenOnOneThread&) = delete;

private:
    int m_chosen;
    int m_outside;
};

// Inside a parallel region: Eigen on one thread for this thread's part of the region. A
// region's threads start with the count a list in OMP_NUM_THREADS gives the next level ("2,4"
// gives 4), not the caller's 1; Eigen would block its products for that count wherever the
// region ran on one thread (OMP_DYNAMIC), and change their last bits. The count belongs to
// the region's implicit task and ends with it.
inline void eigen_on_one_thread_in_region()
{
    if (omp_get_max_threads() != 1)
        omp_set_num_threads(1);
}

// Threads for a product of `work` multiply-adds in `slabs` slabs: those available_threads()
// grants under the caller's own count (not the 1 of the dense work it may run in).
inline int product_threads(double work, std::int64_t slabs)
{
    if (work < kThreadedDenseWork || slabs < 2)
        return 1;
    const int now = omp_get_max_threads();
    const int outside = count_outside_dense_work() != 0 ? count_outside_dense_work() : now;
    if (outside == now)
        return available_threads();
    omp_set_num_threads(outside);
    const int threads = available_threads();
    omp_set_num_threads(now);
    return threads;
}

// Returns f(), run with Eigen on one thread (`work`, in multiply-adds, is kept for the callers'
// record of the cost; products that pay for threads go through dense_product).
template <class F>
auto dense_work(double /*work*/, F&& f) -> std::invoke_result_t<F&>
{
    const EigenOnOneThread one;
    return f();
}

// Runs task(0), ..., task(count - 1) on `threads` threads (from product_threads), Eigen on one
// thread in each; the exception of the lowest-numbered failing task is rethrown once all have
// run. Tasks that write disjoint results in a fixed way give the same bits on any team.
template <class F>
void dense_tasks(std::int64_t count, int threads, F&& task)
{
    const EigenOnOneThread one;
    if (threads <= 1 || count <= 1) {
        // One thread: in order on the calling thread, no parallel region (its start costs
        // more than a small task); the first failure is the lowest-numbered one.
        for (std::int64_t t = 0; t < count; ++t)
            task(t);
        return;
    }
    std::vector<std::exception_ptr> failed(static_cast<std::size_t>(count));
#pragma omp parallel num_threads(threads)
    {
        eigen_on_one_thread_in_region();
#pragma omp for schedule(dynamic)
        for (std::int64_t t = 0; t < count; ++t) {
            try {
                task(t);
            } catch (...) {
                failed[static_cast<std::size_t>(t)] = std::current_exception();
            }
        }
    }
    for (const std::exception_ptr& e : failed)
        if (e)
            std::rethrow_exception(e);
}

// a * b, the same to the last bit whatever the team: fixed column slabs, each an Eigen product
// on one thread.
template <class A, class B>
Eigen::MatrixXcd dense_product(const Eigen::MatrixBase<A>& a, const Eigen::MatrixBase<B>& b)
{
    const double work = double(a.rows()) * double(a.cols()) * double(b.cols());
    const Eigen::Index slabs = (b.cols() + kProductSlab - 1) / kProductSlab;
    Eigen::MatrixXcd c(a.rows(), b.cols());
    dense_tasks(slabs, product_threads(work, slabs), [&](std::int64_t s) {
        const Eigen::Index j = Eigen::Index(s) * kProductSlab;
        const Eigen::Index w = std::min(kProductSlab, b.cols() - j);
        c.middleCols(j, w).noalias() = a * b.middleCols(j, w);
    });
    return c;
}

} // namespace QuantumInformation
} // namespace Zorvath
