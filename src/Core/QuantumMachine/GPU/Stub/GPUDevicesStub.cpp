/*
 * Answers device queries without CUDA: counting throws, the build check returns false.
 */
#include "Core/QuantumMachine/GPU/GPUDevices.hpp"
#include "Core/QuantumMachine/GPU/Stub/NoCuda.hpp"

namespace Zorvath { namespace GPU {

int device_count() { throw_no_cuda(); }
bool built_with_cuda() { return false; }

}}
