"""Gradient result classes and VQCResult: indexing, copies and views, expectation values, overload order."""
import gc
import json
import os
import re
import subprocess
import sys
import textwrap
import weakref

import numpy as np
import pytest

import pyzorvath.core as core
from conftest import STACKED_TEAMS
from pyzorvath.core import QCircuit, QProg, RX, RY, X
from pyzorvath.hamiltonian import Hamiltonian, PauliOperator
from pyzorvath.marlek import (ADJOINT_DIFF, Marlek, Parameter, ResGradients, ResGradientsAndExpectation, ResNGradients,
                              ResNResGradientsAndExpectation, VQCResult)

UNKNOWN = "^Unknown exception$"
SUBSCRIPT = "^invalid vector subscript$"


def two_by_three():
    """Six placeholders on a (2, 3) parameter, each the angle of its own rotation."""
    vqc = Marlek()
    vqc.set_Param([2, 3])
    for i in range(2):
        for j in range(3):
            vqc << (RX if i else RY)(j, vqc.Param([i, j]))
    ham = Hamiltonian({"Z0": 1.0, "Z1": 2.0, "Z2": 3.0})
    return vqc, ham


def values_2x3():
    return np.array([0.1, 0.2, 0.3, 0.4, 0.5, 0.6])


# --------------------------------------------------------------- gradient results
@pytest.fixture(params=["gradients", "gradients_and_expectation"])
def single(request):
    vqc, ham = two_by_three()
    return getattr(vqc, "get_" + request.param)(values_2x3(), ham, ADJOINT_DIFF)


def test_single_group_flat_and_multi_index(single):
    g = single.gradients()
    assert len(g) == 6 and all(isinstance(x, float) for x in g)
    assert len(set(g)) == 6  # distinct, so positions cannot be confused
    assert [single.at(k) for k in range(6)] == g
    assert single.at([1, 2]) == g[5]
    assert single.at([0, 5]) == g[5]  # only the flat position is bounded
    assert single.at([1]) == g[3]
    assert single.at([]) == g[0]
    with pytest.raises(IndexError, match=SUBSCRIPT):
        single.at(6)
    with pytest.raises(IndexError, match=SUBSCRIPT):
        single.at([0, 0, 0])
    # Position 6 of 6 is an end position like any other; only positions past it are "Unknown".
    for idx in ([2, 0], [0, 6], [1, 3]):
        with pytest.raises(IndexError, match=SUBSCRIPT):
            single.at(idx)
    for idx in ([2, 1], [0, 7], [3]):
        with pytest.raises(RuntimeError, match=UNKNOWN):
            single.at(idx)
    for bad in (-1, 1.0, [-1], [0.5], "0", None):
        with pytest.raises(TypeError):
            single.at(bad)


def test_returned_lists_are_copies(single):
    g = single.gradients()
    g[0] = 99.0
    assert single.gradients()[0] != 99.0


def test_gradient_and_expectation_data():
    vqc, ham = two_by_three()
    v = values_2x3()
    res = vqc.get_gradients_and_expectation(v, ham, ADJOINT_DIFF)
    # <Z_j> after RX(b_j) RY(a_j)|0> is cos(a_j) cos(b_j)
    energy = sum(c * np.cos(v[j]) * np.cos(v[3 + j]) for j, c in enumerate([1.0, 2.0, 3.0]))
    assert res.expectation_val() == pytest.approx(energy, abs=1e-12)
    assert res.data() == (res.expectation_val(), res.gradients())
    assert isinstance(res.data(), tuple)


def test_result_texts():
    vqc = Marlek()
    vqc.set_Param([1])
    vqc << RY(0, vqc.Param([0]))
    ham = Hamiltonian({"Z0": 1.0})
    v = np.array([np.pi / 3])
    assert str(vqc.get_gradients(v, ham, ADJOINT_DIFF)) == "{gradient(double):{Parameter.at([0]):-0.866025}}"
    assert (str(vqc.get_gradients_and_expectation(v, ham, ADJOINT_DIFF))
            == '(gradient and expectation){"expectation":0.5,"gradients":{Parameter.at([0]):-0.866025}}')
    two = np.array([np.pi / 3, np.pi / 2])
    assert (str(vqc.get_gradients(two, ham, 2, ADJOINT_DIFF))
            == "(gradient(double)):[{Parameter.at([0]):-0.866025},{Parameter.at([0]):-1}]")
    assert (str(vqc.get_gradients_and_expectation(v, ham, 1, ADJOINT_DIFF))
            == '((gradient and expectation)):[{"expectation":0.5,"gradients":{Parameter.at([0]):-0.866025}}]')
    assert str(vqc.get_gradients(np.zeros(0), ham, 0, ADJOINT_DIFF)) == "(gradient(double)):[]"


@pytest.mark.parametrize("method, cls, item_cls, name", [
    ("get_gradients", ResNGradients, ResGradients, "ResGradients"),
    ("get_gradients_and_expectation", ResNResGradientsAndExpectation, ResGradientsAndExpectation,
     "ResGradientsAndExpectation"),
])
def test_group_results(method, cls, item_cls, name):
    vqc, ham = two_by_three()
    values = np.concatenate([values_2x3(), -values_2x3()])
    res = getattr(vqc, method)(values, ham, 2, ADJOINT_DIFF)
    assert isinstance(res, cls) and len(res) == 2
    a, b = res.at(1), res.at(1)
    assert isinstance(a, item_cls) and a is not b
    data = res.data()
    assert isinstance(data, list) and len(data) == 2
    for k in range(2):
        item = res.at(k)
        assert (item.data() if hasattr(item, "data") else item.gradients()) == data[k]
    # A copy: dropping the batch leaves the item intact.
    del res
    gc.collect()
    assert a.gradients() == b.gradients()
    res = getattr(vqc, method)(values, ham, 2, ADJOINT_DIFF)
    with pytest.raises(RuntimeError) as err:
        res.at(2)
    assert str(err.value) == f"ResN<{name}>::at : idx out of range\n"
    for bad in (-1, 0.0, [0]):
        with pytest.raises(TypeError):
            res.at(bad)


@pytest.mark.parametrize("cls", [Parameter, ResGradients, ResNGradients, ResGradientsAndExpectation,
                                 ResNResGradientsAndExpectation])
def test_result_classes_have_no_constructor(cls):
    with pytest.raises(TypeError):
        cls()


# --------------------------------------------------------------------- VQCResult
def generated(shape):
    """Circuits RY(0, a) RX(1, b) for a (…, 2)-shaped array of values 0.1, 0.2, ..."""
    vqc = Marlek()
    vqc.set_Param([2])
    vqc << RY(0, vqc.Param([0])) << RX(1, vqc.Param([1]))
    values = 0.1 * np.arange(1, int(np.prod(shape)) + 1).reshape(shape)
    return vqc(values), values.reshape(-1, 2)


def gates(c):
    return [(g.name(), g.qubits(), g.parameters()) for g in c.gate_operations()]


def test_generated_circuits_follow_the_grid():
    res, rows = generated((2, 3, 2))
    circuits = res.circuits()
    assert len(circuits) == 6
    for k, c in enumerate(circuits):
        assert gates(c) == [("RY", [0], [pytest.approx(rows[k][0])]), ("RX", [1], [pytest.approx(rows[k][1])])]
    assert gates(res.at([1, 2])) == gates(circuits[5])
    assert gates(res.at([1])) == gates(circuits[3])  # a shorter index: first circuit of the sub-grid
    assert gates(res.qcircuit_at([0, 1])) == gates(circuits[1])
    assert gates(res.qprog_at([1, 0])) == gates(circuits[3])
    assert isinstance(res.qprog_at([0]), QProg) and isinstance(res.at([0]), QCircuit)
    single, _ = generated((2,))
    assert len(single.circuits()) == 1 and gates(single.at([0])) == gates(single.circuits()[0])


INDEX_CASES = [
    ([1, 0], IndexError, SUBSCRIPT),  # more indices than the grid's rank
    ([2], IndexError, SUBSCRIPT),  # the position equal to the count
    ([3], RuntimeError, UNKNOWN),  # past the count
]


@pytest.mark.parametrize("method", ["at", "qcircuit_at", "qprog_at", "expval_at"])
@pytest.mark.parametrize("idx, exc, text", INDEX_CASES)
def test_vqcresult_index_failures(method, idx, exc, text):
    res, _ = generated((2, 2))
    assert len(res.circuits()) == 2
    assert len(res.expval_hamiltonian(Hamiltonian({"Z0": 1.0}))) == 2
    with pytest.raises(exc, match=text):
        getattr(res, method)(idx)


@pytest.mark.parametrize("method", ["at", "qcircuit_at", "qprog_at", "expval_at"])
def test_empty_result(method):
    res = VQCResult()
    assert res.circuits() == []
    with pytest.raises(IndexError, match=SUBSCRIPT):
        getattr(res, method)([])
    assert res.expval_hamiltonian(Hamiltonian({"Z0": 1.0})) == []


def test_circuit_views_keep_the_result_alive_and_share_its_circuits():
    res, _ = generated((2, 2))
    views = res.circuits()
    views[0] << X(2)
    assert len(res.at([0]).gate_operations()) == 3  # the stored circuit changed
    copy = res.at([1])
    copy << X(2)
    assert len(res.at([1]).gate_operations()) == 2  # a copy is independent

    alive = weakref.ref(res)
    view = views[1]
    del res, views
    gc.collect()
    assert alive() is not None
    assert len(view.gate_operations()) == 2
    del view
    gc.collect()
    assert alive() is None


def energies(rows):
    # H = Z0 Z1 + 0.5 X0 after RY(a) on qubit 0 and RX(b) on qubit 1
    return [np.cos(a) * np.cos(b) + 0.5 * np.sin(a) for a, b in rows]


def test_expectation_values_are_stored_and_read_back():
    res, rows = generated((3, 2))
    ham = Hamiltonian({"Z0 Z1": 1.0, "X0": 0.5})
    with pytest.raises(IndexError, match=SUBSCRIPT):
        res.expval_at([0])
    values = res.expval_hamiltonian(ham)
    np.testing.assert_allclose(values, energies(rows), atol=1e-12)
    assert [res.expval_at([k]) for k in range(3)] == values
    # the single-circuit form computes one value and stores nothing
    other = Hamiltonian({"Z0": 1.0})
    assert res.expval_hamiltonian(other, [2]) == pytest.approx(np.cos(rows[2][0]), abs=1e-12)
    assert res.expval_hamiltonian(ham, [1], used_threads=1, backend="CPU") == pytest.approx(values[1], abs=1e-12)
    assert [res.expval_at([k]) for k in range(3)] == values
    # a Pauli operator replaces the stored list; <Y1> after RX(b) is -sin(b)
    pauli = res.expval_pauli_operator(PauliOperator({"Y1": 1.0}))
    np.testing.assert_allclose(pauli, [-np.sin(b) for _, b in rows], atol=1e-12)
    assert res.expval_at([2]) == pauli[2]
    assert res.expval_pauli_operator(PauliOperator({"Y1": 2.0}), [0], 1) == pytest.approx(2 * pauli[0], abs=1e-12)


def test_unknown_backend_falls_back_with_a_notice(capfd):
    res, rows = generated((2,))
    ham = Hamiltonian({"Z0 Z1": 1.0, "X0": 0.5})
    values = res.expval_hamiltonian(ham, 1, "TPU")
    np.testing.assert_allclose(values, energies(rows), atol=1e-12)
    assert "The backend is invalid. It should be 'CPU' or 'GPU',falling back to CPU." in capfd.readouterr().err


def test_positional_integer_after_the_operator_is_the_thread_count():
    res, rows = generated((2,))
    ham = Hamiltonian({"Z0": 1.0})
    # (an OpenMP sum reduction may combine its partial sums in any order: equal up to rounding)
    assert res.expval_hamiltonian(ham, 10) == pytest.approx(res.expval_hamiltonian(ham, used_threads=10), abs=1e-14)
    assert res.expval_hamiltonian(ham, 10) == pytest.approx([np.cos(rows[0][0])], abs=1e-12)
    with pytest.raises(TypeError):
        res.expval_hamiltonian(ham, shots=10)  # shots only come with a noise model
    with pytest.raises(TypeError):
        res.expval_pauli_operator(PauliOperator({"Z0": 1.0}), [0], shots=10)


THREADS_PROBE = textwrap.dedent("""
    import json, os, sys, time
    import numpy as np
    import pyzorvath.core as core
    from pyzorvath.hamiltonian import Hamiltonian
    from pyzorvath.marlek import Marlek
""") + STACKED_TEAMS + textwrap.dedent("""
    vqc = Marlek()
    vqc.set_Param([1])
    vqc << core.RY(0, vqc.Param([0]))
    res = vqc(np.array([0.3]))
    tasks = lambda: len(os.listdir("/proc/self/task"))
    before = tasks()
    # Z0 Z14 widens the state to 15 qubits: large enough for a team of 10 to pay.
    res.expval_hamiltonian(Hamiltonian({"Z0 Z14": 1.0}), *eval(sys.argv[1]))
    # Threads that end on their own are let go first: a stand-in still queued behind this thread
    # (a team's start leaves one where the system has not run it yet), the threads of a team that
    # came up stacked. The runtime's own threads stay, so waiting never hides one too many.
    end = time.monotonic() + 5.0
    while tasks() - before > int(sys.argv[2]) and time.monotonic() < end:
        time.sleep(0.01)
    print(json.dumps({"new": tasks() - before, "stacked": stacked_teams()}))
""")


@pytest.mark.parametrize("args, team", [("()", 4), ("(10,)", 10), ("(2,)", 2), ("(10, 'CPU')", 10)])
def test_thread_count_reaches_the_engine(args, team):
    # The OpenMP runtime keeps its worker threads after a parallel region, so the number
    # of new threads in a fresh process is the team size minus one. The runtime's own
    # limit is raised above 10 for the child only, and its dynamic adjustment (a user's
    # OMP_DYNAMIC=true gives fewer threads on a loaded machine) is off. A child whose new team
    # came up stacked twice (its short work then runs alone) is tried again, three times at most.
    env = dict(os.environ, OMP_NUM_THREADS="16", OMP_DYNAMIC="false")
    for _ in range(3):
        out = json.loads(subprocess.run([sys.executable, "-c", THREADS_PROBE, args, str(team - 1)], env=env,
                                        check=True, capture_output=True, text=True, timeout=120).stdout)
        if out["stacked"] == 0 or out["new"] == team - 1:
            break
    else:
        pytest.skip(f"every child's new team came up stacked ({out})")
    assert out["new"] == team - 1, out


@pytest.mark.skipif(not hasattr(core, "NoiseModel"), reason="pyzorvath.core has no NoiseModel yet")
def test_noise_model_forms_take_shots_and_model():
    res, rows = generated((2,))
    ham = Hamiltonian({"Z0 Z1": 1.0, "X0": 0.5})
    empty = core.NoiseModel()
    np.testing.assert_allclose(res.expval_hamiltonian(ham, 10, empty), energies(rows), atol=1e-12)
    np.testing.assert_allclose(res.expval_hamiltonian(ham, [0], 10, empty, 2, "CPU"), energies(rows)[0], atol=1e-12)
    np.testing.assert_allclose(res.expval_pauli_operator(PauliOperator({"Z0": 1.0}), 5, empty),
                               [np.cos(a) for a, _ in rows], atol=1e-12)


@pytest.mark.skipif(not hasattr(core, "NoiseModel"), reason="pyzorvath.core has no NoiseModel yet")
def test_noise_model_reaches_the_engine(capfd):
    # Every qubit always reads 0: each measured Pauli term then estimates +1, whatever the state.
    res, rows = generated((2, 2))
    model = core.NoiseModel()
    model.set_readout_error([[1.0, 0.0], [1.0, 0.0]])
    ham = Hamiltonian({"Z0 Z1": 1.0, "X0": 0.5, "": 0.25})
    assert res.expval_hamiltonian(ham, 50, model) == pytest.approx([1.75, 1.75], abs=1e-12)
    assert res.expval_hamiltonian(ham, [1], 50, model, 1) == pytest.approx(1.75, abs=1e-12)
    assert res.expval_pauli_operator(PauliOperator({"Y1": 2.0}), [0], 50, model) == pytest.approx(2.0, abs=1e-12)
    np.testing.assert_allclose(res.expval_hamiltonian(ham), [e + 0.25 for e in energies(rows)], atol=1e-12)
    assert "There is no measure nodes" in capfd.readouterr().err


def vqcresult_typed_cases():
    res, _ = generated((2,))
    ham = Hamiltonian({"Z0": 1.0})
    return [
        lambda: VQCResult(1),
        lambda: res.at(0),
        lambda: res.at([-1]),
        lambda: res.at(["0"]),
        lambda: res.qprog_at(None),
        lambda: res.expval_at(0),
        lambda: res.expval_hamiltonian("Z0"),
        lambda: res.expval_hamiltonian(ham, -1),
        lambda: res.expval_hamiltonian(ham, 1.5),
        lambda: res.expval_hamiltonian(ham, 2, 3),
        lambda: res.expval_hamiltonian(ham, 10, object()),
        lambda: res.expval_hamiltonian(PauliOperator({"Z0": 1.0})),
        lambda: res.expval_pauli_operator(ham),
        lambda: res.expval_hamiltonian(ham, [0], "x"),
    ]


@pytest.mark.parametrize("case", range(len(vqcresult_typed_cases())))
def test_vqcresult_wrong_argument_types_raise_type_error(case):
    with pytest.raises(TypeError):
        vqcresult_typed_cases()[case]()
