#pragma once
// The interface shared by the state classes (StateVector, DensityMatrix, Unitary): which
// qubits a state covers, its qubit-order convention, and what channels and conversions ask
// of any state (type, matrix, density matrix). Each state class derives from
// Matrix<std::complex<double>> first and from State second.
#include <complex>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "Core/Platform/MemoryCheck.hpp"
#include "QuantumInformation/Matrix.hpp"

namespace Zorvath {
namespace QuantumInformation {

class State {
public:
    // Qubit-order convention: qubit k is bit k of an amplitude index (qubit 0 least
    // significant, the rightmost character of a bit-string label).
    enum SystemType : std::int32_t { Q2Q1Q0 = 1 };

    // Grows the matrix to the size the qubit list implies (StateVector, DensityMatrix).
    virtual void repair_dim() = 0;
    // Copy of the state's matrix part.
    virtual Matrix<std::complex<double>> get_matrix() const = 0;
    // The density matrix as a plain Matrix (empty 0 x 0 for a Unitary).
    virtual Matrix<std::complex<double>> get_density_matrix() const = 0;
    // 0 density matrix, 1 state vector, 2 unitary; callers dispatch on this number.
    virtual std::int32_t get_type() const = 0;

    // Qubit indices of the system, highest first (n-1, ..., 0).
    const std::vector<std::uint64_t>& qubits() const { return m_qubits; }
    std::uint8_t flag() const { return m_flag; }
    SystemType system_type() const { return m_system_type; }

protected:
    State() = default;
    State(const State&) = default;
    State& operator=(const State&) = default;
    // States are destroyed through their own class, never through State.
    ~State() = default;

    // Sets the qubit list to n-1, ..., 0.
    void set_qubit_count(std::uint64_t n);

    std::vector<std::uint64_t> m_qubits;
    std::uint8_t m_flag = 0;
    SystemType m_system_type = Q2Q1Q0;
};

// A state too large to hold: a std::bad_alloc (MemoryError in Python) that says why.
using StateSizeError = MemoryLimitError;

// Checks that a state of `qubits` qubits, whose full form stores 2^(power * qubits)
// entries (power 1 for a vector, 2 for a square matrix), fits in the memory this process
// can still obtain at the library's peak cost per stored entry. Throws StateSizeError,
// naming `owner`, the bytes asked and the bytes available, before anything is allocated;
// returns 2^qubits.
std::uint64_t checked_dimension(const char* owner, std::uint64_t qubits, unsigned power);
// The same with the peak bytes per stored entry of the caller's own work.
std::uint64_t checked_dimension(const char* owner, std::uint64_t qubits, unsigned power,
                                std::uint64_t bytes_per_entry);

// Number of bits needed to index `count` entries: the smallest q with 2^q >= count
// (0 for count <= 1).
std::uint64_t index_bits(std::uint64_t count);

} // namespace QuantumInformation
} // namespace Zorvath
