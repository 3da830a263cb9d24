"""The Marlek class: building an ansatz, placeholders, display, appending sub-circuits, argument types."""
import contextlib
import io
import re

import numpy as np
import pytest

from pyzorvath.core import CNOT, H, QCircuit, RX, RY, RZ, VariationalQuantumGate, X
from pyzorvath.hamiltonian import Hamiltonian
from pyzorvath.marlek import ADJOINT_DIFF, Marlek, ParamExpression


def marlek(dims, labels=None):
    vqc = Marlek()
    if labels is None:
        vqc.set_Param(dims)
    else:
        vqc.set_Param(dims, labels)
    return vqc


def test_new_circuit_is_empty():
    for vqc in (Marlek(), Marlek(False), Marlek(pre_split=True)):
        assert vqc.get_Param_dims() == []
        assert vqc.mutable_parameter_total() == 0
        assert vqc.qubits() == []


def test_set_param_shape_and_labels():
    vqc = marlek([2, 3], ["layer", "qubit"])
    assert vqc.get_Param_dims() == [2, 3]
    assert vqc.mutable_parameter_total() == 6
    vqc.set_Param(dim_size_s=[4])
    assert vqc.get_Param_dims() == [4]


@pytest.mark.parametrize("args, text", [
    (([2, 3], ["a"]), "Parameter: Error, set_dims_info, dim_size_s.size() should be same with dim_label_s.size()"),
    (([2, 3], ["a", "a"]), "Parameter: Error, set_dims_info, can't use same labels"),
    (([2 ** 40, 2 ** 40],), "NdArrayBase : failed to set dim_size_s\n"),
    (([0, 2],), "NdArrayBase : failed to set dim_size_s\n"),
])
def test_set_param_failures(args, text):
    vqc = Marlek()
    with pytest.raises(RuntimeError) as err:
        vqc.set_Param(*args)
    assert str(err.value) == text


def test_insertion_returns_the_same_object_and_records_qubits():
    vqc = marlek([1])
    circuit = QCircuit()
    circuit << H(4) << CNOT(4, 1)
    assert (vqc << X(3)) is vqc
    assert (vqc << circuit) is vqc
    assert (vqc << RY(0, vqc.Param([0]))) is vqc
    assert (vqc << X(3)) is vqc
    assert vqc.qubits() == [0, 1, 3, 4]
    assert vqc.display_ansatz() == "X q[3]\nH q[4]\nCNOT q[4],q[1]\nRY q[0],(Param([0]))\nX q[3]\n"


def test_variational_gate_of_another_circuit_is_refused():
    a, b = marlek([1]), marlek([1])
    with pytest.raises(RuntimeError, match=re.escape("MarlekTemplate::append : parameters should be same. ")):
        a << RX(0, b.Param([0]))


def test_display_ansatz_writes_to_the_process_stdout(capfd):
    vqc = marlek([2])
    vqc << H(0) << RX(1, vqc.Param([0], "theta")) << RY(0, vqc.Param([1]) * 2.0 + 0.5)
    expected = "H q[0]\nRX q[1],(theta)\nRY q[0],((2*Param([1])+0.5))\n"
    python_stdout = io.StringIO()
    with contextlib.redirect_stdout(python_stdout):
        text = vqc.display_ansatz()
    assert text == expected
    assert python_stdout.getvalue() == ""
    out, err = capfd.readouterr()
    assert out == expected + "\n"
    assert err == ""


# ------------------------------------------------------------------ placeholders
RANK = "Error. Marlek.Param : the dims of idxs should be same with the parameter."
EMPTY = "Error. Marlek.Param : idxs shouldn't be without data."


def out_of_range(i):
    return f"Error. Marlek.Param : the {i}th idx out of the range of the parameter's {i}th dim .Please check."


@pytest.mark.parametrize("dims, args, text", [
    ([2], ([],), EMPTY),
    ([2], ([], "a"), EMPTY),
    ([2], ([0, 0],), RANK),
    ([2, 3], ([1],), RANK),
    (None, ([0],), RANK),
    ([2], ([2],), out_of_range(0)),
    ([2], ([2], "a"), out_of_range(0)),
    ([2, 3], ([1, 3],), out_of_range(1)),
    ([2, 3], ([5, 7], "a"), out_of_range(0)),
    ([2], ([0], ""), "Error. Marlek.Param : Can't set '' as label to a data element in the parameter"),
    ([2], ("missing",), "Error. Marlek.Param : not found a data with label 'missing' in the parameter"),
    ([2], ("",), "Error. Marlek.Param : not found a data with label '' in the parameter"),
])
def test_param_failures(dims, args, text):
    vqc = Marlek() if dims is None else marlek(dims)
    with pytest.raises(RuntimeError) as err:
        vqc.Param(*args)
    assert str(err.value) == text


def test_failed_param_sets_no_label():
    vqc = marlek([2])
    with pytest.raises(RuntimeError):
        vqc.Param([2], "a")
    with pytest.raises(RuntimeError, match="not found a data with label 'a'"):
        vqc.Param("a")


def test_label_is_set_once_and_found_again():
    vqc = marlek([3])
    first = vqc.Param([2], "a")
    with pytest.raises(RuntimeError) as err:
        vqc.Param([2], "a")
    assert str(err.value) == "Can't set same label to different data element of the parameter"
    again = vqc.Param(emement_label="a")
    assert isinstance(again, ParamExpression) and again is not first
    assert str(again) == str(first) == "a"
    # The placeholder found by label addresses element 2: only its gradient is non-zero.
    vqc << RY(0, again)
    grads = vqc.get_gradients(np.array([0.1, 0.2, 0.3]), Hamiltonian({"Z0": 1.0}), ADJOINT_DIFF).gradients()
    assert grads[:2] == [0.0, 0.0]
    assert grads[2] == pytest.approx(-np.sin(0.3))


def test_placeholders_outlive_their_circuit():
    vqc = marlek([1])
    e = vqc.Param([0]) * 2.0 + 1.0
    del vqc
    e.calculate_expression_val()
    assert e.get_expression_val() == 1.0  # unbound placeholder reads 0.0


# ------------------------------------------------------------------ append
NOT_BARE = ("Marlek.append : the placeholders' map of self and subvqc are invalid. Here, each ParamExpression "
            "object should just have only one placeholder ")
WRONG_SIDE = ("Marlek.append : the placeholders' map of self and subvqc are invalid.parameters of self and subvqc "
              "are error. ParamExpression object with one subvqc's placeholder should be at left, and "
              "ParamExpression object with one self's placeholder should be at right")
NOT_COVERED = ("Marlek.append : the placeholders' map of self and subvqc are invalid. Should set all placeholders "
               "of subvqc")


def sub_circuit():
    sub = marlek([2])
    sub << H(1) << RY(0, sub.Param([0])) << CNOT(0, 1) << RX(1, sub.Param([1]) * 2.0 + 0.5)
    return sub


def test_append_remaps_placeholders():
    host, sub = marlek([3]), sub_circuit()
    host << RZ(0, host.Param([1]))
    assert host.append(sub, [(sub.Param([0]), host.Param([2])), (sub.Param([1]), host.Param([0]))]) is host
    # The same ansatz written directly on the host's placeholders.
    direct = marlek([3])
    direct << RZ(0, direct.Param([1])) << H(1) << RY(0, direct.Param([2])) << CNOT(0, 1)
    direct << RX(1, direct.Param([0]) * 2.0 + 0.5)
    assert host.display_ansatz() == direct.display_ansatz()
    ham = Hamiltonian({"X0 Z1": 1.0, "Y1": 0.3, "X0": -0.5})
    values = np.array([0.4, -0.8, 1.3])
    assert (host.get_gradients_and_expectation(values, ham, ADJOINT_DIFF).data()
            == direct.get_gradients_and_expectation(values, ham, ADJOINT_DIFF).data())


def test_append_to_itself_adds_its_gates_once():
    vqc = marlek([2])
    vqc << RY(0, vqc.Param([0])) << RX(1, vqc.Param([1]))
    assert vqc.append(vqc, [(vqc.Param([0]), vqc.Param([1])), (vqc.Param([1]), vqc.Param([0]))]) is vqc
    assert vqc.display_ansatz() == ("RY q[0],(Param([0]))\nRX q[1],(Param([1]))\n"
                                    "RY q[0],(Param([1]))\nRX q[1],(Param([0]))\n")


@pytest.mark.parametrize("make_map, text", [
    (lambda s, h: [(s.Param([0]) * 2.0, h.Param([0])), (s.Param([1]), h.Param([1]))], NOT_BARE),
    (lambda s, h: [(s.Param([0]), h.Param([0]) + 1.0), (s.Param([1]), h.Param([1]))], NOT_BARE),
    (lambda s, h: [(h.Param([0]), s.Param([0])), (s.Param([1]), h.Param([1]))], WRONG_SIDE),
    (lambda s, h: [(s.Param([0]), h.Param([0]))], NOT_COVERED),
    (lambda s, h: [(s.Param([0]), h.Param([0])), (s.Param([0]), h.Param([1]))], NOT_COVERED),
    (lambda s, h: [], NOT_COVERED),
])
def test_append_map_failures(make_map, text):
    host, sub = marlek([3]), sub_circuit()
    before = host.display_ansatz()
    with pytest.raises(RuntimeError) as err:
        host.append(sub, make_map(sub, host))
    assert str(err.value) == text
    assert host.display_ansatz() == before


# ------------------------------------------------------------------ argument types
def test_call_checks_the_array_shape():
    vqc = marlek([2, 2])
    vqc << RY(0, vqc.Param([1, 1]))
    with pytest.raises(IndexError, match="^invalid vector subscript$"):
        vqc(np.zeros(4))
    with pytest.raises(RuntimeError, match="trailing dimensions"):
        vqc(np.zeros((2, 4)))  # enough values, wrong trailing shape: never read past a group
    assert len(vqc(np.zeros((3, 2, 2))).circuits()) == 3


def typed_cases():
    vqc = marlek([2])
    vqc << RY(0, vqc.Param([0]))
    ham = Hamiltonian({"Z0": 1.0})
    p = np.zeros(2)
    return [
        lambda: Marlek("yes"),
        lambda: vqc << 1,
        lambda: vqc << "H",
        lambda: vqc << ham,
        lambda: vqc(object()),
        lambda: vqc("abc"),
        lambda: vqc.get_gradients(p, "Z0", ADJOINT_DIFF),
        lambda: vqc.get_gradients(p, ham, 1),
        lambda: vqc.get_gradients(p, ham, -1, ADJOINT_DIFF),
        lambda: vqc.get_gradients(p, ham, 1.5, ADJOINT_DIFF),
        lambda: vqc.get_gradients_and_expectation(p, ham),
        lambda: vqc.get_gradients_and_expectation(p, {"Z0": 1.0}, ADJOINT_DIFF),
        lambda: vqc.set_Param([-1]),
        lambda: vqc.set_Param([1.5]),
        lambda: vqc.set_Param("12"),
        lambda: vqc.set_Param([2], [3]),
        lambda: vqc.Param(0),
        lambda: vqc.Param([0.0]),
        lambda: vqc.Param([-1]),
        lambda: vqc.Param([0], 5),
        lambda: vqc.Param(None),
        lambda: vqc.append(vqc, [(1, 2)]),
        lambda: vqc.append("vqc", []),
        lambda: vqc.append(vqc, [(vqc.Param([0]),)]),
        lambda: vqc.display_ansatz(1),
    ]


@pytest.mark.parametrize("case", range(len(typed_cases())))
def test_wrong_argument_types_raise_type_error(case):
    with pytest.raises(TypeError):
        typed_cases()[case]()


# ------------------------------------------------------------------ placeholder expressions
def test_expressions_of_placeholders():
    vqc = marlek([2])
    a, b = vqc.Param([0], "a"), vqc.Param([1])
    assert str(1.0 + a) == str(a + 1.0) and str(2 * a) == str(a * 2.0)
    e = a * b + 2.0 * a + 1
    assert str(e) == "((a*Param([1])+2*a)+1)"
    assert str(a) == "a" and str(b) == "Param([1])"  # operands are unchanged
    product = (a + 1.0) * (b + 2.0)
    copy = ParamExpression(product)
    assert copy is not product and str(copy) == str(product) == "(a+1)*(Param([1])+2)"
    copy.calculate_expression_val()  # unbound placeholders read 0.0
    assert copy.get_expression_val() == 2.0
    assert product.get_expression_val() == 0.0  # the product's own cache was never filled
    product.calculate_expression_val()
    assert product.get_expression_val() == 2.0
    other = marlek([1]).Param([0])
    for op in (lambda: a + other, lambda: other * a):
        with pytest.raises(RuntimeError, match="^parameter must same.$"):
            op()
