"""selvang module functions: fidelities against NumPy, overload choice, Hellinger and KL measures."""
import math
import re

import numpy as np
import pytest

from pyzorvath import selvang
from pyzorvath.selvang import KL_divergence, hellinger_distance, hellinger_fidelity, state_fidelity


def random_state(rng, d):
    v = rng.normal(size=d) + 1j * rng.normal(size=d)
    return v / np.linalg.norm(v)


def random_density(rng, d, rank):
    g = rng.normal(size=(d, rank)) + 1j * rng.normal(size=(d, rank))
    rho = g @ g.conj().T
    return rho / np.trace(rho).real


def psd_sqrt(m):
    w, v = np.linalg.eigh(m)
    return (v * np.sqrt(np.clip(w, 0, None))) @ v.conj().T


def uhlmann(a, b):
    sa = psd_sqrt(a)
    w = np.linalg.eigvalsh(sa @ b @ sa)
    return np.sum(np.sqrt(np.clip(w, 0, None))) ** 2


@pytest.mark.parametrize("d", [2, 4, 8])
def test_fidelity_four_forms_against_numpy(rng, d):
    a, b = random_state(rng, d), random_state(rng, d)
    r1, r2 = random_density(rng, d, 1 + d // 2), random_density(rng, d, d)
    assert state_fidelity(list(a), list(b)) == pytest.approx(abs(np.vdot(b, a)) ** 2, abs=1e-12)
    expected = np.vdot(a, r1 @ a).real
    assert state_fidelity(list(a), r1.tolist()) == pytest.approx(expected, abs=1e-12)
    assert state_fidelity(r1.tolist(), list(a)) == pytest.approx(expected, abs=1e-12)
    assert state_fidelity(r1.tolist(), r2.tolist()) == pytest.approx(uhlmann(r1, r2), abs=1e-8)


def svd_sqrt(m):
    u, s, vh = np.linalg.svd(m)
    return (u * np.sqrt(s)) @ vh


def nuclear_fidelity(a, b):
    """(sum of the singular values of sqrt(a) sqrt(b))^2, square roots from the SVD."""
    return np.linalg.svd(svd_sqrt(a) @ svd_sqrt(b), compute_uv=False).sum() ** 2


@pytest.mark.parametrize("d", [16, 64])
def test_fidelity_of_larger_density_matrices_against_numpy(rng, d):
    r1, r2 = random_density(rng, d, d), random_density(rng, d, d)
    assert state_fidelity(r1, r2) == pytest.approx(nuclear_fidelity(r1, r2), abs=1e-9)
    # A pure state against a mixed one: F = <a|rho|a> exactly. The zero eigenvalues of the
    # pure state come out as rounding noise, whose square roots (~1e-8) bound the agreement.
    a = random_state(rng, d)
    pure = np.outer(a, a.conj())
    assert state_fidelity(pure, r2) == pytest.approx(np.vdot(a, r2 @ a).real, abs=5e-8)
    b = random_state(rng, d)
    assert state_fidelity(pure, np.outer(b, b.conj())) == pytest.approx(abs(np.vdot(a, b)) ** 2, abs=5e-8)


@pytest.mark.parametrize("d, rank1, rank2", [(8, 8, 1), (64, 1, 64), (64, 64, 1), (128, 2, 3), (256, 256, 256),
                                             (256, 40, 256)])
def test_fidelity_of_factored_states_to_rounding(rng, d, rank1, rank2):
    # rho_k = G_k G_k^dagger: sqrt F is the sum of the singular values of G1^dagger G2, a
    # reference with no square root of a rounded zero eigenvalue (those bound the agreement of
    # any route through the square roots of the states, about 1e-8).
    g1 = rng.normal(size=(d, rank1)) + 1j * rng.normal(size=(d, rank1))
    g2 = rng.normal(size=(d, rank2)) + 1j * rng.normal(size=(d, rank2))
    g1, g2 = g1 / np.linalg.norm(g1), g2 / np.linalg.norm(g2)
    r1, r2 = g1 @ g1.conj().T, g2 @ g2.conj().T
    want = np.linalg.svd(g1.conj().T @ g2, compute_uv=False).sum() ** 2
    assert state_fidelity(r1, r2) == pytest.approx(want, abs=1e-13)
    assert state_fidelity(r2, r1) == pytest.approx(want, abs=1e-13)


@pytest.mark.parametrize("p, q", [
    (np.exp(-np.arange(64.0)), np.ones(64)),  # thermal populations down to e^-63 against the maximally mixed state
    (np.array([1.0 - 4e-16, 4e-16]), np.ones(2)),
    (np.exp(-np.arange(256.0) / 4), np.ones(256)),
    # Exact tiny populations beside exact zeros (neither is the rounding of a dense state).
    (np.exp(-np.arange(64.0) * 690 / 63), (np.arange(64) % 3 != 1) * 1.0),
    ((np.arange(64) < 32) * 1.0, np.where(np.arange(64) == 1, 1e-20, (np.arange(64) % 4 != 2) * 1.0)),
])
def test_fidelity_of_commuting_states_keeps_small_populations(p, q):
    # Diagonal states: F is the classical (sum sqrt(p q))^2, exact from the entries; a
    # population far below the largest is data, not rounding, and counts.
    p, q = p / p.sum(), q / q.sum()
    want = np.sqrt(p * q).sum() ** 2
    got = state_fidelity(np.diag(p).astype(complex), np.diag(q).astype(complex))
    assert got == pytest.approx(want, rel=1e-12)
    assert state_fidelity(np.diag(q).astype(complex), np.diag(p).astype(complex)) == pytest.approx(want, rel=1e-12)


def haar(rng, n):
    q, r = np.linalg.qr(rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n)))
    return q * (np.diag(r) / np.abs(np.diag(r)))


def common_basis_states(rng, n, p, q, basis="random", rows=None):
    """Two states diagonal in one basis (a random one of the rows given, zero elsewhere, or
    the computational one) with weights p and q: F = (sum_i sqrt(p_i q_i))^2 exactly."""
    p, q = np.asarray(p, float), np.asarray(q, float)
    p, q = p / p.sum(), q / q.sum()
    rows = np.arange(n) if rows is None else rows
    u = haar(rng, len(rows)) if basis == "random" else np.eye(len(rows))
    out = []
    for w in (p, q):
        r = np.zeros((n, n), complex)
        r[np.ix_(rows, rows)] = (u * w) @ u.conj().T
        out.append((r + r.conj().T) / 2)
    return out[0], out[1], np.sqrt(p * q).sum() ** 2


def projector_weights(n, first, count):
    w = np.zeros(n)
    w[first:first + count] = 1.0
    return w


def graded_weights(n):
    p, q = np.zeros(n), np.zeros(n)
    p[:4] = [1, 1e-4, 1e-8, 1e-10]
    q[:64] = np.linspace(1.0, 2.0, 64)
    return p, q


@pytest.mark.parametrize("n, seed, make", [
    # Equal mixtures of basis vectors whose sets partly overlap (rounding in one state's
    # support met the other's factor under a square root: errors ~1e-9).
    (16, 16, lambda n: (projector_weights(n, 0, 2), projector_weights(n, 1, 2))),
    (64, 64, lambda n: (projector_weights(n, 0, 10), projector_weights(n, 5, 20))),
    (128, 128, lambda n: (projector_weights(n, 0, 31), projector_weights(n, 20, 17))),
    (256, 256, lambda n: (projector_weights(n, 0, 64), projector_weights(n, 32, 64))),
    (64, 64, lambda n: (projector_weights(n, 0, 8), projector_weights(n, 8, 8))),  # orthogonal supports
    # Rank 4 with eigenvalues down to 1e-10 against rank 64 (rounding pivots kept: ~1e-10).
    (128, 0, graded_weights),
    # A pure state against mixed ones, some weights zero.
    (64, 64, lambda n: (projector_weights(n, 0, 1), np.arange(n) % 3)),
    (256, 256, lambda n: (projector_weights(n, 5, 1), np.ones(n))),
    # Thermal populations in a random basis, both tails far below rounding.
    (64, 64, lambda n: (np.exp(-np.arange(n)), np.exp(-1.2 * np.arange(n)))),
    (256, 256, lambda n: (np.exp(-np.arange(n)), np.exp(-1.5 * np.arange(n)))),
    # Spectra spanning 30 orders against hotter and colder ones: the small eigenvalues of a
    # full-rank state are its own (a factor that drops them misses by ~1e-11).
    (256, 256, lambda n: (10.0 ** (-30 * np.arange(n) / (n - 1)), 10.0 ** (-24 * np.arange(n) / (n - 1)))),
    (256, 256, lambda n: (10.0 ** (-30 * np.arange(n) / (n - 1)), 10.0 ** (-37.5 * np.arange(n) / (n - 1)))),
    # Full rank.
    (128, 128, lambda n: (1 + np.arange(n) % 7, 2 + np.arange(n) % 5)),
])
def test_fidelity_of_states_diagonal_in_one_random_basis_is_exact(n, seed, make):
    rng = np.random.default_rng(seed)
    p, q = make(n)
    r1, r2, want = common_basis_states(rng, n, p, q)
    assert state_fidelity(r1, r2) == pytest.approx(want, abs=1e-12)
    assert state_fidelity(r2, r1) == pytest.approx(want, abs=1e-12)


@pytest.mark.parametrize("n", [16, 32])
def test_fidelity_of_a_graded_low_rank_state_is_exact(n):
    # Rank 4 with eigenvalues 1, 1e-4, 1e-8, 1e-10 against rank n/2 in a random basis. In
    # double precision the factor knows the 1e-10 direction only to ~1e-6 of itself (the
    # first pivot's update cancels): F off by up to 5e-12. The rounded inputs' own fidelity
    # lies within ~2e-13 of the formula's at these sizes.
    worst = 0.0
    for seed in range(12):
        rng = np.random.default_rng([n, seed])
        p, q = np.zeros(n), np.zeros(n)
        p[:4] = [1, 1e-4, 1e-8, 1e-10]
        q[:n // 2] = rng.random(n // 2) + 0.01
        r1, r2, want = common_basis_states(rng, n, p, q)
        worst = max(worst, abs(state_fidelity(r1, r2) - want), abs(state_fidelity(r2, r1) - want))
    assert worst <= 1e-12


@pytest.mark.parametrize("seed", range(10))
def test_fidelity_of_a_refined_state_against_another_graded_one(seed):
    # Eigenvalues 1, 1e-5, 1e-10 against 1, 1e-4, 1e-8 at N = 8: the factored state is
    # refined and the other is graded too, so the eigenvalues of the product run from 1 down
    # to 1e-18; a solver that finds them only to eps times the largest loses the 1e-9 root.
    n = 8
    p, q = np.zeros(n), np.zeros(n)
    p[:3] = [1, 1e-5, 1e-10]
    q[:3] = [1, 1e-4, 1e-8]
    r1, r2, want = common_basis_states(np.random.default_rng([seed, 21]), n, p, q)
    assert state_fidelity(r1, r2) == pytest.approx(want, abs=1e-14)
    assert state_fidelity(r2, r1) == pytest.approx(want, abs=1e-14)


def test_fidelity_of_a_graded_state_against_a_lower_rank_one():
    # Rank 4 (1, 1e-4, 1e-8, 1e-10) against rank 3 that misses its 1e-8 direction: the
    # graded state is the one factored and refined, though of the higher rank (factoring the
    # other took its small directions through products in double: off by 1e-11).
    n = 8
    p, q = np.zeros(n), np.zeros(n)
    p[:4] = [1, 1e-4, 1e-8, 1e-10]
    q[[0, 1, 3]] = [0.5, 0.3, 0.2]
    worst = 0.0
    for seed in range(10):
        r1, r2, want = common_basis_states(np.random.default_rng([seed, 22]), n, p, q)
        worst = max(worst, abs(state_fidelity(r1, r2) - want), abs(state_fidelity(r2, r1) - want))
    assert worst <= 1e-12


@pytest.mark.parametrize("scale", [1e-300, 1e-250, 1e-220, 1e250, 1e300])
def test_fidelity_without_validation_scales_with_its_inputs(scale):
    # F(rho1, s rho2) = s F(rho1, rho2): far from a state's scale the squares and products on
    # the way under- or overflowed (F came out 0 at 1e300, 60% low at 1e-220).
    n = 16
    p, q = np.zeros(n), np.zeros(n)
    p[:8] = np.geomspace(1, 1e-10, 8)
    q[[0, 2, 5, 9]] = [0.4, 0.3, 0.2, 0.1]
    r1, r2, want = common_basis_states(np.random.default_rng(3), n, p, q)
    assert state_fidelity(r1, r2 * scale, validate=False) / scale == pytest.approx(want, rel=1e-12)
    assert state_fidelity(r2 * scale, r1, validate=False) / scale == pytest.approx(want, rel=1e-12)


@pytest.mark.parametrize("n, support", [(16, 12), (64, 40), (256, 200)])
def test_fidelity_of_states_with_zero_rows_is_exact(n, support):
    rng = np.random.default_rng(support)
    rows = np.sort(rng.choice(n, size=support, replace=False))
    p = rng.random(support) * (rng.random(support) < 0.6)
    q = rng.random(support) * (rng.random(support) < 0.6)
    p[0] = q[0] = 1.0
    r1, r2, want = common_basis_states(rng, n, p, q, rows=rows)
    assert state_fidelity(r1, r2) == pytest.approx(want, abs=1e-12)
    assert state_fidelity(r2, r1) == pytest.approx(want, abs=1e-12)


@pytest.mark.parametrize("n, d", [(2, 1e-15), (16, 4e-15), (256, 5e-14)])
def test_fidelity_of_a_real_overlap_at_rounding_level(n, d):
    # Nearly orthogonal pure states, entries exact: F = d, at the rounding level of the
    # eigenvalues (a few n eps). The overlap is real, not rounding: F must not come out 0.
    a = np.zeros(n)
    a[0], a[1] = np.sqrt(d), np.sqrt(1 - d)
    r1 = np.outer(a, a).astype(complex)
    r2 = np.zeros((n, n), complex)
    r2[0, 0] = 1
    for x, y in ((r1, r2), (r2, r1)):
        assert state_fidelity(x, y) == pytest.approx(d, rel=1e-6, abs=0)


@pytest.mark.parametrize("n, seed", [(8, 0), (16, 1), (64, 2)])
def test_fidelity_where_a_zero_row_meets_a_mixed_support(n, seed):
    # rho2 vanishes exactly on e0 and has an eigenvector w on the other rows with weight q0;
    # rho1 = (|e0><e0| + |b><b|) / 2, b = (e0 + w) / sqrt(2), holds e0 only as a mixture of
    # its factor's columns: F = q0 <w|rho1|w> = q0 / 4 (the rounding of that zero overlap
    # under a square root gave ~1e-9).
    rng = np.random.default_rng(seed)
    u = haar(rng, n - 1)
    q = rng.random(n - 1) + 0.1
    q /= q.sum()
    r2 = np.zeros((n, n), complex)
    r2[1:, 1:] = (u * q) @ u.conj().T
    w = np.concatenate([[0], u[:, 0]])
    e0 = np.eye(n)[0]
    b = (e0 + w) / np.sqrt(2)
    r1 = (np.outer(e0, e0) + np.outer(b, b.conj())) / 2
    r1, r2 = (r1 + r1.conj().T) / 2, (r2 + r2.conj().T) / 2
    assert state_fidelity(r1, r2) == pytest.approx(q[0] / 4, abs=1e-14)
    assert state_fidelity(r2, r1) == pytest.approx(q[0] / 4, abs=1e-14)


def test_fidelity_counts_the_small_eigenvalues_of_a_full_rank_state():
    # Eigenvalues down to 1e-13 (a third of them below 1e-9) against flat weights: each small
    # eigenvalue p adds sqrt(p q) ~ 1e-8, known from the rounded entries to about eps / p of
    # itself (~1e-12 on F here); a factor that drops them misses by ~1e-7.
    n = 256
    rng = np.random.default_rng(13)
    p = 10.0 ** (-13 * np.arange(n) / (n - 1))
    r1, r2, want = common_basis_states(rng, n, p, rng.random(n) + 0.01)
    assert state_fidelity(r1, r2) == pytest.approx(want, abs=2e-11)
    assert state_fidelity(r2, r1) == pytest.approx(want, abs=2e-11)


def test_fidelity_where_a_tiny_exact_population_meets_a_rounded_zero():
    # rho1 has weight on a direction where rho2 vanishes (its zero comes out as rounding)
    # and an exact population of 1e-20 on a row of its own where rho2 has 1/2: the first
    # overlap is zero, the second ~7e-11 and counts.
    n = 16
    u = np.zeros((n, n), complex)
    u[0, 0] = u[1, 1] = 1
    u[2:, 2:] = haar(np.random.default_rng(1), n - 2)
    p, q = np.zeros(n), np.zeros(n)
    p[:4] = [0.25, 1e-20, 0.25, 0.5]  # e0, e1, v0, w
    q[[1, 3, 4]] = [0.5, 0.25, 0.25]  # e1, w, v1
    r1, r2 = (u * p) @ u.conj().T, (u * q) @ u.conj().T
    r1, r2 = (r1 + r1.conj().T) / 2, (r2 + r2.conj().T) / 2
    want = np.sqrt(p * q).sum() ** 2
    assert state_fidelity(r1, r2) == pytest.approx(want, abs=1e-13)
    assert state_fidelity(r2, r1) == pytest.approx(want, abs=1e-13)


def orthonormal_columns(rng, n, m):
    # Gram-Schmidt, twice, by elementwise sums: the same bits whatever NumPy's BLAS threads.
    v = rng.normal(size=(n, m)) + 1j * rng.normal(size=(n, m))
    for j in range(m):
        for _ in range(2):
            for i in range(j):
                v[:, j] -= (v[:, i].conj() * v[:, j]).sum() * v[:, i]
        v[:, j] /= np.sqrt((abs(v[:, j]) ** 2).sum())
    return v


@pytest.mark.parametrize("seed", [11, 14, 20, 31])
def test_fidelity_of_rank_3_and_4_mixtures_at_256(seed):
    # Equal mixtures of k = 3 or 4 orthonormal vectors against k + 1 of them sharing k - 1:
    # F = (k - 1)^2 / (k (k + 1)). A state of a few equal eigenvalues and 252 rounded zeros
    # stops the Hermitian solver short for some of these seeds (its result depends on the
    # last bits of the entries, so on other machines maybe others).
    n, k = 256, 3 + seed % 2
    v = orthonormal_columns(np.random.default_rng([seed, 6]), n, k + 2)
    r1 = np.einsum("ik,jk->ij", v[:, :k], v[:, :k].conj()) / k
    r2 = np.einsum("ik,jk->ij", v[:, 1:k + 2], v[:, 1:k + 2].conj()) / (k + 1)
    want = (k - 1) ** 2 / (k * (k + 1))
    assert state_fidelity(r1, r2) == pytest.approx(want, abs=1e-13)
    assert state_fidelity(r2, r1) == pytest.approx(want, abs=1e-13)


def test_fidelity_of_overlapping_projector_mixtures_reported_case():
    rng = np.random.default_rng(4)
    u = np.linalg.qr(rng.normal(size=(16, 16)) + 1j * rng.normal(size=(16, 16)))[0]

    def mixture(*k):
        return sum(np.outer(u[:, j], u[:, j].conj()) for j in k) / len(k)

    assert state_fidelity(mixture(0, 1), mixture(0, 2)) == pytest.approx(0.25, abs=1e-14)


def test_fidelity_without_validation_of_non_positive_and_non_hermitian_matrices(rng):
    h = rng.normal(size=(8, 8)) + 1j * rng.normal(size=(8, 8))
    indefinite = h + h.conj().T  # Hermitian with negative eigenvalues
    general = rng.normal(size=(8, 8)) + 1j * rng.normal(size=(8, 8))
    rho = random_density(rng, 8, 8)
    for a, b in [(indefinite, rho), (rho, indefinite), (general, rho), (general, indefinite)]:
        assert state_fidelity(a, b, validate=False) == pytest.approx(nuclear_fidelity(a, b), rel=1e-9)


@pytest.mark.parametrize("lowest, valid", [(0.0, True), (-0.5e-8, True), (-2e-8, False), (-1e-3, False)])
def test_density_validity_at_the_eigenvalue_floor(rng, lowest, valid):
    d = 16
    q, _ = np.linalg.qr(rng.normal(size=(d, d)) + 1j * rng.normal(size=(d, d)))
    w = np.full(d, (1 - lowest) / (d - 1))
    w[0] = lowest
    rho = (q * w) @ q.conj().T
    rho = (rho + rho.conj().T) / 2
    other = random_density(rng, d, d)
    psi = random_state(rng, d)
    if valid:
        assert state_fidelity(rho, other) == pytest.approx(nuclear_fidelity(rho, other), abs=1e-9)
        assert state_fidelity(psi, rho) == pytest.approx(np.vdot(psi, rho @ psi).real, abs=1e-12)
    else:
        with pytest.raises(RuntimeError, match="^Error: density matrix is invalid$"):
            state_fidelity(rho, other)
        with pytest.raises(RuntimeError, match="^Error: density matrix is invalid$"):
            state_fidelity(other, rho)
        with pytest.raises(RuntimeError, match="^Error: state vector or density matrix is invalid$"):
            state_fidelity(psi, rho)


PLUS = [[0.5, 0.5], [0.5, 0.5]]

# Each call and the message its form gives for invalid input (the twin call scales the
# first argument by 2): the message names the form that ran.
SELECTION = [
    ("vector, vector (ints)", ([1, 0], [1, 0]), {}, 1.0, "Error: state vector is invalid"),
    ("vector, vector (complex)", ([1 + 0j, 0j], [0j, 1 + 0j]), {}, 0.0, "Error: state vector is invalid"),
    ("matrix, vector", ([[1, 0], [0, 0]], [1, 0]), {}, 1.0, "Error: state vector or density matrix is invalid"),
    ("vector, matrix", ([1, 0], [[1, 0], [0, 0]]), {}, 1.0, "Error: state vector or density matrix is invalid"),
    ("matrix, matrix", ([[1, 0], [0, 0]], [[0, 0], [0, 1]]), {"validate": False}, 0.0, None),
    ("matrix, matrix valid", ([[1, 0], [0, 0]], PLUS), {}, 0.5, "Error: density matrix is invalid"),
    ("tuples and arrays", ((1, 0), np.array(PLUS, dtype=complex)), {}, 0.5, "Error: state vector or density matrix is invalid"),
]


@pytest.mark.parametrize("args, kwargs, value, invalid_msg", [c[1:] for c in SELECTION], ids=[c[0] for c in SELECTION])
def test_overload_selection(args, kwargs, value, invalid_msg):
    assert state_fidelity(*args, **kwargs) == pytest.approx(value, abs=1e-12)
    if invalid_msg is not None:
        first = np.asarray(args[0]) * 2
        with pytest.raises(RuntimeError, match=re.escape(invalid_msg)):
            state_fidelity(first.tolist(), *args[1:], **kwargs)


def test_fidelity_keywords_and_type_errors():
    assert state_fidelity(state1=[1, 0], state2=[0, 1]) == 0.0
    assert state_fidelity(matrix=PLUS, state=[1, 0]) == pytest.approx(0.5)
    assert state_fidelity(state=[1, 0], matrix=PLUS) == pytest.approx(0.5)
    assert state_fidelity([2, 0], [1, 0], validate=False) == 4.0
    for bad in [({1, 0}, [1, 0]), (["a", 0], [1, 0]), ([1, 0], [1, 0], "yes")]:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            state_fidelity(*bad)
    with pytest.raises(RuntimeError, match=re.escape("Error: density matrix dimension must be at least 2")):
        state_fidelity([[1, 0]], [1, 0, 0])
    with pytest.raises(RuntimeError, match=re.escape("Error: density matrix must be square")):
        state_fidelity([1, 0], [[1, 0], [0]])


def test_fidelity_docstring_lists_forms_in_order():
    doc = state_fidelity.__doc__
    heads = re.findall(r"^\d\. state_fidelity\((\w+): ", doc, flags=re.M)
    assert heads == ["matrix1", "matrix", "state", "state1"]


def hellinger_closed_form(p, q):
    keys = set(p) | set(q)
    bc = sum(math.sqrt(p.get(k, 0.0) * q.get(k, 0.0)) for k in keys)
    return math.sqrt(max(0.0, 1.0 - bc))


HELLINGER_CASES = [
    ({0: 0.5, 1: 0.5}, {0: 0.5, 1: 0.5}),
    ({0: 1.0}, {1: 1.0}),  # disjoint supports
    ({0: 1.0}, {0: 0.5, 1: 0.5}),
    ({0: 0.1, 3: 0.2, 7: 0.7}, {3: 0.6, 7: 0.3, 9: 0.1}),
]


@pytest.mark.parametrize("p, q", HELLINGER_CASES)
@pytest.mark.parametrize("keys", ["int", "str"])
def test_hellinger_against_closed_form(p, q, keys):
    if keys == "str":
        p = {format(k, "03b"): v for k, v in p.items()}
        q = {format(k, "03b"): v for k, v in q.items()}
    d = hellinger_closed_form(p, q)
    assert hellinger_distance(p, q) == pytest.approx(d, abs=1e-14)
    assert hellinger_fidelity(p, q) == pytest.approx((1 - d * d) ** 2, abs=1e-14)


def test_hellinger_errors():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        hellinger_distance({0: 1.0}, {"0": 1.0})
    with pytest.raises(TypeError):
        hellinger_distance([(0, 1.0)], {0: 1.0})
    q_sum = "\t<Problem> Here, the probability values'sum of q is not 1 using +- 1e-6 as tolerance \n"
    with pytest.raises(RuntimeError, match=re.escape(q_sum)):
        hellinger_fidelity({"a": 1.0}, {"a": 0.9})
    with pytest.raises(RuntimeError, match=re.escape("values'sum of p is not 1")):
        hellinger_distance({}, {})
    with pytest.raises(RuntimeError, match=re.escape("negative numbers in the first input")):
        hellinger_distance({0: 1.5, 1: -0.5}, {0: 2.0})


def test_kl_discrete():
    assert KL_divergence([0.5, 0.5], [0.25, 0.75]) == pytest.approx(0.5 * math.log(2) + 0.5 * math.log(2 / 3))
    assert KL_divergence([0.5, 0.5], [0.5, 0.5]) == 0.0
    assert KL_divergence(np.array([0.5, 0.5, 0.0]), (0.25, 0.25, 0.5)) == pytest.approx(math.log(2))
    assert KL_divergence([0.5, 0.5], [1.0, 0.0]) == math.inf
    msg = "\t<Problem> Here, the 1th probability value of p is negative\n"
    with pytest.raises(RuntimeError, match=re.escape(msg)):
        KL_divergence([1.5, -0.5], [0.5, 0.5])
    with pytest.raises(RuntimeError, match="q is shorter than p"):
        KL_divergence([0.5, 0.5], [1.0])


def gaussian(mu, sigma):
    return lambda x: math.exp(-0.5 * ((x - mu) / sigma) ** 2) / (sigma * math.sqrt(2 * math.pi))


def test_kl_continuous_gaussians_against_analytic():
    # Over [-12, 12] the tails weigh < 1e-20 and the left Riemann sum of this smooth integrand,
    # which vanishes at both ends, errs far below 1e-9 at dx = 1e-3.
    m1, s1, m2, s2 = 0.3, 0.8, -0.4, 1.3
    exact = math.log(s2 / s1) + (s1**2 + (m1 - m2) ** 2) / (2 * s2**2) - 0.5
    assert KL_divergence(gaussian(m1, s1), gaussian(m2, s2), -12.0, 12.0, 1e-3) == pytest.approx(exact, abs=1e-9)
    assert KL_divergence(p_pdf=gaussian(0, 1), q_pdf=gaussian(0, 1), x_start=-3.0, x_end=3.0, dx=0.01) == 0.0


def test_kl_continuous_calls_and_refusals():
    calls = []

    def f(x):
        calls.append(x)
        return 1.0

    assert KL_divergence(f, f, 1.0, 1.0) == 0.0 and calls == []
    KL_divergence(f, f, 0, 1)  # int bounds: second pass, default dx 1e-4
    assert len(calls) in (2 * 10000, 2 * 10001)
    assert calls[2] == pytest.approx(1e-4)

    with pytest.raises(RuntimeError, match="^bad function call$"):
        KL_divergence(None, None, 0.0, 1.0)
    assert KL_divergence(None, None, 1.0, 0.0) == 0.0
    with pytest.raises(RuntimeError, match="by probability density function q"):
        KL_divergence(f, lambda x: -1.0, 0.0, 1.0)
    for dx in [0.0, -0.5, math.nan]:
        with pytest.raises(ValueError, match="would not reach x_end"):
            KL_divergence(f, f, 0.0, 1.0, dx)
    with pytest.raises(ValueError, match="would not reach x_end"):
        KL_divergence(f, f, 0.0, math.inf)
    with pytest.raises(RuntimeError, match="value that is not finite by probability density function p"):
        KL_divergence(lambda x: math.nan, f, 0.0, 1.0, 0.1)

    class Boom(Exception):
        pass

    def boom(x):
        raise Boom("from the density")

    with pytest.raises(Boom, match="from the density"):
        KL_divergence(f, boom, 0.0, 1.0, 0.1)


def test_functions_are_registered_before_classes():
    names = [n for n in vars(selvang) if not n.startswith("__")]
    order = ["state_fidelity", "hellinger_distance", "hellinger_fidelity", "KL_divergence", "Matrix"]
    assert [n for n in names if n in order] == order
