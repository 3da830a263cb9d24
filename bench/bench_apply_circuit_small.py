"""CPUQVM.apply_circuit on small circuits: two builds compared in one run.

Usage: python bench/bench_apply_circuit_small.py --before PY --after PY [--rounds 7]

Each build's interpreter runs the same cases in a child process; the children alternate, round
after round, so that both see the same machine load. A case is a circuit of H, CNOT, RZ and
controlled X gates (plain, or nested and daggered) applied again and again to a state of n
qubits; the time is the median over rounds of the mean time of one call. Prints one row per
case with both medians and their ratio (after / before), the ratio of the best rounds (less
sensitive to a busy machine), the load average, and the command.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

CHILD = r"""
import json, sys, time
from pyzorvath.core import CNOT, CPUQVM, RZ, H, QCircuit, X

def circuit(n, gates, shape):
    c = QCircuit()
    for i in range(gates):
        q = (i * 5) % n
        g = [H(q), CNOT(q, (q + 1) % n), RZ(q, 0.1 * i), X(q).control([(q + 2) % n])][i % 4]
        c << g
    if shape == "nested":
        c = QCircuit() << H(0) << (QCircuit() << c).dagger() << H(1)
    return c

out = {}
for name, n, gates, shape in json.loads(sys.argv[1]):
    c = circuit(n, gates, shape)
    qvm = CPUQVM()
    qvm.init_state([1] + [0] * (2**n - 1))
    calls = max(1, 40000 // gates)
    for _ in range(3):
        qvm.apply_circuit(c)
    start = time.perf_counter()
    for _ in range(calls):
        qvm.apply_circuit(c)
    out[name] = (time.perf_counter() - start) / calls
print(json.dumps(out))
"""

CASES = [
    ("3q x 10", 3, 10, "plain"),
    ("3q x 100", 3, 100, "plain"),
    ("3q x 100 nested, daggered", 3, 100, "nested"),
    ("6q x 200", 6, 200, "plain"),
    ("10q x 200", 10, 200, "plain"),
    ("10q x 200 nested, daggered", 10, 200, "nested"),
    ("14q x 200", 14, 200, "plain"),
]


def child(py):
    env = dict(os.environ, OMP_NUM_THREADS=os.environ.get("OMP_NUM_THREADS", "2"))
    res = subprocess.run([py, "-c", CHILD, json.dumps(CASES)], capture_output=True, text=True, check=True,
                         timeout=600, env=env)
    return json.loads(res.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", required=True)
    parser.add_argument("--after", required=True)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    times = {"before": {c[0]: [] for c in CASES}, "after": {c[0]: [] for c in CASES}}
    for r in range(args.rounds):
        for side in (("before", "after") if r % 2 == 0 else ("after", "before")):
            for name, t in child(getattr(args, side)).items():
                times[side][name].append(t)
    print(f"load average: {os.getloadavg()[0]:.2f}, OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', '2')}")
    print(f"{'case':30s} {'before us':>10s} {'after us':>10s} {'after/before':>12s} {'best rounds':>12s}")
    for name, *_ in CASES:
        b = statistics.median(times["before"][name]) * 1e6
        a = statistics.median(times["after"][name]) * 1e6
        best = min(times["after"][name]) / min(times["before"][name])
        print(f"{name:30s} {b:10.2f} {a:10.2f} {a / b:12.3f} {best:12.3f}")
    print("command: " + " ".join([os.path.basename(sys.executable), *sys.argv]))


if __name__ == "__main__":
    main()
