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

// Bytes the C library's allocator takes for one block of `n` bytes: its header, rounded up to
// 16 bytes, 32 at least (0 for no block). Counts what many small blocks really cost.
std::uint64_t heap_block_bytes(std::uint64_t n);

// Asks the kernel to back the whole pages of [data, data + bytes), a block not yet written, with
// huge pages where it can (transparent huge pages in "madvise" mode), from
// kHugePageAdviceBytes on: the first writes to a fresh block of hundreds of megabytes
// otherwise cost more in page faults than in the writes. Only advice: nothing changes where
// the system has no such pages.
inline constexpr std::uint64_t kHugePageAdviceBytes = std::uint64_t(4) << 20;
void advise_huge_pages(const void* data, std::uint64_t bytes);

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

// Room checked while a collection is built item by item: each item's bytes are counted before
// it is made, and the first item that takes the total past the memory the process has is
// refused. The system's figures are read when the total first reaches kUnmeasuredRequestBytes
// (what was made until then counts as available at the start) and read again when the total
// crosses them, before refusing. The collection may take all but kUnmeasuredRequestBytes of
// them: what the process allocates unmeasured (the items' Python objects, the refusal's own
// text) keeps that much room while the collection is held.
class RunningRoom {
public:
    // `made`: bytes already allocated for the collection (its reserved slots, say).
    explicit RunningRoom(std::uint64_t made = 0) : m_total(made) {}

    // Counts `kept` bytes that stay allocated, and `passing` bytes needed only while the item
    // is made; `subject()` names the collection when the item does not fit.
    template <class Subject>
    void add(std::uint64_t kept, std::uint64_t passing, Subject&& subject)
    {
        const std::uint64_t next = saturating_sum(m_total, kept);
        const std::uint64_t need = saturating_sum(next, passing);
        if (!m_measured) {
            if (need < kUnmeasuredRequestBytes) {
                m_total = next;
                return;
            }
            measure();
        }
        if (need > m_room) {
            measure(); // what the process freed or took since the last reading
            if (need > m_room)
                throw MemoryLimitError(memory_limit_message(std::forward<Subject>(subject)(), need, m_room));
        }
        m_total = next;
    }
    std::uint64_t total() const { return m_total; }

private:
    // The room of the whole collection: what it holds already and what the process can still
    // allocate, less the unmeasured allocations' share.
    void measure()
    {
        const std::uint64_t room = saturating_sum(available_memory_bytes(), m_total);
        m_room = room > kUnmeasuredRequestBytes ? room - kUnmeasuredRequestBytes : 0;
        m_measured = true;
    }

    std::uint64_t m_total;
    std::uint64_t m_room = 0;
    bool m_measured = false;
};

} // namespace Zorvath
