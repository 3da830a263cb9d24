"""The simulator's roads on small circuits, and a few larger neighbours: builds compared in one run.

Usage: python bench/bench_apply_circuit_small.py --build NAME=PY [--build NAME=PY ...] [--rounds 7]
       python bench/bench_apply_circuit_small.py --before PY --after PY

Each build's interpreter runs the same cases in a child process; the children take turns, round
after round (the order turns too), so that all builds see the same machine load. A case is a
circuit of H, CNOT, RZ and controlled X gates (plain, or nested and daggered) applied again and
again through one road: CPUQVM.apply_circuit, StateVector.evolve, DensityMatrix.evolve, or
CPUQVM.run with shots and every qubit measured at the end (set_state_and_apply_circuit, a C++
call, is timed by bench_set_state_small). The time is the median over rounds of the mean time
of one call. Prints one row per case with each build's median and its ratio to the first
build, the ratio of the best rounds (less sensitive to a busy machine), the load average, and
the command. Set TASKSET_CPU to pin every child to one processor.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

CHILD = r"""
import json, sys, time
import numpy as np
from pyzorvath import selvang
from pyzorvath.core import CNOT, CPUQVM, RZ, H, QCircuit, QProg, X, measure

def gates_of(n, gates):
    out = []
    for i in range(gates):
        q = (i * 5 + i // n) % n
        out.append([H(q), CNOT(q, (q + 1) % n), RZ(q, 0.1 * i), X(q).control([(q + n - 1) % n])][i % 4])
    return out

def circuit(n, gates, shape):
    c = QCircuit()
    for g in gates_of(n, gates):
        c << g
    if shape == "nested":
        c = QCircuit() << H(0) << (QCircuit() << c).dagger() << H(1)
    return c

def call_of(road, n, gates, shape):
    c = circuit(n, gates, shape)
    zero = [1] + [0] * (2**n - 1)
    if road == "apply_circuit":
        qvm = CPUQVM()
        qvm.init_state(zero)
        return lambda: qvm.apply_circuit(c)
    if road == "StateVector.evolve":
        sv = selvang.StateVector(zero)
        return lambda: sv.evolve(c)
    if road == "DensityMatrix.evolve":
        dm = selvang.DensityMatrix(np.outer(zero, zero))
        return lambda: dm.evolve(c)
    if road == "run":
        prog = QProg()
        for g in gates_of(n, gates):
            prog << g
        for q in range(n):
            prog << measure(q, q)
        qvm = CPUQVM()
        return lambda: qvm.run(prog, 1000)
    raise ValueError(road)

out = {}
for name, road, n, gates, shape, seconds in json.loads(sys.argv[1]):
    call = call_of(road, n, gates, shape)
    for _ in range(3):
        call()
    calls, start = 0, time.perf_counter()
    while True:
        call()
        calls += 1
        elapsed = time.perf_counter() - start
        if elapsed > seconds:
            break
    out[name] = elapsed / calls
print(json.dumps(out))
"""

SMALL, LARGE = 0.15, 0.4  # seconds of calls per case and round
CASES = [
    ("apply 3q x 10", "apply_circuit", 3, 10, "plain", SMALL),
    ("apply 3q x 30", "apply_circuit", 3, 30, "plain", SMALL),
    ("apply 3q x 100", "apply_circuit", 3, 100, "plain", SMALL),
    ("apply 3q x 100 nested, daggered", "apply_circuit", 3, 100, "nested", SMALL),
    ("apply 6q x 100", "apply_circuit", 6, 100, "plain", SMALL),
    ("StateVector 2q x 10", "StateVector.evolve", 2, 10, "plain", SMALL),
    ("StateVector 5q x 100", "StateVector.evolve", 5, 100, "plain", SMALL),
    ("DensityMatrix 2q x 10", "DensityMatrix.evolve", 2, 10, "plain", SMALL),
    ("DensityMatrix 4q x 100", "DensityMatrix.evolve", 4, 100, "plain", SMALL),
    ("apply 10q x 200", "apply_circuit", 10, 200, "plain", SMALL),
    ("apply 10q x 200 nested, daggered", "apply_circuit", 10, 200, "nested", SMALL),
    ("apply 14q x 200", "apply_circuit", 14, 200, "plain", LARGE),
    ("StateVector 10q x 200", "StateVector.evolve", 10, 200, "plain", SMALL),
    ("StateVector 14q x 200", "StateVector.evolve", 14, 200, "plain", LARGE),
    ("run 6q x 50, 1000 shots", "run", 6, 50, "plain", SMALL),
    ("run 12q x 200, 1000 shots", "run", 12, 200, "plain", LARGE),
]


def child(py):
    env = dict(os.environ, OMP_NUM_THREADS=os.environ.get("OMP_NUM_THREADS", "2"))
    cmd = [py, "-c", CHILD, json.dumps(CASES)]
    if os.environ.get("TASKSET_CPU"):
        cmd = ["taskset", "-c", os.environ["TASKSET_CPU"], *cmd]
    res = subprocess.run(cmd, capture_output=True, text=True, timeout=600, env=env)
    if res.returncode != 0:
        sys.exit(f"{py} failed:\n{res.stderr}")
    return json.loads(res.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", action="append", default=[], metavar="NAME=PY")
    parser.add_argument("--before")
    parser.add_argument("--after")
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    builds = [tuple(b.split("=", 1)) for b in args.build]
    builds += [(side, getattr(args, side)) for side in ("before", "after") if getattr(args, side)]
    if len(builds) < 2:
        parser.error("give two builds or more")
    times = {name: {c[0]: [] for c in CASES} for name, _ in builds}
    for r in range(args.rounds):
        order = builds[r % len(builds):] + builds[:r % len(builds)]
        for name, py in (order if r % 2 == 0 else order[::-1]):
            for case, t in child(py).items():
                times[name][case].append(t)
    first = builds[0][0]
    print(f"load average: {os.getloadavg()[0]:.2f}, OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', '2')}, "
          f"TASKSET_CPU={os.environ.get('TASKSET_CPU', '-')}, rounds={args.rounds}")
    head = f"{'case':34s}" + "".join(f" {name + ' us':>12s}" for name, _ in builds)
    head += "".join(f" {name + '/' + first:>14s} {'best':>6s}" for name, _ in builds[1:])
    print(head)
    for case, *_ in CASES:
        med = {name: statistics.median(times[name][case]) * 1e6 for name, _ in builds}
        row = f"{case:34s}" + "".join(f" {med[name]:12.2f}" for name, _ in builds)
        for name, _ in builds[1:]:
            best = min(times[name][case]) / min(times[first][case])
            row += f" {med[name] / med[first]:14.3f} {best:6.3f}"
        print(row)
    print("command: " + " ".join([os.path.basename(sys.executable), *sys.argv]))


if __name__ == "__main__":
    main()
