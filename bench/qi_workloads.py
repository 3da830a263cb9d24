"""Quantum-information workloads of pyzorvath.selvang, one function per workload.

Each `make_*` function builds its inputs once (seeded) and returns a callable that runs the
workload and returns its result, so that a peer comparison can check values before timing
and reuse the same inputs. `main` times them (median of repeats) and prints, for the
unitary, its peak resident memory per matrix entry (interpreter and libraries included),
measured in a child process.

    .venv/bin/python bench/qi_workloads.py            # every workload
    .venv/bin/python bench/qi_workloads.py fidelity   # only names containing "fidelity"
"""
import os
import resource
import statistics
import subprocess
import sys
import time

import numpy as np

from pyzorvath import selvang
from pyzorvath.core import CNOT, CP, H, P, QCircuit, RX, RY, RZ

SEED = 20261214


def brickwork(qubits, layers=20, seed=SEED):
    """Random brickwork: a rotation on every qubit, then CNOTs on alternating neighbour pairs.
    Returns the circuit and the gate list [(name, qubits, angle)] for peers."""
    rng = np.random.default_rng(seed)
    gates = []
    for layer in range(layers):
        for q in range(qubits):
            gates.append((("RX", "RY", "RZ")[rng.integers(3)], (q,), float(rng.uniform(-np.pi, np.pi))))
        for q in range(layer % 2, qubits - 1, 2):
            gates.append(("CNOT", (q, q + 1), None))
    factories = {"RX": RX, "RY": RY, "RZ": RZ}
    c = QCircuit()
    for name, qs, angle in gates:
        c << (CNOT(*qs) if name == "CNOT" else factories[name](qs[0], angle))
    return c, gates


def random_density(qubits, rank=None, seed=SEED):
    """A random density matrix of full rank (or the given rank) as a complex ndarray."""
    rng = np.random.default_rng(seed)
    d = 2**qubits
    a = rng.normal(size=(d, rank or d)) + 1j * rng.normal(size=(d, rank or d))
    rho = a @ a.conj().T
    return rho / np.trace(rho).real


def random_kraus(qubits, count=4, seed=SEED):
    """Kraus operators of a random channel: blocks of a random isometry."""
    rng = np.random.default_rng(seed)
    d = 2**qubits
    a = rng.normal(size=(count * d, d)) + 1j * rng.normal(size=(count * d, d))
    q, _ = np.linalg.qr(a)
    return [np.ascontiguousarray(q[k * d:(k + 1) * d]) for k in range(count)]


# --- workloads ------------------------------------------------------------------------------

def make_unitary(qubits):
    c, _ = brickwork(qubits)
    return lambda: selvang.Unitary(c)


def make_fidelity(qubits):
    rho1 = random_density(qubits, seed=SEED)
    rho2 = random_density(qubits, seed=SEED + 1)
    return lambda: selvang.state_fidelity(rho1, rho2)


def make_density_evolution(qubits):
    c, _ = brickwork(qubits)
    rho = selvang.DensityMatrix(random_density(qubits))
    return lambda: rho.evolve(c)


def make_channel_conversions(qubits):
    """Kraus -> Choi, SuperOp, Chi, PTM, and each of those back to Kraus."""
    kraus = selvang.Kraus(random_kraus(qubits))

    def run():
        out = []
        for cls in (selvang.Choi, selvang.SuperOp, selvang.Chi, selvang.PTM):
            rep = cls(kraus)
            out.append(rep)
            out.append(selvang.Kraus(rep))
        return out

    return run


def make_density_by_qubits(qubits):
    """|0...0><0...0| by qubit count."""
    return lambda: selvang.DensityMatrix(qubits)


def make_density_validation(qubits):
    """A density matrix from an array (full rank, Hermitian), validated, then is_valid()."""
    rho = random_density(qubits)
    return lambda: selvang.DensityMatrix(rho).is_valid()


STATE_SIZES = tuple(range(5, 13))


# --- channels in their own forms, and state vectors evolved by a circuit ----------------------

def make_channel_form(form):
    """`form` (Choi, SuperOp, PTM, Chi) of a random 4-operator channel, from its Kraus form."""
    def make(qubits):
        kraus = selvang.Kraus(random_kraus(qubits))
        cls = getattr(selvang, form)
        return lambda: cls(kraus)
    return make


def make_kraus_evolve(qubits):
    """A random 4-operator channel applied to a random full-rank density matrix."""
    kraus = selvang.Kraus(random_kraus(qubits))
    rho = selvang.DensityMatrix(random_density(qubits))
    return lambda: kraus.evolve(rho)


def walk_gates(qubits, steps=3):
    """A coined quantum walk on a cycle of 2^(qubits-1) positions (qubit qubits-1 the coin):
    each step a Hadamard coin, then the position shifted by +1 or -1 by the coin, the shift
    done in Fourier space (QFT without swaps, coin-controlled phases, inverse QFT). Gates as
    (name, qubits, angle) with names H, P and CP (control first)."""
    m, coin = qubits - 1, qubits - 1
    qft = []
    for j in range(m - 1, -1, -1):
        qft.append(("H", (j,), None))
        for k in range(j):
            qft.append(("CP", (k, j), np.pi / 2 ** (j - k)))
    gates = []
    for _ in range(steps):
        gates.append(("H", (coin,), None))
        gates += qft
        for j in range(m):
            theta = 2 * np.pi / 2 ** (m - j)
            gates.append(("P", (j,), -theta))
            gates.append(("CP", (coin, j), 2 * theta))
        gates += [(name, qs, None if a is None else -a) for name, qs, a in reversed(qft)]
    return gates


def walk_circuit(gates):
    c = QCircuit()
    for name, qs, angle in gates:
        c << (H(qs[0]) if name == "H" else P(qs[0], angle) if name == "P" else CP(qs[0], qs[1], angle))
    return c


def make_statevector_walk(qubits):
    c = walk_circuit(walk_gates(qubits))
    return lambda: selvang.StateVector(qubits).evolve(c)


WORKLOADS = [
    ("unitary", make_unitary, (8, 10, 12)),
    ("fidelity", make_fidelity, (8, 9, 10)),
    ("density_evolution", make_density_evolution, (8, 10)),
    ("channel_conversions", make_channel_conversions, (3,)),
    ("density_by_qubits", make_density_by_qubits, STATE_SIZES),
    ("density_validation", make_density_validation, STATE_SIZES),
    ("ptm", make_channel_form("PTM"), (5, 6)),
    ("chi", make_channel_form("Chi"), (5, 6)),
    ("superop", make_channel_form("SuperOp"), (5, 6)),
    ("kraus_evolve", make_kraus_evolve, (5, 7)),
    ("statevector_walk", make_statevector_walk, (12, 16, 20)),
]


def median_time(fn, repeats=5, budget=20.0):
    times = []
    start = time.perf_counter()
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
        if time.perf_counter() - start > budget:
            break
    return statistics.median(times), len(times)


def unitary_peak_bytes_per_entry(qubits):
    """Peak RSS of a child that builds the unitary, divided by the number of entries."""
    code = (
        "import resource, sys\n"
        "sys.path.insert(0, %r)\n"
        "import qi_workloads as w\n"
        "u = w.make_unitary(%d)()\n"
        "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024)\n"
    ) % (os.path.dirname(os.path.abspath(__file__)), qubits)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return int(out.stdout.strip()) / float(4**qubits)


def main(argv):
    pattern = argv[1] if len(argv) > 1 else ""
    print(f"# load: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} (1, 5 min); threads: "
          f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'default')}")
    print(f"# {'workload':<22} {'qubits':>6} {'median s':>10} {'runs':>5}")
    for name, make, sizes in WORKLOADS:
        if pattern not in name:
            continue
        for q in sizes:
            t, runs = median_time(make(q))
            print(f"  {name:<22} {q:>6} {t:>10.4f} {runs:>5}", flush=True)
    if pattern in "unitary_memory":
        for q in (12, 13):
            print(f"# unitary {q} qubits: peak RSS {unitary_peak_bytes_per_entry(q):.1f} bytes per entry", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
