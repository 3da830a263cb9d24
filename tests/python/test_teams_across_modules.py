"""The modules share one OpenMP runtime, so a thread has one team whichever module ran it last.
A call of one module that runs a smaller team ends the threads it leaves out; the next call of
another module that takes the full team again starts them anew, and so must start no more of
them than the limit on tasks leaves room for: the runtime ends the process when it cannot start
a thread of a team.

The child takes a team of selvang's on 4 processors, then a team of 2 in a core-module call
(its set narrowed to 2 processors), then, its set wide again and the limit of its pids group
lowered to one task more than it has, selvang's team again (two threads to start, room for one). Each case runs in a child process
in a pids control group of its own, with a time limit."""
import json
import os
import subprocess
import sys
import time

import pytest

from conftest import TEST_PROCESSORS

CHILD = r"""
import json, os, sys, time
import numpy as np
from pyzorvath import selvang
from pyzorvath.core import CNOT, CPUQVM, H, QCircuit, QProg, RX

group, wide = sys.argv[1], [int(x) for x in sys.argv[2].split(",")]
n = 17
def circuit(cls):
    c = cls()
    for q in range(n): c << H(q)
    for q in range(n - 1): c << CNOT(q, q + 1); c << RX(q + 1, 0.3)
    return c
tasks = lambda: len(os.listdir("/proc/self/task"))
def settled(at_most):
    end = time.monotonic() + 2.0
    while tasks() > at_most and time.monotonic() < end:
        time.sleep(0.01)
    return tasks()

os.sched_setaffinity(0, wide)
first = np.asarray(selvang.StateVector(n).evolve(circuit(QCircuit)).ndarray())
full = tasks()
os.sched_setaffinity(0, wide[:2])
CPUQVM().run(circuit(QProg), 1)
narrow = settled(2)
os.sched_setaffinity(0, wide)
if full < 4 or narrow != 2:
    print(json.dumps({"exercised": False, "full": full, "narrow": narrow}), flush=True)
    sys.exit(0)
held = int(open(group + "/pids.current").read())
with open(group + "/pids.max", "w") as f:
    f.write(str(held + 1))
again = np.asarray(selvang.StateVector(n).evolve(circuit(QCircuit)).ndarray())
print(json.dumps({"exercised": True, "full": full, "narrow": narrow, "held": held, "after": tasks(),
                  "same": bool(np.allclose(again, first, atol=1e-12))}), flush=True)
"""


def writable_pids_hierarchy():
    """The top group of a pids controller this process may write (cgroup v1, or v2 with the
    controller given to its groups); None when there is none."""
    v1 = v2 = None
    with open("/proc/self/mountinfo") as f:
        for line in f:
            dash = line.split(" - ", 1)[1].split()
            point = line.split()[4]
            if dash[0] == "cgroup" and "pids" in dash[2].split(","):
                v1 = point
            elif dash[0] == "cgroup2":
                v2 = point
    if v1 and os.access(v1 + "/cgroup.procs", os.W_OK):
        return v1
    try:
        if v2 and "pids" in open(v2 + "/cgroup.subtree_control").read().split():
            return v2 if os.access(v2 + "/cgroup.procs", os.W_OK) else None
    except OSError:
        pass
    return None


def run_child(top, wide, attempt):
    group = f"{top}/zv-teams-across-modules-{os.getpid()}-{attempt}"
    os.mkdir(group)
    try:
        with open(group + "/pids.max", "w") as f:
            f.write("64")
        env = dict(os.environ, OMP_NUM_THREADS=str(len(wide)), OPENBLAS_NUM_THREADS="1")
        cmd = f'echo $$ > "{group}/cgroup.procs" && exec "{sys.executable}" -c "$0" "$1" "$2"'
        return subprocess.run(["sh", "-c", cmd, CHILD, group, ",".join(map(str, wide))], env=env,
                              capture_output=True, text=True, timeout=120)
    finally:
        for _ in range(200):
            try:
                os.rmdir(group)
                break
            except OSError:
                time.sleep(0.02)


def test_a_module_regrowing_a_team_another_shrank_takes_only_the_room_left():
    if len(TEST_PROCESSORS) < 4:
        pytest.skip(f"the tests may run on {len(TEST_PROCESSORS)} processors: a team of 4 is needed")
    top = writable_pids_hierarchy()
    if top is None:
        pytest.skip("no pids controller (cgroup v1 or v2) this test can write")
    wide = TEST_PROCESSORS[:4]
    seen = []
    for attempt in range(4):
        p = run_child(top, wide, attempt)
        assert p.returncode == 0, f"the child ended ({p.returncode}): {p.stderr.strip()[-400:]}"
        r = json.loads(p.stdout.strip().splitlines()[-1])
        if r["exercised"]:
            assert r["same"], r
            return
        seen.append(r)
    pytest.skip(f"no child took a team of 4 then one of 2 (a busy machine keeps teams small): {seen}")
