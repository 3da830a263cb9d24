"""Time of ordinary calls, dominated by the conversion of their arguments, in two builds: each
build in its own child process, the two alternated round by round so that both see the same
machine; per call the median over rounds of the best of a few timeit repeats, and the ratio.

    flock -x /tmp/zv-bench.lock python bench/argument_conversion_speed.py \\
        --before <python of the base build> --after .venv/bin/python [--rounds 5]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

CHILD = r"""
import json, sys, timeit
import numpy as np
from pyzorvath.core import BARRIER, CPUQVM, NoiseModel
from pyzorvath.marlek import Marlek
from pyzorvath.selvang import DensityMatrix, KL_divergence, Kraus, Matrix, StateVector, state_fidelity

P = [np.eye(2), np.array([[0, 1], [1, 0]]), np.array([[0, -1j], [1j, 0]]), np.diag([1, -1])]
PAULI16 = [np.kron(a, b).astype(complex) / 4 for a in P for b in P]
K4 = [np.sqrt(0.25) * p.astype(complex) for p in P]
E2 = np.eye(2, dtype=complex)
M2 = Matrix(E2)
A2 = np.array([1, 0], complex)
nm = NoiseModel()
q = CPUQVM()
v = Marlek()
CASES = {
    "add_kraus_error 16 4x4 arrays": lambda: nm.add_kraus_error("CNOT", PAULI16, [[0, 1]]),
    "add_kraus_error 4 2x2 arrays": lambda: nm.add_kraus_error("H", K4, [0]),
    "Kraus of 4 2x2 arrays": lambda: Kraus(K4),
    "Kraus of 16 4x4 arrays": lambda: Kraus(PAULI16),
    "Kraus of 4 Matrix objects": lambda: Kraus([M2, M2, M2, M2]),
    "Kraus of one array": lambda: Kraus(E2),
    "Kraus of nested list": lambda: Kraus([[1, 0], [0, 1]]),
    "Matrix of eye(4)": lambda: Matrix(np.eye(4)),
    "StateVector of a list": lambda: StateVector([1, 0]),
    "StateVector of an array": lambda: StateVector(A2),
    "DensityMatrix of rows": lambda: DensityMatrix([[1, 0], [0, 0]]),
    "DensityMatrix of an array": lambda: DensityMatrix(np.diag([1, 0]).astype(complex)),
    "state_fidelity of two lists": lambda: state_fidelity([1, 0], [1, 0]),
    "state_fidelity of two arrays": lambda: state_fidelity(A2, A2),
    "KL_divergence of lists": lambda: KL_divergence([0.5, 0.5], [0.5, 0.5]),
    "init_state of an array": lambda: q.init_state(A2),
    "set_Param of a list": lambda: v.set_Param([2, 3]),
    "set_Param of an array": lambda: v.set_Param(np.array([2, 3])),
    "set_readout_error": lambda: nm.set_readout_error([[0.9, 0.1], [0.2, 0.8]], 0),
    "BARRIER of a range": lambda: BARRIER(range(4)),
}
out = {}
for name, f in CASES.items():
    f()
    t = timeit.Timer(f)
    n, _ = t.autorange()
    n = max(1, n // 4)
    out[name] = min(t.repeat(5, n)) / n * 1e6
print(json.dumps(out))
"""


def measure(python):
    proc = subprocess.run([python, "-c", CHILD], capture_output=True, text=True, timeout=600,
                          env=dict(os.environ, OMP_NUM_THREADS="1"))
    if proc.returncode != 0:
        sys.exit(f"{python} failed:\n{proc.stderr[-3000:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", required=True)
    ap.add_argument("--after", default=sys.executable)
    ap.add_argument("--rounds", type=int, default=5)
    a = ap.parse_args()
    runs = {"before": [], "after": []}
    for r in range(a.rounds):
        order = ("before", "after") if r % 2 == 0 else ("after", "before")
        for side in order:
            runs[side].append(measure(getattr(a, side)))
    print(f"python {' '.join(sys.argv)}")
    print(f"before: {a.before}\nafter:  {a.after}\n{a.rounds} alternated rounds, median of each call's best time")
    print(f"{'call':<36} {'before us':>10} {'after us':>10} {'ratio':>7}")
    for name in runs["before"][0]:
        b = statistics.median(x[name] for x in runs["before"])
        f = statistics.median(x[name] for x in runs["after"])
        print(f"{name:<36} {b:10.2f} {f:10.2f} {f / b:7.2f}")


if __name__ == "__main__":
    main()
