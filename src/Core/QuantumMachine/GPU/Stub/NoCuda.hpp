#pragma once
// Build without the CUDA backend: every device query fails as the runtime's device-count
// query does on a machine without a usable driver.
#include <stdexcept>
#include "Core/QuantumMachine/GPU/GpuMessages.hpp"

[[noreturn]] inline void throw_no_cuda()
{
    throw std::runtime_error(gpu_msg::kNoCudaDriver);
}
