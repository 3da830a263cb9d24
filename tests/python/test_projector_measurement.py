"""Measurements and Kraus errors on states that a projector left with a norm below 1: the
register's distribution against an exact branching reference built with NumPy from the
gate matrices (each outcome or Kraus operator in proportion to its weight, the kept branch
renormalised), sampled counts within 5 sigma."""
import math
import re

import numpy as np
import pytest

from dense_reference import apply_gate, expect_counts_follow, operator_on
from pyzorvath.core import (CNOT, CPUQVM, RY, H, I, NoiseModel, P0, P1, QProg, X,
                            measure)

SHOTS = 4000
S = math.sqrt(0.5)
FLIP = np.array([[0, 1], [1, 0]], dtype=complex)


def gate(g):
    return ("g", g)


def meas(q, c):
    return ("m", q, c)


def kraus(ops, qubits):
    return ("k", [np.asarray(k, dtype=complex) for k in ops], qubits)


def branch_distribution(ops, n):
    """Exact probability of every register key: a tree of branches, each measurement and
    Kraus operation splitting a branch in proportion to the weights it computes."""
    dist = {}

    def walk(i, psi, prob, bits):
        if prob == 0:
            return
        if i == len(ops):
            key = "".join("1" if bits[c] else "0" for c in sorted(bits, reverse=True))
            dist[key] = dist.get(key, 0.0) + prob
            return
        op = ops[i]
        if op[0] == "g":
            walk(i + 1, apply_gate(psi, op[1], n), prob, bits)
            return
        if op[0] == "m":
            _, q, c = op
            halves = []
            for o in (0, 1):
                kept = psi.copy()
                kept[[j for j in range(len(psi)) if (j >> q) & 1 != o]] = 0
                halves.append(kept)
            branches = [(o, h) for o, h in enumerate(halves)]
            weights = [np.vdot(h, h).real for h in halves]
            total = sum(weights)
            for (o, h), w in zip(branches, weights):
                if w > 0:
                    walk(i + 1, h / math.sqrt(w), prob * w / total, {**bits, c: o})
            return
        _, kops, qubits = op
        images = [operator_on(n, k, qubits) @ psi for k in kops]
        weights = [np.vdot(v, v).real for v in images]
        total = sum(weights)
        for v, w in zip(images, weights):
            if w > 0:
                walk(i + 1, v / math.sqrt(w), prob * w / total, bits)

    psi = np.zeros(2**n, dtype=complex)
    psi[0] = 1
    walk(0, psi, 1.0, {})
    return dist


def program_of(ops):
    prog = QProg()
    for op in ops:
        if op[0] == "g":
            prog << op[1]
        elif op[0] == "m":
            prog << measure(op[1], op[2])
    return prog


def noise_of(ops):
    """Kraus errors after every I gate (the programs use I only to carry them)."""
    model = NoiseModel()
    for op in ops:
        if op[0] == "k":
            model.add_kraus_error("I", op[1])
    return model



CASES = {
    # H, P0, measure, X: the projector leaves (1/sqrt 2)|0>, so only '0' can be read.
    "projector_then_measure_per_shot": [gate(H(0)), gate(P0(0)), meas(0, 0), gate(X(0))],
    # Two outcomes of weight 1/4 each out of a norm of 1/2, per shot and deferred.
    "two_outcomes_per_shot": [gate(H(0)), gate(H(1)), gate(P0(0)), meas(0, 0), meas(1, 1), gate(X(0))],
    "two_outcomes_deferred": [gate(H(0)), gate(H(1)), gate(P0(0)), meas(0, 0), meas(1, 1)],
    # Unequal weights after an entangling gate and a projector on the other qubit.
    "uneven_weights_per_shot": [gate(RY(0, 1.2)), gate(RY(1, 0.8)), gate(CNOT(0, 1)), gate(P0(1)),
                                meas(0, 0), gate(H(0)), meas(0, 1), meas(1, 2)],
    "uneven_weights_deferred": [gate(RY(0, 1.2)), gate(RY(1, 0.8)), gate(CNOT(0, 1)), gate(P1(1)),
                                meas(0, 0), meas(1, 1)],
    # A Kraus error after a projector: each operator in proportion to its weight.
    "kraus_after_projector": [gate(H(0)), gate(P0(0)), gate(I(0)), kraus([S * np.eye(2), S * FLIP], [0]),
                              meas(0, 0)],
    "uneven_kraus_after_projector": [gate(RY(0, 0.9)), gate(H(1)), gate(P1(1)), gate(I(0)),
                                     kraus([math.sqrt(0.7) * np.eye(2), math.sqrt(0.3) * FLIP], [0]),
                                     meas(0, 0), gate(X(0)), meas(1, 1)],
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_outcomes_in_proportion_to_their_weights(name):
    ops = CASES[name]
    n = 1 + max(max(op[1].qubits()) if op[0] == "g" else op[1] if op[0] == "m" else max(op[2]) for op in ops)
    dist = branch_distribution(ops, n)
    qvm = CPUQVM()
    qvm.run(program_of(ops), SHOTS, noise_of(ops))
    expect_counts_follow(qvm.result_counts(), dist, SHOTS)
    # Per shot, the state after the last pass is renormalised; deferred, it is the evolved
    # state itself, whose norm the projector lowered.
    final = qvm.final_state()
    if name.endswith("deferred"):
        psi = np.zeros(2**n, dtype=complex)
        psi[0] = 1
        for op in ops:
            if op[0] == "g":
                psi = apply_gate(psi, op[1], n)
        np.testing.assert_allclose(final, psi, atol=1e-12)
    else:
        assert np.vdot(final, final).real == pytest.approx(1.0, abs=1e-12)


@pytest.mark.parametrize("prog, noise, message", [
    (QProg() << H(0) << P0(0) << P1(0) << measure(0, 0) << X(0), None,
     "measure_qubit: no outcome of qubit 0 has a positive weight (squared norm of the state: 0)"),
    (QProg() << H(1) << P0(1) << P1(1) << H(0) << measure(1, 0) << X(1), None,
     "measure_qubit: no outcome of qubit 1 has a positive weight (squared norm of the state: 0)"),
    (QProg() << H(0) << P0(0) << P1(0) << measure(0, 0), None,
     "sample_measurements: the measured state has zero norm"),
    (QProg() << H(0) << P0(0) << P1(0) << I(0) << measure(0, 0), "kraus",
     "process_karus: no Kraus operator has a positive weight on the state (sum of the weights: 0)"),
])
def test_a_state_of_zero_norm_has_no_outcome(prog, noise, message):
    model = NoiseModel()
    if noise:
        model.add_kraus_error("I", [S * np.eye(2), S * FLIP])
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        CPUQVM().run(prog, 20, model)
