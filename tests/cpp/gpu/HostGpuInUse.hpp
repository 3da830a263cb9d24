#pragma once
// The host runtime in use for one test, with a claim record of its own (tests run in
// parallel), device sizes that split a state as a test wants, and scenarios on that record
// run in a child process.
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include "Core/QuantumMachine/GPU/DeviceQPU.hpp"
#include "Core/QuantumMachine/GPU/Host/GpuUsedRecord.hpp"
#include "Core/QuantumMachine/GPU/Host/HostGpuRuntime.hpp"
#include "gpu/ChildProcess.hpp"

namespace gpu_test {

constexpr std::size_t kQubits = 6; // 64 amplitudes

// The shared-memory objects named `name` or `name`.<anything> (`name` with its slash).
inline std::vector<std::string> shm_names_from(const std::string& name)
{
    std::vector<std::string> out;
    if (DIR* d = opendir("/dev/shm")) {
        while (const dirent* e = readdir(d)) {
            const std::string n = std::string("/") + e->d_name;
            if (n == name || n.compare(0, name.size() + 1, name + ".") == 0)
                out.push_back(n);
        }
        closedir(d);
    }
    return out;
}

// The runtime new engines use while it lives; its own claim record, removed at the end.
class HostGpu {
public:
    explicit HostGpu(zv_gpu::HostGpuOptions o) : rt(o)
    {
        static int counter = 0;
        name = "/zv_gpuqvm_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
        set_gpu_used_name(name);
        zv_gpu::use_gpu_runtime(&rt);
    }
    ~HostGpu()
    {
        zv_gpu::use_gpu_runtime(nullptr);
        release_gpu_used();
        // Use leaves nothing: the record and its guard go with the last attachment.
        for (const std::string& left : shm_names_from(name)) {
            ADD_FAILURE() << left << " left in /dev/shm";
            shm_unlink(left.c_str());
        }
        set_gpu_used_name(default_gpu_used_name());
        set_gpu_claim_wait(kGpuClaimWait);
    }
    zv_gpu::HostGpuRuntime rt;
    std::string name;
};

// Devices whose room makes a state of 2^kQubits amplitudes take exactly `devices` of them,
// in uneven partitions.
inline zv_gpu::HostGpuOptions split_over(int devices)
{
    zv_gpu::HostGpuOptions o;
    o.devices = devices;
    const std::uint64_t amps = std::uint64_t(1) << kQubits;
    o.device_bytes = zv_gpu::host_device_bytes(devices == 1 ? amps : amps / devices + 3);
    return o;
}

// Runs `body` in a child under an alarm of `seconds` (in_child_within) and returns its wait
// status; a child that fails may leave `gpu`'s record behind, which is then removed.
template <class F>
int scenario_in_child(const HostGpu& gpu, unsigned seconds, F body)
{
    const int status = in_child_within(seconds, body);
    if (status != 0)
        shm_unlink(gpu.name.c_str()); // left by a failure
    return status;
}

// A wait status of exit 0 as a test result; any other is named in words.
inline ::testing::AssertionResult exited_zero(int status)
{
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << wait_status_text(status);
}

// The device of a new engine's first partition for a state of n qubits, or -1 when its
// init_state throws (`what` then holds the text).
inline int new_engine_device(std::uint64_t n, std::string* what = nullptr)
{
    try {
        DeviceQPU e;
        e.init_state(n);
        return e.partitions().at(0).first;
    } catch (const std::exception& ex) {
        if (what)
            *what = ex.what();
        return -1;
    }
}

} // namespace gpu_test
