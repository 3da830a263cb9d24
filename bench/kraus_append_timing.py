"""Time of many Kraus.append calls in a row (a channel of two 2 x 2 operators appended to a growing
Kraus object), for one or more builds: each count in its own child process with a time limit, the
builds alternated round by round; per count and build the best over rounds.

    taskset -c 5 python bench/kraus_append_timing.py --python <build A> --python <build B> \\
        [--counts 1000,16000,64000] [--rounds 3] [--timeout 300]
"""
import argparse
import subprocess
import time

CHILD = """
import sys, time
import numpy as np
from pyzorvath.selvang import Kraus
one = Kraus([np.eye(2) / 2**.5, np.array([[0, 1], [1, 0]]) / 2**.5])
k = Kraus(one)
n = int(sys.argv[1])
start = time.perf_counter()
for _ in range(n):
    k.append(one)
elapsed = time.perf_counter() - start
assert k.get_input_dim() == 2
print(elapsed)
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--python", action="append", required=True)
    ap.add_argument("--counts", default="1000,16000,64000")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--timeout", type=float, default=300)
    a = ap.parse_args()
    counts = [int(c) for c in a.counts.split(",")]
    best = {}
    for _ in range(a.rounds):
        for n in counts:
            for python in a.python:
                key = (n, python)
                if best.get(key) == "timeout":
                    continue
                try:
                    proc = subprocess.run([python, "-c", CHILD, str(n)], capture_output=True, text=True,
                                          timeout=a.timeout, check=True)
                    t = float(proc.stdout.strip().splitlines()[-1])
                    best[key] = min(best.get(key, t), t)
                except subprocess.TimeoutExpired:
                    best[key] = "timeout"
    print(f"best of {a.rounds} rounds, seconds for n appends; time limit {a.timeout:.0f} s")
    print("appends  " + "  ".join(f"{p:>40}" for p in a.python))
    for n in counts:
        cells = []
        for p in a.python:
            v = best[(n, p)]
            cells.append(f"{v:>40}" if isinstance(v, str) else f"{v:>40.4f}")
        print(f"{n:>7}  " + "  ".join(cells))


if __name__ == "__main__":
    main()
