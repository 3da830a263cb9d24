"""A chosen thread count on a machine whose processors other programs keep busy: the loops
and small dense products start no OpenMP team (it would wait at every gate for threads the system deschedules), and
the results equal those of one thread; this holds for every loop (dense work, conjugate transposes
of density matrices, the fidelity of two density matrices). On any machine, the results of a
state large enough for teams (16 qubits) are the same under every chosen count. Only the
processors a process may run on count: pinned to some processors, it keeps its team while
other programs keep the others busy, and uses the free ones of a partly busy set.

Each check runs in a child process with OMP_NUM_THREADS set to the processors it may run on,
while as many spinning processes as processors run beside it. The child counts its own
threads (/proc/self/task) before and after the work; OpenBLAS is held to one thread so that
only OpenMP teams could add any."""
import json
import os
import subprocess
import sys
import time

import numpy as np
import pytest

from conftest import STACKED_TEAMS, TEST_PROCESSORS

CHILD = r"""
import json, os, sys
import numpy as np
from pyzorvath import selvang
from pyzorvath.core import CNOT, CPUQVM, CZ, H, QCircuit, QProg, RX, RY, measure
from pyzorvath.hamiltonian import Hamiltonian
from pyzorvath.marlek import DiffMethod, Marlek
import pyzorvath.core as core

work, n = sys.argv[1], int(sys.argv[2])
rng = np.random.default_rng(5)
c = QCircuit()
for _ in range(60):
    q, r = (int(x) for x in rng.choice(n, 2, replace=False))
    a = float(rng.uniform(-3, 3))
    c << [H(q), RX(q, a), RY(q, a), CNOT(q, r), CZ(q, r)][int(rng.integers(5))]
tasks = lambda: len(os.listdir("/proc/self/task"))

def evolved_density(k, count):
    d = QCircuit()
    for _ in range(count):
        q, r = (int(x) for x in rng.choice(k, 2, replace=False))
        d << [H(q), RX(q, 0.3), CNOT(q, r)][int(rng.integers(3))]
    return np.asarray(selvang.DensityMatrix(k).evolve(d).ndarray()).ravel()
""" + STACKED_TEAMS + r"""

before = tasks()
if work == "evolve":
    value = np.asarray(selvang.StateVector(n).evolve(c).ndarray()).ravel()
elif work == "apply_circuit":
    qvm = CPUQVM()
    psi = np.zeros(2**n, complex); psi[0] = 1
    qvm.init_state(psi)
    value = np.asarray(qvm.apply_circuit(c))
elif work == "adjoint":
    vqc = Marlek(); vqc.set_Param([n])
    for q in range(n):
        vqc << core.RY(q, vqc.Param([q]))
    for q in range(n - 1):
        vqc << CNOT(q, q + 1)
    ham = Hamiltonian({f"Z{q} Z{q+1}": 1.0 for q in range(n - 1)})
    res = vqc.get_gradients_and_expectation(np.linspace(0.1, 1.4, n), ham, DiffMethod.ADJOINT_DIFF)
    value = np.array(list(res.gradients()) + [res.expectation_val()])
elif work == "density":
    # 6 qubits, 200 gates: evolved through the circuit's unitary and two dense products.
    value = evolved_density(6, 200)
elif work == "density_gates":
    # 9 qubits, 100 gates: gate by gate on the matrix seen as an 18-qubit state, with conjugate
    # transposes of the 512 x 512 matrix between the passes.
    value = evolved_density(9, 100)
elif work == "fidelity":
    # Two 64 x 64 density matrices: decompositions and products large enough for Eigen's team.
    g = rng.normal(size=(2, 64, 64)) + 1j * rng.normal(size=(2, 64, 64))
    a, b = (m @ m.conj().T / np.trace(m @ m.conj().T).real for m in g)
    value = np.array([selvang.state_fidelity(a, b)])
else:
    prog = QProg() << c
    for q in range(n):
        prog << measure(q, q)
    qvm = CPUQVM()
    qvm.run(prog, 64)
    value = np.array([qvm.shots()], float)
print(json.dumps({"before": before, "after": tasks(), "stacked": stacked_teams(), "re": value.real.tolist(), "im": np.imag(value).tolist()}))
"""


def child_report(work, threads, n=14, cpus=None, bind=False):
    """What the child reports: its threads before and after the work, the new teams that came up
    stacked (its loops then ran alone a while), and the result."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1")
    if bind:
        env["OMP_PROC_BIND"] = "true"
    cmd = [sys.executable, "-c", CHILD, work, str(n)]
    cmd = ["taskset", "-c", ",".join(map(str, TEST_PROCESSORS if cpus is None else cpus))] + cmd
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=120, env=env).stdout
    r = json.loads(out)
    r["value"] = np.array(r.pop("re")) + 1j * np.array(r.pop("im"))
    return r


def run_child(work, threads, n=14, cpus=None, bind=False):
    r = child_report(work, threads, n, cpus, bind)
    return r["before"], r["after"], r["value"]


@pytest.fixture
def every_processor_busy():
    spinners = spin_on(TEST_PROCESSORS)
    time.sleep(0.3)
    yield len(TEST_PROCESSORS)
    for p in spinners:
        p.kill()
        p.wait()


@pytest.mark.parametrize("work, bind", [(w, False) for w in ["evolve", "apply_circuit", "adjoint", "shots", "density",
                                                                "density_gates", "fidelity"]]
                         + [("density", True)])  # under OpenMP binding the unitary's columns are a team
def test_chosen_count_starts_no_team_when_no_processor_is_free(work, bind, every_processor_busy):
    if every_processor_busy < 2:
        pytest.skip("needs 2 processors")
    before, after, busy = run_child(work, every_processor_busy, bind=bind)
    assert after == before
    _, _, one = run_child(work, 1)
    np.testing.assert_allclose(busy, one, rtol=0, atol=1e-12)


@pytest.mark.parametrize("threads", [2, 3, 8])
@pytest.mark.parametrize("work", ["evolve", "apply_circuit", "adjoint", "density_gates"])
def test_results_equal_under_every_chosen_count(work, threads):
    _, _, one = run_child(work, 1, n=16)
    _, _, many = run_child(work, threads, n=16)
    np.testing.assert_allclose(many, one, rtol=0, atol=1e-12)


def spin_on(cpus):
    """One spinning process pinned to each processor of `cpus`; returns them."""
    spin = "import os, time\nend = time.monotonic() + 120\nwhile time.monotonic() < end: pass"
    return [subprocess.Popen(["taskset", "-c", str(c), sys.executable, "-c", spin]) for c in cpus]


def busy_shares(seconds=0.2):
    """Busy share of each processor over `seconds`, from /proc/stat."""
    def read():
        out = {}
        with open("/proc/stat") as f:
            for line in f:
                if not line.startswith("cpu"):
                    break
                name, *v = line.split()
                if name[3:].isdigit():
                    v = [int(x) for x in v[:8]]
                    out[int(name[3:])] = (sum(v) - v[3] - v[4], sum(v))
        return out
    a = read()
    time.sleep(seconds)
    b = read()
    return {c: (b[c][0] - a[c][0]) / max(1, b[c][1] - a[c][1]) for c in b if c in a}


def busy_time(cpus):
    shares = busy_shares()
    return max(shares.get(c, 1.0) for c in cpus)


def quietest_processors():
    """The processors this process may run on, the least busy first."""
    shares = busy_shares()
    return sorted(TEST_PROCESSORS, key=lambda c: shares.get(c, 1.0))


def started_team(work, cpus, busy):
    """Threads a child pinned to `cpus` (OMP_NUM_THREADS their count) adds to itself while
    spinners keep the processors `busy` busy, and its result. On a shared machine other
    programs may take the processors meant to be free, and a child's new team may come up
    stacked twice (its short work then runs alone): then it tries again (three times at most),
    and skips when the processors never were free or every child's teams came up stacked. A
    child that added none while the processors read free after it is tried again too (another
    program may have held them for the moment the child read them): 0 only if no try added one."""
    spinners = spin_on(busy)
    try:
        time.sleep(0.3)
        free = [c for c in cpus if c not in busy]
        stacked = 0
        alone = None
        for _ in range(3):
            if busy_time(free) > 0.3:
                time.sleep(1)
                continue
            r = child_report(work, len(cpus), n=16, cpus=cpus)
            if r["after"] > r["before"]:
                return r["after"] - r["before"], r["value"]
            if r["stacked"] > 0:
                stacked += 1
                continue
            if busy_time(free) <= 0.3:
                alone = r
        if alone is not None:
            return 0, alone["value"]
        if stacked:
            pytest.skip(f"the child's new teams came up stacked ({stacked} of 3 tries)")
        pytest.skip("other programs keep the processors meant to be free busy")
    finally:
        for p in spinners:
            p.kill()
            p.wait()


@pytest.mark.parametrize("work", ["evolve", "shots"])
def test_pinned_process_keeps_its_team_while_other_processors_are_busy(work):
    cpus = quietest_processors()
    if len(cpus) < 3:
        pytest.skip("needs 3 processors")
    own = cpus[:max(2, len(cpus) // 2)]
    added, value = started_team(work, own, [c for c in cpus if c not in own])
    assert added >= 1
    _, _, one = run_child(work, 1, n=16)
    if work == "evolve":
        np.testing.assert_array_equal(value, one)


def test_partly_busy_set_is_used():
    # Two of the child's processors free, the others of its set busy: a team of two.
    cpus = quietest_processors()
    if len(cpus) < 3:
        pytest.skip("needs 3 processors")
    own = cpus[:4]
    added, value = started_team("evolve", own, own[2:])
    assert added >= 1
    _, _, one = run_child("evolve", 1, n=16)
    np.testing.assert_array_equal(value, one)
