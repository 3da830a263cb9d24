"""Lists that change while they are read, given to every argument position that reads a list of
operators, rows, amplitudes or probabilities: items that shrink, grow, reorder or clear their list
from `__getitem__`, `__len__` and `__array__`. Calls run in batches in child processes under a time
limit; a child ended by a signal is counted and the run goes on from the call after the one that
ended it. Prints the counts of signals, hangs and outcomes per build.

    python bench/hostile_list_fuzz.py --python <python of build> [--python ...] [--calls 20000] [--debug-malloc]

The generator is tests/python/hostile_lists.py; test_hostile_lists.py runs a few hundred of its calls.
"""
import argparse
import collections
import os
import subprocess
import sys
import time

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python")
# The generator and the calls live beside the test that runs a few hundred of them.
CHILD = f"""
import sys
sys.path.insert(0, {os.path.abspath(TESTS)!r})
from hostile_lists import run_calls
run_calls(int(sys.argv[1]), int(sys.argv[2]), sys.stdout)
"""


def run_build(python, calls, batch, timeout, debug):
    """Returns (outcome counts, signals [(seed, signal)], hangs [seed])."""
    env = dict(os.environ, PYTHONMALLOC="debug") if debug else dict(os.environ)
    env.setdefault("OMP_NUM_THREADS", "1")
    counts, signals, hangs = collections.Counter(), [], []
    seed = 0
    while seed < calls:
        n = min(batch, calls - seed)
        try:
            proc = subprocess.run([python, "-c", CHILD, str(seed), str(n)], capture_output=True, text=True,
                                  timeout=timeout, env=env)
            out, code = proc.stdout, proc.returncode
        except subprocess.TimeoutExpired as e:
            out = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
            code = "hang"
        started = last_done = None
        for line in out.splitlines():
            word = line.split()
            if word[0] == "start":
                started = int(word[1])
            elif word[0] == "done":
                last_done = int(word[1])
                counts[(word[2] if len(word) == 4 else " ".join(word[2:-1]), word[-1])] += 1
        if code == 0:
            seed += n
            continue
        # The call that was running when the child ended (or the batch's first call).
        culprit = started if started is not None and started != last_done else seed
        if code == "hang":
            hangs.append(culprit)
        elif isinstance(code, int) and code < 0:
            signals.append((culprit, -code))
        else:
            signals.append((culprit, f"exit {code}"))
        seed = culprit + 1
    return counts, signals, hangs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--python", action="append", required=True)
    ap.add_argument("--calls", type=int, default=20000)
    ap.add_argument("--batch", type=int, default=500)
    ap.add_argument("--timeout", type=float, default=300)
    ap.add_argument("--debug-malloc", action="store_true", help="children run under PYTHONMALLOC=debug")
    a = ap.parse_args()
    for python in a.python:
        start = time.perf_counter()
        counts, signals, hangs = run_build(python, a.calls, a.batch, a.timeout, a.debug_malloc)
        print(f"\n{python}: {a.calls} calls{' (PYTHONMALLOC=debug)' if a.debug_malloc else ''}, "
              f"{time.perf_counter() - start:.0f} s: signals {len(signals)}, hangs {len(hangs)}")
        if signals:
            print("  signals (seed, signal):", signals[:20])
        if hangs:
            print("  hangs (seed):", hangs[:20])
        by_target = collections.defaultdict(collections.Counter)
        for (name, outcome), n in counts.items():
            by_target[name][outcome] += n
        for name in sorted(by_target):
            print(f"  {name}: " + ", ".join(f"{k} {v}" for k, v in by_target[name].most_common()))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
