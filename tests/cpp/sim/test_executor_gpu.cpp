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

// The host runtime (two devices, the state split over both) with a claim record of its own.
struct HostRuntimeInUse {
    zv_gpu::HostGpuRuntime rt{[] {
        zv_gpu::HostGpuOptions o;
        o.devices = 2;
        o.device_bytes = zv_gpu::host_device_bytes(5);
        return o;
    }()};
    HostRuntimeInUse()
    {
        set_gpu_used_name("/zv_executor_gpu_test_" + std::to_string(getpid()));
        zv_gpu::use_gpu_runtime(&rt);
    }
    ~HostRuntimeInUse()
    {
        zv_gpu::use_gpu_runtime(nullptr);
        release_gpu_used();
        set_gpu_used_name("/GPU_USED");
    }
};

TEST(GPUQVM, AgreesWithTheCPUOrFailsToConstruct)
{
    std::unique_ptr<GPUQVM> gpu = make_gpu();
    std::unique_ptr<HostRuntimeInUse> host;
    if (!gpu) {
        host = std::make_unique<HostRuntimeInUse>();
        gpu = std::make_unique<GPUQVM>();
    }
    QProg prog;
    prog << H(0) << CNOT(0, 1) << RY(2, 0.7) << QGate(GateType::TOFFOLI, {2, 0, 1}, {}) << M(0, 0) << M(1, 1)
         << M(2, 2);
    CPUQVM<double> cpu;
    cpu.run(prog, 100);
    gpu->run(prog, 2000);
    const auto& a = cpu.get_result().final_state;
    const auto& b = gpu->get_result().final_state;
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
        EXPECT_NEAR(std::abs(a[i] - b[i]), 0, 1e-10);
    EXPECT_EQ(gpu->get_result().shots, 2000u);
    // A Kraus operation is refused by the analysis even in a program with control flow.
    QProg branch = QProg::make_branch_program();
    branch.add_condition_branch(CBitConditionExpression{{0}, false, 1}, QProg());
    branch.finished_branch();
    QProg kraus;
    kraus << KarusOperation{{0}, {{1, 0, 0, 1}}} << branch;
    EXPECT_THROW_MSG(gpu->run(kraus, 1), std::runtime_error, "invalid node.");
    gpu.reset(); // returns the GPUs before the runtime goes
}

} // namespace
