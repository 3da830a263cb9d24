// Squared norm of a one- or two-qubit operator applied to the state (the probability
// of a Kraus operator).
#include "Core/QuantumMachine/CPUQVM/QStateCPU.hpp"

#include <complex>

#include "Core/Platform/ErrorLog.hpp"
#include "Core/Platform/MemoryCheck.hpp"

namespace Zorvath {

double QStateCPU<double>::get_expectation_value(std::vector<size_t> qubits, const amp_vector& matrix) const
{
    // Checked before the copy, so a wrong qubit count costs no memory.
    if (qubits.size() != 1 && qubits.size() != 2)
        ZV_LOG_THROW_AT("QStateCPU.cpp", 1851, "Zorvath::QStateCPU<double>::get_expectation_value", "get_expectation_value error");
    require_memory(saturating_bytes(amplitudes.size(), sizeof(amp_t)), [&] {
        return "QStateCPU : a copy of a state of " + std::to_string(qubit_count) + " qubits";
    });
    // The kernels overwrite amplitudes in place, so they run on a scratch object; the stored
    // initial state is not copied along.
    QStateCPU<double> copy;
    copy.qubit_count = qubit_count;
    copy.amplitudes = amplitudes;
    if (qubits.size() == 1)
        copy.apply_single_gate(qubits[0], matrix, false, GateType::U4);
    else
        copy.apply_double_gate(qubits[0], qubits[1], matrix, false, GateType::ORACLE);
    // Not divided by the state's own norm: diag(0, 1) on an equal superposition gives 0.5, but 2
    // if both amplitudes are doubled.
    double sum = 0.0;
    for (const auto& x : copy.amplitudes)
        sum += std::norm(x);
    return sum;
}

} // namespace Zorvath
