"""Runs and circuit applications of 12-22 qubits: the road the simulator takes (rewrite and fuse,
or gate by gate as written) against both roads forced, and against an older build, in one run.

    OMP_NUM_THREADS=2 python bench/bench_prepass_roads.py --before OLD/.venv/bin/python \\
                                                           --after NEW/.venv/bin/python

Programs: --small-gates (200) random H/CNOT/RZ gates on 12, 14 and 16 qubits and --large-gates
(1000) on 18, 20 and 22, in three kinds: plain, a TOFFOLI every 10th gate, or a 3-qubit ORACLE
(random unitary) every 10th gate; each with no blocker, a P0(0) in the middle, or an X with 6
controls (7 qubits) in the middle. Calls: CPUQVM.run(prog, 1000) with every qubit measured at
the end, and CPUQVM.apply_circuit of the gates on a loaded state (rewritten only from 18 qubits
and more than 1000 gates: with no blocker, 1000 gates stay gate by gate).

Columns: "before" the --before build as it stands; "chosen" the --after build as it stands;
"rewrite" and "written" the --after build with the road forced (where the size rules let it
rewrite at all) through pyzorvath.core._set_prepass_road. Figures are medians of --reps calls
in ms, the builds and roads alternating call by call. Goals: chosen / min(rewrite, written)
<= 1.1 in every cell ("vs best"), and chosen / before <= 1.0 at 18 qubits and more.
Each cell holds the lock /tmp/zv-bench.lock while it is timed.
"""
import argparse
import contextlib
import fcntl
import json
import os
import shlex
import subprocess
import sys

CHILD = r"""
import json, sys, time
import numpy as np
import pyzorvath.core as core
from pyzorvath.core import CNOT, CPUQVM, H, P0, QCircuit, QProg, RZ, TOFFOLI, X, Oracle, measure

n, count, kind, blocker, call, roads, reps = json.loads(sys.argv[1])
rng = np.random.default_rng(1000 * n + count)
gates = []
for i in range(count):
    if i % 10 == 9 and kind != "plain":
        q = [int(x) for x in rng.choice(n, 3, replace=False)]
        if kind == "toffoli":
            gates.append(TOFFOLI(*q))
        else:
            a, r = np.linalg.qr(rng.normal(size=(8, 8)) + 1j * rng.normal(size=(8, 8)))
            gates.append(Oracle(q, a * (np.diag(r) / abs(np.diag(r)))))
        continue
    a, b = (int(x) for x in rng.choice(n, 2, replace=False))
    k = int(rng.integers(3))
    gates.append(H(a) if k == 0 else CNOT(a, b) if k == 1 else RZ(a, float(rng.uniform(-3, 3))))
middle = {"none": [], "p0": [P0(0)], "cx7": [X(n - 1).control(list(range(6)))]}[blocker]
gates = gates[:count // 2] + middle + gates[count // 2:]
qvm = CPUQVM()
if call == "run":
    prog = QProg()
    for g in gates:
        prog << g
    for q in range(n):
        prog << measure(q, q)
    go = lambda: qvm.run(prog, 1000)
else:
    circuit = QCircuit()
    for g in gates:
        circuit << g
    psi = np.zeros(2**n, complex)
    psi[0] = 1
    qvm.init_state(psi)
    go = lambda: qvm.apply_circuit(circuit)
times = {r: [] for r in roads}
go()  # warm-up
for _ in range(reps):
    for r in roads:
        if r != "default":
            core._set_prepass_road(r)
        t0 = time.perf_counter()
        go()
        times[r].append(time.perf_counter() - t0)
print(json.dumps({r: sorted(t)[len(t) // 2] * 1e3 for r, t in times.items()}))
"""


@contextlib.contextmanager
def cell_lock(take):
    """Holds /tmp/zv-bench.lock (as flock -x does) while one cell is timed."""
    if not take:
        yield
        return
    with open("/tmp/zv-bench.lock", "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def measure(python, args, timeout):
    out = subprocess.run([python, "-c", CHILD, json.dumps(args)], capture_output=True, text=True, timeout=timeout,
                         env=dict(os.environ, OMP_NUM_THREADS=os.environ.get("OMP_NUM_THREADS", "2")))
    if out.returncode:
        raise RuntimeError(out.stderr)
    return json.loads(out.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--before", default=None, help="interpreter of the older build (omit to skip)")
    ap.add_argument("--after", default=sys.executable, help="interpreter of the build under test")
    ap.add_argument("--sizes", default="12,14,16,18,20,22")
    ap.add_argument("--small-gates", type=int, default=200)
    ap.add_argument("--large-gates", type=int, default=1000)
    ap.add_argument("--kinds", default="plain,toffoli,oracle")
    ap.add_argument("--blockers", default="none,p0,cx7")
    ap.add_argument("--calls", default="run,apply")
    ap.add_argument("--reps", type=int, default=7, help="timed calls per road (3 from 20 qubits on)")
    ap.add_argument("--no-lock", action="store_true", help="do not take /tmp/zv-bench.lock")
    args = ap.parse_args()
    print("command: OMP_NUM_THREADS=%s %s" % (os.environ.get("OMP_NUM_THREADS", "2"),
                                               " ".join(shlex.quote(a) for a in [sys.executable] + sys.argv)))
    print("load:", os.getloadavg())
    head = "%-5s %-5s %-7s %-4s | %9s %9s %9s %9s | %7s %9s" % (
        "call", "n", "kind", "blk", "before", "chosen", "rewrite", "written", "vs best", "vs before")
    print(head)
    print("-" * len(head))
    worst_best, worst_before = 0.0, 0.0
    for call in args.calls.split(","):
        for n in (int(s) for s in args.sizes.split(",")):
            count = args.small_gates if n < 18 else args.large_gates
            reps = args.reps if n < 20 else min(args.reps, 3)
            for kind in args.kinds.split(","):
                for blocker in args.blockers.split(","):
                    cell = [n, count, kind, blocker, call]
                    timeout = 60 + 40 * reps * (1 << max(0, n - 18))
                    with cell_lock(not args.no_lock):
                        res = measure(args.after, cell + [["chosen", "rewrite", "as_written"], reps], timeout)
                        before = measure(args.before, cell + [["default"], reps], timeout)["default"] \
                            if args.before else float("nan")
                    best = min(res["rewrite"], res["as_written"])
                    vs_best = res["chosen"] / best
                    vs_before = res["chosen"] / before if args.before else float("nan")
                    worst_best = max(worst_best, vs_best)
                    if n >= 18 and args.before:
                        worst_before = max(worst_before, vs_before)
                    print("%-5s %-5d %-7s %-4s | %9.2f %9.2f %9.2f %9.2f | %7.2f %9.2f" % (
                        call, n, kind, blocker, before, res["chosen"], res["rewrite"], res["as_written"], vs_best,
                        vs_before), flush=True)
    print("worst chosen / best road: %.2f (goal <= 1.1)" % worst_best)
    if args.before:
        print("worst chosen / before at 18 qubits and more: %.2f (goal <= 1.0)" % worst_before)


if __name__ == "__main__":
    main()
