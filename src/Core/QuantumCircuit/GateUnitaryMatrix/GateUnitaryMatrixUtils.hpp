#pragma once
// Building blocks of the gate matrices: controlled 4x4 forms and qubit reorderings.
#include <array>
#include <vector>

#include <Eigen/Dense>

namespace Zorvath {
namespace GateUnitaryMatrixUtils {

// Identity with `u` on rows/columns 2 and 3: control on the most significant bit.
Eigen::MatrixXcd controlled_matrix_high(const Eigen::Matrix2cd& u);
// Identity with `u` on rows/columns 1 and 3: control on the least significant bit.
Eigen::MatrixXcd controlled_matrix_low(const Eigen::Matrix2cd& u);

// Basis permutation of a two-qubit matrix that exchanges the roles of its two qubits.
const std::array<int, 4>& qubit_order_permutations();

// P * m * P^T for the basis permutation `perm` (row/column i of m moves to perm[i]).
Eigen::MatrixXcd permute_basis(const Eigen::MatrixXcd& m, const std::vector<int>& perm);

// `m` has its index bits in the order of `qubits`, qubits[0] the most significant bit;
// returns it in index order (the j-th smallest qubit is bit j). Qubits must be distinct.
Eigen::MatrixXcd msb_first_to_index_order(const Eigen::MatrixXcd& m, const std::vector<size_t>& qubits);

} // namespace GateUnitaryMatrixUtils
} // namespace Zorvath
