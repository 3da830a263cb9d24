#pragma once
// Pauli sums applied to plain amplitude vectors (bit q of an index is qubit q).
// A Pauli string P acts as (P psi)[y] = w * s(y) * psi[y ^ F] with F the flip mask
// (X, Y qubits), Z the phase mask (Y, Z qubits), w = (-i)^nY and s(y) = (-1)^popcount(y & Z).
#include <complex>
#include <cstdint>
#include <vector>

#include "Core/QuantumCircuit/PauliOperator.hpp"

namespace Zorvath {

using Amplitudes = std::vector<std::complex<double>>;

inline bool is_pauli_i(std::int32_t code) { return code == 0; }
inline bool is_pauli_x(std::int32_t code) { return code == 1; }
inline bool is_pauli_y(std::int32_t code) { return code == 2; }

// Masks of one term. `top` is the highest X/Y qubit (valid when flip != 0).
struct PauliMasks {
    std::uint64_t flip = 0;
    std::uint64_t phase = 0;
    unsigned n_y = 0;
    unsigned top = 0;
    size_t max_qubit_plus_one = 0; // highest qubit named by a non-identity letter, plus one
};
PauliMasks pauli_masks(const PauliTerm& term);

// z * (-i)^(k mod 4), exactly (no rounding).
void multiply_by_minus_i_power(std::complex<double>& z, unsigned k);

// The pair number i with a zero bit inserted at position b.
inline std::uint64_t pauli_pair_index(std::uint64_t i, unsigned b)
{
    const std::uint64_t low = (std::uint64_t(1) << b) - 1;
    return ((i << 1) & ~((low << 1) | 1)) | (i & low);
}

inline double pauli_sign(std::uint64_t y, std::uint64_t phase)
{
    return (__builtin_popcountll(y & phase) & 1) ? -1.0 : 1.0;
}

void pauli_pair_update(std::uint64_t i, const Amplitudes& psi, Amplitudes& out, const PauliMasks& m,
                       std::complex<double> w, std::complex<double> c);
void pauli_diagonal_update(std::uint64_t y, const Amplitudes& psi, Amplitudes& out, const PauliMasks& m,
                           std::complex<double> w, std::complex<double> c);
// The amplitude y's share of Re(psi^dagger P psi) for a term without X or Y (w = (-i)^nY times
// any factor). Inline: a sum over the state calls it for every amplitude, and its running sums
// then stay in registers.
inline void pauli_diagonal_expectation(std::uint64_t y, const Amplitudes& psi, const PauliMasks& m,
                                       std::complex<double> w, double& acc)
{
    acc += pauli_sign(y, m.phase) * std::norm(psi[y]) * w.real();
}

// Re(psi^dagger P psi) of a term with X or Y letters (m.flip != 0), w = (-i)^nY times any factor,
// summed over the pairs y0, y1 = y0 ^ flip in fixed blocks (the same bits whatever the team).
// With a = psi[y0], b = psi[y1], a pair adds s(y0) Re(conj(a) w b) + s(y1) Re(conj(b) w a), where
// s(y1) = s(y0) (-1)^nY (the Y qubits are those in both masks) and Re(conj(b) w a) =
// Re(conj(a) conj(w) b): 2 Re(w) s(y0) Re(conj(a) b) for an even count of Y, -2 Im(w) s(y0)
// Im(conj(a) b) for an odd one. One sign and one product a pair.
// The threads of a sum, and the region they sum in (at least as wide: see pauli_sum_threads).
struct SumTeam {
    int threads = 1;
    int region = 1;
};

double pauli_pairs_expectation(const Amplitudes& psi, const PauliMasks& m, std::complex<double> w, SumTeam team);

// out += coefficient * P psi; `threads` below 2 runs on the calling thread.
// Throws std::runtime_error when the term names a qubit outside psi.
void apply_pauli_term(const Amplitudes& psi, const PauliTerm& term, Amplitudes& out, unsigned threads);

// out (resized to psi's length, existing entries kept) += H psi, terms in key order.
void apply_pauli_operator(const Amplitudes& psi, const PauliOperator& op, Amplitudes& out);
void apply_pauli_operator(const Amplitudes& psi, const Hamiltonian& h, Amplitudes& out);

// Re(psi^dagger P psi) of one term without its coefficient, on at most `threads` threads.
double pauli_term_expectation(const Amplitudes& psi, const PauliTerm& term, unsigned threads);

// Threads for a loop over a vector of n amplitudes (kernel_threads).
unsigned pauli_thread_count(size_t n);

// Threads for a sum over a vector of n amplitudes (a term's expectation) on `threads` threads
// (the caller's count): 1 for a state too small to pay for a team of that size (the gate
// kernels' rule, kItemsPerThread amplitudes a thread, a pair counting as two), else `threads`.
// Where the calling thread keeps a larger team (its gates' loops took one), the sum runs in a
// region of that team, `threads` of it summing: a narrower region would end the others, and
// the next gate loop would start a new team.
SumTeam pauli_sum_threads(size_t n, unsigned threads);

} // namespace Zorvath
