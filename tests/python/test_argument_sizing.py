"""How arguments are sized before they are converted: arrays told by their type, lists of operators
sized by what they hold, the caller's own errors let through, and no room counted twice.

Calls that could crash (an object read as an array it is not) or need much memory run in a child
process under an address-space limit and a time limit.
"""
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from pyzorvath.core import NoiseModel
from pyzorvath.marlek import Marlek
from pyzorvath.selvang import DensityMatrix, KL_divergence, Kraus, Matrix, StateVector, state_fidelity

GIB = 1 << 30

CHILD_PRELUDE = """\
import re, resource, sys
import numpy as np
from pyzorvath.core import CPUQVM, NoiseModel
from pyzorvath.marlek import Marlek
from pyzorvath.selvang import DensityMatrix, KL_divergence, Kraus, Matrix, StateVector, state_fidelity
E2 = np.eye(2, dtype=complex)
"""


def run_child(body, limit=3 * GIB, timeout=120):
    """Runs `body` in a child limited to `limit` bytes of address space; prints its outcome last."""
    script = CHILD_PRELUDE + textwrap.dedent(body) + textwrap.dedent("""
        try:
            outcome = "ok " + repr(call())
        except Exception as e:
            outcome = type(e).__name__ + ": " + " ".join(str(e).split())
        print(re.sub(r"0x[0-9a-f]+", "0x?", outcome))
        """)
    proc = subprocess.run(["prlimit", f"--as={limit}", sys.executable, "-c", script], capture_output=True,
                          text=True, timeout=timeout)
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
    return proc.stdout.strip().splitlines()[-1]


# --- An object whose type only calls itself an array is no array --------------------------------

# A number with a slot: where an array keeps its dimension count this object keeps the low half of
# its imaginary part (7), and where an array keeps the address of its shape, its slot (a bytes
# object, whose header and bytes are read as seven extents of an array that is not there).
LOOK_ALIKE = """\
import struct
class Odd(complex):
    __slots__ = ("dims",)
{rename}
value = Odd(0.0, struct.unpack("d", struct.pack("Q", 7))[0])
value.dims = b"\\x01" * 64
"""

LOOK_ALIKE_CALLS = [
    ("DensityMatrix", "DensityMatrix(value)"),
    ("StateVector", "StateVector(value)"),
    ("Matrix", "Matrix(value)"),
    ("Kraus", "Kraus(value)"),
    ("Kraus list", "Kraus([value])"),
    ("Kraus list of two", "Kraus([value, value])"),
    ("Kraus.left_push_back", "Kraus().left_push_back(value)"),
    ("set_Param", "Marlek().set_Param(value)"),
    ("state_fidelity", "state_fidelity(value, [1, 0])"),
    ("KL_divergence", "KL_divergence(value, [0.5, 0.5])"),
    ("init_state", "CPUQVM().init_state(value)"),
    ("add_kraus_error", "NoiseModel().add_kraus_error('H', [value])"),
]


@pytest.mark.parametrize("call", [c[1] for c in LOOK_ALIKE_CALLS], ids=[c[0] for c in LOOK_ALIKE_CALLS])
def test_object_named_like_an_array_is_answered_as_any_other_object(call):
    # Oracle: the same call with an object of the same layout whose type has its own name.
    body = "def call():\n    return " + call + "\n"
    named = run_child(LOOK_ALIKE.format(rename='Odd.__name__ = "numpy.ndarray"') + body, timeout=60)
    plain = run_child(LOOK_ALIKE.format(rename="") + body, timeout=60)
    assert named == plain


# --- Kraus.append keeps its lists' geometric growth --------------------------------------------
# (The moves of the lists are counted in the library's tests; the timing is in the benchmarks.)


def test_repeated_append_keeps_every_operator_in_order():
    a = np.array([[1, 0], [0, 1]]) / 2**.5
    x = np.array([[0, 1], [1, 0]]) / 2**.5
    one = Kraus([a, x])
    k = Kraus(one)
    for _ in range(3000):
        assert k.append(one) is True
    left = np.array([m.ndarray() for m in k.left()])
    assert left.shape == (6002, 2, 2)
    np.testing.assert_array_equal(left[0::2], np.broadcast_to(a, (3001, 2, 2)))
    np.testing.assert_array_equal(left[1::2], np.broadcast_to(x, (3001, 2, 2)))
    assert k.right() == []


# --- A list of operators of other sizes gets the answer its content deserves ---------------------

BIG_THEN_SMALL = [
    # A 2048 x 2048 operator (64 MiB) then 300 of 2 x 2: a list of 67 MB, not 301 large operators.
    ("Kraus of arrays", "Kraus(big + small)", "RuntimeError: ", "Dim of input is different from existing Kraus"),
    ("Kraus of a tuple of arrays", "Kraus(tuple(big + small))", "RuntimeError: ",
     "Dim of input is different from existing Kraus"),
    ("Kraus of left and right arrays", "Kraus(big + small, big + small)", "RuntimeError: ",
     "Dim of input is different from existing Kraus"),
    ("Kraus of Matrix objects", "Kraus([Matrix(m) for m in big + small])", "RuntimeError: ",
     "Dim of input is different from existing Kraus"),
    ("Kraus of left and right Matrix objects", "Kraus(*[[Matrix(m) for m in big + small]] * 2)", "RuntimeError: ",
     "Dim of input is different from existing Kraus"),
    ("add_kraus_error", "NoiseModel().add_kraus_error('H', big + small)", "ValueError: ",
     "Kraus operator 0 is 2048x2048, gate H needs 2x2"),
    ("add_kraus_error of a tuple", "NoiseModel().add_kraus_error('H', tuple(big + small))", "ValueError: ",
     "Kraus operator 0 is 2048x2048, gate H needs 2x2"),
]


@pytest.mark.parametrize("call, kind, text", [c[1:] for c in BIG_THEN_SMALL], ids=[c[0] for c in BIG_THEN_SMALL])
def test_large_operator_then_small_ones_get_the_shape_error(call, kind, text):
    body = f"""\
big = [np.eye(2048, dtype=complex)]
small = [E2] * 300
def call():
    return {call}
"""
    outcome = run_child(body)
    assert outcome.startswith(kind) and text in outcome, outcome


def test_list_that_cannot_be_held_is_still_refused_from_its_items():
    # The first operator is small, the later ones are not: 16 operators of 8192 x 8192 (16 GiB).
    body = """\
big = np.broadcast_to(np.eye(8192, dtype=complex), (16, 8192, 8192))
def call():
    return Kraus([E2] + list(big))
"""
    outcome = run_child(body)
    assert outcome.startswith("MemoryError: ") and "needs" in outcome, outcome


# --- Errors raised by the caller's own objects reach the caller ---------------------------------


class Raised(Exception):
    pass


class Interrupt(BaseException):  # as KeyboardInterrupt: not an Exception
    pass


class LenRaises:
    def __init__(self, error):
        self.error = error

    def __len__(self):
        raise self.error

    def __getitem__(self, i):
        return np.eye(2, dtype=complex)


class ItemRaises:
    def __init__(self, error):
        self.error = error

    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise self.error


def raising_calls(seq):
    e2 = np.eye(2, dtype=complex)
    return {
        "Kraus": lambda: Kraus(seq),
        "Kraus right list": lambda: Kraus([e2], seq),
        "Kraus list item": lambda: Kraus([e2, seq]),
        "Kraus.left_push_back": lambda: Kraus().left_push_back(seq),
        "add_kraus_error": lambda: NoiseModel().add_kraus_error("H", seq),
        "StateVector": lambda: StateVector(seq),
        "DensityMatrix": lambda: DensityMatrix(seq),
        "Matrix": lambda: Matrix(seq),
        "set_Param": lambda: Marlek().set_Param(seq),
        "state_fidelity": lambda: state_fidelity(seq, [1, 0]),
        "KL_divergence": lambda: KL_divergence(seq, [0.5, 0.5]),
    }


@pytest.mark.parametrize("error", [Raised, Interrupt])
@pytest.mark.parametrize("maker", [LenRaises, ItemRaises])
@pytest.mark.parametrize("name", list(raising_calls(None)))
def test_error_of_the_callers_sequence_reaches_the_caller(name, maker, error):
    with pytest.raises(error):
        raising_calls(maker(error()))[name]()


@pytest.mark.parametrize("value", [np.array(1.0), np.array(1 + 0j)], ids=["0-d float", "0-d complex"])
def test_0d_array_for_a_list_still_tries_the_other_overloads(value):
    # A 0-d array has no length: the list overloads do not match, and no error of len() escapes.
    with pytest.raises(TypeError, match="incompatible"):
        NoiseModel().add_kraus_error("H", value)
    with pytest.raises(TypeError, match="incompatible"):
        KL_divergence(value, [0.5, 0.5])


# --- A list of Matrix objects moved into a Kraus is counted once ---------------------------------

LOWER_LIMIT = """\
used = int(next(l.split()[1] for l in open('/proc/self/status') if l.startswith('VmSize:'))) * 1024
resource.setrlimit(resource.RLIMIT_AS, (used + {headroom}, resource.getrlimit(resource.RLIMIT_AS)[1]))
"""

# 2^18 operators of 2 x 2 take about 82 MB as the channel holds them (a 168-byte matrix in its
# slot and 144 bytes of blocks each), 164 MB if they were counted twice; 2^19 take 164 MB.
MATRIX_LISTS = [
    ("2^18 fit in 120 MB", 2**18, "ok 2"),
    ("2^19 do not", 2**19, "MemoryError: Kraus : 524288 operators of 2097152 entries needs"),
]


@pytest.mark.parametrize("n, expected", [c[1:] for c in MATRIX_LISTS], ids=[c[0] for c in MATRIX_LISTS])
def test_list_of_matrix_objects_is_counted_as_the_channel_holds_it(n, expected):
    body = f"ops = [Matrix(E2 / np.sqrt({n}))] * {n}\n" + LOWER_LIMIT.format(headroom=120 << 20) + \
        "def call():\n    return Kraus(ops).get_input_dim()\n"
    outcome = run_child(body)
    assert outcome.startswith(expected), outcome


# A memoryview of several dimensions or of complex entries cannot be indexed item by item;
# it still converts as a buffer, with the values of the array it views.
E2 = np.array([[0.6, 0.8j], [0.8j, 0.6]])
MEMORYVIEWS = [
    ("Matrix complex 2-D", lambda: Matrix(memoryview(E2)).ndarray(), E2),
    ("Matrix float 2-D", lambda: Matrix(memoryview(np.eye(2))).ndarray(), np.eye(2)),
    ("Matrix cast bytes 2-D", lambda: Matrix(memoryview(bytearray(32)).cast("d", (2, 2))).ndarray(), np.zeros((2, 2))),
    ("DensityMatrix complex 2-D", lambda: DensityMatrix(memoryview(np.eye(2, dtype=complex) / 2)).ndarray(), np.eye(2) / 2),
    ("StateVector complex 1-D", lambda: StateVector(memoryview(np.array([0.6, 0.8j]))).ndarray(), np.array([0.6, 0.8j])),
    ("Kraus complex 2-D", lambda: Kraus(memoryview(E2)).left()[0].ndarray(), E2),
]


@pytest.mark.parametrize("call, expected", [c[1:] for c in MEMORYVIEWS], ids=[c[0] for c in MEMORYVIEWS])
def test_memoryview_of_an_array_converts_as_the_array(call, expected):
    np.testing.assert_array_equal(np.asarray(call()), expected)


def test_noise_model_takes_a_list_of_memoryviews():
    op = np.eye(2) / 2**0.5
    NoiseModel().add_kraus_error("H", [memoryview(op)] * 2)
