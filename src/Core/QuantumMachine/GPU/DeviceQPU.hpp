#pragma once
// The multi-GPU engine behind QStateGPU: claims GPUs in the machine-wide record
// "GPU_USED", splits the amplitudes over them (one DeviceRecord per GPU), applies gates
// and measures on the devices. Plain C++ over the runtime seam (zv_gpu::GpuRuntime): the
// runtime in use when the engine is constructed serves it for its whole life.
#include <complex>
#include <cstdint>
#include <utility>
#include <vector>

#include "Core/QuantumMachine/GPU/Host/GateFunTable.hpp"

struct DeviceRecord;
struct PartitionPlan;
class BaseGateFun;
namespace zv_gpu { class GpuRuntime; }

// Free and total memory of one CUDA device, as cudaMemGetInfo reports them.
struct DeviceMemoryInfo {
    std::int32_t device = 0;
    std::uint64_t free = 0;
    std::uint64_t total = 0;
};

class DeviceQPU {
public:
    using amp_t = std::complex<double>;
    using amp_vector = std::vector<amp_t>;

    // Queries the device count; std::runtime_error with the runtime's error text on failure.
    DeviceQPU();
    // Releases the devices, disables peer access and returns this process's GPUs. An engine
    // inherited across a fork owns nothing in the child: there it releases nothing.
    virtual ~DeviceQPU();
    DeviceQPU(const DeviceQPU&) = delete;
    DeviceQPU& operator=(const DeviceQPU&) = delete;

    // |0...0> on n qubits; the same n reuses the partitions. Returns whether the gate
    // registries exist.
    bool init_state(std::uint64_t n);
    // Claims GPUs and creates the records for `count` amplitudes; false when no set of free
    // GPUs that all reach each other (peer access) can hold them (nothing is claimed then).
    // When it (or init_state) throws, the engine has given back the record's lock, its
    // devices, its claims and its attachment.
    bool allocate(std::uint64_t count);
    void zero_state();
    void release_devices();
    void get_state(amp_vector& out);

    // Gate on `qubits` (controls first, the k targets last).
    void apply_gate(int type, const amp_vector& matrix, const std::vector<std::uint64_t>& qubits, std::uint64_t k,
                    bool dagger);
    void apply_controlled_oracle(int type, const amp_vector& matrix, const std::vector<std::uint64_t>& targets,
                                 const std::vector<std::uint64_t>& controls, bool dagger);
    // Whether qubit q can be measured: below the qubit count, its amplitude pairs reachable.
    bool measurable(std::uint64_t q) const;
    // Measures q with the uniform draw `draw` in [0, 1): outcome 1 when draw * (P(0) + P(1))
    // >= P(0), never an outcome of weight 0; the kept half is renormalised by its weight.
    // "qubit measure error." when q is not measurable; an error when both weights are 0.
    // Weights whose squares overflow or underflow are taken after scaling the state by a
    // power of two; a state holding NaN or infinity is refused.
    bool measure_qubit(std::uint64_t q, double draw);
    // Every amplitude times 2^exponent (exact unless it falls below the smallest double).
    void scale_state(int exponent);

    std::uint64_t qubit_count() const { return m_qubit_count; }
    int device_count() const { return m_device_count; }
    std::size_t record_count() const { return m_records.size(); }
    // Device ordinal and amplitude count of each record, in record order.
    std::vector<std::pair<int, std::uint64_t>> partitions() const;

    static constexpr std::uint64_t kQubitBufferSize = 64;
    static constexpr std::uint64_t kMatrixBufferSize = 1024;
    static constexpr std::uint64_t kMemoryReserve = 300ull * 1024 * 1024;

private:
    bool prepare_state(std::uint64_t n);
    bool claim_devices(std::uint64_t count);
    void abandon_devices() noexcept;
    bool build_gate_registry();
    void launch_gate(BaseGateFun& fun, int type, const amp_vector& matrix, const std::vector<std::uint64_t>& qubits,
                     std::uint64_t k, bool dagger, std::uint64_t items, std::size_t d);
    void launch_controlled_oracle(BaseGateFun& fun, const amp_vector& matrix,
                                  const std::vector<std::uint64_t>& targets,
                                  const std::vector<std::uint64_t>& controls, bool dagger, std::uint64_t items,
                                  std::size_t d);
    void launch(GateFunClass c, int type, const BaseGateFun& fun, std::uint64_t items, std::uint64_t k,
                std::size_t d);
    std::vector<PartitionPlan> plan_over_peers(std::uint64_t count);
    void set_peer_access(bool enable);
    void return_claims();
    void disown_if_inherited();
    void synchronize_all();
    void check(int err) const;
    void select_device(int device) const;

    zv_gpu::GpuRuntime& m_rt;
    std::uint64_t m_generation; // gpu_process_generation() of the process that owns the engine

    std::uint64_t m_qubit_count = 0;
    std::uint64_t m_qubit_buffer_size = kQubitBufferSize;
    std::uint64_t m_matrix_buffer_size = kMatrixBufferSize;
    bool m_registry_built = false;
    std::int32_t m_device_count = 0;
    std::uint64_t m_amplitude_count = 0;
    std::uint64_t m_reserve = kMemoryReserve;
    std::vector<DeviceRecord*> m_records;
    std::vector<DeviceMemoryInfo> m_candidates;
    bool m_attached = false;            // this engine counts as attached to "GPU_USED"
    std::uint64_t m_attachment = 0;     // the attachment it counts in (attach_gpu_used)
    std::vector<std::int32_t> m_claims; // this engine's GPUs in "GPU_USED", in claim order
};
