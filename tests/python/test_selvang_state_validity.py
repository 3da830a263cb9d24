"""selvang: validity of density matrices against NumPy's eigenvalues, non-finite entries,
amplitudes at the edges of the double range, and verdicts of states built by channels.

The reference verdict is the definition: every entry finite, |Re tr - 1| < 1e-4,
|Im tr| < 1e-4 and every eigenvalue (numpy.linalg.eigvals, no Hermitian assumption) with a
real part of at least -1e-8. Cases keep their eigenvalues far from that floor compared with
rounding, so any correct method gives the same verdict.
"""
import re
import sys

import numpy as np
import pytest

from pyzorvath.selvang import DensityMatrix, Kraus, StateVector, state_fidelity

INVALID = "\nError:\n\t<Code Pos> DensityMatrix  DensityMatrix::DensityMatrix\n\t<Problem> The density matrix is invalid\n"


def reference_valid(m):
    m = np.asarray(m, dtype=complex)
    if not np.all(np.isfinite(m)):
        return False
    t = np.trace(m)
    if not (abs(t.real - 1) < 1e-4 and abs(t.imag) < 1e-4):
        return False
    return bool(np.min(np.linalg.eigvals(m).real) >= -1e-8)


def haar_unitary(rng, d):
    z = (rng.normal(size=(d, d)) + 1j * rng.normal(size=(d, d))) / np.sqrt(2)
    q, r = np.linalg.qr(z)
    return q * (np.diag(r) / abs(np.diag(r)))


def with_spectrum(rng, values):
    """U diag(values) U^dagger for a Haar-random U: Hermitian to rounding."""
    u = haar_unitary(rng, len(values))
    return (u * np.asarray(values)) @ u.conj().T


def spectrum(rng, d, rank, lowest=None):
    """Non-negative eigenvalues summing to 1 (rank of them non-zero); with `lowest`, the
    smallest is that value and the others still sum to 1 - lowest."""
    v = np.zeros(d)
    v[:rank] = rng.uniform(0.1, 1.0, size=rank)
    v /= v.sum()
    if lowest is not None:
        v[-1] = lowest
        v[:-1] *= (1 - lowest) / v[:-1].sum()
    return v


def upper_triangular(rng, diag):
    """Eigenvalues `diag`, far from Hermitian (random entries above the diagonal)."""
    d = len(diag)
    m = np.triu(rng.normal(size=(d, d)) + 1j * rng.normal(size=(d, d)), 1)
    return m + np.diag(diag)


def similar(rng, diag):
    """S diag S^-1: a non-normal matrix with the eigenvalues `diag`."""
    d = len(diag)
    s = np.eye(d) + 0.3 * (rng.normal(size=(d, d)) + 1j * rng.normal(size=(d, d))) / np.sqrt(d)
    return s @ np.diag(diag) @ np.linalg.inv(s)


# name: (maker(rng, side), the reference verdict).
FAMILIES = {
    "full_rank": (lambda rng, d: with_spectrum(rng, spectrum(rng, d, d)), True),
    "rank_one": (lambda rng, d: with_spectrum(rng, spectrum(rng, d, 1)), True),
    "rank_half": (lambda rng, d: with_spectrum(rng, spectrum(rng, d, max(1, d // 2))), True),
    "lowest_minus_1e-9": (lambda rng, d: with_spectrum(rng, spectrum(rng, d, d - 1, lowest=-1e-9)), True),
    "lowest_minus_1e-7": (lambda rng, d: with_spectrum(rng, spectrum(rng, d, d - 1, lowest=-1e-7)), False),
    "lowest_minus_0.1": (lambda rng, d: with_spectrum(rng, spectrum(rng, d, d - 1, lowest=-0.1)), False),
    # Hermitian but for 1e-13 above the diagonal.
    "nearly_hermitian": (lambda rng, d: with_spectrum(rng, spectrum(rng, d, d - 1))
                         + 1e-13 * np.triu(np.ones((d, d)), 1), True),
    "nearly_hermitian_negative": (lambda rng, d: with_spectrum(rng, spectrum(rng, d, d - 1, lowest=-0.01))
                                  + 1e-13 * np.triu(np.ones((d, d)), 1), False),
    "triangular": (lambda rng, d: upper_triangular(rng, spectrum(rng, d, max(1, d // 2))), True),
    "triangular_negative": (lambda rng, d: upper_triangular(rng, spectrum(rng, d, d - 1, lowest=-1e-7)), False),
    "non_normal": (lambda rng, d: similar(rng, spectrum(rng, d, d - 1)), True),
    "non_normal_negative": (lambda rng, d: similar(rng, spectrum(rng, d, d - 1, lowest=-1e-3)), False),
}


@pytest.mark.parametrize("family", sorted(FAMILIES))
@pytest.mark.parametrize("qubits", [1, 2, 3, 6])
def test_validity_agrees_with_numpy_eigenvalues(rng, family, qubits):
    make, expected = FAMILIES[family]
    for _ in range(3):
        m = make(rng, 2**qubits)
        assert reference_valid(m) == expected
        forms = [m] + ([m.tolist()] if qubits <= 3 else [])
        for data in forms:
            if expected:
                assert DensityMatrix(data).is_valid()
            else:
                with pytest.raises(RuntimeError, match=re.escape(INVALID)):
                    DensityMatrix(data)


# Hermitian families at sizes that the factorisation takes in several blocks of columns: a
# negative eigenvalue spread over every block shows only through the updates between blocks.
@pytest.mark.parametrize("family", ["full_rank", "rank_half", "lowest_minus_1e-9", "lowest_minus_1e-7",
                                    "nearly_hermitian_negative"])
@pytest.mark.parametrize("qubits", [8, 9])
def test_validity_of_large_hermitian_matrices_agrees_with_numpy(rng, family, qubits):
    make, expected = FAMILIES[family]
    m = make(rng, 2**qubits)
    assert reference_valid(m) == expected
    if expected:
        assert DensityMatrix(m).is_valid()
    else:
        with pytest.raises(RuntimeError, match=re.escape(INVALID)):
            DensityMatrix(m)


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize(
    "pos, value",
    [((0, 1), NAN), ((0, 1), INF), ((1, 0), -INF), ((0, 1), complex(0, INF)), ((1, 0), complex(NAN, 0)),
     ((1, 1), complex(0.5, NAN))],
)
def test_non_finite_entries_are_invalid(pos, value):
    rows = [[0.5, 0], [0, 0.5]]
    rows[pos[0]][pos[1]] = value
    assert not reference_valid(rows)
    for data in (rows, np.array(rows, dtype=complex)):
        with pytest.raises(RuntimeError, match=re.escape(INVALID)):
            DensityMatrix(data)


@pytest.mark.parametrize("scale", [1e200, 1e-200, 1e-160, 1e300, 1e-300, 1e307])
def test_extreme_amplitudes_normalise(rng, scale):
    v = rng.normal(size=8) + 1j * rng.normal(size=8)
    want = v / np.linalg.norm(v)
    for data in ((v * scale).tolist(), v * scale, {i: complex(a) for i, a in enumerate(v * scale)}):
        s = StateVector(data)
        np.testing.assert_allclose(s.ndarray(), want, rtol=0, atol=1e-15)
        assert s.is_valid()


def test_amplitudes_whose_norm_exceeds_the_largest_double():
    big = sys.float_info.max
    s = StateVector([big, -big, 0])
    np.testing.assert_allclose(s.ndarray(), [0.5**0.5, -(0.5**0.5), 0, 0], rtol=0, atol=1e-15)


@pytest.mark.parametrize("n", [0, 1, 4, 9])
def test_density_matrix_by_qubit_count(n):
    rho = DensityMatrix(n)
    want = np.zeros((2**n, 2**n), dtype=complex)
    want[0, 0] = 1
    np.testing.assert_array_equal(rho.ndarray(), want)
    assert rho.is_valid() and reference_valid(want)


@pytest.mark.parametrize("scale, valid", [(1.0, True), (2.0, False), (0.5, False)])
def test_states_made_by_channels_are_judged_on_their_matrix(scale, valid):
    # The result is built on a state by qubit count and then given the evolved matrix: its
    # verdict comes from that matrix.
    out = Kraus([scale * np.eye(2)]).evolve(DensityMatrix(1))
    assert reference_valid(out.ndarray()) == valid
    assert out.is_valid() == valid


@pytest.mark.parametrize(
    "rho, valid",
    [([[0.5, 1e200], [0, 0.5]], False),  # far from Hermitian; both squared norms overflow
     ([[0.5, 1e-200], [0, 0.5]], True),  # Hermitian within 1e-8 of its norm
     ([[0.5, 1e-8], [0, 0.5]], False),  # sqrt(2) 1e-8 above 1e-8 ||rho||
     ([[0.5, 1e-200j], [1e-200j, 0.5]], True)],
)
def test_fidelity_hermitian_test_with_extreme_entries(rho, valid):
    m = np.array(rho, dtype=complex)
    # The definition: ||m - m^dagger|| <= 1e-8 ||m|| (Frobenius), in long double.
    d = np.array(m - m.conj().T, dtype=np.clongdouble)
    hermitian = np.sqrt(np.sum(np.abs(d) ** 2)) <= 1e-8 * np.sqrt(np.sum(np.abs(m.astype(np.clongdouble)) ** 2))
    assert hermitian == valid
    if valid:
        assert state_fidelity(rho, [[1, 0], [0, 0]]) == pytest.approx(np.real(m[0, 0]), abs=1e-12)
        assert state_fidelity([1, 0], rho) == pytest.approx(np.real(m[0, 0]), abs=1e-12)
    else:
        with pytest.raises(RuntimeError, match=re.escape("Error: density matrix is invalid")):
            state_fidelity(rho, [[1, 0], [0, 0]])
        with pytest.raises(RuntimeError, match=re.escape("Error: state vector or density matrix is invalid")):
            state_fidelity([1, 0], rho)
