"""The Python modules, each with its own copy of the library, share one record of the library's
threads: a team one module started, and a thread calling any of them, count as the library's
in every module's judgement of the free processors."""
import ctypes
import os
import threading

import pytest

from conftest import TEST_PROCESSORS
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
