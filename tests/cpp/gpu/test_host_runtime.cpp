// Peer access on the host runtime, which the engine's tests rely on to catch a state split
// over GPUs that cannot reach each other: which pairs may access each other, that a
// multi-device kernel reaches another device's memory only while access is enabled (as on
// a GPU, where anything else is an illegal address), and that the engine plans, enables
// and disables access by the pairs the runtime reports.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "Core/QuantumCircuit/GateType.hpp"
#include "Core/QuantumMachine/GPU/DeviceQPU.hpp"
#include "Core/QuantumMachine/GPU/Host/GpuUsedRecord.hpp"
#include "Core/QuantumMachine/GPU/Host/HostGpuRuntime.hpp"
#include "gpu/HostGpuInUse.hpp"

using gpu_test::HostGpu;
using gpu_test::kQubits;
using gpu_test::split_over;
using Links = std::set<std::pair<int, int>>;

namespace {

zv_gpu::HostGpuOptions three_devices(std::vector<std::pair<int, int>> unreachable)
{
    zv_gpu::HostGpuOptions o = split_over(2); // a state needs two of them
    o.devices = 3;
    o.unreachable = std::move(unreachable);
    return o;
}

} // namespace

TEST(HostRuntimePeers, AccessIsReportedPerPairBothWays)
{
    zv_gpu::HostGpuRuntime rt(three_devices({{1, 0}}));
    const int expected[3][3] = {{0, 0, 1}, {0, 0, 1}, {1, 1, 0}};
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) {
            int can = -1;
            ASSERT_EQ(rt.can_access_peer(can, a, b), 0);
            EXPECT_EQ(can, expected[a][b]) << a << " -> " << b;
        }
    // Enabling a pair without access fails as CUDA does; an allowed one is recorded.
    ASSERT_EQ(rt.set_device(0), 0);
    EXPECT_STREQ(rt.error_string(rt.set_peer_access(1, true)),
                 "peer access is not supported between these two devices");
    EXPECT_EQ(rt.set_peer_access(2, true), 0);
    EXPECT_EQ(rt.peer_links(), (Links{{0, 2}}));
    zv_gpu::HostGpuOptions off = split_over(2);
    off.peer_access = false;
    zv_gpu::HostGpuRuntime none(off);
    int can = -1;
    ASSERT_EQ(none.can_access_peer(can, 0, 1), 0);
    EXPECT_EQ(can, 0);
}

TEST(HostRuntimePeers, AKernelReachesAnotherDevicesMemoryOnlyWhileAccessIsEnabled)
{
    // X on the one qubit of a state whose amplitude 0 lies on device 0 and amplitude 1 on
    // device 1, launched on device 0 through device 0's table.
    zv_gpu::HostGpuRuntime rt(split_over(2));
    zv_gpu::Amp* part[2] = {nullptr, nullptr};
    for (int d = 0; d < 2; ++d) {
        ASSERT_EQ(rt.set_device(d), 0);
        ASSERT_EQ(rt.malloc(reinterpret_cast<void**>(&part[d]), sizeof(zv_gpu::Amp)), 0);
        ASSERT_EQ(rt.memset(part[d], 0, sizeof(zv_gpu::Amp)), 0);
    }
    ASSERT_EQ(rt.set_device(0), 0);
    QCuda::device_data_ptr* table = nullptr;
    ASSERT_EQ(rt.malloc(reinterpret_cast<void**>(&table), 2 * sizeof(QCuda::device_data_ptr)), 0);
    const QCuda::device_data_ptr host[2] = {{1, 0, part[0], table + 1}, {1, 1, part[1], nullptr}};
    ASSERT_EQ(rt.copy_to_device(table, host, sizeof(host)), 0);
    const zv_gpu::Amp one{1.0, 0.0};
    ASSERT_EQ(rt.copy_to_device(part[0], &one, sizeof(one)), 0);
    const std::uint64_t qubit = 0;
    zv_gpu::GateArgs g;
    g.target_bit = 1;
    g.qubit_count = 1;
    g.qubits = &qubit;
    g.table = table;
    auto x = [&] { return rt.launch_gate(GateFunClass::X, g, 1, 0, 1, true, nullptr); };
    auto amplitude_on_device_1 = [&] {
        zv_gpu::Amp a{-1, -1};
        rt.copy_to_host(&a, part[1], sizeof(a));
        return a.re;
    };

    EXPECT_STREQ(rt.error_string(x()), "an illegal memory access was encountered");
    EXPECT_EQ(amplitude_on_device_1(), 0.0);
    ASSERT_EQ(rt.set_peer_access(1, true), 0);
    EXPECT_EQ(x(), 0);
    EXPECT_EQ(amplitude_on_device_1(), 1.0);
    ASSERT_EQ(rt.set_peer_access(1, false), 0);
    EXPECT_TRUE(rt.peer_links().empty());
    EXPECT_STREQ(rt.error_string(x()), "an illegal memory access was encountered");
    EXPECT_EQ(amplitude_on_device_1(), 1.0);
}

TEST(HostRuntimePeers, TheEngineSplitsOnlyOverPairsWithAccessAndDisablesItWhenItGoes)
{
    // Device 0 cannot reach device 1: a state that needs two devices goes to 0 and 2
    // (the first device and the next one it reaches), and 1 and 2 if 0 reaches neither.
    struct Case {
        std::vector<std::pair<int, int>> unreachable;
        std::vector<int> devices;
    };
    for (const Case& c : {Case{{{0, 1}}, {0, 2}}, Case{{{0, 1}, {0, 2}}, {1, 2}}, Case{{}, {0, 1}}}) {
        SCOPED_TRACE(testing::PrintToString(c.unreachable));
        HostGpu gpu(three_devices(c.unreachable));
        {
            DeviceQPU engine;
            engine.init_state(kQubits);
            std::vector<int> used;
            for (const auto& p : engine.partitions())
                used.push_back(p.first);
            EXPECT_EQ(used, c.devices);
            const int a = c.devices[0], b = c.devices[1];
            EXPECT_EQ(gpu.rt.peer_links(), (Links{{a, b}, {b, a}}));
            engine.apply_gate(int(Zorvath::GateType::H), {}, {kQubits - 1}, 1, false); // reaches both
            DeviceQPU::amp_vector psi;
            engine.get_state(psi);
            EXPECT_NEAR(psi[std::size_t(1) << (kQubits - 1)].real(), std::sqrt(0.5), 1e-12);
        }
        EXPECT_TRUE(gpu.rt.peer_links().empty()); // the engine's end disables what it enabled
    }
}
