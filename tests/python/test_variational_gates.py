"""Variational rotations of pyzorvath.core and the ParamExpression type of pyzorvath.marlek."""
import re

import pytest

import pyzorvath.core as core
from pyzorvath.marlek import ParamExpression

EMPTY_OPERAND = "ParamExpression : an operand of + or * is an empty expression."


@pytest.mark.parametrize("name, type_number", [("RX", 16), ("RY", 17), ("RZ", 18)])
def test_rotation_overloads_dispatch_on_the_angle(name, type_number):
    factory = getattr(core, name)
    fixed = factory(2, 0.5)
    assert isinstance(fixed, core.QGate)
    assert fixed.parameters() == [0.5]

    g = factory(2, ParamExpression())
    assert isinstance(g, core.VariationalQuantumGate)
    assert g.gate_type() == type_number
    assert g.is_variational()
    assert g.qubits() == [2]
    assert g.gate().name() == name
    # An empty expression prints as nothing.
    assert str(g) == f"{name} q[2],()\n"
    assert isinstance(factory(qubit=1, angle=ParamExpression()), core.VariationalQuantumGate)
    with pytest.raises(TypeError):
        factory(1, "theta")


def test_fixed_variational_gate_prints_its_own_angles():
    g = core.VariationalQuantumGate(core.RX(1, 0.5).dagger().control(3))
    assert not g.is_variational()
    assert g.qubits() == [3, 1]
    assert str(g) == "CONTROL q[3]\nDAGGER\nRX q[1],(0.50000000)\nENDDAGGER\nENDCONTROL\n"


def test_empty_expression_behaviour():
    e = ParamExpression()
    e.calculate_expression_val()
    e.calculate_gradient_val(2.0)
    assert e.get_expression_val() == 0.0
    assert str(e) == ""
    copy = ParamExpression(param_expression=e)
    assert copy is not e and str(copy) == ""


@pytest.mark.parametrize("op", [
    lambda e: e + 1.0, lambda e: 1.0 + e, lambda e: e * 2, lambda e: 2.0 * e,
    lambda e: e + ParamExpression(), lambda e: e * ParamExpression(),
])
def test_operators_refuse_empty_operands(op):
    with pytest.raises(RuntimeError, match=re.escape(EMPTY_OPERAND)):
        op(ParamExpression())


@pytest.mark.parametrize("op", [
    lambda e: e - 1.0, lambda e: e / 2.0, lambda e: -e, lambda e: e ** 2, lambda e: e + "x", lambda e: e * None,
])
def test_unsupported_operations_raise_type_error(op):
    with pytest.raises(TypeError):
        op(ParamExpression())


def test_gradient_factor_is_positional_only():
    with pytest.raises(TypeError):
        ParamExpression().calculate_gradient_val(dg_div_df=1.0)
