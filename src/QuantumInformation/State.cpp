#include "QuantumInformation/State.hpp"

#include "Core/Platform/MemoryCheck.hpp"
#include "QuantumInformation/Messages.hpp"

namespace Zorvath {
namespace QuantumInformation {

namespace {

// Bytes of memory per entry that the construction of a state needs at its peak, for the
// callers that give no figure of their own: a Unitary fills its dense table in place (16),
// a StateVector holds its amplitudes once (16), an outer product of a state vector is one
// matrix (16), with room to spare. Measured as the rise of the peak resident size
// (ru_maxrss) over the construction in a fresh process, per entry:
// Unitary(QCircuit() << H(n - 1)) 16.4 and 16.1 for n = 12 and 13, StateVector(24) 17.2.
// DensityMatrix gives its own figures.
constexpr std::uint64_t kBytesPerStoredEntry = 33;

} // namespace

void State::set_qubit_count(std::uint64_t n)
{
    m_qubits.resize(n);
    for (std::uint64_t i = 0; i < n; ++i)
        m_qubits[i] = n - 1 - i;
}

std::uint64_t checked_dimension(const char* owner, std::uint64_t qubits, unsigned power)
{
    return checked_dimension(owner, qubits, power, kBytesPerStoredEntry);
}

std::uint64_t checked_dimension(const char* owner, std::uint64_t qubits, unsigned power,
                                std::uint64_t bytes_per_entry)
{
    // 2^(power * qubits) entries; exponents of 64 and more saturate the byte count.
    const std::uint64_t bits = qubits < 64 ? qubits * power : 64;
    require_memory(power_of_two_bytes(bits, bytes_per_entry), [&] {
        // The exponent itself may not fit in 64 bits for absurd counts: print it as a product.
        const std::string exponent = qubits <= UINT64_MAX / power ? std::to_string(qubits * power)
                                                                  : std::to_string(power) + "*" + std::to_string(qubits);
        return std::string(owner) + Messages::kStateTooLargeHead + std::to_string(qubits) +
               Messages::kStateTooLargeMid + exponent + Messages::kStateTooLargeTail;
    });
    return std::uint64_t(1) << qubits;
}

std::uint64_t index_bits(std::uint64_t count)
{
    std::uint64_t q = 0;
    while (q < 64 && (std::uint64_t(1) << q) < count)
        ++q;
    return q;
}

} // namespace QuantumInformation
} // namespace Zorvath
