"""NoiseModel builder of pyzorvath.core and noisy CPU runs against exact frequencies.

Counts are checked within 5 standard deviations of the binomial expectation."""
import math
import re

import numpy as np
import pytest

from pyzorvath.core import CNOT, CPUQVM, H, NoiseModel, QGate, QProg, X, measure


def within_5_sigma(count, shots, p):
    return abs(count - shots * p) <= 5 * math.sqrt(shots * p * (1 - p)) + 1e-9


def run(prog, shots, model):
    qvm = CPUQVM()
    qvm.run(prog, shots, model)
    assert qvm.shots() == shots
    assert sum(qvm.result_counts().values()) == shots
    return qvm.result_counts()


def test_empty_and_enabled():
    m = NoiseModel()
    assert not m.enabled()
    m.set_readout_error([[1, 0], [0, 1]])
    assert m.enabled()


@pytest.mark.parametrize("p", [0.05, 0.3])
def test_bit_flip_after_x(p):
    m = NoiseModel()
    m.add_pauli_error("X", {"I": 1 - p, "X": p})
    counts = run(QProg() << X(0) << measure(0, 0), 3000, m)
    assert within_5_sigma(counts.get("1", 0), 3000, 1 - p)


@pytest.mark.parametrize("g", [0.1, 0.5])
def test_amplitude_damping_on_one(g):
    m = NoiseModel()
    k0 = np.array([[1, 0], [0, math.sqrt(1 - g)]], dtype=complex)
    k1 = np.array([[0, math.sqrt(g)], [0, 0]], dtype=complex)
    m.add_kraus_error("X", [k0, k1])
    counts = run(QProg() << X(0) << measure(0, 0), 3000, m)
    assert within_5_sigma(counts.get("0", 0), 3000, g)


def test_readout_mixes_by_table_and_default_row():
    m = NoiseModel()
    m.set_readout_error([[0.7, 0.3], [0.1, 0.9]], qubit=1)
    m.set_readout_error([[0.9, 0.1], [0.2, 0.8]])  # every other qubit
    counts = run(QProg() << X(1) << measure(0, 0) << measure(1, 1), 4000, m)
    # q0 = 0 reads 1 w.p. 0.1 (default row), q1 = 1 reads 1 w.p. 0.9; keys are c1 c0.
    for key, p in {"10": 0.9 * 0.9, "11": 0.9 * 0.1, "00": 0.1 * 0.9, "01": 0.1 * 0.1}.items():
        assert within_5_sigma(counts.get(key, 0), 4000, p), key


def test_errors_on_particular_qubits_and_pairs():
    m = NoiseModel()
    m.add_pauli_error("X", {"X": 1.0}, qubits=[1])  # X on qubit 1 always undone
    m.add_pauli_error("CNOT", {"IX": 1.0}, qubits=[[1, 2], [0, 1]])  # flips the gate's second qubit
    prog = QProg() << X(0) << X(1) << CNOT(0, 2) << CNOT(2, 1)
    for q in range(3):
        prog << measure(q, q)
    # X(0): no error; X(1) undone; CNOT(0, 2): pair (0, 2) has no error although qubits 0
    # and 2 both appear in pairs; CNOT(2, 1): pair (1, 2) in the other order, its error
    # flips qubit 1 right after the CNOT set it.
    assert run(prog, 50, m) == {"101": 50}


def test_specific_qubits_replace_the_every_qubit_error():
    m = NoiseModel()
    m.add_pauli_error("H", {"Z": 1.0})
    m.add_pauli_error("H", {"I": 1.0}, qubits=[0])
    prog = QProg() << H(0) << H(0) << H(1) << H(1) << measure(0, 0) << measure(1, 1)
    # qubit 0: H H = I; qubit 1: H Z H = X.
    assert run(prog, 20, m) == {"10": 20}


def test_one_letter_table_on_two_qubit_gate_is_drawn_per_qubit():
    q = 0.3
    m = NoiseModel()
    m.add_pauli_error("CNOT", {"I": 1 - q, "X": q})
    counts = run(QProg() << CNOT(0, 1) << measure(0, 0) << measure(1, 1), 4000, m)
    for key, p in {"00": (1 - q) ** 2, "01": q * (1 - q), "10": q * (1 - q), "11": q * q}.items():
        assert within_5_sigma(counts.get(key, 0), 4000, p), key


def test_noisy_run_refuses_control_flow():
    from pyzorvath.core import CBitConditionExpression

    m = NoiseModel()
    m.set_readout_error([[1, 0], [0, 1]])
    branch = QProg.make_branch_program()
    branch.add_condition_branch(CBitConditionExpression([0], id=1), QProg() << X(1))
    branch.finished_branch()
    prog = QProg() << measure(0, 0) << branch
    with pytest.raises(RuntimeError, match=re.escape("must be implemented by subclass.")):
        CPUQVM().run(prog, 3, m)


SQ = [[1, 0], [0, 1]]


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda m: m.add_pauli_error("FOO", {"X": 1.0}), "NoiseModel: unknown gate 'FOO'"),
        (lambda m: m.add_pauli_error("TOFFOLI", {"X": 1.0}),
         "NoiseModel: errors attach to one- and two-qubit gates only, not TOFFOLI"),
        (lambda m: m.add_pauli_error("X", {}), "NoiseModel: empty Pauli table"),
        (lambda m: m.add_pauli_error("X", {"I": 0.5, "X": 0.4}), "NoiseModel: Pauli probabilities sum to 0.9, not 1"),
        (lambda m: m.add_pauli_error("X", {"I": 1.5, "X": -0.5}),
         "NoiseModel: probability -0.5 of 'X' is not a non-negative number"),
        (lambda m: m.add_pauli_error("X", {"A": 1.0}),
         "NoiseModel: Pauli string 'A' is not made of the letters I, X, Y, Z"),
        (lambda m: m.add_pauli_error("X", {"XX": 1.0}),
         "NoiseModel: Pauli strings of length 2 do not fit gate X on 1 qubit"),
        (lambda m: m.add_pauli_error("CNOT", {"XX": 0.5, "X": 0.5}), "NoiseModel: Pauli strings of different lengths"),
        (lambda m: m.add_pauli_error("X", {"X": 1.0}, qubits=[[0, 1]]), "NoiseModel: gate X takes single qubits"),
        (lambda m: m.add_pauli_error("CNOT", {"XX": 1.0}, qubits=[0]), "NoiseModel: gate CNOT takes qubit pairs"),
        (lambda m: m.add_pauli_error("CNOT", {"XX": 1.0}, qubits=[[2, 2]]),
         "NoiseModel: a qubit pair needs two different qubits"),
        (lambda m: m.add_kraus_error("X", []), "NoiseModel: no Kraus operators"),
        (lambda m: m.add_kraus_error("CNOT", [np.eye(2)]),
         "NoiseModel: Kraus operator 0 is 2x2, gate CNOT needs 4x4"),
        (lambda m: m.add_kraus_error("X", [0.9 * np.eye(2)]),
         "NoiseModel: Kraus operators are not trace preserving (sum of K^dagger K differs from I by 0.19)"),
        (lambda m: m.set_readout_error([[1, 0]]), "NoiseModel: readout table must be 2x2"),
        (lambda m: m.set_readout_error([[0.9, 0.2], [0, 1]]), "NoiseModel: readout row 0 sums to 1.1, not 1"),
    ],
)
def test_builder_refusals(call, text):
    m = NoiseModel()
    with pytest.raises(ValueError, match=re.escape(text)):
        call(m)
    assert not m.enabled()


# ---- errors of gates inside controlled circuits, against exact density matrices -------

from dense_reference import DensityMatrix, key_probabilities  # noqa: E402
from pyzorvath.core import QCircuit  # noqa: E402

G = 0.4  # amplitude damping
AD = [np.array([[1, 0], [0, math.sqrt(1 - G)]], dtype=complex), np.array([[0, math.sqrt(G)], [0, 0]], dtype=complex)]
FLIP = {"I": 0.7, "X": 0.3}


def add_error(model, kind, qubits=None):
    extra = {} if qubits is None else {"qubits": qubits}
    if kind == "pauli":
        model.add_pauli_error("X", FLIP, **extra)
    else:
        model.add_kraus_error("X", AD, **extra)


def channel(rho, kind, qubit):
    return rho.pauli(FLIP, [qubit]) if kind == "pauli" else rho.kraus(AD, [qubit])


def assert_counts_match(counts, shots, exact):
    assert set(counts) <= {k for k, p in exact.items() if p > 1e-12}, (counts, exact)
    for key, p in exact.items():
        assert within_5_sigma(counts.get(key, 0), shots, p), (key, counts, exact)


def controlled_x_program(form):
    """X(0), then X(1) controlled by qubit 0 in the given form, then X(2) inside a circuit
    controlled by qubits 0 and 1 (nested for 'nested')."""
    if form == "circuit":
        body = [(QCircuit() << X(1)).control([0]), (QCircuit() << X(2)).control([0, 1])]
    elif form == "nested":
        inner = (QCircuit() << X(2)).control([1])
        body = [(QCircuit() << X(1)).control([0]), (QCircuit() << inner).control([0])]
    else:  # daggered circuits: X is its own inverse
        body = [(QCircuit() << X(1)).control([0]).dagger(), (QCircuit() << X(2)).dagger().control([0, 1])]
    prog = QProg() << X(0)
    for c in body:
        prog << c
    for q in range(3):
        prog << measure(q, q)
    return prog


@pytest.mark.parametrize("kind", ["pauli", "kraus"])
@pytest.mark.parametrize("form", ["circuit", "nested", "dagger"])
@pytest.mark.parametrize("sites", [None, [1], [0, 2]])
def test_errors_inside_controlled_circuits_act_on_the_gates_own_qubits(kind, form, sites):
    # Each X carries the error of its own target only, exactly as the same X outside any
    # circuit: the circuits' control qubits take no error from the gates they control.
    m = NoiseModel()
    add_error(m, kind, sites)
    shots = 4000
    counts = run(controlled_x_program(form), shots, m)

    noisy = set(range(3)) if sites is None else set(sites)
    rho = DensityMatrix(3)
    rho.gate(X(0))
    if 0 in noisy:
        channel(rho, kind, 0)
    rho.gate(X(1).control(0))
    if 1 in noisy:
        channel(rho, kind, 1)
    rho.gate(X(2).control([0, 1]))
    if 2 in noisy:
        channel(rho, kind, 2)
    assert_counts_match(counts, shots, key_probabilities(rho.probabilities(), [0, 1, 2]))


@pytest.mark.parametrize("kind", ["pauli", "kraus"])
def test_one_qubit_error_on_x_with_its_own_control_acts_on_each_of_its_qubits(kind):
    # An X with a control of its own looks its error up for its control qubit and, as a
    # one-letter Pauli table is drawn per qubit, a one-qubit Kraus error acts on the
    # control and on the target independently.
    m = NoiseModel()
    add_error(m, kind, [0])
    shots = 4000
    prog = QProg() << X(0) << X(1).control(0) << measure(0, 0) << measure(1, 1)
    counts = run(prog, shots, m)
    rho = DensityMatrix(2).gate(X(0))
    channel(rho, kind, 0)
    rho.gate(X(1).control(0))
    channel(rho, kind, 0)
    channel(rho, kind, 1)
    assert_counts_match(counts, shots, key_probabilities(rho.probabilities(), [0, 1]))
