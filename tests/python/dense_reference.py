"""Dense references from textbook definitions: state vectors and density matrices over n
qubits, qubit 0 the least significant bit of the basis index."""
import math

import numpy as np


def operator_on(n, matrix, qubits):
    """The 2^n x 2^n operator of `matrix` acting on `qubits` (bit j of the matrix index is
    qubits[j]), identity elsewhere."""
    k = len(qubits)
    dim = 2**n
    full = np.zeros((dim, dim), dtype=complex)
    matrix = np.asarray(matrix, dtype=complex)
    for col in range(dim):
        sub_col = sum(((col >> q) & 1) << j for j, q in enumerate(qubits))
        rest = col
        for q in qubits:
            rest &= ~(1 << q)
        for sub_row in range(2**k):
            row = rest | sum(((sub_row >> j) & 1) << q for j, q in enumerate(qubits))
            full[row, col] += matrix[sub_row, sub_col]
    return full


def gate_operator(n, gate):
    """The gate's own unitary over all n qubits: its matrix(True) is over controls and
    targets in ascending index order, the lowest qubit least significant."""
    qubits = sorted(gate.qubits())
    return operator_on(n, np.array(gate.matrix(True)), qubits)


def apply_gate(state, gate, n):
    """A state vector after the gate, by tensor contraction (fit for 18 qubits)."""
    qubits = sorted(gate.qubits())
    k = len(qubits)
    m = np.array(gate.matrix(True)).reshape((2,) * (2 * k))
    psi = state.reshape((2,) * n)
    # Tensor axis a of psi is qubit n-1-a; matrix input axis k+i is qubit qubits[k-1-i].
    axes = [n - 1 - qubits[k - 1 - i] for i in range(k)]
    out = np.tensordot(m, psi, axes=(list(range(k, 2 * k)), axes))
    return np.moveaxis(out, list(range(k)), axes).reshape(-1)


class DensityMatrix:
    """Exact mixed state of n qubits, starting in |0...0><0...0|."""

    def __init__(self, n):
        self.n = n
        self.rho = np.zeros((2**n, 2**n), dtype=complex)
        self.rho[0, 0] = 1

    def unitary(self, u):
        self.rho = u @ self.rho @ u.conj().T
        return self

    def gate(self, gate):
        return self.unitary(gate_operator(self.n, gate))

    def kraus(self, ops, qubits):
        full = [operator_on(self.n, k, qubits) for k in ops]
        self.rho = sum(k @ self.rho @ k.conj().T for k in full)
        return self

    def pauli(self, table, qubits):
        """A Pauli channel: {'IX': p, ...}, letter i on qubits[i]."""
        letters = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]),
                   "Z": np.diag([1, -1])}
        out = np.zeros_like(self.rho)
        for word, p in table.items():
            u = np.eye(2**self.n, dtype=complex)
            for letter, q in zip(word, qubits):
                u = operator_on(self.n, letters[letter], [q]) @ u
            out += p * (u @ self.rho @ u.conj().T)
        self.rho = out
        return self

    def probabilities(self):
        return np.real(np.diag(self.rho))


def key_probabilities(probs, qubits):
    """Register-key probabilities when qubit q is measured into classical bit q for every
    listed qubit: keys put the highest classical bit first."""
    out = {}
    for index, p in enumerate(probs):
        key = "".join(str((index >> q) & 1) for q in sorted(qubits, reverse=True))
        out[key] = out.get(key, 0.0) + p
    return out


def expect_counts_follow(counts, dist, shots):
    """Sampled counts against exact key probabilities: only possible keys, each count within
    5 sigma of its binomial mean."""
    assert sum(counts.values()) == shots
    assert set(counts) <= {k for k, p in dist.items() if p > 0}, (counts, dist)
    for key, p in dist.items():
        sigma = math.sqrt(shots * p * (1 - p))
        assert abs(counts.get(key, 0) - shots * p) <= 5 * sigma + 1, (key, counts, dist)
