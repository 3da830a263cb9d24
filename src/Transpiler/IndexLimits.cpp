/*
 * Estimates the memory a table indexed by qubit number would take and throws when it passes a
 * limit derived from the qubits really in use. Estimates are kept in double, so a huge index gives
 * a large number instead of wrapping around in integer arithmetic. Both index checks get their
 * limit from index_table_limit_bytes and differ only in the cost formula: quadratic for the
 * distance table, linear for the per-qubit tables. The two gate checks are independent of these
 * and look at one gate's qubits and angles.
 */
#include "Transpiler/IndexLimits.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include <unistd.h>

#include <fmt/format.h>

#include "Core/QuantumCircuit/GateType.hpp"

namespace Zorvath {

namespace {

// 256 MiB. At 256 bytes per qubit this covers 1048576 table entries.
constexpr double kFloorBytes = 256.0 * 1024 * 1024;
constexpr double kSlack = 64.0;
// Per-qubit tables of one translation or pass run: a 2x2 accumulator, DAG and mapping
// entries and flags, counted generously.
constexpr double kBytesPerQubit = 256.0;

double physical_memory_bytes()
{
    // sysconf gives -1 for a value it cannot supply. The zero returned then means unknown, and the
    // caller drops the memory cap.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0)
        return 0.0;
    return double(pages) * double(page);
}

std::string qubit_list(const std::vector<size_t>& qubits)
{
    std::string text = "[";
    for (size_t i = 0; i < qubits.size(); ++i)
        text += (i ? "," : "") + std::to_string(qubits[i]);
    return text + "]";
}

// Rows of ints plus one vector header per row, for n rows of n entries.
double distance_table_bytes(double n) { return n * (n * sizeof(int) + 2 * sizeof(std::vector<int>)); }

} // namespace

size_t index_table_limit_bytes(double dense_bytes)
{
    // With 4-byte ints and 24-byte vector headers, a dense chip of 1000 qubits needs 4048000
    // bytes; 64 times that is still under the floor, so the floor applies. For 2000 qubits the
    // product is 1030144000 bytes and replaces the floor. The memory cap comes last, so it can
    // also push the limit below the floor.
    double limit = std::max(kFloorBytes, kSlack * dense_bytes);
    const double memory = physical_memory_bytes();
    if (memory > 0.0)
        limit = std::min(limit, memory / 4);
    return size_t(limit);
}

void check_chip_index_cost(size_t chip_qubits, size_t highest_index)
{
    // Tables run from index 0, hence the plus one; the conversion to double comes first so that
    // the largest size_t does not wrap to zero.
    const double need = distance_table_bytes(double(highest_index) + 1);
    const size_t limit = index_table_limit_bytes(distance_table_bytes(double(chip_qubits)));
    if (need > double(limit))
        throw std::runtime_error(fmt::format("ChipTopology: physical qubit index too large for the chip. "
                                             "physical_qubit={}, chip_qubits={}, distance_table_bytes={:.0f}, "
                                             "limit_bytes={}.",
                                             highest_index, chip_qubits, need, limit));
}

void check_gate_index_cost(const char* where, size_t used_qubits, size_t highest_index)
{
    const double need = (double(highest_index) + 1) * kBytesPerQubit;
    const size_t limit = index_table_limit_bytes(double(used_qubits) * kBytesPerQubit);
    if (need > double(limit))
        throw std::runtime_error(fmt::format("{}: qubit index too large for the qubits used. qubit={}, "
                                             "used_qubits={}, table_bytes={:.0f}, limit_bytes={}.",
                                             where, highest_index, used_qubits, need, limit));
}

void check_gate_index_cost(const char* where, const std::vector<QGate>& gates, size_t highest_index)
{
    if ((double(highest_index) + 1) * kBytesPerQubit <= kFloorBytes)
        return;
    // A set, because a qubit shared by many gates must raise the limit only once.
    std::unordered_set<size_t> used;
    for (const QGate& g : gates) {
        used.insert(g.m_targets.begin(), g.m_targets.end());
        used.insert(g.m_controls.begin(), g.m_controls.end());
    }
    check_gate_index_cost(where, used.size(), highest_index);
}

void check_distinct_gate_qubits(const char* where, const QGate& gate)
{
    if (is_non_unitary_type(gate.m_type))
        return; // barriers and their kin list qubits, they do not act on them
    // Sorting a joint copy brings equal indices side by side: targets {2, 5} with control {5}
    // become 2, 5, 5. The gate's own order, which carries meaning, stays untouched.
    std::vector<size_t> all = gate.m_targets;
    all.insert(all.end(), gate.m_controls.begin(), gate.m_controls.end());
    std::sort(all.begin(), all.end());
    if (std::adjacent_find(all.begin(), all.end()) == all.end())
        return;
    const auto& names = gate_type_to_name_table();
    // A type without a name in the table is reported by its number.
    const auto name = names.find(gate.m_type);
    throw std::runtime_error(fmt::format("{}: gate uses a qubit more than once. gate={}, targets={}, controls={}.",
                                         where, name != names.end() ? name->second : std::to_string(int(gate.m_type)),
                                         qubit_list(gate.m_targets),
                                         qubit_list(gate.m_controls)));
}

void check_finite_gate_parameters(const char* where, const QGate& gate)
{
    for (size_t i = 0; i < gate.m_parameters.size(); ++i) {
        if (std::isfinite(gate.m_parameters[i]))
            continue;
        const auto& names = gate_type_to_name_table();
        const auto name = names.find(gate.m_type);
        throw std::runtime_error(
            fmt::format("{}: gate angle is not finite. gate={}, targets={}, controls={}, parameter_index={}, value={}.",
                        where, name != names.end() ? name->second : std::to_string(int(gate.m_type)),
                        qubit_list(gate.m_targets), qubit_list(gate.m_controls), i, gate.m_parameters[i]));
    }
}

} // namespace Zorvath
