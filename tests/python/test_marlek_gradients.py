"""Adjoint gradients of Marlek against the parameter-shift rule on NumPy state vectors."""
import re
import warnings

import numpy as np
import pytest

from pyzorvath.core import CNOT, CZ, H, RX, RY, RZ, X
from pyzorvath.hamiltonian import Hamiltonian
from pyzorvath.marlek import ADJOINT_DIFF, DiffMethod, Marlek

# ---------------------------------------------------------------- dense reference
# Qubit 0 is the least significant bit of a basis index.
PAULI = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]], complex),
         "Y": np.array([[0, -1j], [1j, 0]]), "Z": np.diag([1.0, -1.0]).astype(complex)}
HADAMARD = np.array([[1, 1], [1, -1]], complex) / np.sqrt(2)


def embed(n, ops):
    """Kronecker product of one-qubit operators {qubit: matrix}, highest qubit leftmost."""
    m = np.eye(1, dtype=complex)
    for q in reversed(range(n)):
        m = np.kron(m, ops.get(q, np.eye(2)))
    return m


def rotation(axis, angle):
    return np.cos(angle / 2) * np.eye(2) - 1j * np.sin(angle / 2) * PAULI[axis]


def controlled(n, control, target, u):
    """|0><0|_c (x) I + |1><1|_c (x) u_t."""
    p0, p1 = np.diag([1.0, 0.0]), np.diag([0.0, 1.0])
    return embed(n, {control: p0}) + embed(n, {control: p1, target: u})


def observable(n, terms):
    m = np.zeros((2 ** n, 2 ** n), complex)
    for label, c in terms.items():
        ops = {int(tok[1:]): PAULI[tok[0]] for tok in label.split()}
        m += c * embed(n, ops)
    return m


# ------------------------------------------------------------------ ansatz tables
# Gate entries: (name, qubits) for fixed gates, (axis, qubit, angle) for rotations. An angle
# is ("lin", [(multi-index, coefficient), ...], constant) or ("prod", idx_a, idx_b).
FIXED = {"H": H, "X": X, "CNOT": CNOT, "CZ": CZ}
ROT = {"RX": RX, "RY": RY, "RZ": RZ}


def lin(*terms, const=0.0):
    return ("lin", list(terms), const)


ANSATZES = {
    # two qubits, one-dimensional parameter, a parameter used twice and scaled
    "two_qubits": dict(
        n=2, dims=[3],
        gates=[("H", (0,)), ("RY", 1, lin(((0,), 1.0))), ("CNOT", (0, 1)), ("RX", 0, lin(((1,), 1.0))),
               ("RZ", 1, lin(((0,), 2.0), const=0.3)), ("RX", 1, lin(((2,), 1.0)))],
        terms={"X0 Z1": 0.7, "Y1": -0.4, "Z0": 0.25, "": 1.5}),
    # three qubits, two-dimensional parameter, a hardware-efficient layer and a sum of placeholders
    "three_qubits_2d": dict(
        n=3, dims=[2, 3],
        gates=[("RY", 0, lin(((0, 0), 1.0))), ("RY", 1, lin(((0, 1), 1.0))), ("RY", 2, lin(((0, 2), 1.0))),
               ("CNOT", (0, 1)), ("CNOT", (1, 2)),
               ("RX", 0, lin(((1, 0), 1.0), ((1, 1), -0.5))), ("RZ", 1, lin(((1, 1), 1.0))),
               ("RY", 2, lin(((1, 2), 1.5), const=-0.2)), ("CZ", (2, 0)), ("RX", 2, lin(((0, 0), 1.0)))],
        terms={"Z0 Z1": 1.0, "X1 X2": 0.5, "Y0 Y2": -0.3, "Z2": 0.2}),
    # four qubits, products of placeholders, the observable names a qubit the circuit never uses
    "four_qubits_products": dict(
        n=5, dims=[2, 2],
        gates=[("H", (0,)), ("H", (1,)), ("H", (2,)), ("H", (3,)),
               ("RZ", 0, ("prod", (0, 0), (0, 1))), ("RX", 1, lin(((0, 1), 1.0))), ("CNOT", (1, 2)),
               ("RY", 2, ("prod", (1, 0), (1, 1))), ("CNOT", (3, 0)), ("RY", 3, lin(((1, 1), -1.0))),
               ("RX", 0, lin(((1, 0), 0.5), const=0.1))],
        terms={"X0 X1": 0.8, "Z2 Z3": -0.6, "Y0 Z3": 0.35, "X2 Z4": 0.5, "Z4": 0.1}),
}


def build_marlek(ansatz_def):
    vqc = Marlek()
    vqc.set_Param(ansatz_def["dims"])
    for g in ansatz_def["gates"]:
        if g[0] in FIXED:
            vqc << FIXED[g[0]](*g[1])
            continue
        axis, qubit, angle = g
        if angle[0] == "lin":
            expr = None
            for idx, c in angle[1]:
                term = vqc.Param(list(idx)) * c
                expr = term if expr is None else expr + term
            if angle[2]:
                expr = expr + angle[2]
        else:
            expr = vqc.Param(list(angle[1])) * vqc.Param(list(angle[2]))
        vqc << ROT[axis](qubit, expr)
    return vqc


def angle_and_derivative(angle, values, dims):
    """The angle's value and its gradient over the flat parameter vector."""
    grad = np.zeros(values.size)
    flat = lambda idx: np.ravel_multi_index(idx, dims)
    if angle[0] == "lin":
        value = angle[2]
        for idx, c in angle[1]:
            value += c * values[flat(idx)]
            grad[flat(idx)] += c
        return value, grad
    a, b = flat(angle[1]), flat(angle[2])
    grad[a] += values[b]
    grad[b] += values[a]
    return values[a] * values[b], grad


def reference_energy(ansatz_def, values, angles=None):
    n = ansatz_def["n"]
    psi = np.zeros(2 ** n, complex)
    psi[0] = 1.0
    k = 0
    for g in ansatz_def["gates"]:
        if g[0] == "H":
            u = embed(n, {g[1][0]: HADAMARD})
        elif g[0] == "X":
            u = embed(n, {g[1][0]: PAULI["X"]})
        elif g[0] == "CNOT":
            u = controlled(n, g[1][0], g[1][1], PAULI["X"])
        elif g[0] == "CZ":
            u = controlled(n, g[1][0], g[1][1], PAULI["Z"])
        else:
            theta = angles[k] if angles is not None else angle_and_derivative(g[2], values, ansatz_def["dims"])[0]
            u = embed(n, {g[1]: rotation(g[0][1], theta)})
            k += 1
        psi = u @ psi
    return float(np.real(psi.conj() @ observable(n, ansatz_def["terms"]) @ psi))


def parameter_shift_gradient(ansatz_def, values):
    """Sum over rotations of d(angle)/dp times (E(angle + pi/2) - E(angle - pi/2)) / 2."""
    rotations = [g for g in ansatz_def["gates"] if g[0] in ROT]
    pairs = [angle_and_derivative(g[2], values, ansatz_def["dims"]) for g in rotations]
    angles = np.array([a for a, _ in pairs])
    grad = np.zeros(values.size)
    for k, (_, dangle) in enumerate(pairs):
        plus, minus = angles.copy(), angles.copy()
        plus[k] += np.pi / 2
        minus[k] -= np.pi / 2
        shift = (reference_energy(ansatz_def, values, plus) - reference_energy(ansatz_def, values, minus)) / 2
        grad += dangle * shift
    return grad


@pytest.fixture(params=sorted(ANSATZES))
def ansatz(request):
    ansatz_def = ANSATZES[request.param]
    return ansatz_def, build_marlek(ansatz_def), Hamiltonian(ansatz_def["terms"])


def test_one_group_matches_parameter_shift(ansatz, rng):
    ansatz_def, vqc, ham = ansatz
    total = int(np.prod(ansatz_def["dims"]))
    assert vqc.mutable_parameter_total() == total
    for _ in range(3):
        values = rng.uniform(-np.pi, np.pi, total)
        expected = parameter_shift_gradient(ansatz_def, values)
        res = vqc.get_gradients(values, ham, DiffMethod.ADJOINT_DIFF)
        assert len(res) == total
        np.testing.assert_allclose(res.gradients(), expected, atol=1e-10)
        both = vqc.get_gradients_and_expectation(values, ham, ADJOINT_DIFF)
        np.testing.assert_allclose(both.gradients(), expected, atol=1e-10)
        assert both.expectation_val() == pytest.approx(reference_energy(ansatz_def, values), abs=1e-10)
        # multi-index access follows the parameter's own indices
        for flat in range(total):
            idx = list(np.unravel_index(flat, ansatz_def["dims"]))
            assert res.at([int(i) for i in idx]) == res.at(flat) == res.gradients()[flat]


@pytest.mark.parametrize("groups", [1, 2, 3])
def test_n_groups_read_consecutive_slices(ansatz, rng, groups):
    ansatz_def, vqc, ham = ansatz
    total = int(np.prod(ansatz_def["dims"]))
    values = rng.uniform(-np.pi, np.pi, groups * total)
    res_g = vqc.get_gradients(values, ham, groups, ADJOINT_DIFF)
    res_ge = vqc.get_gradients_and_expectation(values, ham, groups, ADJOINT_DIFF)
    assert len(res_g) == len(res_ge) == groups
    data_g, data_ge = res_g.data(), res_ge.data()
    for k in range(groups):
        chunk = values[k * total:(k + 1) * total]
        expected = parameter_shift_gradient(ansatz_def, chunk)
        np.testing.assert_allclose(data_g[k], expected, atol=1e-10)
        np.testing.assert_allclose(res_g.at(k).gradients(), expected, atol=1e-10)
        energy, grads = data_ge[k]
        assert energy == pytest.approx(reference_energy(ansatz_def, chunk), abs=1e-10)
        np.testing.assert_allclose(grads, expected, atol=1e-10)
        assert res_ge.at(k).data() == data_ge[k]


# ----------------------------------------------------------------- array handling
def small_circuit():
    vqc = Marlek()
    vqc.set_Param([3])
    vqc << H(0) << RY(1, vqc.Param([0])) << CNOT(0, 1) << RX(0, vqc.Param([1])) << RZ(1, vqc.Param([2]))
    vqc << RY(1, vqc.Param([2]) * 0.5)
    return vqc, Hamiltonian({"X0 X1": 1.0, "Y1": 0.5})


SHAPE_WARNING = {
    "get_gradients": "Marlek.get_gradients : The input parameter A is not a one-dimensional array."
                     + " " * 25 + "The elements of A will be processed in row-major order.",
    "get_gradients_and_expectation": "Marlek.get_gradients_and_expectation : The input parameter A is not a "
                                     "one-dimensional array." + " " * 25
                                     + "The elements of A will be processed in row-major order.",
}
LENGTH_ERROR = {
    "get_gradients": "Marlek.get_gradients : total of params should be same with total of parameter which self "
                     "used.",
    "get_gradients_and_expectation": "Marlek.get_gradients_and_expectation : total of params should be same with "
                                     "total of parameter which self used.",
}
METHODS = sorted(SHAPE_WARNING)


def gradient_lists(res):
    if hasattr(res, "expectation_val") or not hasattr(res, "data"):
        return [res.gradients()]
    return [g if isinstance(g, list) else g[1] for g in res.data()]


@pytest.mark.parametrize("method", METHODS)
def test_two_dimensional_array_warns_and_is_read_row_major(method):
    vqc, ham = small_circuit()
    values = np.array([0.3, -1.1, 0.7])
    call = getattr(vqc, method)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        flat = call(values, ham, ADJOINT_DIFF)
    with pytest.warns(UserWarning) as record:
        shaped = call(values.reshape(1, 3), ham, ADJOINT_DIFF)
    assert [str(w.message) for w in record] == [SHAPE_WARNING[method]]
    assert shaped.gradients() == flat.gradients()

    # Two groups given as rows of a Fortran-ordered array: still row-major groups.
    rows = np.array([[0.3, -1.1, 0.7], [1.2, 0.4, -0.9]])
    with pytest.warns(UserWarning, match=re.escape(SHAPE_WARNING[method])):
        fortran = call(np.asfortranarray(rows), ham, 2, ADJOINT_DIFF)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        c_order = call(rows.ravel(), ham, 2, ADJOINT_DIFF)
    assert gradient_lists(fortran) == gradient_lists(c_order)
    assert gradient_lists(fortran)[0] == flat.gradients()


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("values, groups", [
    (np.zeros(4), None), (np.zeros(2), None), (np.zeros((2, 2)), None), (np.zeros(3), 2), (np.zeros((3, 3)), 2),
    (np.zeros(0), None), (np.zeros(3), 2 ** 63),
])
def test_wrong_element_count_raises_without_warning(method, values, groups):
    vqc, ham = small_circuit()
    args = (values, ham, ADJOINT_DIFF) if groups is None else (values, ham, groups, ADJOINT_DIFF)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # any warning would surface as an exception of its own
        with pytest.raises(RuntimeError) as err:
            getattr(vqc, method)(*args)
    assert str(err.value) == LENGTH_ERROR[method]


def test_warning_filter_turned_into_error_stops_the_call():
    vqc, ham = small_circuit()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match=re.escape(SHAPE_WARNING["get_gradients"])):
            vqc.get_gradients(np.zeros((3, 1)), ham, ADJOINT_DIFF)


def test_non_float_inputs_are_converted():
    vqc, ham = small_circuit()
    as_float = vqc.get_gradients(np.array([1.0, 2.0, 3.0]), ham, ADJOINT_DIFF).gradients()
    assert vqc.get_gradients(np.array([1, 2, 3]), ham, ADJOINT_DIFF).gradients() == as_float
    assert vqc.get_gradients([1, 2.0, 3], ham, ADJOINT_DIFF).gradients() == as_float
    strided = np.array([1.0, 9.0, 2.0, 9.0, 3.0])[::2]
    assert vqc.get_gradients(strided, ham, ADJOINT_DIFF).gradients() == as_float


def test_placeholders_evaluate_to_zero_after_the_call():
    # The parameter forgets the caller's array when the call returns.
    vqc, ham = small_circuit()
    theta = vqc.Param([1])
    vqc.get_gradients(np.array([0.3, 0.4, 0.5]), ham, ADJOINT_DIFF)
    theta.calculate_expression_val()
    assert theta.get_expression_val() == 0.0
