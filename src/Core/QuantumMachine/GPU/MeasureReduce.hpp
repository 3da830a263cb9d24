#pragma once
// The measurement's thrust code, written once over the execution policy: the CUDA runtime
// runs it on a device stream, the host runtime with thrust's C++ host system.
#include <cstdint>

#include <thrust/for_each.h>
#include <thrust/functional.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/transform_reduce.h>

#include "Core/QuantumMachine/GPU/GateUpdates.hpp"

namespace zv_gpu {

template <class Access>
struct MeasureOp {
    GateArgs g;
    Access s;
    ZV_HD double operator()(std::uint64_t i) const { return MeasureUpdate::probability(g, s, i); }
};
template <class Access>
struct NormlizeOp {
    GateArgs g;
    Access s;
    ZV_HD void operator()(std::uint64_t i) const { NormlizeUpdate::apply(g, s, i); }
};

// Sum over i < count of |amplitude at i with a zero bit inserted at the qubit|^2.
template <class Policy, class Access>
double reduce_probability_on(const Policy& policy, const GateArgs& g, Access s, std::uint64_t count)
{
    return thrust::transform_reduce(policy, thrust::counting_iterator<std::uint64_t>(0),
                                    thrust::counting_iterator<std::uint64_t>(count), MeasureOp<Access>{g, s}, 0.0,
                                    thrust::plus<double>());
}

template <class Policy, class Access>
void collapse_on(const Policy& policy, const GateArgs& g, Access s, std::uint64_t count)
{
    thrust::for_each(policy, thrust::counting_iterator<std::uint64_t>(0),
                     thrust::counting_iterator<std::uint64_t>(count), NormlizeOp<Access>{g, s});
}

} // namespace zv_gpu
