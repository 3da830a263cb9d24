"""NumPy array subclasses are taken wherever arrays are, whatever they make of their Python
attributes: the argument's size is read from the array itself, so a subclass whose `size` is a
property of another kind (text, a float, a negative int, a NumPy int) gives what the plain array
gives."""
import numpy as np
import pytest

from pyzorvath.core import CPUQVM, RX, NoiseModel
from pyzorvath.hamiltonian import Hamiltonian
from pyzorvath.marlek import ADJOINT_DIFF, Marlek
from pyzorvath.selvang import DensityMatrix, Kraus, Matrix, StateVector, state_fidelity


class TextSize(np.ndarray):
    size = property(lambda self: "x")


class FloatSize(np.ndarray):
    size = property(lambda self: float(np.prod(self.shape)))


class NegativeSize(np.ndarray):
    size = -1


class NumpyIntSize(np.ndarray):
    size = property(lambda self: np.int64(np.prod(self.shape)))


SUBCLASSES = [TextSize, FloatSize, NegativeSize, NumpyIntSize]

AMPS = np.array([0.6, 0.8j])
RHO = np.outer(AMPS, AMPS.conj())
K = [np.sqrt(0.5) * np.eye(2, dtype=complex), np.sqrt(0.5) * np.diag([1, -1]).astype(complex)]


def init_state(a):
    q = CPUQVM()
    q.init_state(a)
    return q


def add_kraus(ops):
    m = NoiseModel()
    m.add_kraus_error("H", ops)
    return repr(m)


def params(a):
    v = Marlek()
    v.set_Param(a)
    return v.get_Param_dims()


def gradients(p):
    v = Marlek()
    v.set_Param([1])
    v << RX(0, v.Param([0]))
    return v.get_gradients(p, Hamiltonian({"Z0": 1.0}), ADJOINT_DIFF).gradients()


# (name, call, its argument as a plain array, what to compare of the result)
CALLS = [
    ("StateVector", StateVector, AMPS, lambda r: r.ndarray()),
    ("StateVector float64", StateVector, np.array([0.6, 0.8]), lambda r: r.ndarray()),
    ("DensityMatrix", DensityMatrix, RHO, lambda r: r.ndarray()),
    ("Matrix", Matrix, np.arange(6.0).reshape(2, 3), lambda r: r.ndarray()),
    ("Matrix complex", Matrix, RHO, lambda r: r.ndarray()),
    ("Kraus", Kraus, K[1], lambda r: [m.ndarray() for m in r.left()]),
    ("Kraus list item", lambda a: Kraus([a, K[1]]), K[0], lambda r: [m.ndarray() for m in r.left()]),
    ("state_fidelity", lambda a: state_fidelity(a, [0.6, 0.8j]), AMPS, lambda r: r),
    ("init_state", init_state, AMPS, lambda r: r.apply_circuit(__import__("pyzorvath.core").core.QCircuit())),
    ("set_Param int", params, np.array([2, 3]), lambda r: r),
    ("get_gradients float32", gradients, np.array([0.3], np.float32), lambda r: r),
    ("get_gradients float64", gradients, np.array([0.3]), lambda r: r),
    ("add_kraus_error item", lambda a: add_kraus([a, K[1]]), K[0], lambda r: r),
]


@pytest.mark.parametrize("cls", SUBCLASSES, ids=[c.__name__ for c in SUBCLASSES])
@pytest.mark.parametrize("call, plain, shown", [c[1:] for c in CALLS], ids=[c[0] for c in CALLS])
def test_array_subclass_gives_what_the_plain_array_gives(cls, call, plain, shown):
    want = shown(call(plain))
    got = shown(call(plain.view(cls)))
    np.testing.assert_array_equal(np.asarray(got, dtype=object) if isinstance(got, str) else got, want)
