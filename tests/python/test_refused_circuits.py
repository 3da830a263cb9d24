"""A circuit the simulator refuses at some gate leaves the state exactly as it was, with the
message of that gate (or of the rewrite before simulation, where the rewrite meets it first),
gate by gate on small states and on 18 qubits with more than 1000 gates, where the circuit is
rewritten whole or split at a projector."""
import re

import numpy as np
import pytest

from pyzorvath import selvang
from pyzorvath.core import CNOT, CPUQVM, P0, RZ, SWAP, H, QCircuit, X


def out_of_range(n):
    return H(n + 2), f"process_gate: qubit {n + 2} is out of range for a state of {n} qubits"


def control_out_of_range(n):
    return X(0).control([n + 2]), f"process_gate: qubit {n + 2} is out of range for a state of {n} qubits"


REPEATED = "Repeated qubit positions found."
REWRITE = "Transpiler.transpile: gate uses a qubit more than once. gate={}, targets={}, controls={}."


def control_is_target(n, rewritten):
    return X(1).control([1]), REWRITE.format("X", "[1]", "[1]") if rewritten else REPEATED


def cnot_on_one_qubit(n, rewritten):
    return CNOT(1, 1), REWRITE.format("CNOT", "[1,1]", "[]") if rewritten else REPEATED


FAULTS = {
    "target_out_of_range": lambda n, rewritten: out_of_range(n),
    "control_out_of_range": lambda n, rewritten: control_out_of_range(n),
    "control_is_target": control_is_target,
    "cnot_on_one_qubit": cnot_on_one_qubit,
}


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


# road: (qubits, whether the faulty gate is inside a rewritten run, circuit around the gate)
ROADS = {
    "gate_by_gate": (3, False, lambda f: circuit([X(0), H(1), f, H(2)])),
    "nested": (3, False, lambda f: circuit([X(0), circuit([H(2), circuit([H(1), f])])])),
    "daggered": (3, False, lambda f: circuit([f, H(1), X(0)]).dagger()),
    "circuit_controls": (4, False, lambda f: circuit([X(0), H(3), circuit([H(1), f]).control([3])])),
    "fused": (18, True, lambda f: circuit(filler(1100) + [f])),
    "after_projector": (18, True, lambda f: circuit(filler(600) + [P0(3), f] + filler(500))),
    "between_projectors": (18, False, lambda f: circuit(filler(600) + [P0(3), f, P0(4)] + filler(500))),
}


def random_state(n, seed):
    rng = np.random.default_rng(seed)
    psi = rng.normal(size=2**n) + 1j * rng.normal(size=2**n)
    return psi / np.linalg.norm(psi)


@pytest.mark.parametrize("fault", FAULTS)
@pytest.mark.parametrize("road", ROADS)
def test_apply_circuit_refuses_before_the_first_gate(road, fault):
    n, rewritten, around = ROADS[road]
    gate, message = FAULTS[fault](n, rewritten)
    before = random_state(n, 5)
    qvm = CPUQVM()
    qvm.init_state(list(before), False)
    held = np.array(qvm.apply_circuit(QCircuit()))
    with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
        qvm.apply_circuit(around(gate))
    after = np.array(qvm.apply_circuit(QCircuit()))
    assert after.tobytes() == held.tobytes()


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
