"""Every overload of the four modules, each argument given junk in turn (negative and huge
ints, floats, strings, None, lists of those): the call ends in a Python exception whose text is
our own, never the binding library's "Unable to cast ..." or a C++ library internal. The sweep
runs in a child process under an address-space limit and a time limit."""
import json
import os
import resource
import subprocess
import sys

SWEEP = os.path.join(os.path.dirname(__file__), "argument_sweep.py")


def test_junk_arguments_end_in_our_own_texts():
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))

    proc = subprocess.run([sys.executable, SWEEP], capture_output=True, text=True, timeout=600, preexec_fn=limit)
    assert proc.returncode == 0, proc.stderr[-3000:]
    got = json.loads(proc.stdout.strip().splitlines()[-1])
    assert got["library_texts"] == {}, json.dumps(got["library_texts"], indent=1)
    # The sweep reached every overload but those of Parameter, which has no constructor: a new
    # argument type it cannot fill shows here.
    assert got["unknown_types"] == {"'pyzorvath.marlek.Parameter'": 1}, got["unknown_types"]
    assert got["overloads"] >= 250 and got["calls"] >= 2500, (got["overloads"], got["calls"])
