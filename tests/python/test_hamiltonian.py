import re

import pytest

from pyzorvath.hamiltonian import Hamiltonian, PauliOperator


def test_terms_read_back_in_order():
    h = Hamiltonian({"X0 Z1": 1.0, "": 0.5, "Z3 Y2": -2.0})
    assert h.terms() == [("X0 Z1", 1.0), ("", 0.5), ("Y2 Z3", -2.0)]
    assert len(h) == 3
    assert h.qubit_count() == 4
    assert str(h) == '{"X0 Z1": 1, "": 0.5, "Y2 Z3": -2}'


def test_pauli_operator_complex_coefficients():
    p = PauliOperator({"Y0": 1 + 2j, "I3": 1.0})
    assert p.terms() == [("Y0", 1 + 2j), ("", 1.0)]
    assert p.qubit_count() == 1


@pytest.mark.parametrize(
    "label, why",
    [
        ("Q0", "expected a letter I, X, Y or Z"),
        ("X", "missing qubit index"),
        ("X-1", "qubit index is not a non-negative integer"),
        ("Z1.5", "qubit index is not a non-negative integer"),
        ("X0 Z0", "qubit named twice"),
        ("x0", "expected a letter I, X, Y or Z"),
    ],
)
def test_malformed_terms(label, why):
    with pytest.raises(ValueError, match=re.escape(why)):
        Hamiltonian({label: 1.0})


def test_wrong_types():
    with pytest.raises(TypeError):
        Hamiltonian({"X0": "a"})
    with pytest.raises(TypeError):
        Hamiltonian(["X0"])
