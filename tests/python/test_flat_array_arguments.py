"""A NumPy array given for a list of float64 or complex128 values is read straight from its memory
where it is a plain one-dimensional array of exactly that type (a 2-D array's rows are such), and
item by item otherwise. Either way the values are those of its items, bit for bit.

Oracle: the same call with `arr.tolist()` (a Python list, read item by item), compared by the bits
of what comes back (a state's amplitudes, a fidelity, a divergence).
"""
import warnings

import numpy as np
import pytest

from pyzorvath import selvang
from pyzorvath.selvang import StateVector

RNG = np.random.default_rng(7)
AMPS = RNG.normal(size=8) + 1j * RNG.normal(size=8)
AMPS /= np.linalg.norm(AMPS)


class Sub(np.ndarray):
    """An ndarray subclass: read item by item, as before."""


def unaligned(a):
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    out = np.frombuffer(raw.data, dtype=a.dtype, count=a.size, offset=1)
    out[...] = a
    return out


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


# Layouts of one state vector (8 amplitudes, or a real vector of 8 for the float64 cases).
LAYOUTS = {
    "contiguous": lambda: AMPS.copy(),
    "strided": lambda: np.repeat(AMPS, 3)[::3],
    "reversed": lambda: AMPS[::-1].copy()[::-1],
    "column of a Fortran matrix": lambda: np.asfortranarray(np.stack([AMPS, AMPS]))[0],
    "unaligned": lambda: unaligned(AMPS),
    "read-only": lambda: read_only(AMPS),
    "byte-swapped": lambda: AMPS.astype(AMPS.dtype.newbyteorder()),
    "subclass": lambda: AMPS.copy().view(Sub),
    "float64 for complex": lambda: np.abs(AMPS) / np.linalg.norm(AMPS),
    "negative zero and signed parts": lambda: np.array([-0.0 + 0.6j, 0.8 - 0.0j, 0, 0, 0, 0, 0, -0.0j]),
}


def bits(z):
    z = np.ascontiguousarray(z, dtype=complex)
    return z.view(np.uint64).tolist()


@pytest.mark.parametrize("layout", sorted(LAYOUTS))
def test_a_state_from_an_array_has_its_items_bits(layout):
    a = LAYOUTS[layout]()
    assert bits(StateVector(a).ndarray()) == bits(StateVector(a.tolist()).ndarray())
    assert bits(a) == bits(a.tolist())  # the layout holds the values it claims


@pytest.mark.parametrize("order", ["C", "F", "reversed rows", "every other column", "real"])
def test_fidelity_of_matrices_from_arrays_equals_that_of_their_lists(order):
    def density(seed, n=8):
        r = np.random.default_rng(seed)
        g = r.normal(size=(n, 3)) + 1j * r.normal(size=(n, 3))
        m = g @ g.conj().T
        return m / np.trace(m).real

    rho, sigma = density(1), density(2)
    make = {
        "C": np.ascontiguousarray,
        "F": np.asfortranarray,
        "reversed rows": lambda m: m[::-1].copy()[::-1],
        "every other column": lambda m: np.repeat(m, 2, axis=1)[:, ::2],
        "real": lambda m: m.real.copy(),  # float64 rows where complex ones are taken
    }[order]
    if order == "real":
        rho, sigma = rho.real.copy(), sigma.real.copy()
    a, b = make(rho), make(sigma)
    assert selvang.state_fidelity(a, b) == selvang.state_fidelity(rho.tolist(), sigma.tolist())
    assert selvang.state_fidelity(a, AMPS) == selvang.state_fidelity(rho.tolist(), AMPS.tolist())
    assert selvang.state_fidelity(AMPS[::-1], b) == selvang.state_fidelity(AMPS[::-1].tolist(), sigma.tolist())


def test_float_arrays_for_a_list_of_floats():
    p = np.array([0.1, 0.2, 0.3, 0.4])
    q = np.array([0.4, 0.3, 0.2, 0.1, 0.0])[:4]
    want = selvang.KL_divergence(p.tolist(), q.tolist())
    assert want == pytest.approx(np.sum(p * np.log(p / q)), rel=1e-12)
    for a, b in [(p, q), (p[::-1][::-1], q), (p.astype(">f8"), q), (read_only(p), unaligned(q))]:
        assert selvang.KL_divergence(a, b) == want


def outcome(call, *args):
    """What a call gives: its value's bits, or its error's type (its text shows the arguments)."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # NumPy's float() of a complex item warns
            got = call(*args)
    except Exception as e:  # compared, not hidden: both forms must fail alike
        return type(e)
    return bits(got.ndarray() if isinstance(got, StateVector) else got)


@pytest.mark.parametrize("call, args", [
    (StateVector, (np.array([1, 0, 0, 0]),)),                         # integers: converted per item
    (StateVector, (np.zeros(0, complex),)),                           # empty
    (StateVector, (np.array([0.6 + 0j, 0.8 + 0j], dtype=">c16"),)),   # byte-swapped
    (selvang.KL_divergence, (np.array([0.5, 0.5j]), np.array([0.5, 0.5]))),  # complex for floats (NumPy's float())
    (selvang.KL_divergence, (np.array(0.5), np.array([0.5]))),        # 0-d
    (selvang.KL_divergence, (np.array([[0.5, 0.5]]), np.array([0.5, 0.5]))),  # 2-d for 1-d
])
def test_arrays_that_are_read_item_by_item_give_what_their_items_give(call, args):
    listed = tuple(list(a) if a.ndim else a[()] for a in args)  # NumPy's own items, one by one
    assert outcome(call, *args) == outcome(call, *listed)
