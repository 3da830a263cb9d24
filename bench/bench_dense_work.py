"""Dense quantum-information work (products and decompositions of selvang) under 1, 2 and 8
threads: two or more builds and optionally qiskit.quantum_info on the same inputs, in one run.

    python bench/bench_dense_work.py --before OLD/.venv/bin/python --after NEW/.venv/bin/python \\
        [--build label=PYTHON ...] [--peer PEER/bin/python] [--threads 1,2,8] [--work fidelity,choi]

Workloads (--work; sizes in qubits, --sizes work=6,8 to change one):
  kraus_evolve     Kraus(4 random operators).evolve(a random full-rank density matrix)
  fidelity         state_fidelity of two random full-rank density matrices
  fidelity_pure    state_fidelity of two random pure states given as density matrices
  choi             Choi(Kraus of 4 random operators)
  superop, ptm, chi   the same channel in those forms
  kraus_of_choi    Kraus(Choi(...)): the Choi matrix's eigendecomposition back to operators
  density_evolve   DensityMatrix.evolve of a random brickwork circuit (20 layers)
  density_of_vector  DensityMatrix(StateVector(n).evolve(brickwork)): psi psi^dagger
  unitary          Unitary of the brickwork circuit
  purity           DensityMatrix.purity of a random full-rank state
The peer (--peer, a Python with qiskit and numpy; OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE are
unset for it, OPENBLAS_NUM_THREADS follows the thread count) runs fidelity, fidelity_pure, choi,
superop, ptm and chi with qiskit.quantum_info.

NumPy builds the inputs in the children of the builds; its BLAS threads (as many as
OMP_NUM_THREADS unless told otherwise) keep spinning for about a tenth of a second after the
last product, which is when the first calls run, and the library counts a process's threads
that do not work for it as load, so its team shrinks meanwhile. --numpy-threads one (the
default) gives NumPy one thread in those children, so that the figures are the library's
work; --numpy-threads follow lets it follow OMP_NUM_THREADS, as a script that builds its
inputs with NumPy right before the call sees it. The peer's NumPy always follows the thread
count. --calls first times only each child's first call, made right after its inputs were
built (what a script that calls once waits for); --calls all times that first call and the
ones after it up to --repeat calls in all, and gives their sum (the time from inputs to the last
result; --budget does not cut it short, so that every build's sum covers as many calls).

Each figure is the median over --rounds child processes of the median of the timed calls in
that child (a first call untimed, then --repeat calls, fewer once they took --budget seconds;
see --calls for the other figures).
Builds alternate within a round, in the opposite order every other round, so that all of them
see the same changes of load; each thread count is one phase, with the load (uptime) printed
before and after it. A check value of every result (a fidelity, or the Frobenius norm of a
matrix) is compared across builds and the peer: a difference beyond 1e-6 is printed as
"differs". Ratios are to the first build (--before). Keep one run within a few minutes when it
runs under an exclusive lock (--work, --threads, --sizes split it).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

COMMON = r"""
import json, statistics, sys, time
import numpy as np
SEED = 20261214
work, sizes, repeat, budget = sys.argv[1], [int(s) for s in sys.argv[2].split(",")], int(sys.argv[3]), float(sys.argv[4])
calls = sys.argv[5]

def random_density(qubits, rank=None, seed=SEED):
    rng = np.random.default_rng(seed)
    d = 2**qubits
    a = rng.normal(size=(d, rank or d)) + 1j * rng.normal(size=(d, rank or d))
    rho = a @ a.conj().T
    return rho / np.trace(rho).real

def random_kraus(qubits, count=4, seed=SEED):
    rng = np.random.default_rng(seed)
    d = 2**qubits
    a = rng.normal(size=(count * d, d)) + 1j * rng.normal(size=(count * d, d))
    q, _ = np.linalg.qr(a)
    return [np.ascontiguousarray(q[k * d:(k + 1) * d]) for k in range(count)]

def brickwork(qubits, layers=20, seed=SEED):
    rng = np.random.default_rng(seed)
    gates = []
    for layer in range(layers):
        for q in range(qubits):
            gates.append((("RX", "RY", "RZ")[rng.integers(3)], (q,), float(rng.uniform(-np.pi, np.pi))))
        for q in range(layer % 2, qubits - 1, 2):
            gates.append(("CNOT", (q, q + 1), None))
    return gates

def check(x):
    if isinstance(x, float):
        return x
    return float(np.linalg.norm(np.asarray(x)))

def main(make):
    out = {}
    for n in sizes:
        fn, value = make(n)
        t0 = time.perf_counter(); got = fn(); first = time.perf_counter() - t0
        times = [first]
        # A sum covers the same calls in every build (a budget would give a faster build more).
        while calls == "all" and len(times) < repeat:
            t0 = time.perf_counter(); fn(); dt = time.perf_counter() - t0
            times.append(dt)
        v = check(value(got))
        if calls == "later":
            times, spent = [], 0.0
            while len(times) < repeat and (spent < budget or len(times) < 1):
                t0 = time.perf_counter(); fn(); dt = time.perf_counter() - t0
                times.append(dt); spent += dt
        out[n] = [statistics.median(times) if calls == "later" else sum(times), v]
    print(json.dumps(out))
"""

OURS = COMMON + r"""
from pyzorvath import selvang
from pyzorvath.core import CNOT, QCircuit, RX, RY, RZ

def circuit(n):
    c = QCircuit()
    f = {"RX": RX, "RY": RY, "RZ": RZ}
    for name, qs, a in brickwork(n):
        c << (CNOT(*qs) if name == "CNOT" else f[name](qs[0], a))
    return c

def pure(n, seed):
    return random_density(n, rank=1, seed=seed)

def make(n):
    nd = lambda x: x.ndarray()
    if work == "kraus_evolve":
        k = selvang.Kraus(random_kraus(n)); rho = selvang.DensityMatrix(random_density(n))
        return (lambda: k.evolve(rho)), nd
    if work in ("fidelity", "fidelity_pure"):
        f = random_density if work == "fidelity" else pure
        r1, r2 = f(n, seed=SEED), f(n, seed=SEED + 1)
        return (lambda: selvang.state_fidelity(r1, r2)), float
    if work in ("choi", "superop", "ptm", "chi"):
        k = selvang.Kraus(random_kraus(n))
        cls = {"choi": selvang.Choi, "superop": selvang.SuperOp, "ptm": selvang.PTM, "chi": selvang.Chi}[work]
        return (lambda: cls(k)), nd
    if work == "kraus_of_choi":
        c = selvang.Choi(selvang.Kraus(random_kraus(n)))
        return (lambda: selvang.Kraus(c)), lambda k: selvang.Choi(k).ndarray()
    if work == "density_evolve":
        c = circuit(n); rho = selvang.DensityMatrix(random_density(n))
        return (lambda: rho.evolve(c)), nd
    if work == "density_of_vector":
        sv = selvang.StateVector(n).evolve(circuit(n))
        return (lambda: selvang.DensityMatrix(sv)), nd
    if work == "unitary":
        c = circuit(n)
        return (lambda: selvang.Unitary(c)), nd
    if work == "purity":
        rho = selvang.DensityMatrix(random_density(n))
        return (lambda: rho.purity()), lambda p: float(abs(p))
    raise SystemExit("unknown work " + work)

main(make)
"""

PEER = COMMON + r"""
from qiskit import quantum_info as qi

def make(n):
    data = lambda x: x.data
    if work == "kraus_evolve":
        k = qi.Kraus(random_kraus(n)); rho = qi.DensityMatrix(random_density(n))
        return (lambda: rho.evolve(k)), data
    if work in ("fidelity", "fidelity_pure"):
        rank = None if work == "fidelity" else 1
        r1 = qi.DensityMatrix(random_density(n, rank, seed=SEED))
        r2 = qi.DensityMatrix(random_density(n, rank, seed=SEED + 1))
        return (lambda: qi.state_fidelity(r1, r2)), float
    if work in ("choi", "superop", "ptm", "chi"):
        k = qi.Kraus(random_kraus(n))
        cls = {"choi": qi.Choi, "superop": qi.SuperOp, "ptm": qi.PTM, "chi": qi.Chi}[work]
        return (lambda: cls(k)), data
    raise SystemExit("unknown work " + work)

if work in ("kraus_evolve", "fidelity", "fidelity_pure", "choi", "superop", "ptm", "chi"):
    main(make)
else:
    print(json.dumps({}))
"""

WORKS = ("kraus_evolve", "fidelity", "fidelity_pure", "choi", "superop", "ptm", "chi", "kraus_of_choi",
         "density_evolve", "density_of_vector", "unitary", "purity")
SIZES = {"kraus_evolve": (6, 7, 8), "fidelity": (6, 8, 9), "fidelity_pure": (8, 9), "choi": (5, 6),
         "superop": (5, 6), "ptm": (5, 6), "chi": (5, 6), "kraus_of_choi": (4, 5), "density_evolve": (8, 10),
         "density_of_vector": (10, 12), "unitary": (8, 10), "purity": (10, 12)}
# qiskit evolves a density matrix through a Kraus channel by its superoperator (4^(2n) entries:
# 64 GiB at 8 qubits), no peer of the operator sum.
PEER_WORKS = ("fidelity", "fidelity_pure", "choi", "superop", "ptm", "chi")


def child_env(threads):
    # A child's environment: the thread count given, the user's other OpenMP settings left out.
    env = dict(os.environ)
    for k in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "OMP_DYNAMIC", "OMP_PROC_BIND", "OMP_PLACES"):
        env.pop(k, None)
    env["OMP_NUM_THREADS"] = str(threads)
    return env


def child(python, code, work, sizes, threads, args, peer=False):
    env = child_env(threads)
    if not peer and args.numpy_threads == "one":
        env["OPENBLAS_NUM_THREADS"] = "1"
    if peer:
        env.pop("OPENBLAS_CORETYPE", None)
        env.pop("OPENBLAS_L2_SIZE", None)
        env["OPENBLAS_NUM_THREADS"] = str(threads)
    cmd = [python, "-c", code, work, ",".join(map(str, sizes)), str(args.repeat), str(args.budget), args.calls]
    r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=args.timeout)
    if r.returncode != 0:
        sys.stderr.write(f"{python} {work} {threads} threads: exit {r.returncode}\n{r.stderr[-2000:]}\n")
        return {}
    return {int(k): v for k, v in json.loads(r.stdout.strip().splitlines()[-1]).items()}


def uptime():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def fmt(t):
    if t is None:
        return "n/a"
    return f"{t * 1e3:.2f} ms" if t < 0.1 else f"{t * 1e3:.0f} ms" if t < 10 else f"{t:.1f} s"


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--before", help="python of the build to compare against (first column)")
    p.add_argument("--after", help="python of the build under test (default: this interpreter)")
    p.add_argument("--build", action="append", default=[], metavar="LABEL=PYTHON",
                   help="another build to time in the same run (repeatable)")
    p.add_argument("--peer", help="a python with qiskit and numpy")
    p.add_argument("--threads", default="1,2,8", help="OMP_NUM_THREADS of the phases")
    p.add_argument("--work", default=",".join(WORKS))
    p.add_argument("--sizes", action="append", default=[], metavar="WORK=N,N",
                   help="qubit counts of one workload (repeatable)")
    p.add_argument("--rounds", type=int, default=3, help="child processes per build, work and thread count")
    p.add_argument("--repeat", type=int, default=7, help="timed calls per size in one child (at most)")
    p.add_argument("--budget", type=float, default=1.5, help="seconds of timed calls per size in one child")
    p.add_argument("--numpy-threads", choices=("one", "follow"), default="one",
                   help="NumPy's BLAS threads in the builds' children (see above)")
    p.add_argument("--calls", choices=("later", "first", "all"), default="later",
                   help="the calls timed in a child: those after an untimed first call (their median), "
                        "the first call alone, or the first and those after it, --repeat in all whatever "
                        "--budget (their sum); see above")
    p.add_argument("--timeout", type=int, default=600, help="upper bound on one child's life")
    args = p.parse_args()
    threads = [int(t) for t in args.threads.split(",")]
    works = [w for w in args.work.split(",") if w]
    for w in works:
        if w not in WORKS:
            p.error(f"unknown work {w}")
    sizes = dict(SIZES)
    for s in args.sizes:
        w, _, ns = s.partition("=")
        sizes[w] = tuple(int(n) for n in ns.split(","))
    builds = []
    if args.before:
        builds.append(("before", args.before))
    builds.append(("after" if args.before else "this", args.after or sys.executable))
    for extra in args.build:
        label, _, python = extra.partition("=")
        if not python or label in dict(builds) or label == "peer":
            p.error(f"--build {extra}: LABEL=PYTHON with a new label")
        builds.append((label, python))
    columns = builds + ([("peer", args.peer)] if args.peer else [])
    figure = {"later": f"medians of {args.rounds} children x up to {args.repeat} calls",
              "first": f"medians of {args.rounds} children of the first call",
              "all": f"medians of {args.rounds} children of the sum of the first call and the "
                     f"{max(args.repeat - 1, 0)} after it"}[args.calls]
    print(f"# {os.cpu_count()} processors; {figure}; NumPy's threads in the builds' children: {args.numpy_threads}")
    for label, python in columns:
        print(f"# {label}: {python}")
    print("# command: " + " ".join([os.path.basename(sys.executable)] + sys.argv), flush=True)

    results = {}
    for t in threads:
        print(f"# {t} threads, start: {uptime()}", flush=True)
        cells = {(label, w, n): [] for label, _ in columns for w in works for n in sizes[w]}
        for r in range(args.rounds):
            for w in works:
                # The opposite order every other round: the machine's speed drifts within a
                # round, and the build that always ran first would take more of its slow spells.
                for label, python in columns[:: 1 if r % 2 == 0 else -1]:
                    peer = label == "peer"
                    if peer and w not in PEER_WORKS:
                        continue
                    got = child(python, PEER if peer else OURS, w, sizes[w], t, args, peer)
                    for n, (sec, value) in got.items():
                        cells[(label, w, n)].append((sec, value))
        print(f"# {t} threads, end: {uptime()}", flush=True)
        results[t] = {k: (statistics.median(s for s, _ in v), v[0][1]) if v else None for k, v in cells.items()}

    print()
    head = "| work | qubits | threads |" + "".join(f" {l} |" for l, _ in columns)
    head += "".join(f" {l} / {columns[0][0]} |" for l, _ in columns[1:])
    print(head)
    print("|" + "---|" * (head.count("|") - 1))
    for w in works:
        for n in sizes[w]:
            for t in threads:
                res = results[t]
                first = res.get((columns[0][0], w, n))
                row = f"| {w} | {n} | {t} |"
                for label, _ in columns:
                    cell = res.get((label, w, n))
                    mark = ""
                    if cell and first and abs(cell[1] - first[1]) > 1e-6 * max(1.0, abs(first[1])):
                        mark = " (differs)"
                    row += f" {fmt(cell[0]) if cell else 'n/a'}{mark} |"
                for label, _ in columns[1:]:
                    cell = res.get((label, w, n))
                    row += f" {cell[0] / first[0]:.2f} |" if cell and first else " |"
                print(row)
    return 0


if __name__ == "__main__":
    sys.exit(main())
