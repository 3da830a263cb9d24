#pragma once
// The gate-kind numbering shared by every subsystem, its two name tables, the
// constant matrices i*X, i*Y, i*Z and the process-wide unique names.
#include <complex>
#include <cstdint>
#include <map>
#include <string>

#include <Eigen/Dense>

namespace Zorvath {

enum class GateType : std::int32_t {
    GATE_NOP = 0,
    GATE_UNDEFINED = 1,
    P0 = 2,
    P1 = 3,
    I = 4,
    X = 5,
    Y = 6,
    Z = 7,
    X1 = 8,
    Y1 = 9,
    Z1 = 10,
    H = 11,
    T = 12,
    S = 13,
    P = 15,
    RX = 16,
    RY = 17,
    RZ = 18,
    RPHI = 19,
    U1 = 20,
    U2 = 21,
    U3 = 22,
    U4 = 23,
    P00 = 24,
    P11 = 25,
    CNOT = 26,
    CZ = 27,
    CU = 28,
    CP = 29,
    MS = 30,
    RYY = 31,
    RXX = 32,
    RZZ = 33,
    RZX = 34,
    ISWAP = 35,
    SQISWAP = 36,
    SWAP = 37,
    ORACLE = 38,
    TOFFOLI = 39,
    BARRIER = 55,
    Measure = 56,
    ECHO = 57,
    IDLE = 58,
};

// Types from BARRIER up are not unitary gates: no controls, skipped by the simulators.
inline bool is_non_unitary_type(GateType t) { return static_cast<std::int32_t>(t) >= 55; }

// Number of qubits of a type as defined (0 for types taking any number: ORACLE,
// BARRIER) and number of parameters of its formula; -1 for unnamed types.
int gate_type_qubit_count(GateType t);
int gate_type_param_count(GateType t);

const std::map<GateType, std::string>& gate_type_to_name_table();
const std::map<std::string, GateType>& gate_name_to_type_table();

// Name of a type; std::out_of_range "invalid map<K, T> key" for an unnamed type.
const std::string& gate_type_name(GateType t);
// Type of a name (case-sensitive; "RPhi" is the only alias); same failure text.
GateType gate_name_type(const std::string& name);

const Eigen::Matrix2cd& i_pauli_x();
const Eigen::Matrix2cd& i_pauli_y();
const Eigen::Matrix2cd& i_pauli_z();

// base + "_" + the next value of the per-base counter (starting at 0), thread-safe.
std::string make_unique_name(const std::string& base);

} // namespace Zorvath
