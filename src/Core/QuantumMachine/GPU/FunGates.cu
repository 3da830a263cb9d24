// The measurement's reduction and collapse on a CUDA device (thrust on the device's stream).
#include <cuda_runtime.h>

#include <thrust/execution_policy.h>

#include "Core/QuantumMachine/GPU/MeasureReduce.hpp"

double cuda_reduce_probability(const zv_gpu::GateArgs& g, std::uint64_t count, bool multi, cudaStream_t stream)
{
    const auto policy = thrust::cuda::par.on(stream);
    if (multi)
        return zv_gpu::reduce_probability_on(policy, g, zv_gpu::TableAccess{g.table}, count);
    return zv_gpu::reduce_probability_on(policy, g, zv_gpu::StateAccess{g.state}, count);
}

void cuda_collapse(const zv_gpu::GateArgs& g, std::uint64_t count, bool multi, cudaStream_t stream)
{
    const auto policy = thrust::cuda::par.on(stream);
    if (multi)
        zv_gpu::collapse_on(policy, g, zv_gpu::TableAccess{g.table}, count);
    else
        zv_gpu::collapse_on(policy, g, zv_gpu::StateAccess{g.state}, count);
}
