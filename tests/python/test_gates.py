import re

import numpy as np
import pytest

import pyzorvath.core as core

NAMED = {
    # factory: (qubits, params, type number)
    "H": (1, 0, 11), "X": (1, 0, 5), "Y": (1, 0, 6), "Z": (1, 0, 7), "T": (1, 0, 12), "S": (1, 0, 13),
    "P": (1, 1, 15), "RX": (1, 1, 16), "RY": (1, 1, 17), "RZ": (1, 1, 18), "RPHI": (1, 2, 19),
    "U1": (1, 1, 20), "U2": (1, 2, 21), "U3": (1, 3, 22), "U4": (1, 4, 23), "CNOT": (2, 0, 26),
    "CZ": (2, 0, 27), "CU": (2, 4, 28), "CP": (2, 1, 29), "MS": (2, 0, 30), "RYY": (2, 1, 31),
    "RXX": (2, 1, 32), "RZZ": (2, 1, 33), "RZX": (2, 1, 34), "ISWAP": (2, 0, 35),
    "SQISWAP": (2, 0, 36), "SWAP": (2, 0, 37), "TOFFOLI": (3, 0, 39),
}


@pytest.mark.parametrize("name", sorted(NAMED))
def test_factories_take_qubits_then_angles(name):
    nq, np_, t = NAMED[name]
    qubits = list(range(3, 3 + nq))
    params = [0.1 * (k + 1) for k in range(np_)]
    g = getattr(core, name)(*qubits, *params)
    assert g.name() == name
    assert g.gate_type() == t
    assert g.target_qubits() == qubits
    assert g.control_qubits() == []
    assert g.parameters() == pytest.approx(params)
    assert not g.is_dagger()


def test_control_and_dagger_readers():
    g = core.RX(0, 0.5)
    d = g.dagger().control([3, 4])
    assert d.is_dagger() and not g.is_dagger()
    assert d.qubits() == [3, 4, 0]
    with pytest.raises(RuntimeError, match=re.escape("Control error!!!!")):
        core.CNOT(1, 2).control(1)
    with pytest.raises(RuntimeError, match=re.escape("Gate BARRIER not support control.")):
        core.BARRIER([0, 1]).control([2])


def test_oracle_errors():
    assert core.Oracle([0, 1], np.eye(4, dtype=complex)).name() == "ORACLE"
    with pytest.raises(ValueError, match=re.escape("Non-unitary matrix for QOracle-gate.")):
        core.Oracle([0, 1], 2 * np.eye(4, dtype=complex))
    with pytest.raises(RuntimeError, match=re.escape("Error: QOracle matrix size")):
        core.Oracle([0], np.eye(4, dtype=complex))
    with pytest.raises(ValueError, match=re.escape("the QOracle qubit_vector has duplicate members")):
        core.Oracle([0, 0], np.eye(4, dtype=complex))


def test_wrong_argument_types_raise_typeerror():
    with pytest.raises(TypeError):
        core.H("a")
    with pytest.raises(TypeError):
        core.U3(0, 1.0)
    with pytest.raises(TypeError):
        core.CU(0.5, 1, 0, 0, 0, 0)
