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
// What pair i (amplitudes y0 and y0 ^ flip) and amplitude y add to Re(psi^dagger P psi), with
// w = (-i)^nY. Inline: the sums over a state call them for every item, and their running
// sums then stay in registers.
inline void pauli_pair_expectation(std::uint64_t i, const Amplitudes& psi, const PauliMasks& m,
                                   std::complex<double> w, double& acc)
{
    const std::uint64_t y0 = pauli_pair_index(i, m.top);
    const std::uint64_t y1 = y0 ^ m.flip;
    acc += pauli_sign(y0, m.phase) * std::real(std::conj(psi[y0]) * w * psi[y1]);
    acc += pauli_sign(y1, m.phase) * std::real(std::conj(psi[y1]) * w * psi[y0]);
}
inline void pauli_diagonal_expectation(std::uint64_t y, const Amplitudes& psi, const PauliMasks& m,
                                       std::complex<double> w, double& acc)
{
    acc += pauli_sign(y, m.phase) * std::norm(psi[y]) * w.real();
}

// out += coefficient * P psi; `threads` below 2 runs on the calling thread.
// Throws std::runtime_error when the term names a qubit outside psi.
void apply_pauli_term(const Amplitudes& psi, const PauliTerm& term, Amplitudes& out, unsigned threads);

// out (resized to psi's length, existing entries kept) += H psi, terms in key order.
void apply_pauli_operator(const Amplitudes& psi, const PauliOperator& op, Amplitudes& out);
void apply_pauli_operator(const Amplitudes& psi, const Hamiltonian& h, Amplitudes& out);

// Re(psi^dagger P psi) of one term without its coefficient.
double pauli_term_expectation(const Amplitudes& psi, const PauliTerm& term, unsigned threads);

// Threads for a vector of n amplitudes: 1 up to 512, else half the OpenMP maximum (at least 1).
unsigned pauli_thread_count(size_t n);

} // namespace Zorvath
