/*
 * Maps gate types to names and back, gives their qubit and parameter counts, and hands out
 * numbered names. The name tables and the three matrices are filled while the program loads and
 * then only read, so lookups need no lock. The name counters are the one piece of state that
 * changes later, and a mutex guards them.
 */
#include "Core/QuantumCircuit/GateType.hpp"
#include "Core/Platform/CheckedAccess.hpp"
#include "Core/Platform/ForkHandlers.hpp"

#include <mutex>

namespace Zorvath {
namespace {

using GT = GateType;

// Built at load, read-only afterwards.
const std::map<GateType, std::string> kTypeToName = {
    {GT::GATE_NOP, "GATE_NOP"}, {GT::GATE_UNDEFINED, "GATE_UNDEFINED"},
    {GT::P0, "P0"}, {GT::P1, "P1"}, {GT::I, "I"}, {GT::X, "X"}, {GT::Y, "Y"}, {GT::Z, "Z"},
    {GT::X1, "X1"}, {GT::Y1, "Y1"}, {GT::Z1, "Z1"}, {GT::H, "H"}, {GT::T, "T"}, {GT::S, "S"},
    {GT::P, "P"}, {GT::RX, "RX"}, {GT::RY, "RY"}, {GT::RZ, "RZ"}, {GT::RPHI, "RPHI"},
    {GT::U1, "U1"}, {GT::U2, "U2"}, {GT::U3, "U3"}, {GT::U4, "U4"}, {GT::P00, "P00"},
    {GT::P11, "P11"}, {GT::CNOT, "CNOT"}, {GT::CZ, "CZ"}, {GT::CU, "CU"}, {GT::CP, "CP"},
    {GT::MS, "MS"}, {GT::RYY, "RYY"}, {GT::RXX, "RXX"}, {GT::RZZ, "RZZ"}, {GT::RZX, "RZX"},
    {GT::ISWAP, "ISWAP"}, {GT::SQISWAP, "SQISWAP"}, {GT::SWAP, "SWAP"}, {GT::ORACLE, "ORACLE"},
    {GT::TOFFOLI, "TOFFOLI"}, {GT::BARRIER, "BARRIER"}, {GT::Measure, "Measure"},
    {GT::ECHO, "ECHO"}, {GT::IDLE, "IDLE"},
};

// Inverts kTypeToName, so a gate added there can be looked up by name without a second edit here.
std::map<std::string, GateType> build_name_to_type()
{
    std::map<std::string, GateType> m;
    for (const auto& kv : kTypeToName)
        m.emplace(kv.second, kv.first);
    // A second spelling for one type: "RPHI" and "RPhi" both give RPHI, while the way back yields
    // "RPHI" only.
    m.emplace("RPhi", GT::RPHI);
    return m;
}
// Must stay below kTypeToName: objects in one source file are initialised in order of definition,
// and this one reads that map.
const std::map<std::string, GateType> kNameToType = build_name_to_type();

const std::complex<double> kI(0.0, 1.0);
const Eigen::Matrix2cd kIPauliX = (Eigen::Matrix2cd() << 0.0, kI, kI, 0.0).finished();
// i times Pauli Y is real: i * -i = 1 in the upper right and i * i = -1 in the lower left.
const Eigen::Matrix2cd kIPauliY = (Eigen::Matrix2cd() << 0.0, 1.0, -1.0, 0.0).finished();
const Eigen::Matrix2cd kIPauliZ = (Eigen::Matrix2cd() << kI, 0.0, 0.0, -kI).finished();

std::map<std::string, std::int32_t> unique_name_counters;

// A function-local static exists from its first use on, whatever the order in which source files
// are initialised.
std::mutex& unique_name_mutex()
{
    static std::mutex m;
    return m;
}
// Evaluated at load for its effect; the value is not read. A child forked while another thread
// holds the mutex would otherwise inherit it locked, with no thread left to unlock it.
[[maybe_unused]] const bool unique_names_held_across_fork = hold_across_fork<&unique_name_mutex>();

struct GateShape {
    int qubits;
    int params;
};

// The switch has no default, so compilers can warn when a new enumerator lacks a case. A value
// outside the enumeration ends at {-1, -1}.
GateShape gate_shape(GateType t)
{
    switch (t) {
    case GT::GATE_NOP: case GT::GATE_UNDEFINED: return {0, 0};
    case GT::P0: case GT::P1: case GT::I: case GT::X: case GT::Y: case GT::Z: case GT::X1:
    case GT::Y1: case GT::Z1: case GT::H: case GT::T: case GT::S: case GT::ECHO: case GT::IDLE:
    case GT::Measure:
        return {1, 0};
    case GT::P: case GT::RX: case GT::RY: case GT::RZ: case GT::U1: return {1, 1};
    case GT::RPHI: case GT::U2: return {1, 2};
    case GT::U3: return {1, 3};
    case GT::U4: return {1, 4};
    case GT::P00: case GT::P11: case GT::CNOT: case GT::CZ: case GT::MS: case GT::ISWAP:
    case GT::SQISWAP: case GT::SWAP:
        return {2, 0};
    case GT::CP: case GT::RYY: case GT::RXX: case GT::RZZ: case GT::RZX: return {2, 1};
    case GT::CU: return {2, 4};
    case GT::TOFFOLI: return {3, 0};
    // Zero here does not mean that an ORACLE acts on nothing: its size comes from the gate's own
    // target list and matrix.
    case GT::ORACLE: case GT::BARRIER: return {0, 0};
    }
    return {-1, -1};
}

} // namespace

int gate_type_qubit_count(GateType t) { return gate_shape(t).qubits; }
int gate_type_param_count(GateType t) { return gate_shape(t).params; }

const std::map<GateType, std::string>& gate_type_to_name_table() { return kTypeToName; }
const std::map<std::string, GateType>& gate_name_to_type_table() { return kNameToType; }

const std::string& gate_type_name(GateType t) { return checked_map_at(kTypeToName, t); }
GateType gate_name_type(const std::string& name) { return checked_map_at(kNameToType, name); }

const Eigen::Matrix2cd& i_pauli_x() { return kIPauliX; }
const Eigen::Matrix2cd& i_pauli_y() { return kIPauliY; }
const Eigen::Matrix2cd& i_pauli_z() { return kIPauliZ; }

// Numbers run separately for each base: "a" gives "a_0", then "a_1", while a first "b" gives
// "b_0".
std::string make_unique_name(const std::string& base)
{
    std::lock_guard<std::mutex> lock(unique_name_mutex());
    // operator[] inserts a zero for a base not seen before. The reference is used only under the
    // lock.
    std::int32_t& counter = unique_name_counters[base];
    const std::int32_t n = counter++;
    return base + "_" + std::to_string(n);
}

} // namespace Zorvath
