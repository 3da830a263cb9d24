#pragma once
// Primitive conversions between channel representations, shared by the constructors of Kraus,
// Choi, SuperOp, Chi and PTM and by channel evolution.
//
// Conventions (o output and n input dimension, vec = column stacking):
//   Choi    = sum_i vec(L_i) vec(R_i)^dagger, (n*o) x (n*o), index (input)*o + (output)
//   SuperOp = sum_i conj(L_i) (x) R_i, o^2 x n^2; SuperOp * vec(rho) = vec(channel(rho))
//   Pauli basis B_q: row p is the row-major flattening of the Pauli string of p (base-4 digits,
//   most significant first and leftmost in the Kronecker product; 0 I, 1 X, 2 Y, 3 Z).
//   Chi = B_q Choi B_q^dagger / 2^q,  PTM = B_q SuperOp B_q^dagger / 2^q, computed by the
//   transform over qubits of PauliTransform.hpp, O(q 16^q), never with B_q itself.
#include <complex>
#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "QuantumInformation/Matrix.hpp"
#include "QuantumInformation/QuantumChannel.hpp"

namespace Zorvath {
namespace QuantumInformation {

class Kraus;

using ChannelMatrix = Matrix<std::complex<double>>;

// Column-major entries of a channel matrix under construction.
using ChannelValues = std::vector<std::complex<double>>;

// A channel matrix under construction: its sizes and column-major entries.
struct ChannelArray {
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    std::vector<std::complex<double>> values;
    // The matrix holding these entries (tag GENERAL); the array becomes its storage.
    Matrix<std::complex<double>> matrix() &&;
};

// Bytes a channel matrix holds per entry: the value and its stored-entry bit, rounded up.
inline constexpr std::uint64_t kChannelBytesPerEntry = 17;

// Every entry of `dense` stored, tag GENERAL.
ChannelMatrix general_matrix(const Eigen::MatrixXcd& dense);
// The rows x cols matrix of column-major `values` (every entry stored, tag GENERAL); the array
// becomes its storage.
ChannelMatrix general_matrix(std::uint64_t rows, std::uint64_t cols, ChannelValues&& values);

// Refuses, before anything is allocated, a rows x cols channel matrix that this process cannot
// hold: MemoryLimitError (MemoryError in Python) naming the bytes needed and available.
void require_channel_matrix(std::uint64_t rows, std::uint64_t cols);

// `count` zeros in a fresh block advised for huge pages (advise_huge_pages): a channel matrix
// of six qubits holds 256 MB, whose first writes would otherwise cost more in page faults
// than the entries' own work.
ChannelValues fresh_values(std::uint64_t count);

// Column-major copy of a matrix's entries (absent ones 0), after the memory check.
ChannelValues values_of(const ChannelMatrix& m);

// q with n = 2^q for a channel whose input dimension n is a power of two of at least 2;
// throws the "Not an n-qubit channel." error otherwise.
std::uint64_t channel_qubit_count(const QuantumChannel& channel);

// The 4^q x 4^q Pauli basis B_q (dense).
Eigen::MatrixXcd pauli_basis(std::uint64_t q);

// Choi and superoperator matrices of a channel's Kraus operators (the right list is used when
// it is as long as the left list).
ChannelMatrix Kraus_to_Choi(const QuantumChannel& kraus);
ChannelMatrix Kraus_to_SuperOp(const QuantumChannel& kraus);
ChannelValues Kraus_to_Choi_values(const QuantumChannel& kraus);
ChannelValues Kraus_to_SuperOp_values(const QuantumChannel& kraus);

// Fills the (empty) lists of `target`, whose dimensions are already set, from a Choi matrix.
// A Hermitian Choi matrix (within 1e-4) is diagonalised by a self-adjoint solver on its exactly
// Hermitian part; an eigenvalue below -1e-4 (not completely positive) is refused. Other Choi
// matrices are split by a singular value decomposition into left and right operators.
void Choi_to_Kraus(Kraus& target, const ChannelMatrix& choi);

// M in the Pauli basis and back. to_pauli throws "Not an n-qubit channel." when M does not
// have 4^q rows; other size mismatches throw the matrix product error.
ChannelMatrix to_pauli(std::uint64_t q, const ChannelMatrix& m);
ChannelMatrix from_pauli(std::uint64_t q, const ChannelMatrix& m);
// The same in place on the column-major entries of a rows x cols matrix, with the same errors.
void to_pauli_values(std::uint64_t q, std::uint64_t rows, std::uint64_t cols, ChannelValues& values);
void from_pauli_values(std::uint64_t q, std::uint64_t rows, std::uint64_t cols, ChannelValues& values);

// The Choi and superoperator matrices of any representation, by the routes the channel
// constructors share (a copy for the same representation). A source whose representation tag
// is unknown throws `unknown_source_message`.
ChannelMatrix choi_matrix_of(const QuantumChannel& channel, const char* unknown_source_message);
ChannelMatrix superop_matrix_of(const QuantumChannel& channel, const char* unknown_source_message);
// Their column-major entries with their sizes.
ChannelArray choi_values_of(const QuantumChannel& channel, const char* unknown_source_message);
ChannelArray superop_values_of(const QuantumChannel& channel, const char* unknown_source_message);

} // namespace QuantumInformation
} // namespace Zorvath
