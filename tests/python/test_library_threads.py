"""The Python modules, each with its own copy of the library, share one record of the library's
threads: a team one module started, and a thread calling any of them, count as the library's
in every module's judgement of the free processors."""
import ctypes

from pyzorvath import core, hamiltonian, marlek, selvang


def test_modules_share_one_record_of_the_library_threads():
    records, functions = set(), set()
    for module in (core, hamiltonian, marlek, selvang):
        record = ctypes.CDLL(module.__file__)._ZN7Zorvath22library_threads_recordEv
        record.restype = ctypes.c_void_p
        functions.add(ctypes.cast(record, ctypes.c_void_p).value)
        records.add(record())
    assert len(functions) == 4  # four copies of the library
    assert len(records) == 1
