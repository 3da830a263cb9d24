"""Per-call trace of the thread team in fresh processes: the time of each call, the teams its
loops took and the free processors the library judged after it.

    python bench/bench_team_trace.py [--build label=/path/.venv/bin/python ...] \\
        [--procs 20] [--calls 12] [--qubits 15] [--threads 8] [--busy K] [--taskset LIST]

Each child (a fresh process; builds alternate child by child) makes --calls calls of
StateVector(n).evolve of 800 random steps (an RX and an RZ on one qubit, or a CNOT on
neighbours; about 1,333 gates). A small preloaded library counts the parallel regions the
call opened by their team size (GOMP_parallel's thread count), so a call's line reads, for
example, "16.1 ms 8:1333" (1,333 regions of 8 threads) or "48.0 ms 7:200 1:1133" (1,133
loops on the calling thread: gates minus regions). "free" is free_processors() of the
module that runs the loops, read after the call (a reading at most 20 ms old, or a new one).

Goal (quiet, issue of the steady team): in every process no call after the first above 1.5x
the median of its calls. Prints each process's trace, its worst call / median, and the
median of calls 2.. per process and over processes.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
typedef void (*gomp_parallel_t)(void (*)(void*), void*, unsigned, unsigned);
static _Atomic long counts[257];
void GOMP_parallel(void (*fn)(void*), void* data, unsigned num_threads, unsigned flags)
{
    static gomp_parallel_t real;
    if (!real) real = (gomp_parallel_t)dlsym(RTLD_NEXT, "GOMP_parallel");
    atomic_fetch_add(&counts[num_threads > 256 ? 256 : num_threads], 1);
    real(fn, data, num_threads, flags);
}
int zv_trace_take(long* out, int n)
{
    for (int i = 0; i < n && i < 257; ++i) out[i] = atomic_exchange(&counts[i], 0);
    return 257;
}
"""

CHILD = r"""
import ctypes, json, sys, time
import numpy as np
from pyzorvath import selvang
from pyzorvath.core import CNOT, QCircuit, RX, RZ

n, calls, traced = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "1"
rng = np.random.default_rng(57)
c = QCircuit(); gates = 0
for _ in range(800):
    q = int(rng.integers(n - 1))
    if rng.integers(3):
        a, b = (float(x) for x in rng.uniform(-3, 3, 2))
        c << RX(q, a) << RZ(q, b); gates += 2
    else:
        c << CNOT(q, q + 1); gates += 1
lib = ctypes.CDLL(selvang.__file__)
free = lib._ZN7Zorvath15free_processorsEv
free.restype = ctypes.c_int
take = None
if traced:
    take = ctypes.CDLL(None).zv_trace_take
    counts = (ctypes.c_long * 257)()
sv = selvang.StateVector(n)
out = []
for _ in range(calls):
    if take: take(counts, 257)
    t0 = time.perf_counter(); sv.evolve(c); dt = time.perf_counter() - t0
    teams = {}
    if take:
        take(counts, 257)
        teams = {k: counts[k] for k in range(257) if counts[k]}
        regions = sum(teams.values())
        if regions < gates:
            teams[1] = teams.get(1, 0) + gates - regions
    out.append([dt, free(), teams])
print(json.dumps(out))
"""


def uptime():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", action="append", default=[], metavar="LABEL=PYTHON",
                   help="a build to trace (repeatable; default: this interpreter)")
    p.add_argument("--procs", type=int, default=20, help="fresh processes per build")
    p.add_argument("--calls", type=int, default=12)
    p.add_argument("--qubits", type=int, default=15)
    p.add_argument("--threads", default="8", help="OMP_NUM_THREADS of the children ('auto': unset)")
    p.add_argument("--busy", type=int, default=0, help="spinning processes while tracing")
    p.add_argument("--taskset", help="processor list for the children (taskset -c)")
    p.add_argument("--no-trace", action="store_true", help="time only (no preloaded counter)")
    p.add_argument("--json", help="write the raw traces here")
    args = p.parse_args()
    builds = [tuple(b.split("=", 1)) for b in args.build] or [("this", sys.executable)]
    tmp = tempfile.mkdtemp(prefix="zv_trace_")
    shim = os.path.join(tmp, "team_trace.so")
    if not args.no_trace:
        src = os.path.join(tmp, "team_trace.c")
        with open(src, "w") as f:
            f.write(SHIM)
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", shim, src, "-ldl", "-Wl,--no-as-needed", "-lgomp"], check=True)
    spin = "import time\nend = time.monotonic() + 1800\nwhile time.monotonic() < end: pass"
    spinners = [subprocess.Popen([sys.executable, "-c", spin]) for _ in range(args.busy)]
    if spinners:
        time.sleep(1)
    print(f"# {args.qubits} qubits, {args.calls} calls a process, OMP_NUM_THREADS={args.threads}, "
          f"{args.busy} busy, taskset {args.taskset or '-'}; {uptime()}", flush=True)
    traces = {label: [] for label, _ in builds}
    try:
        for _ in range(args.procs):
            for label, python in builds:
                env = dict(os.environ)
                for k in ("OMP_NUM_THREADS", "OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "LD_PRELOAD"):
                    env.pop(k, None)
                if args.threads != "auto":
                    env["OMP_NUM_THREADS"] = args.threads
                if not args.no_trace:
                    env["LD_PRELOAD"] = shim
                cmd = [python, "-c", CHILD, str(args.qubits), str(args.calls), "0" if args.no_trace else "1"]
                if args.taskset:
                    cmd = ["taskset", "-c", args.taskset] + cmd
                r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=600)
                if r.returncode != 0:
                    sys.stderr.write(f"{label}: exit {r.returncode}\n{r.stderr[-2000:]}\n")
                    continue
                traces[label].append(json.loads(r.stdout.strip().splitlines()[-1]))
    finally:
        for s in spinners:
            s.kill()
            s.wait()
    print(f"# ended: {uptime()}")
    for label, procs in traces.items():
        print(f"\n## {label}")
        medians, worst_all = [], 0.0
        for i, calls in enumerate(procs):
            times = [c[0] for c in calls]
            med = statistics.median(times)
            rest = statistics.median(times[1:]) if len(times) > 1 else med
            worst = max(times[1:]) / med if len(times) > 1 else 1.0
            medians.append(rest)
            worst_all = max(worst_all, worst)
            cells = []
            for t, free, teams in calls:
                team = " ".join(f"{k}:{v}" for k, v in sorted(teams.items(), key=lambda kv: -int(kv[0])))
                cells.append(f"{t * 1e3:.1f} [{free}{' ' + team if team else ''}]")
            print(f"p{i:02d} median(2..) {rest * 1e3:.1f} ms, worst/median {worst:.2f}: " + ", ".join(cells))
        if medians:
            print(f"# {label}: median over processes {statistics.median(medians) * 1e3:.1f} ms; worst call after "
                  f"the first / its process's median {worst_all:.2f} (goal <= 1.5)")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(traces, f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
