// QStateGPU on a machine whose CUDA runtime cannot report a device count: construction
// must fail with the runtime's text so the callers fall back to the CPU.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Core/QuantumMachine/GPU/GPUDevices.hpp"
#include "Core/QuantumMachine/GPU/Host/GpuUsedRecord.hpp"
#include "Core/QuantumMachine/GPU/QStateGPU.hpp"

namespace {
// The device-count query's failure text, or empty when a device is present.
std::string device_query_error()
{
    try {
        if (Zorvath::GPU::device_count() > 0)
            return "";
        return "no device";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}
} // namespace

TEST(QStateGPU, ConstructionFailsWithTheRuntimeTextAndClaimsNothing)
{
    const std::string expected = device_query_error();
    if (expected.empty() || expected == "no device")
        GTEST_SKIP() << "the CUDA runtime answers the device-count query here";
    bool caught = false;
    try {
        QStateGPU state;
    } catch (const std::exception& e) {
        caught = true;
        EXPECT_NE(dynamic_cast<const std::runtime_error*>(&e), nullptr);
        EXPECT_EQ(std::string(e.what()), expected);
    }
    EXPECT_TRUE(caught);
    // The failure happens before any attachment to the claim record.
    EXPECT_EQ(gpu_used_record(), nullptr);
    EXPECT_TRUE(claimed_devices().empty());
}

TEST(QStateGPU, RepeatedAttemptsFailTheSameWay)
{
    const std::string expected = device_query_error();
    if (expected.empty() || expected == "no device")
        GTEST_SKIP() << "the CUDA runtime answers the device-count query here";
    for (int i = 0; i < 3; ++i)
        EXPECT_THROW(QStateGPU(), std::runtime_error);
}
