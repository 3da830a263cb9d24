"""Gate-by-gate work under a chosen thread count, one thread and the automatic count, at
several loads (0 to all processors kept busy by spinning processes), in one run.

    python bench/bench_thread_policy.py                                   # this interpreter's build
    python bench/bench_thread_policy.py --before /path/to/old/.venv/bin/python \\
                                        --after  /path/to/new/.venv/bin/python
                                        [--build label=/path/to/other/.venv/bin/python ...]

Each figure is the median, over --rounds child processes, of the median of the timed calls
in that child: --repeat calls (fewer once they took 5 x --budget seconds: a collapsed
setting takes seconds per call), more (up to 50) while their total stays below --budget. Children run with OMP_NUM_THREADS=--threads ("chosen"), with
OMP_NUM_THREADS=1 ("one"), and without it ("auto"); --settings picks among them. Builds and
settings alternate within a round, so that all of them see the same changes of load. For
each count of --busy (default: 0 and half the processors) the script starts that many
spinning processes, which end with the phase; --pin pins spinner i to the i-th processor
of the children's list. The load (uptime) is printed with each phase; --taskset runs the
children and the spinners on a chosen processor list; --spin-on pins spinner i to the i-th
processor of its own list instead (for example processors the children may not use).

Workloads, each at every size of --sizes (qubits):
  evolve   selvang.StateVector(n).evolve of 800 random one- and two-qubit gates
  steps    StateVector(n).evolve of 800 random steps (an RX and an RZ on one qubit, or a CNOT
           on neighbours; about 1,333 gates)
  apply    CPUQVM.apply_circuit of the same circuit on the current state
  run      CPUQVM.run of the same circuit, one shot (no measurement: the swept walk)
  adjoint  adjoint gradients and expectation, 2 layers of RY RZ + a CNOT chain, Ising terms
  shots    CPUQVM.run, 8 shots of 200 random gates with a Pauli error on each gate
  density  selvang.DensityMatrix(n // 2).evolve of 200 random gates (a state of n qubits' size)
  kraus    as shots, with amplitude damping (Kraus operators) on each one-qubit gate
  midmeasure  noiseless run of 8 shots, 200 random gates, a measurement of qubit 0, 20 more gates
  channel  selvang Kraus channel of n qubits (two weighted random unitaries) evolving a density matrix
  densitylong  selvang.DensityMatrix(n).evolve of 2,100 random gates

Goals: at every load chosen / one <= 1.25; at 16 qubits and more, with at most half the
processors busy, one / chosen >= 1.5; quiet (0 busy), every figure of --after within 10 %
of --before at 16 qubits and more.

A process pinned to 4 processors with a chosen count of 4: the other 4 kept busy, then 2 of
its own (goals: with the others busy, one / chosen >= 1.8 at 16-18 qubits for gate-by-gate
work and at 12-16 for per-shot runs; with 2 of its own busy, one / chosen >= 1.3 at 16-18
qubits, and chosen / one <= 1.1 everywhere; quiet, after within 10 % of before):

    python bench/bench_thread_policy.py --before OLD/.venv/bin/python --after NEW/.venv/bin/python \
        --taskset 4-7 --threads 4 --busy 0,4 --spin-on 0-3 --sizes 12,14,16,18 --settings chosen,one
    python bench/bench_thread_policy.py --before OLD/.venv/bin/python --after NEW/.venv/bin/python \
        --taskset 4-7 --threads 4 --busy 2 --pin --sizes 12,14,16,18 --settings chosen,one

The full table of the thread policy (about half an hour on a quiet 8-core machine):

    python bench/bench_thread_policy.py --before OLD/.venv/bin/python --after NEW/.venv/bin/python \\
        --busy 0,1,2,3,4,6,8 --sizes 14,16,18 --work evolve,apply,adjoint,shots --settings chosen,one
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
from pyzorvath import selvang
from pyzorvath.core import CNOT, CPUQVM, CZ, CP, H, NoiseModel, QCircuit, QProg, RX, RY, RZ, T, measure
from pyzorvath.hamiltonian import Hamiltonian
from pyzorvath.marlek import DiffMethod, Marlek

work, sizes, repeat, budget = sys.argv[1], [int(s) for s in sys.argv[2].split(",")], int(sys.argv[3]), float(sys.argv[4])
calls = int(sys.argv[5])

def random_gates(n, count, seed):
    rng = np.random.default_rng(seed)
    c = QCircuit()
    for _ in range(count):
        k = int(rng.integers(8)); a = float(rng.uniform(-3, 3))
        q, r = (int(x) for x in rng.choice(n, 2, replace=False))
        c << [H(q), T(q), RX(q, a), RY(q, a), RZ(q, a), CNOT(q, r), CZ(q, r), CP(q, r, a)][k]
    return c

def make(n):
    if work == "evolve":
        c = random_gates(n, 800, n)
        sv = selvang.StateVector(n)
        return lambda: sv.evolve(c)
    if work == "steps":
        rng = np.random.default_rng(57)
        c = QCircuit()
        for _ in range(800):
            q = int(rng.integers(n - 1))
            if rng.integers(3):
                c << RX(q, float(rng.uniform(-3, 3))) << RZ(q, float(rng.uniform(-3, 3)))
            else:
                c << CNOT(q, q + 1)
        sv = selvang.StateVector(n)
        return lambda: sv.evolve(c)
    if work == "apply":
        c = random_gates(n, 800, n)
        qvm = CPUQVM()
        psi = np.zeros(2**n, complex); psi[0] = 1
        qvm.init_state(psi)
        return lambda: qvm.apply_circuit(c)
    if work == "run":
        prog = QProg() << random_gates(n, 800, n)
        qvm = CPUQVM()
        return lambda: qvm.run(prog, 1)
    if work == "adjoint":
        layers = 2
        vqc = Marlek(); vqc.set_Param([layers, n, 2])
        for l in range(layers):
            for q in range(n):
                vqc << core.RY(q, vqc.Param([l, q, 0])); vqc << core.RZ(q, vqc.Param([l, q, 1]))
            for q in range(n - 1):
                vqc << CNOT(q, q + 1)
        terms = {f"X{q}": 0.7 for q in range(n)}; terms.update({f"Z{q} Z{q+1}": 1.0 for q in range(n - 1)})
        ham = Hamiltonian(terms)
        values = np.random.default_rng(n).uniform(-3, 3, 2 * n * layers)
        return lambda: vqc.get_gradients_and_expectation(values, ham, DiffMethod.ADJOINT_DIFF)
    if work == "shots":
        p = 0.01
        prog = QProg() << random_gates(n, 200, n)
        for q in range(n):
            prog << measure(q, q)
        m = NoiseModel()
        for g in ("H", "T", "RX", "RY", "RZ"):
            m.add_pauli_error(g, {"I": 1 - p, "X": p / 3, "Y": p / 3, "Z": p / 3})
        for g in ("CNOT", "CZ", "CP"):
            m.add_pauli_error(g, {a + b: (1 - p if a + b == "II" else p / 15) for a in "IXYZ" for b in "IXYZ"})
        qvm = CPUQVM()
        return lambda: qvm.run(prog, 8, m)
    if work in ("kraus", "midmeasure"):
        prog = QProg() << random_gates(n, 200, n)
        m = NoiseModel()
        if work == "kraus":
            g = 0.02  # amplitude damping on every one-qubit gate
            ops = [np.array([[1, 0], [0, np.sqrt(1 - g)]]), np.array([[0, np.sqrt(g)], [0, 0]])]
            for name in ("H", "T", "RX", "RY", "RZ"):
                m.add_kraus_error(name, ops)
        else:
            prog << measure(0, 0)  # a mid-circuit measurement: every shot runs on its own
            prog << random_gates(n, 20, n + 1)
        for q in range(n):
            prog << measure(q, q)
        qvm = CPUQVM()
        return lambda: qvm.run(prog, 8, m)
    if work == "channel":
        rng = np.random.default_rng(n)
        def unitary():
            q, r = np.linalg.qr(rng.normal(size=(2**n, 2**n)) + 1j * rng.normal(size=(2**n, 2**n)))
            return q * (np.diag(r) / abs(np.diag(r)))
        kraus = selvang.Kraus([np.sqrt(0.3) * unitary(), np.sqrt(0.7) * unitary()])
        rho = selvang.DensityMatrix(n)
        return lambda: kraus.evolve(rho)
    if work == "densitylong":
        c = random_gates(n, 2100, n)
        rho = selvang.DensityMatrix(n)
        return lambda: rho.evolve(c)
    if work == "density":
        k = n // 2
        c = random_gates(k, 200, n)
        rho = selvang.DensityMatrix(k)
        return lambda: rho.evolve(c)
    raise SystemExit(f"unknown work {work}")

out = {}
for n in sizes:
    fn = make(n)
    fn()
    times, spent = [], 0.0
    while (len(times) < calls - 1) if calls else (len(times) < repeat and spent < 5 * budget) or (spent < budget and len(times) < 50):
        t0 = time.perf_counter(); fn(); dt = time.perf_counter() - t0
        times.append(dt); spent += dt
    out[n] = statistics.median(times)
print(json.dumps(out))
"""

WORKS = ("evolve", "steps", "apply", "run", "adjoint", "shots", "density", "kraus", "midmeasure", "channel", "densitylong")
DEFAULT_WORKS = ("evolve", "apply", "run", "adjoint", "shots", "density")
SETTINGS = ("chosen", "one", "auto")


def child(python, work, sizes, setting, args):
    env = dict(os.environ)
    env.pop("OMP_NUM_THREADS", None)
    env.pop("OMP_WAIT_POLICY", None)
    env.pop("GOMP_SPINCOUNT", None)
    if setting == "chosen":
        env["OMP_NUM_THREADS"] = str(args.threads)
    elif setting == "one":
        env["OMP_NUM_THREADS"] = "1"
    cmd = [python, "-c", CHILD, work, ",".join(map(str, sizes)), str(args.repeat), str(args.budget), str(args.calls)]
    if args.taskset:
        cmd = ["taskset", "-c", args.taskset] + cmd
    r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=args.timeout)
    if r.returncode != 0:
        sys.stderr.write(f"{python} {work} {setting}: exit {r.returncode}\n{r.stderr[-2000:]}\n")
        return {}
    return {int(k): v for k, v in json.loads(r.stdout.strip().splitlines()[-1]).items()}


def uptime():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def fmt(t):
    if t is None:
        return "n/a"
    return f"{t * 1e3:.1f} ms" if t < 10 else f"{t:.1f} s"


def parse_list(text):
    cpus = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.extend(range(int(lo), int(hi or lo) + 1))
    return cpus


def processor_list(args):
    return parse_list(args.taskset) if args.taskset else sorted(os.sched_getaffinity(0))


def run_phase(busy, builds, args):
    """times[build][work][setting][n] = median over rounds."""
    spinners = []
    spin = f"import time\nend = time.monotonic() + {args.seconds}\nwhile time.monotonic() < end: pass"
    cpus = processor_list(args)
    spin_cpus = parse_list(args.spin_on) if args.spin_on else []
    for i in range(busy):
        cmd = [sys.executable, "-c", spin]
        if args.spin_on:
            cmd = ["taskset", "-c", str(spin_cpus[i % len(spin_cpus)])] + cmd
        elif args.pin:
            cmd = ["taskset", "-c", str(cpus[i % len(cpus)])] + cmd
        elif args.taskset:
            cmd = ["taskset", "-c", args.taskset] + cmd
        spinners.append(subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    if spinners:
        time.sleep(1)
    times = {b: {w: {s: {n: [] for n in args.sizes} for s in args.settings} for w in args.work} for b, _ in builds}
    try:
        where = f" (on {args.spin_on})" if args.spin_on else " (pinned)" if args.pin else ""
        print(f"# busy {busy}{where if busy else ''}: {uptime()}", flush=True)
        for _ in range(args.rounds):
            for w in args.work:
                for s in args.settings:
                    for label, python in builds:
                        for n, t in child(python, w, args.sizes, s, args).items():
                            times[label][w][s][n].append(t)
        print(f"# busy {busy} ended: {uptime()}", flush=True)
    finally:
        for p in spinners:
            p.kill()
            p.wait()
    return {b: {w: {s: {n: (statistics.median(v) if v else None) for n, v in by_n.items()}
                    for s, by_n in by_s.items()} for w, by_s in by_w.items()} for b, by_w in times.items()}


def ratio(a, b):
    return a / b if a and b else None


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--before", help="python of the build to compare against")
    p.add_argument("--after", help="python of the build under test (default: this interpreter)")
    p.add_argument("--build", action="append", default=[], metavar="LABEL=PYTHON",
                   help="another build to time in the same run (repeatable)")
    p.add_argument("--threads", type=int, default=8, help="the chosen thread count")
    p.add_argument("--busy", default=f"0,{max(1, (os.cpu_count() or 2) // 2)}",
                   help="comma-separated counts of spinning processes, one phase each")
    p.add_argument("--pin", action="store_true", help="pin each spinner to one processor")
    p.add_argument("--sizes", default="12,14,16,18")
    p.add_argument("--work", default=",".join(DEFAULT_WORKS))
    p.add_argument("--settings", default=",".join(SETTINGS))
    p.add_argument("--repeat", type=int, default=3, help="timed calls per size in one child (at least)")
    p.add_argument("--budget", type=float, default=1.0, help="seconds of timed calls per size in one child")
    p.add_argument("--calls", type=int, default=0,
                   help="short children: exactly this many calls per size, the median of calls 2.. "
                        "(0: --repeat and --budget decide)")
    p.add_argument("--rounds", type=int, default=3, help="child processes per build and setting")
    p.add_argument("--seconds", type=int, default=3600, help="upper bound on the spinners' life")
    p.add_argument("--timeout", type=int, default=900, help="upper bound on one child's life")
    p.add_argument("--taskset", help="processor list for the children and spinners (taskset -c)")
    p.add_argument("--spin-on", help="processor list: spinner i pinned to its i-th processor")
    args = p.parse_args()
    args.sizes = [int(s) for s in args.sizes.split(",")]
    args.work = [w for w in args.work.split(",") if w]
    args.settings = [s for s in args.settings.split(",") if s]
    if "chosen" not in args.settings or "one" not in args.settings:
        p.error("--settings needs chosen and one")
    loads = [int(b) for b in args.busy.split(",")]
    builds = []
    if args.before:
        builds.append(("before", args.before))
    builds.append(("after" if args.before else "this", args.after or sys.executable))
    for extra in args.build:
        label, _, python = extra.partition("=")
        if not python or label in dict(builds):
            p.error(f"--build {extra}: LABEL=PYTHON with a new label")
        builds.append((label, python))
    print(f"# chosen = OMP_NUM_THREADS={args.threads}; one = OMP_NUM_THREADS=1; auto = unset; "
          f"{os.cpu_count()} processors; medians of {args.rounds} children x {args.repeat}+ calls")
    for label, python in builds:
        print(f"# {label}: {python}")
    print("# command: " + " ".join([os.path.basename(sys.executable)] + sys.argv))
    results = {b: run_phase(b, builds, args) for b in loads}

    auto = "auto" in args.settings
    print()
    head = "| busy | work | qubits |" + "".join(f" {l}: chosen / one |" for l, _ in builds)
    if auto:
        head += "".join(f" {l}: auto / one |" for l, _ in builds)
    print(head)
    print("|" + "---|" * (head.count("|") - 1))
    worst, slow = {}, {}
    processors = len(processor_list(args))
    for b, res in results.items():
        for w in args.work:
            for n in args.sizes:
                row = f"| {b} | {w} | {n} |"
                for label, _ in builds:
                    c, o = res[label][w]["chosen"][n], res[label][w]["one"][n]
                    co = ratio(c, o)
                    row += f" {fmt(c)} / {fmt(o)}" + ("" if co is None else f" ({co:.2f})") + " |"
                    if co is not None:
                        worst[label] = max(worst.get(label, (0.0,)), (co, b, w, n))
                        if n >= 16 and 2 * b <= processors:
                            slow[label] = max(slow.get(label, (0.0,)), (co, b, w, n))
                if auto:
                    for label, _ in builds:
                        a, o = res[label][w]["auto"][n], res[label][w]["one"][n]
                        ao = ratio(a, o)
                        row += f" {fmt(a)}" + ("" if ao is None else f" ({ao:.2f})") + " |"
                print(row)
    print()
    for label, v in worst.items():
        print(f"# {label}: worst chosen / one {v[0]:.2f} ({v[1]} busy, {v[2]}, {v[3]} qubits) (goal <= 1.25)")
    for label, v in slow.items():
        print(f"# {label}: at 16+ qubits with half the processors or more free, least speed-up one / chosen "
              f"{1 / v[0]:.2f} ({v[1]} busy, {v[2]}, {v[3]} qubits) (goal >= 1.5)")
    shot_works = ("shots", "kraus", "midmeasure")
    for b, res in results.items():
        for label, _ in builds:
            gains = [(ratio(res[label][w]["one"][n], res[label][w]["chosen"][n]), w, n) for w in args.work
                     for n in args.sizes if (n >= 16 if w not in shot_works else 12 <= n <= 16)]
            gains = [g for g in gains if g[0] is not None]
            if gains:
                lo = min(gains)
                print(f"# {label}, {b} busy: least one / chosen {lo[0]:.2f} ({lo[1]}, {lo[2]} qubits; gate-by-gate "
                      f"work at 16+ qubits, per-shot runs at 12-16)")
    if args.before and 0 in results:
        res = results[0]
        ratios = [(res["after"][w][s][n] / res["before"][w][s][n], w, s, n)
                  for w in args.work for s in args.settings for n in args.sizes
                  if res["after"][w][s][n] and res["before"][w][s][n]]
        if ratios:
            hi = max(ratios)
            print(f"# quiet after / before: worst {hi[0]:.2f} ({hi[1]}, {hi[2]}, {hi[3]} qubits), "
                  f"median {statistics.median(r[0] for r in ratios):.2f} (goal <= 1.10)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
