"""Sums over a state that are the same whatever the team (measurement weights, expectation
values, probability totals, Kraus norms) and the swept run, for one build or several builds
in one run, at OMP_NUM_THREADS 1, 2 and 8.

    python bench/bench_team_exact_sums.py                                  # this interpreter's build
    python bench/bench_team_exact_sums.py --before OLD/.venv/bin/python --after NEW/.venv/bin/python \\
                                          [--build label=/path/to/other/.venv/bin/python ...]

Workloads (--work picks among them):
  shots13, shots14, shots16  CPUQVM().run of H on every qubit, a measurement of every qubit and
                             one more H (so every shot runs on its own), 200 shots
  expect_xy18  Marlek expectation (expval_hamiltonian, used_threads 8) of 72 terms such as
               "X0 Y5" after 4 layers of RY, RZ and a CNOT chain on 18 qubits
  expect_z18   the same with 72 terms such as "Z0 Z5"
  run20        CPUQVM.run of 10 layers on 20 qubits (a random one-qubit gate on every qubit,
               then CNOT or CZ on a random pairing), one shot, no measurement
  run16        the same, 20 layers on 16 qubits (also run13 .. run19: 20 layers on 13 .. 19 qubits)
  prob_list20  CPUQVM.prob_list() of a 20-qubit state
  kraus14      CPUQVM.run, 8 shots of 200 random gates on 14 qubits with amplitude damping
               (Kraus operators) on every one-qubit gate
  purity10     selvang.DensityMatrix of 10 qubits (random), purity()

Each figure is the median over --rounds fresh child processes of the median of the timed calls
in that child (--calls calls, more up to 50 while they took less than --budget seconds). Within a
round, builds and thread counts alternate, so that all of them see the same changes of load.
The load (uptime) is printed before and after. Ratios are to the first build (--before).
Time it on a quiet machine:

    python bench/bench_team_exact_sums.py \\
        --before REF/.venv/bin/python --after NEW/.venv/bin/python --build main=MAIN/.venv/bin/python

Goal: every figure of --after within 1.05 x --before at 1, 2 and 8 threads, or faster.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

CHILD = r"""
import json, statistics, sys, time
import numpy as np
from pyzorvath import selvang
from pyzorvath.core import CNOT, CPUQVM, CZ, H, NoiseModel, QCircuit, QProg, RX, RY, RZ, T, measure
from pyzorvath.hamiltonian import Hamiltonian
from pyzorvath.marlek import Marlek
import pyzorvath.core as core

work, calls, budget = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])

def layers(n, depth, seed):
    rng = np.random.default_rng(seed)
    c = QCircuit()
    for _ in range(depth):
        for q in range(n):
            k = int(rng.integers(5)); a = float(rng.uniform(-3, 3))
            c << [H(q), T(q), RX(q, a), RY(q, a), RZ(q, a)][k]
        perm = rng.permutation(n)
        for i in range(0, n - 1, 2):
            q, r = int(perm[i]), int(perm[i + 1])
            c << (CNOT(q, r) if rng.integers(2) else CZ(q, r))
    return c

def random_gates(n, count, seed):
    rng = np.random.default_rng(seed)
    c = QCircuit()
    for _ in range(count):
        k = int(rng.integers(8)); a = float(rng.uniform(-3, 3))
        q, r = (int(x) for x in rng.choice(n, 2, replace=False))
        c << [H(q), T(q), RX(q, a), RY(q, a), RZ(q, a), CNOT(q, r), CZ(q, r), core.CP(q, r, a)][k]
    return c

def make():
    if work.startswith("shots"):
        n = int(work[5:])
        prog = QProg()
        for q in range(n):
            prog << H(q)
        for q in range(n):
            prog << measure(q, q)
        prog << H(0)
        qvm = CPUQVM()
        return lambda: qvm.run(prog, 200)
    if work in ("expect_xy18", "expect_z18"):
        n, depth = 18, 4
        vqc = Marlek(); vqc.set_Param([depth, n, 2])
        for l in range(depth):
            for q in range(n):
                vqc << core.RY(q, vqc.Param([l, q, 0])); vqc << core.RZ(q, vqc.Param([l, q, 1]))
            for q in range(n - 1):
                vqc << CNOT(q, q + 1)
        rng = np.random.default_rng(18)
        terms = {}
        while len(terms) < 72:
            a, b = sorted(int(x) for x in rng.choice(n, 2, replace=False))
            if work == "expect_z18":
                key = f"Z{a} Z{b}"
            else:
                key = f"{'XY'[int(rng.integers(2))]}{a} {'XY'[int(rng.integers(2))]}{b}"
            terms[key] = float(rng.uniform(0.1, 1.0))
        ham = Hamiltonian(terms)
        res = vqc(rng.uniform(-3, 3, (depth, n, 2)))
        return lambda: res.expval_hamiltonian(ham, 8)
    if work.startswith("run"):
        n = int(work[3:])
        depth = 10 if n == 20 else 20
        prog = QProg() << layers(n, depth, n)
        qvm = CPUQVM()
        return lambda: qvm.run(prog, 1)
    if work == "prob_list20":
        qvm = CPUQVM()
        qvm.run(QProg() << layers(20, 2, 20), 1)
        return lambda: qvm.prob_list()
    if work == "kraus14":
        n, g = 14, 0.02
        prog = QProg() << random_gates(n, 200, n)
        for q in range(n):
            prog << measure(q, q)
        m = NoiseModel()
        ops = [np.array([[1, 0], [0, np.sqrt(1 - g)]]), np.array([[0, np.sqrt(g)], [0, 0]])]
        for name in ("H", "T", "RX", "RY", "RZ"):
            m.add_kraus_error(name, ops)
        qvm = CPUQVM()
        return lambda: qvm.run(prog, 8, m)
    if work == "purity10":
        rng = np.random.default_rng(10)
        d = 2 ** 10
        a = rng.normal(size=(d, d)) + 1j * rng.normal(size=(d, d))
        rho = a @ a.conj().T
        dm = selvang.DensityMatrix(rho / np.trace(rho).real)
        return lambda: dm.purity()
    raise SystemExit(f"unknown work {work}")

fn = make()
fn()
times, spent = [], 0.0
while len(times) < calls or (spent < budget and len(times) < 50):
    t0 = time.perf_counter(); fn(); dt = time.perf_counter() - t0
    times.append(dt); spent += dt
print(json.dumps(statistics.median(times)))
"""

WORKS = ("shots13", "shots14", "shots16", "expect_xy18", "expect_z18", "run20", "run16", "prob_list20", "kraus14",
         "purity10")


def child(python, work, threads, args):
    env = dict(os.environ)
    for key in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "OMP_DYNAMIC", "OMP_PROC_BIND", "OMP_PLACES"):
        env.pop(key, None)
    env["OMP_NUM_THREADS"] = str(threads)
    # NumPy's BLAS only builds inputs; keep it off the library's processors.
    env["OPENBLAS_NUM_THREADS"] = "1"
    r = subprocess.run([python, "-c", CHILD, work, str(args.calls), str(args.budget)], env=env,
                       capture_output=True, text=True, timeout=args.timeout)
    if r.returncode != 0:
        sys.stderr.write(f"{python} {work} {threads} threads: exit {r.returncode}\n{r.stderr[-2000:]}\n")
        return None
    return json.loads(r.stdout.strip().splitlines()[-1])


def uptime():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def fmt(t):
    if t is None:
        return "n/a"
    return f"{t * 1e6:.0f} us" if t < 1e-3 else f"{t * 1e3:.2f} ms" if t < 1 else f"{t:.2f} s"


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--before", help="python of the build to compare against")
    p.add_argument("--after", help="python of the build under test (default: this interpreter)")
    p.add_argument("--build", action="append", default=[], metavar="LABEL=PYTHON",
                   help="another build to time in the same run (repeatable)")
    p.add_argument("--work", default=",".join(WORKS))
    p.add_argument("--threads", default="1,2,8", help="OMP_NUM_THREADS values, comma-separated")
    p.add_argument("--rounds", type=int, default=5, help="fresh child processes per build, work and count")
    p.add_argument("--calls", type=int, default=5, help="timed calls in one child (at least)")
    p.add_argument("--budget", type=float, default=0.5, help="seconds of timed calls after which a child stops")
    p.add_argument("--timeout", type=int, default=600, help="upper bound on one child's life")
    args = p.parse_args()
    works = [w for w in args.work.split(",") if w]
    for w in works:
        if w not in WORKS and not (w.startswith("run") and w[3:].isdigit() and 13 <= int(w[3:]) <= 19):
            p.error(f"unknown work {w} (known: {', '.join(WORKS)})")
    counts = [int(t) for t in args.threads.split(",")]
    builds = []
    if args.before:
        builds.append(("before", args.before))
    builds.append(("after" if args.before else "this", args.after or sys.executable))
    for extra in args.build:
        label, _, python = extra.partition("=")
        if not python or label in dict(builds):
            p.error(f"--build {extra}: LABEL=PYTHON with a new label")
        builds.append((label, python))
    print(f"# {os.cpu_count()} processors; medians of {args.rounds} children x {args.calls}+ calls")
    for label, python in builds:
        print(f"# {label}: {python}")
    print("# command: " + " ".join([os.path.basename(sys.executable)] + sys.argv))
    print(f"# start: {uptime()}", flush=True)
    times = {(b, w, t): [] for b, _ in builds for w in works for t in counts}
    for r in range(args.rounds):
        for w in works:
            for t in counts:
                for label, python in builds:
                    v = child(python, w, t, args)
                    if v is not None:
                        times[(label, w, t)].append(v)
        print(f"# round {r + 1} done: {uptime()}", flush=True)
    med = {k: (statistics.median(v) if v else None) for k, v in times.items()}
    print()
    head = "| work | threads |" + "".join(f" {l} |" for l, _ in builds)
    if len(builds) > 1:
        head += "".join(f" {l} / {builds[0][0]} |" for l, _ in builds[1:])
    print(head)
    print("|" + "---|" * (head.count("|") - 1))
    worst = None
    for w in works:
        for t in counts:
            row = f"| {w} | {t} |" + "".join(f" {fmt(med[(l, w, t)])} |" for l, _ in builds)
            base = med[(builds[0][0], w, t)]
            for l, _ in builds[1:]:
                v = med[(l, w, t)]
                ratio = v / base if v and base else None
                row += " n/a |" if ratio is None else f" {ratio:.2f} |"
                if ratio is not None and l == builds[1][0] and (worst is None or ratio > worst[0]):
                    worst = (ratio, w, t)
            print(row)
    if worst:
        print(f"\n# worst {builds[1][0]} / {builds[0][0]}: {worst[0]:.2f} ({worst[1]}, {worst[2]} threads) "
              f"(goal <= 1.05)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
