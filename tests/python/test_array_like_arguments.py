"""Objects that NumPy turns into arrays through an array protocol (`__array__`,
`__array_interface__`, a buffer) are taken wherever an array is expected, as the NumPy array of the
same values, whatever their length and items mean; a list of them as a list of those arrays.

Oracle: the same call with `np.asarray(obj)`, also where a list overload is tried first. Objects that
are only sequences (and lists, tuples and their subclasses) are still read item by item (their own
errors reach the caller), and an array's length is its shape's.
"""
import os
import textwrap

import numpy as np
import pytest

from pyzorvath.core import (BARRIER, CNOT, CPUQVM, RY, H, NoiseModel, Oracle, QCircuit, QProg,
                            CBitConditionExpression)
from pyzorvath.hamiltonian import Hamiltonian
from pyzorvath.marlek import DiffMethod, Marlek
from pyzorvath.selvang import DensityMatrix, Kraus, Matrix, StateVector, Unitary
from test_argument_sizing import LenRaises  # a plain sequence (no array protocol) whose len() raises
from test_argument_sizing import run_child as sized_child


class OnlyArray:
    """Converts through __array__ alone: no length, no items."""

    def __init__(self, a):
        self.a = np.asarray(a)

    def __array__(self, dtype=None, copy=None):
        return self.a if dtype is None else self.a.astype(dtype)


class Labelled(OnlyArray):
    """Indexed by labels, as a pandas frame is: [0] is no row."""

    def __len__(self):
        return len(self.a)

    def __getitem__(self, key):
        raise KeyError(key)


class Unsized(Labelled):
    """An array-like whose len() says it has none, as a 0-d array's does."""

    def __len__(self):
        raise TypeError("len() of unsized object")


class LongLabelled(Labelled):
    """Its len() is not the array's: nothing may be sized from it."""

    def __len__(self):
        return 10**12


class OnlyInterface:
    """Converts through __array_interface__ alone."""

    def __init__(self, a):
        self.a = np.ascontiguousarray(a)
        self.__array_interface__ = self.a.__array_interface__


WRAPPERS = [OnlyArray, Labelled, Unsized, LongLabelled, OnlyInterface]

U = np.array([[0.6, 0.8j], [0.8j, 0.6]])
RHO = np.array([[0.7, 0.1 - 0.2j], [0.1 + 0.2j, 0.3]])
PSI = np.array([0.6, 0.8j])
K = [np.sqrt(0.7) * np.eye(2), np.sqrt(0.3) * np.array([[0, 1], [1, 0]])]


def oracle_unitary(m):
    return Unitary(QCircuit() << Oracle([0], m)).ndarray()


def kraus_evolved(channel):
    return channel.evolve(DensityMatrix(RHO)).ndarray()


def noisy_density(ops):
    """|psi><psi| after H(0) on |0> and the Kraus error on H (deterministic for the operators used)."""
    noise = NoiseModel()
    noise.add_kraus_error("H", ops)
    qvm = CPUQVM()
    qvm.run(QProg() << H(0), 1, noise)
    psi = qvm.final_state()
    return np.outer(psi, psi.conj())


# (name, call taking the converted argument(s), value(s) to wrap, positions with a list overload first)
CALLS = [
    ("Matrix", lambda m: Matrix(m).ndarray(), U, False),
    ("DensityMatrix", lambda m: DensityMatrix(m).ndarray(), RHO, True),
    ("StateVector", lambda v: StateVector(v).ndarray(), PSI, True),
    ("Oracle", oracle_unitary, U, False),
    ("Kraus of one operator", lambda m: kraus_evolved(Kraus(m)), U, False),
    ("Kraus.left_push_back", lambda m: (lambda k: (k.left_push_back(m), kraus_evolved(k))[1])(Kraus()), U, False),
]


# Where a list overload is tried first too: an array-like is its array there, never read by its
# own len() and [i] (labels).
ARRAY_CASES = [(name, call, value, wrap) for name, call, value, list_first in CALLS for wrap in WRAPPERS]


@pytest.mark.parametrize("name, call, value, wrap", ARRAY_CASES,
                         ids=[f"{c[0]}-{c[3].__name__}" for c in ARRAY_CASES])
def test_array_like_converts_as_its_array(name, call, value, wrap):
    np.testing.assert_array_equal(call(wrap(value)), call(np.asarray(value)))


def test_labelled_array_like_where_a_list_is_tried_first_is_its_array():
    np.testing.assert_array_equal(StateVector(Labelled(PSI)).ndarray(), StateVector(PSI).ndarray())


def operators(channel):
    return [[op.ndarray() for op in side] for side in (channel.left(), channel.right())]


# Two different operators, and runs of one object (as [op] * n) among others, in their order.
A, B = K
LISTS = [("two operators", [A, B]), ("runs", [A / 2, A / 2, B / 2, A / 2, A / 2, B / 2 * 1j, B / 2, B / 2])]


@pytest.mark.parametrize("wrap", WRAPPERS, ids=lambda w: w.__name__)
@pytest.mark.parametrize("ops", [c[1] for c in LISTS], ids=[c[0] for c in LISTS])
def test_list_of_array_likes_converts_item_by_item(ops, wrap):
    # Repeated arrays are the same object in the wrapped list too.
    wrapped = {id(op): wrap(op) for op in ops}
    given = [wrapped[id(op)] for op in ops]
    expected = [np.asarray(op, complex) for op in ops]
    for channel in (Kraus(given), Kraus(given, given)):
        left, right = operators(channel)
        np.testing.assert_array_equal(np.array(left), expected)
        np.testing.assert_array_equal(np.array(right), expected if channel.right() else [])


@pytest.mark.parametrize("wrap", WRAPPERS, ids=lambda w: w.__name__)
def test_noise_model_takes_a_list_of_array_likes(wrap):
    # Operators U/sqrt2 and iU/sqrt2: whichever is drawn, the state after H(0) is U H|0>.
    ops = [U / np.sqrt(2), 1j * U / np.sqrt(2)]
    psi = U @ np.array([1, 1]) / np.sqrt(2)
    np.testing.assert_allclose(noisy_density([wrap(op) for op in ops]), np.outer(psi, psi.conj()), atol=1e-15)
    np.testing.assert_allclose(noisy_density([wrap(U)] * 1), np.outer(psi, psi.conj()), atol=1e-15)


@pytest.mark.parametrize("wrap", WRAPPERS, ids=lambda w: w.__name__)
def test_one_dimensional_array_likes_are_the_operators_their_arrays_are(wrap):
    # Each item is its array: 1-D items are 2 x 1 operators, as 1-D ndarrays are, alone or mixed
    # with ndarrays; a list of lists of numbers stays one operator.
    rows = [[0.6, 0.8j], [0.8j, 0.6]]
    expected = [op.ndarray().tolist() for op in Kraus([np.array(r) for r in rows]).left()]
    assert [op.ndarray().tolist() for op in Kraus([wrap(r) for r in rows]).left()] == expected
    assert [op.ndarray().tolist() for op in Kraus([np.array(rows[0]), wrap(rows[1])]).left()] == expected
    assert [op.ndarray().shape for op in Kraus(rows).left()] == [(2, 2)]


class Fresh(list):
    """A list whose items are made as they are read: nothing else holds them."""

    def __getitem__(self, i):
        return Matrix(np.full((64, 64), float(list.__getitem__(self, i))))


def test_items_made_on_demand_by_a_list_subclass_are_held_until_copied():
    body = "from test_array_like_arguments import Fresh\nfrom pyzorvath.selvang import Kraus\n" \
           "def call():\n    return [float(op.ndarray()[5, 7].real) for op in Kraus(Fresh([1, 2, 3])).left()]\n"
    assert run_child(body) == "ok [1.0, 2.0, 3.0]"


def test_parameter_array_like_converts_as_its_array():
    vqc = Marlek()
    vqc.set_Param([2])
    vqc << RY(0, vqc.Param([0])) << RY(1, vqc.Param([1])) << CNOT(0, 1)
    ham = Hamiltonian({"Z0 Z1": 1.0, "X0": 0.5})
    theta = np.array([0.3, -1.1])
    expected = vqc.get_gradients_and_expectation(theta, ham, DiffMethod.ADJOINT_DIFF)
    for wrap in WRAPPERS:
        got = vqc.get_gradients_and_expectation(wrap(theta), ham, DiffMethod.ADJOINT_DIFF)
        assert got.expectation_val() == expected.expectation_val()
        assert list(got.gradients()) == list(expected.gradients())


# --- Where the rule stops: objects that are only sequences are read item by item ------------------

@pytest.mark.parametrize("call", [lambda s: Matrix(s), lambda s: Kraus([np.eye(2), s]), lambda s: StateVector(s)],
                         ids=["Matrix", "Kraus list item", "StateVector"])
def test_len_error_of_a_plain_sequence_reaches_the_caller(call):
    with pytest.raises(TypeError, match="^the caller's own$"):
        call(LenRaises(TypeError("the caller's own")))


def test_len_of_an_array_like_is_never_read():
    # Whatever its len() does (no length, an error of its own), an array-like is its array.
    class Raising(OnlyArray):
        def __len__(self):
            raise ValueError("the caller's own")

        def __getitem__(self, i):
            return 0

    for wrap in (Unsized, Raising):
        np.testing.assert_array_equal(StateVector(wrap(PSI)).ndarray(), StateVector(PSI).ndarray())


# --- Sizes come from the array made, never from len() ---------------------------------------------

def run_child(body, limit=3 << 30, timeout=120):
    """The sizing tests' child (a time and address-space limit), with this file's classes at hand."""
    here = os.path.dirname(os.path.abspath(__file__))
    return sized_child(f"sys.path.insert(0, {here!r})\n"
                       "from test_array_like_arguments import OnlyArray, LongLabelled\n"
                       "from pyzorvath.core import Oracle\n" + textwrap.dedent(body), limit, timeout)


# A 2^15 x 2^15 array that takes no memory (every entry one value): its complex128 copy, 16 GiB,
# is refused from the array's shape with the bytes of that one copy.
HUGE = "big = np.broadcast_to(np.complex128(0.5), (1 << 15, 1 << 15))\n"


@pytest.mark.parametrize("call", ["Matrix(OnlyArray(big))", "DensityMatrix(OnlyArray(big))",
                                  "Oracle(list(range(15)), LongLabelled(big))"])
def test_array_like_too_large_to_copy_is_refused_from_its_array(call):
    # Oracle: the same call given the array (DensityMatrix: the list of rows is tried first).
    outcome = run_child(HUGE + f"def call():\n    return {call}\n")
    plain = run_child(HUGE + "def call():\n    return " + call.replace("OnlyArray(big)", "big").replace(
        "LongLabelled(big)", "big") + "\n")
    assert outcome.startswith("MemoryError: argument conversion : a ") and " 1073741824 " in outcome, outcome
    assert outcome.split(" of memory")[0] == plain.split(" of memory")[0]


# Many distinct operators, then an address-space limit just above what the process has: the list
# is refused by name wherever its room runs out, never with a bare std::bad_alloc.
MANY = """\
import resource
from pyzorvath.selvang import Kraus, Matrix
from pyzorvath.core import NoiseModel
ops = {items}
used = int(next(l.split()[1] for l in open('/proc/self/status') if l.startswith('VmSize:'))) * 1024
resource.setrlimit(resource.RLIMIT_AS, (used + (8 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
def call():
    return {call}
"""
MANY_CASES = [
    ("Kraus of Matrix objects", "[Matrix(np.eye(2) * (1 + k) / 2**9) for k in range(1 << 17)]", "len(Kraus(ops).left())"),
    ("Kraus of arrays", "list(np.ones((1 << 17, 4, 4)) / 2**9)", "len(Kraus(ops).left())"),
    ("add_kraus_error of arrays", "list(np.ones((1 << 17, 2, 2)) / 2**9)",
     "NoiseModel().add_kraus_error('H', ops)"),
]


@pytest.mark.parametrize("items, call", [c[1:] for c in MANY_CASES], ids=[c[0] for c in MANY_CASES])
def test_long_list_of_distinct_operators_is_refused_by_name(items, call):
    outcome = run_child(MANY.format(items=items, call=call), limit=4 << 30)
    assert outcome.startswith("MemoryError: ") and " needs " in outcome, outcome


class LongLen(np.ndarray):
    def __len__(self):
        return 10**12


LONG_LEN_CALLS = [
    ("DensityMatrix", lambda a: DensityMatrix(a).ndarray(), RHO),
    ("StateVector", lambda a: StateVector(a).ndarray(), PSI),
    ("init_state", lambda a: (lambda q: (q.init_state(a), q.run(QProg() << H(0), 1), q.final_state())[2])(CPUQVM()),
     PSI),
    ("BARRIER", lambda a: str(BARRIER(a)), np.array([0, 1])),
]


@pytest.mark.parametrize("call, value", [c[1:] for c in LONG_LEN_CALLS], ids=[c[0] for c in LONG_LEN_CALLS])
def test_array_subclass_is_sized_from_its_shape(call, value):
    # Oracle: the same call with the plain array.
    np.testing.assert_equal(call(value.view(LongLen)), call(value))


# --- Memoryviews Python cannot read item by item, given for a list of indices ----------------------

MEMORYVIEW_CALLS = [
    ("BARRIER", lambda v: BARRIER(v), "BARRIER(): qubits must be a sequence of ints"),
    ("Oracle", lambda v: Oracle(v, np.eye(4)), "Oracle(): qubits must be a sequence of ints"),
    ("QGate.control", lambda v: H(0).control(v), "QGate.control(): qubit"),
    ("QCircuit.control", lambda v: (QCircuit() << H(0)).control(v), "QCircuit.control(): qubit"),
    ("CBitConditionExpression", lambda v: CBitConditionExpression(v, id=1),
     "CBitConditionExpression(): cbits must be a sequence of ints"),
    ("prob_list", lambda v: (lambda q: (q.run(QProg() << H(0), 1), q.prob_list(v)))(CPUQVM()),
     "CPUQVM.prob_list(): qubits must be a sequence of ints"),
    ("add_pauli_error", lambda v: NoiseModel().add_pauli_error("H", {"I": 0.9, "X": 0.1}, v),
     "NoiseModel.add_pauli_error(): qubits must be a sequence of qubits"),
]
VIEWS = [
    ("2-D int64", lambda: memoryview(np.zeros((2, 2), np.int64))),
    ("complex", lambda: memoryview(np.array([1, 2], complex))),
    ("big-endian int", lambda: memoryview(np.array([0, 1], ">i4"))),
]


def _message(call, value):
    try:
        return "ok " + str(call(value))
    except Exception as e:
        return f"{type(e).__name__}: {e}"


@pytest.mark.parametrize("view", [v[1] for v in VIEWS], ids=[v[0] for v in VIEWS])
@pytest.mark.parametrize("call, text", [c[1:] for c in MEMORYVIEW_CALLS], ids=[c[0] for c in MEMORYVIEW_CALLS])
def test_memoryview_python_cannot_read_item_by_item_is_its_array_for_indices(call, text, view):
    # Its array, as NumPy reads it: refused as that array is (the function and argument named),
    # or taken where the array is.
    got, expected = _message(call, view()), _message(call, np.asarray(view()))
    assert got == expected
    assert not got.startswith("TypeError") or got.startswith("TypeError: " + text.split("(): ")[0] + "(): "), got


def test_readable_memoryview_is_a_list_of_indices():
    assert str(BARRIER(memoryview(np.array([0, 2], np.int64)))) == str(BARRIER([0, 2]))
