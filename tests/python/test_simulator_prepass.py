"""CPUQVM runs of 11 qubits and more go through the transpiler and block fusion first; the
final state must be the one a dense NumPy reference gives, up to a global phase."""
import math

import numpy as np

from pyzorvath.core import CNOT, CPUQVM, RX, RY, RZ, H, QProg, X, measure


def apply_gate(state, gate, n):
    """Applies the gate's own matrix (qubits ascending, lowest least significant)."""
    qubits = sorted(gate.qubits())
    k = len(qubits)
    m = np.array(gate.matrix(True)).reshape((2,) * (2 * k))
    psi = state.reshape((2,) * n)
    # Tensor axis a of psi is qubit n-1-a; matrix input axis k+i is qubit qubits[k-1-i].
    axes = [n - 1 - qubits[k - 1 - i] for i in range(k)]
    out = np.tensordot(m, psi, axes=(list(range(k, 2 * k)), axes))
    return np.moveaxis(out, list(range(k)), axes).reshape(-1)


def test_large_run_matches_dense_reference(rng):
    n = 12
    gates = []
    for layer in range(3):
        for q in range(n):
            gates += [RY(q, float(rng.uniform(-3, 3))), RZ(q, float(rng.uniform(-3, 3)))]
        for q in range(layer % 2, n - 1, 2):
            gates += [CNOT(q, q + 1), CNOT(q, q + 1), CNOT(q + 1, q)]
        a, b, c, d = (int(x) for x in rng.choice(n, 4, replace=False))
        gates += [X(a).control([b, c]), RX(d, float(rng.uniform(-3, 3))).control([a, b, c]), H(d)]
    prog = QProg()
    for g in gates:
        prog << g
    prog << measure(0, 0)
    qvm = CPUQVM()
    qvm.run(prog, 1)
    got = np.array(qvm.final_state())

    want = np.zeros(2**n, dtype=complex)
    want[0] = 1
    for g in gates:
        want = apply_gate(want, g, n)
    np.testing.assert_allclose(np.abs(got) ** 2, np.abs(want) ** 2, atol=1e-10)
    assert math.isclose(abs(np.vdot(want, got)), 1.0, abs_tol=1e-9)


def test_pre_pass_runs_from_eleven_qubits():
    # CNOT, RZ(2*pi), CNOT multiplies by -1: at 11 qubits the optimiser replaces the block
    # by nothing and its global phase goes with it; at 10 qubits the gates run as given.
    signs = []
    for n in (10, 11):
        prog = QProg() << CNOT(0, 1) << RZ(1, 2 * math.pi) << CNOT(0, 1) << H(n - 1) << H(n - 1) << measure(0, 0)
        qvm = CPUQVM()
        qvm.run(prog, 1)
        signs.append(np.real(qvm.final_state()[0]))
    np.testing.assert_allclose(signs, [-1.0, 1.0], atol=1e-12)
