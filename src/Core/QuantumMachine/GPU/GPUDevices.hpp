#pragma once
// Minimal probe of the GPU backend, shared by the CUDA build and the stub.
namespace Zorvath { namespace GPU {
// Number of CUDA devices the runtime reports; throws std::runtime_error with the
// runtime's error text when the query fails (always the case without a device).
int device_count();
// True when this build carries the CUDA backend.
bool built_with_cuda();
}}
