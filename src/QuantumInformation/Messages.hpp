#pragma once
// Fixed error and warning texts of the quantum-information library, kept in one place.
// They are reproduced exactly as users and scripts have come to match them, odd spellings
// included. Texts that carry a value are split into the pieces around it.

namespace Zorvath {
namespace QuantumInformation {
namespace Messages {

// Matrix
inline constexpr const char* kMatrixProductSizeMismatch =
    "Error.\n"
    "\t<Code Pos> MatrixInterface matrix_multply_on_left\n"
    "\t<Request> col_total() == other.row_total() \n"
    "\t<Problem>Here,col_total() != other.row_total()\n";

inline constexpr const char* kMatrixEigenSolverFailed =
    "Error: "
    "\t<Code Pos> : MatrixInterface Matrix::get_eigen_solver()\n"
    "\t<Problem>:Eigen::ComplexEigenSolver<Eigen::MatrixXcd> failed solving and preparing eigen val and "
    "eigen vector .\n";

} // namespace Messages
} // namespace QuantumInformation
} // namespace Zorvath
