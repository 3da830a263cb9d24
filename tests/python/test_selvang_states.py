"""selvang: Unitary of circuits, StateVector and DensityMatrix against NumPy references.

Qubit 0 is the least significant bit: an operator on qubit q of n sits at
kron(I_(2^(n-1-q)), G, I_(2^q)).
"""
import re

import numpy as np
import pytest

from pyzorvath.core import CNOT, CZ, H, QCircuit, RX, RY, RZ, SWAP, T, X, Y, Z
from pyzorvath import selvang
from pyzorvath.selvang import DensityMatrix, Matrix, StateSystemType, StateVector, Unitary

I2 = np.eye(2, dtype=complex)
P0 = np.diag([1, 0]).astype(complex)
P1 = np.diag([0, 1]).astype(complex)
MX = np.array([[0, 1], [1, 0]], dtype=complex)
MY = np.array([[0, -1j], [1j, 0]], dtype=complex)
MZ = np.diag([1, -1]).astype(complex)
MH = np.array([[1, 1], [1, -1]], dtype=complex) / np.sqrt(2)
MT = np.diag([1, np.exp(1j * np.pi / 4)])


def rx(a):
    return np.array([[np.cos(a / 2), -1j * np.sin(a / 2)], [-1j * np.sin(a / 2), np.cos(a / 2)]])


def ry(a):
    return np.array([[np.cos(a / 2), -np.sin(a / 2)], [np.sin(a / 2), np.cos(a / 2)]], dtype=complex)


def rz(a):
    return np.diag([np.exp(-0.5j * a), np.exp(0.5j * a)])


def on(q, g, n):
    """Single-qubit operator g on qubit q of n."""
    return np.kron(np.kron(np.eye(2 ** (n - 1 - q)), g), np.eye(2**q))


def ref_gate(kind, qs, angle, n):
    """(core gate, NumPy matrix over n qubits)."""
    a, b = qs[0], qs[-1]
    one = {"H": (H, MH), "X": (X, MX), "Y": (Y, MY), "Z": (Z, MZ), "T": (T, MT)}
    rot = {"RX": (RX, rx), "RY": (RY, ry), "RZ": (RZ, rz)}
    if kind in one:
        f, m = one[kind]
        return f(a), on(a, m, n)
    if kind in rot:
        f, m = rot[kind]
        return f(a, angle), on(a, m(angle), n)
    if kind == "CNOT":
        return CNOT(a, b), on(a, P0, n) + on(a, P1, n) @ on(b, MX, n)
    if kind == "CZ":
        return CZ(a, b), on(a, P0, n) + on(a, P1, n) @ on(b, MZ, n)
    assert kind == "SWAP"
    swap = (np.eye(2**n) + sum(on(a, p, n) @ on(b, p, n) for p in (MX, MY, MZ))) / 2
    return SWAP(a, b), swap


def build(gate_list, n):
    """Circuit and its NumPy unitary (later gates on the left)."""
    c = QCircuit()
    u = np.eye(2**n, dtype=complex)
    for kind, qs, angle in gate_list:
        g, m = ref_gate(kind, qs, angle, n)
        c << g
        u = m @ u
    return c, u


def random_spec(rng, n, count):
    kinds = ["H", "X", "Y", "Z", "T", "RX", "RY", "RZ", "CNOT", "CZ", "SWAP"]
    gate_list = [("H", [n - 1], 0.0)]  # uses the highest qubit, so the unitary spans n qubits
    for _ in range(count):
        kind = kinds[rng.integers(len(kinds))]
        qs = [int(q) for q in rng.choice(n, size=2, replace=False)]
        gate_list.append((kind, qs, float(rng.uniform(-np.pi, np.pi))))
    return gate_list


def random_state(rng, n):
    v = rng.normal(size=2**n) + 1j * rng.normal(size=2**n)
    return v / np.linalg.norm(v)


FIXED = {
    "H_q0": ([("H", [0], 0)], 1),
    "X_q1": ([("X", [1], 0)], 2),
    "RY_q2": ([("RY", [2], 0.4)], 3),
    "T_q3": ([("T", [3], 0)], 4),
    "CNOT_0_1": ([("CNOT", [0, 1], 0)], 2),
    "CNOT_1_0": ([("CNOT", [1, 0], 0)], 2),
    "CNOT_0_2": ([("CNOT", [0, 2], 0)], 3),
    "CZ_SWAP": ([("CZ", [2, 0], 0), ("SWAP", [0, 1], 0)], 3),
}


# --- Unitary ---------------------------------------------------------------------------


@pytest.mark.parametrize("name", sorted(FIXED))
def test_unitary_of_fixed_circuits(name):
    gate_list, n = FIXED[name]
    c, ref = build(gate_list, n)
    u = Unitary(c).ndarray()
    assert u.dtype == np.complex128 and u.shape == (2**n, 2**n)
    np.testing.assert_allclose(u, ref, atol=1e-12)


@pytest.mark.parametrize("n", [3, 4, 5])
def test_unitary_of_random_circuits(rng, n):
    c, ref = build(random_spec(rng, n, 10 * n), n)
    u = Unitary(c).ndarray()
    np.testing.assert_allclose(u, ref, atol=1e-12)
    np.testing.assert_allclose(u.conj().T @ u, np.eye(2**n), atol=1e-12)
    for _ in range(2):  # bit-identical from run to run
        np.testing.assert_array_equal(Unitary(c).ndarray(), u)


def test_unitary_known_layout_and_empty_circuit():
    ux = Unitary(QCircuit() << X(1)).ndarray()
    assert [tuple(p) for p in np.argwhere(ux == 1)] == [(0, 2), (1, 3), (2, 0), (3, 1)]
    cx = Unitary(QCircuit() << CNOT(0, 1)).ndarray()
    assert cx[3, 1] == 1 and cx[1, 3] == 1  # |q1 q0> = 01 <-> 11
    np.testing.assert_array_equal(Unitary(QCircuit()).ndarray(), np.array([[1]], dtype=complex))


def test_unitary_python_protocol():
    c = QCircuit() << H(0)
    u = Unitary(c)
    assert u == Unitary(c, StateSystemType.Q2Q1Q0) == Unitary(c, system_type=StateSystemType.Q2Q1Q0)
    assert not (u == Unitary(QCircuit() << X(0)))
    assert (u == Matrix(u.ndarray())) is False
    assert np.allclose(np.abs(u.ndarray()), 1 / np.sqrt(2))
    assert str(u) == str(u.ndarray())
    arr = u.ndarray()
    arr[0, 0] = 42
    assert u.ndarray()[0, 0] != 42
    with pytest.raises(TypeError):
        hash(u)
    with pytest.raises(TypeError):
        Unitary(c, 1)  # an int is not a member
    with pytest.raises(TypeError):
        Unitary([H(0)])


def test_unitary_too_large_is_memory_error():
    text = (
        "Unitary : a state of 41 qubits with 2^82 stored entries needs more than 18446744073709551615 bytes of "
        "memory, but only "
    )
    with pytest.raises(MemoryError, match=re.escape(text)):
        Unitary(QCircuit() << X(40))


def test_state_system_type():
    q = StateSystemType.Q2Q1Q0
    assert q.value == 1 and int(q) == 1
    assert StateSystemType(1) == q and q == 1
    assert not hasattr(selvang, "Q2Q1Q0")
    assert "Members:\n\n  Q2Q1Q0 : If '10' is a quantum state" in StateSystemType.__doc__
    with pytest.raises(TypeError):
        q | q


# --- StateVector -------------------------------------------------------------------------

S3 = 1 / np.sqrt(3)


@pytest.mark.parametrize(
    "data, expected",
    [
        ([1, 1, 1], [S3, S3, S3, 0]),
        ([3, 4], [0.6, 0.8]),
        ([5], [1]),
        ({5: 1}, [0, 0, 0, 0, 0, 1, 0, 0]),
        ({1: 2j, 2: 0}, [0, 1j, 0, 0]),
        (np.array([1, 1j, 0], dtype=complex), [0.5**0.5, 0.5**0.5 * 1j, 0, 0]),
        (np.array([[3], [4]], dtype=complex), [0.6, 0.8]),
    ],
)
def test_state_vector_padding_and_normalisation(data, expected):
    s = StateVector(data)
    out = s.ndarray()
    assert out.dtype == np.complex128 and out.shape == (len(expected),)
    np.testing.assert_allclose(out, expected, atol=1e-15)
    assert s.dim() == len(expected) and s.is_valid()
    assert s.at(len(expected) + 10) == 0


def test_state_vector_basic_forms():
    s = StateVector()
    np.testing.assert_array_equal(s.ndarray(), [1, 0])
    assert s == StateVector(1) == StateVector([1.0 + 0.0j, 0.0 + 0.0j]) == StateVector(s)
    assert StateVector(3).dim() == 8 and StateVector(0).dim() == 1
    assert StateVector([1, 1]).purity() == pytest.approx(1.0)
    rho = StateVector([3, 4]).get_density_matrix()
    assert type(rho) is Matrix
    np.testing.assert_allclose(rho.ndarray(), [[0.36, 0.48], [0.48, 0.64]], atol=1e-15)
    assert str(s) == str(s.ndarray())
    assert (s == DensityMatrix()) is False
    with pytest.raises(TypeError):
        hash(s)


@pytest.mark.parametrize("bad", [-1, 1.5, {-1: 1}, DensityMatrix(), Matrix()])
def test_state_vector_type_errors(bad):
    with pytest.raises(TypeError):
        StateVector(bad)


def test_state_vector_refused_input():
    with pytest.raises(RuntimeError, match=re.escape("The amplitudes have norm zero; the state cannot be normalised.")):
        StateVector([0, 0, 0])
    with pytest.raises(RuntimeError, match=re.escape("No amplitudes were given")):
        StateVector([])
    with pytest.raises(RuntimeError, match=re.escape("No amplitudes were given")):
        StateVector({})
    with pytest.raises(MemoryError, match=re.escape("StateVector : a state of 64 qubits with 2^64 stored entries needs more than")):
        StateVector(64)
    with pytest.raises(MemoryError):
        StateVector({2**64 - 1: 1})


@pytest.mark.parametrize("n", [1, 2, 3, 4])
def test_state_vector_evolve_equals_u_psi(rng, n):
    c, u = build(random_spec(rng, n, 6 * n) if n > 1 else [("H", [0], 0), ("RX", [0], 0.3)], n)
    psi = random_state(rng, n)
    s = StateVector(psi)
    out = s.evolve(c)
    np.testing.assert_allclose(out.ndarray(), u @ psi, atol=1e-12)
    np.testing.assert_allclose(s.ndarray(), psi, atol=1e-15)  # evolve leaves the receiver

    res = s.update_by_evolve(c)
    np.testing.assert_allclose(s.ndarray(), u @ psi, atol=1e-12)  # the receiver changed
    assert res is not s and res == s
    res.update_by_evolve(c)  # a copy: changing it leaves the receiver
    np.testing.assert_allclose(s.ndarray(), u @ psi, atol=1e-12)


def test_state_vector_evolve_dimension_mismatch():
    s = StateVector(2)
    text = "StateVector::update_by_evolve,umatrix.dim() != dim()\numatrix.dim():2\ndim():4\n"
    with pytest.raises(RuntimeError, match=re.escape(text)):
        s.update_by_evolve(QCircuit() << X(0))
    np.testing.assert_array_equal(s.ndarray(), [1, 0, 0, 0])
    np.testing.assert_array_equal(s.evolve(QCircuit() << X(1)).ndarray(), [0, 0, 1, 0])


def controlled_x(target, controls, n):
    """X on `target` when every control is 1, as the permutation of basis indices it is."""
    idx = np.arange(2**n)
    on_all = np.all([(idx >> c) & 1 for c in controls], axis=0)
    return np.where(on_all, idx ^ (1 << target), idx)


@pytest.mark.parametrize("n", [5, 8])
def test_state_vector_evolve_of_a_walk_circuit_equals_the_dense_product(rng, n):
    # A coined walk on a cycle of 2^(n-1) positions: H on the coin (qubit n-1), then the
    # position register incremented when the coin is 1 (multi-controlled X cascade) and
    # decremented when it is 0, after random gates. The reference applies each step to the
    # vectors: dense matrices for the gates, index permutations for the controlled X.
    c, u = build(random_spec(rng, n, 3 * n), n)
    psi = random_state(rng, n)
    want = [u @ psi, u[:, 0]]

    def step(gate, op):
        c << gate
        for k, v in enumerate(want):
            if op.ndim == 1:  # permutation: amplitude of index i goes to op[i]
                moved = np.empty_like(v)
                moved[op] = v
                want[k] = moved
            else:
                want[k] = op @ v

    coin = n - 1
    for _ in range(3):
        step(H(coin), on(coin, MH, n))
        for k in range(n - 2, -1, -1):  # +1 when the coin is 1
            step(X(k).control([coin] + list(range(k))), controlled_x(k, [coin] + list(range(k)), n))
        step(X(coin), on(coin, MX, n))
        for k in range(n - 1):  # the increment's inverse when the coin was 0
            step(X(k).control([coin] + list(range(k))), controlled_x(k, [coin] + list(range(k)), n))
        step(X(coin), on(coin, MX, n))
    np.testing.assert_allclose(StateVector(psi).evolve(c).ndarray(), want[0], atol=1e-12)
    np.testing.assert_allclose(StateVector(n).evolve(c).ndarray(), want[1], atol=1e-12)


@pytest.mark.parametrize("qubit, unitary_dim", [(40, "2199023255552"), (62, "9223372036854775808"), (63, "2^64"),
                                                (64, "2^65"), (2**64 - 1, "2^18446744073709551616")])
def test_state_vector_evolve_by_a_circuit_beyond_the_state_names_both_dimensions(qubit, unitary_dim):
    # The circuit's dimension follows from its highest qubit; no unitary is built to find it.
    s = StateVector(2)
    text = f"StateVector::update_by_evolve,umatrix.dim() != dim()\numatrix.dim():{unitary_dim}\ndim():4\n"
    with pytest.raises(RuntimeError, match=re.escape(text)):
        s.update_by_evolve(QCircuit() << H(qubit))
    with pytest.raises(RuntimeError, match=re.escape(text)):
        s.evolve(QCircuit() << H(0) << X(qubit))
    np.testing.assert_array_equal(s.ndarray(), [1, 0, 0, 0])


# --- DensityMatrix -----------------------------------------------------------------------

INVALID = "\nError:\n\t<Code Pos> DensityMatrix  DensityMatrix::DensityMatrix\n\t<Problem> The density matrix is invalid\n"


@pytest.mark.parametrize(
    "rows, valid",
    [
        ([[1, 0], [0, 0]], True),
        ([[0.5, 0], [0, 0.5]], True),
        ([[1, 5], [0, 0]], True),  # Hermiticity is not tested
        ([[1 + 1e-9, 0], [0, -1e-9]], True),  # rounding-sized negative eigenvalue
        ([[1 + 1e-7, 0], [0, -1e-7]], False),
        ([[1.5, 0], [0, -0.5]], False),
        ([[2, 0], [0, 0]], False),
        ([], False),
    ],
)
def test_density_matrix_validity(rows, valid):
    for data in (rows, np.array(rows, dtype=complex).reshape(len(rows), len(rows))):
        if valid:
            assert DensityMatrix(data).is_valid()
        else:
            with pytest.raises(RuntimeError, match=re.escape(INVALID)):
                DensityMatrix(data)


def test_density_matrix_random_pure_states_are_valid(rng):
    for n in (1, 2, 3):
        for _ in range(5):
            psi = random_state(rng, n)
            assert DensityMatrix(np.outer(psi, psi.conj())).is_valid()


def test_density_matrix_forms():
    d = DensityMatrix()
    assert d.dim() == 2 and d.at(0, 0) == 1 and d.at(1, 1) == 0 and d.at(9, 9) == 0
    assert d.purity() == 1
    assert d == DensityMatrix(1) == DensityMatrix(d)
    assert DensityMatrix(2).dim() == 4
    padded = DensityMatrix([[1], [0, 0, 0]])
    assert padded.dim() == 4 and padded.at(0, 0) == 1
    from_sv = DensityMatrix(StateVector([1, 1]))
    np.testing.assert_allclose(from_sv.ndarray(), np.full((2, 2), 0.5), atol=1e-15)
    assert DensityMatrix([[0.5, 0], [0, 0.5]]).purity() == pytest.approx(0.5)
    assert str(d) == str(d.ndarray())
    assert (d == StateVector()) is False
    with pytest.raises(TypeError):
        hash(d)


@pytest.mark.parametrize("bad", [-1, 1.0, Matrix()])
def test_density_matrix_type_errors(bad):
    with pytest.raises(TypeError):
        DensityMatrix(bad)


def test_density_matrix_too_large():
    with pytest.raises(MemoryError, match=re.escape("DensityMatrix : a state of 32 qubits with 2^64 stored entries needs more than")):
        DensityMatrix(32)
    with pytest.raises(MemoryError):
        DensityMatrix(2**64 - 1)


def test_density_matrix_to_statevector(rng):
    out = DensityMatrix([[1, 0], [0, 0]]).to_statevector()
    assert len(out) == 2 and abs(out[0]) == pytest.approx(1) and out[1] == 0
    assert DensityMatrix([[0.5, 0], [0, 0.5]]).to_statevector() == []
    text = "\nError:\n\t<Code Pos> DensityMatrix DensityMatrix::to_statevector\n\t<Problem> Not a valid density matrix (non-hermitian).\n"
    with pytest.raises(RuntimeError, match=re.escape(text)):
        DensityMatrix([[1, 1], [0, 0]]).to_statevector()
    psi = random_state(rng, 2)
    back = np.array(DensityMatrix(np.outer(psi, psi.conj())).to_statevector())
    assert abs(np.vdot(psi, back)) == pytest.approx(1, abs=1e-10)


@pytest.mark.parametrize("n", [1, 2, 3])
def test_density_matrix_evolve_equals_u_rho_udagger(rng, n):
    c, u = build(random_spec(rng, n, 6 * n) if n > 1 else [("H", [0], 0), ("T", [0], 0)], n)
    a, b = random_state(rng, n), random_state(rng, n)
    rho = 0.3 * np.outer(a, a.conj()) + 0.7 * np.outer(b, b.conj())
    d = DensityMatrix(rho)
    out = d.evolve(c)
    np.testing.assert_allclose(out.ndarray(), u @ rho @ u.conj().T, atol=1e-12)
    np.testing.assert_allclose(d.ndarray(), rho, atol=1e-15)

    res = d.update_by_evolve(c)
    np.testing.assert_allclose(d.ndarray(), u @ rho @ u.conj().T, atol=1e-12)
    assert res is not d and res == d
    res.update_by_evolve(c)
    assert res != d


# Short circuits run gate by gate over the matrix; long ones (more gates than twice the
# dimension) through the unitary and two products. Both equal U rho U^dagger, also for a
# valid matrix that is not Hermitian.
@pytest.mark.parametrize("n, count", [(2, 30), (4, 12), (6, 40)])
def test_density_matrix_evolve_short_and_long_circuits(rng, n, count):
    c, u = build(random_spec(rng, n, count), n)
    states = [random_state(rng, n) for _ in range(3)]
    rho = sum(w * np.outer(a, a.conj()) for w, a in zip((0.5, 0.3, 0.2), states))
    np.testing.assert_allclose(DensityMatrix(rho).evolve(c).ndarray(), u @ rho @ u.conj().T, atol=1e-12)


def test_density_matrix_evolve_of_a_non_hermitian_matrix():
    rho = np.array([[1, 5], [0, 0]], dtype=complex)  # trace 1, eigenvalues 1 and 0: valid
    for spec in ([("H", [0], 0), ("T", [0], 0)], [("RX", [0], 0.3)] * 5):
        c, u = build(spec, 1)
        np.testing.assert_allclose(DensityMatrix(rho).evolve(c).ndarray(), u @ rho @ u.conj().T, atol=1e-12)


def test_density_matrix_evolve_dimension_mismatch():
    d = DensityMatrix(2)
    text = (
        "Error.\n\t<Code Pos> MatrixInterface matrix_multply_on_left\n"
        "\t<Request> col_total() == other.row_total() \n\t<Problem>Here,col_total() != other.row_total()\n"
    )
    with pytest.raises(RuntimeError, match=re.escape(text)):
        d.update_by_evolve(QCircuit() << X(0))
    assert d == DensityMatrix(2)
    np.testing.assert_array_equal(DensityMatrix().evolve(QCircuit() << X(0)).ndarray(), [[0, 0], [0, 1]])


def test_state_fidelity_takes_lists_not_state_objects():
    # The module functions take plain lists; state objects match no overload.
    assert selvang.state_fidelity(list(StateVector([1, 1]).ndarray()), [2**-0.5, 2**-0.5]) == pytest.approx(1.0)
    with pytest.raises(TypeError):
        selvang.state_fidelity(StateVector(), StateVector())
    with pytest.raises(TypeError):
        selvang.state_fidelity(DensityMatrix(), [1, 0])
