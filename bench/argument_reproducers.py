"""Large and unusual arguments of the Python modules, each call in its own child process under an
address-space limit and a time limit, for one or more builds side by side: the outcome (the
exception type and the start of its text, or "ok") and the wall time of each call.

    python bench/argument_reproducers.py --python <python of build A> --python <python of build B> [-k text]

Cases: lists of operators that make their items on demand (a huge length answered at once),
many small operators (arrays and Matrix objects; copied out of and appended to a Kraus object), a
large array given where rows are expected, and NumPy array subclasses that redefine `size`.
"""
import argparse
import subprocess
import time

PRELUDE = """
import numpy as np
from pyzorvath.core import CPUQVM, NoiseModel
from pyzorvath.marlek import Marlek
from pyzorvath.selvang import DensityMatrix, KL_divergence, Kraus, Matrix, StateVector, state_fidelity

class Ops:
    def __init__(self, n, d=2):
        self.n, self.d = n, d
    def __len__(self):
        return self.n
    def __getitem__(self, i):
        if not 0 <= i < self.n:
            raise IndexError(i)
        return np.eye(self.d, dtype=complex)

class TextSize(np.ndarray):
    size = property(lambda self: "x")

class NumpySize(np.ndarray):
    size = property(lambda self: np.int64(np.prod(self.shape)))

class FloatSize(np.ndarray):
    size = property(lambda self: float(np.prod(self.shape)))

class NegativeSize(np.ndarray):
    size = -1

E2 = np.eye(2, dtype=complex)

class LookAlike:  # calls itself an array, is none
    pass
LookAlike.__name__ = "numpy.ndarray"

class LenRaises:
    def __init__(self, error):
        self.error = error
    def __len__(self):
        raise self.error
    def __getitem__(self, i):
        return E2

BIG = np.eye(2048, dtype=complex)
"""

CASES = [
    ("lazy 2^40 operators, add_kraus_error", 'NoiseModel().add_kraus_error("H", Ops(2**40))'),
    ("lazy 2^40 operators, Kraus", "Kraus(Ops(2**40))"),
    ("lazy 2^22 operators, Kraus (fits)", "assert Kraus(Ops(2**22)).get_input_dim() == 2"),
    ("lazy 2^22 operators, add_kraus_error (not trace preserving)",
     'NoiseModel().add_kraus_error("H", Ops(2**22))'),
    ("2^25 eye(2) arrays, Kraus", "Kraus([E2] * 2**25)"),
    ("2^23 eye(2) arrays, Kraus", "Kraus([E2] * 2**23)"),
    ("2^25 Matrix objects, Kraus", "Kraus([Matrix(E2)] * 2**25)"),
    ("2^23 Matrix objects, Kraus", "Kraus([Matrix(E2)] * 2**23)"),
    ("2^25 eye(2) arrays, add_kraus_error", 'NoiseModel().add_kraus_error("H", [E2] * 2**25)'),
    ("2^23 trace-preserving arrays, add_kraus_error",
     'NoiseModel().add_kraus_error("H", [E2 / 2**11.5] * 2**23)'),
    ("(2^24, 2, 2) trace-preserving array, add_kraus_error",
     'NoiseModel().add_kraus_error("H", np.broadcast_to(E2 / 2**12, (2**24, 2, 2)))'),
    ("Kraus.left of 2^22 operators", "k = Kraus([E2] * 2**22)\nk.left()"),
    ("Kraus.append to itself, 2^22 operators", "k = Kraus([E2] * 2**22)\nk.append(k)"),
    ("state_fidelity of 2^26+2^24 amplitudes", "state_fidelity(np.zeros(2**26 + 2**24, complex), [1, 0])"),
    ("subclass size text, StateVector", "StateVector(np.array([1, 0], complex).view(TextSize))"),
    ("subclass size text, Matrix", "Matrix(np.eye(2).view(TextSize))"),
    ("subclass size text, Kraus", "Kraus(E2.view(TextSize))"),
    ("subclass size text, Kraus list", "Kraus([E2.view(TextSize)])"),
    ("subclass size text, set_Param", "Marlek().set_Param(np.array([2]).view(TextSize))"),
    ("subclass size text, init_state", "CPUQVM().init_state(np.array([1, 0], complex).view(TextSize))"),
    ("subclass size text, add_kraus_error", 'NoiseModel().add_kraus_error("H", [E2.view(TextSize)])'),
    ("subclass size np.int64, StateVector", "StateVector(np.array([1, 0], complex).view(NumpySize))"),
    ("subclass size np.int64, set_Param", "Marlek().set_Param(np.array([2]).view(NumpySize))"),
    ("subclass size -1, Kraus", "Kraus(E2.view(NegativeSize))"),
    ("subclass size float, Matrix", "Matrix(np.eye(2).view(FloatSize))"),
    ("subclass size float, init_state", "CPUQVM().init_state(np.array([1, 0], complex).view(FloatSize))"),
    ("look-alike array, DensityMatrix", "DensityMatrix(LookAlike())"),
    ("look-alike array, StateVector", "StateVector(LookAlike())"),
    ("look-alike array, Kraus", "Kraus(LookAlike())"),
    ("look-alike array, Kraus list", "Kraus([LookAlike()])"),
    ("look-alike array, set_Param", "Marlek().set_Param(LookAlike())"),
    ("look-alike array, state_fidelity", "state_fidelity(LookAlike(), [1, 0])"),
    ("look-alike array, KL_divergence", "KL_divergence(LookAlike(), [0.5, 0.5])"),
    ("16,000 Kraus.append", "one = Kraus([E2 / 2**.5, np.array([[0, 1], [1, 0]]) / 2**.5])\n"
                           "k = Kraus(one)\nfor _ in range(16000): k.append(one)\nassert len(k.left()) == 32002"),
    ("2048x2048 then 300 2x2 arrays, Kraus", "Kraus([BIG] + [E2] * 300)"),
    ("2048x2048 then 300 2x2 Matrix objects, Kraus", "Kraus([Matrix(BIG)] + [Matrix(E2)] * 300)"),
    ("2048x2048 then 300 2x2 arrays, add_kraus_error", 'NoiseModel().add_kraus_error("H", [BIG] + [E2] * 300)'),
    ("__len__ raises KeyboardInterrupt, Kraus", "Kraus(LenRaises(KeyboardInterrupt()))"),
    ("__len__ raises RuntimeError, Kraus", "Kraus(LenRaises(RuntimeError('mine')))"),
    ("__len__ raises RuntimeError, add_kraus_error", 'NoiseModel().add_kraus_error("H", LenRaises(RuntimeError("mine")))'),
    ("__len__ raises RuntimeError, StateVector", "StateVector(LenRaises(RuntimeError('mine')))"),
    ("__len__ raises RuntimeError, set_Param", "Marlek().set_Param(LenRaises(RuntimeError('mine')))"),
    ("5,000,000 Matrix objects, Kraus (fits)",
     "assert Kraus([Matrix(E2 / np.sqrt(5e6))] * 5_000_000).get_input_dim() == 2"),
]

CAP = 3 << 30


def run(python, body, timeout):
    code = PRELUDE + "\n" + body
    start = time.perf_counter()
    try:
        proc = subprocess.run(["prlimit", f"--as={CAP}", python, "-c", code], capture_output=True, text=True,
                              timeout=timeout)
    except subprocess.TimeoutExpired:
        return f"no answer after {timeout} s", time.perf_counter() - start
    elapsed = time.perf_counter() - start
    if proc.returncode == 0:
        return "ok", elapsed
    lines = [l for l in proc.stderr.strip().splitlines() if l.strip()]
    last = lines[-1] if lines else f"exit {proc.returncode}"
    if proc.returncode < 0:
        last = f"signal {-proc.returncode}: {last}"
    return last[:110], elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--python", action="append", required=True)
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("-k", default="", help="run only the cases whose name contains this text")
    a = ap.parse_args()
    print(f"each call: prlimit --as={CAP} <python> -c ..., time limit {a.timeout:.0f} s")
    for name, body in CASES:
        if a.k not in name:
            continue
        print(f"\n{name}: {body}")
        for python in a.python:
            outcome, elapsed = run(python, body, a.timeout)
            print(f"  {elapsed:7.2f} s  {outcome}   [{python}]")


if __name__ == "__main__":
    main()
