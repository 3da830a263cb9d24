#pragma once
// The default gate-rewriting rules and the one-qubit and oracle translations beside them.
// Every rule is exact up to a global phase and ignores the dagger flag of its input.
#include <optional>
#include <vector>

#include <Eigen/Dense>

#include "Core/QuantumCircuit/QGate.hpp"
#include "Transpiler/ChipTopology.hpp"

namespace Zorvath {

// The controlled one-qubit forms made by BasicTranslationPass::normalize_controlled_gate.
namespace ControlledGateType {
constexpr GateType CY = static_cast<GateType>(40);
constexpr GateType CX1 = static_cast<GateType>(41);
constexpr GateType CY1 = static_cast<GateType>(42);
constexpr GateType CZ1 = static_cast<GateType>(43);
constexpr GateType CH = static_cast<GateType>(44);
constexpr GateType CT = static_cast<GateType>(45);
constexpr GateType CS = static_cast<GateType>(46);
constexpr GateType CGATE14 = static_cast<GateType>(47);
constexpr GateType CRX = static_cast<GateType>(48);
constexpr GateType CRY = static_cast<GateType>(49);
constexpr GateType CRZ = static_cast<GateType>(50);
constexpr GateType CRPHI = static_cast<GateType>(51);
constexpr GateType CU1 = static_cast<GateType>(52);
constexpr GateType CU2 = static_cast<GateType>(53);
constexpr GateType CU3 = static_cast<GateType>(54);
} // namespace ControlledGateType

// U3 -> RZ(lambda' - pi/2), RX(theta'), RZ(phi' + pi/2) (reduced angles).
std::vector<QGate> convert_u3_to_rz_rx(const QGate& gate);
// CZ -> RPHI, RPHI, MS, then four RPHI.
std::vector<QGate> convert_cz_to_ms_rphi(const QGate& gate);

// U3 -> one RZ, or RZ/RX/RZ at the quarter turns of theta, or RZ, X1, RZ, X1, RZ; any other
// gate type gives an empty list.
std::vector<QGate> translate_u3_to_rz_rx(const QGate& gate);

// U3 on `qubit` equal to `u` up to a global phase.
QGate unitary_to_U3(size_t qubit, const Eigen::Matrix2cd& u);

// CZ and U4 gates for an oracle on two qubits, controls counted (a one-target oracle with
// one control is its controlled 4x4 matrix), exact (the shared CZ-basis decomposer's
// choice); one U4 gate for a one-qubit oracle. std::runtime_error "translate_oracle_to_cz_u4
// only supports a two-qubit oracle" on three or more qubits.
std::vector<QGate> translate_oracle_to_cz_u4(const QGate& gate);
// As above with the CZ basis fidelity of the gate's qubit pair (cz_basis_fidelity).
std::vector<QGate> translate_oracle_to_cz_u4(const QGate& gate, const ChipCalibration& calibration,
                                             const std::optional<double>& approximation_degree);

// (1 - CZ error of the pair) * approximation degree, clamped to [0, 1]; exactly 1 when the
// degree is exactly 1. A NaN passes through.
double cz_basis_fidelity(const std::optional<double>& approximation_degree, const ChipCalibration& calibration,
                         size_t q0, size_t q1);

} // namespace Zorvath
