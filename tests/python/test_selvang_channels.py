"""selvang channels: the five representations against NumPy textbook definitions, every
conversion route, evolution, the Kraus list rules and the Python protocol of the classes."""
import functools
import itertools
import re

import numpy as np
import pytest

from pyzorvath import selvang
from pyzorvath.selvang import Chi, Choi, Kraus, Matrix, PTM, QuantumChannel, SuperOp

KRAUS_DIM_ERROR = (
    "\nError: \t<Code Pos> Kraus Kraus::push_back\n"
    "\t<Requestment> Dim of input should be same with existing Kraus.\n"
    "\t<Problem> Dim of input is different from existing Kraus.\n"
)
NOT_QUBIT_CHANNEL = "\nError: \t<Code Pos> : QuantumChannel to_pauli()\n\t<Problem>:Not an n-qubit channel.\n"
NOT_CP = (
    "\nError: \t<Code Pos> Kraus Kraus::Kraus\n"
    "\t<Requestment> The Choi matrix should be positive semidefinite (a completely positive channel).\n"
    "\t<Problem> The Choi matrix has an eigenvalue below -1e-4.\n"
)

PAULI = [
    np.eye(2, dtype=complex),
    np.array([[0, 1], [1, 0]], dtype=complex),
    np.array([[0, -1j], [1j, 0]], dtype=complex),
    np.array([[1, 0], [0, -1]], dtype=complex),
]


def pauli_string(p, q):
    """Pauli string of index p: base-4 digits, most significant first and leftmost."""
    out = np.eye(1, dtype=complex)
    for k in reversed(range(q)):
        out = np.kron(out, PAULI[(p >> (2 * k)) & 3])
    return out


def apply(ks, rho):
    return sum(k @ rho @ k.conj().T for k in ks)


def vec(a):
    return a.reshape(-1, order="F")


def choi_ref(ks):
    return sum(np.outer(vec(k), vec(k).conj()) for k in ks)


def superop_ref(ks):
    return sum(np.kron(k.conj(), k) for k in ks)


def ptm_ref(ks, q):
    d = 2**q
    return np.array(
        [[np.trace(pauli_string(i, q) @ apply(ks, pauli_string(j, q))) / d for j in range(d * d)] for i in range(d * d)]
    )


def chi_ref(ks, q):
    """K = (1/d) sum_m a_m P_m with a_m = tr(P_m K); Chi = (1/d) sum a a^dagger."""
    d = 2**q
    out = np.zeros((d * d, d * d), dtype=complex)
    for k in ks:
        a = np.array([np.trace(pauli_string(m, q) @ k) for m in range(d * d)])
        out += np.outer(a, a.conj()) / d
    return out


def random_unitary(rng, d):
    z = rng.normal(size=(d, d)) + 1j * rng.normal(size=(d, d))
    q, r = np.linalg.qr(z)
    return q * (np.diag(r) / np.abs(np.diag(r)))


def amplitude_damping(g=0.3):
    return [np.array([[1, 0], [0, np.sqrt(1 - g)]], dtype=complex), np.array([[0, np.sqrt(g)], [0, 0]], dtype=complex)]


def depolarising(p=0.2):
    return [np.sqrt(1 - 3 * p / 4) * PAULI[0]] + [np.sqrt(p / 4) * P for P in PAULI[1:]]


def two_qubit_unitary():
    return [random_unitary(np.random.default_rng(5), 4)]


def isometry_channel():
    v = random_unitary(np.random.default_rng(9), 6)[:, :2]
    return [v[0:2], v[2:4], v[4:6]]


CHANNELS = {
    "amplitude_damping": (amplitude_damping, 1),
    "depolarising": (depolarising, 1),
    "two_qubit_unitary": (two_qubit_unitary, 2),
    "isometry": (isometry_channel, 1),
}
CLASSES = [Kraus, Choi, SuperOp, Chi, PTM]


@functools.lru_cache(maxsize=None)
def references(name):
    make, q = CHANNELS[name]
    ks = make()
    return ks, q, {Choi: choi_ref(ks), SuperOp: superop_ref(ks), Chi: chi_ref(ks, q), PTM: ptm_ref(ks, q)}


def matrix_of(channel):
    """The representation matrix; a Kraus is compared through its Choi matrix."""
    return Choi(channel).ndarray() if isinstance(channel, Kraus) else channel.ndarray()


@pytest.mark.parametrize("name", CHANNELS)
def test_forms_match_textbook_definitions(name):
    ks, q, refs = references(name)
    k = Kraus(ks)
    d = ks[0].shape[0]
    for cls, ref in refs.items():
        got = cls(k)
        out = got.ndarray()
        assert out.dtype == np.complex128 and out.shape == ref.shape
        np.testing.assert_allclose(out, ref, atol=1e-10, err_msg=cls.__name__)
        assert (got.get_input_dim(), got.get_output_dim()) == (d, d)
        assert str(got) == str(out)


@pytest.mark.parametrize("name", CHANNELS)
def test_all_twenty_conversion_routes_agree(name):
    ks, _, refs = references(name)
    refs = {**refs, Kraus: refs[Choi]}
    k = Kraus(ks)
    sources = {cls: (k if cls is Kraus else cls(k)) for cls in CLASSES}
    routes = list(itertools.permutations(CLASSES, 2))
    assert len(routes) == 20
    for src, dst in routes:
        np.testing.assert_allclose(
            matrix_of(dst(sources[src])), refs[dst], atol=1e-9, err_msg=f"{src.__name__} -> {dst.__name__}"
        )


@pytest.mark.parametrize("name", CHANNELS)
def test_kraus_from_choi_round_trips(name):
    ks, _, refs = references(name)
    choi = Choi(Kraus(ks))
    back = Kraus(choi)
    ops = [m.ndarray() for m in back.left()]
    assert back.right() == []
    assert len(ops) == np.linalg.matrix_rank(refs[Choi], tol=1e-4)
    # Orthogonal operators (Hilbert-Schmidt), even where eigenvalues repeat (depolarising).
    gram = np.array([[np.trace(a.conj().T @ b) for b in ops] for a in ops])
    np.testing.assert_allclose(gram - np.diag(np.diag(gram)), 0, atol=1e-10)
    np.testing.assert_allclose(choi_ref(ops), refs[Choi], atol=1e-10)
    assert Choi(back) == choi


@pytest.mark.parametrize("name", CHANNELS)
def test_evolution_through_every_form_is_the_operator_sum(name, rng):
    ks, q, _ = references(name)
    d = 2**q
    a = rng.normal(size=(d, d)) + 1j * rng.normal(size=(d, d))
    rho = a @ a.conj().T
    rho /= np.trace(rho)
    psi = rng.normal(size=d) + 1j * rng.normal(size=d)
    psi /= np.linalg.norm(psi)
    dm = selvang.DensityMatrix(rho)
    sv = selvang.StateVector(psi)
    k = Kraus(ks)
    for channel in [k, Choi(k), SuperOp(k), Chi(k), PTM(k)]:
        out = channel.evolve(dm)
        assert type(out) is selvang.DensityMatrix
        np.testing.assert_allclose(out.ndarray(), apply(ks, rho), atol=1e-10, err_msg=type(channel).__name__)
        from_vector = channel.evolve(sv)
        assert type(from_vector) is selvang.DensityMatrix
        np.testing.assert_allclose(from_vector.ndarray(), apply(ks, np.outer(psi, psi.conj())), atol=1e-10)
    np.testing.assert_array_equal(dm.ndarray(), rho)


def test_evolution_dimension_error():
    x = Kraus(PAULI[1])
    two = selvang.DensityMatrix(np.diag([1, 0, 0, 0]).astype(complex))
    text = (
        "\nError: \t<Code Pos> Choi Choi::evolve\n"
        "\t<Requestment>The count of state's qbits should be same with Choi's input dim.\n"
        "\t<Problem> Here, they are different..\n"
    )
    with pytest.raises(RuntimeError, match=re.escape(text)):
        Choi(x).evolve(two)
    with pytest.raises(RuntimeError, match=re.escape("<Code Pos> Kraus Kraus::evolve")):
        Kraus().evolve(selvang.StateVector([1, 0]))


# --- Kraus construction and list rules ----------------------------------------------------


def test_single_array_reaches_the_one_operator_form():
    for arr in [np.eye(2, dtype=complex), np.eye(2)]:
        k = Kraus(arr)
        assert [m.ndarray().shape for m in k.left()] == [(2, 2)]
        assert (k.get_input_dim(), k.get_output_dim()) == (2, 2)
    # The list forms refuse a bare array outright.
    with pytest.raises(TypeError):
        Kraus(left=np.eye(2, dtype=complex))
    with pytest.raises(TypeError):
        Kraus(np.eye(2, dtype=complex), np.eye(2, dtype=complex))


def test_constructors_and_equality():
    k = Kraus([np.eye(2, dtype=complex)])
    assert len(k.left()) == 1 and k.right() == []
    assert (k.get_input_dim(), k.get_output_dim()) == (2, 2)
    m = Matrix(PAULI[2])
    assert Kraus(m) == Kraus([m])
    assert Kraus([PAULI[1], PAULI[3]]) == Kraus([Matrix(PAULI[1]), Matrix(PAULI[3])])
    assert Kraus([PAULI[1]], [PAULI[3]]).right()[0] == Matrix(PAULI[3])
    # A right list of another length is ignored.
    assert Kraus([PAULI[1]], [PAULI[3], PAULI[2]]).right() == []
    assert Kraus(Kraus([PAULI[1]], [PAULI[3]])) == Kraus([PAULI[1]], [PAULI[3]])
    assert Kraus() != Kraus(PAULI[1])
    with pytest.raises(TypeError):
        Kraus([Matrix(PAULI[1]), PAULI[2]])  # mixed list


@pytest.mark.parametrize(
    "args",
    [
        ([np.eye(2, dtype=complex), np.eye(4, dtype=complex)],),
        ([PAULI[1], PAULI[3]], [PAULI[1], np.eye(4, dtype=complex)]),
        ([Matrix(PAULI[1])], [Matrix(np.ones((2, 3), dtype=complex))]),
    ],
)
def test_lists_of_mixed_shapes_are_refused(args):
    with pytest.raises(RuntimeError, match=re.escape(KRAUS_DIM_ERROR)):
        Kraus(*args)


def test_push_back_append_clear():
    k = Kraus()
    k.left_push_back(np.ones((2, 4), dtype=complex))
    assert (k.get_output_dim(), k.get_input_dim()) == (2, 4)
    with pytest.raises(RuntimeError, match=re.escape(KRAUS_DIM_ERROR)):
        k.left_push_back(np.eye(3, dtype=complex))
    with pytest.raises(RuntimeError, match=re.escape(KRAUS_DIM_ERROR)):
        k.right_push_back(Matrix(np.eye(4, dtype=complex)))
    assert len(k.left()) == 1 and k.right() == []
    k.right_push_back(Matrix(np.zeros((2, 4), dtype=complex)))
    assert len(k.left()) == 1 and len(k.right()) == 1

    assert k.append(k) is True
    assert (len(k.left()), len(k.right())) == (2, 2)
    empty = Kraus()
    with pytest.raises(RuntimeError, match=re.escape(KRAUS_DIM_ERROR)):
        empty.append(k)
    assert empty.left() == []
    with pytest.raises(TypeError):
        k.append(Choi(Kraus(PAULI[0])))

    snapshot = k.left()
    snapshot.append(Matrix(PAULI[0]))
    assert len(k.left()) == 2

    assert k.clear() is None
    assert (k.get_output_dim(), k.get_input_dim()) == (0, 0)
    assert k.left() == [] and k.right() == []
    k.left_push_back(Matrix(np.eye(3, dtype=complex)))
    assert k.get_input_dim() == 3


def test_kraus_text():
    assert str(Kraus()) == "[Kraus:\n[Kraus_left:\n]\n[Kraus_right:\n]\n]\n"
    assert str(Kraus(np.ones((1, 1), dtype=complex))) == (
        "[Kraus:\n[Kraus_left:\n[ [1+0j]\n] \n]\n[Kraus_right:\n]\n]\n"
    )


# --- Conversions outside the plain case --------------------------------------------------


def test_not_completely_positive_choi_is_refused():
    # The transpose map: Choi matrix = swap (eigenvalue -1).
    units = [np.eye(2, dtype=complex)[:, [j]] @ np.eye(2, dtype=complex)[[i], :] for i in range(2) for j in range(2)]
    transpose = Choi(Kraus(units, [u.T for u in units]))
    np.testing.assert_allclose(transpose.ndarray(), np.eye(4)[[0, 2, 1, 3]])
    for form in [transpose, SuperOp(transpose), PTM(transpose), Chi(transpose)]:
        with pytest.raises(RuntimeError, match=re.escape(NOT_CP)):
            Kraus(form)


def test_non_hermitian_choi_gives_left_and_right_lists():
    k = Kraus([PAULI[1]], [PAULI[3]])
    back = Kraus(Choi(k))
    assert (len(back.left()), len(back.right())) == (4, 4)
    np.testing.assert_allclose(Choi(back).ndarray(), np.outer(vec(PAULI[1]), vec(PAULI[3]).conj()), atol=1e-12)


def test_channels_that_are_not_qubit_channels():
    k = Kraus(np.ones((2, 4), dtype=complex))
    assert Choi(k).ndarray().shape == (8, 8)
    assert SuperOp(k).ndarray().shape == (4, 16)
    for cls in (PTM, Chi):
        with pytest.raises(RuntimeError, match=re.escape(NOT_QUBIT_CHANNEL)):
            cls(k)


# --- Python protocol ---------------------------------------------------------------------


def test_class_protocol():
    k = Kraus([np.eye(2, dtype=complex)])
    with pytest.raises(TypeError):
        QuantumChannel()
    for cls in CLASSES:
        assert not issubclass(cls, QuantumChannel)
        assert cls.__hash__ is None
        assert hasattr(cls, "_pybind11_conduit_v1_")
    chi = Chi(k)
    assert Chi(chi) == chi
    assert (Chi(k) == Choi(k)) is False
    assert Choi(k) != SuperOp(k)
    p = PTM(k)
    assert p.__eq__(state=PTM(k)) is True
    assert p.__eq__(other=PTM(k)) is NotImplemented
    with pytest.raises(TypeError):
        Choi(Matrix(np.eye(4, dtype=complex)))
    with pytest.raises(TypeError):
        Choi(np.eye(4, dtype=complex))
    init_doc = Chi.__init__.__doc__
    assert [line.split("(")[0] for line in init_doc.splitlines() if re.match(r"\d\. __init__", line)] == [
        f"{i}. __init__" for i in range(1, 6)
    ]
    assert "Construct a Chi representation from a Choi object." in init_doc
    assert Kraus.__doc__.startswith("\nKraus-operator representation of a quantum channel.")
    assert QuantumChannel.__doc__.startswith("\nBase type for quantum-channel representations.")
