"""Default thread count against one thread, on a machine that other programs keep busy.

Usage: python bench/bench_shared_machine.py [--busy K] [--seconds S] [--repeat R]

With --busy K the script itself keeps K processors busy (K spinning child processes, ended
after at most S seconds, default 120) while it measures; without it, it measures under
whatever load the machine has. Each workload runs in a child process with OMP_NUM_THREADS
unset (the library's default) and with OMP_NUM_THREADS=1; the goal is default/one-thread
at most 1/0.6 (the default never slower than 0.6x the one-thread speed). The two settings
alternate (--rounds child processes each); medians of medians. The load
(uptime) is printed with the figures.

Workloads: adjoint gradients of an 18-qubit hardware-efficient ansatz with 4 layers on a
transverse-field Ising chain; a 20-qubit random circuit; 1,000 shots of a 10-qubit circuit
with a depolarising error on every gate.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

CHILD = r"""
import json, statistics, sys, time
import numpy as np
import pyzorvath.core as core
from pyzorvath.core import CNOT, CPUQVM, CZ, H, NoiseModel, QCircuit, QProg, RX, RY, RZ, T, measure
from pyzorvath.hamiltonian import Hamiltonian
from pyzorvath.marlek import DiffMethod, Marlek

work, repeat = sys.argv[1], int(sys.argv[2])

def random_circuit(n, depth, seed):
    rng = np.random.default_rng(seed)
    c = QCircuit()
    for _ in range(depth):
        for q in range(n):
            k = rng.integers(5); a = float(rng.uniform(-3, 3))
            c << [H(q), T(q), RX(q, a), RY(q, a), RZ(q, a)][k]
        perm = rng.permutation(n)
        for i in range(0, n - 1, 2):
            a, b = int(perm[i]), int(perm[i + 1])
            c << (CNOT(a, b) if rng.integers(2) else CZ(a, b))
    return c

if work == "adjoint":
    n, layers = 18, 4
    vqc = Marlek(); vqc.set_Param([layers, n, 2])
    for l in range(layers):
        for q in range(n):
            vqc << core.RY(q, vqc.Param([l, q, 0])); vqc << core.RZ(q, vqc.Param([l, q, 1]))
        for q in range(n - 1):
            vqc << CNOT(q, q + 1)
    terms = {f"X{q}": 0.7 for q in range(n)}; terms.update({f"Z{q} Z{q+1}": 1.0 for q in range(n - 1)})
    ham = Hamiltonian(terms)
    values = np.random.default_rng(7).uniform(-3, 3, 2 * n * layers)
    fn = lambda: vqc.get_gradients_and_expectation(values, ham, DiffMethod.ADJOINT_DIFF)
elif work == "random":
    prog = QProg() << random_circuit(20, 30, 20)
    qvm = CPUQVM()
    fn = lambda: qvm.run(prog, 1)
else:
    n, p = 10, 0.01
    prog = QProg() << random_circuit(n, 10, 5)
    for q in range(n):
        prog << measure(q, q)
    m = NoiseModel()
    for g in ("H", "T", "RX", "RY", "RZ"):
        m.add_pauli_error(g, {"I": 1 - p, "X": p / 3, "Y": p / 3, "Z": p / 3})
    for g in ("CNOT", "CZ"):
        m.add_pauli_error(g, {a + b: (1 - p if a + b == "II" else p / 15) for a in "IXYZ" for b in "IXYZ"})
    qvm = CPUQVM()
    fn = lambda: qvm.run(prog, 1000, m)
fn()
times = []
for _ in range(repeat):
    t0 = time.perf_counter(); fn(); times.append(time.perf_counter() - t0)
print(json.dumps(statistics.median(times)))
"""


def measure(work, threads, repeat):
    env = dict(os.environ)
    env.pop("OMP_NUM_THREADS", None)
    if threads:
        env["OMP_NUM_THREADS"] = str(threads)
    out = subprocess.run([sys.executable, "-c", CHILD, work, str(repeat)], env=env, capture_output=True, text=True,
                         timeout=600, check=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--busy", type=int, default=0, help="processors to keep busy while measuring")
    p.add_argument("--seconds", type=int, default=120, help="upper bound on the busy processes' life")
    p.add_argument("--repeat", type=int, default=5, help="timed runs per child process")
    p.add_argument("--rounds", type=int, default=3, help="alternating child processes per setting")
    args = p.parse_args()
    # Each busy process ends by itself after --seconds, and is ended at exit anyway.
    spin = f"import time\nend = time.monotonic() + {args.seconds}\nwhile time.monotonic() < end: pass"
    spinners = [subprocess.Popen([sys.executable, "-c", spin], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                for _ in range(args.busy)]
    try:
        time.sleep(1 if spinners else 0)
        load = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
        print(f"# busy processes started by this script: {args.busy} (timeout {args.seconds} s); {load}")
        print("| work | default threads | one thread | default / one thread (goal <= 1.67) |")
        print("|---|---|---|---|")
        for work, label in [("adjoint", "adjoint gradients, 18 qubits, 4 layers"),
                            ("random", "random circuit, 20 qubits"), ("noisy", "noisy shots, 10 qubits, 1,000 shots")]:
            # Alternate the two settings, so that both see the same changes of load.
            d, o = [], []
            for _ in range(args.rounds):
                d.append(measure(work, 0, args.repeat))
                o.append(measure(work, 1, args.repeat))
            t_default, t_one = statistics.median(d), statistics.median(o)
            print(f"| {label} | {t_default * 1e3:.1f} ms | {t_one * 1e3:.1f} ms | {t_default / t_one:.2f} |", flush=True)
        load = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
        print(f"# after: {load}")
    finally:
        for s in spinners:
            s.kill()
            s.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
