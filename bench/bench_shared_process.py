"""The library sharing the processors with other work of the same process, before and after.

    python bench/bench_shared_process.py --before OLD/.venv/bin/python --after NEW/.venv/bin/python \\
        [--cpp-before OLD_BIN --cpp-after NEW_BIN] [--taskset 0-3] [--rounds 5]

Three cases, each in child processes pinned to --taskset (default 0-3), builds and settings
alternating within a round so that all see the same changes of load:

  python  one thread of the script keeps NumPy busy (a @ a of 1200x1200 in a loop; its
          BLAS threads fill the processors, the interpreter lock is free meanwhile) while
          the main thread times selvang.StateVector(15).evolve of 10 layers (RY on every
          qubit, then a CNOT chain), --calls calls; with the default thread count ("auto")
          and with OMP_NUM_THREADS=1 ("one"). Goal: auto's mean within 1.3x of one's.
          NumPy's BLAS takes its thread count from OMP_NUM_THREADS too: with
          --numpy-threads same (the default) every child sets OPENBLAS_NUM_THREADS to the
          processors of --taskset, so that "one" limits only this library; with
          --numpy-threads unset, "one" makes NumPy's load one thread as well.
  same    the python case with both settings in each process, calls alternating (the
          OpenMP count of the main thread set to 1 through libgomp for "one"): the ratio
          without the scheduler's draw of placement between processes.
  cpp     bench_concurrent_callers (a C++ build's bench/ directory): 4 std::threads at once,
          each 20 calls of 10 layers of RY gates on its own 15-qubit state ("concurrent"),
          the same 80 calls from one thread ("serial"), and concurrent with
          OMP_NUM_THREADS=1 ("one each"). Goal: concurrent's total within 1.2x of the better
          of serial and one each.

Per python child it also prints the share of calls after which the main thread shared its
processor with another running thread of the process (read from /proc): with --taskset 0-3,
NumPy's four busy threads and the main thread are five threads on four processors, and a
process's mean follows where the scheduler keeps the main thread (alone: about 10 ms; shared:
about 17 ms here), with "one" and "auto" alike; compare processes of equal sharing.

Per setting: the mean over rounds of the mean call and of the 90th percentile (python), or
of the total, mean call and p90 (cpp). The load (uptime) is printed before and after.
--cpp-before may be a binary built from this source against an older core library (for
example: g++ -O2 -fopenmp -std=c++17 -I OLD/include -I OLD/src bench/bench_concurrent_callers.cpp
OLD/build/py/libzorvath_core.a OLD/build/py/src/Core/QuantumMachine/GPU/libzv_gpu.a -lfmt).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

PY_CHILD = r"""
import json, os, sys, threading, time
import numpy as np
from pyzorvath.core import CNOT, QCircuit, RY
from pyzorvath import selvang

calls = int(sys.argv[1])
n = 15
c = QCircuit()
for layer in range(10):
    for q in range(n):
        c << RY(q, 0.1 + 0.01 * (layer * n + q))
    for q in range(n - 1):
        c << CNOT(q, q + 1)
stop = threading.Event()
def numpy_work():
    a = np.random.default_rng(1).standard_normal((1200, 1200))
    while not stop.is_set():
        a = a @ a
        a /= np.abs(a).max()
t = threading.Thread(target=numpy_work, daemon=True)
t.start()
time.sleep(0.3)
selvang.StateVector(n).evolve(c)
me = str(threading.get_native_id())
def shares_processor():
    # Whether another running thread of the process last ran on this thread's processor.
    cpus = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            f = open(f"/proc/self/task/{tid}/stat").read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        cpus[tid] = (f[0], int(f[36]))
    mine = cpus.get(me, ("", -1))[1]
    return any(k != me and state == "R" and cpu == mine for k, (state, cpu) in cpus.items())
times, shared = [], []
if len(sys.argv) > 2 and sys.argv[2] == "alternate":
    # One process, calls alternating between the default count and 1 (libgomp's count of
    # this thread), so that both see the same placement of the process's threads.
    import ctypes
    gomp = ctypes.CDLL("libgomp.so.1")
    default = gomp.omp_get_max_threads()
    one = []
    for i in range(calls):
        for k in ((0, 1) if i % 2 == 0 else (1, 0)):
            gomp.omp_set_num_threads(1 if k else default)
            t0 = time.perf_counter()
            selvang.StateVector(n).evolve(c)
            (one if k else times).append(time.perf_counter() - t0)
        shared.append(shares_processor())
    gomp.omp_set_num_threads(default)
    stop.set()
    t.join()
    print(json.dumps({"mean_ms": 1e3 * sum(times) / len(times), "one_mean_ms": 1e3 * sum(one) / len(one),
                      "shared": sum(shared) / len(shared)}))
    sys.exit(0)
for _ in range(calls):
    t0 = time.perf_counter()
    psi = selvang.StateVector(n).evolve(c)
    times.append(time.perf_counter() - t0)
    shared.append(shares_processor())
stop.set()
t.join()
times.sort()
print(json.dumps({"mean_ms": 1e3 * sum(times) / len(times), "p90_ms": 1e3 * times[int(0.9 * len(times))],
                  "shared": sum(shared) / len(shared)}))
"""


def run(cmd, threads, taskset, extra=None):
    env = dict(os.environ)
    env.pop("OMP_NUM_THREADS", None)
    env.update(extra or {})
    if threads:
        env["OMP_NUM_THREADS"] = str(threads)
    full = (["taskset", "-c", taskset] if taskset else []) + cmd
    out = subprocess.run(full, env=env, capture_output=True, text=True, timeout=600, check=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def processors(taskset):
    # Processors a child pinned to `taskset` may run on, as taskset itself reads the list
    # (strides such as 0-7:2 included; processors offline or outside this process's set do not count).
    return subprocess.run((["taskset", "-c", taskset] if taskset else []) +
                          [sys.executable, "-c", "import os; print(len(os.sched_getaffinity(0)))"],
                          capture_output=True, text=True, check=True).stdout.strip()


def uptime():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def table(title, columns, settings, rounds):
    # settings: list of (label, callable); alternate them within each round.
    results = {label: [] for label, _ in settings}
    for _ in range(rounds):
        for label, fn in settings:
            results[label].append(fn())
            if "shared" in results[label][-1]:
                r = results[label][-1]
                print(f"#   {label}: mean {r['mean_ms']:.2f} ms, main thread sharing a processor after "
                      f"{100 * r['shared']:.0f}% of calls", flush=True)
    print(f"\n{title}\n| setting | " + " | ".join(columns) + " |")
    print("|---|" + "---|" * len(columns))
    means = {}
    for label, _ in settings:
        means[label] = {c: statistics.mean(r[c] for r in results[label]) for c in columns}
        print(f"| {label} | " + " | ".join(f"{means[label][c]:.2f} ms" for c in columns) + " |", flush=True)
    return means


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--before", help="the older build's python")
    p.add_argument("--after", default=sys.executable, help="the newer build's python")
    p.add_argument("--cpp-before", help="bench_concurrent_callers of the older build")
    p.add_argument("--cpp-after", help="bench_concurrent_callers of the newer build")
    p.add_argument("--taskset", default="0-3", help="processors of the children ('' for all)")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--calls", type=int, default=150)
    p.add_argument("--cases", default="python,cpp", help="among python, same, cpp")
    p.add_argument("--numpy-threads", choices=("same", "unset"), default="same")
    args = p.parse_args()
    builds = [(k, v) for k, v in (("before", args.before), ("after", args.after)) if v]
    print(f"# taskset {args.taskset or 'none'}; {uptime()}")
    if "python" in args.cases.split(","):
        settings, extra = [], {}
        if args.numpy_threads == "same":
            extra = {"OPENBLAS_NUM_THREADS": processors(args.taskset)}
        print(f"# NumPy's threads: {extra.get('OPENBLAS_NUM_THREADS', 'as OMP_NUM_THREADS')}")
        for name, py in builds:
            for threads, tag in ((0, "auto"), (1, "one")):
                cmd = [py, "-c", PY_CHILD, str(args.calls)]
                settings.append((f"{name} {tag}", lambda cmd=cmd, t=threads: run(cmd, t, args.taskset, extra)))
        m = table("python: StateVector(15).evolve of 10 layers while a NumPy thread keeps the processors busy",
                  ["mean_ms", "p90_ms"], settings, args.rounds)
        for name, _ in builds:
            print(f"# {name}: auto / one (mean) = {m[name + ' auto']['mean_ms'] / m[name + ' one']['mean_ms']:.2f}"
                  " (goal <= 1.3)")
    if "same" in args.cases.split(","):
        # Both settings in each process, calls alternating: the ratio without the draw of placement.
        extra = {"OPENBLAS_NUM_THREADS": processors(args.taskset)} if args.numpy_threads == "same" else {}
        print("\nsame: auto and one alternating call by call in each process (libgomp's count set to 1 for one)")
        for _ in range(args.rounds):
            for name, py in builds:
                r = run([py, "-c", PY_CHILD, str(max(1, args.calls // 2)), "alternate"], 0, args.taskset, extra)
                print(f"#   {name}: auto {r['mean_ms']:.2f} ms, one {r['one_mean_ms']:.2f} ms, auto / one "
                      f"{r['mean_ms'] / r['one_mean_ms']:.2f}; main thread sharing a processor after "
                      f"{100 * r['shared']:.0f}% of call pairs", flush=True)
    cpp = [(k, v) for k, v in (("before", args.cpp_before), ("after", args.cpp_after)) if v]
    if "cpp" in args.cases and cpp:
        settings = []
        for name, binary in cpp:
            for mode, threads, tag in (("concurrent", 0, "concurrent"), ("serial", 0, "serial"),
                                       ("concurrent", 1, "one each")):
                settings.append((f"{name} {tag}", lambda b=binary, mo=mode, t=threads: run([b, mo], t, args.taskset)))
        m = table("cpp: 4 threads x 20 calls of 10 RY layers on 15 qubits", ["total_ms", "mean_ms", "p90_ms"],
                  settings, args.rounds)
        for name, _ in cpp:
            best = min(m[name + " serial"]["total_ms"], m[name + " one each"]["total_ms"])
            print(f"# {name}: concurrent / best of serial and one each (total) = "
                  f"{m[name + ' concurrent']['total_ms'] / best:.2f} (goal <= 1.2)")
    print(f"# after: {uptime()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
