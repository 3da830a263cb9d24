#pragma once
// Fixed message texts of the GPU backend.
namespace gpu_msg {
constexpr const char* kGateType = "gate type";
constexpr const char* kGateTypeNumber = "Error: gate type: "; // followed by the type number
constexpr const char* kMatrixTooLarge = "gate matrix is too large for GPUQVM";
constexpr const char* kQubitOutOfRange = "gate qubit out of range";
constexpr const char* kMeasureError = "qubit measure error.";
constexpr const char* kMemoryOutOfRange = "memory out of range";
constexpr const char* kNoGpu = "can't find gpu.";
constexpr const char* kNoFreeGpu = "no free gpu."; // every GPU, or the record, stayed taken for the claim wait
constexpr const char* kHostToDeviceCopy = "__copy::trivial_device_copy H->D: failed";
constexpr const char* kCreateMapping = "shared memory error:CreateFileMappingW";
constexpr const char* kMapView = "shared memory error:MapViewOfFile";
constexpr const char* kNoCudaDriver = "CUDA driver version is insufficient for CUDA runtime version";
} // namespace gpu_msg
