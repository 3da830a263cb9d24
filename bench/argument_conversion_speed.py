"""Time of ordinary calls, dominated by the conversion of their arguments, in two or more builds:
each build in its own child process, the builds alternated round by round so that all see the
same machine; per call the best over rounds of the best of 15 short timeit repeats (a shared
machine only ever adds time), and the ratio of each build to the first.

    flock -x /tmp/zv-bench.lock taskset -c 4 python bench/argument_conversion_speed.py \\
        --before <python of the base build> [--also <python of another build>] --after .venv/bin/python \\
        [--rounds 5] [-k text]

With PYTHONPATH naming a directory that holds pandas (the same for every build), the calls on
pandas frames and series are timed too.
"""
import argparse
import json
import os
import subprocess
import sys

CHILD = r"""
import json, sys, timeit
import numpy as np
from pyzorvath.core import BARRIER, CPUQVM, NoiseModel
from pyzorvath.marlek import Marlek
from pyzorvath.core import CBitConditionExpression
from pyzorvath.selvang import DensityMatrix, KL_divergence, Kraus, Matrix, StateVector, state_fidelity
from pyzorvath.selvang import hellinger_distance
from pyzorvath.hamiltonian import Hamiltonian

P = [np.eye(2), np.array([[0, 1], [1, 0]]), np.array([[0, -1j], [1j, 0]]), np.diag([1, -1])]
PAULI16 = [np.kron(a, b).astype(complex) / 4 for a in P for b in P]
K4 = [np.sqrt(0.25) * p.astype(complex) for p in P]
E2 = np.eye(2, dtype=complex)
M2 = Matrix(E2)
A2 = np.array([1, 0], complex)
R2 = [[1, 0], [0, 0]]
R4 = [[0.25] * 4 for _ in range(4)]
R8 = [[0.125] * 8 for _ in range(8)]
C8 = [0.5 ** 1.5 + 0j] * 8
F64 = [1 / 64] * 64
M10 = [Matrix(np.array([[np.cos(t), -np.sin(t)], [np.sin(t), np.cos(t)]]) / np.sqrt(10)) for t in range(10)]
M2D = M10[:2]
D16 = {k: 1 / 16 for k in range(16)}

class AsArray:  # converts through __array__ only, as a pandas frame does
    def __init__(self, a):
        self.a = a
    def __array__(self, dtype=None, copy=None):
        return self.a if dtype is None else self.a.astype(dtype)

L2 = AsArray(E2)
L4 = [AsArray(k) for k in K4]
nm = NoiseModel()
q = CPUQVM()
v = Marlek()
CASES = {
    "add_kraus_error 16 4x4 arrays": lambda: nm.add_kraus_error("CNOT", PAULI16, [[0, 1]]),
    "add_kraus_error 4 2x2 arrays": lambda: nm.add_kraus_error("H", K4, [0]),
    "Kraus of 4 2x2 arrays": lambda: Kraus(K4),
    "Kraus of 16 4x4 arrays": lambda: Kraus(PAULI16),
    "Kraus of 4 Matrix objects": lambda: Kraus([M2, M2, M2, M2]),
    "Kraus of 10 distinct Matrix objects": lambda: Kraus(M10),
    "Kraus of 2 distinct Matrix objects": lambda: Kraus(M2D),
    "Kraus of 4 array-likes": lambda: Kraus(L4),
    "Matrix of an array-like": lambda: Matrix(L2),
    "Kraus of one array": lambda: Kraus(E2),
    "Kraus of nested list": lambda: Kraus([[1, 0], [0, 1]]),
    "Matrix of eye(4)": lambda: Matrix(np.eye(4)),
    "StateVector of a list": lambda: StateVector([1, 0]),
    "StateVector of a dict": lambda: StateVector({0: 0.6, 1: 0.8j}),
    "hellinger_distance of two str dicts": lambda: hellinger_distance({"00": 0.5, "11": 0.5}, {"00": 0.25, "11": 0.75}),
    "hellinger_distance of two int dicts of 16": lambda: hellinger_distance(D16, D16),
    "add_pauli_error of a table": lambda: nm.add_pauli_error("H", {"I": 0.9, "X": 0.05, "Z": 0.05}, [0]),
    "Hamiltonian of a dict": lambda: Hamiltonian({"Z0 Z1": 1.0, "X0": 0.5}),
    "StateVector of an array": lambda: StateVector(A2),
    "DensityMatrix of rows": lambda: DensityMatrix([[1, 0], [0, 0]]),
    "DensityMatrix of an array": lambda: DensityMatrix(np.diag([1, 0]).astype(complex)),
    "state_fidelity of two lists": lambda: state_fidelity([1, 0], [1, 0]),
    "state_fidelity of two arrays": lambda: state_fidelity(A2, A2),
    "state_fidelity of two 2x2 rows": lambda: state_fidelity(R2, R2),
    "state_fidelity of two 8x8 rows": lambda: state_fidelity(R8, R8),
    "state_fidelity of rows and a list": lambda: state_fidelity(R2, [1, 0]),
    "state_fidelity of a list and rows": lambda: state_fidelity([1, 0], R2),
    "state_fidelity of two 8 complex": lambda: state_fidelity(C8, C8),
    "state_fidelity of two tuples": lambda: state_fidelity((1, 0), (1, 0)),
    "state_fidelity of tuple rows": lambda: state_fidelity(((1, 0), (0, 0)), ((1, 0), (0, 0))),
    "state_fidelity of 2x2 arrays": lambda: state_fidelity(np.diag([1.0, 0]), np.diag([1.0, 0])),
    "DensityMatrix of 4x4 rows": lambda: DensityMatrix(R4),
    "StateVector of a tuple": lambda: StateVector((1, 0)),
    "KL_divergence of 64 floats": lambda: KL_divergence(F64, F64),
    "KL_divergence of tuples": lambda: KL_divergence((0.5, 0.5), (0.5, 0.5)),
    "KL_divergence of arrays": lambda: KL_divergence(np.array([0.5, 0.5]), np.array([0.5, 0.5])),
    "init_state of a list": lambda: q.init_state([1, 0]),
    "set_Param with labels": lambda: v.set_Param([2, 3], ["a", "b"]),
    "CBitConditionExpression of a list": lambda: CBitConditionExpression([0, 1]),
    "KL_divergence of lists": lambda: KL_divergence([0.5, 0.5], [0.5, 0.5]),
    "init_state of an array": lambda: q.init_state(A2),
    "set_Param of a list": lambda: v.set_Param([2, 3]),
    "set_Param of an array": lambda: v.set_Param(np.array([2, 3])),
    "set_readout_error": lambda: nm.set_readout_error([[0.9, 0.1], [0.2, 0.8]], 0),
    "set_readout_error of tuples": lambda: nm.set_readout_error(((0.9, 0.1), (0.2, 0.8)), 0),
    "set_readout_error of an array": lambda: nm.set_readout_error(np.array([[0.9, 0.1], [0.2, 0.8]]), 0),
    "BARRIER of a range": lambda: BARRIER(range(4)),
}
try:  # pandas objects, where pandas is importable (PYTHONPATH may bring one to every build alike)
    import pandas as pd
    DF2 = pd.DataFrame(E2)
    DF4 = [pd.DataFrame(k) for k in K4]
    DF10 = [pd.DataFrame(np.eye(2) / np.sqrt(10)) for _ in range(10)]
    DFR = pd.DataFrame(np.diag([1.0, 0]))
    SER = pd.Series([1.0, 0])
    CASES.update({
        "Matrix of a DataFrame": lambda: Matrix(DF2),
        "Kraus of a DataFrame": lambda: Kraus(DF2),
        "Kraus of 4 DataFrames": lambda: Kraus(DF4),
        "Kraus of 10 DataFrames": lambda: Kraus(DF10),
        "add_kraus_error 4 DataFrames": lambda: nm.add_kraus_error("H", DF4, [0]),
        "DensityMatrix of a DataFrame": lambda: DensityMatrix(DFR),
        "StateVector of a Series": lambda: StateVector(SER),
    })
except ImportError:
    pass
out = {}
only = sys.argv[1] if len(sys.argv) > 1 else ""
for name, f in CASES.items():
    if only not in name:
        continue
    try:
        f()
    except Exception:  # refused by this build
        out[name] = None
        continue
    t = timeit.Timer(f)
    n, _ = t.autorange()
    n = max(1, n // 10)
    out[name] = min(t.repeat(15, n)) / n * 1e6
print(json.dumps(out))
"""


def measure(python, only):
    proc = subprocess.run([python, "-c", CHILD, only], capture_output=True, text=True, timeout=600,
                          env=dict(os.environ, OMP_NUM_THREADS="1"))
    if proc.returncode != 0:
        sys.exit(f"{python} failed:\n{proc.stderr[-3000:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", required=True)
    ap.add_argument("--also", action="append", default=[], help="a build timed beside the two others")
    ap.add_argument("--after", default=sys.executable)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("-k", default="", help="time only the calls whose name contains this text")
    a = ap.parse_args()
    builds = [a.before, *a.also, a.after]
    runs = [[] for _ in builds]
    for r in range(a.rounds):
        order = range(len(builds)) if r % 2 == 0 else reversed(range(len(builds)))
        for i in order:
            runs[i].append(measure(builds[i], a.k))
    print(f"python {' '.join(sys.argv)}")
    for i, b in enumerate(builds):
        print(f"build {i}: {b}")
    print(f"{a.rounds} alternated rounds, each call's best time (us); ratios to build 0")
    head = "".join(f" {'build ' + str(i):>9}" for i in range(len(builds)))
    head += "".join(f" {str(i) + '/0':>6}" for i in range(1, len(builds)))
    print(f"{'call':<38}{head}")
    for name in runs[0][0]:
        med = [None if side[0][name] is None else min(x[name] for x in side) for side in runs]
        cells = "".join(f" {'refused':>9}" if m is None else f" {m:9.2f}" for m in med)
        cells += "".join(f" {'-':>6}" if m is None or med[0] is None else f" {m / med[0]:6.2f}" for m in med[1:])
        print(f"{name:<38}{cells}")


if __name__ == "__main__":
    main()
