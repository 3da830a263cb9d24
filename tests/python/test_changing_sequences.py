"""Sequences that change while a call reads them, and arrays of every kind NumPy reads.

- A sequence that is no list, holding a row whose item's `__array__` grows that row, never crashes
  (also under PYTHONMALLOC=debug); the call ends as NumPy's own reading of such an argument would
  (an ordinary TypeError or ValueError).
- A list that an item's `__index__`, `__float__` or `__complex__` shortens while it is read ends
  in a TypeError naming the function and the argument, never a bare IndexError. So does a list
  argument whose length an overload tried before changed (an item's `__array__`), when a later
  overload reads it again: never an answer from the changed list, nor an error naming no argument.
- Whatever `np.asarray(obj)` reads as an array (a memoryview of two dimensions, `np.matrix`, an
  `__array_interface__` supplied by `__getattr__`) is that array in every position. Oracle: the
  same call given `np.asarray(obj)`.
"""
import os
import sys
import textwrap

import numpy as np
import pytest

from pyzorvath.core import BARRIER, CPUQVM, CBitConditionExpression, H, NoiseModel, QProg
from pyzorvath.marlek import Marlek
from pyzorvath.selvang import DensityMatrix, KL_divergence, Kraus, StateVector, state_fidelity
from session_child import run_in_session

GROWN = """\
import numpy as np
from pyzorvath.selvang import Kraus
class Seq:
    def __init__(s, a): s.a = a
    def __len__(s): return len(s.a)
    def __getitem__(s, i): return s.a[i]
class Grows:
    def __array__(s, dtype=None, copy=None):
        row.extend([s] * 1000); return np.asarray(0.5)
row = [Grows()]
try:
    Kraus({arg})
    print("ok")
except Exception as e:
    print(type(e).__name__)
"""


@pytest.mark.parametrize("malloc", ["", "debug"])
@pytest.mark.parametrize("arg", ["Seq([row, 1j])", "Seq([[row, []], 1j])", "Seq([[row], 1j])", "Seq([[row, []]])",
                                 "Seq([[row, []], [row, []]])"])
def test_row_grown_by_its_item_in_a_sequence_is_no_crash(arg, malloc):
    env = dict(os.environ, PYTHONMALLOC=malloc) if malloc else None
    code, out, err = run_in_session([sys.executable, "-c", GROWN.format(arg=arg)], timeout=120, env=env)
    assert code == 0, (code, err[-2000:])
    assert out.split() == ["TypeError"] or out.split() == ["ValueError"], out


class Shortens:
    """An item whose conversion empties the list it is in, then answers `value`."""

    def __init__(self, value):
        self.value, self.owner = value, None

    def _empty(self):
        del self.owner[:]

    def __index__(self):
        self._empty()
        return int(self.value)

    def __float__(self):
        self._empty()
        return float(self.value)

    def __complex__(self):
        self._empty()
        return complex(self.value)


def shortened(value, rest, before=()):
    item = Shortens(value)
    lst = list(before) + [item] + list(rest)
    item.owner = lst
    return lst


def ran_qvm():
    q = CPUQVM()
    q.run(QProg() << H(0) << H(1), 1)
    return q


# (call, the start of the message): each call gives a list whose first item empties it.
SHORTENED = [
    ("BARRIER", lambda: BARRIER(shortened(0, [1])), "BARRIER(): "),
    ("QGate.control", lambda: H(0).control(shortened(1, [2])), "QGate.control(): qubits"),
    ("prob_list", lambda: ran_qvm().prob_list(shortened(0, [1])), "CPUQVM.prob_list(): qubits"),
    ("CBitConditionExpression", lambda: CBitConditionExpression(shortened(0, [1]), id=1),
     "CBitConditionExpression(): cbits"),
    ("set_Param", lambda: Marlek().set_Param(shortened(2, [3])), "Marlek.set_Param(): dim_size_s"),
    ("KL_divergence", lambda: KL_divergence(shortened(0.5, [0.5]), [0.5, 0.5]), "KL_divergence(): argument 1 (p, p_pdf)"),
    ("KL_divergence after floats", lambda: KL_divergence(shortened(0.5, [0.0], before=[0.25, 0.25]), [0.25, 0.25, 0.5, 0.0]),
     "KL_divergence(): argument 1 (p, p_pdf)"),
    ("StateVector after complex", lambda: StateVector(shortened(0, [0], before=[0.6, 0.8j])), "StateVector(): "),
    ("StateVector", lambda: StateVector(shortened(1, [0])), "StateVector(): "),
    ("init_state", lambda: CPUQVM().init_state(shortened(1, [0])), "CPUQVM.init_state(): state"),
    ("state_fidelity", lambda: state_fidelity(shortened(1, [0]), [1, 0]), "state_fidelity(): "),
    ("DensityMatrix", lambda: DensityMatrix([shortened(1, [0]), [0, 0]]), "DensityMatrix(): "),
    ("set_readout_error", lambda: NoiseModel().set_readout_error([shortened(0.9, [0.1]), [0.2, 0.8]], 0),
     "NoiseModel.set_readout_error(): table"),
    ("add_pauli_error", lambda: NoiseModel().add_pauli_error("H", {"I": 0.9, "X": 0.1}, shortened(0, [1])),
     "NoiseModel.add_pauli_error(): qubits"),
]


@pytest.mark.parametrize("call, start", [c[1:] for c in SHORTENED], ids=[c[0] for c in SHORTENED])
def test_list_shortened_while_it_is_read_is_a_named_type_error(call, start):
    with pytest.raises(TypeError) as info:
        call()
    text = str(info.value)
    assert text.startswith(start) and "changed while it was read" in text, text


class ChangesOnArray:
    """An item whose `__array__` (asked by an overload that takes a matrix, which then gives up)
    changes the list it is in; read as a number it is 0."""

    CHANGES = {"popped": list.pop, "cleared": list.clear, "cut": lambda lst: lst.__delitem__(slice(1, None)),
               "grown": lambda lst: lst.append(0)}

    def __init__(self, owner, change):
        self.owner, self.change = owner, change

    def __array__(self, dtype=None, copy=None):
        self.CHANGES[self.change](self.owner)
        return np.asarray(0.0)

    def __complex__(self):
        return 0j

    def __float__(self):
        return 0.0


def changed_on_array(change, rest):
    lst = [None] + list(rest)
    lst[0] = ChangesOnArray(lst, change)
    return lst


# (call, the start of the message): a later overload reads the list again after an earlier one
# changed it (popped: the 3-vector read as [0, 1] gave fidelity 1.0; grown: read as [0, 1, 7, 0]).
CHANGED_BEFORE = [
    ("state_fidelity", lambda change: state_fidelity(changed_on_array(change, [1, 7]), [0, 1]),
     "state_fidelity(): argument 1"),
    ("DensityMatrix", lambda change: DensityMatrix(changed_on_array(change, [1, 7])), "DensityMatrix(): "),
]


@pytest.mark.parametrize("change", sorted(ChangesOnArray.CHANGES))
@pytest.mark.parametrize("call, start", [c[1:] for c in CHANGED_BEFORE], ids=[c[0] for c in CHANGED_BEFORE])
def test_list_changed_by_an_overload_tried_before_is_a_named_type_error(call, start, change):
    with pytest.raises(TypeError) as info:
        call(change)
    text = str(info.value)
    assert text.startswith(start) and "changed while it was read" in text, text


class Seq:
    """A sequence that is no list."""

    def __init__(self, a):
        self.a = a

    def __len__(self):
        return len(self.a)

    def __getitem__(self, i):
        return self.a[i]


def test_sequence_shortened_while_it_is_read_is_a_named_type_error():
    inner = shortened(0.5, [0.5])
    with pytest.raises(TypeError, match=r"^KL_divergence\(\): argument 1 \(p, p_pdf\) changed while it was read"):
        KL_divergence(Seq(inner), [0.5, 0.5])


def test_sequence_shorter_than_its_length_keeps_its_own_error():
    class Lying(Seq):
        def __len__(self):
            return 3

    with pytest.raises(IndexError):
        KL_divergence(Lying([0.5, 0.5]), [0.5, 0.5])


class ByGetattr:
    """Supplies NumPy's array interface through __getattr__; its own items read otherwise."""

    def __init__(self, a):
        self._a = np.ascontiguousarray(a)

    def __getattr__(self, name):
        if name == "__array_interface__":
            return self._a.__array_interface__
        raise AttributeError(name)

    def __len__(self):
        return len(self._a)

    def __getitem__(self, i):
        return self._a[::-1][i]


R = np.array([[0.7, 0.3 - 0.2j], [0.3 + 0.2j, 0.3]])
PSI = np.array([0.6, 0.8j])
READOUT = np.array([[0.9, 0.1], [0.2, 0.8]])
K0, K1 = np.sqrt(0.5) * np.eye(2, dtype=complex), np.sqrt(0.5) * np.array([[0, 1], [1, 0]], dtype=complex)

FORMS = {
    "2-d memoryview": memoryview,
    "np.matrix": np.matrix,
    "__getattr__ interface": ByGetattr,
}


def fidelity(wrap):
    return state_fidelity(wrap(R), R)


def readout(wrap):
    m = NoiseModel()
    m.set_readout_error(wrap(READOUT), 0)
    return repr(m)


def init(wrap):
    q = CPUQVM()
    q.init_state(wrap(PSI))
    return "initialised"


def kraus_error(wrap):
    m = NoiseModel()
    m.add_kraus_error("H", [wrap(K0), wrap(K1)])
    return repr(m)


def kraus(wrap):
    return [op.ndarray() for op in Kraus([wrap(K0), wrap(K1)]).left()]


def kl(wrap):
    return KL_divergence(wrap(np.array([0.25, 0.75])), [0.5, 0.5])


def density(wrap):
    return DensityMatrix(wrap(R)).ndarray()


def vector(wrap):
    return StateVector(wrap(PSI)).ndarray()


CALLS = [fidelity, readout, init, kraus_error, kraus, kl, density, vector]


def outcome(call, wrap):
    try:
        return call(wrap)
    except Exception as e:
        return type(e)


@pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")
@pytest.mark.parametrize("form", sorted(FORMS))
@pytest.mark.parametrize("call", CALLS, ids=[c.__name__ for c in CALLS])
def test_what_numpy_reads_as_an_array_is_that_array(call, form):
    wrap = FORMS[form]
    expected = outcome(call, lambda a: np.asarray(wrap(a)))
    got = outcome(call, wrap)
    # A one-dimensional value made np.matrix has two dimensions: as its array it is refused alike.
    if not (form == "np.matrix" and call in (init, kl, vector)):
        assert not isinstance(expected, type), expected
    if isinstance(expected, type):
        assert got is expected
    elif isinstance(expected, list):
        assert len(got) == len(expected)
        for g, e in zip(got, expected):
            np.testing.assert_allclose(g, e)
    elif isinstance(expected, str):
        assert got == expected
    else:
        np.testing.assert_allclose(got, expected)


# --- Lists whose len() is not what they hold, sequences with a permissive __getattr__ -------------

def lying_list(by):
    """A list subclass whose len() is `by` more than the items it holds."""
    return type("Lying", (list,), {"__len__": lambda self: list.__len__(self) + by})


class Permissive(Seq):
    """A sequence whose __getattr__ answers every name, as proxies and mocks do (None)."""

    def __getattr__(self, name):
        return None


def qubits_of(gate):
    return gate.target_qubits() if hasattr(gate, "target_qubits") else gate.control_qubits()


# (id, call taking a wrapper applied to every list the call is given): each result compared with
# the same call given plain lists.
WRAPPED_CALLS = [
    ("BARRIER", lambda w: BARRIER(w([0, 1])).target_qubits()),
    ("QGate.control", lambda w: H(0).control(w([1, 2])).control_qubits()),
    ("prob_list", lambda w: ran_qvm().prob_list(w([0, 1])).tolist()),
    ("CBitConditionExpression", lambda w: CBitConditionExpression(w([0, 1]), id=1).cbits),
    ("set_Param", lambda w: Marlek().set_Param(w([2])).get_Param() if hasattr(Marlek(), "get_Param") else
     repr(Marlek().set_Param(w([2])))[:9]),
    ("KL_divergence", lambda w: KL_divergence(w([0.25, 0.75]), w([0.5, 0.5]))),
    ("StateVector", lambda w: StateVector(w([0.6, 0.8j])).ndarray().tolist()),
    ("init_state", lambda w: init(lambda a: w(a.tolist()))),
    ("state_fidelity", lambda w: state_fidelity(w([0.6, 0.8j]), w([1, 0]))),
    ("DensityMatrix", lambda w: DensityMatrix(w([w([0.5, 0]), w([0, 0.5])])).ndarray().tolist()),
    ("Kraus", lambda w: [op.ndarray().tolist() for op in Kraus(w([K0, K1])).left()]),
    ("add_kraus_error", lambda w: repr(NoiseModel().add_kraus_error("H", w([K0, K1]), w([0])))),
    ("set_readout_error", lambda w: readout(lambda a: w([w(r) for r in a.tolist()]))),
    ("add_pauli_error", lambda w: NoiseModel().add_pauli_error("H", {"I": 0.9, "X": 0.1}, w([0]))),
]


@pytest.mark.parametrize("wrap", [lying_list(1), lying_list(-1), lying_list(5), Permissive],
                         ids=["list, len one too large", "list, len one too small", "list, len 5 too large",
                              "permissive __getattr__"])
@pytest.mark.parametrize("call", [c[1] for c in WRAPPED_CALLS], ids=[c[0] for c in WRAPPED_CALLS])
def test_list_subclass_and_proxy_are_read_as_the_items_they_hold(call, wrap):
    expected = call(list)
    assert call(wrap) == expected


def test_lying_list_is_read_as_numpy_reads_it():
    for by in (1, -1):
        lying = lying_list(by)([1, 0])
        assert np.asarray(lying).tolist() == [1, 0]
        assert StateVector(lying).ndarray().tolist() == [1, 0]


# --- An object's own attributes: what NumPy reads as an interface, and lookups that raise --------

class MethodByGetattr(ByGetattr):
    """Supplies __array__ through __getattr__ (NumPy asks the object for it)."""

    def __getattr__(self, name):
        if name == "__array__":
            return lambda dtype=None, copy=None: self._a if dtype is None else self._a.astype(dtype)
        raise AttributeError(name)


class MethodInDict(Seq):
    """__array__ in the object's own dict; its own items read otherwise."""

    def __init__(self, a):
        super().__init__(np.asarray(a)[::-1].tolist())
        self.__array__ = lambda dtype=None, copy=None: np.asarray(a, dtype=dtype)


@pytest.mark.parametrize("form", [MethodByGetattr, MethodInDict], ids=["__getattr__", "own dict"])
@pytest.mark.parametrize("call", CALLS, ids=[c.__name__ for c in CALLS])
def test_array_method_of_the_object_itself_is_that_array(call, form):
    expected = call(lambda a: np.asarray(form(a)))
    assert not isinstance(expected, type)
    got = call(form)
    if isinstance(expected, list):
        assert len(got) == len(expected)
        for g, e in zip(got, expected):
            np.testing.assert_allclose(g, e)
    elif isinstance(expected, str):
        assert got == expected
    else:
        np.testing.assert_allclose(got, expected)


class Collides:
    """A key of an instance dict that shares the hash of an interface's name; its __eq__ raises."""

    def __init__(self, name, error):
        self.name, self.error = name, error

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        raise self.error


def with_colliding_key(items, name, error):
    s = Seq(items)
    s.__dict__[Collides(name, error)] = 1
    return s


class RaisingGetattr(Seq):
    def __getattr__(self, name):
        raise RuntimeError(name)


# (id, call given the odd sequence, the start of the message)
LOOKUP_CALLS = [
    ("BARRIER", lambda s: BARRIER(s([0, 1])), "BARRIER(): "),
    ("KL_divergence", lambda s: KL_divergence(s([0.5, 0.5]), [0.5, 0.5]), "KL_divergence(): argument 1 (p, p_pdf)"),
    ("StateVector", lambda s: StateVector(s([1, 0])), "StateVector(): "),
    ("DensityMatrix row", lambda s: DensityMatrix([s([1, 0]), [0, 0]]), "DensityMatrix(): "),
    ("Kraus item", lambda s: Kraus([s([[1, 0], [0, 1]])]), "Kraus(): "),
    ("init_state", lambda s: CPUQVM().init_state(s([1, 0])), "CPUQVM.init_state(): state"),
    ("set_readout_error", lambda s: NoiseModel().set_readout_error(s([[0.9, 0.1], [0.2, 0.8]]), 0),
     "NoiseModel.set_readout_error(): table"),
]
LOOKUPS = {
    "dict key, __array_interface__": lambda items: with_colliding_key(items, "__array_interface__", RuntimeError("eq")),
    "dict key, __array_struct__": lambda items: with_colliding_key(items, "__array_struct__", RuntimeError("eq")),
    "dict key, __array__": lambda items: with_colliding_key(items, "__array__", RuntimeError("eq")),
    "__getattr__ raises": RaisingGetattr,
}


@pytest.mark.parametrize("lookup", sorted(LOOKUPS))
@pytest.mark.parametrize("call, start", [c[1:] for c in LOOKUP_CALLS], ids=[c[0] for c in LOOKUP_CALLS])
def test_lookup_that_raises_is_a_named_type_error(call, start, lookup):
    with pytest.raises(TypeError) as info:
        call(LOOKUPS[lookup])
    text = str(info.value)
    assert text.startswith(start) and "could not be read (looking up __array" in text, text
    assert isinstance(info.value.__cause__, RuntimeError)


def test_lookup_interrupted_reaches_the_caller():
    with pytest.raises(KeyboardInterrupt):
        KL_divergence(with_colliding_key([0.5, 0.5], "__array_interface__", KeyboardInterrupt()), [0.5, 0.5])
