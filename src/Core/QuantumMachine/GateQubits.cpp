#include "Core/QuantumMachine/GateQubits.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "Core/Platform/ErrorLog.hpp"
#include "Core/QuantumCircuit/GateUnitaryMatrix.hpp"

namespace Zorvath {

GateQubits gate_qubits(const QGate& gate, const std::vector<size_t>& enclosing_controls)
{
    GateQubits g;
    g.targets = gate.m_targets;
    g.controls = gate.m_controls;
    g.controls.insert(g.controls.end(), enclosing_controls.begin(), enclosing_controls.end());
    std::sort(g.controls.begin(), g.controls.end());
    g.controls.erase(std::unique(g.controls.begin(), g.controls.end()), g.controls.end());

    // A qubit used twice would make the kernels read and write the wrong amplitudes.
    g.sorted_targets = g.targets;
    std::sort(g.sorted_targets.begin(), g.sorted_targets.end());
    const bool repeated_target =
        std::adjacent_find(g.sorted_targets.begin(), g.sorted_targets.end()) != g.sorted_targets.end();
    const bool target_in_controls = std::any_of(g.targets.begin(), g.targets.end(), [&](size_t t) {
        return std::binary_search(g.controls.begin(), g.controls.end(), t);
    });
    g.repeated = repeated_target || target_in_controls;
    return g;
}

std::vector<std::complex<double>> backend_gate_matrix(const QGate& gate)
{
    // The stored form of TOFFOLI, with its controls as the high bits of the listed order,
    // would flip the wrong qubit in the multi-target kernels, hence index order there.
    std::vector<std::complex<double>> m =
        to_row_major_vector(gate.m_targets.size() >= 3 ? gate.matrix_expanded() : gate.matrix(false));
    // The kernels read 4^k entries for k targets: a matrix of another size (a one-qubit
    // type listed on three targets, an oracle on the wrong qubit count) would be read past
    // its end.
    const size_t k = gate.m_targets.size();
    const bool fits = k > 0 && k < 31 && m.size() == (size_t(1) << (2 * k));
    if (k > 0 && !fits)
        throw std::runtime_error("process_gate: gate " + gate.m_name + " on " + std::to_string(k) +
                                 " target qubits has a matrix of " + std::to_string(m.size()) +
                                 " entries (expected 4^" + std::to_string(k) + ")");
    return m;
}

void check_qubit_in_range(size_t q, std::uint64_t held, const char* function, const char* what)
{
    if (q >= held)
        ZV_LOG_THROW(function, std::string(what) + ": qubit " + std::to_string(q) + " is out of range for a state of " +
                                   std::to_string(held) + " qubits");
}

std::uint64_t held_qubits(const std::vector<std::complex<double>>& amps)
{
    std::uint64_t n = 0;
    while (n < 63 && (size_t(1) << n) < amps.size())
        ++n;
    return (amps.size() == (size_t(1) << n)) ? n : 0;
}

} // namespace Zorvath
