import re
from functools import reduce

import numpy as np
import pytest

import pyzorvath.core as core

I2 = np.eye(2, dtype=complex)
X = np.array([[0, 1], [1, 0]], dtype=complex)
Y = np.array([[0, -1j], [1j, 0]])
Z = np.diag([1, -1]).astype(complex)
P0 = np.diag([1, 0]).astype(complex)
P1 = np.diag([0, 1]).astype(complex)


def rot(theta, pauli):
    return np.cos(theta / 2) * I2 - 1j * np.sin(theta / 2) * pauli


def u4(a, b, g, d):
    return np.exp(1j * a) * rot(b, Z) @ rot(g, Y) @ rot(d, Z)


# Textbook definitions: list of (coefficient, [operator per listed qubit]).
TEXTBOOK = {
    "H": (1, 0, lambda p: [(1, [(X + Z) / np.sqrt(2)])]),
    "RY": (1, 1, lambda p: [(1, [rot(p[0], Y)])]),
    "U3": (1, 3, lambda p: [(np.exp(0.5j * (p[1] + p[2])), [rot(p[1], Z) @ rot(p[0], Y) @ rot(p[2], Z)])]),
    "CNOT": (2, 0, lambda p: [(1, [P0, I2]), (1, [P1, X])]),
    "CU": (2, 4, lambda p: [(1, [P0, I2]), (1, [P1, u4(*p)])]),
    "RZX": (2, 1, lambda p: [(np.cos(p[0] / 2), [I2, I2]), (-1j * np.sin(p[0] / 2), [Z, X])]),
    "ISWAP": (2, 0, lambda p: [(0.5, [I2, I2]), (0.5, [Z, Z]), (0.5j, [X, X]), (0.5j, [Y, Y])]),
    "TOFFOLI": (3, 0, lambda p: [(1, [I2, I2, I2]), (-1, [P1, P1, I2]), (1, [P1, P1, X])]),
}


def place(terms, n, positions):
    """Sum of Kronecker products; position 0 is the least significant bit."""
    out = np.zeros((2**n, 2**n), dtype=complex)
    for coef, ops in terms:
        at = dict(zip(positions, ops))
        out += coef * reduce(np.kron, [at.get(p, I2) for p in reversed(range(n))])
    return out


def expanded_reference(terms, targets, controls, dagger):
    qubits = sorted(targets + controls)
    n = len(qubits)
    gate = place(terms, n, [qubits.index(q) for q in targets])
    mask = place([(1, [P1] * len(controls))], n, [qubits.index(q) for q in controls])
    full = np.eye(2**n) - mask + mask @ gate
    return full.conj().T if dagger else full


@pytest.mark.parametrize("name", sorted(TEXTBOOK))
@pytest.mark.parametrize("seed", range(4))
def test_expanded_matrix_matches_numpy_reference(name, seed):
    rng = np.random.default_rng(seed)
    nq, npar, definition = TEXTBOOK[name]
    qubits = [int(q) for q in rng.permutation(6)[: nq + seed % 3]]
    targets, controls = qubits[:nq], qubits[nq:]
    params = list(rng.uniform(-np.pi, np.pi, npar))
    gate = getattr(core, name)(*targets, *params)
    if controls:
        gate = gate.control(controls)
    dagger = seed % 2 == 1
    if dagger:
        gate = gate.dagger()
    expected = expanded_reference(definition(params), targets, controls, dagger)
    np.testing.assert_allclose(gate.matrix(), expected, atol=1e-12)
    np.testing.assert_allclose(gate.matrix(expanded=True), expected, atol=1e-12)


def test_stored_form_and_oracle():
    cnot_high = np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]], dtype=complex)
    np.testing.assert_array_equal(core.CNOT(0, 1).matrix(expanded=False), cnot_high)
    np.testing.assert_array_equal(core.CNOT(0, 1).matrix(False), cnot_high)
    np.testing.assert_array_equal(core.CNOT(1, 0).matrix(), cnot_high)
    rng = np.random.default_rng(3)
    a = rng.normal(size=(4, 4)) + 1j * rng.normal(size=(4, 4))
    u, _ = np.linalg.qr(a)
    # Two targets are stored with the first listed qubit as the least significant bit.
    np.testing.assert_allclose(core.Oracle([2, 5], u).matrix(), u, atol=1e-15)
    swap = np.eye(4)[[0, 2, 1, 3]]
    np.testing.assert_allclose(core.Oracle([5, 2], u).matrix(), swap @ u @ swap, atol=1e-15)
    np.testing.assert_allclose(core.Oracle([5, 2], u).matrix(False), u, atol=1e-15)
    np.testing.assert_array_equal(core.ECHO(3).matrix(), np.eye(2))


def test_matrix_errors(capfd):
    with pytest.raises(RuntimeError, match=re.escape("QGate::matrix() error gate identifier.")):
        core.BARRIER([0, 1]).matrix()
    with pytest.raises(RuntimeError, match=re.escape("QGate::matrix() error gate identifier : 55")):
        core.BARRIER([0, 1]).matrix(expanded=False)
    err = capfd.readouterr().err
    assert "Zorvath::QGate::matrix_expanded QGate::matrix() error gate identifier." in err
    assert "Zorvath::QGate::matrix_not_expanded QGate::matrix() error gate identifier : 55" in err
