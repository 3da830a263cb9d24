/*
 * Applies Pauli terms to a state vector and computes their expectation values with bit masks
 * instead of matrices. pauli_masks condenses a term into the bits it flips, the bits that decide a
 * sign and the number of Y letters. Terms that flip nothing are handled one amplitude at a time;
 * the others couple index y with y ^ flip and are handled in pairs. Application adds into the
 * output, while expectations are summed in fixed blocks by a team that pauli_sum_threads picks.
 */
#include "Variational/PauliSum.hpp"
#include "Core/Platform/OrderedSum.hpp"

#include "Core/Platform/KernelThreads.hpp"
#include "Core/Platform/TeamStart.hpp"

#include <omp.h>
#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

namespace Zorvath {

// X sets a flip bit, Z a phase bit and Y both. X on qubit 0, Y on 2 and Z on 3 give flip = 5,
// phase = 12, n_y = 1, top = 2 and max_qubit_plus_one = 4.
PauliMasks pauli_masks(const PauliTerm& term)
{
    PauliMasks m;
    for (const auto& [q, code] : term.letters) {
        if (is_pauli_i(code))
            continue;
        // A shift by 64 or more is undefined, so this must come before the bit is formed. Identity
        // letters were skipped above and may name any qubit.
        if (q >= 64)
            throw std::runtime_error("Pauli term names qubit " + std::to_string(q) + ", beyond 63.");
        const std::uint64_t bit = std::uint64_t(1) << q;
        if (is_pauli_x(code) || is_pauli_y(code)) {
            m.flip |= bit;
            m.top = static_cast<unsigned>(q); // letters come in ascending qubit order
        }
        if (is_pauli_y(code)) {
            m.phase |= bit;
            ++m.n_y;
        } else if (!is_pauli_x(code)) {
            // Whatever is neither identity, X nor Y is treated as Z: a sign and no flip.
            m.phase |= bit;
        }
        if (q + 1 > m.max_qubit_plus_one)
            m.max_qubit_plus_one = q + 1;
    }
    return m;
}

// Multiplies by (-i)^k, which repeats every four steps. Swapping and negating the parts avoids the
// rounding of a general complex product; for k = 1, (a + bi) becomes b - ai.
void multiply_by_minus_i_power(std::complex<double>& z, unsigned k)
{
    const double re = z.real(), im = z.imag();
    switch (k % 4) {
    case 1: z = {im, -re}; break;
    case 2: z = {-re, -im}; break;
    case 3: z = {-im, re}; break;
    default: break;
    }
}

unsigned pauli_thread_count(size_t n) { return static_cast<unsigned>(kernel_threads(n)); }

SumTeam pauli_sum_threads(size_t n, unsigned threads)
{
    // A default SumTeam is the answer wherever a team is not wanted: a single thread requested,
    // too few items, or the kernels' own rule deciding for one.
    if (threads < 2 || std::uint64_t(n) < sleeping_team_min_items())
        return {};
    // The gate kernels' rule for a team of `threads` on as many free processors: that team or one.
    const int team = int(std::min<unsigned>(threads, INT_MAX));
    if (team_threads(std::uint64_t(n), team, team, team) <= 1 ||
        (std::uint64_t(n) < kSleepingTeamMinItems && pools_outnumber_processors(team)))
        return {};
    // Inside a running parallel region the requested size is returned as it is; the choices below
    // concern a caller outside one.
    if (omp_in_parallel())
        return {team, team};
    // The larger team the calling thread keeps is taken whole (its threads are there already).
    if (const int own = current_team(); own > team) {
        // The choice may come back smaller than the larger team; below the requested size it is
        // dropped and a team is chosen from that size instead.
        const int kept = chosen_team(own);
        if (kept >= team)
            return {team, kept};
    }
    // A team that may be new starts as the loops' teams do (the runtime keeps its threads).
    const int started = chosen_team(team);
    return {started, started};
}

// Updates both partners of pair i, each from the other's amplitude, with the sign taken at the
// index being written. `out` must not be the same array as `psi`: out[y0] is written before
// psi[y0] is read for the partner.
void pauli_pair_update(std::uint64_t i, const Amplitudes& psi, Amplitudes& out, const PauliMasks& m,
                       std::complex<double> w, std::complex<double> c)
{
    const std::uint64_t y0 = pauli_pair_index(i, m.top);
    const std::uint64_t y1 = y0 ^ m.flip;
    std::complex<double> u0 = w * psi[y1];
    if (pauli_sign(y0, m.phase) < 0)
        u0 = -u0;
    out[y0] += c * u0;
    std::complex<double> u1 = w * psi[y0];
    if (pauli_sign(y1, m.phase) < 0)
        u1 = -u1;
    out[y1] += c * u1;
}

void pauli_diagonal_update(std::uint64_t y, const Amplitudes& psi, Amplitudes& out, const PauliMasks& m,
                           std::complex<double> w, std::complex<double> c)
{
    out[y] += c * (pauli_sign(y, m.phase) * (w * psi[y]));
}

// Adds the two conjugate contributions of each pair in one step, so only half the indices are
// visited. w must be the power of -i for the term's Y count, because each branch uses only one
// part of it.
double pauli_pairs_expectation(const Amplitudes& psi, const PauliMasks& m, std::complex<double> w, SumTeam team)
{
    const std::int64_t pairs = static_cast<std::int64_t>(psi.size() / 2);
    const std::complex<double>* a = psi.data();
    // flip & phase marks the Y letters. With an even count both partners have the same sign, w is
    // real and a pair gives twice the real part of conj(u) * v.
    if (!(__builtin_popcountll(m.flip & m.phase) & 1)) {
        const double sum = ordered_sum(
            pairs, team.threads,
            [&](std::int64_t i, double& acc) {
                const std::uint64_t y0 = pauli_pair_index(std::uint64_t(i), m.top);
                const std::complex<double> u = a[y0], v = a[y0 ^ m.flip];
                acc += pauli_sign(y0, m.phase) * (u.real() * v.real() + u.imag() * v.imag());
            },
            team.region);
        return 2.0 * w.real() * sum;
    }
    // With an odd count the signs are opposite and w is imaginary, so the imaginary part of
    // conj(u) * v remains, and i * i supplies the minus. For a single Y, w.imag() is -1; u = 0.5
    // and v = 0.5i then contribute 2 * 0.25 = 0.5.
    const double sum = ordered_sum(
        pairs, team.threads,
        [&](std::int64_t i, double& acc) {
            const std::uint64_t y0 = pauli_pair_index(std::uint64_t(i), m.top);
            const std::complex<double> u = a[y0], v = a[y0 ^ m.flip];
            acc += pauli_sign(y0, m.phase) * (u.real() * v.imag() - u.imag() * v.real());
        },
        team.region);
    return -2.0 * w.imag() * sum;
}

namespace {
// Keeps y ^ flip inside the arrays. With 8 amplitudes qubit 2 passes (bit 4), while qubit 3 is
// refused (bit 8). A term of identities alone has max_qubit_plus_one = 0 and fits any state.
void check_width(const PauliMasks& m, size_t n)
{
    // A term must fit the state: its highest qubit's bit must lie inside the index range.
    if (m.max_qubit_plus_one > 0 && (m.max_qubit_plus_one > 63 || (size_t(1) << (m.max_qubit_plus_one - 1)) >= n))
        throw std::runtime_error("Pauli term acts on qubit " + std::to_string(m.max_qubit_plus_one - 1) +
                                 " outside a state of " + std::to_string(n) + " amplitudes.");
}
} // namespace

// Adds coefficient times the term applied to `psi` onto `out`, which must already have the length
// of `psi`.
void apply_pauli_term(const Amplitudes& psi, const PauliTerm& term, Amplitudes& out, unsigned threads)
{
    const PauliMasks m = pauli_masks(term);
    const std::int64_t n = static_cast<std::int64_t>(psi.size());
    const std::complex<double> c = term.coefficient;
    // An empty state returns before the width check, but pauli_masks has already refused qubits
    // beyond 63.
    if (n == 0)
        return;
    check_width(m, psi.size());
    const int team = static_cast<int>(pauli_thread_count(psi.size()));
    if (m.flip == 0 && m.phase == 0) {
        for_chunks(std::uint64_t(n), team, [&](std::uint64_t begin, std::uint64_t end, int) {
            for (std::uint64_t y = begin; y < end; ++y)
                out[y] += c * psi[y];
        });
        return;
    }
    // One factor -i per Y letter, the same for every amplitude; what differs between amplitudes is
    // only the sign from the phase mask.
    std::complex<double> w(1.0, 0.0);
    multiply_by_minus_i_power(w, m.n_y);
    if (m.flip == 0) {
        // `threads` acts as a switch here: below 2 the loop stays on one thread, otherwise the
        // size computed from the state is used, not the number passed.
        for_chunks(std::uint64_t(n), threads < 2 ? 1 : team, [&](std::uint64_t begin, std::uint64_t end, int) {
            for (std::uint64_t y = begin; y < end; ++y)
                pauli_diagonal_update(y, psi, out, m, w, c);
        });
        return;
    }
    for_chunks(std::uint64_t(n / 2), threads < 2 ? 1 : team, [&](std::uint64_t begin, std::uint64_t end, int) {
        for (std::uint64_t i = begin; i < end; ++i)
            pauli_pair_update(i, psi, out, m, w, c);
    });
}

void apply_pauli_operator(const Amplitudes& psi, const PauliOperator& op, Amplitudes& out)
{
    // Sized before the first term, because apply_pauli_term indexes `out` without resizing it;
    // each term then adds its share.
    out.resize(psi.size());
    const unsigned t = pauli_thread_count(psi.size());
    for (const auto& kv : op.terms())
        apply_pauli_term(psi, kv.second, out, t);
}

void apply_pauli_operator(const Amplitudes& psi, const Hamiltonian& h, Amplitudes& out)
{
    apply_pauli_operator(psi, h.pauli_operator(), out);
}

// The result belongs to the bare Pauli letters: term.coefficient is not applied. An empty state
// gives 0.0.
double pauli_term_expectation(const Amplitudes& psi, const PauliTerm& term, unsigned threads)
{
    const PauliMasks m = pauli_masks(term);
    const std::int64_t n = static_cast<std::int64_t>(psi.size());
    if (n == 0)
        return 0.0;
    check_width(m, psi.size());
    std::complex<double> w(1.0, 0.0);
    multiply_by_minus_i_power(w, m.n_y);
    const SumTeam team = pauli_sum_threads(psi.size(), threads);
    // Summed in fixed blocks: the value is the same whatever the team.
    if (m.flip == 0)
        return ordered_sum(
            n, team.threads, [&](std::int64_t y, double& a) { pauli_diagonal_expectation(y, psi, m, w, a); },
            team.region);
    return pauli_pairs_expectation(psi, m, w, team);
}

} // namespace Zorvath
