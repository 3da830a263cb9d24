#include "Core/QuantumCircuit/QuantumRegister.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include "Core/Platform/ErrorLog.hpp"

namespace Zorvath {

namespace {
std::atomic<std::uint64_t> g_register_counter{0};
}

std::uint64_t default_register_counter() { return g_register_counter.load(); }

QuantumRegister::QuantumRegister(std::int32_t size, std::string name, std::vector<size_t> qubits)
{
    if (!qubits.empty() && static_cast<std::int64_t>(qubits.size()) != static_cast<std::int64_t>(size))
        ZV_LOG_THROW("Zorvath::QuantumRegister::QuantumRegister", "error number of qubits provided.");
    m_name = name.empty() ? "QuantumRegister" + std::to_string(g_register_counter.fetch_add(1)) : std::move(name);
    m_size = static_cast<size_t>(size);
    if (qubits.empty()) {
        for (std::int32_t i = 0; i < size; ++i)
            qubits.push_back(static_cast<size_t>(i));
    }
    m_qubits = std::move(qubits);
}

namespace {

void append_new(QuantumRegister& reg, size_t q)
{
    reg.m_qubits.push_back(q);
    // The last index would need a count of 2^64: the count saturates instead of wrapping to 0,
    // so whatever needs a state of that many qubits refuses it.
    reg.m_size = std::max(reg.m_size, q == std::numeric_limits<size_t>::max() ? q : q + 1);
}

// Lists shorter than this are scanned; a hash set does not pay for itself below it.
constexpr size_t kScannedList = 32;

} // namespace

void QuantumRegister::add_qubit(size_t q)
{
    if (std::find(m_qubits.begin(), m_qubits.end(), q) != m_qubits.end())
        return;
    append_new(*this, q);
}

void QubitAppender::add(size_t q)
{
    std::vector<size_t>& list = m_reg.m_qubits;
    if (!m_indexed) {
        // Scans cost as much as building the set once they have compared about as many entries
        // as the list holds (plus a margin for the set's constant factor).
        if (list.size() < kScannedList || m_compared < 4 * list.size() + 1024) {
            m_compared += list.size();
            if (std::find(list.begin(), list.end(), q) == list.end())
                append_new(m_reg, q);
            return;
        }
        m_listed.reserve(2 * list.size());
        m_listed.insert(list.begin(), list.end());
        m_indexed = true;
    }
    if (m_listed.count(q))
        return;
    append_new(m_reg, q);
    m_listed.insert(q);
}

void QuantumRegister::reset()
{
    m_qubits.clear();
    m_size = 0;
    m_valid = false;
    m_scanned = 0;
}

} // namespace Zorvath
