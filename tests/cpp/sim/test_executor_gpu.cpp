// GPUQVM: without a usable CUDA device its construction fails with std::runtime_error
// (the signal callers use to fall back to the CPU); on a device, or else on the host
// runtime's two devices, it agrees with the CPU.
#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.hpp"
#include "Core/QuantumMachine/GPU/Host/GpuUsedRecord.hpp"
#include "Core/QuantumMachine/GPU/Host/HostGpuRuntime.hpp"
#include "Core/QuantumMachine/GPUQVM.hpp"
#include "TestUtil.hpp"

#include <cmath>
#include <memory>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Zorvath;

namespace {

QMeasure M(size_t q, size_t c) { return QMeasure(q, CBit{0, c}); }

// A GPU simulator, or null after checking that construction failed the documented way.
std::unique_ptr<GPUQVM> make_gpu()
{
    try {
        return std::make_unique<GPUQVM>();
    } catch (const std::runtime_error& e) {
        EXPECT_FALSE(std::string(e.what()).empty());
        return nullptr;
    }
}

// The host runtime with a claim record of its own, in use while it lives.
struct HostRuntimeInUse {
    zv_gpu::HostGpuRuntime rt;
    std::string name = "/zv_executor_gpu_test_" + std::to_string(getpid());
    explicit HostRuntimeInUse(const zv_gpu::HostGpuOptions& o) : rt(o)
    {
        set_gpu_used_name(name);
        zv_gpu::use_gpu_runtime(&rt);
    }
    ~HostRuntimeInUse()
    {
        zv_gpu::use_gpu_runtime(nullptr);
        release_gpu_used();
        shm_unlink((name + ".guard").c_str());
        set_gpu_used_name(default_gpu_used_name());
    }
};

// Two devices with the state split over both.
zv_gpu::HostGpuOptions two_devices()
{
    zv_gpu::HostGpuOptions o;
    o.devices = 2;
    o.device_bytes = zv_gpu::host_device_bytes(5);
    return o;
}

// A GPU simulator on a CUDA device when there is one (unless the host runtime is asked
// for), else on the host runtime. The runtime is declared first so that it outlives the
// simulator, whose end returns its GPUs through it, also while a failure unwinds.
struct GpuUnderTest {
    std::unique_ptr<HostRuntimeInUse> host;
    std::unique_ptr<GPUQVM> gpu;
    GpuUnderTest(const zv_gpu::HostGpuOptions& o, bool host_only)
    {
        if (!host_only)
            gpu = make_gpu();
        if (!gpu) {
            host = std::make_unique<HostRuntimeInUse>(o);
            gpu = std::make_unique<GPUQVM>();
        }
    }
};

void expect_agreement_with_the_cpu(GPUQVM& gpu)
{
    QProg prog;
    prog << H(0) << CNOT(0, 1) << RY(2, 0.7) << QGate(GateType::TOFFOLI, {2, 0, 1}, {}) << M(0, 0) << M(1, 1)
         << M(2, 2);
    CPUQVM<double> cpu;
    cpu.run(prog, 100);
    gpu.run(prog, 2000);
    const auto& a = cpu.get_result().final_state;
    const auto& b = gpu.get_result().final_state;
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
        EXPECT_NEAR(std::abs(a[i] - b[i]), 0, 1e-10);
    EXPECT_EQ(gpu.get_result().shots, 2000u);
    // A Kraus operation is refused by the analysis even in a program with control flow.
    QProg branch = QProg::make_branch_program();
    branch.add_condition_branch(CBitConditionExpression{{0}, false, 1}, QProg());
    branch.finished_branch();
    QProg kraus;
    kraus << KarusOperation{{0}, {{1, 0, 0, 1}}} << branch;
    EXPECT_THROW_MSG(gpu.run(kraus, 1), std::runtime_error, "invalid node.");
}

TEST(GPUQVM, AgreesWithTheCPUOrFailsToConstruct)
{
    GpuUnderTest t(two_devices(), false);
    expect_agreement_with_the_cpu(*t.gpu);
}

TEST(GPUQVM, AGpuRunThatThrowsIsAFailureNotACrash)
{
    // The comparison above with a runtime whose first launch fails, in a child under an
    // alarm: the failure leaves the body as the runtime's exception and everything is
    // released in order.
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(30);
        try {
            zv_gpu::HostGpuOptions o = two_devices();
            o.fail_launch_at = 1;
            GpuUnderTest t(o, true);
            expect_agreement_with_the_cpu(*t.gpu);
        } catch (const std::runtime_error& e) {
            _exit(std::string(e.what()) == "unspecified launch failure" ? 0 : 6);
        }
        _exit(5); // the run did not fail
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
