"""Integer-list arguments of pyzorvath.core take every sequence of ints: lists, tuples, ranges and
NumPy integer arrays of any integer dtype and layout. Each form must give what the plain list
gives (the result, or the same exception and text); bad entries are named the same way whatever
the form. Integer arguments answer each bad value with one exception type and one range."""
import re

import numpy as np
import pytest

import pyzorvath.core as core
from pyzorvath.core import CPUQVM, CBitConditionExpression, NoiseModel, QCircuit, QProg, H, X, measure

QUBITS = "an int from 0 to 18446744073709551615"
INDICES = "an int from 0 to 18446744073709551615"


def outcome(call, arg):
    """What `call(arg)` gives: ("ok", value) or ("raised", type name, text)."""
    try:
        value = call(arg)
    except Exception as e:  # the oracle compares the failure as well
        return ("raised", type(e).__name__, str(e))
    if isinstance(value, np.ndarray):
        value = (value.dtype.str, value.tolist())
    return ("ok", value)


def _strided(values, dtype):
    """The values as a non-contiguous view (every other entry of a larger array)."""
    wide = np.zeros(2 * len(values), dtype=dtype)
    wide[::2] = values
    return wide[::2]


def _reversed(values, dtype):
    """The values as a view with a negative stride."""
    return np.array(values[::-1], dtype=dtype)[::-1]


def _read_only(values, dtype):
    a = np.array(values, dtype=dtype)
    a.flags.writeable = False
    return a


# Every form a sequence of ints may take, as a function of the plain list.
FORMS = {
    "tuple": tuple,
    "range": lambda v: range(v[0], v[-1] + 1) if v else range(0),
    "int64": lambda v: np.array(v, dtype=np.int64),
    "int32": lambda v: np.array(v, dtype=np.int32),
    "int16": lambda v: np.array(v, dtype=np.int16),
    "uint8": lambda v: np.array(v, dtype=np.uint8),
    "uint64": lambda v: np.array(v, dtype=np.uint64),
    "intp strided": lambda v: _strided(v, np.intp),
    "int64 reversed view": lambda v: _reversed(v, np.int64),
    "uint16 read-only": lambda v: _read_only(v, np.uint16),
    "big-endian int32": lambda v: np.array(v, dtype=">i4"),
}


def _ran(prog_body, shots=1):
    qvm = CPUQVM()
    qvm.run(prog_body, shots)
    return qvm


def _noisy_counts(add_error, arg):
    """Counts of X on qubits 0..2 measured, under an error added with `arg` as its qubits: the
    error X after each X gate of the listed qubits undoes it there (deterministic)."""
    model = NoiseModel()
    add_error(model, arg)
    prog = QProg()
    for q in range(3):
        prog << X(q)
    for q in range(3):
        prog << measure(q, q)
    qvm = CPUQVM()
    qvm.run(prog, 4, model)
    return qvm.result_counts()


def _condition_setter(arg):
    c = CBitConditionExpression([0])
    c.cbits = arg
    return c.cbits


ORACLE = np.kron(np.array([[0, 1], [1, 0]]), np.eye(2)).astype(complex)  # X on the second qubit
# (argument, list values, call). The values are consecutive so that the range form exists.
LIST_ARGUMENTS = [
    ("BARRIER", [1, 2, 3], lambda a: core.BARRIER(a).target_qubits()),
    ("Oracle", [3, 4], lambda a: core.Oracle(a, ORACLE).qubits()),
    ("QGate.control", [1, 2], lambda a: core.H(0).control(a).control_qubits()),
    ("QCircuit.control", [2, 3], lambda a: (QCircuit() << H(0)).control(a).control_qubits()),
    ("QCircuit.add_control", [4, 5, 6], lambda a: (QCircuit() << H(0)).add_control(a).control_qubits()),
    ("CBitConditionExpression", [0, 1], lambda a: CBitConditionExpression(a).cbits),
    ("CBitConditionExpression.cbits", [2, 3], _condition_setter),
    ("CPUQVM.prob_list", [1, 2], lambda a: _ran(QProg() << H(0) << X(2)).prob_list(a)),
    ("CPUQVM.cbit_values", [0, 1, 2], lambda a: _ran(QProg() << X(1) << measure(1, 1)).cbit_values(a)),
    ("NoiseModel.add_pauli_error", [1, 2], lambda a: _noisy_counts(lambda m, q: m.add_pauli_error("X", {"X": 1.0}, q), a)),
    ("NoiseModel.add_kraus_error", [0, 1],
     lambda a: _noisy_counts(lambda m, q: m.add_kraus_error("X", [np.array([[0, 1], [1, 0]])], q), a)),
]
ARG_IDS = [a[0] for a in LIST_ARGUMENTS]


@pytest.mark.parametrize("form", FORMS.values(), ids=list(FORMS))
@pytest.mark.parametrize("name, values, call", LIST_ARGUMENTS, ids=ARG_IDS)
def test_every_sequence_form_gives_what_the_list_gives(name, values, call, form):
    expected = outcome(call, list(values))
    assert expected[0] == "ok", expected
    assert outcome(call, form(list(values))) == expected


EMPTY_FORMS = {"list": list, "tuple": tuple, "range": lambda v: range(0), "int64": lambda v: np.array([], dtype=np.int64),
               "uint8": lambda v: np.array([], dtype=np.uint8), "float64": lambda v: np.array([])}


@pytest.mark.parametrize("form", EMPTY_FORMS.values(), ids=list(EMPTY_FORMS))
@pytest.mark.parametrize("name, values, call", LIST_ARGUMENTS, ids=ARG_IDS)
def test_empty_forms_give_what_the_empty_list_gives(name, values, call, form):
    assert outcome(call, form([])) == outcome(call, [])


# A bad entry at position 1, in several forms; the text is the list's own.
BAD_ENTRIES = [
    ("negative", [0, -1], lambda v: np.array(v, dtype=np.int8), "-1"),
    ("float", [0, 0.5], lambda v: np.array(v, dtype=object), "0.5"),
    ("numpy float", [0, np.float32(2.5)], tuple, "2.5"),
    ("past 64 bits", [0, 2 ** 64], tuple, "18446744073709551616"),
    ("past 64 bits in an object array", [0, 2 ** 64], lambda v: np.array(v, dtype=object), "18446744073709551616"),
]


@pytest.mark.parametrize("case, values, form, shown", BAD_ENTRIES, ids=[b[0] for b in BAD_ENTRIES])
def test_bad_entries_are_named_alike_in_every_form(case, values, form, shown):
    for label, call, argument, text_range in [
        ("BARRIER", core.BARRIER, "qubits", QUBITS),
        ("QGate.control", core.H(0).control, "qubits", QUBITS),
        ("CBitConditionExpression", CBitConditionExpression, "cbits", INDICES),
    ]:
        text = f"{label}(): {argument}[1] must be {text_range}, got {shown}"
        for arg in (list(values), form(values)):
            with pytest.raises(TypeError, match="^" + re.escape(text) + "$"):
                call(arg)


def test_two_qubit_sites_take_arrays_and_ranges():
    def counts(sites):
        model = NoiseModel()
        model.add_pauli_error("CNOT", {"XI": 1.0}, sites)  # X after CNOT on the pair's first qubit
        prog = QProg() << core.CNOT(0, 1) << core.CNOT(2, 3)
        for q in range(4):
            prog << measure(q, q)
        qvm = CPUQVM()
        qvm.run(prog, 2, model)
        return qvm.result_counts()

    expected = counts([[2, 3]])
    assert expected == {"0100": 2}
    for sites in ([(2, 3)], [range(2, 4)], np.array([[2, 3]]), (np.array([2, 3], dtype=np.uint32),)):
        assert counts(sites) == expected


def test_a_non_sequence_for_a_list_is_named():
    with pytest.raises(TypeError, match="^" + re.escape(f"BARRIER(): qubits must be a sequence of ints from 0 to "
                                                         "18446744073709551615, got 3") + "$"):
        core.BARRIER(3)
    for junk in ("01", {0: 1}, np.array(1)):
        with pytest.raises(TypeError, match=r"^BARRIER\(\): qubits must be a sequence of ints"):
            core.BARRIER(junk)


# ------------------------------------------------------------------ one argument, one answer
# (case, call, exact TypeError text): every bad value of an integer argument gets the module's
# own text with the argument's one range.
INTEGER_ARGUMENTS = [
    ("H float", lambda: core.H(1.0), f"H(): qubit must be {QUBITS}, got 1.0"),
    ("H None", lambda: core.H(None), f"H(): qubit must be {QUBITS}, got None"),
    ("H str", lambda: core.H("a"), f"H(): qubit must be {QUBITS}, got 'a'"),
    ("H numpy float", lambda: core.H(np.float64(2.0)), f"H(): qubit must be {QUBITS}, got 2.0"),
    ("H one-entry array", lambda: core.H(np.array([1])), f"H(): qubit must be {QUBITS}, got array([1])"),
    ("RX qubit float", lambda: core.RX(0.5, 0.1), f"RX(): qubit must be {QUBITS}, got 0.5"),
    ("CNOT None", lambda: core.CNOT(0, None), f"CNOT(): target must be {QUBITS}, got None"),
    ("measure float", lambda: core.measure(0, 1.5), f"measure(): cbit must be {INDICES}, got 1.5"),
    ("QGate.control str", lambda: core.H(0).control("a"), f"QGate.control(): qubit must be {QUBITS}, got 'a'"),
    ("QCircuit.control float", lambda: QCircuit().control(1.5), f"QCircuit.control(): qubit must be {QUBITS}, got 1.5"),
    ("QCircuit -1", lambda: QCircuit(-1), "QCircuit(): n must be an int from 0 to 2147483647, got -1"),
    ("QCircuit 2^31", lambda: QCircuit(2 ** 31), "QCircuit(): n must be an int from 0 to 2147483647, got 2147483648"),
    ("QCircuit 2^64", lambda: QCircuit(2 ** 64), "QCircuit(): n must be an int from 0 to 2147483647, got 18446744073709551616"),
    ("QCircuit float", lambda: QCircuit(2.0), "QCircuit(): n must be an int from 0 to 2147483647, got 2.0"),
    ("run shots None", lambda: CPUQVM().run(QProg() << H(0), None), f"CPUQVM.run(): shots must be {INDICES}, got None"),
    ("readout -2", lambda: NoiseModel().set_readout_error([[1, 0], [0, 1]], qubit=-2),
     "NoiseModel.set_readout_error(): qubit must be an int from -1 to 2147483647, got -2"),
    ("readout -2^70", lambda: NoiseModel().set_readout_error([[1, 0], [0, 1]], qubit=-2 ** 70),
     "NoiseModel.set_readout_error(): qubit must be an int from -1 to 2147483647, got -1180591620717411303424"),
    ("readout 2^31", lambda: NoiseModel().set_readout_error([[1, 0], [0, 1]], qubit=2 ** 31),
     "NoiseModel.set_readout_error(): qubit must be an int from -1 to 2147483647, got 2147483648"),
]


@pytest.mark.parametrize("call, text", [c[1:] for c in INTEGER_ARGUMENTS], ids=[c[0] for c in INTEGER_ARGUMENTS])
def test_integer_arguments_have_one_range_and_one_exception(call, text):
    with pytest.raises(TypeError, match="^" + re.escape(text) + "$"):
        call()


def test_range_ends_are_taken():
    top = 2 ** 64 - 1
    assert core.H(top).target_qubits() == [top]
    assert (QProg() << core.H(top)).qubits_num() == 2 ** 64  # the right count, not a wrapped 0
    assert (QProg() << core.H(top - 1) << core.X(3)).qubits_num() == 2 ** 64 - 1
    assert (QProg() << core.BARRIER(np.array([2, top], dtype=np.uint64))).qubits() == [2, top]
    assert core.measure(0, 2 ** 64 - 1).cbit() == 2 ** 64 - 1
    assert QCircuit(0).qubits() == [] and len(QCircuit(3).qubits()) == 3
    model = NoiseModel()
    model.set_readout_error([[1, 0], [0, 1]], qubit=2 ** 31 - 1)
    model.set_readout_error([[1, 0], [0, 1]], qubit=np.int8(-1))
    assert model.enabled()


def test_zero_dimensional_arrays_get_the_signature_list_not_a_length_error():
    from pyzorvath.hamiltonian import Hamiltonian
    from pyzorvath.marlek import Marlek
    from pyzorvath.selvang import DensityMatrix, StateVector

    vqc = Marlek()
    vqc.set_Param([1])
    vqc << core.RX(0, vqc.Param([0]))
    result = vqc(np.array([0.5]))
    calls = [lambda a: StateVector(a), lambda a: DensityMatrix(a),
             lambda a: result.expval_hamiltonian(Hamiltonian({"Z0": 1.0}), a),
             lambda a: CPUQVM().init_state(a)]
    for call in calls:
        for zero_d in (np.array(1 + 0j), np.array(0.5j, dtype=np.complex64)):
            with pytest.raises(TypeError, match="incompatible (function|constructor) arguments"):
                call(zero_d)
