#include "QuantumInformation/State.hpp"

#include <unistd.h>

#include "QuantumInformation/Messages.hpp"

namespace Zorvath {
namespace QuantumInformation {

namespace {

// Bytes that one stored entry of the map-backed matrix costs (tree node with its key and
// a complex value, as the allocator rounds it).
constexpr std::uint64_t kBytesPerStoredEntry = 64;

std::uint64_t physical_memory_bytes()
{
    static const std::uint64_t bytes = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long page_size = sysconf(_SC_PAGESIZE);
        if (pages <= 0 || page_size <= 0)
            return std::uint64_t(1) << 32; // unknown: assume a small machine
        return std::uint64_t(pages) * std::uint64_t(page_size);
    }();
    return bytes;
}

} // namespace

void State::set_qubit_count(std::uint64_t n)
{
    m_qubits.resize(n);
    for (std::uint64_t i = 0; i < n; ++i)
        m_qubits[i] = n - 1 - i;
}

std::uint64_t checked_dimension(const char* owner, std::uint64_t qubits, unsigned power)
{
    const std::uint64_t max_entries = physical_memory_bytes() / kBytesPerStoredEntry;
    // Compare exponents first so that neither 2^qubits nor its power can overflow.
    const bool fits = qubits < 64 && qubits * power < 64 && (std::uint64_t(1) << (qubits * power)) <= max_entries;
    if (!fits) {
        // The exponent itself may not fit in 64 bits for absurd counts: print it as a product.
        const std::string exponent = qubits <= UINT64_MAX / power
                                         ? std::to_string(qubits * power)
                                         : std::to_string(power) + "*" + std::to_string(qubits);
        throw StateSizeError(std::string(owner) + Messages::kStateTooLargeHead + std::to_string(qubits) +
                             Messages::kStateTooLargeMid + exponent + Messages::kStateTooLargeTail);
    }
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
