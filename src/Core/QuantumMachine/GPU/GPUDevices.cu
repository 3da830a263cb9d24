#include "GPUDevices.hpp"
#include <cuda_runtime.h>
#include <stdexcept>

namespace Zorvath { namespace GPU {

__global__ void zero_kernel(double* p, unsigned long long n)
{
    unsigned long long i = blockIdx.x * (unsigned long long)blockDim.x + threadIdx.x;
    if (i < n) p[i] = 0.0;
}

int device_count()
{
    int n = 0;
    cudaError_t err = cudaGetDeviceCount(&n);
    if (err != cudaSuccess)
        throw std::runtime_error(cudaGetErrorString(err));
    return n;
}

bool built_with_cuda() { return true; }

}}
