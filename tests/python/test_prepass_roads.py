"""Both roads of a program the size rules let the simulator rewrite (rewritten and fused, or
applied gate by gate as written), and the road its cost estimate chooses, give the state a
textbook dense reference gives, global phase included."""
import functools
import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import pyzorvath.core as core
from pyzorvath.core import BARRIER, CNOT, CPUQVM, P0, QCircuit, QProg, RZ, TOFFOLI, H, Oracle, X, measure
from test_simulator_prepass import (TEXTBOOK_H, TEXTBOOK_X, apply_controlled, random_state, random_unitary, rz_fillers,
                                    textbook_rotation)

ROADS = ["chosen", "rewrite", "as_written"]


def road_gates(n, count, kind, blocker, rng):
    """`count` random H, CNOT and RZ gates with a TOFFOLI or a 3-qubit ORACLE every 10th (kind
    "toffoli", "oracle"), and the blocker (None, "p0", "cx7": X with 6 controls) halfway:
    (gates, textbook operations (u, targets, controls))."""
    gates, ops = [], []
    for i in range(count):
        if i == count // 2 and blocker == "p0":
            gates.append(P0(0))
            ops.append((np.diag([1, 0]).astype(complex), [0], []))
        elif i == count // 2 and blocker == "cx7":
            gates.append(X(n - 1).control(list(range(6))))
            ops.append((TEXTBOOK_X, [n - 1], list(range(6))))
        q = [int(x) for x in rng.permutation(n)[:3]]
        if i % 10 == 9 and kind == "toffoli":
            gates.append(TOFFOLI(*q))
            ops.append((TEXTBOOK_X, [q[2]], q[:2]))
        elif i % 10 == 9 and kind == "oracle":
            u = random_unitary(8, rng)
            gates.append(Oracle(q, u))
            ops.append((u, q, []))
        elif i % 3 == 0:
            gates.append(H(q[0]))
            ops.append((TEXTBOOK_H, [q[0]], []))
        elif i % 3 == 1:
            gates.append(CNOT(q[0], q[1]))
            ops.append((TEXTBOOK_X, [q[1]], [q[0]]))
        else:
            angle = float(rng.uniform(-math.pi, math.pi))
            gates.append(RZ(q[0], angle))
            ops.append((textbook_rotation("Z", angle), [q[0]], []))
    return gates, ops


@pytest.fixture
def road():
    """Sets the road for one test and restores the estimate's afterwards."""
    def set_road(name):
        core._set_prepass_road(name)
    yield set_road
    core._set_prepass_road("chosen")


RUN_CASES = [(12, "oracle", None), (12, "toffoli", "p0"), (13, "oracle", "cx7")]


@pytest.mark.parametrize("name", ROADS)
@pytest.mark.parametrize("n,kind,blocker", RUN_CASES)
def test_run_is_exact_on_every_road(n, kind, blocker, name, road, rng):
    gates, ops = road_gates(n, 200, kind, blocker, rng)
    psi = random_state(n, rng)
    want = psi
    for op in ops:
        want = apply_controlled(want, n, *op)
    prog = QProg()
    for g in gates:
        prog << g
    for q in range(n):
        prog << measure(q, q)
    road(name)
    qvm = CPUQVM()
    qvm.init_state(list(psi))
    qvm.run(prog, 100)
    np.testing.assert_allclose(qvm.final_state(), want, rtol=0, atol=1e-12)
    assert qvm.shots() == 100


@functools.lru_cache(maxsize=None)
def circuit_case(blocker):
    """More than 1000 gates on 18 qubits: 950 RZ gates (their dense effect is diagonal), then
    random gates with oracles among them and the blocker: (gates, start, reference)."""
    n, rng = 18, np.random.default_rng(46)
    fill, diagonal = rz_fillers(n, 950)
    gates, ops = road_gates(n, 60, "oracle", blocker, rng)
    psi = random_state(n, rng)
    want = psi * diagonal
    for op in ops:
        want = apply_controlled(want, n, *op)
    return fill + gates, psi, want


@pytest.mark.parametrize("name", ROADS)
@pytest.mark.parametrize("blocker", [None, "cx7"])
def test_apply_circuit_is_exact_on_every_road(blocker, name, road):
    gates, psi, want = circuit_case(blocker)
    circuit = QCircuit()
    for g in gates:
        circuit << g
    road(name)
    qvm = CPUQVM()
    qvm.init_state(psi)
    np.testing.assert_allclose(qvm.apply_circuit(circuit), want, rtol=0, atol=1e-12)


def test_road_names_are_checked():
    with pytest.raises(ValueError, match="road must be"):
        core._set_prepass_road("fast")
    assert core._set_prepass_road("chosen") == "chosen"


@pytest.mark.parametrize("where", ["top", "nested", "skipped"])
def test_the_road_counts_the_qubits_a_circuit_lists(where, road):
    # A circuit made for 18 qubits lists them all, though its 1100 gates act on 3: it is
    # rewritten as one that uses 18 qubits, where a circuit of the same gates made without a
    # count is applied as written. So is one whose BARRIER names qubits the state lacks (3 of
    # them held), read without asking the circuit for its qubits first. The states of the two
    # forced roads differ in rounding.
    gates = [[H(i % 3), CNOT(i % 3, (i + 1) % 3), RZ((i + 2) % 3, 0.01 * i)][i % 3] for i in range(1100)]
    psi = random_state(3 if where == "skipped" else 18, np.random.default_rng(7))

    def applied(circuit, name):
        road(name)
        qvm = CPUQVM()
        qvm.init_state(psi)
        return np.array(qvm.apply_circuit(circuit)).tobytes()

    def made(listing):
        circuit = QCircuit(18) if listing and where != "skipped" else QCircuit()
        for g in gates:
            circuit << g
        if listing and where == "skipped":
            circuit << BARRIER(list(range(3, 18)))
        return QCircuit() << circuit if listing and where == "nested" else circuit

    rewritten, as_written = applied(made(True), "rewrite"), applied(made(True), "as_written")
    assert rewritten != as_written
    assert applied(made(True), "chosen") == rewritten
    assert applied(made(False), "chosen") == as_written


def padded_applications():
    """The same circuit on an 18-qubit state and on that state padded with |0...0> to 20 and 21
    qubits: for each padding, whether the 18-qubit part is bit for bit the unpadded result and
    the padding stays zero."""
    rng = np.random.default_rng(55)
    gates = []
    for i in range(1100):
        a, b = (int(x) for x in rng.choice(18, 2, replace=False))
        gates.append([H(a), CNOT(a, b), RZ(a, float(rng.uniform(-3, 3)))][i % 3])
    for i in range(400):
        a, b, c = (int(x) for x in rng.choice(18, 3, replace=False))
        gates.insert(int(rng.integers(len(gates) + 1)), TOFFOLI(a, b, c))
    circuit = QCircuit()
    for g in gates:
        circuit << g
    psi = random_state(18, rng)

    def applied(n):
        padded = np.zeros(2**n, complex)
        padded[:psi.size] = psi
        qvm = CPUQVM()
        qvm.init_state(padded)
        return np.array(qvm.apply_circuit(circuit))

    own = applied(18)
    out = {n: applied(n) for n in (20, 21)}
    return {n: [o[:own.size].tobytes() == own.tobytes(), not o[own.size:].any()] for n, o in out.items()}


def test_the_road_is_the_circuits_not_the_states():
    # The same road gives bit for bit the same amplitudes; the two roads differ in rounding.
    # One thread, in a child: a team whose size follows the machine's load may round otherwise.
    code = "import json, test_prepass_roads as t; print(json.dumps(t.padded_applications()))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                         cwd=os.path.dirname(os.path.abspath(__file__)),
                         env=dict(os.environ, OMP_NUM_THREADS="1"))
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == {"20": [True, True], "21": [True, True]}
