// The default runtime of a build without CUDA: every call fails as the CUDA runtime does on
// a machine without a usable driver, so GPU requests take the CPU fall-back.
#include "Core/QuantumMachine/GPU/GpuRuntime.hpp"
#include "Core/QuantumMachine/GPU/GpuMessages.hpp"

namespace {
// The single status that each int-returning call below reports; being non-zero, it can't be
// mistaken for a CUDA success.
constexpr int kNoDriver = 35;

// Holds no state, so calls need no order or locking among themselves. Apart from the device count
// and the peer flag, output arguments are left unwritten: a caller must check the status before it
// reads a pointer, stream, memory size or probability.
class NoCudaRuntime final : public zv_gpu::GpuRuntime {
public:
    // The code is ignored, so any status passed in yields the same driver message.
    const char* error_string(int) override { return gpu_msg::kNoCudaDriver; }
    // The count is zeroed as well, so a loop over devices runs no iterations even if the status is
    // ignored.
    int get_device_count(int& count) override { count = 0; return kNoDriver; }
    int set_device(int) override { return kNoDriver; }
    int device_total_memory(int, std::uint64_t&) override { return kNoDriver; }
    int mem_get_info(std::uint64_t&, std::uint64_t&) override { return kNoDriver; }
    int malloc(void**, std::size_t) override { return kNoDriver; }
    int free(void*) override { return kNoDriver; }
    int memset(void*, int, std::size_t) override { return kNoDriver; }
    int copy_to_device(void*, const void*, std::size_t) override { return kNoDriver; }
    int copy_to_host(void*, const void*, std::size_t) override { return kNoDriver; }
    int copy_to_device_async(void*, const void*, std::size_t, zv_gpu::Stream) override { return kNoDriver; }
    int stream_create(zv_gpu::Stream&) override { return kNoDriver; }
    int stream_destroy(zv_gpu::Stream) override { return kNoDriver; }
    int stream_synchronize(zv_gpu::Stream) override { return kNoDriver; }
    int can_access_peer(int& can, int, int) override { can = 0; return kNoDriver; }
    int set_peer_access(int, bool) override { return kNoDriver; }
    int launch_gate(GateFunClass, const zv_gpu::GateArgs&, std::uint64_t, std::uint64_t, std::uint64_t, bool,
                    zv_gpu::Stream) override
    {
        return kNoDriver;
    }
    int reduce_probability(const zv_gpu::GateArgs&, std::uint64_t, bool, zv_gpu::Stream, double&) override
    {
        return kNoDriver;
    }
    int collapse(const zv_gpu::GateArgs&, std::uint64_t, bool, zv_gpu::Stream) override { return kNoDriver; }
};
} // namespace

namespace zv_gpu {
// Hands out one process-wide object by reference; the caller must not delete it.
GpuRuntime& default_gpu_runtime()
{
    // Built on the first call, which C++ makes thread-safe.
    static NoCudaRuntime rt;
    return rt;
}
} // namespace zv_gpu
