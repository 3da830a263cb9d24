"""Junk input from Python: every bad call ends in a Python exception or a NaN, never a hang,
a crash or a valid-looking number. Calls that could hang or crash run in a child process with
a time limit; the child reports what it caught and exits normally (the interpreter survived)."""
import json
import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from pyzorvath.core import QCircuit
from pyzorvath.selvang import Kraus, Matrix, StateVector, state_fidelity

CHILD_TIMEOUT = 120  # seconds; each call below ends in well under a second when it is refused


def run_child(body, timeout=CHILD_TIMEOUT):
    """Run `body` (which sets `result`) in a fresh interpreter; return `result`.

    An exception raised by the body is caught in the child and returned as
    {"type": ..., "message": ...}; a crash, an abort or a hang fails the test here.
    """
    code = textwrap.dedent("""
        import json, math, sys
        import numpy as np
        def _caught(f):
            try:
                return {"value": repr(f())}
            except BaseException as e:
                return {"type": type(e).__name__, "message": str(e)}
    """) + textwrap.dedent(body) + "\nprint(json.dumps(result))\n"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, f"child died ({proc.returncode}):\n{proc.stderr[-2000:]}"
    return json.loads(proc.stdout.strip().splitlines()[-1])


# ------------------------------------------------------------------ continuous KL divergence
KL_REFUSED = [
    # (x_start, x_end, dx, text that the ValueError must contain)
    (0.0, 1.0, 1e-20, "would take 100000000000000000000 steps"),  # advances, but 1e20 steps
    (0.0, 2.0 ** 31, 1e-4, "would take 21474836480000 steps"),
    (0.0, 1e308, 1.0, "would take 1e+308 steps"),  # a count far past 64 bits
    (-1e308, 1e308, 1e300, "would take inf steps"),  # the width itself overflows
    (1e20, 2e20, 1e-4, "would not reach x_end"),  # x + dx == x: no progress at all
    (float("nan"), 1.0, 1e-4, "would not reach x_end"),  # NaN start: not an empty interval
    (0.0, float("nan"), 1e-4, "would not reach x_end"),
]


@pytest.mark.parametrize("x_start, x_end, dx, text", KL_REFUSED)
def test_kl_divergence_refuses_what_cannot_finish(x_start, x_end, dx, text):
    got = run_child(f"""
        from pyzorvath.selvang import KL_divergence
        calls = []
        def pdf(x):
            calls.append(x)
            return 1.0
        bounds = [float(v) for v in {[repr(x_start), repr(x_end), repr(dx)]!r}]
        result = _caught(lambda: KL_divergence(pdf, pdf, *bounds))
        result["calls"] = len(calls)
    """)
    assert got["type"] == "ValueError", got
    assert text in got["message"]
    assert got["calls"] == 0  # refused before the first callback


def test_kl_divergence_step_bound_is_not_in_the_way():
    # A fine grid over a wide interval still runs: 2e5 steps.
    from pyzorvath.selvang import KL_divergence

    def gauss(m):
        return lambda x: math.exp(-0.5 * (x - m) ** 2) / math.sqrt(2 * math.pi)

    assert KL_divergence(gauss(0.0), gauss(1.0), -10.0, 10.0, 1e-4) == pytest.approx(0.5, abs=1e-6)


# ------------------------------------------------------------------ NaN in, NaN or an error out
def test_matrix_l2_of_nan_or_inf_is_nan_or_inf_every_time():
    got = run_child("""
        from pyzorvath.selvang import Matrix
        nan = np.array([[1, 0], [np.nan, 1]], dtype=complex)
        inf = np.array([[1, 0], [np.inf, 1]], dtype=complex)
        result = {"nan": [repr(Matrix(nan).L2()) for _ in range(5)],
                  "inf": [repr(Matrix(inf).L2()) for _ in range(5)],
                  "finite": repr(Matrix(np.array([[3, 0], [0, 4]], dtype=complex)).L2())}
    """)
    assert set(got["nan"]) == {"(nan+0j)"}, got
    assert set(got["inf"]) == {"(inf+0j)"}, got
    assert got["finite"] == "(4+0j)"


def test_density_fidelity_with_nan_is_nan_not_zero():
    good = [[1, 0], [0, 0]]
    bad = [[math.nan, 0], [0, 1]]
    for a, b in ((good, bad), (bad, good), (bad, bad)):
        assert math.isnan(state_fidelity(a, b, validate=False))
        with pytest.raises(RuntimeError, match="^Error: density matrix is invalid$"):
            state_fidelity(a, b)
    inf = [[math.inf, 0], [0, 1]]
    assert math.isnan(state_fidelity(good, inf, validate=False))
    # Vectors and mixed forms carry a NaN through the arithmetic.
    assert math.isnan(state_fidelity([math.nan, 0], [1, 0], validate=False))
    assert math.isnan(state_fidelity([math.nan, 0], good, validate=False))


@pytest.mark.parametrize("qubit", [2 ** 64 - 1, 2 ** 63, 64])
def test_circuit_on_an_absurd_qubit_is_refused_not_the_empty_unitary(qubit):
    got = run_child(f"""
        from pyzorvath.core import QCircuit, H
        from pyzorvath.selvang import Unitary
        result = _caught(lambda: Unitary(QCircuit() << H({qubit})).ndarray())
    """)
    assert got.get("type") == "MemoryError", got
    assert "qubits with 2^" in got["message"] and "needs more than 18446744073709551615 bytes" in got["message"]


def test_empty_circuit_still_gives_the_one_by_one_identity():
    from pyzorvath.selvang import Unitary

    assert Unitary(QCircuit()).ndarray().tolist() == [[1]]


# ------------------------------------------------------------------ Kraus from nested lists
def test_kraus_from_a_nested_list_is_one_operator():
    a = Kraus([[1, 0], [0, 1]])
    assert a == Kraus(np.eye(2))
    assert [m.ndarray().shape for m in a.left()] == [(2, 2)]
    assert (a.get_input_dim(), a.get_output_dim()) == (2, 2)
    # A row and a column of numbers, as their arrays would be.
    assert [m.ndarray().shape for m in Kraus([[1, 0]]).left()] == [(1, 2)]
    assert Kraus([1, 0]) == Kraus(np.array([1, 0]))
    assert Kraus([[1, 0], [0, 1j]]) == Kraus(np.diag([1, 1j]))


def test_kraus_list_of_operators_stays_a_list():
    x = [[0, 1], [1, 0]]
    z = np.diag([1.0, -1.0])
    for ops in ([x, x], [np.array(x), z], [[[1, 0], [0, 1]]]):
        k = Kraus(ops)
        assert [m.ndarray().shape for m in k.left()] == [(2, 2)] * len(ops)
    assert Kraus([x], [x]).right()[0] == Matrix(np.array(x, dtype=complex))
    # A pair of plain nested lists has no (matrix, matrix) form: refused, not split into columns.
    with pytest.raises(TypeError):
        Kraus([[1, 0], [0, 1]], [[1, 0], [0, 1]])


def test_kraus_nested_list_evolves_like_the_array():
    damp = [[1, 0], [0, math.sqrt(0.7)]]
    psi = StateVector([math.sqrt(0.5), math.sqrt(0.5)])
    np.testing.assert_allclose(Kraus([damp]).evolve(psi).ndarray(), Kraus(np.array(damp)).evolve(psi).ndarray())
    np.testing.assert_allclose(Kraus(damp).evolve(psi).ndarray(), Kraus(np.array(damp)).evolve(psi).ndarray())
