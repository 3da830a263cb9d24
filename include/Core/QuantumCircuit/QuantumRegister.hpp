#pragma once
// A named set of qubits; circuits and programs also use it as their used-qubit cache.
#include <cstdint>
#include <string>
#include <vector>

namespace Zorvath {

class QuantumRegister {
public:
    // An empty name takes "QuantumRegister<n>" from the process-wide counter; an empty
    // qubit list means 0..size-1. A non-empty list must hold exactly `size` qubits.
    QuantumRegister(std::int32_t size, std::string name, std::vector<size_t> qubits);
    QuantumRegister(const QuantumRegister&) = default;
    QuantumRegister& operator=(const QuantumRegister&) = default;
    QuantumRegister(QuantumRegister&&) = default;
    QuantumRegister& operator=(QuantumRegister&&) = default;
    ~QuantumRegister() = default;

    // Appends q when not yet listed and grows `size` to cover it.
    void add_qubit(size_t q);
    // Empties the list, size 0, cache invalid, scan position 0.
    void reset();

    std::string m_name;
    size_t m_size = 0;
    std::vector<size_t> m_qubits;
    bool m_valid = false;  // as a cache: the list reflects every item
    size_t m_scanned = 0;  // as a program's cache: leading operations folded in
};

// Current value of the counter behind default register names (test helper).
std::uint64_t default_register_counter();

} // namespace Zorvath
