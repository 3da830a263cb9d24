// The measurement's thrust code compiled for the host runtime, with thrust's C++ system.
#include "Core/QuantumMachine/GPU/Host/HostGpuRuntime.hpp"

#include <thrust/execution_policy.h>

#include "Core/QuantumMachine/GPU/MeasureReduce.hpp"

namespace zv_gpu {

double host_reduce_probability(const GateArgs& g, std::uint64_t count, bool multi)
{
    if (multi)
        return reduce_probability_on(thrust::cpp::par, g, TableAccess{g.table}, count);
    return reduce_probability_on(thrust::cpp::par, g, StateAccess{g.state}, count);
}

void host_collapse(const GateArgs& g, std::uint64_t count, bool multi)
{
    if (multi)
        collapse_on(thrust::cpp::par, g, TableAccess{g.table}, count);
    else
        collapse_on(thrust::cpp::par, g, StateAccess{g.state}, count);
}

} // namespace zv_gpu
