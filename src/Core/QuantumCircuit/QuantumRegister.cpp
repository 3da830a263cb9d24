#include "Core/QuantumCircuit/QuantumRegister.hpp"

#include <algorithm>
#include <atomic>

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

void QuantumRegister::add_qubit(size_t q)
{
    if (std::find(m_qubits.begin(), m_qubits.end(), q) != m_qubits.end())
        return;
    m_qubits.push_back(q);
    m_size = std::max(m_size, q + 1);
}

void QuantumRegister::reset()
{
    m_qubits.clear();
    m_size = 0;
    m_valid = false;
    m_scanned = 0;
}

} // namespace Zorvath
