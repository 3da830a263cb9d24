"""The dense workloads of bench_dense_work.py timed in pairs: each build is one long-lived
process, and the two take turns, one call each, in the opposite order every other pair, a few
milliseconds apart. Both then run at the same moments on the same processors.

    OPENBLAS_NUM_THREADS=1 python bench/bench_dense_pairs.py --before OLD/.venv/bin/python \\
        --after NEW/.venv/bin/python [--threads 1,2,8] [--pairs 40] unitary=8,10 kraus_evolve=7

Why: on a shared machine a processor can run at half speed for spells of seconds (another
guest on its core), so fresh processes of one build, alternated, read 20-37 ms for the same
call and single cells of identical code differ by 10-20% between runs. Within a pair both
builds meet the same spell. Prints, per cell, both medians and the median of the pairs'
ratios (after / before); two runs of one build read 0.98-1.02 here.
"""
import argparse
import pathlib
import statistics
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import bench_dense_work  # noqa: E402  (its workloads, one definition for both benches)

# The workload code of bench_dense_work's children, serving calls instead of timing a batch:
# one call per line read, its time written back.
SERVE = bench_dense_work.OURS.rsplit("main(make)", 1)[0] + r"""
fn, _ = make(sizes[0])
fn(); fn()
for line in sys.stdin:
    t0 = time.perf_counter(); fn(); dt = time.perf_counter() - t0
    sys.stdout.write(f"{dt}\n"); sys.stdout.flush()
"""


def server(python, work, n, threads):
    env = bench_dense_work.child_env(threads)
    env["OPENBLAS_NUM_THREADS"] = "1"
    cmd = [python, "-c", SERVE, work, str(n), "1", "0", "later"]
    return subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)


def call(p):
    p.stdin.write("go\n")
    p.stdin.flush()
    line = p.stdout.readline()
    if not line:
        raise SystemExit(f"a build's process ended (exit {p.wait()})")
    return float(line)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--before", required=True)
    ap.add_argument("--after", default=sys.executable)
    ap.add_argument("--threads", default="1,2,8")
    ap.add_argument("--pairs", type=int, default=40)
    ap.add_argument("cells", nargs="+", metavar="WORK=N,N")
    args = ap.parse_args()
    cells = []
    for c in args.cells:
        work, _, ns = c.partition("=")
        if work not in bench_dense_work.WORKS or not ns:
            ap.error(f"{c}: WORK=N,N with WORK one of {', '.join(bench_dense_work.WORKS)}")
        cells += [(work, int(n)) for n in ns.split(",")]
    print(f"# before: {args.before}\n# after: {args.after}\n# {args.pairs} pairs a cell")
    print("| work | qubits | threads | before | after | after / before (median of pairs) |")
    print("|---|---|---|---|---|---|")
    for t in [int(x) for x in args.threads.split(",")]:
        print(f"# {t} threads: {bench_dense_work.uptime()}", flush=True)
        for work, n in cells:
            procs = [server(args.before, work, n, t), server(args.after, work, n, t)]
            try:
                times = ([], [])
                for i in range(args.pairs):
                    for j in ((0, 1) if i % 2 == 0 else (1, 0)):
                        time.sleep(0.003)  # the other's waiting threads settle
                        times[j].append(call(procs[j]))
            finally:
                for p in procs:
                    p.stdin.close()
                    p.wait()
            ratio = statistics.median(b / a for a, b in zip(*times))
            print(f"| {work} | {n} | {t} | {bench_dense_work.fmt(statistics.median(times[0]))} | "
                  f"{bench_dense_work.fmt(statistics.median(times[1]))} | {ratio:.3f} |", flush=True)
    print(f"# end: {bench_dense_work.uptime()}")


if __name__ == "__main__":
    main()
