import os

import numpy as np
import pytest

# The processors the tests may run on, read before any test module loads the library: under
# OpenMP binding the runtime pins this process's main thread to one of them as it loads, and
# every process started from it would inherit that one processor.
TEST_PROCESSORS = sorted(os.sched_getaffinity(0))


def on_test_processors(cmd):
    """`cmd` run on every processor the tests may use."""
    return ["taskset", "-c", ",".join(map(str, TEST_PROCESSORS))] + list(cmd)


@pytest.fixture
def rng():
    return np.random.default_rng(20261214)
