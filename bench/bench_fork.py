"""A parent's calls before and after it forks, and the work of children forked after a
multi-threaded run, for one or two builds in one run.

    python bench/bench_fork.py                                       # this interpreter's build
    python bench/bench_fork.py --before OLD/.venv/bin/python --after NEW/.venv/bin/python

The work is StateVector(n).evolve of the circuit of a 1-D chain: H on every qubit, then
CNOT(q, q + 1) and RX(q + 1, 0.3) down the chain. Each round starts one interpreter per
build (builds alternate within a round, so that both see the same changes of load), which
for every size of --sizes prints, in milliseconds:
  before   median of --calls calls before any fork (a process that never forks)
  fork     the time os.fork() took to return in the parent (the team ends before it), for
           a child that exits at once
  first    the parent's first call after that fork (its team of threads starts again)
  after    median of --calls calls after that
  child    the call in a child forked after them, or "hung" when the child had not ended
           within --timeout seconds (it is then killed)
and then, for each start method of --methods, the wall time of a Pool(2) mapping the work
over --pool-sizes qubits (pool start included), or "timeout" after --timeout seconds.
Figures are medians over --rounds rounds; the load (uptime) is printed before each round.
Each round holds /tmp/zv-bench.lock (as flock -x does) unless --no-lock.

Goals: every child and every pool finishes; after / before within the noise of the machine
(a few per cent); first at most a few milliseconds above before.

    python bench/bench_fork.py --pinned 0-3,4-7 --sizes 14,16,18 --before OLD/.venv/bin/python
    python bench/bench_fork.py --fresh 0-1,0-3 --sizes 14 --before OLD/.venv/bin/python

--pinned: for each processor set (taskset -c) and size, one interpreter per build (builds
alternating within a round) forks --forks children that exec /bin/true, sleeps 50 ms after
each, and times its next two calls: "first" (median over the forks of the call right after a
fork) and "later" (median of the call after it). Goal: first <= 2 * later + 3 ms. Also:
"fork", the median time os.fork() took to return in the parent; "@fork" and "@first", the
forks (of --forks) after which two threads of the parent were on one processor (/proc) as
fork returned and right after the first call, and "thr", the parent's threads as fork
returned (a team that starts again at the fork shows there).
--fresh: for each processor set and size, --forks fresh interpreters per build (alternating)
each time their first and second calls after import; medians. Figures are medians over
--rounds rounds.
"""
import argparse
import json
import os
import shlex
import statistics
import subprocess
import sys
import tempfile

from bench_prepass_roads import cell_lock  # the timing lock, as flock -x takes it

CHILD = r"""
import json, multiprocessing as mp, os, signal, statistics, sys, time
from pyzorvath import selvang
from pyzorvath.core import CNOT, H, QCircuit, RX

def chain(n):
    c = QCircuit()
    for q in range(n):
        c << H(q)
    for q in range(n - 1):
        c << CNOT(q, q + 1) << RX(q + 1, 0.3)
    return c

def timed(c, n):
    t = time.perf_counter()
    selvang.StateVector(n).evolve(c)
    return 1e3 * (time.perf_counter() - t)

def sweep_item(n):
    selvang.StateVector(n).evolve(chain(n))
    return n

def fork_child(c, n, timeout, work):
    # Forks a child that makes the call (work) or exits at once; returns the call's time in
    # the child in ms (None when it had not ended in time) and the time os.fork() took here.
    r, w = os.pipe()
    t = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        signal.alarm(timeout)
        if work:
            os.write(w, json.dumps(timed(c, n)).encode())
        os._exit(0)
    forking = 1e3 * (time.perf_counter() - t)
    os.close(w)
    end = time.monotonic() + timeout + 5
    status = None
    while time.monotonic() < end:
        done, st = os.waitpid(pid, os.WNOHANG)
        if done:
            status = st
            break
        time.sleep(0.005)
    if status is None:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    data = os.read(r, 64)
    os.close(r)
    return (json.loads(data) if status == 0 and data else None), forking

if __name__ == "__main__":
    sizes, calls, timeout = [int(s) for s in sys.argv[1].split(",")], int(sys.argv[2]), int(sys.argv[3])
    pool_sizes, methods = [int(s) for s in sys.argv[4].split(",")], [m for m in sys.argv[5].split(",") if m]
    out = {"calls": {}, "pools": {}}
    for n in sizes:
        c = chain(n)
        timed(c, n)
        before = statistics.median(timed(c, n) for _ in range(calls))
        _, forking = fork_child(c, n, timeout, False)
        first = timed(c, n)
        after = statistics.median(timed(c, n) for _ in range(calls))
        child, _ = fork_child(c, n, timeout, True)
        out["calls"][n] = {"before": before, "fork": forking, "child": child, "first": first, "after": after}
    for method in methods:
        t = time.perf_counter()
        pool = mp.get_context(method).Pool(2)
        try:
            pool.map_async(sweep_item, pool_sizes, chunksize=1).get(timeout)
            out["pools"][method] = 1e3 * (time.perf_counter() - t)
            pool.close()
        except mp.TimeoutError:
            out["pools"][method] = None
            pool.terminate()
        pool.join()
    print(json.dumps(out))
"""


PINNED_CHILD = r"""
import json, os, statistics, sys, time
from pyzorvath import selvang
from pyzorvath.core import CNOT, H, QCircuit, RX

def chain(n):
    c = QCircuit()
    for q in range(n):
        c << H(q)
    for q in range(n - 1):
        c << CNOT(q, q + 1) << RX(q + 1, 0.3)
    return c

def timed(c, n):
    t = time.perf_counter()
    selvang.StateVector(n).evolve(c)
    return 1e3 * (time.perf_counter() - t)

def processors():
    # The processor each thread of this process ran on last (field 39 of its stat), but the
    # library's stand-in's (a thread that waits its turn on the caller's processor while a
    # team starts, then ends).
    out = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/stat" % tid) as f:
                stat = f.read()
        except OSError:
            continue  # ended meanwhile
        if stat[stat.index("(") + 1:stat.rindex(")")] == "zv-stand-in":
            continue
        out.append(int(stat[stat.rindex(")") + 2:].split()[36]))
    return out

def stacked(cpus):
    return len(cpus) > len(set(cpus))

if __name__ == "__main__":
    sizes, forks, fresh = [int(s) for s in sys.argv[1].split(",")], int(sys.argv[2]), sys.argv[3] == "fresh"
    out = {}
    for n in sizes:
        c = chain(n)
        if fresh:
            out[n] = {"first": timed(c, n), "later": timed(c, n)}
            continue
        for _ in range(5):
            timed(c, n)
        first, later, forking, at_fork, at_first, threads = [], [], [], 0, 0, []
        for _ in range(forks):
            t = time.perf_counter()
            pid = os.fork()
            if pid == 0:
                os.execv("/bin/true", ["true"])
            forking.append(1e3 * (time.perf_counter() - t))
            cpus = processors()
            at_fork += stacked(cpus)
            threads.append(len(cpus))
            os.waitpid(pid, 0)
            time.sleep(0.05)
            first.append(timed(c, n))
            at_first += stacked(processors())
            later.append(timed(c, n))
        out[n] = {"first": statistics.median(first), "later": statistics.median(later),
                  "fork": statistics.median(forking), "at_fork": at_fork, "at_first": at_first,
                  "threads": statistics.median(threads)}
    print(json.dumps(out))
"""


def run_pinned(cpus, python, script, args):
    python = os.path.abspath(python) if os.sep in python else python
    out = subprocess.run(["taskset", "-c", cpus, python, script] + args, capture_output=True, text=True,
                         timeout=600, cwd=os.path.dirname(script))
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return json.loads(out.stdout)


def pinned_main(args, builds):
    """The --pinned and --fresh tables (see the module's text)."""
    fresh = bool(args.fresh)
    sets = [s for s in (args.fresh or args.pinned).split(",") if s]
    sizes = [int(s) for s in args.sizes.split(",")]
    results = {(name, cpus): [] for name, _ in builds for cpus in sets}
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "pinned_child.py")
        with open(script, "w") as f:
            f.write(PINNED_CHILD)
        for r in range(args.rounds):
            print("round %d, load %s" % (r + 1, " ".join("%.2f" % x for x in os.getloadavg())), flush=True)
            with cell_lock(not args.no_lock):
                for cpus in sets:
                    runs = {name: [] for name, _ in builds}
                    for _ in range(args.forks if fresh else 1):
                        for name, python in builds:
                            runs[name].append(run_pinned(cpus, python, script, [args.sizes, str(args.forks),
                                                                                "fresh" if fresh else "forks"]))
                    keys = ("first", "later") if fresh else ("first", "later", "fork", "at_fork", "at_first",
                                                             "threads")
                    for name, _ in builds:
                        results[(name, cpus)].append({n: {k: statistics.median(run[str(n)][k] for run in runs[name])
                                                          for k in keys} for n in sizes})
    print()
    what = ("first and second call of %d fresh processes" % args.forks if fresh else
            "the parent's first call after a fork and the call after it, medians of %d forks" % args.forks)
    print("StateVector(n).evolve pinned (taskset -c), ms: %s; median of %d rounds" % (what, args.rounds))
    head = "%-7s %3s | %-6s %9s %9s | %9s" % ("cpus", "n", "build", "first", "later", "first/(2*later+3)")
    if not fresh:
        head += " | %7s %6s %6s %4s" % ("fork", "@fork", "@first", "thr")
    print(head)
    print("-" * len(head))
    for cpus in sets:
        for n in sizes:
            for name, _ in builds:
                med = lambda k: statistics.median(res[n][k] for res in results[(name, cpus)])
                first, later = med("first"), med("later")
                line = "%-7s %3d | %-6s %9.2f %9.2f | %9.2f" % (cpus, n, name, first, later, first / (2 * later + 3))
                if not fresh:
                    line += "         | %7.2f %6.1f %6.1f %4.0f" % (med("fork"), med("at_fork"), med("at_first"),
                                                                     med("threads"))
                print(line)


def run_build(python, script, args, timeout):
    python = os.path.abspath(python) if os.sep in python else python  # run from the script's directory
    out = subprocess.run([python, script] + args, capture_output=True, text=True, timeout=timeout,
                         cwd=os.path.dirname(script))
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return json.loads(out.stdout)


def median_or_none(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def cell(value, count, rounds):
    if value is None:
        return "%9s" % "hung"
    return "%9.1f" % value if count == rounds else "%6.1f*%d" % (value, count)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--before", default=None, help="interpreter of the older build (omit to skip)")
    ap.add_argument("--after", default=sys.executable, help="interpreter of the build under test")
    ap.add_argument("--sizes", default="18,20")
    ap.add_argument("--calls", type=int, default=20)
    ap.add_argument("--pool-sizes", default="16,17,18,19,20")
    ap.add_argument("--methods", default="fork,forkserver,spawn")
    ap.add_argument("--timeout", type=int, default=20, help="seconds a child or a pool may take")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--no-lock", action="store_true", help="do not take /tmp/zv-bench.lock")
    ap.add_argument("--pinned", default=None, help="processor sets (taskset -c), comma-separated: first call "
                    "after a fork pinned to each")
    ap.add_argument("--fresh", default=None, help="processor sets: first call of fresh processes pinned to each")
    ap.add_argument("--forks", type=int, default=20, help="forks (--pinned) or processes (--fresh) per figure")
    args = ap.parse_args()
    print("command: OMP_NUM_THREADS=%s %s" % (os.environ.get("OMP_NUM_THREADS", "(unset)"),
                                               " ".join(shlex.quote(a) for a in [sys.executable] + sys.argv)))
    builds = [("before", args.before)] if args.before else []
    builds.append(("after", args.after))
    if args.pinned or args.fresh:
        pinned_main(args, builds)
        return
    sizes = [int(s) for s in args.sizes.split(",")]
    methods = [m for m in args.methods.split(",") if m]
    child_args = [args.sizes, str(args.calls), str(args.timeout), args.pool_sizes, args.methods]
    limit = 120 + args.timeout * (len(sizes) + len(methods))
    results = {name: [] for name, _ in builds}
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "fork_child.py")
        with open(script, "w") as f:
            f.write(CHILD)
        for r in range(args.rounds):
            print("round %d, load %s" % (r + 1, " ".join("%.2f" % x for x in os.getloadavg())), flush=True)
            with cell_lock(not args.no_lock):
                for name, python in builds:
                    results[name].append(run_build(python, script, child_args, limit))
    rounds = args.rounds
    print()
    head = "%-6s %3s | %9s %9s %9s %9s %9s | %11s %11s" % ("build", "n", "before", "fork", "child", "first",
                                                              "after", "after/bef.", "first-bef.")
    print("calls of StateVector(n).evolve, ms (median of %d rounds; *k: only k rounds finished)" % rounds)
    print(head)
    print("-" * len(head))
    for name, _ in builds:
        for n in sizes:
            rows = [res["calls"][str(n)] for res in results[name]]
            med = {k: median_or_none([row[k] for row in rows]) for k in ("before", "fork", "child", "first", "after")}
            finished = sum(row["child"] is not None for row in rows)
            print("%-6s %3d | %9.1f %9.2f %s %9.1f %9.1f | %11.3f %11.1f" % (
                name, n, med["before"], med["fork"], cell(med["child"], finished, rounds), med["first"], med["after"],
                med["after"] / med["before"], med["first"] - med["before"]))
    print()
    print("Pool(2) over %s qubits after a run in the parent, ms (median of %d rounds)" % (args.pool_sizes, rounds))
    print("%-6s | %s" % ("build", " ".join("%11s" % m for m in methods)))
    for name, _ in builds:
        cells = []
        for m in methods:
            values = [res["pools"][m] for res in results[name]]
            finished = sum(v is not None for v in values)
            med = median_or_none(values)
            cells.append("%11s" % ("timeout" if med is None else
                                   ("%.0f" % med if finished == rounds else "%.0f*%d" % (med, finished))))
        print("%-6s | %s" % (name, " ".join(cells)))


if __name__ == "__main__":
    main()
