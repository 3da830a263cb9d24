"""A process started on one processor whose affinity set grows later: its gate loops take a
team once the set has grown where no thread count was chosen, and stay on one thread where
OMP_NUM_THREADS=1 chose it (the loops of a thread held to one thread skip the reading of the
set)."""
import os
import subprocess
import sys

import pytest

CHILD = r"""
import os, sys, time
cpus = sorted(os.sched_getaffinity(0))
os.sched_setaffinity(0, {cpus[0]})
from pyzorvath import selvang
from pyzorvath.core import QCircuit, RX
c = QCircuit()
for q in range(18):
    c << RX(q, 0.3)
selvang.StateVector(18).evolve(c)
for tid in os.listdir("/proc/self/task"):
    os.sched_setaffinity(int(tid), set(cpus))
time.sleep(0.1)
for _ in range(5):
    selvang.StateVector(18).evolve(c)
print(len(os.listdir("/proc/self/task")))
"""


def threads_after_growing(env_extra):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", **env_extra)
    for k in ("OMP_NUM_THREADS", "OMP_PROC_BIND", "OMP_PLACES", "OMP_WAIT_POLICY", "GOMP_SPINCOUNT"):
        if k not in env_extra:
            env.pop(k, None)
    r = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr[-2000:]
    return int(r.stdout.split()[-1])


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs 2 processors to grow into")
def test_loops_take_a_team_once_the_set_grew():
    # Other programs may keep the new processors busy (the library then rightly keeps to
    # one thread): tried three times, and judged only where they left room.
    counts = [threads_after_growing({}) for _ in range(3)]
    if max(counts) == 1 and os.getloadavg()[0] >= len(os.sched_getaffinity(0)) / 2:
        pytest.skip(f"other programs kept the processors busy (load {os.getloadavg()[0]:.1f})")
    assert max(counts) > 1, counts


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs 2 processors to grow into")
def test_a_chosen_count_of_one_stays_one_thread():
    assert threads_after_growing({"OMP_NUM_THREADS": "1"}) == 1
