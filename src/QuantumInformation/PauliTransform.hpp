#pragma once
// The change between the standard basis and the Pauli basis of a q-qubit channel matrix, as a
// transform over qubits instead of products with the dense 4^q x 4^q basis B_q.
//
// B_q is, up to a permutation of its row index, the Kronecker product of q copies of the
// one-qubit table B_1 (rows I, X, Y, Z; columns the flattened (r, c) of a 2 x 2 operator).
// Column index x of B_q is r * 2^q + c, and qubit j owns bit q + j (of r) and bit j (of c);
// its Pauli digit lands on bits 2j + 1 and 2j of the row index p. So B_q v is a 4 x 4
// butterfly per qubit on the bit pair (q + j, j), followed by the interleaving of the high
// and low halves of the index. Cost: O(q 4^q) per vector, O(q 16^q) per matrix side.
#include <complex>
#include <cstdint>

namespace Zorvath {
namespace QuantumInformation {
namespace pauli_transform {

// Threads for a memory-bound pass over `entries` channel-matrix entries: one below 2^22
// entries (a 5-qubit channel matrix has 2^20), where a team costs more than it saves and far
// more on a busy machine; at most four above, which is what the memory bandwidth uses.
int channel_threads(std::uint64_t entries);

// Which product a transform computes on a vector v of length 4^q.
enum class Kind {
    B,         // B_q v
    CONJ_B,    // conj(B_q) v
    B_ADJOINT, // B_q^dagger v
    B_TRANSPOSE // B_q^T v
};

// Applies the transform of `kind` to every column of the column-major rows x cols matrix
// `a` (rows = 4^q), and multiplies every entry by `factor`.
void on_columns(std::complex<double>* a, std::uint64_t rows, std::uint64_t cols, std::uint64_t q, Kind kind,
                double factor = 1.0);

// Applies the transform of `kind` to every row of the column-major rows x cols matrix `a`
// (cols = 4^q): row vector w becomes (kind applied to w).
void on_rows(std::complex<double>* a, std::uint64_t rows, std::uint64_t cols, std::uint64_t q, Kind kind);

// M -> B_q M B_q^dagger / 2^q in place (to the Pauli basis), on a column-major 4^q x 4^q
// matrix.
void to_pauli_in_place(std::complex<double>* a, std::uint64_t q);
// M -> B_q^dagger M B_q / 2^q in place (back to the standard basis).
void from_pauli_in_place(std::complex<double>* a, std::uint64_t q);

} // namespace pauli_transform
} // namespace QuantumInformation
} // namespace Zorvath
