import itertools
import subprocess
import sys

import pytest

MODULES = ["core", "hamiltonian", "marlek", "selvang"]


@pytest.mark.parametrize("order", list(itertools.permutations(MODULES)))
def test_modules_import_in_any_order(order):
    code = "; ".join(f"import pyzorvath.{m}" for m in order)
    subprocess.run([sys.executable, "-c", code], check=True)


def test_module_docstrings():
    import pyzorvath.marlek as marlek
    import pyzorvath.selvang as selvang

    assert marlek.__doc__.startswith("\nVariational Quantum Circuit (VQC) module for Zorvath.")
    assert selvang.__doc__.startswith("\nQuantum information analysis, states, operations, and channels.")


def test_qgate_is_in_shared_registry():
    # A module-local type would not be listed in the shared internals.
    code = (
        "import pyzorvath.core as c, pyzorvath.selvang\n"
        "from pybind11 import __version__\n"
        "g = c.H(0)\n"
        "assert not type(g).__module__.startswith('pybind11_'), type(g).__module__\n"
        "assert hasattr(type(g), '_pybind11_conduit_v1_')\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def test_interpreter_is_311():
    assert sys.version.startswith("3.11") and not sys.version[4].isdigit()
