"""The Python modules, each with its own copy of the library, share one record of the library's
threads: a team one module started, and a thread calling any of them, count as the library's
in every module's judgement of the free processors. Python threads that each ran a team keep a
pool of threads each: beside another's pool, small sums run on the calling thread."""
import ctypes
import json
import os
import subprocess
import sys
import threading

import pytest

from conftest import STACKED_TEAMS, TEST_PROCESSORS, on_test_processors
from pyzorvath import core, hamiltonian, marlek, selvang


def layers(n):
    c = core.QCircuit()
    for layer in range(4):
        for q in range(n):
            c << core.RX(q, 0.3 * q + layer)
        for q in range(n - 1):
            c << core.CNOT(q, q + 1)
    return c


def test_modules_share_one_record_of_the_library_threads():
    records, functions = set(), set()
    for module in (core, hamiltonian, marlek, selvang):
        record = ctypes.CDLL(module.__file__)._ZN7Zorvath22library_threads_recordEv
        record.restype = ctypes.c_void_p
        functions.add(ctypes.cast(record, ctypes.c_void_p).value)
        records.add(record())
    assert len(functions) == 4  # four copies of the library
    assert len(records) == 1


def test_each_thread_counts_once_whichever_modules_ran_its_teams():
    # The OpenMP runtime keeps one pool of threads per calling thread: a team one module ran
    # and a team another ran are the same threads. Each is registered once in the shared
    # record; twice, its time would count twice and hide other work as the library's.
    processors = len(TEST_PROCESSORS)  # under OpenMP binding this thread sits on one of them
    if processors < 2:
        pytest.skip("needs 2 processors for a team")
    libraries = [ctypes.CDLL(m.__file__) for m in (core, selvang)]
    for lib in libraries:
        lib._ZN7Zorvath22assume_free_processorsEi(processors)
    try:
        n = 16
        prog = core.QProg() << layers(n)
        core.CPUQVM().run(prog, 1)
        selvang.StateVector(n).evolve(layers(n))
    finally:
        for lib in libraries:
            lib._ZN7Zorvath22assume_free_processorsEi(0)
    registrations = libraries[0]._ZN7Zorvath28library_thread_registrationsEi
    counts = {tid: registrations(tid) for tid in map(int, os.listdir("/proc/self/task"))}
    if not any(c for tid, c in counts.items() if tid != threading.get_native_id()):
        pytest.skip("no team ran (OpenMP allows one thread)")
    assert max(counts.values()) == 1, counts


POOLS_CHILD = r"""
import json, os, sys, threading, time
import numpy as np
from pyzorvath.core import CNOT, RY
from pyzorvath.hamiltonian import Hamiltonian
from pyzorvath.marlek import Marlek
""" + STACKED_TEAMS + r"""
p, n = int(sys.argv[1]), int(sys.argv[2])
vqc = Marlek()
vqc.set_Param([n])
for q in range(n):
    vqc << RY(q, vqc.Param([q]))
for q in range(n - 1):
    vqc << CNOT(q, q + 1)
terms = {f"X{q} X{q + 1}": 0.5 for q in range(n - 1)}
terms.update({f"Z{q}": 0.25 + 0.01 * q for q in range(n)})
ham = Hamiltonian(terms)
tasks = lambda: set(os.listdir("/proc/self/task"))  # threads that end meanwhile (a stand-in) are not new
out, values, state = {}, [], {}
first_done, second_done = threading.Event(), threading.Event()

def measured(name, before=None):
    before = tasks() if before is None else before
    values.append(state["res"].expval_hamiltonian(ham, p))
    out[name] = len(tasks() - before)

def first():  # makes the state, takes a team, and keeps using it while the second calls
    state["tids"] = [threading.get_native_id()]
    before = tasks()
    state["res"] = vqc(np.linspace(0.1, 1.3, n))
    state["one"] = state["res"].expval_hamiltonian(ham, 1)
    measured("first", before)
    first_done.set()
    end = time.monotonic() + 60
    while not second_done.is_set() and time.monotonic() < end:  # its pool kept in use meanwhile
        state["res"].expval_hamiltonian(ham, p)

def second():
    first_done.wait(60)
    state["tids"].append(threading.get_native_id())
    measured("second")
    second_done.set()

a, b = threading.Thread(target=first), threading.Thread(target=second)
a.start(); b.start(); a.join(); b.join()
# Once the first thread has exited, its pool with it (a join returns a moment before), a third
# thread takes a team again.
end = time.monotonic() + 10
while any(os.path.exists(f"/proc/self/task/{t}") for t in state["tids"]) and time.monotonic() < end:
    time.sleep(0.001)
c = threading.Thread(target=measured, args=("third",))
c.start(); c.join()
out["equal"] = len(values) == 3 and all(v == state["one"] for v in values)
out["stacked"] = stacked_teams()
print(json.dumps(out))
"""


def test_python_threads_beside_anothers_pool_run_small_sums_alone():
    # The OpenMP runtime keeps a pool of threads for every Python thread that ran a team, and
    # they spin a while after its last region: a team beside them, where they and it outnumber
    # the processors, waits at every region for threads they crowd out. A Python thread's
    # expectation of a 14-qubit state, with a count of every processor, takes a team alone;
    # beside another thread's pool in use it runs on the calling thread, and once that thread
    # has exited, a team again. The values are the same to the last bit. The main thread runs
    # no team; OpenMP's settings are the defaults.
    processors = len(TEST_PROCESSORS)
    if not 2 <= processors <= 8:
        pytest.skip("the 14-qubit sums give a team a share of 2,048 amplitudes on 2 to 8 processors")
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    for key in ("OMP_NUM_THREADS", "OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "OMP_PROC_BIND", "OMP_PLACES", "OMP_DYNAMIC"):
        env.pop(key, None)
    # The pool counts only within a window of its last use: on a loaded machine the second
    # thread's call can come after it (the first thread's calls and the hand-over of the
    # interpreter lock take longer), and a team is then right. Such a child is tried again,
    # three times at most; a team beside the pool in every try fails.
    for _ in range(3):
        r = subprocess.run(on_test_processors([sys.executable, "-c", POOLS_CHILD, str(processors), "14"]),
                           capture_output=True, text=True, timeout=120, env=env, check=True)
        out = json.loads(r.stdout)
        assert out["equal"]
        if out["first"] == 0 or out["second"] == 0:
            break
    stacked = "a new team came up stacked (its caller then runs alone a while)"
    if out["first"] == 0:
        pytest.skip(stacked if out["stacked"] else "no team could start (a limit on tasks?)")
    assert out["second"] == 0, out
    if out["third"] == 0 and out["stacked"]:
        pytest.skip(stacked)
    assert out["third"] > 0, out
