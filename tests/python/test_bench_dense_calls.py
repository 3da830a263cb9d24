"""The timed calls of a child of bench/bench_dense_work.py under each --calls mode. A figure
that sums calls must sum the same number of them in every build: a budget that cut the sum
short would give a faster build more calls, so a larger sum."""
import importlib.util
import json
import pathlib
import subprocess
import sys

import pytest

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench" / "bench_dense_work.py"

# A stand-in workload: each call takes about 5 ms and is counted.
STUB = r"""
import time
made = []
def make(n):
    def fn():
        made.append(n)
        time.sleep(0.005)
        return 1.0
    return fn, float
main(make)
print(json.dumps(len(made)))
"""


def bench_common():
    spec = importlib.util.spec_from_file_location("bench_dense_work", BENCH)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.COMMON


# (mode, repeat, budget): the calls made in all, and how many the figure covers.
CASES = [
    ("all", 6, 0.0, 6, 6),     # a budget of 0 still sums every call asked for
    ("all", 6, 0.012, 6, 6),   # a budget that a few calls use up: the same
    ("all", 1, 10.0, 1, 1),
    ("first", 6, 10.0, 1, 1),
    ("later", 6, 10.0, 7, 6),  # one untimed call, then the median of six
]


@pytest.mark.parametrize("mode, repeat, budget, made, summed", CASES)
def test_calls_of_a_child(mode, repeat, budget, made, summed):
    r = subprocess.run([sys.executable, "-c", bench_common() + STUB, "stub", "3", str(repeat), str(budget), mode],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    figures, count = (json.loads(line) for line in r.stdout.strip().splitlines()[-2:])
    assert count == made
    seconds, value = figures["3"]
    assert value == 1.0
    per_call = seconds / summed if mode != "later" else seconds
    assert 0.004 < per_call < 0.5
