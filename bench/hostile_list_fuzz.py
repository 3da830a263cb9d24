"""Lists that change while they are read, given to every argument position that reads a list of
operators, rows, amplitudes or probabilities: items that shrink, grow, reorder or clear their list
from `__getitem__`, `__len__` and `__array__`. Calls run in batches in child processes under a time
limit; a child ended by a signal is counted and the run goes on from the call after the one that
ended it. Prints the counts of signals, hangs and outcomes per build.

    python bench/hostile_list_fuzz.py --python <python of build> [--python ...] [--calls 20000] [--debug-malloc]

tests/python/test_hostile_lists.py runs the same generator on a few hundred calls.
"""
import argparse
import collections
import os
import subprocess
import sys
import time

# The generator and the calls; also imported by the test (`run_calls`).
FUZZ = r'''
import random
import numpy as np
from pyzorvath import selvang as s
from pyzorvath.core import CPUQVM, NoiseModel

ACTIONS = ("pop", "pop0", "append", "insert", "reverse", "clear", "extend", "replace", "delslice", "shuffle")


def fresh_item(rng):
    return rng.choice([np.eye(2, dtype=complex) / 2, np.array([0.6, 0.8j]), 0.5, [1, 0], [[1, 0], [0, 1]]])


def mutate(lst, rng):
    a = rng.choice(ACTIONS)
    if a == "pop" and list.__len__(lst):
        list.pop(lst)
    elif a == "pop0" and list.__len__(lst):
        list.pop(lst, 0)
    elif a == "append":
        list.append(lst, fresh_item(rng))
    elif a == "insert":
        list.insert(lst, 0, fresh_item(rng))
    elif a == "reverse":
        list.reverse(lst)
    elif a == "clear":
        list.clear(lst)
    elif a == "extend":
        list.extend(lst, [fresh_item(rng) for _ in range(rng.randrange(1, 4))])
    elif a == "replace" and list.__len__(lst):
        list.__setitem__(lst, rng.randrange(list.__len__(lst)), fresh_item(rng))
    elif a == "delslice":
        list.__delitem__(lst, slice(0, rng.randrange(list.__len__(lst) + 1)))
    elif a == "shuffle":
        items = list.__getitem__(lst, slice(None))
        rng.shuffle(items)
        list.__setitem__(lst, slice(None), items)


class Hostile(list):
    """Changes itself from __getitem__ and/or __len__."""

    def __init__(self, items, rng, where, chance):
        list.__init__(self, items)
        self.rng, self.where, self.chance = rng, where, chance

    def __getitem__(self, i):
        if "getitem" in self.where and self.rng.random() < self.chance:
            mutate(self, self.rng)
        return list.__getitem__(self, i)

    def __len__(self):
        if "len" in self.where and self.rng.random() < self.chance:
            mutate(self, self.rng)
        return list.__len__(self)


class Changing:
    """An array-like whose __array__ changes the list it is in, then answers one of several shapes."""

    def __init__(self, rng, value):
        self.rng, self.value, self.owners = rng, value, []

    def __array__(self, dtype=None, copy=None):
        for owner in self.owners:
            if self.rng.random() < 0.7:
                mutate(owner, self.rng)
        v = self.value if self.rng.random() < 0.8 else np.eye(3)
        return np.asarray(v, dtype=dtype)


class Refusing:
    def __array__(self, dtype=None, copy=None):
        raise ValueError("refused")


def make_item(rng, kind):
    if kind == "operators":
        pick = rng.randrange(7)
        if pick == 0:
            return np.eye(2, dtype=complex) / 2
        if pick == 1:
            return s.Matrix(np.eye(2) / 2)
        if pick == 2:
            return [[0.5, 0], [0, 0.5]]
        if pick == 3:
            return Refusing()
        return Changing(rng, np.eye(2) / 2)
    if kind == "rows":
        pick = rng.randrange(4)
        if pick == 0:
            return [0.5, 0]
        if pick == 1:
            return Hostile([0, 0.5], rng, rng.choice(["getitem", "len", "getitem len"]), 0.3)
        return Changing(rng, [0.5, 0.5])
    pick = rng.randrange(4)  # numbers
    if pick == 0:
        return 0.5
    if pick == 1:
        return 0.5 + 0j
    return Changing(rng, np.float64(0.5))


TARGETS = {
    "Kraus": ("operators", lambda c: s.Kraus(c)),
    "Kraus(left, right)": ("operators", lambda c: s.Kraus(c, c)),
    "add_kraus_error": ("operators", lambda c: NoiseModel().add_kraus_error("H", c)),
    "Matrix": ("rows", lambda c: s.Matrix(c)),
    "DensityMatrix": ("rows", lambda c: s.DensityMatrix(c)),
    "state_fidelity": ("numbers", lambda c: s.state_fidelity(c, c, validate=False)),
    "StateVector": ("numbers", lambda c: s.StateVector(c)),
    "KL_divergence": ("numbers", lambda c: s.KL_divergence(c, c)),
    "init_state": ("numbers", lambda c: CPUQVM().init_state(c, False)),
    "set_readout_error": ("rows", lambda c: NoiseModel().set_readout_error(c, 0)),
}
NAMES = sorted(TARGETS)


def one_call(seed):
    rng = random.Random(seed)
    name = NAMES[seed % len(NAMES)]
    kind, call = TARGETS[name]
    items = [make_item(rng, kind) for _ in range(rng.randrange(1, 7))]
    where = rng.choice(["", "getitem", "len", "getitem len"])
    container = Hostile(items, rng, where, rng.choice([0.2, 0.5, 1.0])) if where or rng.random() < 0.5 else items
    for item in items:
        if isinstance(item, Changing):
            item.owners.append(container)
    try:
        call(container)
        return name, "ok"
    except Exception as e:
        return name, type(e).__name__


def run_calls(first, count, out):
    for seed in range(first, first + count):
        out.write(f"start {seed}\n")
        out.flush()
        name, outcome = one_call(seed)
        out.write(f"done {seed} {name} {outcome}\n")
        out.flush()
'''

CHILD = FUZZ + r'''
import sys
run_calls(int(sys.argv[1]), int(sys.argv[2]), sys.stdout)
'''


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
