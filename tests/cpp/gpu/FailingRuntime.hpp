/*
 * Forwards GPU runtime calls to a host runtime and can make a single one fail, so a test can put
 * an error at any position in a sequence of calls. The forwarding methods share one counter: each
 * asks step() first, and either returns 2 without reaching the host runtime or passes its
 * arguments on. Only error_string stays outside the count, so looking up an error's text does not
 * shift the position of the failure.
 */
#pragma once
// A runtime over the host runtime that fails one chosen call, for the claim tests.
#include <cstdint>
#include <functional>

#include "Core/QuantumMachine/GPU/Host/HostGpuRuntime.hpp"

namespace gpu_test {

// The host runtime with one call failing: the n-th call (from 1) after arm(n) returns "out
// of memory"; every other call, and every call while unarmed, goes through unchanged.
// on_total_memory, when set, runs at each device_total_memory call: inside the claim steps.
class FailingRuntime final : public zv_gpu::GpuRuntime {
public:
    // Keeps a reference only, so the host runtime must outlive this object.
    explicit FailingRuntime(zv_gpu::HostGpuRuntime& rt) : m_rt(rt) {}
    // Restarts the count, so n is relative to this call; arm(0) disarms, as the count is at least
    // 1 when compared.
    void arm(int n)
    {
        m_calls = 0;
        m_fail_at = n;
    }
    // Calls counted since the last arm, the failed one included.
    int calls() const { return m_calls; }
    std::function<void()> on_total_memory;

    const char* error_string(int code) override { return m_rt.error_string(code); }
    int get_device_count(int& count) override { return step() ? 2 : m_rt.get_device_count(count); }
    int set_device(int device) override { return step() ? 2 : m_rt.set_device(device); }
    int device_total_memory(int device, std::uint64_t& total) override
    {
        // Runs before step(), so the hook fires even when this call is the one to fail, and
        // runtime calls the hook makes through this object are counted ahead of it.
        if (on_total_memory)
            on_total_memory();
        return step() ? 2 : m_rt.device_total_memory(device, total);
    }
    int mem_get_info(std::uint64_t& free, std::uint64_t& total) override
    {
        return step() ? 2 : m_rt.mem_get_info(free, total);
    }
    int malloc(void** p, std::size_t bytes) override { return step() ? 2 : m_rt.malloc(p, bytes); }
    // When the failure lands here the block is not released in the host runtime.
    int free(void* p) override { return step() ? 2 : m_rt.free(p); }
    int memset(void* p, int value, std::size_t bytes) override { return step() ? 2 : m_rt.memset(p, value, bytes); }
    int copy_to_device(void* dst, const void* src, std::size_t bytes) override
    {
        return step() ? 2 : m_rt.copy_to_device(dst, src, bytes);
    }
    int copy_to_host(void* dst, const void* src, std::size_t bytes) override
    {
        return step() ? 2 : m_rt.copy_to_host(dst, src, bytes);
    }
    int copy_to_device_async(void* dst, const void* src, std::size_t bytes, zv_gpu::Stream s) override
    {
        return step() ? 2 : m_rt.copy_to_device_async(dst, src, bytes, s);
    }
    int stream_create(zv_gpu::Stream& s) override { return step() ? 2 : m_rt.stream_create(s); }
    int stream_destroy(zv_gpu::Stream s) override { return step() ? 2 : m_rt.stream_destroy(s); }
    int stream_synchronize(zv_gpu::Stream s) override { return step() ? 2 : m_rt.stream_synchronize(s); }
    int can_access_peer(int& can, int device, int peer) override
    {
        return step() ? 2 : m_rt.can_access_peer(can, device, peer);
    }
    int set_peer_access(int peer, bool enable) override { return step() ? 2 : m_rt.set_peer_access(peer, enable); }
    int launch_gate(GateFunClass c, const zv_gpu::GateArgs& args, std::uint64_t items, std::uint64_t first,
                    std::uint64_t span, bool multi, zv_gpu::Stream s) override
    {
        return step() ? 2 : m_rt.launch_gate(c, args, items, first, span, multi, s);
    }
    int reduce_probability(const zv_gpu::GateArgs& args, std::uint64_t count, bool multi, zv_gpu::Stream s,
                           double& p0) override
    {
        // On the injected failure p0 keeps the caller's value.
        return step() ? 2 : m_rt.reduce_probability(args, count, multi, s, p0);
    }
    int collapse(const zv_gpu::GateArgs& args, std::uint64_t count, bool multi, zv_gpu::Stream s) override
    {
        return step() ? 2 : m_rt.collapse(args, count, multi, s);
    }

private:
    // After arm(3) the counts 1 and 2 pass, 3 fails, and 4 onwards pass again, so a retry of the
    // failed call goes through.
    bool step() { return ++m_calls == m_fail_at; }
    zv_gpu::HostGpuRuntime& m_rt;
    int m_calls = 0;
    int m_fail_at = 0;
};

} // namespace gpu_test
