#pragma once
// A GPU runtime without a GPU: each "device" is an accounted block of host memory of a
// configurable size, streams run their work at once, and a launch loops over the grid
// calling the kernels' own per-item code. Peer access can be switched off, for all devices
// or for some pairs (a multi-device launch that reaches a partition it may not then fails
// as an illegal address would), and faults can be injected: no device, a failing
// allocation, a failing launch. Used to run the engine end to end where no GPU is present.
// Safe from several threads, as the CUDA runtime is: each thread has its own current device
// (device 0 until it selects one), and the bookkeeping is under one mutex; kernels run
// outside it.
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "Core/QuantumMachine/GPU/DeviceQPU.hpp"
#include "Core/QuantumMachine/GPU/GpuRuntime.hpp"

namespace zv_gpu {

struct HostGpuOptions {
    int devices = 2;
    // Memory of each device; the engine keeps DeviceQPU::kMemoryReserve free on every one,
    // so the room for amplitudes is what lies above it.
    std::uint64_t device_bytes = DeviceQPU::kMemoryReserve + (std::uint64_t(1) << 20);
    bool peer_access = true;
    // Device pairs (either order) without peer access even when peer_access is on.
    std::vector<std::pair<int, int>> unreachable;
    // The n-th allocation or launch (counted from 1) fails; 0: none does.
    int fail_malloc_at = 0;
    int fail_launch_at = 0;
};

// Room for `amplitudes` amplitudes on a device beyond the engine's reserve.
inline std::uint64_t host_device_bytes(std::uint64_t amplitudes)
{
    return DeviceQPU::kMemoryReserve + 16 * amplitudes;
}

class HostGpuRuntime final : public GpuRuntime {
public:
    explicit HostGpuRuntime(HostGpuOptions options = HostGpuOptions());
    ~HostGpuRuntime() override;

    const char* error_string(int code) override;
    int get_device_count(int& count) override;
    int set_device(int device) override;
    int device_total_memory(int device, std::uint64_t& total) override;
    int mem_get_info(std::uint64_t& free, std::uint64_t& total) override;
    int malloc(void** p, std::size_t bytes) override;
    int free(void* p) override;
    int memset(void* p, int value, std::size_t bytes) override;
    int copy_to_device(void* dst, const void* src, std::size_t bytes) override;
    int copy_to_host(void* dst, const void* src, std::size_t bytes) override;
    int copy_to_device_async(void* dst, const void* src, std::size_t bytes, Stream s) override;
    int stream_create(Stream& s) override;
    int stream_destroy(Stream s) override;
    int stream_synchronize(Stream s) override;
    int can_access_peer(int& can, int device, int peer) override;
    int set_peer_access(int peer, bool enable) override;
    int launch_gate(GateFunClass c, const GateArgs& args, std::uint64_t items, std::uint64_t first,
                    std::uint64_t span, bool multi, Stream s) override;
    int reduce_probability(const GateArgs& args, std::uint64_t count, bool multi, Stream s, double& p0) override;
    int collapse(const GateArgs& args, std::uint64_t count, bool multi, Stream s) override;

    // Inspection for the tests.
    // Devices that got a context (as with CUDA, selecting a device creates one).
    std::set<int> contexts() const;
    std::uint64_t used_bytes(int device) const;
    std::size_t live_allocations() const;
    std::size_t live_streams() const;
    int launches() const;
    // Device pairs (from, to) with peer access enabled.
    std::set<std::pair<int, int>> peer_links() const;

private:
    // Under m_mutex.
    int current() const;
    int device_of(const void* p) const; // -1 outside every allocation
    bool peers(int device, int peer) const;
    int check_reach(const GateArgs& args, bool multi) const;
    int reach_error(const GateArgs& args, bool multi) const; // takes m_mutex

    HostGpuOptions m_options;
    mutable std::mutex m_mutex;
    std::map<std::thread::id, int> m_current; // each thread's current device
    std::set<int> m_contexts;
    std::map<const char*, std::pair<std::size_t, int>> m_blocks; // start -> (bytes, device)
    std::vector<std::uint64_t> m_used;
    std::set<void*> m_streams;
    std::set<std::pair<int, int>> m_peers;
    int m_mallocs = 0;
    int m_launches = 0;
};

// The measurement's thrust code on the host (thrust's C++ system).
double host_reduce_probability(const GateArgs& args, std::uint64_t count, bool multi);
void host_collapse(const GateArgs& args, std::uint64_t count, bool multi);

} // namespace zv_gpu
