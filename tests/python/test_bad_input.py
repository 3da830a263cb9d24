"""Junk input from Python: every bad call ends in a Python exception or a NaN, never a hang,
a crash or a valid-looking number. Calls that could hang or crash run in a child process with
a time limit; the child reports what it caught and exits normally (the interpreter survived)."""
import json
import math
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import pyzorvath.core as core
from pyzorvath.core import QCircuit
from pyzorvath.selvang import Kraus, Matrix, StateVector, state_fidelity

CHILD_TIMEOUT = 120  # seconds; each call below ends in well under a second when it is refused


def run_child(body, timeout=CHILD_TIMEOUT):
    """Run `body` (which sets `result`) in a fresh interpreter; return `result`.

    An exception raised by the body is caught in the child and returned as
    {"type": ..., "message": ...}; a crash, an abort or a hang fails the test here.
    """
    code = textwrap.dedent("""
        import json, math, sys
        import numpy as np
        def _caught(f):
            try:
                return {"value": repr(f())}
            except BaseException as e:
                return {"type": type(e).__name__, "message": str(e)}
    """) + textwrap.dedent(body) + "\nprint(json.dumps(result))\n"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, f"child died ({proc.returncode}):\n{proc.stderr[-2000:]}"
    return json.loads(proc.stdout.strip().splitlines()[-1])


# ------------------------------------------------------------------ continuous KL divergence
KL_REFUSED = [
    # (x_start, x_end, dx, text that the ValueError must contain)
    (0.0, 1.0, 1e-20, "would take 100000000000000000000 steps"),  # advances, but 1e20 steps
    (0.0, 2.0 ** 31, 1e-4, "would take 21474836480000 steps"),
    (0.0, 1e308, 1.0, "would take 1e+308 steps"),  # a count far past 64 bits
    (-1e308, 1e308, 1e300, "would take inf steps"),  # the width itself overflows
    (1e20, 2e20, 1e-4, "would not reach x_end"),  # x + dx == x: no progress at all
    (float("nan"), 1.0, 1e-4, "would not reach x_end"),  # NaN start: not an empty interval
    (0.0, float("nan"), 1e-4, "would not reach x_end"),
]


@pytest.mark.parametrize("x_start, x_end, dx, text", KL_REFUSED)
def test_kl_divergence_refuses_what_cannot_finish(x_start, x_end, dx, text):
    got = run_child(f"""
        from pyzorvath.selvang import KL_divergence
        calls = []
        def pdf(x):
            calls.append(x)
            return 1.0
        bounds = [float(v) for v in {[repr(x_start), repr(x_end), repr(dx)]!r}]
        result = _caught(lambda: KL_divergence(pdf, pdf, *bounds))
        result["calls"] = len(calls)
    """)
    assert got["type"] == "ValueError", got
    assert text in got["message"]
    assert got["calls"] == 0  # refused before the first callback


def test_kl_divergence_step_bound_is_not_in_the_way():
    # A fine grid over a wide interval still runs: 2e5 steps.
    from pyzorvath.selvang import KL_divergence

    def gauss(m):
        return lambda x: math.exp(-0.5 * (x - m) ** 2) / math.sqrt(2 * math.pi)

    assert KL_divergence(gauss(0.0), gauss(1.0), -10.0, 10.0, 1e-4) == pytest.approx(0.5, abs=1e-6)


# ------------------------------------------------------------------ NaN in, NaN or an error out
def test_matrix_l2_of_nan_or_inf_is_nan_or_inf_every_time():
    got = run_child("""
        from pyzorvath.selvang import Matrix
        nan = np.array([[1, 0], [np.nan, 1]], dtype=complex)
        inf = np.array([[1, 0], [np.inf, 1]], dtype=complex)
        result = {"nan": [repr(Matrix(nan).L2()) for _ in range(5)],
                  "inf": [repr(Matrix(inf).L2()) for _ in range(5)],
                  "finite": repr(Matrix(np.array([[3, 0], [0, 4]], dtype=complex)).L2())}
    """)
    assert set(got["nan"]) == {"(nan+0j)"}, got
    assert set(got["inf"]) == {"(inf+0j)"}, got
    assert got["finite"] == "(4+0j)"


def test_density_fidelity_with_nan_is_nan_not_zero():
    good = [[1, 0], [0, 0]]
    bad = [[math.nan, 0], [0, 1]]
    for a, b in ((good, bad), (bad, good), (bad, bad)):
        assert math.isnan(state_fidelity(a, b, validate=False))
        with pytest.raises(RuntimeError, match="^Error: density matrix is invalid$"):
            state_fidelity(a, b)
    inf = [[math.inf, 0], [0, 1]]
    assert math.isnan(state_fidelity(good, inf, validate=False))
    # Vectors and mixed forms carry a NaN through the arithmetic.
    assert math.isnan(state_fidelity([math.nan, 0], [1, 0], validate=False))
    assert math.isnan(state_fidelity([math.nan, 0], good, validate=False))


@pytest.mark.parametrize("qubit", [2 ** 64 - 1, 2 ** 63, 64])
def test_circuit_on_an_absurd_qubit_is_refused_not_the_empty_unitary(qubit):
    got = run_child(f"""
        from pyzorvath.core import QCircuit, H
        from pyzorvath.selvang import Unitary
        result = _caught(lambda: Unitary(QCircuit() << H({qubit})).ndarray())
    """)
    assert got.get("type") == "MemoryError", got
    assert "qubits with 2^" in got["message"] and "needs more than 18446744073709551615 bytes" in got["message"]


def test_empty_circuit_still_gives_the_one_by_one_identity():
    from pyzorvath.selvang import Unitary

    assert Unitary(QCircuit()).ndarray().tolist() == [[1]]


# ------------------------------------------------------------------ Kraus from nested lists
def test_kraus_from_a_nested_list_is_one_operator():
    a = Kraus([[1, 0], [0, 1]])
    assert a == Kraus(np.eye(2))
    assert [m.ndarray().shape for m in a.left()] == [(2, 2)]
    assert (a.get_input_dim(), a.get_output_dim()) == (2, 2)
    # A row and a column of numbers, as their arrays would be.
    assert [m.ndarray().shape for m in Kraus([[1, 0]]).left()] == [(1, 2)]
    assert Kraus([1, 0]) == Kraus(np.array([1, 0]))
    assert Kraus([[1, 0], [0, 1j]]) == Kraus(np.diag([1, 1j]))


def test_kraus_list_of_operators_stays_a_list():
    x = [[0, 1], [1, 0]]
    z = np.diag([1.0, -1.0])
    for ops in ([x, x], [np.array(x), z], [[[1, 0], [0, 1]]]):
        k = Kraus(ops)
        assert [m.ndarray().shape for m in k.left()] == [(2, 2)] * len(ops)
    assert Kraus([x], [x]).right()[0] == Matrix(np.array(x, dtype=complex))
    # A pair of plain nested lists has no (matrix, matrix) form: refused, not split into columns.
    with pytest.raises(TypeError):
        Kraus([[1, 0], [0, 1]], [[1, 0], [0, 1]])


def test_kraus_nested_list_evolves_like_the_array():
    damp = [[1, 0], [0, math.sqrt(0.7)]]
    psi = StateVector([math.sqrt(0.5), math.sqrt(0.5)])
    np.testing.assert_allclose(Kraus([damp]).evolve(psi).ndarray(), Kraus(np.array(damp)).evolve(psi).ndarray())
    np.testing.assert_allclose(Kraus(damp).evolve(psi).ndarray(), Kraus(np.array(damp)).evolve(psi).ndarray())


# ------------------------------------------------------------------ integer and list arguments of pyzorvath.core

U64 = "an int from 0 to 18446744073709551615"
QUBIT = U64


def gate_factories():
    """(name, argument names, angle count) of every gate factory, read from its signature or docstring."""
    found = []
    for name in dir(core):
        f = getattr(core, name)
        if isinstance(f, type) or not callable(f) or not f.__doc__:
            continue
        sig = re.search(r"^(?:\d+\. )?" + re.escape(name) + r"\(([^)]*)\) -> pyzorvath\.core\.QGate", f.__doc__, re.M)
        built = re.search(r"Build a \S+ gate: (\d+) qubit argument\(s\), then (\d+) angle", f.__doc__)
        if built:
            nq, na = int(built.group(1)), int(built.group(2))
            found.append((name, [f"qubit {i}" for i in range(nq)], na))
        elif sig:
            args = [a.split(":")[0].strip() for a in sig.group(1).split(",")]
            if args == ["qubits"] or args[0] == "qubits":
                continue  # list arguments: below
            found.append((name, [a for a in args if a != "angle"], args.count("angle")))
    return found


FACTORIES = gate_factories()


def test_every_gate_factory_is_found():
    names = {f[0] for f in FACTORIES}
    assert {"H", "CNOT", "RX", "U3", "I", "P0", "X1", "TOFFOLI", "IDLE", "ECHO"} <= names, names
    assert len(FACTORIES) >= 38


@pytest.mark.parametrize("bad", [-1, 2 ** 64, -2 ** 63, 2 ** 200])
@pytest.mark.parametrize("name, qubit_args, angles", FACTORIES, ids=[f[0] for f in FACTORIES])
def test_gate_factory_qubit_out_of_range_names_the_argument(name, qubit_args, angles, bad):
    factory = getattr(core, name)
    good = list(range(5, 5 + len(qubit_args)))
    assert factory(*good, *[0.25] * angles).target_qubits() == good
    for position, arg in enumerate(qubit_args):
        args = good.copy()
        args[position] = bad
        shown = repr(bad) if len(repr(bad)) <= 60 else repr(bad)[:60] + "..."  # a huge value is cut short
        with pytest.raises(TypeError, match="^" + re.escape(f"{name}(): {arg} must be {QUBIT}, got {shown}") + "$"):
            factory(*args, *[0.25] * angles)


def test_gate_factories_take_numpy_integers_and_refuse_floats_by_name():
    assert core.H(np.int64(3)).target_qubits() == [3]
    assert core.I(np.uint8(4)).target_qubits() == [4]
    assert core.CNOT(np.int32(1), 2).qubits() == [1, 2]
    with pytest.raises(TypeError, match="^" + re.escape(f"CU(): qubit 0 must be {QUBIT}, got 0.5") + "$"):
        core.CU(0.5, 1, 0, 0, 0, 0)
    with pytest.raises(TypeError, match="^" + re.escape("U3(): angle 1 must be a real number, got 'a'") + "$"):
        core.U3(0, 0.1, "a", 0.3)


def test_variational_rotation_qubit_names_the_argument():
    from pyzorvath.marlek import Marlek

    vqc = Marlek()
    vqc.set_Param([1])
    for bad in (-1, 2 ** 64):
        with pytest.raises(TypeError, match="^" + re.escape(f"RY(): qubit must be {QUBIT}, got {bad}") + "$"):
            core.RY(bad, vqc.Param([0]))


def _noise(call):
    def run():
        m = core.NoiseModel()
        call(m)
    return run


KRAUS_X = [np.sqrt(0.9) * np.eye(2), np.sqrt(0.1) * np.array([[0, 1], [1, 0]])]
PAULI_X = {"I": 0.9, "X": 0.1}
QC = core.QCircuit
LIST_ARGUMENTS = [
    # (case, call, exact TypeError text)
    ("BARRIER", lambda: core.BARRIER([0, -1]), f"BARRIER(): qubits[1] must be {QUBIT}, got -1"),
    ("Oracle", lambda: core.Oracle([2 ** 64], np.eye(2)), f"Oracle(): qubits[0] must be {QUBIT}, got 18446744073709551616"),
    ("QGate.control list", lambda: core.H(0).control([1, "a"]), f"QGate.control(): qubits[1] must be {QUBIT}, got 'a'"),
    ("QGate.control int", lambda: core.H(0).control(-1), f"QGate.control(): qubit must be {QUBIT}, got -1"),
    ("QCircuit n", lambda: QC(-1), "QCircuit(): n must be an int from 0 to 2147483647, got -1"),
    ("QCircuit.add_control", lambda: QC().add_control([0.5]), f"QCircuit.add_control(): qubits[0] must be {QUBIT}, got 0.5"),
    ("QCircuit.control list", lambda: QC().control([-2]), f"QCircuit.control(): qubits[0] must be {QUBIT}, got -2"),
    ("QCircuit.control int", lambda: QC().control(-2), f"QCircuit.control(): qubit must be {QUBIT}, got -2"),
    ("measure qubit", lambda: core.measure(-1, 0), f"measure(): qubit must be {QUBIT}, got -1"),
    ("measure cbit", lambda: core.measure(0, 2 ** 64), f"measure(): cbit must be {U64}, got 18446744073709551616"),
    ("condition cbits", lambda: core.CBitConditionExpression([0, -1]),
     f"CBitConditionExpression(): cbits[1] must be {U64}, got -1"),
    ("condition id", lambda: core.CBitConditionExpression([0], False, -1),
     f"CBitConditionExpression(): id must be {U64}, got -1"),
    ("CPUQVM.run shots", lambda: core.CPUQVM().run(core.QProg() << core.H(0), -1),
     f"CPUQVM.run(): shots must be {U64}, got -1"),
    ("CPUQVM.prob_list", lambda: core.CPUQVM().prob_list([None]), f"CPUQVM.prob_list(): qubits[0] must be {QUBIT}, got None"),
    ("CPUQVM.cbit_values", lambda: core.CPUQVM().cbit_values(["a"]),
     f"CPUQVM.cbit_values(): cbits[0] must be {U64}, got 'a'"),
    ("pauli qubits floats", _noise(lambda m: m.add_pauli_error("X", PAULI_X, [0.5, 0.5])),
     f"NoiseModel.add_pauli_error(): qubits[0] must be {QUBIT} or a list of such ints, got 0.5"),
    ("pauli qubits negative", _noise(lambda m: m.add_pauli_error("X", PAULI_X, [1, -1])),
     f"NoiseModel.add_pauli_error(): qubits[1] must be {QUBIT} or a list of such ints, got -1"),
    ("pauli pair entry", _noise(lambda m: m.add_pauli_error("CNOT", {"II": 1.0}, [[0, 1], [2, -3]])),
     f"NoiseModel.add_pauli_error(): qubits[1][1] must be {QUBIT}, got -3"),
    ("kraus qubits strings", _noise(lambda m: m.add_kraus_error("X", KRAUS_X, ["a", "b"])),
     f"NoiseModel.add_kraus_error(): qubits[0] must be {QUBIT} or a list of such ints, got 'a'"),
    ("kraus qubits huge", _noise(lambda m: m.add_kraus_error("X", KRAUS_X, [2 ** 64])),
     f"NoiseModel.add_kraus_error(): qubits[0] must be {QUBIT} or a list of such ints, got 18446744073709551616"),
    ("readout qubit past int", _noise(lambda m: m.set_readout_error([[1, 0], [0, 1]], qubit=2 ** 64)),
     "NoiseModel.set_readout_error(): qubit must be an int from -1 to 2147483647, got 18446744073709551616"),
    ("readout qubit huge", _noise(lambda m: m.set_readout_error([[1, 0], [0, 1]], qubit=2 ** 31)),
     "NoiseModel.set_readout_error(): qubit must be an int from -1 to 2147483647, got 2147483648"),
]


@pytest.mark.parametrize("call, text", [c[1:] for c in LIST_ARGUMENTS], ids=[c[0] for c in LIST_ARGUMENTS])
def test_integer_and_list_arguments_name_the_argument_and_range(call, text):
    with pytest.raises(TypeError, match="^" + re.escape(text) + "$"):
        call()


def test_integer_and_list_arguments_in_range_still_work():
    assert core.BARRIER((0, np.int64(2))).target_qubits() == [0, 2]
    assert core.H(0).control([1, 2]).control_qubits() == [1, 2]
    assert core.QCircuit().control(np.int16(4)).control_qubits() == [4]
    assert core.CBitConditionExpression((1, 2), False, 7).cbits == [1, 2]
    cond = core.CBitConditionExpression([0])
    cond.cbits = [3]
    cond.id = 9
    assert (cond.cbits, cond.id) == ([3], 9)
    with pytest.raises(TypeError, match="^" + re.escape(f"CBitConditionExpression(): cbits[0] must be {U64}, got -1")):
        cond.cbits = [-1]
    m = core.NoiseModel()
    m.add_pauli_error("X", PAULI_X, [0, 1])
    m.add_pauli_error("CNOT", {"IX": 1.0}, [(0, 1)])
    m.add_kraus_error("X", KRAUS_X, [np.int64(2)])
    m.set_readout_error([[1, 0], [0, 1]], qubit=-1)
    assert m.enabled()
    # Ints below -1, however far, get the one range of the argument.
    for q in (-2, -2 ** 31 - 5, -2 ** 70):
        text = f"NoiseModel.set_readout_error(): qubit must be an int from -1 to 2147483647, got {q}"
        with pytest.raises(TypeError, match="^" + re.escape(text) + "$"):
            m.set_readout_error([[1, 0], [0, 1]], qubit=q)


class _Index:
    """An integer only by __index__."""

    def __index__(self):
        return 1


def _gradients():
    from pyzorvath.hamiltonian import Hamiltonian
    from pyzorvath.marlek import ADJOINT_DIFF, Marlek

    vqc = Marlek()
    vqc.set_Param([2])
    vqc << core.RX(0, vqc.Param([0])) << core.RY(0, vqc.Param([1]))
    return vqc.get_gradients(np.array([0.5, 0.25]), Hamiltonian({"Z0": 1.0}), ADJOINT_DIFF)


def _expval(threads):
    from pyzorvath.hamiltonian import Hamiltonian
    from pyzorvath.marlek import Marlek

    vqc = Marlek()
    vqc.set_Param([1])
    vqc << core.RX(0, vqc.Param([0]))
    return vqc(np.array([0.5])).expval_hamiltonian(Hamiltonian({"Z0": 1.0}), threads)


def _param_dims(size):
    from pyzorvath.marlek import Marlek

    vqc = Marlek()
    vqc.set_Param([size])
    return vqc.get_Param_dims()


# (case, call of one integer argument) for the modules whose integer arguments the binding library
# converts: counts, indices and thread numbers of selvang and marlek.
INTEGER_ARGUMENTS = [
    ("StateVector qubits", lambda n: StateVector(n).dim()),
    ("DensityMatrix qubits", lambda n: __import__("pyzorvath.selvang").selvang.DensityMatrix(n).dim()),
    ("StateVector.at", lambda i: StateVector([0.6, 0.8]).at(i)),
    ("Matrix.at", lambda i: Matrix(np.array([[1, 2], [3, 4]], dtype=complex)).at(i, 0)),
    ("ResGradients.at", lambda i: _gradients().at(i)),
    ("expval_hamiltonian threads", _expval),
    ("set_Param sizes", lambda n: _param_dims(n)),
]
INTEGER_FORMS = [np.int64(1), np.uint8(1), np.int32(1), np.array(1), np.array(1, dtype=np.uint16), True, _Index()]
FLOAT_FORMS = [1.0, np.float64(1.0), np.float32(1.0), np.float16(1.0), np.array(1.0), np.array(-0.5),
               np.array(2.9, dtype=np.float32), np.longdouble(1.0)]


@pytest.mark.parametrize("value", INTEGER_FORMS, ids=lambda v: f"{type(v).__name__}({v!r})")
@pytest.mark.parametrize("call", [c[1] for c in INTEGER_ARGUMENTS], ids=[c[0] for c in INTEGER_ARGUMENTS])
def test_integer_arguments_take_what_is_an_integer_by_index(call, value):
    assert call(value) == call(1)


@pytest.mark.parametrize("value", FLOAT_FORMS, ids=lambda v: f"{type(v).__name__}({v!r})")
@pytest.mark.parametrize("call", [c[1] for c in INTEGER_ARGUMENTS], ids=[c[0] for c in INTEGER_ARGUMENTS])
def test_integer_arguments_refuse_every_float(call, value):
    with pytest.raises(TypeError):
        call(value)


def test_qcircuit_size_beyond_the_register_is_refused():
    for n in (2 ** 31, 2 ** 63 - 1, 2 ** 63, 2 ** 64 - 1, -1):
        text = f"QCircuit(): n must be an int from 0 to 2147483647, got {n}"
        with pytest.raises(TypeError, match="^" + re.escape(text) + "$"):
            core.QCircuit(n)
    assert core.QCircuit(3).qubits() == [0, 1, 2]


# ------------------------------------------------------------------ non-finite gradient parameters
def _two_parameter_circuit():
    from pyzorvath.marlek import Marlek

    vqc = Marlek()
    vqc.set_Param([2])
    vqc << core.RX(0, vqc.Param([0])) << core.RY(1, vqc.Param([1]))
    return vqc


NON_FINITE = [
    # (method, values, group count or None, flat position, value text)
    ("get_gradients", [0.3, math.nan], None, 1, "nan"),
    ("get_gradients_and_expectation", [math.inf, 0.2], None, 0, "inf"),
    ("get_gradients", [0.1, 0.2, 0.3, -math.inf, 0.5, 0.6], 3, 3, "-inf"),
    ("get_gradients_and_expectation", [[0.1, 0.2], [0.3, 0.4], [math.nan, math.nan]], 3, 4, "nan"),
]


@pytest.mark.parametrize("method, values, groups, position, shown", NON_FINITE)
def test_non_finite_gradient_parameter_is_named_with_its_position(method, values, groups, position, shown):
    import warnings

    from pyzorvath.hamiltonian import Hamiltonian
    from pyzorvath.marlek import DiffMethod

    vqc = _two_parameter_circuit()
    args = (np.array(values), Hamiltonian({"Z0 Z1": 1.0}))
    args += (DiffMethod.ADJOINT_DIFF,) if groups is None else (groups, DiffMethod.ADJOINT_DIFF)
    text = f"Marlek.{method} : params must hold finite values; params[{position}] (row-major position) is {shown}"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the two-dimensional array's shape warning
        with pytest.raises(RuntimeError, match="^" + re.escape(text) + "$"):
            getattr(vqc, method)(*args)
        # The same values made finite go through.
        fixed = np.nan_to_num(np.array(values), nan=0.5, posinf=0.5, neginf=0.5)
        result = getattr(vqc, method)(fixed, *args[1:])
    assert len(result) == groups if groups else len(result.gradients()) == 2


@pytest.mark.parametrize("n", [3, 12])  # below and above the size the simulator fuses
@pytest.mark.parametrize("bad", [math.nan, math.inf])
def test_simulated_nan_angle_gives_a_nan_state_at_every_size(n, bad):
    prog = core.QProg()
    for q in range(n):
        prog << core.H(q)
    prog << core.RX(1, bad) << core.CNOT(1, 2)
    qvm = core.CPUQVM()
    qvm.run(prog, 1)
    assert np.isnan(qvm.final_state()).any()


# A sequence whose len() is too large for an index: its copy cannot be held, whatever it holds.
LEN_OVERFLOW = [
    ("Kraus", "Kraus(Huge())", "argument conversion : a complex128 copy of 9223372036854775807 entries"),
    ("add_kraus_error", "core.NoiseModel().add_kraus_error('H', Huge(), [0])",
     "argument conversion : a list copy of 9223372036854775807 entries"),
    ("StateVector", "StateVector(Huge())", "argument conversion : a list copy of 9223372036854775807 entries"),
]


@pytest.mark.parametrize("call, subject", [c[1:] for c in LEN_OVERFLOW], ids=[c[0] for c in LEN_OVERFLOW])
def test_sequence_whose_length_is_beyond_an_index_is_a_memory_error(call, subject):
    got = run_child(f"""
        import pyzorvath.core as core
        from pyzorvath.selvang import Kraus, StateVector
        class Huge:
            def __len__(self):
                return 2 ** 64
            def __getitem__(self, i):
                return 0
        result = _caught(lambda: {call})
    """)
    assert got.get("type") == "MemoryError", got
    assert got["message"].startswith(subject + " needs more than 18446744073709551615 bytes"), got


class _Raising:
    """Four operators made on demand; reading item 1 raises `exc`; len() may claim more items."""

    def __init__(self, exc, length=4, real=4):
        self.exc, self.length, self.real = exc, length, real

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        if i == 1 and self.exc is not None:
            raise self.exc("item 1")
        if not 0 <= i < self.real:
            raise IndexError(i)
        return np.eye(2, dtype=complex) / 2


OPERATOR_CALLS = {
    "Kraus": lambda ops: Kraus(ops),
    "add_kraus_error": lambda ops: core.NoiseModel().add_kraus_error("H", ops),
}


@pytest.mark.parametrize("call", sorted(OPERATOR_CALLS))
@pytest.mark.parametrize("exc", [ValueError, KeyError, MemoryError, IndexError, KeyboardInterrupt, StopIteration])
def test_error_of_a_sequence_of_operators_reaches_the_caller(call, exc):
    # The sequence's own error, not "incompatible function arguments" nor a channel made of what
    # was read before it.
    with pytest.raises(exc, match="item 1"):
        OPERATOR_CALLS[call](_Raising(exc))


@pytest.mark.parametrize("call", sorted(OPERATOR_CALLS))
def test_sequence_of_operators_shorter_than_its_length_is_an_index_error(call):
    with pytest.raises(IndexError, match="^4$"):
        OPERATOR_CALLS[call](_Raising(None, length=6))
