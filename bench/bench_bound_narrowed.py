"""OpenMP binding, then a narrower affinity: the team against one thread, with the processors
its threads ran on, for one or two builds in one run.

    python bench/bench_bound_narrowed.py                                 # this interpreter's build
    python bench/bench_bound_narrowed.py --build before=OLD/.venv/bin/python \\
                                         --build after=NEW/.venv/bin/python [--cpus 4,5] [--rounds 3]

Each child runs with OMP_PROC_BIND=true under `taskset -c A,B` (--cpus), makes five calls of
selvang.StateVector(20).evolve of 4 layers of RX on every qubit and a CNOT chain (its team
of two spreads over the two places), and then
  process  `taskset -a -p -c A PID` from outside gives every thread of it processor A;
  caller   its main thread gives itself processor B (the place of team thread 1);
after which it makes 2 calls, and 8 timed ones. Meanwhile this script reads the processor of
each running thread of the child (field 39 of /proc/PID/task/TID/stat, state R) every 2 ms.
Each case runs without a thread count and with OMP_NUM_THREADS=1, alternating (builds too);
figures are medians over --rounds children of the median of the timed calls.

Goal: default / one thread at most 1.2 (no two threads of the team on one processor).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import threading
import time

CHILD = r"""
import json, os, sys, time
from pyzorvath import selvang
from pyzorvath.core import CNOT, QCircuit, RX
n = 20
c = QCircuit()
for l in range(4):
    for q in range(n): c << RX(q, 0.3 * q + l)
    for q in range(n - 1): c << CNOT(q, q + 1)
def call():
    sv = selvang.StateVector(n)
    t = time.perf_counter(); sv.evolve(c); return time.perf_counter() - t
for _ in range(5): call()
case, other = sys.argv[1], int(sys.argv[2])
print("ready", flush=True)
sys.stdin.readline()
if case == "caller":
    os.sched_setaffinity(0, {other})
time.sleep(0.1)
for _ in range(2): call()
print("go", flush=True)
print(json.dumps([call() for _ in range(8)]), flush=True)
"""


def running_threads(pid):
    """{tid: processor} of the threads of `pid` in state R (fields 3 and 39 of their stat)."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                text = f.read()
        except OSError:
            continue
        fields = text[text.rindex(")") + 2:].split()  # fields[0] is field 3
        if fields[0] == "R":
            out[int(tid)] = int(fields[36])
    return out


def child(python, case, cpus, one, timeout):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OMP_", "GOMP_"))}
    env["OMP_PROC_BIND"] = "true"
    if one:
        env["OMP_NUM_THREADS"] = "1"
    p = subprocess.Popen(["taskset", "-c", ",".join(map(str, cpus)), python, "-c", CHILD, case, str(cpus[1])],
                         env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        if p.stdout.readline().strip() != "ready":
            raise RuntimeError("child did not start")
        if case == "process":
            subprocess.run(["taskset", "-a", "-p", "-c", str(cpus[0]), str(p.pid)], stdout=subprocess.DEVNULL,
                           check=True)
        p.stdin.write("\n")
        p.stdin.flush()
        if p.stdout.readline().strip() != "go":
            raise RuntimeError("child failed")
        line = []
        reader = threading.Thread(target=lambda: line.append(p.stdout.readline()))
        reader.start()
        seen = {}  # tid -> {processor: samples}
        end = time.monotonic() + timeout
        while reader.is_alive() and time.monotonic() < end:
            try:
                for tid, cpu in running_threads(p.pid).items():
                    seen.setdefault(tid, {}).setdefault(cpu, 0)
                    seen[tid][cpu] += 1
            except OSError:
                break
            time.sleep(0.002)
        reader.join(timeout=max(0.0, end - time.monotonic()))
        p.wait(timeout=max(1.0, end - time.monotonic()))
        times = json.loads(line[0])
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    # Threads seen running in at least 5 samples: the working ones.
    working = {tid: d for tid, d in seen.items() if sum(d.values()) >= 5}
    return statistics.median(times), working


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", action="append", default=[], help="label=python (default: this interpreter)")
    ap.add_argument("--cpus", default="4,5", help="the two processors A,B")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--timeout", type=float, default=120)
    args = ap.parse_args()
    builds = [b.split("=", 1) for b in args.build] or [["this", sys.executable]]
    cpus = [int(c) for c in args.cpus.split(",")]
    if len(cpus) != 2:
        ap.error("--cpus takes two processors")
    print("#", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    print("| case | build | default | OMP_NUM_THREADS=1 | default / one | processors of the running threads (default) |")
    print("|---|---|---|---|---|---|")
    for case in ("process", "caller"):
        rows = {label: ([], [], []) for label, _ in builds}
        for _ in range(args.rounds):
            for label, python in builds:
                t, working = child(python, case, cpus, False, args.timeout)
                t1, _ = child(python, case, cpus, True, args.timeout)
                rows[label][0].append(t)
                rows[label][1].append(t1)
                rows[label][2].append(sorted(max(d, key=d.get) for d in working.values()))
        for label, (d, o, procs) in rows.items():
            td, to = statistics.median(d), statistics.median(o)
            print(f"| {case} | {label} | {td * 1e3:.0f} ms | {to * 1e3:.0f} ms | {td / to:.2f} | "
                  f"{' '.join(str(p) for p in procs)} |", flush=True)
    print("#", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    return 0


if __name__ == "__main__":
    sys.exit(main())
