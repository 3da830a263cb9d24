"""CPUQVM of pyzorvath.core: sampled counts against exact probabilities (5 sigma), key
order, initial states and circuit application against NumPy, what a failed run leaves and
circuit application without a current state."""
import math
import re

import numpy as np
import pytest

import pyzorvath.core as core
from pyzorvath.core import (CNOT, CPUQVM, RY, CBitConditionExpression, H, I, NoiseModel, P, QCircuit, QProg, X,
                            measure)

REPEATED = "Repeated qubit positions found."


def test_ghz_counts_and_probabilities():
    prog = QProg() << H(0) << CNOT(0, 1) << CNOT(1, 2)
    for q in range(3):
        prog << measure(q, q)
    qvm = CPUQVM()
    qvm.run(prog, 2000)
    counts = qvm.result_counts()
    assert set(counts) <= {"000", "111"} and sum(counts.values()) == 2000 == qvm.shots()
    assert abs(counts.get("000", 0) - 1000) <= 5 * math.sqrt(2000 * 0.25)
    probs = qvm.prob_list()
    assert len(probs) == 8 and math.isclose(sum(probs), 1.0)
    np.testing.assert_allclose(np.abs(qvm.final_state()) ** 2, [0.5, 0, 0, 0, 0, 0, 0, 0.5], atol=1e-12)


def test_keys_highest_classical_bit_first():
    qvm = CPUQVM()
    qvm.run(QProg() << X(0) << measure(0, 0) << measure(1, 4), 10)
    assert qvm.result_counts() == {"01": 10}
    assert qvm.cbit_values([0, 4, 9]) == [True, False, False]


def test_init_state_and_its_refusals():
    qvm = CPUQVM()
    qvm.init_state([0, 1])
    qvm.run(QProg() << X(0) << measure(0, 0), 5)
    assert qvm.result_counts() == {"0": 5}
    with pytest.raises(RuntimeError, match=re.escape("init_state: state size 3 is not a power of 2 (expect 2^n)")):
        qvm.init_state([1, 0, 0])
    with pytest.raises(RuntimeError, match=re.escape("init_state: state is not normalized (norm = 2)")):
        qvm.init_state([1, 1])


def test_apply_circuit_then_dagger(rng):
    c = QCircuit()
    for _ in range(20):
        a, b = (int(x) for x in rng.choice(3, 2, replace=False))
        c << RY(a, float(rng.uniform(-3, 3))) << CNOT(a, b)
    qvm = CPUQVM()
    qvm.init_state([1] + [0] * 7)
    state = np.array(qvm.apply_circuit(c))
    assert math.isclose(np.linalg.norm(state), 1.0)
    np.testing.assert_allclose(qvm.apply_circuit(c.dagger()), np.eye(8)[0], atol=1e-12)


def test_array_results_are_new_numpy_arrays(rng):
    # Amplitudes and probabilities come back as complex128 / float64 arrays that own their
    # data: changing one, or running again, never changes another.
    psi = rng.normal(size=8) + 1j * rng.normal(size=8)
    psi /= np.linalg.norm(psi)
    qvm = CPUQVM()
    qvm.init_state(list(psi))  # lists stay accepted as input
    qvm.run(QProg() << X(1) << X(2) << X(2), 1)  # three qubits, as the initial state
    expected = psi.reshape(2, 2, 2)[:, ::-1, :].reshape(8)  # X on qubit 1 flips bit 1 of the index
    state, probs = qvm.final_state(), qvm.prob_list()
    for arr, dtype in ((state, np.complex128), (probs, np.float64)):
        assert type(arr) is np.ndarray and arr.dtype == dtype and arr.shape == (8,)
        assert arr.flags.c_contiguous and arr.flags.writeable
    np.testing.assert_allclose(state, expected, atol=1e-14)
    np.testing.assert_allclose(probs, np.abs(expected) ** 2, atol=1e-14)
    np.testing.assert_allclose(qvm.prob_list([1]), [np.sum(np.abs(expected.reshape(2, 2, 2)[:, i, :]) ** 2)
                                                    for i in (0, 1)], atol=1e-14)
    state[0] = 42
    probs_again = qvm.prob_list()
    probs_again[0] = 42
    assert qvm.final_state()[0] != 42 and qvm.prob_list()[0] != 42
    qvm.run(QProg() << X(0) << X(2), 1)
    np.testing.assert_allclose(probs, np.abs(expected) ** 2, atol=1e-14)
    qvm.init_state(list(psi))
    applied = qvm.apply_circuit(QCircuit() << X(1))
    assert type(applied) is np.ndarray and applied.dtype == np.complex128
    np.testing.assert_allclose(applied, expected, atol=1e-14)
    # A large state (past the size where the copy runs on several threads) arrives intact.
    big = CPUQVM()
    big.run(QProg() << H(0) << RY(20, 0.3), 1)
    s = big.final_state()
    assert s.shape == (2 ** 21,)
    nonzero = {0: np.cos(0.15), 1: np.cos(0.15), 2 ** 20: np.sin(0.15), 2 ** 20 + 1: np.sin(0.15)}
    ref = np.zeros(2 ** 21, dtype=complex)
    for k, v in nonzero.items():
        ref[k] = v / np.sqrt(2)
    np.testing.assert_allclose(s, ref, atol=1e-14)
    np.testing.assert_allclose(big.prob_list(), np.abs(ref) ** 2, atol=1e-14)
    # The same table through the general path (qubits listed out of order, then reordered).
    order = list(range(21))[::-1]
    np.testing.assert_allclose(big.prob_list(order), (np.abs(ref) ** 2).reshape([2] * 21).transpose().reshape(-1),
                               atol=1e-14)


@pytest.mark.parametrize("qubits", [[64], [0], [0, 5], [3], [2, 70]])
def test_prob_list_refuses_qubits_the_state_lacks_before_and_after_a_run(qubits, capfd):
    # Same rule with or without a run: every listed qubit must be one of the state's
    # qubits. Before any run the simulator holds no state, so none is.
    fresh = CPUQVM()
    with pytest.raises(RuntimeError, match=re.escape("qubits_list arg error.")):
        fresh.prob_list(qubits)
    assert len(fresh.prob_list([])) == 0
    ran = CPUQVM()
    ran.run(QProg() << H(0) << RY(2, 0.6), 0)  # 3 qubits, no counts: probabilities from the state
    if max(qubits) < 3:
        want = np.abs(np.array(ran.final_state())) ** 2
        got = ran.prob_list(qubits)
        marginal = np.zeros(2 ** len(qubits))
        for index, p in enumerate(want):
            marginal[sum(((index >> q) & 1) << j for j, q in enumerate(qubits))] += p
        np.testing.assert_allclose(got, marginal, atol=1e-12)
    else:
        with pytest.raises(RuntimeError, match=re.escape("qubits_list arg error.")):
            ran.prob_list(qubits)
    assert "QResult.cpp 88 Zorvath::QResult::get_prob_list qubits_list arg error." in capfd.readouterr().err


def _failing_in_a_later_shot():
    # A branch that fails when qubit 0 reads 1: some shot of many fails, often not the first
    # (the later shots of a 2-qubit program run on several threads).
    branch = QProg.make_branch_program()
    branch.add_condition_branch(CBitConditionExpression([0], id=1), QProg() << CNOT(1, 1))
    branch.finished_branch()
    return QProg() << H(0) << measure(0, 0) << branch


def _readout_noise():
    noise = NoiseModel()
    noise.set_readout_error([[0.9, 0.1], [0.2, 0.8]])
    return noise


def _noisy_branch():
    branch = QProg.make_branch_program()
    branch.add_condition_branch(CBitConditionExpression([0], id=1), QProg() << X(1))
    branch.finished_branch()
    return QProg() << measure(0, 0) << branch


# make, shots, initial state, message, noise model (factory or None).
FAILED_RUNS = {
    "deferred_measurements": (lambda: QProg() << H(0) << CNOT(1, 1) << measure(0, 0), 10, None, REPEATED, None),
    "per_shot": (lambda: QProg() << H(0) << measure(0, 0) << X(0) << CNOT(1, 1), 10, None, REPEATED, None),
    "later_shot": (_failing_in_a_later_shot, 3000, None, REPEATED, None),
    "initial_state_of_another_size": (lambda: QProg() << H(1), 10, [0, 1],
                                      "run: initial state has 1 qubits but program has 2 qubits", None),
    # Refused before the rewrite, with the gate's own message.
    "inside_the_rewrite": (lambda: QProg() << CNOT(1, 1) << I(11), 10, None, REPEATED, None),
    "noise_rewrite": (_noisy_branch, 10, None, "must be implemented by subclass.", _readout_noise),
    "non_finite_state_sampled": (lambda: QProg() << H(0) << P(0, float("nan")) << measure(0, 0), 10, None,
                                 "sample_measurements: the state holds non-finite amplitudes (NaN or infinity)", None),
}


@pytest.fixture
def force_rewrite():
    """Programs of a few gates run faster as written: the cases about the rewrite call this to
    force it for the test."""
    yield lambda: core._set_prepass_road("rewrite")
    core._set_prepass_road("chosen")


@pytest.mark.parametrize("previous_qubits", [1, 2, 3])
@pytest.mark.parametrize("failure", sorted(FAILED_RUNS))
def test_a_failed_run_leaves_no_final_state_whatever_the_sizes(failure, previous_qubits, capfd, force_rewrite):
    make, shots, initial, message, noise = FAILED_RUNS[failure]
    if failure == "inside_the_rewrite":
        force_rewrite()
    qvm = CPUQVM()
    qvm.run(QProg() << H(0) << X(previous_qubits - 1), 1)
    assert len(qvm.final_state()) == 2**previous_qubits
    if initial:
        qvm.init_state(initial)
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        qvm.run(make(), shots, *([noise()] if noise else []))
    final = qvm.final_state()
    assert type(final) is np.ndarray and final.shape == (0,)
    # Probabilities come from the shots recorded before the failure (every one read '0'),
    # else from the final state, of which there is none.
    probs = qvm.prob_list()
    if qvm.shots():
        assert qvm.result_counts() == {"0": qvm.shots()}
        np.testing.assert_array_equal(probs, [1, 0])
    else:
        assert probs.shape == (0,)
    # The next run starts afresh.
    qvm.init_state([])
    qvm.run(QProg() << H(0) << X(1), 1)
    np.testing.assert_allclose(qvm.final_state(), [0, 0, math.sqrt(0.5), math.sqrt(0.5)], atol=1e-15)
    capfd.readouterr()


# Earlier runs that leave counts on keys of 2 to 6 bits, a register, a final state or all of
# them: none of it can come from the failing runs, whose keys are '0' on bit 0 alone.
PREVIOUS_RUNS = {
    "sampled_100_shots": lambda q: q.run(QProg() << H(0) << H(3) << measure(0, 0) << measure(3, 3), 100),
    "per_shot_with_register": lambda q: q.run(QProg() << X(2) << measure(2, 5) << H(2) << measure(2, 4), 50),
    "state_only": lambda q: q.run(QProg() << H(0) << RY(4, 0.6), 0),
    "noisy": lambda q: q.run(QProg() << X(1) << measure(1, 3), 100, _readout_noise()),
    "fused_12_qubits": lambda q: q.run(QProg() << H(0) << CNOT(0, 11) << RY(5, 0.4) << CNOT(5, 6) << measure(11, 3),
                                       20),
}


@pytest.mark.parametrize("previous", sorted(PREVIOUS_RUNS))
@pytest.mark.parametrize("failure", sorted(FAILED_RUNS))
def test_a_failed_run_leaves_nothing_of_an_earlier_run(failure, previous, capfd, force_rewrite):
    make, shots, initial, message, noise = FAILED_RUNS[failure]
    if failure == "inside_the_rewrite" or previous == "fused_12_qubits":
        force_rewrite()
    qvm = CPUQVM()
    PREVIOUS_RUNS[previous](qvm)
    assert len(qvm.final_state()) > 0 and (qvm.shots() > 0 or previous == "state_only")
    if initial:
        qvm.init_state(initial)
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        qvm.run(make(), shots, *([noise()] if noise else []))
    # Only what the failing run itself recorded: shots that read '0' before a later one failed.
    counts = qvm.result_counts()
    assert set(counts) <= {"0"} and sum(counts.values()) == qvm.shots()
    assert qvm.cbit_values([3, 4, 5]) == [False, False, False]
    assert qvm.final_state().shape == (0,)
    probs = qvm.prob_list()
    if qvm.shots():
        np.testing.assert_array_equal(probs, [1, 0])
    else:
        assert probs.shape == (0,)
    capfd.readouterr()


NO_CURRENT_STATE = ("apply_circuit: there is no current state (run hands its final amplitudes to the "
                    "result and leaves none); set one with init_state")


def test_apply_circuit_needs_a_current_state_and_init_state_sets_one(rng, capfd):
    after_run = CPUQVM()
    after_run.run(QProg() << H(0) << X(2), 1)
    for qvm in (CPUQVM(), after_run):
        with pytest.raises(RuntimeError, match="^" + re.escape(NO_CURRENT_STATE) + "$"):
            qvm.apply_circuit(QCircuit() << H(0))
        assert qvm.apply_circuit(QCircuit()).shape == (0,)  # nothing to apply: nothing refused
    assert "Zorvath::CPUQVM<double>::apply_circuit " + NO_CURRENT_STATE in capfd.readouterr().err
    np.testing.assert_allclose(after_run.final_state(), [0, 0, 0, 0, S, S, 0, 0], atol=1e-15)
    # init_state([]) loads |0...0> on the last run's qubits; a state of one's own also works.
    after_run.init_state([])
    np.testing.assert_allclose(after_run.apply_circuit(QCircuit() << H(0) << CNOT(0, 2)),
                               [S, 0, 0, 0, 0, S, 0, 0], atol=1e-15)
    psi = rng.normal(size=4) + 1j * rng.normal(size=4)
    psi /= np.linalg.norm(psi)
    after_run.init_state(list(psi))
    h = np.array([[1, 1], [1, -1]]) / math.sqrt(2)
    np.testing.assert_allclose(after_run.apply_circuit(QCircuit() << H(1)), np.kron(h, np.eye(2)) @ psi,
                               atol=1e-14)


S = math.sqrt(0.5)
