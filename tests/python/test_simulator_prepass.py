"""CPUQVM runs of 11 qubits and more, and circuit applications of 18 qubits and more than
1000 gates, go through the transpiler and block fusion first; the final state must be the
one a dense NumPy reference gives, global phase included."""
import math
import os
import subprocess
import sys

import numpy as np
import pytest

from dense_reference import apply_gate
from pyzorvath.core import (CNOT, CPUQVM, CZ, P0, P1, P11, RX, RY, RZ, TOFFOLI, U1, U4, H, I, Oracle, QCircuit, QProg, T,
                            X, Z, measure)


def run_state(gates, psi=None, shots=1, measured=True):
    """The final state of CPUQVM.run of `gates` (then a measurement of qubit 0 when `measured`)
    from `psi`, or from |0...0> when None."""
    prog = QProg()
    for g in gates:
        prog << g
    if measured:
        prog << measure(0, 0)
    qvm = CPUQVM()
    if psi is not None:
        qvm.init_state(list(psi))
    qvm.run(prog, shots)
    return np.array(qvm.final_state())


def test_large_run_matches_dense_reference(rng):
    n = 12
    gates = []
    for layer in range(3):
        for q in range(n):
            gates += [RY(q, float(rng.uniform(-3, 3))), RZ(q, float(rng.uniform(-3, 3)))]
        for q in range(layer % 2, n - 1, 2):
            gates += [CNOT(q, q + 1), CNOT(q, q + 1), CNOT(q + 1, q)]
        a, b, c, d = (int(x) for x in rng.choice(n, 4, replace=False))
        gates += [X(a).control([b, c]), RX(d, float(rng.uniform(-3, 3))).control([a, b, c]), H(d)]
    got = run_state(gates)

    want = np.zeros(2**n, dtype=complex)
    want[0] = 1
    for g in gates:
        want = apply_gate(want, g, n)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-10)


def reference(gates, n, state=None):
    if state is None:
        state = np.zeros(2**n, dtype=complex)
        state[0] = 1
    for g in gates:
        state = apply_gate(state, g, n)
    return state


def phase_gates(n, rng):
    """Blocks equal to a global phase, alone on the qubit pairs (0, 1) and (2, 3), so that
    their resynthesis leaves no gate (CNOT RZ(2 pi) CNOT is -1); rotations, controlled and
    diagonal gates on the other qubits."""
    gates = [CNOT(0, 1), RZ(1, 2 * math.pi), CNOT(0, 1)]
    gates += [CNOT(2, 3), U4(3, float(rng.uniform(-3, 3)), 0, 0, 0), CNOT(3, 2), CNOT(3, 2), CNOT(2, 3)]
    gates += [H(q) for q in range(4, n)]
    for q in range(4, n - 1):
        gates += [CZ(q, q + 1), U1(q, float(rng.uniform(-3, 3))), CZ(q, q + 1), RZ(q, float(rng.uniform(-3, 3)))]
        gates += [RY(q + 1, float(rng.uniform(-3, 3))), CNOT(q + 1, q), RX(q, float(rng.uniform(-3, 3)))]
    a, b, c = (int(x) for x in rng.choice(range(4, n), 3, replace=False))
    gates += [X(a).control([b, c]), RZ(a, float(rng.uniform(-3, 3))).control([b])]
    return gates


@pytest.mark.parametrize("n", [10, 11, 12])
def test_run_keeps_the_global_phase(n, rng):
    # 10 qubits run gate by gate, 11 and 12 through the pre-pass: the same amplitudes.
    gates = phase_gates(n, rng)
    np.testing.assert_allclose(run_state(gates), reference(gates, n), rtol=0, atol=1e-10)


def test_run_of_cnot_rz_2pi_cnot_gives_minus_one():
    for n in (10, 11, 12):
        prog = QProg() << CNOT(0, 1) << RZ(1, 2 * math.pi) << CNOT(0, 1) << H(n - 1) << H(n - 1) << measure(0, 0)
        qvm = CPUQVM()
        qvm.run(prog, 1)
        assert abs(qvm.final_state()[0] - (-1)) < 1e-12, n


def random_state(n, rng):
    psi = rng.normal(size=2**n) + 1j * rng.normal(size=2**n)
    return psi / np.linalg.norm(psi)


def fillers(n, count, first=0):
    """`count` RZ gates spread over the qubits from `first` on (they make a circuit long
    enough for the pre-pass), and their dense effect as one RZ per qubit."""
    qubits = range(first, n)
    gates = [RZ(qubits[i % len(qubits)], 0.001 * (i + 1)) for i in range(count)]
    totals = dict.fromkeys(qubits, 0.0)
    for i in range(count):
        totals[qubits[i % len(qubits)]] += 0.001 * (i + 1)
    return gates, [RZ(q, a) for q, a in totals.items()]


def apply_on(n, gates, state):
    circuit = QCircuit()
    for g in gates:
        circuit << g
    qvm = CPUQVM()
    qvm.init_state(list(state))
    return np.array(qvm.apply_circuit(circuit))


def test_apply_circuit_keeps_the_global_phase_at_18_qubits(rng):
    n = 18
    gates = phase_gates(n, rng)
    fill, fill_reference = fillers(n, 1001, first=4)  # the phase blocks stay alone
    psi = random_state(n, rng)
    got = apply_on(n, gates + fill, psi)
    np.testing.assert_allclose(got, reference(gates + fill_reference, n, psi), rtol=0, atol=1e-10)


PROJECTOR_CASES = {
    # H H CNOT CNOT P0: the CNOT pair is the identity and P0 halves the norm.
    "p0_after_identity_block": lambda a, b: [H(a), H(b), CNOT(a, b), CNOT(a, b), P0(b)],
    "p1_inside_block": lambda a, b: [H(a), CNOT(a, b), P1(b), CNOT(a, b), RY(b, 0.7), CNOT(b, a)],
    "p0_between_blocks": lambda a, b: [H(a), CNOT(a, b), RZ(b, 2 * math.pi), CNOT(a, b), P0(a), H(a), CZ(a, b),
                                       CZ(a, b)],
}


def test_apply_circuit_with_projectors_at_18_qubits():
    # Every case at once, on its own pair of qubits.
    n = 18
    gates = []
    for i, case in enumerate(sorted(PROJECTOR_CASES)):
        gates += PROJECTOR_CASES[case](3 * i, 3 * i + 1)
    fill, fill_reference = fillers(n, 1000)
    psi = np.zeros(2**n, dtype=complex)
    psi[0] = 1
    got = apply_on(n, gates + fill, psi)
    np.testing.assert_allclose(got, reference(gates + fill_reference, n, psi), rtol=0, atol=1e-10)


@pytest.mark.parametrize("case", sorted(PROJECTOR_CASES))
@pytest.mark.parametrize("n", [10, 11, 12])
def test_run_with_projectors(case, n):
    gates = PROJECTOR_CASES[case](0, 1) + [H(n - 1), CNOT(n - 1, n - 2), CNOT(n - 1, n - 2)]
    prog = QProg()
    for g in gates:
        prog << g
    qvm = CPUQVM()
    qvm.run(prog, 1)
    np.testing.assert_allclose(qvm.final_state(), reference(gates, n), rtol=0, atol=1e-10)


RANDOM_LAYER_GATES = {"H": lambda q, a: H(q), "T": lambda q, a: T(q), "RX": RX, "RY": RY, "RZ": RZ}


def random_layers(n, depth, seed):
    """Layers of H/T/RX/RY/RZ on every qubit, then CNOT or CZ on a random pairing."""
    rng = np.random.default_rng(seed)
    gates = []
    for _ in range(depth):
        for q in range(n):
            kind = sorted(RANDOM_LAYER_GATES)[rng.integers(5)]
            gates.append(RANDOM_LAYER_GATES[kind](q, float(rng.uniform(-math.pi, math.pi))))
        perm = rng.permutation(n)
        for i in range(0, n - 1, 2):
            a, b = int(perm[i]), int(perm[i + 1])
            gates.append(CNOT(a, b) if rng.integers(2) else CZ(a, b))
    return gates


RUN_IN_CHILD = """
import sys
import numpy as np
sys.path.insert(0, {here!r})
from test_simulator_prepass import random_layers
from pyzorvath.core import CPUQVM, QProg
prog = QProg()
for g in random_layers({n}, {depth}, {seed}):
    prog << g
qvm = CPUQVM()
qvm.run(prog, 1)
np.save({out!r}, np.array(qvm.final_state()))
"""


@pytest.mark.parametrize("threads", [1, 4])
def test_large_random_circuit_run_matches_dense_reference(threads, tmp_path):
    # The fused blocks of a 16-qubit run go to the state in sweeps of several blocks, tile by
    # tile; with 4 threads the tiles are smaller than the state. Run in a child process, so
    # that the thread count is fixed and a fault cannot take the test process down.
    n, depth, seed = 16, 12, 5
    out = tmp_path / "state.npy"
    code = RUN_IN_CHILD.format(here=os.path.dirname(__file__), n=n, depth=depth, seed=seed, out=str(out))
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    subprocess.run([sys.executable, "-c", code], env=env, check=True, timeout=120)
    got = np.load(out)
    np.testing.assert_allclose(got, reference(random_layers(n, depth, seed), n), rtol=0, atol=1e-10)


# Textbook matrices and controlled application for the wide-gate circuits below: independent
# of the gates' own matrices.
TEXTBOOK_X = np.array([[0, 1], [1, 0]], dtype=complex)


def textbook_rotation(axis, angle):
    c, s = math.cos(angle / 2), math.sin(angle / 2)
    return {"X": np.array([[c, -1j * s], [-1j * s, c]]), "Y": np.array([[c, -s], [s, c]], dtype=complex),
            "Z": np.diag([complex(c, -s), complex(c, s)])}[axis]


def apply_controlled(state, n, u, targets, controls):
    """u on `targets` (targets[0] the lowest bit of u's index) where every control reads 1."""
    index = np.arange(2**n)
    cmask = sum(1 << c for c in controls)
    tmask = sum(1 << t for t in targets)
    bases = index[((index & cmask) == cmask) & ((index & tmask) == 0)]
    offsets = np.array([sum(((j >> i) & 1) << t for i, t in enumerate(targets)) for j in range(2 ** len(targets))])
    rows = bases[:, None] + offsets[None, :]
    out = state.copy()
    out[rows] = state[rows] @ np.asarray(u).T
    return out


def random_unitary(dim, rng):
    q, r = np.linalg.qr(rng.normal(size=(dim, dim)) + 1j * rng.normal(size=(dim, dim)))
    return q * (np.diag(r) / abs(np.diag(r)))


def wide_case(name, rng):
    """(gates, textbook operations (u, targets, controls)) of one wide-gate case on 18 qubits."""
    if name == "toffoli_7_more_controls":  # 10 qubits
        return [TOFFOLI(0, 1, 2).control(list(range(3, 10)))], [(TEXTBOOK_X, [2], [0, 1] + list(range(3, 10)))]
    if name == "x_5_controls":  # 6 qubits: the narrowest gate the rewrite leaves alone
        return [X(17).control([1, 4, 6, 9, 12])], [(TEXTBOOK_X, [17], [1, 4, 6, 9, 12])]
    if name == "oracle_5_targets_7_controls":  # 12 qubits
        u = random_unitary(32, rng)
        return [Oracle(list(range(10, 15)), u).control(list(range(7)))], [(u, list(range(10, 15)), list(range(7)))]
    if name == "circuit_controls":  # a nested circuit's controls widen its 2-qubit gates to 7 qubits
        inner = QCircuit() << CNOT(0, 1) << RY(1, 0.3)
        ops = [(TEXTBOOK_X, [1], [0] + list(range(2, 7))), (textbook_rotation("Y", 0.3), [1], list(range(2, 7)))]
        return [QCircuit() << inner.control(list(range(2, 7)))], ops
    # Random circuits of one- and two-qubit gates with gates on 10 to 12 qubits among them.
    gates, ops = [], []
    for _ in range(30):
        q = [int(x) for x in rng.permutation(18)]
        kind, angle = int(rng.integers(4)), float(rng.uniform(-3, 3))
        if kind == 0:
            gates.append(RY(q[0], angle))
            ops.append((textbook_rotation("Y", angle), [q[0]], []))
        elif kind == 1:
            gates.append(CNOT(q[0], q[1]))
            ops.append((TEXTBOOK_X, [q[1]], [q[0]]))
        elif kind == 2:
            controls = q[1:1 + int(rng.integers(9, 12))]
            gates.append(RX(q[0], angle).control(controls))
            ops.append((textbook_rotation("X", angle), [q[0]], controls))
        else:
            u = random_unitary(4, rng)
            targets, controls = sorted(q[:2]), q[2:2 + int(rng.integers(8, 11))]
            gates.append(Oracle(targets, u).control(controls))
            ops.append((u, targets, controls))
    return gates, ops


WIDE_CASES = ["toffoli_7_more_controls", "x_5_controls", "oracle_5_targets_7_controls", "circuit_controls",
              "random_10_to_12_qubit_gates"]


@pytest.mark.parametrize("case", WIDE_CASES)
def test_apply_circuit_with_wide_gates_is_exact_at_18_qubits(case, rng):
    # More than 1000 gates on 18 qubits, one of them (or more) on more than 5 qubits: applied
    # as they stand, like a run does, so the result equals a textbook dense reference and the
    # same gates applied in two calls (each too short for the rewrite) to 1e-12.
    n = 18
    wide, ops = wide_case(case, rng)
    fill = [RZ(i % n, 0.1 * (i + 1)) for i in range(1000)]
    psi = random_state(n, rng)
    # The RZ gates commute: on each qubit they add up to one RZ of the summed angle.
    totals = np.zeros(n)
    for i in range(1000):
        totals[i % n] += 0.1 * (i + 1)
    bits = (np.arange(2**n)[:, None] >> np.arange(n)) & 1
    want = psi * np.exp(0.5j * ((2 * bits - 1) * totals).sum(axis=1))
    for u, targets, controls in ops:
        want = apply_controlled(want, n, u, targets, controls)

    got = apply_on(n, fill + wide, psi)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)
    qvm = CPUQVM()
    qvm.init_state(list(psi))
    qvm.apply_circuit(QCircuit() << fill[0])
    qvm.apply_circuit(build_circuit(fill[1:]))
    np.testing.assert_allclose(qvm.apply_circuit(build_circuit(wide)), got, rtol=0, atol=1e-12)


def build_circuit(gates):
    circuit = QCircuit()
    for g in gates:
        circuit << g
    return circuit


# Programs split at gates the pre-pass cannot take (more than 5 qubits, projectors): the runs of gates between them are fused on their own, those gates
# applied as they stand. Against the textbook dense reference, global phase included.
TEXTBOOK_Z = np.diag([1, -1]).astype(complex)
TEXTBOOK_H = np.array([[1, 1], [1, -1]], dtype=complex) / math.sqrt(2)
TEXTBOOK_T = np.diag([1, np.exp(0.25j * math.pi)])


def splitting_gate(name, n, rng):
    """(gate, its textbook operations (u, targets, controls)) of one case on n qubits."""
    if name == "x_5_controls":
        return X(n - 1).control([0, 1, 2, 3, 4]), [(TEXTBOOK_X, [n - 1], [0, 1, 2, 3, 4])]
    if name == "z_over_every_qubit":
        return Z(n - 1).control(list(range(n - 1))), [(TEXTBOOK_Z, [n - 1], list(range(n - 1)))]
    if name == "toffoli_7_more_controls":
        return TOFFOLI(0, 1, 2).control(list(range(3, 10))), [(TEXTBOOK_X, [2], [0, 1] + list(range(3, 10)))]
    if name == "oracle_6_targets":
        u = random_unitary(64, rng)
        return Oracle(list(range(2, 8)), u), [(u, list(range(2, 8)), [])]
    if name == "p0":
        return P0(3), [(np.diag([1, 0]).astype(complex), [3], [])]
    if name == "p1_controlled":
        return P1(3).control([5]), [(np.diag([0, 1]).astype(complex), [3], [5])]
    if name == "p11":
        return P11(3, 4), [(np.diag([0, 0, 0, 1]).astype(complex), [3, 4], [])]
    raise KeyError(name)


SPLITTING_CASES = ["x_5_controls", "z_over_every_qubit", "toffoli_7_more_controls", "oracle_6_targets", "p0",
                   "p1_controlled", "p11"]


def narrow_run(n, count, rng):
    """Random H, T, RX, RY, RZ and CNOT gates: (gates, textbook operations)."""
    gates, ops = [], []
    for _ in range(count):
        a, b = (int(x) for x in rng.choice(n, 2, replace=False))
        kind, angle = int(rng.integers(6)), float(rng.uniform(-3, 3))
        if kind == 0:
            gates.append(H(a))
            ops.append((TEXTBOOK_H, [a], []))
        elif kind == 1:
            gates.append(T(a))
            ops.append((TEXTBOOK_T, [a], []))
        elif kind < 5:
            axis = "XYZ"[kind - 2]
            gates.append({"X": RX, "Y": RY, "Z": RZ}[axis](a, angle))
            ops.append((textbook_rotation(axis, angle), [a], []))
        else:
            gates.append(CNOT(a, b))
            ops.append((TEXTBOOK_X, [b], [a]))
    return gates, ops


def rz_fillers(n, count):
    """`count` RZ gates over the qubits and their dense effect: they commute, and on each
    qubit add up to one RZ of the summed angle."""
    gates = [RZ(i % n, 0.001 * (i + 1)) for i in range(count)]
    totals = np.zeros(n)
    for i in range(count):
        totals[i % n] += 0.001 * (i + 1)
    bits = (np.arange(2**n)[:, None] >> np.arange(n)) & 1
    return gates, np.exp(0.5j * ((2 * bits - 1) * totals).sum(axis=1))


def split_program(name, n, fill, rng):
    """Three runs of narrow gates (each led by `fill` RZ gates) with the case's gate twice
    between them: (gates, the reference's steps: a diagonal or a textbook operation)."""
    gate, gate_ops = splitting_gate(name, n, rng)
    fill_gates, fill_diagonal = rz_fillers(n, fill)
    gates, steps = [], []
    for part in range(3):
        if part:
            gates.append(gate)
            steps += gate_ops
        run, run_ops = narrow_run(n, 25, rng)
        gates += fill_gates + run
        steps += [fill_diagonal] + run_ops
    return gates, steps


def apply_steps(state, n, steps):
    for step in steps:
        state = state * step if isinstance(step, np.ndarray) else apply_controlled(state, n, *step)
    return state


@pytest.mark.parametrize("case", SPLITTING_CASES)
def test_run_split_at_gates_the_pre_pass_cannot_take(case, rng):
    n = 14  # runs of 65 gates: long enough at 14 qubits to be fused
    gates, steps = split_program(case, n, 40, rng)
    psi = random_state(n, rng)
    np.testing.assert_allclose(run_state(gates, psi, shots=10), apply_steps(psi, n, steps), rtol=0, atol=1e-12)


@pytest.mark.parametrize("case", ["z_over_every_qubit", "oracle_6_targets", "p0", "p11"])
def test_apply_circuit_split_at_gates_the_pre_pass_cannot_take(case, rng):
    # More than 1000 gates on 18 qubits; StateVector.evolve goes the same way.
    n = 18
    gates, steps = split_program(case, n, 320, rng)
    psi = random_state(n, rng)
    want = apply_steps(psi, n, steps)
    np.testing.assert_allclose(apply_on(n, gates, psi), want, rtol=0, atol=1e-12)
    if case == "z_over_every_qubit":
        from pyzorvath.selvang import StateVector
        got = StateVector(list(psi)).evolve(build_circuit(gates))
        np.testing.assert_allclose(np.asarray(got.ndarray()).reshape(-1), want, rtol=0, atol=1e-12)


# A 5-target oracle that permutes the basis with phases: resynthesised by the pre-pass, such a
# matrix was refused ("Demultiplexing of unitary not correct!") or came out 7e-9 off; its own
# kernel is exact. Once alone, once between runs long enough to be fused.
PERMUTATION_CASES = [("alone", [0, 1, 2, 3, 4], False), ("alone_dagger", [0, 2, 4, 5, 6], True),
                     ("between_runs", [6, 1, 9, 3, 0], True)]


@pytest.mark.parametrize("case,targets,dagger", PERMUTATION_CASES, ids=[c[0] for c in PERMUTATION_CASES])
def test_run_of_a_five_target_permutation_oracle_is_exact(case, targets, dagger):
    n = 11
    rng = np.random.default_rng(2024)
    bad = 0
    for _ in range(40):
        u = np.zeros((32, 32), complex)
        u[rng.permutation(32), np.arange(32)] = np.exp(1j * rng.uniform(-np.pi, np.pi, 32))
        fill, _ = fillers(n, 300 if case == "between_runs" else 0)
        oracle = Oracle(targets, u).dagger() if dagger else Oracle(targets, u)
        gates = [I(n - 1)] + fill + [oracle] + fill
        psi = random_state(n, rng)
        got = run_state(gates, psi, measured=False)
        want = reference(fill, n, psi)
        want = apply_controlled(want, n, u.conj().T if dagger else u, targets, [])
        want = reference(fill, n, want)
        bad += not np.allclose(got, want, rtol=0, atol=1e-12)
    assert bad == 0
