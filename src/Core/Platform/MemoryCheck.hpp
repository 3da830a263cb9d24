#pragma once
// Checks made before a large allocation: how many bytes this process can still obtain, and
// a std::bad_alloc that says what was asked for and what was there. Python bindings turn
// any std::bad_alloc into MemoryError with its text, so no translator is needed.
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace Zorvath {

// An allocation refused before it was attempted. Copying never allocates (the text is
// shared), so the exception is safe to throw and catch under memory pressure.
class MemoryLimitError : public std::bad_alloc {
public:
    explicit MemoryLimitError(const std::string& message) : m_text(message) {}
    const char* what() const noexcept override { return m_text.what(); }

private:
    std::runtime_error m_text; // reference-counted text
};

// Requests below this size are not measured: reading the system's figures costs more
// than the allocation, and a failure there is still a std::bad_alloc.
inline constexpr std::uint64_t kUnmeasuredRequestBytes = std::uint64_t(16) << 20;

// count * size, or UINT64_MAX when the product does not fit in 64 bits.
std::uint64_t saturating_bytes(std::uint64_t count, std::uint64_t size);
// 2^bits * size, or UINT64_MAX when it does not fit in 64 bits.
std::uint64_t power_of_two_bytes(std::uint64_t bits, std::uint64_t size);
// a + b, or UINT64_MAX when the sum does not fit in 64 bits.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b);

// Bytes this process can still allocate: the least of the memory the system reports
// available (MemAvailable, else free pages), the address-space and data-segment limits
// less what the process already uses, and the memory cgroup's limit less its usage.
std::uint64_t available_memory_bytes();

// "<subject> needs N bytes of memory, but only M bytes are available to this process."
std::string memory_limit_message(const std::string& subject, std::uint64_t bytes, std::uint64_t available);

// Throws MemoryLimitError when `bytes` exceeds available_memory_bytes(). `subject()` is
// called only then and names what asked, e.g. "CPUQVM : a state of 30 qubits".
template <class Subject>
void require_memory(std::uint64_t bytes, Subject&& subject)
{
    if (bytes < kUnmeasuredRequestBytes)
        return;
    const std::uint64_t available = available_memory_bytes();
    if (bytes > available)
        throw MemoryLimitError(memory_limit_message(std::forward<Subject>(subject)(), bytes, available));
}

} // namespace Zorvath
