"""A circuit the simulator refuses at some gate leaves the state exactly as it was, with the
message the gate-by-gate walk gives for that gate, on small states and on 18 qubits with more
than 1000 gates, where the circuit is rewritten whole, split at a projector or applied as
written; runs refuse the same gates with the same messages whatever their road, and a control
listed twice is applied once everywhere."""
import functools
import re

import numpy as np
import pytest

from pyzorvath import selvang
import pyzorvath.core as core
from pyzorvath.core import CNOT, CPUQVM, P0, RY, RZ, SWAP, TOFFOLI, H, QCircuit, QProg, X, measure


def out_of_range(n):
    return H(n + 2), f"process_gate: qubit {n + 2} is out of range for a state of {n} qubits"


def control_out_of_range(n):
    return X(0).control([n + 2]), f"process_gate: qubit {n + 2} is out of range for a state of {n} qubits"


REPEATED = "Repeated qubit positions found."

FAULTS = {
    "target_out_of_range": out_of_range,
    "control_out_of_range": control_out_of_range,
    "control_is_target": lambda n: (X(1).control([1]), REPEATED),
    "cnot_on_one_qubit": lambda n: (CNOT(1, 1), REPEATED),
}
PREPASS_ROADS = ["chosen", "rewrite", "as_written"]


def filler(count):
    gates = []
    for i in range(count):
        q = (i * 7) % 18
        gates.append([H(q), CNOT(q, (q + 5) % 18), RZ(q, 0.01 * i)][i % 3])
    return gates


def circuit(gates):
    c = QCircuit()
    for g in gates:
        c << g
    return c


# road: (qubits, circuit around the gate)
ROADS = {
    "gate_by_gate": (3, lambda f: circuit([X(0), H(1), f, H(2)])),
    "nested": (3, lambda f: circuit([X(0), circuit([H(2), circuit([H(1), f])])])),
    "daggered": (3, lambda f: circuit([f, H(1), X(0)]).dagger()),
    "circuit_controls": (4, lambda f: circuit([X(0), H(3), circuit([H(1), f]).control([3])])),
    "fused": (18, lambda f: circuit(filler(1100) + [f])),
    "with_toffolis": (18, lambda f: circuit(filler(1100) + [TOFFOLI(i % 18, (i + 3) % 18, (i + 7) % 18)
                                                            for i in range(400)] + [f])),
    "after_projector": (18, lambda f: circuit(filler(600) + [P0(3), f] + filler(500))),
    "between_projectors": (18, lambda f: circuit(filler(600) + [P0(3), f, P0(4)] + filler(500))),
}


def random_state(n, seed):
    rng = np.random.default_rng(seed)
    psi = rng.normal(size=2**n) + 1j * rng.normal(size=2**n)
    return psi / np.linalg.norm(psi)


@pytest.fixture
def prepass_road():
    """Sets the road of the rewrite for one test and restores the estimate's afterwards."""
    yield core._set_prepass_road
    core._set_prepass_road("chosen")


@pytest.mark.parametrize("forced", PREPASS_ROADS)
@pytest.mark.parametrize("fault", FAULTS)
@pytest.mark.parametrize("road", ROADS)
def test_apply_circuit_refuses_before_the_first_gate(road, fault, forced, prepass_road):
    n, around = ROADS[road]
    if forced != "chosen" and n < 18:
        pytest.skip("the size rules never let a small circuit be rewritten")
    gate, message = FAULTS[fault](n)
    before = random_state(n, 5)
    qvm = CPUQVM()
    qvm.init_state(list(before), False)
    held = np.array(qvm.apply_circuit(QCircuit()))
    prepass_road(forced)
    with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
        qvm.apply_circuit(around(gate))
    after = np.array(qvm.apply_circuit(QCircuit()))
    assert after.tobytes() == held.tobytes()


@pytest.mark.parametrize("forced", PREPASS_ROADS)
@pytest.mark.parametrize("fault", ["control_is_target", "cnot_on_one_qubit"])
@pytest.mark.parametrize("qubits", [3, 12])
def test_run_refuses_with_the_gates_message_on_every_road(qubits, fault, forced, prepass_road):
    # 3 qubits are never rewritten; 12 are, or not, as the road says.
    if forced != "chosen" and qubits < 11:
        pytest.skip("the size rules never let a small program be rewritten")
    gate, message = FAULTS[fault](qubits)
    prog = QProg()
    for g in [H(q) for q in range(qubits)] + [RZ(i % qubits, 0.1 * i) for i in range(300)] + [gate]:
        prog << g
    prog << measure(0, 0)
    prepass_road(forced)
    with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
        CPUQVM().run(prog, 10)


def textbook_apply(psi, n, u, target, controls):
    """The 2x2 matrix u on `target` where every control reads 1 (qubit 0 the lowest bit), in
    place on psi of shape (2,) * n."""
    where = [slice(None)] * n
    for c in controls:
        where[n - 1 - c] = 1
    low, high = list(where), list(where)
    low[n - 1 - target], high[n - 1 - target] = 0, 1
    a, b = psi[tuple(low)].copy(), psi[tuple(high)].copy()
    psi[tuple(low)] = u[0, 0] * a + u[0, 1] * b
    psi[tuple(high)] = u[1, 0] * a + u[1, 1] * b


def textbook_ry(angle):
    c, s = np.cos(angle / 2), np.sin(angle / 2)
    return np.array([[c, -s], [s, c]], dtype=complex)


TEXTBOOK_X = np.array([[0, 1], [1, 0]], dtype=complex)
TEXTBOOK_H = np.array([[1, 1], [1, -1]], dtype=complex) / np.sqrt(2)


def textbook_filler(count):
    """filler(count) as (u, target, controls)."""
    ops = []
    for i in range(count):
        q = (i * 7) % 18
        ops.append([(TEXTBOOK_H, q, []), (TEXTBOOK_X, (q + 5) % 18, [q]),
                    (np.diag([np.exp(-0.005j * i), np.exp(0.005j * i)]), q, [])][i % 3])
    return ops


# The circuits of ROADS around RY(0, 0.3) controlled by qubit 2, as textbook operations.
TEXTBOOK_ROADS = {
    "fused": lambda f: textbook_filler(1100) + [f],
    "with_toffolis": lambda f: textbook_filler(1100) + [(TEXTBOOK_X, (i + 7) % 18, [i % 18, (i + 3) % 18])
                                                        for i in range(400)] + [f],
    "gate_by_gate": lambda f: [(TEXTBOOK_X, 0, []), (TEXTBOOK_H, 1, []), f, (TEXTBOOK_H, 2, [])],
}


@functools.lru_cache(maxsize=None)
def textbook_state(road, n):
    """The state of ROADS[road] with RY(0, 0.3) controlled by qubit 2, from random_state(n, 13)."""
    psi = random_state(n, 13).reshape((2,) * n)
    for op in TEXTBOOK_ROADS[road]((textbook_ry(0.3), 0, [2])):
        textbook_apply(psi, n, *op)
    return psi.reshape(-1)


@pytest.mark.parametrize("forced", PREPASS_ROADS)
@pytest.mark.parametrize("road", ["fused", "with_toffolis", "gate_by_gate"])
def test_a_repeated_control_is_applied_once_on_every_road(road, forced, prepass_road):
    # Within 1e-12 of the textbook state, not bit for bit: the thread team, and with it the
    # rounding of the rewritten road, may change between calls with the machine's load.
    n, around = ROADS[road]
    if forced != "chosen" and n < 18:
        pytest.skip("the size rules never let a small circuit be rewritten")
    twice, once = around(RY(0, 0.3).control([2, 2])), around(RY(0, 0.3).control([2]))
    psi = random_state(n, 13)
    want = textbook_state(road, n)
    prepass_road(forced)

    def applied(c):
        qvm = CPUQVM()
        qvm.init_state(list(psi), False)
        return np.array(qvm.apply_circuit(c))

    def evolved(c):
        return np.asarray(selvang.StateVector(list(psi)).evolve(c).ndarray())

    def ran(c):
        qvm = CPUQVM()
        qvm.init_state(list(psi))
        qvm.run(QProg() << c << measure(0, 0), 1)
        return np.array(qvm.final_state())

    for call in (applied, evolved, ran):
        for c in (twice, once):
            np.testing.assert_allclose(call(c), want, rtol=0, atol=1e-12, err_msg=call.__name__)
    if n == 3:
        rho = np.outer(psi, psi.conj())
        for c in (twice, once):
            dm = np.asarray(selvang.DensityMatrix(rho).evolve(c).ndarray())
            np.testing.assert_allclose(dm, np.outer(want, want.conj()), rtol=0, atol=1e-12)


def test_issue_reproducer_leaves_the_basis_state():
    q = CPUQVM()
    q.init_state([1, 0, 0, 0, 0, 0, 0, 0])
    with pytest.raises(RuntimeError, match="^process_gate: qubit 5 is out of range for a state of 3 qubits$"):
        q.apply_circuit(QCircuit() << X(0) << H(5))
    np.testing.assert_array_equal(q.apply_circuit(QCircuit() << RZ(0, 0.0)), np.eye(8)[0])


@pytest.mark.parametrize("kind", ["StateVector", "DensityMatrix"])
@pytest.mark.parametrize("gate", [CNOT(1, 1), SWAP(0, 0), X(2).control([2])], ids=["cnot", "swap", "control"])
def test_evolve_refuses_with_the_gates_message_and_keeps_the_receiver(kind, gate):
    psi = random_state(3, 9)
    state = selvang.StateVector(list(psi)) if kind == "StateVector" else selvang.DensityMatrix(np.outer(psi, psi.conj()))
    held = np.asarray(state.ndarray()).copy()
    c = circuit([H(0), X(1), gate, H(2)])
    for call in (state.evolve, state.update_by_evolve):
        with pytest.raises(RuntimeError, match=f"^{re.escape(REPEATED)}$"):
            call(c)
        assert np.asarray(state.ndarray()).tobytes() == held.tobytes()


def test_gates_after_a_partial_control_run_as_written():
    # The control reaches only the items added before it; a later gate may act on its qubit.
    from dense_reference import apply_gate

    psi = random_state(3, 11)
    inner = circuit([H(0), X(1)]).control([2])
    inner << X(2) << CNOT(2, 0) << H(1).control([2])
    expected = psi
    for g in [H(0).control([2]), X(1).control([2]), X(2), CNOT(2, 0), H(1).control([2])]:
        expected = apply_gate(expected, g, 3)
    qvm = CPUQVM()
    qvm.init_state(list(psi), False)
    np.testing.assert_allclose(np.array(qvm.apply_circuit(inner)), expected, atol=1e-13)
    # A fault after such a gate is still refused before the first gate.
    held = np.array(qvm.apply_circuit(QCircuit()))
    inner << H(5)
    with pytest.raises(RuntimeError, match="^process_gate: qubit 5 is out of range for a state of 3 qubits$"):
        qvm.apply_circuit(inner)
    assert np.array(qvm.apply_circuit(QCircuit())).tobytes() == held.tobytes()
