"""A NumPy array given for a list of float64 or complex128 values is read straight from its memory
where it is a plain one-dimensional array of booleans, integers or floats (complex ones too for
complex values; a 2-D array's rows are such), in either byte order, and item by item otherwise. A
list or tuple's leading floats (and complex numbers) are read straight from them. Either way the
values are those of its items, bit for bit.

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


# Extremes of every type read from memory: C conversion rounds the 64-bit integers above 2**53.
INTS = [0, 1, -1, 2**7 - 1, -2**7, 2**8 - 1, 2**15 - 1, 2**16 - 1, 2**31 - 1, -2**31, 2**32 - 1,
        2**53 + 1, 2**62 + 1, 2**63 - 1, -2**63, 2**64 - 1]
FLOATS = [0.1, -0.0, 1e-40, 3.3e38, 1e300, -np.inf, np.nan, 2.0**64 - 1, -7.25]


def sample(dtype):
    d = np.dtype(dtype)
    if d.kind == "b":
        a = np.array([False, True, True, False, True], dtype=d)
        a.view(np.uint8)[2] = 2  # a bool byte other than 0 and 1 is still true
        return a
    if d.kind in "iu":
        info = np.iinfo(d)
        return np.array([v for v in INTS if info.min <= v <= info.max], dtype=d)
    with np.errstate(all="ignore"):
        a = np.array(FLOATS, dtype=d)
        return a + 1j * a[::-1] if d.kind == "c" else a


READ_FROM_MEMORY = ["?", "i1", "u1", "<i2", ">u2", "i4", ">u4", "<i8", ">i8", "u8", ">u8", "f4", ">f4", ">f8",
                    "c8", ">c8", ">c16"]
# Read item by item still: half and extended precision, objects (and complex for floats, below).
READ_BY_ITEMS = ["f2", "g", "G", "O"]


@pytest.mark.parametrize("dtype", READ_FROM_MEMORY + READ_BY_ITEMS)
def test_arrays_of_any_dtype_give_the_values_of_their_items(dtype):
    a = sample(dtype) if dtype != "O" else np.array([0.5, 1, 2**64 - 1, True], dtype=object)
    items = list(a)  # NumPy's scalars (or the objects), each converted on its own
    got = StateVector(a).ndarray()
    assert bits(got) == bits(StateVector(items).ndarray())
    if a.dtype.kind != "O":
        assert bits(got) == bits(StateVector(a.astype(complex).tolist()).ndarray())  # NumPy's cast: the C one
    if a.dtype.kind not in "cO":  # as a list of floats: a distribution of that dtype
        p = np.array([0, 1, 0] if a.dtype.kind in "biu" else [0.25, 0.25, 0.5], dtype=a.dtype)
        q = p[::-1] if a.dtype.kind == "f" else p
        assert bits(selvang.KL_divergence(p, q)) == bits(selvang.KL_divergence(list(p), list(q)))


def test_lists_with_floats_before_other_items_give_each_items_value():
    class F(float):
        pass

    class C(complex):
        pass

    p = [0.0625, 0.0625, -0.0, np.float64(0.125), F(0.25), np.int64(0), 0.5]
    q = [0.125, 0.125, 0.0, 0.25, 0.25, False, 0.25]
    want = sum(x * np.log(x / y) for x, y in zip(map(float, p), map(float, q)) if x > 0)
    assert selvang.KL_divergence(p, q) == selvang.KL_divergence(tuple(p), q) == pytest.approx(want, rel=1e-14)
    reals = [0.25, -0.0, 1e-300, 1, np.float64(0.125), True, F(0.5), 0.75, np.int64(3), 1e300]
    amps = [0.6, 0.8j, -0.0j, 1, np.complex128(0.5j), C(0.25), F(0.5), 2**53 + 1, 0.1 + 0.2j, np.float32(0.1)]
    for values in (amps, tuple(amps), reals):  # each converted by NumPy, then given as complex numbers
        assert bits(StateVector(values).ndarray()) == bits(StateVector(np.array(values, complex).tolist()).ndarray())
    # Ints: exact up to 2**53, Python's rounding above; one too large for a float fits no overload.
    ints = [1, 0, -3, 2**53, -2**53, 2**53 + 1, -(2**53 + 1), 2**63 + 5, 2**70 + 1, False]
    for values in (ints, [0.5] + ints):
        assert bits(StateVector(values).ndarray()) == bits(StateVector([complex(float(v)) for v in values]).ndarray())
    for values in ([1, 10**400], [0.5, 1, -10**400]):
        with pytest.raises(TypeError):
            StateVector(values)
    assert selvang.KL_divergence([0, 1, 0], (0, 1, 0)) == selvang.KL_divergence([0.0, 1.0, 0.0], [0.0, 1.0, 0.0]) == 0.0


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
