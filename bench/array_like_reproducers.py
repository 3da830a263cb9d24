"""Array-likes in every argument position, and lists that change while they are read: each call in
its own child process under a time limit (and with --debug-malloc under PYTHONMALLOC=debug), for
one or more builds side by side. Prints each call's outcome: its value, or the exception type and
the first line of its text, or the signal that ended the child.

    python bench/array_like_reproducers.py --python <python of build A> --python <python of build B> [--debug-malloc]

A stand-in frame (`Frame`: `__array__`, `len()` and `[i]` giving column i, as a pandas DataFrame
with its default labels) is used where pandas is missing; with pandas installed the cases run with
pandas objects too.
"""
import argparse
import os
import subprocess
import time

PRELUDE = r"""
import numpy as np
from pyzorvath import selvang as s
from pyzorvath.core import CPUQVM, NoiseModel, QProg, H

calls = {"n": 0}

class Frame:
    # The array NumPy makes of it is `a`; len() and [i] read columns, as a DataFrame's do.
    def __init__(self, a):
        self.a = np.asarray(a)
    def __array__(self, dtype=None, copy=None):
        calls["n"] += 1
        return self.a if dtype is None else self.a.astype(dtype)
    def __len__(self):
        return self.a.shape[-1]
    def __getitem__(self, i):
        return self.a[..., i] if self.a.ndim > 1 else self.a[i]

class Labelled(Frame):
    def __getitem__(self, key):
        raise KeyError(key)

class Only:
    def __init__(self, a):
        self.a = np.asarray(a)
    def __array__(self, dtype=None, copy=None):
        calls["n"] += 1
        return self.a if dtype is None else self.a.astype(dtype)

try:
    import pandas as pd
except ImportError:
    pd = None

R = np.array([[.7, .3 - .2j], [.3 + .2j, .3]])
K0 = np.sqrt(0.5) * np.eye(2)
K1 = np.sqrt(0.5) * np.array([[0, 1], [1, 0]])

class LA(list):
    def __array__(self, dtype=None, copy=None):
        return np.array(list(self), dtype=dtype)

class Arr:
    def __array__(self, dtype=None, copy=None):
        return np.eye(2, dtype=complex)

class Shrinks(list):
    def __getitem__(self, i):
        v = list.__getitem__(self, i)
        if i == 1 and len(self) > 1:
            self.pop()
        return v

L = []
class Pop:
    def __array__(self, dtype=None, copy=None):
        if L:
            L.pop()
        return np.eye(2, dtype=complex)

class Bad:
    def __array__(self, dtype=None, copy=None):
        raise ValueError("no")

class Interrupt:
    def __array__(self, dtype=None, copy=None):
        raise KeyboardInterrupt("inside __array__")

# A dict that a value's conversion empties; keys and values only the dict holds.
d = {}
class V:
    def __init__(self, answer):
        self.answer = answer
    def __float__(self):
        d.clear()
        return self.answer
    def __complex__(self):
        d.clear()
        return self.answer

class LyingLen(list):
    def __len__(self):
        return list.__len__(self) + 1

class Permissive:
    def __init__(self, a):
        self.a = a
    def __len__(self):
        return len(self.a)
    def __getitem__(self, i):
        return self.a[i]
    def __getattr__(self, name):
        return None

class Boom:
    # Shares the hash of '__array_interface__'; comparing raises.
    def __hash__(self):
        return hash("__array_interface__")
    def __eq__(self, other):
        raise RuntimeError("eq")

def with_boom(a):
    p = Permissive(a)
    p.__dict__[Boom()] = 1
    return p

def ops(k):
    return [(np.round(m.ndarray(), 12).tolist()) for m in k.left()]

def shown(v):
    if isinstance(v, np.ndarray):
        return "ndarray" + repr(np.round(v, 6).tolist())
    if isinstance(v, float):
        return repr(round(v, 6))
    return repr(v)
"""

CASES = [
    ("DensityMatrix(Frame(R))", "s.DensityMatrix(Frame(R)).ndarray()"),
    ("state_fidelity(Frame(R), psi)", "s.state_fidelity(Frame(R), [0.6, 0.8j])"),
    ("state_fidelity(R, psi) (the oracle)", "s.state_fidelity(R, [0.6, 0.8j])"),
    ("StateVector(labelled vector)", "s.StateVector(Labelled([0.6, 0.8j])).ndarray()"),
    ("KL_divergence(labelled, labelled)", "s.KL_divergence(Labelled([0.5, 0.5]), Labelled([0.25, 0.75]))"),
    ("init_state(labelled)", "q = CPUQVM(); q.init_state(Labelled([0.6, 0.8j])); q.run(QProg() << H(0), 1); "
                             "result = q.final_state()"),
    ("set_readout_error(Frame)", "NoiseModel().set_readout_error(Frame([[0.9, 0.1], [0.2, 0.8]]), 0)"),
    ("pandas DensityMatrix(DataFrame(R))", "s.DensityMatrix(pd.DataFrame(R)).ndarray()"),
    ("pandas state_fidelity(DataFrame(R), psi)", "s.state_fidelity(pd.DataFrame(R), [0.6, 0.8j])"),
    ("pandas StateVector(labelled Series)", "s.StateVector(pd.Series([0.6, 0.8j], index=['a', 'b'])).ndarray()"),
    ("Kraus(list subclass with __array__)", "len(s.Kraus(LA([K0, K1])).left())"),
    ("add_kraus_error(list subclass with __array__)", "NoiseModel().add_kraus_error('H', LA([K0, K1]), [0])"),
    ("Kraus(Shrinks([Arr(), Arr()]))", "ops(s.Kraus(Shrinks([Arr(), Arr()])))"),
    ("Kraus(L), Pop() shrinks L", "L[:] = [Arr(), Frame([1.0, 0.0]), [[1, 0], [0, 1]], Pop(), Bad()]; s.Kraus(L)"),
    ("__array__ calls, Kraus of 10 frames", "fs = [Frame(np.eye(2) / 10**.5) for _ in range(10)]; s.Kraus(fs); "
                                            "result = calls['n']"),
    ("__array__ calls, Kraus([a, b], [a, b])", "a, b = Frame(K0), Frame(K1); s.Kraus([a, b], [a, b]); "
                                               "result = calls['n']"),
    ("__array__ calls, pandas Kraus of 10 frames",
     "import pandas.core.frame as f; n = [0]; orig = f.DataFrame.__array__\n"
     "def counted(self, *a, **k):\n    n[0] += 1\n    return orig(self, *a, **k)\n"
     "f.DataFrame.__array__ = counted; s.Kraus([pd.DataFrame(np.eye(2) / 10**.5) for _ in range(10)]); "
     "result = n[0]"),
    ("__array__ calls, StateVector(float frame)", "s.StateVector(Only([0.6, 0.8])); result = calls['n']"),
    ("Kraus of 1-D ndarrays (the oracle)", "[m.ndarray().shape for m in s.Kraus([np.array([1.0, 0]), "
                                          "np.array([0, 1.0])]).left()]"),
    ("Kraus of 1-D array-likes", "[m.ndarray().shape for m in s.Kraus([Only([1.0, 0]), Only([0, 1.0])]).left()]"),
    ("Kraus of a 1-D ndarray and a 1-D array-like", "[m.ndarray().shape for m in s.Kraus([np.array([1.0, 0]), "
                                                    "Only([0, 1.0])]).left()]"),
    ("KeyboardInterrupt in __array__, Kraus list", "s.Kraus([Interrupt()])"),
    ("KeyboardInterrupt in __array__, Matrix", "s.Matrix(Interrupt())"),
    ("KeyboardInterrupt in __array__, StateVector", "s.StateVector(Interrupt())"),
    ("KeyboardInterrupt in __array__, Matrix of a list", "s.Matrix([Interrupt()])"),
    ("KeyboardInterrupt in __array__, add_kraus_error", "NoiseModel().add_kraus_error('H', [Interrupt()])"),
    ("Kraus([eye(2), eye(3)]) message", "s.Kraus([np.eye(2), np.eye(3)])"),
    ("dict emptied by a value, add_pauli_error", "d['X'] = V('junk'); NoiseModel().add_pauli_error('H', d, [0])"),
    ("dict emptied by a value, hellinger_distance key '01'",
     "d['01'] = V('junk'); s.hellinger_distance(d, {'01': 1.0})"),
    ("dict emptied by a value, hellinger_distance key 3", "d[3] = V('junk'); s.hellinger_distance(d, {'01': 1.0})"),
    ("dict emptied by a value, Hamiltonian key 'Z0'",
     "from pyzorvath.hamiltonian import Hamiltonian; d['Z0'] = V('junk'); Hamiltonian(d)"),
    ("dict emptied by a value, Hamiltonian, key only the dict holds",
     "from pyzorvath.hamiltonian import Hamiltonian; d[''.join(['Z', '0'])] = V(1.0); Hamiltonian(d).terms()"),
    ("dict emptied by a value, PauliOperator, key only the dict holds",
     "from pyzorvath.hamiltonian import PauliOperator; d[''.join(['Z', '0'])] = V(1.0); PauliOperator(d).terms()"),
    ("list subclass, len() one too large, StateVector", "s.StateVector(LyingLen([1, 0])).ndarray()"),
    ("list subclass, len() one too large, BARRIER",
     "from pyzorvath.core import BARRIER; BARRIER(LyingLen([0, 1])).target_qubits()"),
    ("list subclass, len() one too large, KL_divergence", "s.KL_divergence(LyingLen([.5, .5]), [.5, .5])"),
    ("permissive __getattr__, BARRIER", "from pyzorvath.core import BARRIER; BARRIER(Permissive([0, 1])).target_qubits()"),
    ("permissive __getattr__, KL_divergence", "s.KL_divergence(Permissive([.5, .5]), [.5, .5])"),
    ("permissive __getattr__, StateVector", "s.StateVector(Permissive([1, 0])).ndarray()"),
    ("instance dict key whose __eq__ raises, KL_divergence", "s.KL_divergence(with_boom([.5, .5]), [.5, .5])"),
    ("instance dict key whose __eq__ raises, StateVector", "s.StateVector(with_boom([1, 0]))"),
]

CHILD = """
BODY = {body!r}
try:
    try:
        code = compile(BODY, "<case>", "eval")
    except SyntaxError:
        exec(compile(BODY, "<case>", "exec"))
        result = globals().get("result")
    else:
        result = eval(code)
    print("ok " + shown(result))
except BaseException as e:
    lines = str(e).splitlines() or [""]
    print(type(e).__name__ + ": " + repr(lines[0])[:140])
"""


def child_code(body):
    return PRELUDE + CHILD.format(body=body.replace("; ", "\n"))


def run(python, body, timeout, debug):
    env = dict(os.environ, PYTHONMALLOC="debug") if debug else None
    start = time.perf_counter()
    try:
        proc = subprocess.run([python, "-c", child_code(body)], capture_output=True, text=True, timeout=timeout,
                              env=env)
    except subprocess.TimeoutExpired:
        return f"no answer after {timeout} s", time.perf_counter() - start
    elapsed = time.perf_counter() - start
    if proc.returncode < 0:
        return f"signal {-proc.returncode}", elapsed
    lines = proc.stdout.strip().splitlines()
    return (lines[-1] if lines else f"exit {proc.returncode}: {proc.stderr.strip()[-200:]}"), elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--python", action="append", required=True)
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--debug-malloc", action="store_true", help="children run under PYTHONMALLOC=debug")
    ap.add_argument("-k", default="", help="run only the cases whose name contains this text")
    a = ap.parse_args()
    for name, body in CASES:
        if a.k not in name:
            continue
        print(f"\n{name}: {body}")
        for python in a.python:
            outcome, elapsed = run(python, body, a.timeout, a.debug_malloc)
            print(f"  {elapsed:6.2f} s  {outcome[:150]}   [{python}]")


if __name__ == "__main__":
    main()
