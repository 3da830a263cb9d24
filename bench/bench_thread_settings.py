"""The library under a user's OpenMP and affinity settings, each against the same process
without the setting, in fresh processes.

    python bench/bench_thread_settings.py                          # this interpreter's build
    python bench/bench_thread_settings.py --build before=/old/.venv/bin/python \\
                                          --build after=/new/.venv/bin/python [--rounds 3]

Each setting (OMP_PROC_BIND, OMP_PLACES, passive waiting, OMP_DYNAMIC, ...) is paired with
its baseline: the same processors and thread count, no binding and the default waiting.
Within a round, every build runs every setting and its baseline in turn, so that all see the
same changes of load; each figure is the median over --rounds processes of the median of
the timed calls in a process. The load (uptime) is printed before and after.

Workloads (every one in each process):
  evolve20   the reproducer: selvang.StateVector(20).evolve, 4 layers of RX on every qubit
             and a CNOT chain
  evolve15   the same at 15 qubits, 10 layers (gate-by-gate work too small for a sleeping team)
  shots18    CPUQVM.run of 8 shots, 18 qubits, 100 random gates with a Pauli error on each
  adjoint18  adjoint gradients and expectation, 18 qubits, 2 layers of RY RZ and a CNOT chain
             (adjointN, evolveN: on N qubits)
  unitary8   selvang.Unitary of an 8-qubit circuit of 200 gates (one task per processor)

--grow: a process started on processor 0 whose affinity `taskset -a -p` then widens to
--grow-to, against one started there (evolve20 only).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

CHILD = r"""
import json, os, statistics, sys, time
import numpy as np
import pyzorvath.core as core
from pyzorvath import selvang
from pyzorvath.core import CNOT, CPUQVM, CZ, H, NoiseModel, QCircuit, QProg, RX, RY, RZ, T, measure
from pyzorvath.hamiltonian import Hamiltonian
from pyzorvath.marlek import DiffMethod, Marlek

works = sys.argv[1].split(",")
if os.environ.get("BENCH_WAIT_FOR_GROWTH"):
    print("ready", flush=True)
    sys.stdin.readline()
    time.sleep(0.3)

def layers(n, count):
    c = QCircuit()
    for l in range(count):
        for q in range(n): c << RX(q, 0.3 * q + l)
        for q in range(n - 1): c << CNOT(q, q + 1)
    return c

def random_gates(n, count, seed):
    rng = np.random.default_rng(seed)
    c = QCircuit()
    for _ in range(count):
        k = int(rng.integers(8)); a = float(rng.uniform(-3, 3))
        q, r = (int(x) for x in rng.choice(n, 2, replace=False))
        c << [H(q), T(q), RX(q, a), RY(q, a), RZ(q, a), CNOT(q, r), CZ(q, r), CZ(r, q)][k]
    return c

def make(work):
    if work.startswith("evolve"):
        n = int(work[6:]); c = layers(n, 4 if n >= 18 else 10)
        sv = selvang.StateVector(n)
        return lambda: sv.evolve(c)
    if work == "shots18":
        n, p = 18, 0.01
        prog = QProg() << random_gates(n, 100, n)
        for q in range(n): prog << measure(q, q)
        m = NoiseModel()
        for g in ("H", "T", "RX", "RY", "RZ"):
            m.add_pauli_error(g, {"I": 1 - p, "X": p / 3, "Y": p / 3, "Z": p / 3})
        qvm = CPUQVM()
        return lambda: qvm.run(prog, 8, m)
    if work.startswith("adjoint"):
        n, L = int(work[7:]), 2
        vqc = Marlek(); vqc.set_Param([L, n, 2])
        for l in range(L):
            for q in range(n):
                vqc << core.RY(q, vqc.Param([l, q, 0])); vqc << core.RZ(q, vqc.Param([l, q, 1]))
            for q in range(n - 1): vqc << CNOT(q, q + 1)
        terms = {f"X{q}": 0.7 for q in range(n)}; terms.update({f"Z{q} Z{q+1}": 1.0 for q in range(n - 1)})
        ham = Hamiltonian(terms)
        values = np.random.default_rng(n).uniform(-3, 3, 2 * n * L)
        return lambda: vqc.get_gradients_and_expectation(values, ham, DiffMethod.ADJOINT_DIFF)
    if work == "unitary8":
        c = random_gates(8, 200, 8)
        return lambda: selvang.Unitary(c)
    raise SystemExit("unknown work " + work)

out = {}
for w in works:
    fn = make(w); fn()
    times, spent = [], 0.0
    while len(times) < 3 or (spent < 0.5 and len(times) < 30):
        t0 = time.perf_counter(); fn(); dt = time.perf_counter() - t0
        times.append(dt); spent += dt
    out[w] = statistics.median(times)
out["threads"] = len(os.listdir("/proc/self/task"))
print(json.dumps(out))
"""

WORKS = "evolve20,evolve15,shots18,adjoint18,unitary8"

# (label, environment, taskset list or None, baseline environment)
SETTINGS = [
    ("OMP_PROC_BIND=true", {"OMP_PROC_BIND": "true"}, None, {}),
    ("OMP_PROC_BIND=close OMP_PLACES=cores", {"OMP_PROC_BIND": "close", "OMP_PLACES": "cores"}, None, {}),
    ("OMP_PROC_BIND=spread", {"OMP_PROC_BIND": "spread"}, None, {}),
    ("OMP_PLACES=cores", {"OMP_PLACES": "cores"}, None, {}),
    ("OMP_NUM_THREADS=4 OMP_PROC_BIND=close", {"OMP_NUM_THREADS": "4", "OMP_PROC_BIND": "close"}, None,
     {"OMP_NUM_THREADS": "4"}),
    ("taskset -c 0-3 OMP_PROC_BIND=true", {"OMP_PROC_BIND": "true"}, "0-3", {}),
    ("OMP_WAIT_POLICY=passive", {"OMP_WAIT_POLICY": "passive"}, None, {}),
    ("GOMP_SPINCOUNT=0", {"GOMP_SPINCOUNT": "0"}, None, {}),
    ("OMP_WAIT_POLICY=passive taskset -c 0-3", {"OMP_WAIT_POLICY": "passive"}, "0-3", {}),
    ("OMP_NUM_THREADS=1 (for the above)", {"OMP_NUM_THREADS": "1"}, None, {}),
    ("OMP_DYNAMIC=true", {"OMP_DYNAMIC": "true"}, None, {}),
]

CLEARED = ("OMP_NUM_THREADS", "OMP_PROC_BIND", "OMP_PLACES", "OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "OMP_DYNAMIC",
           "GOMP_CPU_AFFINITY", "OMP_THREAD_LIMIT")


def environment(extra):
    env = {k: v for k, v in os.environ.items() if k not in CLEARED}
    env.update(extra)
    return env


def child(python, works, extra, cpus, timeout):
    cmd = [python, "-c", CHILD, works]
    if cpus:
        cmd = ["taskset", "-c", cpus] + cmd
    r = subprocess.run(cmd, env=environment(extra), capture_output=True, text=True, timeout=timeout)
    if r.returncode != 0:
        sys.stderr.write(f"{python} {extra} {cpus}: exit {r.returncode}\n{r.stderr[-1500:]}\n")
        return {}
    return json.loads(r.stdout.strip().splitlines()[-1])


def grown_child(python, grow_to, timeout):
    """Started on processor 0; every thread then given `grow_to` (taskset -a -p)."""
    env = environment({"BENCH_WAIT_FOR_GROWTH": "1"})
    p = subprocess.Popen(["taskset", "-c", "0", python, "-c", CHILD, "evolve20"], env=env, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        p.stdout.readline()
        subprocess.run(["taskset", "-a", "-p", "-c", grow_to, str(p.pid)], capture_output=True, check=True)
        out, err = p.communicate("go\n", timeout=timeout)
    except Exception:
        p.kill()
        p.wait()
        raise
    if p.returncode != 0:
        sys.stderr.write(f"{python} grown: exit {p.returncode}\n{err[-1500:]}\n")
        return {}
    return json.loads(out.strip().splitlines()[-1])


def uptime():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def median_of(rows, key):
    values = [r[key] for r in rows if key in r]
    return statistics.median(values) if values else float("nan")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", action="append", default=[], help="label=python (default: this interpreter)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--works", default=WORKS)
    ap.add_argument("--only", default="", help="comma-separated indices of SETTINGS to run (default: all)")
    ap.add_argument("--grow", action="store_true", help="also the affinity that grows after start-up")
    ap.add_argument("--grow-to", default="0-3")
    ap.add_argument("--timeout", type=float, default=600)
    args = ap.parse_args()
    builds = [b.split("=", 1) for b in args.build] or [["this", sys.executable]]
    settings = [s for i, s in enumerate(SETTINGS) if not args.only or str(i) in args.only.split(",")]
    works = args.works.split(",")
    rows = {}
    print("load before:", uptime(), flush=True)
    for round_ in range(args.rounds):
        print(f"round {round_ + 1} of {args.rounds}: {uptime()}", file=sys.stderr, flush=True)
        for label, python in builds:
            for name, extra, cpus, base in settings:
                rows.setdefault((label, name, "set"), []).append(child(python, args.works, extra, cpus, args.timeout))
                rows.setdefault((label, name, "base"), []).append(child(python, args.works, base, cpus, args.timeout))
            if args.grow:
                rows.setdefault((label, "grown", "set"), []).append(grown_child(python, args.grow_to, args.timeout))
                rows.setdefault((label, "grown", "base"), []).append(
                    child(python, "evolve20", {}, args.grow_to, args.timeout))
    print("load after: ", uptime())
    names = [s[0] for s in settings] + (["grown"] if args.grow else [])
    print("\nmedian ms with the setting / without it (ratio); threads of the process with the setting")
    print("| setting | build | " + " | ".join(works) + " | threads |")
    print("|---|---|" + "---|" * len(works) + "---|")
    for name in names:
        for label, _ in builds:
            s, b = rows.get((label, name, "set"), []), rows.get((label, name, "base"), [])
            cells = []
            for w in works:
                ms, base_ms = 1e3 * median_of(s, w), 1e3 * median_of(b, w)
                cells.append("-" if ms != ms else f"{ms:.1f} / {base_ms:.1f} ({ms / base_ms:.2f})")
            print(f"| {name} | {label} | " + " | ".join(cells) + f" | {median_of(s, 'threads'):.0f} |")


if __name__ == "__main__":
    main()
