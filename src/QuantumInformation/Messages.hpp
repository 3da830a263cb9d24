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

// Analysis: state_fidelity (single lines)
inline constexpr const char* kFidelityDensityTooSmall = "Error: density matrix dimension must be at least 2";
inline constexpr const char* kFidelityDensityNotSquare = "Error: density matrix must be square";
inline constexpr const char* kFidelityVectorSizeMismatch = "Error: state vector dimensions do not match";
inline constexpr const char* kFidelityVectorInvalid = "Error: state vector is invalid";
inline constexpr const char* kFidelityMixedSizeMismatch =
    "Error: state vector and density matrix dimensions do not match";
inline constexpr const char* kFidelityMixedInvalid = "Error: state vector or density matrix is invalid";
inline constexpr const char* kFidelityDensitySizeMismatch = "Error: density matrix dimensions do not match";
inline constexpr const char* kFidelityDensityInvalid = "Error: density matrix is invalid";

// Analysis: Hellinger distance and fidelity
inline constexpr const char* kHellingerNegativeP =
    "\nError: "
    "\t<Code Pos> Analysis hellinger_distance\n"
    "\t<Requestment>Probability vals should be no negative.\n"
    "\t<Problem> Here be negative numbers in the first input probability distribution.\n";
inline constexpr const char* kHellingerSumP =
    "Error:\n"
    "\t<Code Pos> Analysis hellinger_distance\n"
    "\t<Request> Probability values'sum should be 1\n"
    "\t<Problem> Here, the probability values'sum of p is not 1 using +- 1e-6 as tolerance \n";
inline constexpr const char* kHellingerNegativeQ =
    "\nError: "
    "\t<Code Pos> Analysis hellinger_distance\n"
    "\t<Requestment>Probability vals should be no negative.\n"
    "\t<Problem> Here be negative numbers in the second input probability distribution.\n";
inline constexpr const char* kHellingerSumQ =
    "\nError:\n"
    "\t<Code Pos> Analysis hellinger_distance\n"
    "\t<Request> Probability values'sum should be 1\n"
    "\t<Problem> Here, the probability values'sum of q is not 1 using +- 1e-6 as tolerance \n";

// Analysis: Kullback-Leibler divergence. The negative-entry text is split around the index:
// kKLNegativeHead + index + kKLNegativeTailP (or ...TailQ).
inline constexpr const char* kKLNegativeHead =
    "Error:\n"
    "\t<Code Pos> Analysis KL_divergence\n"
    "\t<Request> Probability values should not be negative\n"
    "\t<Problem> Here, the ";
inline constexpr const char* kKLNegativeTailP = "th probability value of p is negative\n";
inline constexpr const char* kKLNegativeTailQ = "th probability value of q is negative\n";
inline constexpr const char* kKLSumP =
    "Error:\n"
    "\t<Code Pos> Analysis KL_divergence\n"
    "\t<Request> Probability values'sum should be 1\n"
    "\t<Problem> Here, the probability values'sum of p is not 1 using +- 1e-6 as tolerance \n";
inline constexpr const char* kKLSumQ =
    "Error:\n"
    "\t<Code Pos> Analysis KL_divergence\n"
    "\t<Request> Probability values'sum should be 1\n"
    "\t<Problem> Here, the probability values'sum of q is not 1 using +- 1e-6 as tolerance \n";
inline constexpr const char* kKLShorterQ =
    "Error:\n"
    "\t<Code Pos> Analysis KL_divergence\n"
    "\t<Request> q should have a probability value for every index of p\n"
    "\t<Problem> Here, q is shorter than p\n";
inline constexpr const char* kKLNegativeDensityP =
    "Error:\n"
    "\t<Code Pos> Analysis KL_divergence\n"
    "\t<Request> Probability values should not be negative\n"
    "\t<Problem> Here, generate a negative probability value by probability density function p \n";
inline constexpr const char* kKLNegativeDensityQ =
    "Error:\n"
    "\t<Code Pos> Analysis KL_divergence\n"
    "\t<Request> Probability values should not be negative\n"
    "\t<Problem> Here, generate a negative probability value by probability density function q \n";
inline constexpr const char* kKLNonFiniteDensityP =
    "Error:\n"
    "\t<Code Pos> Analysis KL_divergence\n"
    "\t<Request> Probability density values should be finite\n"
    "\t<Problem> Here, generate a value that is not finite by probability density function p \n";
inline constexpr const char* kKLNonFiniteDensityQ =
    "Error:\n"
    "\t<Code Pos> Analysis KL_divergence\n"
    "\t<Request> Probability density values should be finite\n"
    "\t<Problem> Here, generate a value that is not finite by probability density function q \n";
inline constexpr const char* kKLBadStep =
    "Error:\n"
    "\t<Code Pos> Analysis KL_divergence\n"
    "\t<Request> x_start, x_end and dx should be finite, dx positive and large enough to advance x\n"
    "\t<Problem> Here, the integration would not reach x_end \n";
// Calling an empty density function (None from Python).
inline constexpr const char* kBadFunctionCall = "bad function call";

} // namespace Messages
} // namespace QuantumInformation
} // namespace Zorvath
