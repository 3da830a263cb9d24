"""Programs of 11 or more qubits are transpiled and fused before they run. The state that
comes out must be the state the program gives, global phase included: every gate type with
0-3 controls in every qubit order (24 of the 120 orders of five qubits unless
ZV_FULL_PREPASS_SWEEP=1), daggered or not, and oracles of permutations, diagonals and random
unitaries on 1-5 qubits, against a dense NumPy reference built from textbook matrices."""
import itertools
import os
import string
from functools import reduce

import numpy as np
import pytest

import pyzorvath.core as core
from pyzorvath.core import CPUQVM, QCircuit, QProg

TOL = 1e-10

I2 = np.eye(2, dtype=complex)
X = np.array([[0, 1], [1, 0]], dtype=complex)
Y = np.array([[0, -1j], [1j, 0]])
Z = np.diag([1, -1]).astype(complex)
H = np.array([[1, 1], [1, -1]]) / np.sqrt(2)
P0 = np.diag([1, 0]).astype(complex)
P1 = np.diag([0, 1]).astype(complex)


def rot(theta, pauli):
    return np.cos(theta / 2) * I2 - 1j * np.sin(theta / 2) * pauli


def phase(theta):
    return np.diag([1, np.exp(1j * theta)])


def u3(t, p, l):
    return np.exp(0.5j * (p + l)) * rot(p, Z) @ rot(t, Y) @ rot(l, Z)


def u4(a, b, g, d):
    return np.exp(1j * a) * rot(b, Z) @ rot(g, Y) @ rot(d, Z)


def two(theta, pauli_a, pauli_b):
    return [(np.cos(theta / 2), [I2, I2]), (-1j * np.sin(theta / 2), [pauli_a, pauli_b])]


def sqiswap():
    r = 1 / np.sqrt(2)
    return [(0.5 * (1 + r), [I2, I2]), (0.5 * (1 - r), [Z, Z]), (0.5j * r, [X, X]), (0.5j * r, [Y, Y])]


# Every unitary type of the vocabulary: (targets, angles, terms). The terms are a sum of
# Kronecker products, one operator per target in the order the factory takes them.
VOCABULARY = {
    "I": (1, 0, lambda p: [(1, [I2])]),
    "X": (1, 0, lambda p: [(1, [X])]),
    "Y": (1, 0, lambda p: [(1, [Y])]),
    "Z": (1, 0, lambda p: [(1, [Z])]),
    "X1": (1, 0, lambda p: [(1, [rot(np.pi / 2, X)])]),
    "Y1": (1, 0, lambda p: [(1, [rot(np.pi / 2, Y)])]),
    "Z1": (1, 0, lambda p: [(1, [rot(np.pi / 2, Z)])]),
    "H": (1, 0, lambda p: [(1, [H])]),
    "T": (1, 0, lambda p: [(1, [phase(np.pi / 4)])]),
    "S": (1, 0, lambda p: [(1, [phase(np.pi / 2)])]),
    "P": (1, 1, lambda p: [(1, [phase(p[0])])]),
    "RX": (1, 1, lambda p: [(1, [rot(p[0], X)])]),
    "RY": (1, 1, lambda p: [(1, [rot(p[0], Y)])]),
    "RZ": (1, 1, lambda p: [(1, [rot(p[0], Z)])]),
    "RPHI": (1, 2, lambda p: [(1, [rot(p[0], np.cos(p[1]) * X + np.sin(p[1]) * Y)])]),
    "U1": (1, 1, lambda p: [(1, [phase(p[0])])]),
    "U2": (1, 2, lambda p: [(1, [u3(np.pi / 2, p[0], p[1])])]),
    "U3": (1, 3, lambda p: [(1, [u3(*p)])]),
    "U4": (1, 4, lambda p: [(1, [u4(*p)])]),
    "CNOT": (2, 0, lambda p: [(1, [P0, I2]), (1, [P1, X])]),
    "CZ": (2, 0, lambda p: [(1, [P0, I2]), (1, [P1, Z])]),
    "CU": (2, 4, lambda p: [(1, [P0, I2]), (1, [P1, u4(*p)])]),
    "CP": (2, 1, lambda p: [(1, [P0, I2]), (1, [P1, phase(p[0])])]),
    "MS": (2, 0, lambda p: two(np.pi / 2, X, X)),
    "RXX": (2, 1, lambda p: two(p[0], X, X)),
    "RYY": (2, 1, lambda p: two(p[0], Y, Y)),
    "RZZ": (2, 1, lambda p: two(p[0], Z, Z)),
    "RZX": (2, 1, lambda p: two(p[0], Z, X)),
    "ISWAP": (2, 0, lambda p: [(0.5, [I2, I2]), (0.5, [Z, Z]), (0.5j, [X, X]), (0.5j, [Y, Y])]),
    "SQISWAP": (2, 0, lambda p: sqiswap()),
    "SWAP": (2, 0, lambda p: [(0.5, [I2, I2]), (0.5, [X, X]), (0.5, [Y, Y]), (0.5, [Z, Z])]),
    "TOFFOLI": (3, 0, lambda p: [(1, [I2, I2, I2]), (-1, [P1, P1, I2]), (1, [P1, P1, X])]),
}


def on_targets(terms):
    """The matrix of the terms; bit j of its index is target j."""
    return sum(c * reduce(np.kron, ops[::-1]) for c, ops in terms)


def controlled(matrix, controls):
    """`matrix` on the low bits, applied where every one of `controls` further bits is 1."""
    dim = matrix.shape[0]
    mask = np.zeros((2**controls, 2**controls))
    mask[-1, -1] = 1
    return np.eye(dim * 2**controls) + np.kron(mask, matrix - np.eye(dim))


def apply_on(state, matrix, qubits, n):
    """`matrix` (bit j of its index is qubits[j]) applied to an n-qubit state vector. Plain
    einsum: no BLAS call, whose spinning threads would compete with the transpiler's."""
    m = len(qubits)
    letters = string.ascii_letters
    axes = [n - 1 - q for q in reversed(qubits)]  # state axis of matrix axis i and m + i
    result = list(letters[:n])
    for i, a in enumerate(axes):
        result[a] = letters[n + i]
    spec = f"{letters[n:n + m]}{''.join(letters[a] for a in axes)},{letters[:n]}->{''.join(result)}"
    return np.einsum(spec, matrix.reshape((2,) * (2 * m)), state.reshape((2,) * n)).reshape(-1)


def random_state(n, seed):
    rng = np.random.default_rng(seed)
    v = rng.normal(size=2**n) + 1j * rng.normal(size=2**n)
    return v / np.linalg.norm(v)


def run_with_prepass(gate, psi, n):
    """The final state of a run of `gate` from `psi` over n >= 11 qubits (so with the pre-pass)."""
    qvm = CPUQVM()
    qvm.init_state(psi)
    qvm.run(QProg() << gate << core.I(n - 1), 1)
    return qvm.final_state()


# Every order of up to 3 qubits runs plain and daggered; of 4 qubits every order runs once,
# daggered on every other one; of 5 qubits a seeded choice of 24 orders likewise.
# ZV_FULL_PREPASS_SWEEP=1 runs every order plain and daggered (about five times longer).
FULL = os.environ.get("ZV_FULL_PREPASS_SWEEP") == "1"


def orders_and_daggers(qubits, rng):
    orders = list(itertools.permutations(qubits))
    if FULL or len(qubits) <= 3:
        return [(o, d) for o in orders for d in (False, True)]
    if len(orders) > 24:
        orders = [orders[i] for i in sorted(rng.choice(len(orders), size=24, replace=False))]
    return [(o, i % 2 == 1) for i, o in enumerate(orders)]


def sweep(make, target_matrix, targets, controls, seed):
    """Runs the gate in the orders above of a qubit set spread over 11 or 12 qubits;
    returns the worst difference and the cases over the tolerance. make(targets) builds
    the gate; target_matrix(targets) gives its reference over the targets and the qubit of
    each bit of that matrix's index."""
    rng = np.random.default_rng(seed)
    n = 11 + seed % 2
    psi = random_state(n, seed)
    chosen = sorted(int(q) for q in rng.choice(n, size=targets + controls, replace=False))
    worst, failures = 0.0, []
    for order, dagger in orders_and_daggers(chosen, rng):
        t, c = list(order[:targets]), list(order[targets:])
        gate = make(t)
        if c:
            gate = gate.control(c)
        if dagger:
            gate = gate.dagger()
        matrix, bits = target_matrix(t)
        full = controlled(matrix, len(c))
        if dagger:
            full = full.conj().T
        want = apply_on(psi, full, bits + c, n)
        diff = np.max(np.abs(run_with_prepass(gate, psi, n) - want))
        worst = max(worst, diff)
        if diff > TOL:
            failures.append((t, c, dagger, float(diff)))
    return worst, failures


def angles(count, seed):
    return [float(a) for a in np.random.default_rng(seed).uniform(-np.pi, np.pi, count)]


@pytest.mark.parametrize("controls", [0, 1, 2, 3])
@pytest.mark.parametrize("name", sorted(VOCABULARY))
def test_every_gate_type_keeps_its_phase(name, controls):
    targets, count, terms = VOCABULARY[name]
    if targets + controls > 5:
        pytest.skip("gates of more than 5 qubits skip the pre-pass")
    seed = 1000 * controls + sorted(VOCABULARY).index(name)
    params = angles(count, seed)
    factory = getattr(core, name)
    matrix = on_targets(terms(params))
    worst, failures = sweep(lambda t: factory(*t, *params), lambda t: (matrix, t), targets, controls, seed)
    assert not failures, f"worst {worst:.3g}; {len(failures)} failing orders, e.g. {failures[:4]}"


def permutation_matrix(perm):
    m = np.zeros((len(perm), len(perm)), dtype=complex)
    m[perm, np.arange(len(perm))] = 1
    return m


def oracle_matrix(kind, k, seed):
    rng = np.random.default_rng(seed)
    dim = 2**k
    if kind == "toffoli":  # the highest bit flips when all the others are 1
        perm = np.arange(dim)
        perm[[dim // 2 - 1, dim - 1]] = perm[[dim - 1, dim // 2 - 1]]
        return permutation_matrix(perm)
    if kind == "permutation":
        return permutation_matrix(rng.permutation(dim))
    if kind == "diagonal":
        return np.diag(np.exp(1j * rng.uniform(-np.pi, np.pi, dim)))
    q, r = np.linalg.qr(rng.normal(size=(dim, dim)) + 1j * rng.normal(size=(dim, dim)))
    return q * (np.diag(r) / np.abs(np.diag(r)))


ORACLE_CASES = [(kind, k, c) for kind in ("toffoli", "permutation", "diagonal", "random") for k in range(1, 6)
                for c in range(0, 4) if k + c <= 5 and (kind != "toffoli" or k >= 2)]


@pytest.mark.parametrize("kind,targets,controls", ORACLE_CASES)
def test_oracles_keep_their_phase(kind, targets, controls):
    seed = 97 * targets + 13 * controls + len(kind)
    u = oracle_matrix(kind, targets, seed)
    # The oracle's matrix reads its targets in the order listed, the first the low bit.
    worst, failures = sweep(lambda t: core.Oracle(t, u), lambda t: (u, list(t)), targets, controls, seed)
    assert not failures, f"worst {worst:.3g}; {len(failures)} failing orders, e.g. {failures[:4]}"


def test_controlled_toffoli_from_the_zero_state():
    qvm = CPUQVM()
    qvm.run(QProg() << core.TOFFOLI(0, 1, 3).control([2]) << core.I(10), 1)
    want = np.zeros(2**11, dtype=complex)
    want[0] = 1
    np.testing.assert_allclose(qvm.final_state(), want, rtol=0, atol=TOL)


def test_large_circuit_application_keeps_the_phase():
    # 18 qubits and more than 1000 gates: apply_circuit transpiles and fuses first. The
    # rotations after the controlled Toffoli commute, so the reference adds their angles.
    n = 18
    psi = random_state(n, 5)
    rng = np.random.default_rng(6)
    circuit = QCircuit() << core.TOFFOLI(0, 1, 3).control([2])
    want = apply_on(psi, controlled(on_targets(VOCABULARY["TOFFOLI"][2]([])), 1), [0, 1, 3, 2], n)
    total = np.zeros(n)
    for _ in range(1000):
        q, theta = int(rng.integers(n)), float(rng.uniform(-np.pi, np.pi))
        circuit << core.RZ(q, theta)
        total[q] += theta
    for q in range(n):
        want = apply_on(want, rot(total[q], Z), [q], n)
    qvm = CPUQVM()
    qvm.init_state(psi)
    np.testing.assert_allclose(qvm.apply_circuit(circuit), want, rtol=0, atol=TOL)
