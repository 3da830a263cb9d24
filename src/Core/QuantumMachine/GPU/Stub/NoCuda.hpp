#pragma once
// Build without the CUDA backend: every device query fails as the runtime's device-count
// query does on a machine without a usable driver.
#include <stdexcept>

[[noreturn]] inline void throw_no_cuda()
{
    throw std::runtime_error("CUDA driver version is insufficient for CUDA runtime version");
}
