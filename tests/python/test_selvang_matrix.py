"""selvang.Matrix: NumPy round trips, text form, operations against NumPy, Python protocol."""
import re
import subprocess
import sys

import numpy as np
import pytest

from pyzorvath import selvang
from pyzorvath.selvang import Matrix


def random_complex(rng, shape):
    return rng.normal(size=shape) + 1j * rng.normal(size=shape)


SHAPES = [(1, 1), (2, 2), (2, 3), (5, 1), (1, 4), (8, 8)]


@pytest.mark.parametrize("shape", SHAPES)
def test_round_trip_and_operations_match_numpy(rng, shape):
    a = random_complex(rng, shape)
    m = Matrix(a)
    out = m.ndarray()
    assert out.dtype == np.complex128 and out.shape == shape
    assert out.flags.c_contiguous and out.flags.owndata
    np.testing.assert_array_equal(out, a)
    assert (m.row_total(), m.col_total()) == shape
    assert m.at(shape[0] - 1, shape[1] - 1) == a[-1, -1]

    np.testing.assert_allclose(m.transpose().ndarray(), a.T, atol=1e-14)
    np.testing.assert_allclose(m.hermitian_conjugate().ndarray(), a.conj().T, atol=1e-14)
    assert m.T() == m.transpose()
    assert m.adjoint() == m.hermitian_conjugate()
    norm = m.L2()
    assert isinstance(norm, complex) and norm.imag == 0.0
    assert norm.real == pytest.approx(np.linalg.norm(a, 2), rel=1e-12)


@pytest.mark.parametrize(
    "make",
    [
        lambda a: np.asfortranarray(a),
        lambda a: np.ascontiguousarray(np.repeat(a, 2, axis=1))[:, ::2],  # strided view
        lambda a: a.T.copy().T,
    ],
    ids=["fortran", "strided", "transposed-view"],
)
def test_memory_layout_does_not_matter(rng, make):
    a = random_complex(rng, (3, 4))
    np.testing.assert_array_equal(Matrix(make(a)).ndarray(), a)


def test_returned_array_is_a_fresh_copy(rng):
    a = random_complex(rng, (2, 3))
    m = Matrix(a)
    first = m.ndarray()
    first[:] = 0
    np.testing.assert_array_equal(m.ndarray(), a)
    a[0, 0] = 99  # the argument is not referenced after the call either
    assert m.at(0, 0) != 99


def test_one_dimensional_input_is_a_column(rng):
    v = random_complex(rng, 3)
    m = Matrix(v)
    assert (m.row_total(), m.col_total()) == (3, 1)
    np.testing.assert_array_equal(m.ndarray(), v.reshape(3, 1))


@pytest.mark.parametrize(
    "args",
    [(np.zeros((2, 2, 2), dtype=complex),), (np.zeros((2, 2, 2)),), (1, 2), ("text",), ([[1, "x"]],)],
    ids=["3d-complex", "3d-float", "two-ints", "str", "uncastable"],
)
def test_unconvertible_arguments_raise_type_error(args):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        Matrix(*args)


def test_implicit_conversions_in_second_pass():
    eye = Matrix(np.eye(2, dtype=complex))
    assert Matrix(np.eye(2)) == eye
    assert Matrix([[1, 0], [0, 1]]) == eye


@pytest.mark.parametrize("shape", [(0, 0), (2, 2), (3, 1), (2, 5)])
def test_str_is_numpy_text_of_the_array(rng, shape):
    m = Matrix(random_complex(rng, shape))
    assert str(m) == str(m.ndarray())
    with np.printoptions(precision=2, suppress=True):  # the options in force at call time
        assert str(m) == str(m.ndarray())
    assert str(Matrix()) == str(np.zeros((0, 0), dtype=complex))


def test_empty_matrices():
    empty = Matrix()
    assert (empty.row_total(), empty.col_total()) == (0, 0)
    assert empty.ndarray().shape == (0, 0)
    from_array = Matrix(np.zeros((0, 0), dtype=complex))
    assert (from_array.row_total(), from_array.col_total()) == (0, 0)
    assert not (empty == from_array)  # GENERAL against IDENTITY
    assert empty.L2() == 0j


def test_at_reads_zero_outside_and_rejects_negative_or_float():
    m = Matrix(np.array([[1, 2j], [3, 4]], dtype=complex))
    assert m.at(0, 1) == 2j
    assert m.at(5, 7) == 0j
    assert m.at(rowIdx=1, colIdx=0) == 3
    for bad in [(-1, 0), (0.0, 0)]:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            m.at(*bad)


def test_is_hermitian():
    assert Matrix(np.eye(2, dtype=complex)).is_hermitian()
    assert Matrix(np.array([[1, 1j], [-1j, 2]])).is_hermitian()
    assert not Matrix(np.array([[1j, 0], [0, 1]])).is_hermitian()
    assert not Matrix(np.ones((2, 3), dtype=complex)).is_hermitian()


@pytest.mark.parametrize(
    "base, delta, equal",
    [
        (np.full((2, 2), 0.5 + 0j), 1e-5, True),
        (np.full((2, 2), 0.5 + 0j), 1e-5j, True),
        (np.full((2, 2), 0.5 + 0j), 1e-3, False),
        (np.zeros((2, 2), dtype=complex), 0.99e-4, True),
        (np.zeros((2, 2), dtype=complex), 1e-4, False),
        (np.eye(2, dtype=complex), 1e-5, False),  # IDENTITY against SQUARE
    ],
)
def test_equality_tolerance_and_tags(base, delta, equal):
    other = base.copy()
    other[1, 0] += delta
    assert (Matrix(base) == Matrix(other)) is equal
    assert (Matrix(base) != Matrix(other)) is not equal


def test_python_protocol():
    m = Matrix()
    assert (m == 0) is False
    assert (m != "x") is True
    with pytest.raises(TypeError, match="unhashable"):
        hash(m)
    assert Matrix.__hash__ is None
    assert hasattr(Matrix, "_pybind11_conduit_v1_")
    with pytest.raises(AttributeError):
        m.extra = 1


def test_docstrings():
    first_line = lambda f: f.__doc__.split("\n")[1]
    assert first_line(Matrix) == "Complex matrix container used by quantum information classes."
    assert Matrix.ndarray.__doc__.startswith(
        "ndarray(self: pyzorvath.selvang.Matrix) -> numpy.ndarray[numpy.complex128]\n\n\nReturn the internal data"
    )
    init = Matrix.__init__.__doc__
    assert "1. __init__(self: pyzorvath.selvang.Matrix) -> None\n\n\nConstruct an empty Matrix with no data." in init
    assert "data: numpy.ndarray[numpy.complex128[m, n]]" in init
    assert "Construct a Matrix from a 2D complex array." in init
    assert "Return the L2 norm of the matrix." in Matrix.L2.__doc__
    assert Matrix.__str__.__doc__.strip().endswith("-> str")


def test_selvang_imported_alone_takes_circuits():
    # A fresh interpreter: importing selvang alone loads pyzorvath.core with the package, so the
    # calls that take a circuit work at once; what is not a circuit is still refused.
    code = (
        "import sys\n"
        "import pyzorvath.selvang as s\n"
        "core = sys.modules['pyzorvath.core']\n"
        "assert s.Matrix(s.Matrix().ndarray()).row_total() == 0\n"
        "try:\n"
        "    s.Unitary(object())\n"
        "except TypeError:\n"
        "    pass\n"
        "else:\n"
        "    raise AssertionError('Unitary accepted a non-circuit')\n"
        "c = core.QCircuit()\n"
        "c << core.X(0)\n"
        "assert abs(s.Unitary(c).ndarray()[1, 0] - 1) < 1e-12\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, timeout=120)


def test_module_doc_and_order():
    assert selvang.__doc__.split("\n")[1] == "Quantum information analysis, states, operations, and channels."
    assert selvang.__doc__.endswith("\n    ")
