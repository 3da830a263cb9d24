import re

import numpy as np
import pytest

from pyzorvath.core import CNOT, H, RX, RY, RZ, X, Y, QCircuit, QProg, CBitConditionExpression, measure


def embed(gate, n):
    """Full 2^n unitary of a gate from its expanded matrix (qubit 0 least significant)."""
    qs = sorted(gate.qubits())
    m = np.asarray(gate.matrix(True))
    idx = np.arange(2**n)
    sub = sum(((idx >> q) & 1) << k for k, q in enumerate(qs))
    rest_mask = (2**n - 1) & ~sum(1 << q for q in qs)
    same_rest = (idx[:, None] & rest_mask) == (idx[None, :] & rest_mask)
    return np.where(same_rest, m[sub[:, None], sub[None, :]], 0)


def unitary(circuit, n):
    u = np.eye(2**n, dtype=complex)
    for g in circuit.gate_operations():
        u = embed(g, n) @ u
    return u


def controlled(u):
    """|0><0| (x) I + |1><1| (x) U: the control is the qubit just above U's qubits."""
    d = u.shape[0]
    return np.block([[np.eye(d), np.zeros((d, d))], [np.zeros((d, d)), u]])


def random_circuit(rng, qubits, size):
    c = QCircuit()
    for _ in range(size):
        a, b = rng.choice(qubits, 2, replace=False)
        kind = rng.integers(5)
        angle = float(rng.uniform(-3, 3))
        c << [H(int(a)), RX(int(a), angle), RY(int(a), angle), RZ(int(a), angle), CNOT(int(a), int(b))][kind]
    return c


def test_shift_returns_the_same_object():
    c = QCircuit()
    assert (c << H(0) << CNOT(0, 1)) is c
    assert (c << QCircuit()) is c
    assert c.add_control([3]) is c
    p = QProg()
    assert (p << H(0) << c << measure(0, 0) << QProg()) is p
    assert len(c) == 3 and len(p) == 4


def test_readers():
    c = QCircuit(3) << H(5)
    assert c.qubits() == [0, 1, 2, 5]
    inner = QCircuit() << H(0) << CNOT(0, 1)
    c = QCircuit() << inner << X(4)
    controlled_copy = c.control([2])
    assert c.control_qubits() == [] and controlled_copy.control_qubits() == [2]
    ops = controlled_copy.gate_operations()
    assert [(g.name(), g.target_qubits(), g.control_qubits()) for g in ops] == [
        ("H", [0], [2]), ("CNOT", [0, 1], [2]), ("X", [4], [2])]
    assert controlled_copy.qubits() == [2, 0, 1, 4]
    assert [g.name() for g in controlled_copy.gate_operations(two_qubit_only=True)] == ["H", "X"]
    assert c.control(7).control_qubits() == [7]
    assert c.name().startswith("QCircuit_")


def test_illegal_control_changes_nothing():
    c = QCircuit() << H(0) << CNOT(0, 1)
    with pytest.raises(RuntimeError, match=re.escape("You have set an illegal control qubit 1.")):
        c.add_control([5, 1])
    assert c.control_qubits() == []
    assert all(g.control_qubits() == [] for g in c.gate_operations())


@pytest.mark.parametrize("seed", range(6))
def test_dagger_and_control_give_the_textbook_unitaries(seed):
    rng = np.random.default_rng(seed)
    inner = random_circuit(rng, [0, 1, 2], 4)
    c = random_circuit(rng, [0, 1, 2], 3) << inner.dagger() << random_circuit(rng, [0, 1, 2], 3)
    u = unitary(c, 3)
    np.testing.assert_allclose(unitary(c.dagger(), 3), u.conj().T, atol=1e-12)
    np.testing.assert_allclose(unitary(c.control([3]), 4), controlled(u), atol=1e-12)
    np.testing.assert_allclose(unitary(c.control([3]).dagger(), 4), controlled(u.conj().T), atol=1e-12)


def test_controls_stay_with_their_gates_when_reversed():
    # H(0) controlled by 2, then X(1) appended uncontrolled: the adjoint must keep the
    # control on H, not move it onto X.
    c = QCircuit() << H(0)
    c.add_control([2])
    c << X(1) << RY(0, 0.7)
    u = unitary(c, 3)
    np.testing.assert_allclose(unitary(c.dagger(), 3), u.conj().T, atol=1e-12)
    ops = c.dagger().gate_operations()
    assert [(g.name(), g.control_qubits(), g.is_dagger()) for g in ops] == [
        ("RY", [], True), ("X", [], True), ("H", [2], True)]


def test_program_qubits_measurements_and_circuit():
    p = QProg() << H(2) << CNOT(2, 0) << measure(2, 5)
    assert p.qubits() == [2, 0] and p.qubits_num() == 3
    assert p.kind() == 3 and not p.has_control_flow()
    (m,) = p.measure_operations()
    assert (m.qubit(), m.cbit()) == (2, 5)
    assert QProg(QCircuit() << H(1) << H(4)).qubits_num() == 5
    p.clear()
    assert p.qubits() == [] and p.qubits_num() == 0 and len(p) == 0


def test_qif_and_qwhile_builders():
    b = QProg.make_branch_program()
    b.add_condition_branch(CBitConditionExpression([0], id=1), QProg() << X(1))
    b.add_condition_branch(CBitConditionExpression([], unconditional=True, id=2), QProg() << Y(2))
    b.finished_branch()
    assert b.kind() == 0 and b.has_control_flow()
    assert [(e.cbits, e.unconditional, e.id) for e in b.branch_exps()] == [([0], False, 1), ([], True, 2)]
    loop = QProg.make_loop_program(CBitConditionExpression([3], id=9), QProg() << H(0))
    assert loop.kind() == 1 and len(loop) == 1
    p = QProg() << measure(0, 0) << b << loop
    assert p.has_control_flow()
    assert [g.name() for g in p.gate_operations()] == ["X", "Y", "H"]
    assert [g.name() for g in p.to_circuit().gate_operations()] == ["X", "Y", "H"]


def _same_id():
    b = QProg.make_branch_program()
    b.add_condition_branch(CBitConditionExpression([0], id=4), QProg())
    b.add_condition_branch(CBitConditionExpression([1], id=4), QProg())


@pytest.mark.parametrize("call, message", [
    (lambda: QProg().add_condition_branch(CBitConditionExpression([0]), QProg()),
     "The prog is not branch qprog, shouldn't add_condition_branch"),
    (lambda: QProg().finished_branch(), "The prog is not branch qprog, shouldn't finished_branch()"),
    (lambda: QProg().branch_exps(), "The prog is not branch qprog. Shouldn't use branch_exps()"),
    (_same_id, "Shouldn't use same CBitConditionExpression"),
    (lambda: QProg.make_branch_program().finished_branch().add_condition_branch(
        CBitConditionExpression([0]), QProg()), "The branch qprog is finished, shouldn't add_condition_branch"),
])
def test_branch_api_refusals(call, message):
    with pytest.raises(RuntimeError, match=re.escape(message)):
        call()
