"""Outcome weights of states outside the range of squares, and of states holding NaN or
infinity, on every road that measures, samples or weighs: deferred sampling (some or all
qubits), measurements per shot, Pauli and Kraus noise, and the probability table.

A state scaled by 1e160 or 1e-170 must read as the unit state it scales: its counts follow
the unit state's exact distribution (NumPy, from the amplitudes) within 5 sigma. A state with
a NaN or infinite amplitude has no outcome: the run is refused with a text naming them."""
import math
import re

import numpy as np
import pytest

from dense_reference import expect_counts_follow
from pyzorvath.core import CPUQVM, RX, H, I, NoiseModel, P, QProg, X, measure

SHOTS = 4000
# A fixed 2-qubit unit state with four unequal probabilities.
UNIT = np.array([0.3 + 0.1j, -0.2 + 0.4j, 0.5j, 0.6], dtype=complex)
UNIT = UNIT / np.linalg.norm(UNIT)
FLIP = np.array([[0, 1], [1, 0]], dtype=complex)
KRAUS = [math.sqrt(0.7) * np.eye(2), math.sqrt(0.3) * FLIP]  # flips qubit 0 with weight 0.3


def probabilities(psi):
    p = np.abs(psi) ** 2
    return p / p.sum()


def flipped(psi):
    return psi.reshape(2, 2)[:, ::-1].reshape(4)  # X on qubit 0 (the low bit)


def key_distribution(probs, qubits):
    """Register keys (highest classical bit first) when qubits[c] is read into bit c."""
    dist = {}
    for i, p in enumerate(probs):
        key = "".join(str((i >> qubits[c]) & 1) for c in reversed(range(len(qubits))))
        dist[key] = dist.get(key, 0.0) + p
    return dist



def kraus_noise():
    model = NoiseModel()
    model.add_kraus_error("I", KRAUS)
    return model


def pauli_noise():
    model = NoiseModel()
    model.add_pauli_error("I", {"I": 0.7, "X": 0.3})
    return model


# Roads: program over the loaded 2-qubit state, noise, whether the measurement is deferred,
# and the distribution of the keys for the unit state.
ROADS = {
    "deferred, one qubit": (QProg() << I(1) << measure(0, 0), None, True,
                            key_distribution(probabilities(UNIT), [0])),
    "deferred, every qubit": (QProg() << measure(1, 0) << measure(0, 1), None, True,
                              key_distribution(probabilities(UNIT), [1, 0])),
    "per shot": (QProg() << measure(0, 0) << measure(1, 1) << X(0), None, False,
                 key_distribution(probabilities(UNIT), [0, 1])),
    "Kraus noise": (QProg() << I(0) << measure(0, 0) << measure(1, 1), kraus_noise, False,
                    key_distribution(0.7 * probabilities(UNIT) + 0.3 * probabilities(flipped(UNIT)), [0, 1])),
    "Pauli noise": (QProg() << I(0) << measure(0, 0) << measure(1, 1), pauli_noise, False,
                    key_distribution(0.7 * probabilities(UNIT) + 0.3 * probabilities(flipped(UNIT)), [0, 1])),
}


@pytest.mark.parametrize("scale", [1e160, 1e-170, 1e300, 1e-300, 1.0])
@pytest.mark.parametrize("road", sorted(ROADS))
def test_scaled_states_read_as_the_unit_state(road, scale):
    prog, noise, deferred, dist = ROADS[road]
    qvm = CPUQVM()
    qvm.init_state(list(UNIT * scale), False)
    qvm.run(prog, SHOTS, noise() if noise else NoiseModel())
    expect_counts_follow(qvm.result_counts(), dist, SHOTS)
    final = qvm.final_state()
    if deferred:
        # Sampled, not collapsed: the loaded state itself.
        np.testing.assert_array_equal(final, UNIT * scale)
    else:
        # The last shot's state was collapsed and renormalised.
        assert np.vdot(final, final).real == pytest.approx(1.0, abs=1e-12)


def test_the_overflowing_pair_of_the_report():
    qvm = CPUQVM()
    qvm.init_state([math.sqrt(0.2) * 1e160, 0, 0, math.sqrt(0.8) * 1e160], False)
    qvm.run(QProg() << I(1) << measure(0, 0), 1000)
    expect_counts_follow(qvm.result_counts(), {"0": 0.2, "1": 0.8}, 1000)


@pytest.mark.parametrize("per_shot", [False, True])
@pytest.mark.parametrize("scale", [1e160, 1e-170])
def test_a_wide_scaled_state_measured_on_every_qubit(scale, per_shot):
    # 12 qubits: the weights are summed on several threads; four outcomes of unequal weight.
    n, probs = 12, {0: 0.1, 5: 0.2, 1234: 0.3, 4095: 0.4}
    state = np.zeros(2**n, dtype=complex)
    for i, p in probs.items():
        state[i] = math.sqrt(p) * scale * (1j if i % 2 else 1)
    prog = QProg()
    for q in range(n):
        prog << measure(q, q)
    if per_shot:
        prog << X(0)
    qvm = CPUQVM()
    qvm.init_state(list(state), False)
    qvm.run(prog, SHOTS)
    expect_counts_follow(qvm.result_counts(), {format(i, "012b"): p for i, p in probs.items()}, SHOTS)


NAN, INF = float("nan"), float("inf")
# Ways a state comes to hold non-finite amplitudes: gate angles and loaded states.
SOURCES = {
    "P(nan)": (None, QProg() << H(0) << P(0, NAN) << I(1)),
    "RX(nan)": (None, QProg() << RX(0, NAN) << I(1)),
    "loaded nan": ([0.6, 0, NAN, 0.8], QProg() << I(1)),
    "loaded inf": ([0.6, complex(0, -INF), 0, 0.8], QProg() << I(1)),
}
# The same roads; each names itself in the refusal.
REFUSING_ROADS = {
    "deferred, one qubit": (QProg() << measure(0, 0), None, "sample_measurements"),
    "deferred, every qubit": (QProg() << measure(0, 0) << measure(1, 1), None, "sample_measurements"),
    "per shot": (QProg() << measure(1, 0) << X(1), None, "measure_qubit"),
    "Kraus noise": (QProg() << I(0) << measure(0, 0), kraus_noise, "process_karus"),
    "Pauli noise": (QProg() << I(0) << measure(0, 0), pauli_noise, "measure_qubit"),
}


@pytest.mark.parametrize("road", sorted(REFUSING_ROADS))
@pytest.mark.parametrize("source", sorted(SOURCES))
@pytest.mark.parametrize("shots", [1, 1000])
def test_non_finite_states_are_refused(source, road, shots):
    state, prefix = SOURCES[source]
    tail, noise, where = REFUSING_ROADS[road]
    qvm = CPUQVM()
    if state is not None:
        qvm.init_state(state, False)
    prog = QProg() << prefix << tail
    message = where + ": the state holds non-finite amplitudes (NaN or infinity)"
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        qvm.run(prog, shots, noise() if noise else NoiseModel())


@pytest.mark.parametrize("qubits", [[], [1], [1, 0]])
@pytest.mark.parametrize("source", sorted(SOURCES))
def test_the_probability_table_of_a_non_finite_state_is_refused(source, qubits):
    state, prefix = SOURCES[source]
    qvm = CPUQVM()
    if state is not None:
        qvm.init_state(state, False)
    qvm.run(prefix, 1)
    with pytest.raises(RuntimeError, match=re.escape(
            "get_prob_list: the state holds non-finite amplitudes (NaN or infinity)")):
        qvm.prob_list(qubits)
