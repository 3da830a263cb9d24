"""Variational eigensolver for the transverse-field Ising chain.

    H = -J * sum_i Z_i Z_{i+1} - h * sum_i X_i        (open chain of N qubits)

A hardware-efficient ansatz (layers of RY rotations and a CNOT ladder) is built with
``Marlek``; Adam descends on the energy and the adjoint gradients that one call of
``get_gradients_and_expectation`` returns. The result is compared with the exact ground
energy from a dense diagonalisation in NumPy, and the energy of the final circuit is
evaluated once more through the generated circuit (``VQCResult``).
"""
import argparse
import time

import numpy as np

from pyzorvath.core import CNOT, RY
from pyzorvath.hamiltonian import Hamiltonian
from pyzorvath.marlek import DiffMethod, Marlek


def ising_terms(n, j, h):
    terms = {f"Z{i} Z{i + 1}": -j for i in range(n - 1)}
    terms.update({f"X{i}": -h for i in range(n)})
    return terms


def dense_hamiltonian(n, terms):
    """The same operator as a dense matrix; qubit 0 is the least significant bit."""
    pauli = {"X": np.array([[0.0, 1.0], [1.0, 0.0]]), "Z": np.diag([1.0, -1.0])}
    out = np.zeros((2 ** n, 2 ** n))
    for label, c in terms.items():
        ops = {int(t[1:]): pauli[t[0]] for t in label.split()}
        m = np.eye(1)
        for q in reversed(range(n)):
            m = np.kron(m, ops.get(q, np.eye(2)))
        out += c * m
    return out


def hardware_efficient_ansatz(n, layers):
    """RY on every qubit, then per layer a CNOT ladder and another RY on every qubit."""
    vqc = Marlek()
    vqc.set_Param([layers + 1, n], ["layer", "qubit"])
    for q in range(n):
        vqc << RY(q, vqc.Param([0, q]))
    for layer in range(1, layers + 1):
        for q in range(n - 1):
            vqc << CNOT(q, q + 1)
        for q in range(n):
            vqc << RY(q, vqc.Param([layer, q]))
    return vqc


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--qubits", type=int, default=8)
    parser.add_argument("--layers", type=int, default=4)
    parser.add_argument("--steps", type=int, default=300)
    parser.add_argument("--field", type=float, default=1.0, help="transverse field h (J = 1)")
    parser.add_argument("--lr", type=float, default=0.1)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--print-every", type=int, default=10, help="print every k-th optimiser step")
    args = parser.parse_args()

    n, j, h = args.qubits, 1.0, args.field
    terms = ising_terms(n, j, h)
    ham = Hamiltonian(terms)
    exact = np.linalg.eigvalsh(dense_hamiltonian(n, terms))[0]

    vqc = hardware_efficient_ansatz(n, args.layers)
    rng = np.random.default_rng(args.seed)
    theta = rng.normal(0.0, 0.1, vqc.mutable_parameter_total())
    print(f"Transverse-field Ising chain: {n} qubits, J = {j}, h = {h}")
    print(f"Ansatz: {args.layers} entangling layers, {vqc.mutable_parameter_total()} parameters, "
          f"qubits {vqc.qubits()[0]}..{vqc.qubits()[-1]}")
    print(f"Exact ground energy (dense eigvalsh): {exact:.8f}")

    # Adam
    m = np.zeros_like(theta)
    v = np.zeros_like(theta)
    b1, b2, eps = 0.9, 0.999, 1e-8
    start = time.perf_counter()
    energy = None
    for step in range(1, args.steps + 1):
        res = vqc.get_gradients_and_expectation(theta, ham, DiffMethod.ADJOINT_DIFF)
        energy, grad = res.expectation_val(), np.array(res.gradients())
        if step == 1 or step % args.print_every == 0:
            print(f"step {step:4d}  energy {energy: .8f}  error {energy - exact:.3e}  "
                  f"|grad| {np.linalg.norm(grad):.3e}")
        m = b1 * m + (1 - b1) * grad
        v = b2 * v + (1 - b2) * grad * grad
        theta = theta - args.lr * (m / (1 - b1 ** step)) / (np.sqrt(v / (1 - b2 ** step)) + eps)
    elapsed = time.perf_counter() - start

    final = vqc.get_gradients_and_expectation(theta, ham, DiffMethod.ADJOINT_DIFF).expectation_val()
    # The same energy from the concrete circuit that the parameters generate.
    generated = vqc(theta.reshape(vqc.get_Param_dims())).expval_hamiltonian(ham)[0]
    print(f"\nfinal energy        {final:.8f}  (generated circuit: {generated:.8f})")
    print(f"exact ground energy {exact:.8f}")
    print(f"relative error      {abs(final - exact) / abs(exact):.2e}")
    print(f"{args.steps} gradient steps in {elapsed:.2f} s")


if __name__ == "__main__":
    main()
