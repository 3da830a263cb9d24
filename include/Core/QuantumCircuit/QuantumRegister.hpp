#pragma once
// A named set of qubits; circuits and programs also use it as their used-qubit cache.
#include <cstdint>
#include <string>
#include <unordered_set>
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

    // Appends q when not yet listed and grows `size` to cover it (saturating: the largest
    // size_t gives a size of that same value, not a wrapped 0).
    void add_qubit(size_t q);
    // Empties the list, size 0, cache invalid, scan position 0.
    void reset();

    std::string m_name;
    size_t m_size = 0;
    std::vector<size_t> m_qubits;
    bool m_valid = false;  // as a cache: the list reflects every item
    size_t m_scanned = 0;  // as a program's cache: leading operations folded in
};

// Adds many qubits to a register in time linear in their number: plain scans of the list
// while it is short or few lookups were made, then a hash set of the listed qubits, built
// once. For one refresh of a used-qubit cache.
class QubitAppender {
public:
    explicit QubitAppender(QuantumRegister& reg) : m_reg(reg) {}
    void add(size_t q);

private:
    QuantumRegister& m_reg;
    std::unordered_set<size_t> m_listed;
    bool m_indexed = false;
    std::uint64_t m_compared = 0; // entries compared by plain scans so far
};

// Current value of the counter behind default register names (test helper).
std::uint64_t default_register_counter();

} // namespace Zorvath
