#pragma once
// State vector of the GPU simulator: 2^n complex amplitudes spread over one or more
// CUDA devices by the engine DeviceQPU. Plain C++: no CUDA header is needed to use it.
// Without a usable CUDA runtime the constructor throws std::runtime_error with the
// runtime's error text, which callers take as the signal to fall back to the CPU.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Core/QuantumCircuit/GateType.hpp"
#include "Core/QuantumMachine/CPUQVM/QStateCPU.hpp"
#include "Core/QuantumMachine/RandomEngine.hpp"
#include "Core/QuantumMachine/GPU/GpuMessages.hpp"

class DeviceQPU;

class QStateGPU {
public:
    using amp_t = std::complex<double>;
    using amp_vector = std::vector<amp_t>;

    // Creates the engine; throws std::runtime_error with the CUDA error text when the
    // device count cannot be queried. Nothing stays allocated then.
    QStateGPU();
    // Releases the devices, peer access and this process's GPU claims.
    ~QStateGPU();
    QStateGPU(const QStateGPU&) = delete;
    QStateGPU& operator=(const QStateGPU&) = delete;

    // |0...0> on `qubit_count` qubits. Same count as before: the partitions are zeroed and
    // reused; otherwise GPUs are claimed and partitions allocated anew. Throws
    // "can't find gpu." without a device, "memory out of range" when the free GPUs cannot
    // hold the state with 300 MiB left on each.
    void init_state();

    // Matrices are dense row-major and only read; `dagger` applies the conjugate
    // transpose. Throws "gate type" for a type without a device functor and
    // "gate matrix is too large for GPUQVM" above 1024 matrix entries.
    void apply_single_gate(std::size_t target, const amp_vector& matrix, bool dagger, Zorvath::GateType type);
    void apply_controlled_single_gate(std::size_t target, const std::vector<std::size_t>& controls,
                                      const amp_vector& matrix, bool dagger, Zorvath::GateType type);
    // t0 is the high bit of the 4x4 index for the dedicated two-qubit kernels, the low bit
    // for the generic matrix kernel (P00, P11, MS, RYY, RXX, RZZ, RZX) and for ORACLE.
    void apply_two_qubit_gate(std::size_t t0, std::size_t t1, const amp_vector& matrix, bool dagger,
                              Zorvath::GateType type);
    void apply_controlled_two_qubit_gate(std::size_t t0, std::size_t t1, const std::vector<std::size_t>& controls,
                                         const amp_vector& matrix, bool dagger, Zorvath::GateType type);
    // 2^k x 2^k matrix on k targets; bit j of the matrix index is the j-th smallest target
    // (the CPU backend's convention).
    void apply_oracle(const std::vector<std::size_t>& targets, const amp_vector& matrix, bool dagger);
    void apply_controlled_oracle(const std::vector<std::size_t>& targets, const std::vector<std::size_t>& controls,
                                 const amp_vector& matrix, bool dagger);

    // Measures qubit q with collapse, drawing once from the calling thread's random
    // engine; true for outcome 1. "qubit measure error." (no draw taken, state unchanged)
    // when q is not below the qubit count.
    bool measure_qubit(std::size_t q)
    {
        if (!measurable(q))
            throw std::runtime_error(gpu_msg::kMeasureError);
        return measure_qubit_with(q, Zorvath::uniform_unit(Zorvath::thread_random_engine()));
    }

    // ||K psi||^2 for a one- or two-qubit K, computed by the CPU backend on a host copy of
    // the state; the device state is unchanged. The copy is not checked for its norm: a
    // projector may have left the state with a norm below 1, and the weights are then
    // chosen in proportion.
    double kraus_probability(std::vector<std::size_t> qubits, const amp_vector& matrix)
    {
        Zorvath::QStateCPU<double> cpu;
        cpu.init_state(device_qubit_count(), device_state(), false);
        return cpu.get_expectation_value(std::move(qubits), matrix);
    }

    // Host copy of the full state (2^n amplitudes); the device state is unchanged.
    amp_vector get_state();

    // Every amplitude times 2^exponent (exact unless it falls below the smallest double).
    void scale_state(int exponent);

    // Number of qubits; set by the simulator before every init_state.
    std::uint64_t qubit_count = 0;

private:
    // The CPU-side steps above are inline so that this library needs nothing of the
    // simulator's; these reach the engine.
    bool measurable(std::size_t q) const;
    bool measure_qubit_with(std::size_t q, double draw);
    std::uint64_t device_qubit_count() const;
    amp_vector device_state();

    amp_vector host_buffer;
    DeviceQPU* engine = nullptr;
};
