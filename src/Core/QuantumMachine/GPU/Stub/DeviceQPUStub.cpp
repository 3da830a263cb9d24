// DeviceQPU without the CUDA backend: construction fails like a failed device-count
// query, so QStateGPU is never usable and every GPU request falls back to the CPU.
#include "Core/QuantumMachine/GPU/DeviceQPU.hpp"
#include "Core/QuantumMachine/GPU/Host/GpuUsedRecord.hpp"
#include "Core/QuantumMachine/GPU/Stub/NoCuda.hpp"

DeviceQPU::DeviceQPU() { throw_no_cuda(); }
DeviceQPU::~DeviceQPU() = default;
bool DeviceQPU::init_state(std::uint64_t) { throw_no_cuda(); }
bool DeviceQPU::allocate(std::uint64_t) { throw_no_cuda(); }
void DeviceQPU::zero_state() { throw_no_cuda(); }
void DeviceQPU::release_devices() {}
void DeviceQPU::get_state(amp_vector&) { throw_no_cuda(); }
void DeviceQPU::apply_gate(int, const amp_vector&, const std::vector<std::uint64_t>&, std::uint64_t, bool)
{
    throw_no_cuda();
}
void DeviceQPU::apply_controlled_oracle(int, const amp_vector&, const std::vector<std::uint64_t>&,
                                        const std::vector<std::uint64_t>&, bool)
{
    throw_no_cuda();
}
bool DeviceQPU::measurable(std::uint64_t) const { throw_no_cuda(); }
bool DeviceQPU::measure_qubit(std::uint64_t, double) { throw_no_cuda(); }

void enable_peer_access() {}
void disable_peer_access() {}
