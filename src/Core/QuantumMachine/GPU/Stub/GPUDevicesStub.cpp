#include "Core/QuantumMachine/GPU/GPUDevices.hpp"
#include <stdexcept>

namespace Zorvath { namespace GPU {

int device_count() { throw std::runtime_error("CUDA driver version is insufficient for CUDA runtime version"); }
bool built_with_cuda() { return false; }

}}
