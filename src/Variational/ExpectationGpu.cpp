#include "Variational/Expectation.hpp"

#include <stdexcept>

#include "Core/QuantumMachine/GPU/QStateGPU.hpp"

namespace Zorvath {

// The GPU attempt starts by creating the GPU state, whose engine queries the CUDA devices
// and throws without a usable runtime; the caller then falls back to the CPU. The program
// executor over the GPU state is not part of this build yet, so an attempt that gets past
// the device query is refused the same way.
double expectation_gpu(QProg prog, const PauliOperator& op, size_t shots, NoiseModel model, size_t used_threads)
{
    (void)prog;
    (void)op;
    (void)shots;
    (void)model;
    (void)used_threads;
    QStateGPU state;
    throw std::runtime_error("expectation_gpu: no GPU program executor in this build.");
}

} // namespace Zorvath
