"""An ORACLE reads its qubit list in the order given: the first listed qubit is the least
significant bit of its matrix's index, whatever the number of qubits. Every road a circuit
takes (small and fused runs, apply_circuit with and without the pre-pass, the states'
evolve, Unitary, matrix(True)) is checked against a dense reference that applies the matrix
by that definition."""
import numpy as np
import pytest

import pyzorvath.selvang as sv
from pyzorvath.core import CPUQVM, RZ, TOFFOLI, Oracle, QCircuit, QProg

X = np.array([[0, 1], [1, 0]], dtype=complex)


def random_unitary(dim, rng):
    q, r = np.linalg.qr(rng.normal(size=(dim, dim)) + 1j * rng.normal(size=(dim, dim)))
    return q * (np.diag(r) / abs(np.diag(r)))


def random_state(n, rng):
    psi = rng.normal(size=2**n) + 1j * rng.normal(size=2**n)
    return psi / np.linalg.norm(psi)


def apply_listed(states, n, u, targets, controls=()):
    """`u` applied to the state vectors in the columns of `states` (2^n rows): bit j of u's
    index is qubit targets[j]; where a control qubit is 0 nothing changes."""
    index = np.arange(2**n)
    sub = sum(((index >> t) & 1) << j for j, t in enumerate(targets))
    rest = index & ~sum(1 << t for t in targets)
    place = [sum(((r >> j) & 1) << t for j, t in enumerate(targets)) for r in range(len(u))]
    cmask = sum(1 << c for c in controls)
    active = (index & cmask) == cmask
    out = np.where(active[:, None], 0, states).astype(complex)
    for r in range(len(u)):
        np.add.at(out, rest[active] | place[r], u[r, sub[active]][:, None] * states[active])
    return out


# name, qubits of the state, targets as listed, controls, dagger, nested: the oracle alone in
# a circuit that is controlled and daggered as a whole (`controls` and `dagger` then apply to
# that circuit).
CASES = [
    ("sorted 3", 5, [0, 1, 2], [], False, False),
    ("sorted 4 spread", 7, [1, 3, 4, 6], [], False, False),
    ("unsorted 3", 5, [2, 1, 0], [], False, False),
    ("unsorted 3 spread", 6, [4, 0, 2], [], False, False),
    ("unsorted 4", 6, [3, 0, 5, 1], [], False, False),
    ("unsorted 5", 6, [4, 1, 3, 0, 2], [], False, False),
    ("sorted, controls", 5, [0, 2, 4], [1], False, False),
    ("unsorted, control", 5, [3, 0, 2], [1], False, False),
    ("unsorted, two controls", 7, [5, 1, 3, 0], [4, 2], False, False),
    ("unsorted, dagger", 5, [2, 0, 3], [], True, False),
    ("unsorted, control and dagger", 6, [1, 4, 0], [3, 5], True, False),
    ("sorted, nested", 5, [0, 1, 3], [2], True, True),
    ("unsorted, nested", 5, [3, 1, 0], [2], True, True),
    ("unsorted 4, nested", 6, [5, 0, 3, 1], [4], True, True),
]


def build(case, rng):
    """The circuit of the case over n qubits, and the matrix it applies by the definition
    (dagger taken). RZ(0) on the last qubit, the identity, makes the circuit span the state."""
    _, n, targets, controls, dagger, nested = case
    u = random_unitary(2 ** len(targets), rng)
    gate = Oracle(targets, u)
    if nested:
        circuit = (QCircuit() << gate).control(controls)
        if dagger:
            circuit = circuit.dagger()
    else:
        if controls:
            gate = gate.control(controls)
        if dagger:
            gate = gate.dagger()
        circuit = QCircuit() << gate
    return QCircuit() << circuit << RZ(n - 1, 0.0), (u.conj().T if dagger else u)


def run(prog, psi):
    qvm = CPUQVM()
    qvm.init_state(list(psi))
    qvm.run(QProg() << prog, 1)
    return np.array(qvm.final_state())


def apply_circuit(circuit, psi):
    qvm = CPUQVM()
    qvm.init_state(list(psi))
    return np.array(qvm.apply_circuit(circuit))


def state_vector_evolve(circuit, psi):
    return np.asarray(sv.StateVector(list(psi)).evolve(circuit).ndarray()).ravel()


ROADS = {"run": run, "apply_circuit": apply_circuit, "StateVector.evolve": state_vector_evolve}
IDS = [c[0] for c in CASES]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_state_roads(case, road, rng):
    _, n, targets, controls, _, _ = case
    circuit, u = build(case, rng)
    psi = random_state(n, rng)
    want = apply_listed(psi[:, None], n, u, targets, controls)[:, 0]
    np.testing.assert_allclose(ROADS[road](circuit, psi), want, rtol=0, atol=1e-12)


@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_unitary_and_density_matrix(case, rng):
    _, n, targets, controls, _, _ = case
    circuit, u = build(case, rng)
    want = apply_listed(np.eye(2**n), n, u, targets, controls)
    np.testing.assert_allclose(np.asarray(sv.Unitary(circuit).ndarray()), want, rtol=0, atol=1e-12)
    psi = random_state(n, rng)
    rho = np.outer(psi, psi.conj())
    got = np.asarray(sv.DensityMatrix(rho).evolve(circuit).ndarray())
    np.testing.assert_allclose(got, want @ rho @ want.conj().T, rtol=0, atol=1e-12)


@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_expanded_matrix(case, rng):
    """matrix(True) is over the sorted qubits, the lowest index least significant."""
    _, _, targets, controls, _, _ = case
    circuit, u = build(case, rng)
    gate = circuit.gate_operations()[0]
    rank = {q: i for i, q in enumerate(sorted(targets + controls))}
    k = len(rank)
    want = apply_listed(np.eye(2**k), k, u, [rank[t] for t in targets], [rank[c] for c in controls])
    np.testing.assert_allclose(np.array(gate.matrix(True)), want, rtol=0, atol=1e-15)


def rz_diagonal(theta):
    return np.diag([np.exp(-0.5j * theta), np.exp(0.5j * theta)])


@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_fused_run(case, rng):
    """Programs of 11 qubits and more are rewritten and fused before they run."""
    _, _, targets, controls, _, _ = case
    n = 11
    circuit, u = build(case, rng)
    psi = random_state(n, rng)
    got = run(QProg() << circuit << RZ(n - 1, 0.3), psi)
    want = apply_listed(apply_listed(psi[:, None], n, u, targets, controls), n, rz_diagonal(0.3), [n - 1])
    np.testing.assert_allclose(got, want[:, 0], rtol=0, atol=1e-11)


@pytest.mark.parametrize("case", [c for c in CASES if c[0].startswith(("sorted 3", "unsorted 5", "unsorted, control and",
                                                                       "unsorted, nested"))], ids=lambda c: c[0])
def test_fused_apply_circuit(case, rng):
    """18 qubits and more than 1000 gates: apply_circuit rewrites and fuses first."""
    _, _, targets, controls, _, _ = case
    n, fillers = 18, 1001
    circuit, u = build(case, rng)
    for _ in range(fillers):
        circuit << RZ(n - 1, 0.001)
    psi = random_state(n, rng)
    want = apply_listed(apply_listed(psi[:, None], n, u, targets, controls), n, rz_diagonal(0.001 * fillers), [n - 1])
    np.testing.assert_allclose(apply_circuit(circuit, psi), want[:, 0], rtol=0, atol=1e-11)


# TOFFOLI(c1, c2, t) listed in every order: X on t where both controls are 1.
@pytest.mark.parametrize("qubits", [[0, 1, 2], [2, 0, 1], [4, 0, 2], [1, 3, 0]])
@pytest.mark.parametrize("road", ROADS)
def test_toffoli_unsorted(qubits, road, rng):
    n = 5
    psi = random_state(n, rng)
    want = apply_listed(psi[:, None], n, X, [qubits[2]], qubits[:2])[:, 0]
    circuit = QCircuit() << TOFFOLI(*qubits) << RZ(n - 1, 0.0)
    np.testing.assert_allclose(ROADS[road](circuit, psi), want, rtol=0, atol=1e-12)
