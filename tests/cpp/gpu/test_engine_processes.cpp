// The GPU engine among several processes, on the host runtime: the GPUs of a killed process
// come back for the next plan, a stopped process holding the claim record's guard sends the
// GPU path to the CPU fall-back instead of blocking it, and engines copied into a forked
// child own nothing there. Every process that could hang runs under an alarm.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Core/QuantumMachine/GPU/DeviceQPU.hpp"
#include "Core/QuantumMachine/GPU/Host/GpuUsedRecord.hpp"
#include "Variational/Expectation.hpp"
#include "gpu/ChildProcess.hpp"
#include "gpu/HostGpuInUse.hpp"

using namespace Zorvath;
using gpu_test::HostGpu;
using gpu_test::in_child;
using gpu_test::kQubits;
using gpu_test::Signal;
using gpu_test::split_over;

namespace {

using Claims = std::vector<std::int32_t>;

// |1> on qubit 0 of the engine's state, read back: the engine still holds working devices.
bool engine_works(DeviceQPU& e)
{
    e.apply_gate(int(GateType::X), {}, {0}, 1, false);
    DeviceQPU::amp_vector psi;
    e.get_state(psi);
    return psi.size() == (std::size_t(1) << e.qubit_count()) && psi[1] == DeviceQPU::amp_t(1.0);
}

} // namespace

TEST(EngineProcesses, AKilledProcessesGpuComesBackForAStateThatNeedsEveryGpu)
{
    HostGpu gpu(split_over(2));
    attach_gpu_used(); // this process stays attached while the other one dies
    const int status = in_child([] {
        alarm(20);
        attach_gpu_used();
        begin_gpu_claim(2);
        claim_gpu(0); // GPU 1 stays free
        unlock_gpu_used();
        std::raise(SIGKILL);
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    DeviceQPU engine;
    engine.init_state(kQubits); // needs both GPUs
    EXPECT_EQ(engine.record_count(), 2u);
    EXPECT_EQ(claimed_devices(), (Claims{0, 1}));
    EXPECT_TRUE(engine_works(engine));
}

TEST(EngineProcesses, AStoppedGuardHolderEndsInTheCpuFallBackWithItsNotice)
{
    HostGpu gpu(split_over(2));
    const pid_t holder = gpu_test::stopped_lock_holder(gpu.name + ".guard");
    ASSERT_GT(holder, 0);
    const int status = in_child([] {
        alarm(20); // an unbounded wait for the guard ends in SIGALRM
        set_gpu_claim_wait(std::chrono::milliseconds(50));
        QProg prog;
        prog << H(0) << CNOT(0, 1) << RY(2, 0.7) << RX(5, 1.3);
        const PauliOperator op({{"Z0 Z1", 1.0}, {"X2", 0.5}, {"Z5", -0.25}});
        const double cpu = expectation_on_backend(prog, op, 0, NoiseModel(), 1, "CPU");
        ::testing::internal::CaptureStderr();
        const double value = expectation_on_backend(prog, op, 0, NoiseModel(), 1, "GPU");
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (err != std::string(ExpectationMessages::kGpuFallBack) + "\n")
            _exit(5);
        if (std::abs(value - cpu) > 1e-12)
            _exit(6);
        if (gpu_used_record() != nullptr || attached_gpu_engines() != 0 || !claimed_devices().empty())
            _exit(7);
    });
    gpu_test::end_process(holder);
    shm_unlink((gpu.name + ".guard").c_str()); // made by the holder, who never attached
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(EngineProcesses, EnginesInheritedAcrossAForkOwnNothingInTheChild)
{
    zv_gpu::HostGpuOptions o = split_over(1);
    o.devices = 5; // each state fits one GPU; one stays free
    HostGpu gpu(o);
    auto first = std::make_unique<DeviceQPU>();
    auto second = std::make_unique<DeviceQPU>();
    first->init_state(kQubits);
    second->init_state(kQubits);
    ASSERT_EQ(claimed_devices(), (Claims{0, 1}));
    Signal child_ready, parent_done;
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        child_ready.sender();
        parent_done.receiver();
        int failed = 0; // one bit per check below, the child's exit status
        {
            DeviceQPU own;
            own.init_state(kQubits); // GPUs 0 and 1 are the parent's
            if (claimed_devices() != Claims{2})
                failed |= 1;
            // Destroying a copy of a parent's engine frees and returns nothing, and leaves
            // the child attached with its own claim.
            const std::size_t allocations = gpu.rt.live_allocations();
            first.reset();
            if (gpu.rt.live_allocations() != allocations)
                failed |= 2;
            const GpuUsedRecord* r = gpu_used_record();
            if (!r || attached_gpu_engines() != 1 || claimed_devices() != Claims{2})
                failed |= 4;
            else if (r->slots[0] != -1 || r->slots[1] != -1 || r->slots[2] != -1 || r->free_count != 2)
                failed |= 8;
            // A copy put to use starts afresh in the child, on a GPU of its own.
            second->init_state(kQubits);
            if (claimed_devices() != Claims{2, 3} || second->partitions().front().first != 3)
                failed |= 16;
            if (!engine_works(own) || !engine_works(*second))
                failed |= 32;
            child_ready.send();
            parent_done.wait();
        }
        second.reset();
        _exit(failed);
    }
    child_ready.receiver();
    parent_done.sender();
    int free_seen = -1;
    if (child_ready.wait()) {
        // Another process, the parent, sweeps for dead claims: the child's GPUs stay claimed.
        begin_gpu_claim(5);
        free_seen = gpu_used_record()->free_count;
        unlock_gpu_used();
    }
    parent_done.send();
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks in the child (bits)";
    EXPECT_EQ(free_seen, 1);
    // The parent's engines and claims are untouched; the child returned its own.
    EXPECT_EQ(claimed_devices(), (Claims{0, 1}));
    const GpuUsedRecord* r = gpu_used_record();
    EXPECT_EQ(r->slots[0], -1);
    EXPECT_EQ(r->slots[1], -1);
    EXPECT_EQ(r->slots[2], 2);
    EXPECT_EQ(r->slots[3], 3);
    EXPECT_EQ(r->free_count, 3);
    EXPECT_TRUE(engine_works(*first));
    EXPECT_TRUE(engine_works(*second));
}
