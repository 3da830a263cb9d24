/*
 * Defines message texts as inline constexpr pointers to string literals, so every source file that
 * includes them shares one definition and the pointers stay valid for the whole run. Other code in
 * the library throws some of them in a std::runtime_error, writes at least one to std::cerr, and
 * takes others as const char* parameters, as QuantumChannel::evolve_through_superop does with
 * dim_error and unknown_source. Where a text comes in pieces, the code that builds it must join
 * them in order through a std::string, since two const char* cannot be added. Spaces and newlines
 * at the ends of a literal are part of the message.
 */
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

// A matrix size whose product does not fit in 64 bits: head, "a * b", tail.
inline constexpr const char* kMatrixSizeOverflowHead = "Matrix : a size of ";
// The leading space separates this from the product before it. For 2^32 rows and 2^32 columns the
// count is 2^64, one more than 64 bits can hold, and the text reads "Matrix : a size of 4294967296
// * 4294967296 entries does not fit in 64 bits."
inline constexpr const char* kMatrixSizeOverflowTail = " entries does not fit in 64 bits.";
// Adjacent literals are joined with nothing between them, so the space after "eigen val and" is
// what keeps it apart from "eigen vector" on the same output line.
inline constexpr const char* kMatrixEigenSolverFailed =
    "Error: "
    "\t<Code Pos> : MatrixInterface Matrix::get_eigen_solver()\n"
    "\t<Problem>:Eigen::ComplexEigenSolver<Eigen::MatrixXcd> failed solving and preparing eigen val and "
    "eigen vector .\n";

// Analysis: state_fidelity (single lines)
inline constexpr const char* kFidelityDensityTooSmall = "Error: density matrix dimension must be at least 2";
inline constexpr const char* kFidelityDensityNotSquare = "Error: density matrix must be square";
// From here the texts go by the kinds of the two states compared: vector with vector, vector with
// density matrix, then density matrix with density matrix. Each kind has one text for sizes that
// differ and one for an operand that is invalid.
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
// The tolerance is written into the text as 1e-6, so a change of the tolerance in the check does
// not reach the message by itself.
inline constexpr const char* kHellingerSumP =
    "Error:\n"
    "\t<Code Pos> Analysis hellinger_distance\n"
    "\t<Request> Probability values'sum should be 1\n"
    "\t<Problem> Here, the probability values'sum of p is not 1 using +- 1e-6 as tolerance \n";
// Differs from the text for p only in "second" for "first", which is how a reader learns which
// argument to correct.
inline constexpr const char* kHellingerNegativeQ =
    "\nError: "
    "\t<Code Pos> Analysis hellinger_distance\n"
    "\t<Requestment>Probability vals should be no negative.\n"
    "\t<Problem> Here be negative numbers in the second input probability distribution.\n";
// Opens with a newline, which the matching text for p does not have. Code that matches whole
// strings sees that difference, so the two cannot be made uniform without breaking it.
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
// Starts directly with "th" so that it attaches to the number: index 4 gives "Here, the 4th
// probability value of p is negative". The suffix is fixed, whatever the index.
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
// The divergence pairs each p value with the q value at the same index. With three values in p and
// two in q, index 2 of p has no partner.
inline constexpr const char* kKLShorterQ =
    "Error:\n"
    "\t<Code Pos> Analysis KL_divergence\n"
    "\t<Request> q should have a probability value for every index of p\n"
    "\t<Problem> Here, q is shorter than p\n";
// The density texts concern a p or q given as a function, not as a list, so they have no index to
// report and are complete strings.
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
// A separate text from the negative one because a sign test does not find these values: NaN < 0 is
// false, and so is +infinity < 0.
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
// A positive dx can still leave x where it is. In doubles, 1e16 + 1 rounds back to 1e16, so a loop
// adding dx = 1 from there would never end.
inline constexpr const char* kKLBadStep =
    "Error:\n"
    "\t<Code Pos> Analysis KL_divergence\n"
    "\t<Request> x_start, x_end and dx should be finite, dx positive and large enough to advance x\n"
    "\t<Problem> Here, the integration would not reach x_end \n";
// kKLTooManyStepsHead + the step count + kKLTooManyStepsTail
inline constexpr const char* kKLTooManyStepsHead =
    "Error:\n"
    "\t<Code Pos> Analysis KL_divergence\n"
    "\t<Request> (x_end - x_start) / dx should be at most 100000000 steps\n"
    "\t<Problem> Here, the integration would take ";
// The leading space follows the step count. An interval of length 2 with dx = 1e-8 needs 200000000
// steps, twice the limit named in the head.
inline constexpr const char* kKLTooManyStepsTail = " steps; use a larger dx or a shorter interval \n";
// Calling an empty density function (None from Python).
inline constexpr const char* kBadFunctionCall = "bad function call";

// Quantum channels: index reshaping
inline constexpr const char* kReshapeTotalMismatch =
    "Warrning: {Position:QuantumInformation > CSquareMatrix > Reshape > init }, {Problem: The input "
    "parameters are incorrect. > src_total must equal dst_total}";
// Thrown as std::runtime_error by Reshape::get_src_idxs before it uses the sizes or strides, since
// a longer index list would read past their end. A Reshape from {16} to {4, 4} needs two indices:
// {1, 2} becomes flat index 1 + 2*4 = 9 in column-major order and 1*4 + 2 = 6 in row-major order.
inline constexpr const char* kReshapeIndexLength =
    "Warrning: {Position:QuantumInformation > CSquareMatrix > Reshape >get_src_idxs }, {Problem: The input "
    "parameters are incorrect. > dst_idxs.size() must equal m_dst_sizes.size()}";

// Quantum channels: construction from another representation with an unknown tag
inline constexpr const char* kChoiUnknownSource =
    "\nError: \t<Code Pos> Choi Choi::Choi\n"
    "\t<Requestment>Supported QuantumChannel representation are Choi, Kraus, Chi, SuperOp, PTM.\n"
    "\t<Problem> The input other is not in these.\n";
// The unknown-tag texts differ only in the class and constructor they name. On the evolve path, a
// tag outside the switch in QuantumChannel::evolve_through_superop leads to evolve_general, which
// hands the caller's unknown_source text to superop_matrix_of.
inline constexpr const char* kSuperOpUnknownSource =
    "\nError: \t<Code Pos> SuperOp SuperOp::SuperOp\n"
    "\t<Requestment>Supported QuantumChannel representation are Choi, Kraus, Chi, SuperOp, PTM.\n"
    "\t<Problem> The input other is not in these.\n";
inline constexpr const char* kPTMUnknownSource =
    "\nError: \t<Code Pos> PTM PTM::PTM\n"
    "\t<Requestment>Supported QuantumChannel representation are Choi, Kraus, Chi, SuperOp, PTM.\n"
    "\t<Problem> The input other is not in these.\n";
inline constexpr const char* kChiUnknownSource =
    "\nError: \t<Code Pos> Chi Chi::Chi\n"
    "\t<Requestment>Supported QuantumChannel representation are Choi, Kraus, Chi, SuperOp, PTM.\n"
    "\t<Problem> The input other is not in these.\n";
inline constexpr const char* kKrausUnknownSource =
    "\nError: \t<Code Pos> Kraus Kraus::Kraus\n"
    "\t<Requestment>Supported QuantumChannel representation are Choi, Kraus, Chi, SuperOp, PTM.\n"
    "\t<Problem> The input other is not in these.\n";

// Quantum channels: Pauli basis (also what a channel that is not an n-qubit channel reports)
inline constexpr const char* kNotQubitChannel =
    "\nError: \t<Code Pos> : QuantumChannel to_pauli()\n"
    "\t<Problem>:Not an n-qubit channel.\n";

// Quantum channels: a Choi matrix with a negative eigenvalue describes no physical channel.
inline constexpr const char* kChoiNotCompletelyPositive =
    "\nError: \t<Code Pos> Kraus Kraus::Kraus\n"
    "\t<Requestment> The Choi matrix should be positive semidefinite (a completely positive channel).\n"
    "\t<Problem> The Choi matrix has an eigenvalue below -1e-4.\n";

// Kraus operators of another shape than the existing ones
inline constexpr const char* kKrausDimMismatch =
    "\nError: \t<Code Pos> Kraus Kraus::push_back\n"
    "\t<Requestment> Dim of input should be same with existing Kraus.\n"
    "\t<Problem> Dim of input is different from existing Kraus.\n";

// Channel evolution: the state's qubit count does not fit the channel's input dimension
inline constexpr const char* kChoiEvolveDimMismatch =
    "\nError: \t<Code Pos> Choi Choi::evolve\n"
    "\t<Requestment>The count of state's qbits should be same with Choi's input dim.\n"
    "\t<Problem> Here, they are different..\n";
// QuantumChannel::evolve_through_superop throws the text given as its dim_error when 2^(number of
// qubits) differs from the channel's input dimension. With input dimension 4, a 2-qubit state
// passes and a 3-qubit state, of dimension 8, is refused.
inline constexpr const char* kSuperOpEvolveDimMismatch =
    "\nError: \t<Code Pos> SuperOp SuperOp::evolve\n"
    "\t<Requestment>The count of state's qbits should be same with SuperOp's input dim.\n"
    "\t<Problem> Here, they are different..\n";
inline constexpr const char* kPTMEvolveDimMismatch =
    "\nError: \t<Code Pos> PTM PTM::evolve\n"
    "\t<Requestment>The count of state's qbits should be same with PTM's input dim.\n"
    "\t<Problem> Here, they are different..\n";
// An input dimension that is not a power of two, such as 3, equals 2^k for no qubit count, so the
// check in evolve_through_superop then refuses every state.
inline constexpr const char* kChiEvolveDimMismatch =
    "\nError: \t<Code Pos> Chi Chi::evolve\n"
    "\t<Requestment>The count of state's qbits should be same with Chi's input dim.\n"
    "\t<Problem> Here, they are different..\n";
// The input dimension is the column count n of the o x n Kraus operators; their row count o sets
// the size of the output and plays no part in this check.
inline constexpr const char* kKrausEvolveDimMismatch =
    "\nError: \t<Code Pos> Kraus Kraus::evolve\n"
    "\t<Requestment>The count of state's qbits should be same with Kraus's input dim.\n"
    "\t<Problem> Here, they are different..\n";

// Channel equality across representations (written to standard error)
inline constexpr const char* kChannelCompareDifferentKinds =
    "Warrning: QuantumChannel | is_equal_with | This function is just for compare inner data of same type "
    "QuantumChannel. Returned false.\n";

// StateVector
inline constexpr const char* kStateVectorEvolveDimHead = "StateVector::update_by_evolve,umatrix.dim() != dim()\n";
// This label and the next end at the colon, with no space or newline, so the code that prints the
// two dimensions has to add any separator itself.
inline constexpr const char* kStateVectorEvolveUnitaryDim = "umatrix.dim():";
inline constexpr const char* kStateVectorEvolveStateDim = "dim():";
// The <Result> line marks a warning text: it tells the user what the call did instead of failing.
inline constexpr const char* kStateVectorPurityEmpty =
    "Warring.\n"
    "\t<Code Pos>StateVector StateVector::purity\n"
    "\t<Problem>Here,size()<1 . The state vector is {}.\n"
    "\t<Result> Returned (0,0).\n";
inline constexpr const char* kStateVectorRepairDim =
    "Warring.\n"
    "\t<Code Pos>StateVector StateVector::repair_dim\n"
    "\t<Problem>Here,matrix dim greater than std::pow(qbit'num)..\n"
    "\t<Result> Do nothing.\n";
// An empty amplitude list, column or map has no dimension.
inline constexpr const char* kStateVectorNoAmplitudes =
    "\nError:\n"
    "\t<Code Pos> StateVector StateVector::StateVector\n"
    "\t<Problem> No amplitudes were given; a state vector needs at least one.\n";
// Norm zero (every amplitude zero, or too small to square): dividing would give 0 / 0.
inline constexpr const char* kStateVectorAllZero =
    "\nError:\n"
    "\t<Code Pos> StateVector StateVector::StateVector\n"
    "\t<Problem> The amplitudes have norm zero; the state cannot be normalised.\n";

// DensityMatrix
inline constexpr const char* kDensityMatrixInvalid =
    "\nError:\n"
    "\t<Code Pos> DensityMatrix  DensityMatrix::DensityMatrix\n"
    "\t<Problem> The density matrix is invalid\n";
inline constexpr const char* kDensityMatrixConvertFailed =
    "\nError: "
    "\t<Code Pos> : DensityMatrix DensityMatrix::DensityMatrix\n"
    "\t<Problem>:Failed convert.\n";
inline constexpr const char* kDensityMatrixNonHermitian =
    "\nError:\n"
    "\t<Code Pos> DensityMatrix DensityMatrix::to_statevector\n"
    "\t<Problem> Not a valid density matrix (non-hermitian).\n";
inline constexpr const char* kDensityMatrixSolverFailed =
    "\nError:\n"
    "\t<Code Pos> DensityMatrix DensityMatrix::to_statevector\n"
    "\t<Problem> Eigen::ComplexEigenSolver<Eigen::MatrixXcd> failed solving..\n";

// States of every class: a qubit count whose storage cannot be held. Built as
// <class> + kStateTooLargeHead + qubits + kStateTooLargeMid + exponent + kStateTooLargeTail.
inline constexpr const char* kStateTooLargeHead = " : a state of ";
// Qubit count and exponent are separate values because they can differ: a full density matrix of
// 20 qubits has 2^20 x 2^20 entries, which reads "20 qubits with 2^40 stored entries".
inline constexpr const char* kStateTooLargeMid = " qubits with 2^";
// Has no full stop or newline, so the byte figures can follow directly. At 16 bytes for a
// std::complex<double>, 2^40 entries take 2^44 bytes, or 16 TiB.
inline constexpr const char* kStateTooLargeTail = " stored entries"; // then the bytes asked and available

} // namespace Messages
} // namespace QuantumInformation
} // namespace Zorvath
