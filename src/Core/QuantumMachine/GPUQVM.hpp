#pragma once
// The GPU simulator: the CPU simulator's run over the GPU state. No stored initial state
// and no rewrite-and-fuse pre-pass; constructing one fails (std::runtime_error) when the
// CUDA devices cannot be queried, which callers take as the signal to use the CPU.
#include <complex>
#include <cstddef>
#include <vector>

#include "Core/Noise/NoiseModel.hpp"
#include "Core/QuantumCircuit/QProg.hpp"
#include "Core/QuantumMachine/GPU/QStateGPU.hpp"
#include "Core/QuantumMachine/QuantumState.hpp"

namespace Zorvath {

template <>
void QuantumState<QStateGPU>::process_gate(const QGate& gate);
template <>
void QuantumState<QStateGPU>::process_karus(const KarusOperation& op);
template <>
void QuantumState<QStateGPU>::process_measure(const QMeasure& measure);

class GPUQVM : public QuantumState<QStateGPU> {
public:
    GPUQVM() = default;

    // As CPUQVM<double>::run: one pass sampled when measurements can be deferred and there
    // is no noise, otherwise one pass per shot with an empty classical register each.
    // Kraus operations are refused ("invalid node.") wherever the analysis meets them.
    // A run that fails leaves no final state.
    void run(QProg prog, size_t shots, NoiseModel noise = NoiseModel());

private:
    void run_passes(QProg prog, size_t shots, NoiseModel noise);
};

} // namespace Zorvath
