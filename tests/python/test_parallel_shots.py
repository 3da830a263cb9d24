"""Per-shot runs shared among threads: counts against exact density-matrix probabilities.

Each check runs in a child process with a fixed OpenMP thread count (so that the shots are
shared among up to 4 threads; fewer while other programs leave fewer processors free) and a
time limit. Counts must lie within
5 standard deviations of the binomial expectation for every outcome."""
import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest

PAULI = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]], complex),
         "Y": np.array([[0, -1j], [1j, 0]]), "Z": np.diag([1.0, -1.0]).astype(complex)}
HADAMARD = np.array([[1, 1], [1, -1]], complex) / np.sqrt(2)


def embed(n, ops):
    """Kronecker product of one-qubit operators {qubit: matrix}; qubit 0 is the low bit."""
    m = np.eye(1, dtype=complex)
    for q in reversed(range(n)):
        m = np.kron(m, ops.get(q, np.eye(2)))
    return m


def cnot(n, c, t):
    p0, p1 = np.diag([1.0, 0.0]), np.diag([0.0, 1.0])
    return embed(n, {c: p0}) + embed(n, {c: p1, t: PAULI["X"]})


def ry(a):
    return np.cos(a / 2) * np.eye(2) - 1j * np.sin(a / 2) * PAULI["Y"]


def pauli_channel(rho, n, qubits, table):
    """sum_s p_s P_s rho P_s, letter i of s acting on qubits[i]."""
    out = np.zeros_like(rho)
    for s, p in table.items():
        P = embed(n, {q: PAULI[l] for q, l in zip(qubits, s)})
        out += p * P @ rho @ P.conj().T
    return out


def kraus_channel(rho, n, q, ops):
    out = np.zeros_like(rho)
    for k in ops:
        K = embed(n, {q: k})
        out += K @ rho @ K.conj().T
    return out


N = 3
ONE = {"I": 0.85, "X": 0.05, "Y": 0.04, "Z": 0.06}
TWO = {"II": 0.8, "XI": 0.05, "IX": 0.05, "ZZ": 0.04, "YX": 0.06}
GAMMA = 0.2
DAMP = [np.array([[1, 0], [0, math.sqrt(1 - GAMMA)]], complex), np.array([[0, math.sqrt(GAMMA)], [0, 0]], complex)]
READ = [[0.95, 0.05], [0.1, 0.9]]
# (kind, qubits, angle): H on 0, RY on 1 and 2, CNOT 0->1, CNOT 1->2, H on 2.
CIRCUIT = [("H", (0,), 0.0), ("RY", (1,), 0.7), ("RY", (2,), -1.1), ("CNOT", (0, 1), 0.0),
           ("CNOT", (1, 2), 0.0), ("H", (2,), 0.0)]


def exact_probabilities():
    rho = np.zeros((2 ** N, 2 ** N), complex)
    rho[0, 0] = 1
    for kind, q, a in CIRCUIT:
        if kind == "H":
            U = embed(N, {q[0]: HADAMARD})
        elif kind == "RY":
            U = embed(N, {q[0]: ry(a)})
        else:
            U = cnot(N, *q)
        rho = U @ rho @ U.conj().T
        if kind == "CNOT":
            rho = pauli_channel(rho, N, q, TWO)  # the control is the gate's first qubit
        elif kind == "H":
            rho = pauli_channel(rho, N, q, ONE)
        else:
            rho = kraus_channel(rho, N, q[0], DAMP)
    p = np.real(np.diag(rho))
    # Readout error on every qubit, independently.
    R = np.array(READ)
    out = np.zeros_like(p)
    for true in range(2 ** N):
        for rep in range(2 ** N):
            w = 1.0
            for q in range(N):
                w *= R[(true >> q) & 1, (rep >> q) & 1]
            out[rep] += p[true] * w
    return out


CHILD = r"""
import json, sys
import numpy as np
from pyzorvath.core import CNOT, CPUQVM, H, NoiseModel, QProg, RY, measure
spec = json.loads(sys.argv[1])
m = NoiseModel()
m.add_pauli_error("H", spec["one"])
m.add_pauli_error("CNOT", spec["two"])
m.add_kraus_error("RY", [np.array(k, dtype=complex) for k in spec["damp"]])
m.set_readout_error(spec["read"])
prog = QProg()
for kind, q, a in spec["circuit"]:
    prog << {"H": lambda: H(q[0]), "RY": lambda: RY(q[0], a), "CNOT": lambda: CNOT(q[0], q[1])}[kind]()
for q in range(spec["n"]):
    prog << measure(q, q)
qvm = CPUQVM()
qvm.run(prog, spec["shots"], m)
state = np.asarray(qvm.final_state(), complex)
print(json.dumps({"counts": qvm.result_counts(), "shots": qvm.shots(),
                  "norm": float(np.vdot(state, state).real), "length": len(state)}))
"""


def run_child(spec, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", CHILD, json.dumps(spec)], check=True, capture_output=True,
                         text=True, timeout=120, env=env).stdout
    return json.loads(out)


@pytest.mark.parametrize("threads", [1, 4])
def test_noisy_counts_match_density_matrix(threads):
    shots = 20000
    damp = [[[complex(x).real for x in row] for row in k] for k in DAMP]
    spec = dict(n=N, shots=shots, one=ONE, two=TWO, damp=damp, read=READ, circuit=CIRCUIT)
    res = run_child(spec, threads)
    assert res["shots"] == shots
    assert sum(res["counts"].values()) == shots
    # The last shot's amplitudes: a normalised state of 2^n entries.
    assert res["length"] == 2 ** N
    assert abs(res["norm"] - 1) < 1e-9
    probs = exact_probabilities()
    for outcome in range(2 ** N):
        key = format(outcome, f"0{N}b")  # classical bit 0 last
        p = probs[outcome]
        count = res["counts"].get(key, 0)
        assert abs(count - shots * p) <= 5 * math.sqrt(shots * p * (1 - p)) + 1e-9, (key, count, shots * p)
