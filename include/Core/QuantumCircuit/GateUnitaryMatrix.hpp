#pragma once
// Unitary matrices of gates in two forms: as defined for a type, in the type's stored
// qubit order (the simulators' form), and over a gate's qubits in index order, the
// lowest qubit index being the least significant bit (fusion, transpiler, synthesis).
#include <complex>
#include <vector>

#include <Eigen/Dense>

#include "Core/QuantumCircuit/QGate.hpp"

namespace Zorvath {

// Matrix of `type` as defined for the leading entries of `params` (further entries are
// ignored). Stored orders: CNOT and CU have the control as the most significant bit, RZX
// its Z qubit (listed first) as the least, TOFFOLI its two controls as the two most
// significant bits; every other two-qubit type is symmetric. Types without a matrix of
// their own (ORACLE, ECHO, IDLE, ...) fail with "invalid gate type : <number>", a list
// shorter than the type needs with a std::runtime_error naming both counts.
Eigen::MatrixXcd get_unitary_matrix(GateType type, std::vector<double> params);

// Matrix of `gate` over its target qubits in index order; angles come from `params`.
// ORACLE reads the gate's stored matrix, whose index takes the first listed target as its
// least significant bit, and reorders it when the list is not ascending. Same failures as
// get_unitary_matrix.
Eigen::MatrixXcd get_unitary_matrix_order(const QGate& gate, std::vector<double> params);

// Entries of `m` row by row: entry r * cols + c is m(r, c). The state kernels' form.
std::vector<std::complex<double>> to_row_major_vector(const Eigen::MatrixXcd& m);

namespace GateUnitaryMatrixUtils {

// `u` (over `targets` in index order) embedded as a controlled operation into the matrix
// over controls and targets together, in index order: the identity except that `u` acts
// on the target bits wherever every control bit is 1. Fails with "matrix U not square";
// also refuses a `u` whose size is not 2^targets and overlapping or repeated qubits.
Eigen::MatrixXcd get_multi_controlled_unitary(const Eigen::MatrixXcd& u, const std::vector<size_t>& controls,
                                              const std::vector<size_t>& targets);

// Basis permutation from the listed order of `qubits` (bit j of an index is qubits[j]) to
// index order (bit j is the j-th smallest of them): entry i moves to entry perm[i]. The
// qubits must be distinct.
std::vector<size_t> listed_to_index_order(const std::vector<size_t>& qubits);

// `m` over `qubits` read in their listed order, qubits[0] the least significant bit, over
// the same qubits in index order; `m` itself when the list is already ascending (or holds
// a qubit twice, which the callers refuse).
Eigen::MatrixXcd listed_order_to_index_order(const Eigen::MatrixXcd& m, const std::vector<size_t>& qubits);

} // namespace GateUnitaryMatrixUtils

} // namespace Zorvath
