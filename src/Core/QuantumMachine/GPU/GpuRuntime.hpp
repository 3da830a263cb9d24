#pragma once
// The runtime calls the GPU engine makes, behind one small interface. Two implementations:
// the CUDA runtime (CudaRuntime.cu; without CUDA a stand-in that fails like a machine
// without a driver) and HostGpuRuntime, whose devices are blocks of host memory and whose
// launches run the kernels' own per-item code over the grid. Calls return 0 or an error
// code that error_string() words, as the CUDA runtime does.
#include <cstddef>
#include <cstdint>

#include "Core/QuantumMachine/GPU/GateUpdates.hpp"
#include "Core/QuantumMachine/GPU/Host/GateFunTable.hpp"

namespace zv_gpu {

using Stream = void*; // null: the legacy default stream

class GpuRuntime {
public:
    virtual ~GpuRuntime() = default;
    virtual const char* error_string(int code) = 0;

    virtual int get_device_count(int& count) = 0;
    virtual int set_device(int device) = 0;
    // Total memory of a device without creating a context on it.
    virtual int device_total_memory(int device, std::uint64_t& total) = 0;
    // Free and total memory of the current device (CUDA creates its context for this).
    virtual int mem_get_info(std::uint64_t& free, std::uint64_t& total) = 0;

    // Memory of the current device; memset and the plain copies run on the legacy stream.
    virtual int malloc(void** p, std::size_t bytes) = 0;
    virtual int free(void* p) = 0;
    virtual int memset(void* p, int value, std::size_t bytes) = 0;
    virtual int copy_to_device(void* dst, const void* src, std::size_t bytes) = 0;
    virtual int copy_to_host(void* dst, const void* src, std::size_t bytes) = 0;
    virtual int copy_to_device_async(void* dst, const void* src, std::size_t bytes, Stream s) = 0;

    virtual int stream_create(Stream& s) = 0; // non-blocking
    virtual int stream_destroy(Stream s) = 0;
    virtual int stream_synchronize(Stream s) = 0;

    virtual int can_access_peer(int& can, int device, int peer) = 0;
    // From the current device; a pair already in the requested state is not an error.
    virtual int set_peer_access(int peer, bool enable) = 0;

    // One gate on work items [first, first + span) of `items`, on the current device: the
    // class's kernel over the partition (multi false) or through the table (multi true).
    virtual int launch_gate(GateFunClass c, const GateArgs& args, std::uint64_t items, std::uint64_t first,
                            std::uint64_t span, bool multi, Stream s) = 0;
    // Measurement: the probability of outcome 0 (a reduction over `count` items) and the
    // collapse (a for-each over them), on the current device.
    virtual int reduce_probability(const GateArgs& args, std::uint64_t count, bool multi, Stream s,
                                   double& p0) = 0;
    virtual int collapse(const GateArgs& args, std::uint64_t count, bool multi, Stream s) = 0;
};

// The runtime new engines use: the one set by use_gpu_runtime, else the build's default
// (CUDA, or the stand-in without it).
GpuRuntime& gpu_runtime();
GpuRuntime& default_gpu_runtime();
// Null restores the default. The runtime must outlive the engines created with it.
void use_gpu_runtime(GpuRuntime* runtime);

} // namespace zv_gpu
