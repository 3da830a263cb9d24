#include "GPUDevices.hpp"

#include <cuda_runtime.h>
#include <stdexcept>

namespace Zorvath { namespace GPU {

int device_count()
{
    int n = 0;
    const cudaError_t err = cudaGetDeviceCount(&n);
    if (err != cudaSuccess) {
        cudaGetLastError();
        throw std::runtime_error(cudaGetErrorString(err));
    }
    return n;
}

bool built_with_cuda() { return true; }

}}
