#pragma once
// Uniformly controlled (multiplexed) one-qubit gates and diagonal unitaries built from
// one-qubit gates and CNOTs. Control list entry 0 is the least significant bit of the
// control value; the j-th angle or matrix applies when the controls read j.
#include <complex>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "Core/QuantumCircuit/QCircuit.hpp"

namespace Zorvath {

// RY(angles[j]) (RZ(angles[j])) on `target` when the controls read j; 2^k angles for k controls.
QCircuit uc_ry_circuit(std::vector<size_t> controls, size_t target, std::vector<double> angles);
QCircuit uc_rz_circuit(std::vector<size_t> controls, size_t target, std::vector<double> angles);

// Angles of the rotations between the CNOTs of a Gray-code multiplexor.
std::vector<double> uc_rotation_angles(const std::vector<double>& angles);
// gray(i) = i ^ (i >> 1) for i = 0 .. 2^k - 1.
std::vector<int> gray_code_sequence(int k);

// gates[j] on `target` when the controls read j, up to a global phase; with up_to_diagonal
// the closing diagonal over (target, controls...) is left out.
QCircuit uc_decomposition(std::vector<size_t> controls, size_t target, std::vector<Eigen::MatrixXcd> gates,
                          bool up_to_diagonal);
// Splits a multiplexor into one-qubit factors between CNOTs and a diagonal of 2^(k+1)
// entries over (target, controls...), target least significant.
void decompose_uc_gates(const std::vector<Eigen::MatrixXcd>& gates, std::vector<Eigen::MatrixXcd>& out_gates,
                        std::vector<std::complex<double>>& out_diagonal);

// The diagonal unitary diag over `qubits` (entry 0 the least significant bit), up to a
// global phase.
QCircuit diagonal_decomposition(std::vector<size_t> qubits, std::vector<std::complex<double>> diag);

Eigen::MatrixXcd hadamard_matrix();
// diag(e^{ix/2}, e^{-ix/2}).
Eigen::MatrixXcd phase_pair_matrix(double x);
// Base-2 digits of v, most significant first; "0" for 0.
std::string bit_string(int v);

} // namespace Zorvath
