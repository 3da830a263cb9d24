import os

import numpy as np
import pytest

# The processors the tests may run on, read before any test module loads the library: under
# OpenMP binding the runtime pins this process's main thread to one of them as it loads, and
# every process started from it would inherit that one processor.
TEST_PROCESSORS = sorted(os.sched_getaffinity(0))


# Source for child processes: the new teams this process's copies of the library (one per
# module) ended because their threads came up stacked on one processor twice in a row; the
# caller's loops then run alone a while, which can outlast a short piece of work.
STACKED_TEAMS = r"""
def stacked_teams():
    import ctypes, sys
    import pyzorvath.core, pyzorvath.hamiltonian, pyzorvath.marlek, pyzorvath.selvang
    total = 0
    for name in ("core", "hamiltonian", "marlek", "selvang"):
        count = ctypes.CDLL(sys.modules["pyzorvath." + name].__file__)._ZN7Zorvath19teams_ended_stackedEv
        count.restype = ctypes.c_uint64
        total += count()
    return total
"""


def on_test_processors(cmd):
    """`cmd` run on every processor the tests may use."""
    return ["taskset", "-c", ",".join(map(str, TEST_PROCESSORS))] + list(cmd)


@pytest.fixture
def rng():
    return np.random.default_rng(20261214)
