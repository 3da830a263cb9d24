"""Marlek expectation values and adjoint gradients of small and medium states, with the default
team and with OMP_NUM_THREADS=1, from one Python thread or several at once, for one build or
several builds in one run.

    python bench/bench_small_expectations.py                                   # this interpreter's build
    taskset -c 0-5 python bench/bench_small_expectations.py \\
        --before OLD/.venv/bin/python --after NEW/.venv/bin/python [--build label=PYTHON ...] \\
        [--sizes 4,8,12,14,16] [--work expect,grad] [--python-threads 1,4]

Workloads (--work):
  expect  VQCResult.expval_hamiltonian(H) with its default thread count, on the circuit of a
          2-layer ansatz (RY and RZ on every qubit, then a CNOT chain, twice) at fixed angles
  grad    Marlek.get_gradients_and_expectation(angles, H, ADJOINT_DIFF) of the same ansatz
H has the terms X_i, Y_i, Z_i of every qubit and X_i X_i+1, Y_i Y_i+1, Z_i Z_i+1 of every
neighbouring pair (6n - 3 terms).

Settings of each child: "team" leaves OMP_NUM_THREADS unset (the library's default team), "one"
sets OMP_NUM_THREADS=1. With --python-threads 4, four Python threads call at once, each its own
calls; a figure is then the median time of one call as its thread saw it.

Each figure is the median over --rounds fresh child processes of the median of the timed calls
in that child (a first call untimed, then at least --calls calls and more up to 200 while they
took less than --budget seconds). Within a round, builds and settings alternate, in the
opposite order every other round, so that all of them see the same changes of load; the load
(uptime) is printed before and after each round.
Pin the run (taskset) on a shared machine: the children inherit the set.

Goal: with the default team no slower than with one thread (team / one <= 1.05) up to 12 qubits,
from one Python thread and from four; from 14 qubits on, the team's figures no slower than those
of the build before.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

CHILD = r"""
import json, statistics, sys, threading, time
import numpy as np
from pyzorvath.core import CNOT, RY, RZ
from pyzorvath.hamiltonian import Hamiltonian
from pyzorvath.marlek import DiffMethod, Marlek

work, n, calls, budget, pythreads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])

vqc = Marlek()
vqc.set_Param([2, n, 2])
for layer in range(2):
    for q in range(n):
        vqc << RY(q, vqc.Param([layer, q, 0]))
        vqc << RZ(q, vqc.Param([layer, q, 1]))
    for q in range(n - 1):
        vqc << CNOT(q, q + 1)
terms = {}
for q in range(n):
    for p in "XYZ":
        terms[f"{p}{q}"] = 0.1 + 0.01 * q
for q in range(n - 1):
    for p in "XYZ":
        terms[f"{p}{q} {p}{q + 1}"] = 0.5 - 0.01 * q
ham = Hamiltonian(terms)
theta = np.random.default_rng(n).uniform(-3, 3, vqc.mutable_parameter_total())
if work == "expect":
    res = vqc(theta.reshape(vqc.get_Param_dims()))
    fn = lambda: res.expval_hamiltonian(ham)
elif work == "grad":
    fn = lambda: vqc.get_gradients_and_expectation(theta, ham, DiffMethod.ADJOINT_DIFF)
else:
    raise SystemExit("unknown work " + work)

def timed(out):
    fn()
    spent = 0.0
    while len(out) < calls or (spent < budget and len(out) < 200):
        t0 = time.perf_counter(); fn(); dt = time.perf_counter() - t0
        out.append(dt); spent += dt

if pythreads <= 1:
    times = []
    timed(times)
else:
    lists = [[] for _ in range(pythreads)]
    threads = [threading.Thread(target=timed, args=(l,)) for l in lists]
    for t in threads: t.start()
    for t in threads: t.join()
    times = [x for l in lists for x in l]
print(json.dumps(statistics.median(times)))
"""

WORKS = ("expect", "grad")
SETTINGS = ("team", "one")


def child(python, work, n, setting, pythreads, args):
    env = dict(os.environ)
    for key in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "OMP_DYNAMIC", "OMP_PROC_BIND", "OMP_PLACES", "OMP_NUM_THREADS"):
        env.pop(key, None)
    if setting == "one":
        env["OMP_NUM_THREADS"] = "1"
    env["OPENBLAS_NUM_THREADS"] = "1"  # NumPy only builds the inputs
    r = subprocess.run([python, "-c", CHILD, work, str(n), str(args.calls), str(args.budget), str(pythreads)],
                       env=env, capture_output=True, text=True, timeout=args.timeout)
    if r.returncode != 0:
        sys.stderr.write(f"{python} {work} {n} {setting} x{pythreads}: exit {r.returncode}\n{r.stderr[-2000:]}\n")
        return None
    return json.loads(r.stdout.strip().splitlines()[-1])


def uptime():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def fmt(t):
    if t is None:
        return "n/a"
    return f"{t * 1e6:.0f} us" if t < 1e-3 else f"{t * 1e3:.2f} ms" if t < 1 else f"{t:.2f} s"


def ratio(a, b):
    return f"{a / b:.2f}" if a and b else "n/a"


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--before", help="python of the build to compare against")
    p.add_argument("--after", help="python of the build under test (default: this interpreter)")
    p.add_argument("--build", action="append", default=[], metavar="LABEL=PYTHON",
                   help="another build to time in the same run (repeatable)")
    p.add_argument("--work", default=",".join(WORKS))
    p.add_argument("--sizes", default="4,6,8,10,12,13,14,16", help="qubit counts, comma-separated")
    p.add_argument("--python-threads", default="1,4", help="Python threads calling at once, comma-separated")
    p.add_argument("--rounds", type=int, default=5, help="fresh child processes per build, work and setting")
    p.add_argument("--calls", type=int, default=20, help="timed calls in one child thread (at least)")
    p.add_argument("--budget", type=float, default=0.3, help="seconds of timed calls after which a thread stops")
    p.add_argument("--timeout", type=int, default=600, help="upper bound on one child's life")
    args = p.parse_args()
    works = [w for w in args.work.split(",") if w]
    for w in works:
        if w not in WORKS:
            p.error(f"unknown work {w} (known: {', '.join(WORKS)})")
    sizes = [int(s) for s in args.sizes.split(",")]
    pythreads = [int(s) for s in args.python_threads.split(",")]
    builds = []
    if args.before:
        builds.append(("before", args.before))
    builds.append(("after" if args.before else "this", args.after or sys.executable))
    for extra in args.build:
        label, _, python = extra.partition("=")
        if not python or label in dict(builds):
            p.error(f"--build {extra}: LABEL=PYTHON with a new label")
        builds.append((label, python))
    print(f"# {os.cpu_count()} processors, {len(os.sched_getaffinity(0))} in this set; "
          f"medians of {args.rounds} children x {args.calls}+ calls a thread")
    for label, python in builds:
        print(f"# {label}: {python}")
    print("# command: " + " ".join([os.path.basename(sys.executable)] + sys.argv))
    print(f"# start: {uptime()}", flush=True)
    keys = [(b, w, n, s, k) for b, _ in builds for w in works for n in sizes for s in SETTINGS for k in pythreads]
    times = {key: [] for key in keys}
    for r in range(args.rounds):
        # Every other round runs the settings and builds in the opposite order: the machine's
        # speed drifts within a round (a processor shared with another guest runs at half speed
        # for a while), and the one that always ran first would take more of the slow spells.
        order = 1 if r % 2 == 0 else -1
        for w in works:
            for n in sizes:
                for k in pythreads:
                    for s in SETTINGS[::order]:
                        for label, python in builds[::order]:
                            v = child(python, w, n, s, k, args)
                            if v is not None:
                                times[(label, w, n, s, k)].append(v)
        print(f"# round {r + 1} done: {uptime()}", flush=True)
    med = {key: (statistics.median(v) if v else None) for key, v in times.items()}
    print()
    head = "| work | qubits | Python threads |"
    for label, _ in builds:
        head += f" {label} team | {label} one | {label} team / one |"
    for label, _ in builds[1:]:
        head += f" {label} / {builds[0][0]} team | {label} / {builds[0][0]} one |"
    print(head)
    print("|" + "---|" * (head.count("|") - 1))
    for w in works:
        for n in sizes:
            for k in pythreads:
                row = f"| {w} | {n} | {k} |"
                for label, _ in builds:
                    team, one = med[(label, w, n, "team", k)], med[(label, w, n, "one", k)]
                    row += f" {fmt(team)} | {fmt(one)} | {ratio(team, one)} |"
                for label, _ in builds[1:]:
                    for s in SETTINGS:
                        row += f" {ratio(med[(label, w, n, s, k)], med[(builds[0][0], w, n, s, k)])} |"
                print(row)
    return 0


if __name__ == "__main__":
    sys.exit(main())
