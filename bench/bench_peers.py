"""This project against the simulators a user would pick instead, side by side.

Usage: python bench/bench_peers.py [--quick] [--threads N] [--repeat R] [--only WORD[,WORD]]

Every workload is built once, run by this project and by each peer that offers it, with the
same thread count (default 8) in the same process, and printed as medians with the ratio
project/peer (below 1: this project is faster). Values are compared first (amplitudes,
gradients and matrices within 1e-6, counts within a statistical bound); a peer whose values
differ is reported as "differs" and not timed. A peer that is not installed or fails is
"n/a". The machine load (uptime) is printed with the table.

Peers and their precision: Qiskit Aer (complex128, precision="double", max_parallel_threads),
Qulacs (complex128, OMP_NUM_THREADS), PennyLane Lightning (lightning.qubit, complex128,
OMP_NUM_THREADS), qsim through qsimcirq (complex64 only, cpu_threads), qiskit.quantum_info
(complex128 NumPy, one thread for most operations). `make bench-peers` installs them.
"""
import argparse
import math
import os
import statistics
import subprocess
import sys
import textwrap
import time


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--quick", action="store_true", help="small sizes only (a few minutes)")
    p.add_argument("--threads", type=int, default=8)
    p.add_argument("--repeat", type=int, default=3, help="timed runs per entry (median)")
    p.add_argument("--only", default="", help="comma-separated workload name fragments")
    return p.parse_args()


ARGS = parse_args()
# Before any simulator is loaded: OpenMP reads its thread count once.
os.environ["OMP_NUM_THREADS"] = str(ARGS.threads)
os.environ["RAYON_NUM_THREADS"] = str(ARGS.threads)  # Qiskit's Rust passes (SabreSwap trials)

import numpy as np  # noqa: E402

from pyzorvath.core import CNOT, CPUQVM, CZ, H, NoiseModel, QCircuit, QProg, RX, RY, RZ, T, X, Z, measure  # noqa: E402
from pyzorvath.hamiltonian import Hamiltonian  # noqa: E402
from pyzorvath.marlek import DiffMethod, Marlek  # noqa: E402
from pyzorvath.core import RY as VRY  # noqa: E402,F401  (variational forms share the names)

NA = "n/a"


def peer(name):
    """Imports a peer module, or None."""
    try:
        return __import__(name, fromlist=["_"])
    except Exception:  # noqa: BLE001 - any failure means the peer is unavailable
        return None


def timed(fn, repeat=ARGS.repeat):
    t0 = time.perf_counter()
    fn()  # warm-up (and the value the check used)
    first = time.perf_counter() - t0
    if first > 10.0:  # a very slow entry is timed once: its warm-up run
        return first
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


# ------------------------------------------------------------------ circuits
def random_circuit(n, depth, seed):
    """Layers of random one-qubit gates (H, T, RX, RY, RZ) on every qubit, then CNOT or CZ on
    a random pairing. Returns a list of (name, qubits, angle)."""
    rng = np.random.default_rng(seed)
    gates = []
    for _ in range(depth):
        for q in range(n):
            kind = ["H", "T", "RX", "RY", "RZ"][rng.integers(5)]
            gates.append((kind, (q,), float(rng.uniform(-np.pi, np.pi))))
        perm = rng.permutation(n)
        for i in range(0, n - 1, 2):
            gates.append(("CNOT" if rng.integers(2) else "CZ", (int(perm[i]), int(perm[i + 1])), 0.0))
    return gates


OURS = {"H": lambda q, a: H(q[0]), "T": lambda q, a: T(q[0]), "RX": lambda q, a: RX(q[0], a),
        "RY": lambda q, a: RY(q[0], a), "RZ": lambda q, a: RZ(q[0], a),
        "CNOT": lambda q, a: CNOT(q[0], q[1]), "CZ": lambda q, a: CZ(q[0], q[1]), "X": lambda q, a: X(q[0]),
        # Z on the last listed qubit, controlled by the others
        "MCZ": lambda q, a: Z(q[-1]).control(list(q[:-1]))}


def our_circuit(gates):
    c = QCircuit()
    for name, q, a in gates:
        c << OURS[name](q, a)
    return c


def qiskit_circuit(gates, n, measure_all=False):
    from qiskit import QuantumCircuit
    qc = QuantumCircuit(n)
    for name, q, a in gates:
        {"H": lambda: qc.h(q[0]), "T": lambda: qc.t(q[0]), "RX": lambda: qc.rx(a, q[0]),
         "RY": lambda: qc.ry(a, q[0]), "RZ": lambda: qc.rz(a, q[0]),
         "CNOT": lambda: qc.cx(q[0], q[1]), "CZ": lambda: qc.cz(q[0], q[1]), "X": lambda: qc.x(q[0]),
         "MCZ": lambda: qc.mcp(math.pi, list(q[:-1]), q[-1])}[name]()
    if measure_all:
        qc.measure_all()
    return qc


def qulacs_circuit(gates, n):
    import qulacs
    from qulacs import gate as qg
    c = qulacs.QuantumCircuit(n)

    def mcz(q):
        g = qg.to_matrix_gate(qg.Z(q[-1]))
        for c in q[:-1]:
            g.add_control_qubit(c, 1)
        return g

    for name, q, a in gates:
        # Qulacs rotations are exp(+i a P / 2): the opposite sign.
        c.add_gate({"H": lambda: qg.H(q[0]), "T": lambda: qg.T(q[0]), "RX": lambda: qg.RX(q[0], -a),
                    "RY": lambda: qg.RY(q[0], -a), "RZ": lambda: qg.RZ(q[0], -a),
                    "CNOT": lambda: qg.CNOT(q[0], q[1]), "CZ": lambda: qg.CZ(q[0], q[1]),
                    "X": lambda: qg.X(q[0]), "MCZ": lambda: mcz(q)}[name]())
    return c


def cirq_circuit(gates, n):
    import cirq
    qs = cirq.LineQubit.range(n)
    ops = []
    for name, q, a in gates:
        ops.append({"H": lambda: cirq.H(qs[q[0]]), "T": lambda: cirq.T(qs[q[0]]),
                    "RX": lambda: cirq.rx(a)(qs[q[0]]), "RY": lambda: cirq.ry(a)(qs[q[0]]),
                    "RZ": lambda: cirq.rz(a)(qs[q[0]]), "CNOT": lambda: cirq.CNOT(qs[q[0]], qs[q[1]]),
                    "CZ": lambda: cirq.CZ(qs[q[0]], qs[q[1]])}[name]())
    return cirq.Circuit(ops), qs


def pennylane_ops(gates, qml, n):
    """PennyLane's wire 0 is the most significant bit of a state index: qubit q is wire n-1-q."""
    for name, q, a in gates:
        w = [n - 1 - x for x in q]
        {"H": lambda: qml.Hadamard(w[0]), "T": lambda: qml.T(w[0]), "RX": lambda: qml.RX(a, w[0]),
         "RY": lambda: qml.RY(a, w[0]), "RZ": lambda: qml.RZ(a, w[0]),
         "CNOT": lambda: qml.CNOT([w[0], w[1]]), "CZ": lambda: qml.CZ([w[0], w[1]])}[name]()


def same_state(a, b, tol=1e-6):
    """Equal up to a global phase (qsim and Qulacs keep the gates' own phases; RZ differs)."""
    a = np.asarray(a, complex)
    b = np.asarray(b, complex)
    k = int(np.argmax(np.abs(a)))
    if abs(b[k]) < 1e-12:
        return False
    phase = (a[k] / abs(a[k])) / (b[k] / abs(b[k]))
    return float(np.max(np.abs(a - phase * b))) <= tol


# ------------------------------------------------------------------ workloads
def aer_and_qulacs(gates, n, ref, peers, shots=None):
    """Times Aer and Qulacs on `gates` from |0...0> into `peers`. Without `shots`: the state,
    once each peer's state equals `ref` (not checked when ref is None); with `shots`: that many
    samples of every qubit."""
    aer = peer("qiskit_aer")
    if aer:
        try:
            from qiskit import transpile
            qc = qiskit_circuit(gates, n, measure_all=shots is not None)
            if shots is None:
                qc.save_statevector()
            sim = aer.AerSimulator(method="statevector", precision="double", max_parallel_threads=ARGS.threads)
            tqc = transpile(qc, sim, optimization_level=0)
            run = lambda: sim.run(tqc, shots=shots or 1).result()  # noqa: E731
            if shots is None:
                st = np.asarray(run().get_statevector())
                peers["Aer"] = timed(run) if ref is None or same_state(ref, st) else "differs"
            else:
                peers["Aer"] = timed(run)
        except Exception as e:  # noqa: BLE001
            peers["Aer"] = f"{NA} ({type(e).__name__})"
    qulacs = peer("qulacs")
    if qulacs:
        try:
            c = qulacs_circuit(gates, n)
            state = qulacs.QuantumState(n)

            def run():
                state.set_zero_state()
                c.update_quantum_state(state)
                return None if shots is None else state.sampling(shots)

            if shots is None:
                run()
                peers["Qulacs"] = timed(run) if ref is None or same_state(ref, state.get_vector()) else "differs"
            else:
                peers["Qulacs"] = timed(run)
        except Exception as e:  # noqa: BLE001
            peers["Qulacs"] = f"{NA} ({type(e).__name__})"


def random_circuit_rows():
    sizes = [(20, 30)] if ARGS.quick else [(20, 30), (24, 30), (26, 30)]
    rows = []
    for n, depth in sizes:
        gates = random_circuit(n, depth, seed=n)
        prog = QProg() << our_circuit(gates)
        qvm = CPUQVM()

        def ours():
            qvm.run(prog, 1)

        ours()
        ref = np.asarray(qvm.final_state(), complex) if n <= 24 else None
        t_ours = timed(ours)
        peers = {}

        aer_and_qulacs(gates, n, ref, peers)
        qml = peer("pennylane")
        if qml:
            try:
                dev = qml.device("lightning.qubit", wires=n)

                @qml.qnode(dev)
                def circ():
                    pennylane_ops(gates, qml, n)
                    return qml.state()

                st = circ()
                peers["Lightning"] = timed(circ) if ref is None or same_state(ref, st) else "differs"
            except Exception as e:  # noqa: BLE001
                peers["Lightning"] = f"{NA} ({type(e).__name__})"
        qsimcirq = peer("qsimcirq")
        if qsimcirq:
            try:
                c, qs = cirq_circuit(gates, n)
                sim = qsimcirq.QSimSimulator(qsimcirq.QSimOptions(cpu_threads=ARGS.threads))
                run = lambda: sim.simulate(c, qubit_order=list(reversed(qs)))  # noqa: E731
                st = run().final_state_vector
                # complex64: compared at 1e-4
                peers["qsim (c64)"] = timed(run) if ref is None or same_state(ref, st, 1e-4) else "differs"
            except Exception as e:  # noqa: BLE001
                peers["qsim (c64)"] = f"{NA} ({type(e).__name__})"
        rows.append((f"random circuit {n} qubits, {len(gates)} gates", t_ours, peers))
    return rows


def rz_rx_cnot(n, count, rng):
    """`count` random RZ, RX and CNOT gates on n qubits."""
    gates = []
    for _ in range(count):
        kind = int(rng.integers(3))
        a, b = (int(x) for x in rng.choice(n, 2, replace=False))
        if kind == 2:
            gates.append(("CNOT", (a, b), 0.0))
        else:
            gates.append((("RZ", "RX")[kind], (a,), float(rng.uniform(-np.pi, np.pi))))
    return gates


def with_wide(gates, n, count, width, rng):
    """The gates with `count` controlled Z gates on `width` random qubits spread evenly."""
    out, every = [], len(gates) // (count + 1)
    for i, g in enumerate(gates):
        if count and i and i % every == 0 and i // every <= count:
            out.append(("MCZ", tuple(int(x) for x in rng.choice(n, width, replace=False)), 0.0))
        out.append(g)
    return out


def grover_gates(n, iterations, marked):
    """H on every qubit, then per iteration the oracle of `marked` (X where its bit is 0,
    controlled Z over every qubit, X again) and the diffusion (H, X, controlled Z, X, H)."""
    every = tuple(range(n))
    flips = [("X", (q,), 0.0) for q in range(n) if not (marked >> q) & 1]
    gates = [("H", (q,), 0.0) for q in range(n)]
    for _ in range(iterations):
        gates += flips + [("MCZ", every, 0.0)] + flips
        gates += [("H", (q,), 0.0) for q in range(n)] + [("X", (q,), 0.0) for q in range(n)]
        gates += [("MCZ", every, 0.0)]
        gates += [("X", (q,), 0.0) for q in range(n)] + [("H", (q,), 0.0) for q in range(n)]
    return gates


def wide_gate_rows():
    """Long programs with a few gates on many qubits (controlled Z on 6 to all qubits), which
    the runs split at, against Aer and Qulacs on the same gates."""
    rng = np.random.default_rng(39)
    plain20 = rz_rx_cnot(20, 1000, rng)
    cases = [("20 qubits, 1000 random RZ/RX/CNOT", 20, plain20),
             ("the same with one 6-qubit controlled Z", 20, with_wide(plain20, 20, 1, 6, rng)),
             ("22 qubits, 2000 random RZ/RX/CNOT and five 8-qubit controlled Z", 22,
              with_wide(rz_rx_cnot(22, 2000, rng), 22, 5, 8, rng)),
             ("Grover, 20 qubits, 10 iterations, controlled Z over every qubit", 20,
              grover_gates(20, 10, int(rng.integers(2**20))))]
    rows = []
    for label, n, gates in cases:
        prog = QProg() << our_circuit(gates)
        qvm = CPUQVM()

        def ours():
            qvm.run(prog, 1)

        ours()
        ref = np.asarray(qvm.final_state(), complex)
        t_ours = timed(ours)
        peers = {}
        aer_and_qulacs(gates, n, ref, peers)
        rows.append((f"{label} ({len(gates)} gates)", t_ours, peers))
    return rows


def hea_gates(n, layers, values):
    """RY and RZ on every qubit, then a CNOT chain; per layer."""
    gates, k = [], 0
    for _ in range(layers):
        for q in range(n):
            gates.append(("RY", (q,), values[k]))
            gates.append(("RZ", (q,), values[k + 1]))
            k += 2
        for q in range(n - 1):
            gates.append(("CNOT", (q, q + 1), 0.0))
    return gates


def ising_terms(n, h=0.7):
    terms = {f"X{q}": h for q in range(n)}
    terms.update({f"Z{q} Z{q + 1}": 1.0 for q in range(n - 1)})
    return terms


def adjoint_rows():
    sizes = [(12, 2), (16, 4)] if ARGS.quick else [(12, 2), (16, 4), (20, 4), (20, 8)]
    rows = []
    from pyzorvath.core import RY as _RY  # noqa: F401
    import pyzorvath.core as core
    for n, layers in sizes:
        rng = np.random.default_rng(7)
        values = rng.uniform(-3, 3, size=2 * n * layers)
        vqc = Marlek()
        vqc.set_Param([layers, n, 2])
        for layer in range(layers):
            for q in range(n):
                vqc << core.RY(q, vqc.Param([layer, q, 0]))
                vqc << core.RZ(q, vqc.Param([layer, q, 1]))
            for q in range(n - 1):
                vqc << CNOT(q, q + 1)
        terms = ising_terms(n)
        ham = Hamiltonian(terms)

        def ours():
            r = vqc.get_gradients_and_expectation(values, ham, DiffMethod.ADJOINT_DIFF)
            return r.expectation_val(), np.array(r.gradients())

        e0, g0 = ours()
        t_ours = timed(ours)
        peers = {}
        qulacs = peer("qulacs")
        if qulacs:
            try:
                from qulacs import Observable, ParametricQuantumCircuit
                c = ParametricQuantumCircuit(n)
                for name, q, a in hea_gates(n, layers, values):
                    if name == "RY":
                        c.add_parametric_RY_gate(q[0], -a)
                    elif name == "RZ":
                        c.add_parametric_RZ_gate(q[0], -a)
                    else:
                        c.add_CNOT_gate(q[0], q[1])
                obs = Observable(n)
                for label, coef in terms.items():
                    obs.add_operator(coef, label.replace("Z", "Z ").replace("X", "X ").replace("  ", " "))

                def run():
                    g = np.array(c.backprop(obs))
                    st = qulacs.QuantumState(n)
                    c.update_quantum_state(st)
                    return obs.get_expectation_value(st), -g

                e1, g1 = run()
                ok = abs(e1 - e0) < 1e-6 and np.max(np.abs(g1 - g0)) < 1e-6
                peers["Qulacs"] = timed(run) if ok else "differs"
            except Exception as e:  # noqa: BLE001
                peers["Qulacs"] = f"{NA} ({type(e).__name__}: {e})"
        qml = peer("pennylane")
        if qml:
            try:
                pnp = qml.numpy
                dev = qml.device("lightning.qubit", wires=n)
                H_pl = qml.Hamiltonian(list(terms.values()), [
                    qml.prod(*[getattr(qml, {"X": "PauliX", "Z": "PauliZ"}[t[0]])(int(t[1:])) for t in lab.split()])
                    for lab in terms])

                @qml.qnode(dev, diff_method="adjoint")
                def energy(w):
                    k = 0
                    for _ in range(layers):
                        for q in range(n):
                            qml.RY(w[k], q)
                            qml.RZ(w[k + 1], q)
                            k += 2
                        for q in range(n - 1):
                            qml.CNOT([q, q + 1])
                    return qml.expval(H_pl)

                w = pnp.array(values, requires_grad=True)

                def run():
                    return float(energy(w)), np.array(qml.grad(energy)(w))

                e1, g1 = run()
                ok = abs(e1 - e0) < 1e-6 and np.max(np.abs(g1 - g0)) < 1e-6
                peers["Lightning"] = timed(run) if ok else "differs"
            except Exception as e:  # noqa: BLE001
                peers["Lightning"] = f"{NA} ({type(e).__name__}: {e})"
        rows.append((f"adjoint gradients {n} qubits, {layers} layers (+expectation)", t_ours, peers))
    return rows


def sampling_rows():
    n, shots = (16, 10000) if ARGS.quick else (20, 10000)
    gates = random_circuit(n, 10, seed=3)
    prog = QProg() << our_circuit(gates)
    for q in range(n):
        prog << measure(q, q)
    qvm = CPUQVM()
    ours = lambda: qvm.run(prog, shots)  # noqa: E731
    t_ours = timed(ours)
    peers = {}
    aer_and_qulacs(gates, n, None, peers, shots=shots)
    qsimcirq = peer("qsimcirq")
    if qsimcirq:
        try:
            import cirq
            c, qs = cirq_circuit(gates, n)
            c.append(cirq.measure(*qs, key="m"))
            sim = qsimcirq.QSimSimulator(qsimcirq.QSimOptions(cpu_threads=ARGS.threads))
            peers["qsim (c64)"] = timed(lambda: sim.run(c, repetitions=shots))
        except Exception as e:  # noqa: BLE001
            peers["qsim (c64)"] = f"{NA} ({type(e).__name__})"
    return [(f"{shots} shots of a {n}-qubit circuit", t_ours, peers)]


def noisy_rows():
    n, shots, p = 10, 1000, 0.01
    gates = random_circuit(n, 10, seed=5)
    prog = QProg() << our_circuit(gates)
    for q in range(n):
        prog << measure(q, q)
    model = NoiseModel()
    one = {"I": 1 - p, "X": p / 3, "Y": p / 3, "Z": p / 3}
    two = {a + b: (1 - p if a + b == "II" else p / 15) for a in "IXYZ" for b in "IXYZ"}
    for g in ("H", "T", "RX", "RY", "RZ"):
        model.add_pauli_error(g, one)
    for g in ("CNOT", "CZ"):
        model.add_pauli_error(g, two)
    qvm = CPUQVM()

    def ours():
        qvm.run(prog, shots, model)
        return qvm.result_counts()

    counts_ours = ours()
    t_ours = timed(ours)
    peers = {}
    aer = peer("qiskit_aer")
    if aer:
        try:
            from qiskit import transpile
            from qiskit_aer.noise import NoiseModel as AerNoise, depolarizing_error
            nm = AerNoise()
            nm.add_all_qubit_quantum_error(depolarizing_error(4 * p / 3, 1), ["h", "t", "rx", "ry", "rz"])
            nm.add_all_qubit_quantum_error(depolarizing_error(16 * p / 15, 2), ["cx", "cz"])
            sim = aer.AerSimulator(method="statevector", precision="double", noise_model=nm,
                                   max_parallel_threads=ARGS.threads)
            tqc = transpile(qiskit_circuit(gates, n, measure_all=True), sim, optimization_level=0)
            run = lambda: sim.run(tqc, shots=shots).result().get_counts()  # noqa: E731
            counts_aer = {k.replace(" ", ""): v for k, v in run().items()}

            # Same distribution: every qubit's frequency of 1 agrees within 5 standard
            # deviations of the difference of two samples.
            def ones(counts, q):
                return sum(c for k, c in counts.items() if k[n - 1 - q] == "1") / shots

            worst = 0.0
            for q in range(n):
                a, b = ones(counts_ours, q), ones(counts_aer, q)
                p_mid = (a + b) / 2
                sigma = math.sqrt(max(2 * p_mid * (1 - p_mid) / shots, 1e-12))
                worst = max(worst, abs(a - b) / sigma)
            peers["Aer"] = timed(run) if worst <= 5 else f"differs ({worst:.1f} sigma)"
        except Exception as e:  # noqa: BLE001
            peers["Aer"] = f"{NA} ({type(e).__name__}: {e})"
    return [(f"noisy shots: {n} qubits, {shots} shots, depolarising on every gate", t_ours, peers)]


def qi_rows():
    """The quantum-information workloads of bench/qi_workloads.py against qiskit.quantum_info
    and Aer's unitary and density-matrix simulators."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    try:
        import qi_workloads as w
    except Exception as e:  # noqa: BLE001
        return [("quantum information", None, {"all": f"{NA} ({type(e).__name__})"})]
    qi = peer("qiskit.quantum_info")
    aer = peer("qiskit_aer")
    rows = []

    def check_and_time(name, ours_value, fn, value_of, peers, tol=1e-6):
        try:
            v = value_of(fn())
            ok = np.allclose(np.asarray(v), np.asarray(ours_value), atol=tol, rtol=0)
            peers[name] = timed(fn) if ok else "differs"
        except Exception as e:  # noqa: BLE001
            peers[name] = f"{NA} ({type(e).__name__})"

    for n in ((8, 10) if ARGS.quick else (8, 10, 12)):
        circuit, gates = w.brickwork(n)
        ours = w.make_unitary(n)
        U = np.asarray(ours().ndarray())
        t_ours = timed(ours)
        peers = {}
        if qi:
            qc = qiskit_circuit(gates, n)
            check_and_time("Operator", U, lambda: qi.Operator(qc), lambda op: op.data, peers)
        if aer:
            qc = qiskit_circuit(gates, n)
            qc.save_unitary()
            sim = aer.AerSimulator(method="unitary", precision="double", max_parallel_threads=ARGS.threads)
            check_and_time("Aer unitary", U, lambda: sim.run(qc).result(), lambda r: r.get_unitary(), peers)
        rows.append((f"unitary of a {n}-qubit circuit ({len(gates)} gates)", t_ours, peers))

    for n in ((8,) if ARGS.quick else (8, 9)):
        ours = w.make_fidelity(n)
        f = ours()
        t_ours = timed(ours)
        peers = {}
        if qi:
            r1 = qi.DensityMatrix(w.random_density(n, seed=w.SEED))
            r2 = qi.DensityMatrix(w.random_density(n, seed=w.SEED + 1))
            check_and_time("quantum_info", f, lambda: qi.state_fidelity(r1, r2), lambda x: x, peers)
        rows.append((f"state_fidelity of two {n}-qubit density matrices", t_ours, peers))

    for n in ((8,) if ARGS.quick else (8, 10)):
        circuit, gates = w.brickwork(n)
        rho0 = w.random_density(n)
        dm = w.selvang.DensityMatrix(rho0)
        ours = lambda: dm.evolve(circuit)  # noqa: E731
        R = np.asarray(ours().ndarray())
        t_ours = timed(ours)
        peers = {}
        if qi:
            qc = qiskit_circuit(gates, n)
            d0 = qi.DensityMatrix(rho0)
            check_and_time("quantum_info", R, lambda: d0.evolve(qc), lambda d: d.data, peers)
        if aer:
            qc = qiskit_circuit(gates, n)
            qc.save_density_matrix()
            from qiskit import QuantumCircuit
            full = QuantumCircuit(n)
            full.set_density_matrix(qi.DensityMatrix(rho0))
            full = full.compose(qc)
            sim = aer.AerSimulator(method="density_matrix", precision="double", max_parallel_threads=ARGS.threads)
            check_and_time("Aer density matrix", R, lambda: sim.run(full).result(),
                           lambda r: np.asarray(r.data()["density_matrix"]), peers)
        rows.append((f"density-matrix evolution, {n} qubits ({len(gates)} gates)", t_ours, peers))

    n = 3
    ours = w.make_channel_conversions(n)
    out = ours()
    t_ours = timed(ours)
    peers = {}
    if qi:
        k = qi.Kraus(w.random_kraus(n))

        def conv():
            res = []
            for cls in (qi.Choi, qi.SuperOp, qi.Chi, qi.PTM):
                rep = cls(k)
                res.append(rep)
                res.append(qi.Kraus(rep))
            return res

        # The superoperators are compared (the other forms differ by convention).
        check_and_time("quantum_info", np.asarray(out[2].ndarray()), conv, lambda r: r[2].data, peers)
    rows.append((f"channel conversions on {n} qubits (Kraus -> Choi, SuperOp, Chi, PTM and back)", t_ours, peers))
    return rows


def qi_state_rows():
    """Density matrices of 5 to 12 qubits against qiskit.quantum_info: |0...0><0...0| by qubit
    count, and a full-rank density matrix from an array, validated."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    try:
        import qi_workloads as w
    except Exception as e:  # noqa: BLE001
        return [("density matrices", None, {"all": f"{NA} ({type(e).__name__})"})]
    qi = peer("qiskit.quantum_info")
    sizes = (5, 8, 10) if ARGS.quick else w.STATE_SIZES
    rows = []

    def compare(ours_value, fn, value_of):
        try:
            ok = np.allclose(np.asarray(value_of(fn())), np.asarray(ours_value), atol=1e-6, rtol=0)
            return {"quantum_info": timed(fn) if ok else "differs"}
        except Exception as e:  # noqa: BLE001
            return {"quantum_info": f"{NA} ({type(e).__name__})"}

    for n in sizes:
        ours = w.make_density_by_qubits(n)
        value = np.asarray(ours().ndarray())
        t_ours = timed(ours)
        peers = compare(value, lambda: qi.DensityMatrix.from_label("0" * n), lambda d: d.data) if qi else {}
        rows.append((f"DensityMatrix({n}) by qubit count", t_ours, peers))
    for n in sizes:
        ours = w.make_density_validation(n)
        assert ours()
        t_ours = timed(ours)
        rho = w.random_density(n)
        peers = compare(True, lambda: qi.DensityMatrix(rho).is_valid(), lambda v: v) if qi else {}
        rows.append((f"{n}-qubit density matrix from an array, validated, is_valid()", t_ours, peers))
    return rows


def qi_child_time(setup, call, limit_bytes, compare_to=None, timeout=900):
    """Times `call` (after `setup`) in a child process limited to `limit_bytes` of address
    space; returns the median time, or "n/a (<error>)". With `compare_to` (an array), the
    child's result `r.data` must match it within 1e-6, else "differs"."""
    import tempfile
    here = os.path.dirname(os.path.abspath(__file__))
    path = None
    if compare_to is not None:
        with tempfile.NamedTemporaryFile(suffix=".npy", delete=False) as f:
            np.save(f, compare_to)
            path = f.name
    code = f"""
import resource, statistics, sys, time
resource.setrlimit(resource.RLIMIT_AS, ({limit_bytes}, {limit_bytes}))
sys.path.insert(0, {here!r})
import numpy as np
try:
{textwrap.indent(setup, '    ')}
    t0 = time.perf_counter(); r = {call}; first = time.perf_counter() - t0
    if {path!r} is not None and not np.allclose(np.asarray(r.data), np.load({path!r}), atol=1e-6, rtol=0):
        print("RESULT differs"); sys.exit(0)
    times = [first]
    if first < 10:
        times = []
        for _ in range({ARGS.repeat}):
            t0 = time.perf_counter(); {call}; times.append(time.perf_counter() - t0)
    print("RESULT", statistics.median(times))
except Exception as e:
    print("RESULT n/a (" + type(e).__name__ + ")")
"""
    try:
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)
        line = [l for l in out.stdout.splitlines() if l.startswith("RESULT ")]
        if not line:
            return f"{NA} (exit {out.returncode})"
        value = line[-1][len("RESULT "):]
        return float(value) if value[0].isdigit() else value
    except subprocess.TimeoutExpired:
        return f"{NA} (over {timeout} s)"
    finally:
        if path:
            os.unlink(path)


def qi_channel_rows():
    """Channels in their own forms: PTM, Chi and SuperOp of 5-6 qubit channels and Kraus
    evolution at 5-7 qubits, against qiskit.quantum_info (in a child limited to 8 GiB, since
    its evolution forms the 4^n x 4^n superoperator)."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    try:
        import qi_workloads as w
    except Exception as e:  # noqa: BLE001
        return [("quantum information channels", None, {"all": f"{NA} ({type(e).__name__})"})]
    have_qi = peer("qiskit.quantum_info") is not None
    rows = []
    for form in ("PTM", "Chi", "SuperOp"):
        for n in ((5,) if ARGS.quick else (5, 6)):
            ours = w.make_channel_form(form)(n)
            value = np.asarray(ours().ndarray())
            t_ours = timed(ours)
            peers = {}
            if have_qi:
                setup = f"import qi_workloads as w\nimport qiskit.quantum_info as qi\nk = qi.Kraus(w.random_kraus({n}))"
                peers["quantum_info"] = qi_child_time(setup, f"qi.{form}(k)", 8 << 30, value)
            rows.append((f"{form} of a {n}-qubit channel (4 Kraus operators)", t_ours, peers))
    for n in ((5,) if ARGS.quick else (5, 6, 7)):
        ours = w.make_kraus_evolve(n)
        value = np.asarray(ours().ndarray())
        t_ours = timed(ours)
        peers = {}
        if have_qi:
            setup = (f"import qi_workloads as w\nimport qiskit.quantum_info as qi\nk = qi.Kraus(w.random_kraus({n}))\n"
                     f"d = qi.DensityMatrix(w.random_density({n}))")
            peers["quantum_info"] = qi_child_time(setup, "d.evolve(k)", 8 << 30, value)
        rows.append((f"Kraus.evolve of a {n}-qubit density matrix (4 operators)", t_ours, peers))
    return rows


def qi_statevector_rows():
    """StateVector.evolve by a coined quantum walk (QFT shift, bench/qi_workloads.py) at 12-20
    qubits against qiskit.quantum_info.Statevector.evolve of the same circuit."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    try:
        import qi_workloads as w
    except Exception as e:  # noqa: BLE001
        return [("quantum information state vectors", None, {"all": f"{NA} ({type(e).__name__})"})]
    qi = peer("qiskit.quantum_info")
    rows = []
    for n in ((12,) if ARGS.quick else (12, 16, 20)):
        gates = w.walk_gates(n)
        ours = w.make_statevector_walk(n)
        value = np.asarray(ours().ndarray())
        t_ours = timed(ours)
        peers = {}
        if qi:
            try:
                from qiskit import QuantumCircuit
                qc = QuantumCircuit(n)
                for name, qs, angle in gates:
                    if name == "H":
                        qc.h(qs[0])
                    elif name == "P":
                        qc.p(angle, qs[0])
                    else:
                        qc.cp(angle, qs[0], qs[1])
                start = qi.Statevector.from_int(0, 2**n)
                fn = lambda: start.evolve(qc)  # noqa: E731
                ok = np.allclose(fn().data, value, atol=1e-6, rtol=0)
                peers["quantum_info"] = timed(fn) if ok else "differs"
            except Exception as e:  # noqa: BLE001
                peers["quantum_info"] = f"{NA} ({type(e).__name__})"
        rows.append((f"StateVector.evolve, {n}-qubit quantum walk ({len(gates)} gates)", t_ours, peers))
    return rows


def routing_rows():
    """light_sabre (bench_routing_file) against Qiskit's SabreSwap on the same circuit,
    coupling map, number of trials and threads; the SWAP counts are printed beside the times."""
    here = os.path.dirname(os.path.abspath(__file__))
    exe = os.path.join(here, "..", "build", "py", "bench", "bench_routing_file")
    if not os.path.exists(exe):
        return [("routing", None, {"SabreSwap": f"{NA} (bench_routing_file not built)"})]
    try:
        from qiskit import QuantumCircuit
        from qiskit.converters import circuit_to_dag
        from qiskit.transpiler import CouplingMap
        from qiskit.transpiler.passes import SabreSwap
    except Exception as e:  # noqa: BLE001
        return [("routing", None, {"SabreSwap": f"{NA} ({type(e).__name__})"})]
    trials = 4
    cases = [("5x5 grid", CouplingMap.from_grid(5, 5), 2000)]
    if not ARGS.quick:
        cases.append(("heavy-hex, 57 qubits", CouplingMap.from_heavy_hex(5), 2700))
    rows = []
    import tempfile
    for label, cmap, n2q in cases:
        n = cmap.size()
        edges = sorted({tuple(sorted(e)) for e in cmap.get_edges()})
        rng = np.random.default_rng(11)
        gates = []
        while sum(1 for g in gates if g[0] == "cx") < n2q:
            if rng.integers(3) == 0:
                gates.append(("h", int(rng.integers(n))))
            else:
                a, b = rng.choice(n, size=2, replace=False)
                gates.append(("cx", int(a), int(b)))
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
            for a, b in edges:
                f.write(f"edge {a} {b}\n")
            for g in gates:
                f.write(" ".join(map(str, g)) + "\n")
            path = f.name
        try:
            out = subprocess.run([exe, path, "light_sabre", str(trials), str(ARGS.repeat), str(ARGS.threads)],
                                 capture_output=True,
                                 text=True, timeout=600, check=True).stdout.split()
            t_ours, swaps_ours = float(out[1]), int(out[3])
        finally:
            os.unlink(path)
        qc = QuantumCircuit(n)
        for g in gates:
            if g[0] == "h":
                qc.h(g[1])
            else:
                qc.cx(g[1], g[2])
        dag = circuit_to_dag(qc)
        sabre = SabreSwap(cmap, heuristic="decay", seed=5, trials=trials)
        routed = sabre.run(dag)
        swaps_q = routed.count_ops().get("swap", 0)
        t_q = timed(lambda: sabre.run(dag))
        rows.append((f"routing, {label}, {n2q} CNOTs, {trials} trials (SWAPs: ours {swaps_ours}, "
                     f"SabreSwap {swaps_q})", t_ours, {"SabreSwap": t_q}))
    return rows


WORKLOADS = [("random", random_circuit_rows), ("wide", wide_gate_rows), ("adjoint", adjoint_rows), ("sampling", sampling_rows),
             ("noisy", noisy_rows), ("qi", qi_rows), ("qi_states", qi_state_rows), ("qi_channels", qi_channel_rows),
             ("qi_statevector", qi_statevector_rows), ("routing", routing_rows)]


def fmt_time(t):
    if isinstance(t, str) or t is None:
        return t or NA
    return f"{t * 1e3:.1f} ms" if t < 1 else f"{t:.2f} s"


def row_text(work, t_ours, peers):
    cells = []
    for pname, t in peers.items():
        if isinstance(t, float):
            ratio = t_ours / t if t_ours else float("nan")
            cells.append(f"{pname} {fmt_time(t)} ({ratio:.2f}x)")
        else:
            cells.append(f"{pname} {t}")
    return f"| {work} | {fmt_time(t_ours)} | {', '.join(cells) or NA} |"


def main():
    only = [w for w in ARGS.only.split(",") if w]
    load_before = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
    print(f"# threads {ARGS.threads}; medians of {ARGS.repeat}; ratio = this project / peer (below 1: faster)")
    print(f"# load before: {load_before}")
    print("# precision: this project complex128; Aer double; Qulacs complex128; Lightning complex128; "
          "qsim complex64; qiskit.quantum_info complex128\n")
    print("| work | this project | peers (time, ratio) |")
    print("|---|---|---|", flush=True)
    for name, fn in WORKLOADS:
        if only and not any(o in name for o in only):
            continue
        try:
            rows = fn()
        except Exception as e:  # noqa: BLE001
            rows = [(name, None, {"all": f"{NA} ({type(e).__name__}: {e})"})]
        for row in rows:
            print(row_text(*row), flush=True)
    load_after = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
    print(f"\n# load after: {load_after}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
