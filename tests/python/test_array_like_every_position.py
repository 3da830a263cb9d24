"""An array-like (not a list or tuple, and NumPy converts it through an array protocol) is the array
NumPy makes of it in every argument position, list overloads tried first included; that array is
made once per call; lists, tuples and their subclasses stay sequences; a list that changes while it
is read never crashes.

Oracle: the same call given `np.asarray(obj)` (or the plain operators). Calls that crashed run in a
child process under a time limit, also under PYTHONMALLOC=debug.
"""
import os
import sys
import textwrap

import numpy as np
import pytest

from pyzorvath.core import BARRIER, CPUQVM, CBitConditionExpression, H, NoiseModel, QProg
from pyzorvath.marlek import Marlek
from pyzorvath.selvang import DensityMatrix, KL_divergence, Kraus, Matrix, StateVector, state_fidelity
from session_child import run_in_session

R = np.array([[0.7, 0.3 - 0.2j], [0.3 + 0.2j, 0.3]])
PSI = np.array([0.6, 0.8j])
P, Q = np.array([0.25, 0.75]), np.array([0.5, 0.5])
READOUT = np.array([[0.9, 0.1], [0.2, 0.8]])
K0 = np.sqrt(0.5) * np.eye(2)
K1 = np.sqrt(0.5) * np.array([[0, 1], [1, 0]])


class Frame:
    """As a pandas DataFrame with its default labels: len() and [i] read columns, not rows."""

    calls = 0

    def __init__(self, a):
        self.a = np.asarray(a)

    def __array__(self, dtype=None, copy=None):
        Frame.calls += 1
        return self.a if dtype is None else self.a.astype(dtype)

    def __len__(self):
        return self.a.shape[-1]

    def __getitem__(self, i):
        return self.a[..., i]


class Labelled(Frame):
    """As a labelled pandas Series: [0] is no item."""

    def __getitem__(self, key):
        raise KeyError(key)


def final_state(state):
    qvm = CPUQVM()
    qvm.init_state(state)
    qvm.run(QProg() << H(0), 1)
    return qvm.final_state()


def readout_counts(table):
    noise = NoiseModel()
    noise.set_readout_error(table, 0)
    return repr(noise)


# (name, call, arguments): each argument is given wrapped, the oracle gets the plain arrays.
LIST_FIRST = [
    ("DensityMatrix", lambda m: DensityMatrix(m).ndarray(), [R]),
    ("StateVector", lambda v: StateVector(v).ndarray(), [PSI]),
    ("state_fidelity matrices", state_fidelity, [R, R]),
    ("state_fidelity matrix, vector", state_fidelity, [R, PSI]),
    ("state_fidelity vector, matrix", state_fidelity, [PSI, R]),
    ("state_fidelity vectors", state_fidelity, [PSI, PSI[::-1]]),
    ("KL_divergence", KL_divergence, [P, Q]),
    ("init_state", final_state, [PSI]),
    ("set_readout_error", readout_counts, [READOUT]),
]


@pytest.mark.parametrize("wrap", [Frame, Labelled], ids=["frame", "labelled"])
@pytest.mark.parametrize("call, args", [c[1:] for c in LIST_FIRST], ids=[c[0] for c in LIST_FIRST])
def test_array_like_where_a_list_is_tried_first_is_its_array(call, args, wrap):
    np.testing.assert_array_equal(call(*[wrap(a) for a in args]), call(*args))


INDEX_CALLS = [
    ("BARRIER", lambda q: BARRIER(q).target_qubits(), np.array([0, 2])),
    ("QGate.control", lambda q: H(3).control(q).control_qubits(), np.array([0, 1])),
    ("add_pauli_error sites", lambda q: (lambda m: (m.add_pauli_error("CNOT", {"IX": 1.0}, q), repr(m))[1])(
        NoiseModel()), np.array([[0, 1], [1, 2]])),
]


@pytest.mark.parametrize("wrap", [Frame, Labelled], ids=["frame", "labelled"])
@pytest.mark.parametrize("call, value", [c[1:] for c in INDEX_CALLS], ids=[c[0] for c in INDEX_CALLS])
def test_array_like_given_for_indices_is_its_array(call, value, wrap):
    assert call(wrap(value)) == call(value)


def test_frame_is_not_read_column_wise():
    # The independent value: <psi|R|psi> for the pure state psi.
    assert state_fidelity(Frame(R), PSI.tolist()) == pytest.approx(np.real(PSI.conj() @ R @ PSI))
    np.testing.assert_array_equal(DensityMatrix(Frame(R)).ndarray(), R)


def test_pandas_objects_are_their_arrays():
    pd = pytest.importorskip("pandas")
    np.testing.assert_array_equal(DensityMatrix(pd.DataFrame(R)).ndarray(), R)
    assert state_fidelity(pd.DataFrame(R), PSI.tolist()) == state_fidelity(R, PSI.tolist())
    np.testing.assert_array_equal(StateVector(pd.Series(PSI, index=["a", "b"])).ndarray(), StateVector(PSI).ndarray())
    assert [m.ndarray().tolist() for m in Kraus([pd.DataFrame(K0), pd.DataFrame(K1)]).left()] == \
        [m.ndarray().tolist() for m in Kraus([K0, K1]).left()]


class ListArray(list):
    """A list that NumPy also converts through __array__: a sequence first."""

    def __array__(self, dtype=None, copy=None):
        return np.array(list(self), dtype=dtype)


@pytest.mark.parametrize("kind", [ListArray, lambda ops: type("TupleArray", (tuple,), dict(
    __array__=lambda self, dtype=None, copy=None: np.array(tuple(self), dtype=dtype)))(ops)], ids=["list", "tuple"])
def test_list_or_tuple_subclass_with_array_is_a_list_of_operators(kind):
    expected = [m.ndarray().tolist() for m in Kraus([K0, K1]).left()]
    assert [m.ndarray().tolist() for m in Kraus(kind([K0, K1])).left()] == expected
    NoiseModel().add_kraus_error("H", kind([K0, K1]), [0])


@pytest.mark.parametrize("where", ["class", "base class"])
def test_array_method_added_after_use_makes_an_array_like(where):
    # What a class says of its objects is kept between calls only while the class is unchanged.
    class Base:
        pass

    class Plain(Base):
        pass

    for _ in range(3):
        with pytest.raises(TypeError):
            Kraus([Plain(), Plain()])
    setattr(Plain if where == "class" else Base, "__array__", lambda self, dtype=None, copy=None: K0)
    assert [m.ndarray().tolist() for m in Kraus([Plain(), Plain()]).left()] == [K0.tolist()] * 2
    delattr(Plain if where == "class" else Base, "__array__")
    with pytest.raises(TypeError):
        Kraus([Plain(), Plain()])


@pytest.mark.parametrize("name", ["__array__", "__array_interface__", "__array_struct__"])
def test_class_changed_while_it_is_asked_about_is_asked_again(name):
    # A key of the class's dict whose hash collides with `name` runs its __eq__ when `name` is
    # looked up; that __eq__ gives the class __array__ in the middle of the lookups.
    class Key:
        fired = False

        def __hash__(self):
            return hash(name)

        def __eq__(self, other):
            if not Key.fired:
                Key.fired = True
                Changing.__array__ = lambda self, dtype=None, copy=None: K0
            return False

    Changing = type("Changing", (), {Key(): None})
    try:  # the class changes during this call
        Kraus([Changing(), Changing()])
    except TypeError:
        pass
    assert Key.fired
    for _ in range(3):
        assert [m.ndarray().tolist() for m in Kraus([Changing(), Changing()]).left()] == [K0.tolist()] * 2


# --- Made once per call ---------------------------------------------------------------------------

class Drifting(Frame):
    """Answers a larger array each time it is made: sized from one array, copied from another, if made
    twice."""

    def __array__(self, dtype=None, copy=None):
        Frame.calls += 1
        return np.eye(1 + Frame.calls) / np.sqrt(1 + Frame.calls)


MADE_ONCE = [
    ("Kraus of 10", lambda: Kraus([Frame(np.eye(2) / np.sqrt(10)) for _ in range(10)]), 10),
    ("Kraus(left, right)", lambda: (lambda a, b: Kraus([a, b], [a, b]))(Frame(K0), Frame(K1)), 2),
    ("add_kraus_error", lambda: NoiseModel().add_kraus_error("H", [Frame(K0), Frame(K1)]), 2),
    ("StateVector of floats", lambda: StateVector(Frame([0.6, 0.8])), 1),
    ("DensityMatrix", lambda: DensityMatrix(Frame(R)), 1),
    ("state_fidelity", lambda: (lambda f: state_fidelity(f, f))(Frame(R)), 1),
    ("Matrix", lambda: Matrix(Frame(np.eye(2))), 1),
    ("set_Param", lambda: Marlek().set_Param(Frame(np.array([2]))), 1),
    ("property setter", lambda: setattr(CBitConditionExpression([0]), "cbits", Frame(np.array([1, 2]))), 1),
]


@pytest.mark.parametrize("call, made", [c[1:] for c in MADE_ONCE], ids=[c[0] for c in MADE_ONCE])
def test_each_array_like_is_made_an_array_once_per_call(call, made):
    Frame.calls = 0
    call()
    assert Frame.calls == made


def test_array_like_answering_differently_each_time_is_one_array():
    # Made twice, it would be sized from one array and copied from another.
    Frame.calls = 0
    drifting = Drifting(0)
    assert [m.ndarray().shape for m in Kraus([drifting, drifting, drifting]).left()] == [(2, 2)] * 3
    assert Frame.calls == 1


class AnswersOnce(Frame):
    """Answers its array once, then refuses (or answers a 0-d array)."""

    def __init__(self, a, then):
        super().__init__(a)
        self.then = then

    def __array__(self, dtype=None, copy=None):
        Frame.calls += 1
        if Frame.calls == 1:
            return self.a
        if isinstance(self.then, Exception):
            raise self.then
        return self.then


@pytest.mark.parametrize("then", [ValueError("asked twice"), np.array(5)], ids=["refuses", "0-d"])
def test_property_setter_reads_the_array_it_checked(then):
    # A setter that made the array twice checked one and read the other: a SystemError or an
    # internal error for these.
    Frame.calls = 0
    condition = CBitConditionExpression([0])
    condition.cbits = AnswersOnce(np.array([1, 2]), then)
    assert condition.cbits == [1, 2]


# --- Errors raised while an array is made -------------------------------------------------------

class Interrupting:
    def __init__(self, exc):
        self.exc = exc

    def __array__(self, dtype=None, copy=None):
        raise self.exc("inside __array__")


INTERRUPTED = [
    ("Kraus list", lambda x: Kraus([x])),
    ("Kraus", lambda x: Kraus(x)),
    ("Kraus(left, right)", lambda x: Kraus([K0], [x])),
    ("Matrix", lambda x: Matrix(x)),
    ("Matrix of a list", lambda x: Matrix([x])),
    ("StateVector", lambda x: StateVector(x)),
    ("DensityMatrix rows", lambda x: DensityMatrix([x, [0, 0]])),
    ("state_fidelity", lambda x: state_fidelity(x, [1, 0])),
    ("add_kraus_error", lambda x: NoiseModel().add_kraus_error("H", [x])),
    ("set_Param", lambda x: Marlek().set_Param(x)),
    ("left_push_back", lambda x: Kraus().left_push_back(x)),
]


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("call", [c[1] for c in INTERRUPTED], ids=[c[0] for c in INTERRUPTED])
def test_exception_that_is_no_exception_reaches_the_caller_as_itself(call, exc):
    with pytest.raises(exc, match="inside __array__"):
        call(Interrupting(exc))


def test_refusing_array_like_is_an_incompatible_argument():
    # An ordinary exception of __array__ is NumPy refusing the object: no overload takes it.
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        Kraus([Interrupting(ValueError)])


@pytest.mark.parametrize("args, line", [
    (([np.eye(2), np.eye(3)],), "Kraus : left operator 1 is 3x3, left operator 0 is 2x2"),
    (([K0, K1], [K0, np.eye(4)]), "Kraus : right operator 1 is 4x4, left operator 0 is 2x2"),
    (([Matrix(K0), Matrix(np.eye(3))],), "Kraus : left operator 1 is 3x3, left operator 0 is 2x2"),
], ids=["arrays", "right list", "Matrix objects"])
def test_operators_of_other_shapes_are_named_on_the_first_line(args, line):
    with pytest.raises(RuntimeError) as info:
        Kraus(*args)
    first = str(info.value).splitlines()[0]
    assert first.startswith(line), first
    assert "Dim of input is different from existing Kraus" in str(info.value)


# --- Lists that change while they are read --------------------------------------------------------

CHANGING = """\
import numpy as np
from pyzorvath.selvang import Kraus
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
class Frame:
    def __array__(self, dtype=None, copy=None):
        return np.eye(2)
    def __len__(self):
        return 2
    def __getitem__(self, i):
        return np.eye(2)[:, i]
def outcome(call):
    try:
        return "ok " + repr([m.ndarray().tolist() for m in call().left()])
    except Exception as e:
        return type(e).__name__
"""

CHANGING_CASES = [
    ("list subclass shrinks from __getitem__", "Kraus(Shrinks([Arr(), Arr()]))",
     "ok " + repr([np.eye(2, dtype=complex).tolist()] * 2)),
    ("__array__ of an item shrinks the list", "L[:] = [Arr(), Frame(), [[1, 0], [0, 1]], Pop(), Bad()]",
     "TypeError"),
    ("__array__ of an item empties the list", "L[:] = [Pop(), Arr(), Arr(), Arr()]",
     "ok " + repr([np.eye(2, dtype=complex).tolist()] * 4)),
]


@pytest.mark.parametrize("malloc", ["", "debug"])
@pytest.mark.parametrize("setup, expected", [c[1:] for c in CHANGING_CASES], ids=[c[0] for c in CHANGING_CASES])
def test_list_changed_while_it_is_read_is_read_as_it_was(setup, expected, malloc):
    # The list as it was when the call read it; each item held while it is used.
    call = setup if setup.startswith("Kraus") else "Kraus(L)"
    body = CHANGING + ("" if setup.startswith("Kraus") else setup + "\n") + f"print(outcome(lambda: {call}))\n"
    env = dict(os.environ, PYTHONMALLOC=malloc) if malloc else None
    code, out, err = run_in_session([sys.executable, "-c", body], timeout=120, env=env)
    assert code == 0, (code, err[-2000:])
    assert out.strip().splitlines()[-1] == expected


@pytest.mark.parametrize("malloc", ["", "debug"])
def test_hostile_lists_never_crash(malloc):
    # A thousand calls of the fuzz (bench/hostile_list_fuzz.py runs 20,000): every one returns or
    # raises an ordinary exception.
    here = os.path.dirname(os.path.abspath(__file__))
    body = textwrap.dedent(f"""\
        import sys
        sys.path.insert(0, {here!r})
        from hostile_lists import run_calls
        run_calls(0, 1000, sys.stdout)
        """)
    env = dict(os.environ, PYTHONMALLOC=malloc) if malloc else None
    code, out, err = run_in_session([sys.executable, "-c", body], timeout=300, env=env)
    done = [line for line in out.splitlines() if line.startswith("done ")]
    assert code == 0 and len(done) == 1000, (code, out.splitlines()[-2:], err[-2000:])
