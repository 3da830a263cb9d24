// Controlled forms: the same kernels, restricted to groups whose control bits are all 1.
#include "Core/QuantumMachine/CPUQVM/QStateCPU.hpp"

namespace Zorvath {

void QStateCPU<double>::apply_controlled_single_gate(size_t target, const std::vector<size_t>& controls,
                                                     const amp_vector& matrix, bool dagger, GateType type)
{
    // Without controls the mask is 0, which every group satisfies, so this then acts as the
    // uncontrolled gate.
    dispatch_single(target, matrix, dagger, type, control_mask(controls));
}

void QStateCPU<double>::apply_controlled_double_gate(size_t t0, size_t t1, const std::vector<size_t>& controls,
                                                     const amp_vector& matrix, bool dagger, GateType type)
{
    // Target order is passed on unchanged, because it decides which qubit is the high matrix bit.
    dispatch_double(t0, t1, matrix, dagger, type, control_mask(controls));
}

void QStateCPU<double>::apply_controlled_matrix_gate(std::vector<size_t>& targets,
                                                     const std::vector<size_t>& controls, const amp_vector& matrix,
                                                     bool dagger)
{
    // The true flag keeps 3 to 5 targets off the AVX2 kernels, which take no mask; the caller's
    // target list comes back sorted.
    dispatch_matrix(targets, matrix, dagger, control_mask(controls), true);
}

} // namespace Zorvath
