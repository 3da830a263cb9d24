"""A process that has run multi-threaded simulations forks: the child (and its own child)
runs the same work on a team of its own to the end and gets the parent's results, and the
parent's next call gives them too. This holds for every kind of work (gate by gate, the
rewrite road, per-shot runs, adjoint gradients, density matrices, unitaries built on tasks),
under every thread count, for a fork from the thread that ran (which hung before) and from
another thread (which worked before), and for pools of every start method. A Python thread
cannot fork while another is inside a call (the call holds the interpreter lock, so the fork
waits for it to return): a thread that forks while the main thread computes gets a child
that computes too.

Each case runs in an interpreter of its own with a time limit; inside it every fork is
waited for with a time limit too, and a child that has not ended by then is killed."""
import json
import os
import sys

import pytest

from conftest import STACKED_TEAMS, TEST_PROCESSORS, on_test_processors
from session_child import run_in_session

COMMON = r"""
import ctypes, json, os, signal, sys, threading, time
import numpy as np
import pyzorvath.core as core
from pyzorvath import selvang
from pyzorvath.core import CNOT, CPUQVM, CZ, H, QCircuit, QProg, RX, RY, X, measure
from pyzorvath.hamiltonian import Hamiltonian
from pyzorvath.marlek import DiffMethod, Marlek

def tasks():
    return len(os.listdir("/proc/self/task"))

def busy_ticks():
    # Busy clock ticks (all but idle and iowait) of the processors the test may run on (under
    # OpenMP binding the runtime has pinned this thread to one of them).
    cpus = {f"cpu{c}" for c in os.environ["FORK_TEST_CPUS"].split(",")}
    busy = 0
    with open("/proc/stat") as f:
        for line in f:
            if not line.startswith("cpu"):
                break
            name, *v = line.split()
            if name in cpus:
                v = [int(x) for x in v[:8]]
                busy += sum(v) - v[3] - v[4]
    return busy

def own_ticks():
    t = os.times()
    return (t.user + t.system) * os.sysconf("SC_CLK_TCK")

def others_busy(work, since):
    # The value of `work`, and the clock ticks other programs took of this process's
    # processors from `since` (the busy ticks just before the fork) to its end. The counters
    # go up a tick at a time: a first reading of the library spans a few of them, and a
    # couple of others' ticks there may rightly leave it fewer free processors.
    value = compute(work)
    return value, max(0.0, busy_ticks() - since - own_ticks())

def circuit(n, count, seed):
    rng = np.random.default_rng(seed)
    c = QCircuit()
    for q in range(n):
        c << H(q)
    for _ in range(count):
        q, r = (int(x) for x in rng.choice(n, 2, replace=False))
        a = float(rng.uniform(-3, 3))
        c << [RX(q, a), RY(q, a), CNOT(q, r), CZ(q, r)][int(rng.integers(4))]
    return c

def compute(work):
    # The value of one piece of work, as a flat array; per-shot runs give the shot count and
    # the outcomes seen (their draws differ from process to process).
    if work == "evolve":        # the issue's reproducer: 18 qubits gate by gate
        n = 18; c = QCircuit()
        for q in range(n): c << H(q)
        for q in range(n - 1): c << CNOT(q, q + 1) << RX(q + 1, 0.3)
        return np.asarray(selvang.StateVector(n).evolve(c).ndarray()).ravel()
    if work == "apply_circuit":
        n = 16; qvm = CPUQVM()
        psi = np.zeros(2**n, complex); psi[0] = 1
        qvm.init_state(psi)
        return np.asarray(qvm.apply_circuit(circuit(n, 120, 1)))
    if work == "rewrite":       # the run rewritten by the transpiler and fused into blocks
        core._set_prepass_road("rewrite")
        qvm = CPUQVM(); qvm.run(QProg() << circuit(16, 300, 2), 1)
        return np.asarray(qvm.final_state())
    if work == "shots":         # shot by shot: a gate after a measurement
        p = QProg()
        for q in range(4): p << H(q)
        p << measure(0, 0) << X(0)
        for q in range(4): p << measure(q, q)
        qvm = CPUQVM(); qvm.run(p, 20000)
        counts = qvm.result_counts()
        return np.array([sum(counts.values()), len(counts)], float)
    if work == "adjoint":
        n = 16; vqc = Marlek(); vqc.set_Param([2, n])
        for layer in range(2):
            for q in range(n): vqc << RY(q, vqc.Param([layer, q]))
            for q in range(n - 1): vqc << CNOT(q, q + 1)
        ham = Hamiltonian({f"Z{q} Z{q + 1}": 1.0 for q in range(n - 1)})
        res = vqc.get_gradients_and_expectation(np.linspace(0.1, 1.4, 2 * n), ham, DiffMethod.ADJOINT_DIFF)
        return np.array(list(res.gradients()) + [res.expectation_val()])
    if work == "density":       # gate by gate on a matrix the size of a 16-qubit state
        return np.asarray(selvang.DensityMatrix(8).evolve(circuit(8, 60, 3)).ndarray()).ravel()
    if work == "unitary":       # columns built on tasks, each with its own team
        return np.asarray(selvang.Unitary(circuit(9, 200, 4)).ndarray()).ravel()
    raise ValueError(work)

def wait_within(pid, seconds):
    # The child's wait status, or "killed" when it had not ended within `seconds`.
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return status
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "killed"

def fork_and_check(work, expected, depth, limit):
    # Forks a child that computes `work` again (and forks its own child while depth > 1);
    # returns what it reported and its wait status.
    r, w = os.pipe()
    since = busy_ticks()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        signal.alarm(limit)
        code = 1
        try:
            stacked = stacked_teams()  # the parent's, copied by the fork
            value, others = others_busy(work, since)
            report = {"match": bool(np.allclose(value, expected, rtol=0, atol=1e-11)), "tasks": tasks(),
                      "others": others, "stacked": stacked_teams() - stacked}
            if depth > 1:
                report["child"] = fork_and_check(work, expected, depth - 1, limit)
            os.write(w, json.dumps(report).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(w)
    status = wait_within(pid, limit + 10)
    data = b""
    while chunk := os.read(r, 65536):
        data += chunk
    os.close(r)
    report = json.loads(data) if data else {}
    report["status"] = status
    return report
""" + STACKED_TEAMS

FORK = COMMON + r"""
work, forker, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
expected = compute(work)
out = {"parent_tasks": tasks()}
if forker == "ran":             # the thread that ran forks
    out["child"] = fork_and_check(work, expected, 2, limit)
elif forker == "other_thread":  # a thread that never ran a team forks (its child forks no further)
    t = threading.Thread(target=lambda: out.__setitem__("child", fork_and_check(work, expected, 1, limit)))
    t.start(); t.join()
elif forker == "during_call":   # a thread asks to fork while the main thread is inside a call
    started = threading.Event()
    def fork_soon():
        started.wait()
        out["child"] = fork_and_check(work, expected, 1, limit)
    t = threading.Thread(target=fork_soon); t.start()
    started.set()
    out["during"] = bool(np.allclose(compute(work), expected, rtol=0, atol=1e-11))
    t.join()
again = compute(work)
out["parent_again"] = bool(np.allclose(again, expected, rtol=0, atol=1e-11))
print(json.dumps(out))
"""

LIMIT = 30


def run_case(tmp_path, script, args, threads, timeout=240):
    # A script file, not -c: pools that spawn import the main module by its path.
    path = tmp_path / "case.py"
    path.write_text(script)
    env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    env["OPENBLAS_NUM_THREADS"] = "1"  # only OpenMP teams add threads
    env["FORK_TEST_CPUS"] = ",".join(map(str, TEST_PROCESSORS))
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    code, out, err = run_in_session(on_test_processors([sys.executable, str(path), *map(str, args)]), timeout,
                                    env=env, cwd=tmp_path)
    assert code == 0, err[-3000:]
    return json.loads(out.splitlines()[-1])


def require_parent_team(out):
    # On one processor, or with every processor taken by other programs, the parent runs on one
    # thread: it has no team for a child to inherit, and the case shows nothing.
    if out["parent_tasks"] <= 1:
        if len(TEST_PROCESSORS) < 2:
            pytest.skip("one processor: no team to fork after")
        pytest.skip("the parent ran on one thread (other programs kept the processors busy)")


def ran_alone_with_a_team_due(report, parent_tasks, depth):
    """True where check_child would find a child on one thread with no reason it could see."""
    if report["status"] != 0 or not report["match"]:
        return False
    if parent_tasks > 1 and report["others"] < 2 * (len(TEST_PROCESSORS) - 1) and report["stacked"] == 0 \
            and report["tasks"] <= 1:
        return True
    return depth > 1 and ran_alone_with_a_team_due(report["child"], parent_tasks, depth - 1)


def run_forking_case(tmp_path, args, threads, depth):
    # Other programs can take the processors for a moment between two readings of the load, which
    # the child's ticks do not show; such a child is run again (three tries at most), and a
    # library whose forked children never start a team still fails every try.
    for _ in range(3):
        out = run_case(tmp_path, FORK, args, threads)
        if not ran_alone_with_a_team_due(out["child"], out["parent_tasks"], depth):
            break
    return out


def check_child(report, parent_tasks, depth):
    assert report["status"] == 0, f"child ended with {report['status']} (a hang ends by its alarm or is killed)"
    assert report["match"], "the child's results differ from the parent's"
    # A team of its own whenever the parent had one, unless other programs took enough of
    # its processors while it ran (two ticks for each but one) that a reading could find all
    # but one taken, or its new team came up stacked twice (its loops then run alone a while,
    # which can outlast a short piece of work): it may then rightly run on one thread.
    if parent_tasks > 1 and report["others"] < 2 * (len(TEST_PROCESSORS) - 1) and report["stacked"] == 0:
        assert report["tasks"] > 1, f"the child ran on one thread ({report['others']:.0f} ticks of others' time)"
    if depth > 1:
        check_child(report["child"], parent_tasks, depth - 1)


WORKS = ["evolve", "apply_circuit", "rewrite", "shots", "adjoint", "density", "unitary"]


@pytest.mark.parametrize("work", WORKS)
def test_child_of_the_thread_that_ran_repeats_every_kind_of_work(tmp_path, work):
    out = run_forking_case(tmp_path, [work, "ran", LIMIT], None, 2)
    if work != "unitary":  # its main thread runs no team: the tasks' threads do
        require_parent_team(out)
    check_child(out["child"], out["parent_tasks"], 2)
    assert out["parent_again"]


@pytest.mark.parametrize("threads", [1, 2, 3, 4, 8])
@pytest.mark.parametrize("work", ["evolve", "shots"])
def test_child_repeats_the_work_under_every_thread_count(tmp_path, work, threads):
    out = run_forking_case(tmp_path, [work, "ran", LIMIT], threads, 2)
    if threads == 1:
        assert out["parent_tasks"] == 1 and out["child"]["tasks"] == 1
    else:
        require_parent_team(out)
    check_child(out["child"], out["parent_tasks"], 2)
    assert out["parent_again"]


def test_child_of_another_thread_repeats_the_work(tmp_path):
    out = run_forking_case(tmp_path, ["evolve", "other_thread", LIMIT], None, 1)
    check_child(out["child"], out["parent_tasks"], 1)
    assert out["parent_again"]


def test_fork_from_another_thread_while_the_main_thread_computes(tmp_path):
    out = run_forking_case(tmp_path, ["adjoint", "during_call", LIMIT], None, 1)
    assert out["during"]
    check_child(out["child"], out["parent_tasks"], 1)
    assert out["parent_again"]


POOL = COMMON + r"""
import multiprocessing as mp

def state_sum(n):
    c = QCircuit()
    for q in range(n): c << H(q)
    for q in range(n - 1): c << CNOT(q, q + 1) << RX(q + 1, 0.3)
    psi = np.asarray(selvang.StateVector(n).evolve(c).ndarray()).ravel()
    return [float(np.abs(psi).sum()), float(np.angle(psi[-1])), tasks()]

if __name__ == "__main__":
    method, sizes = sys.argv[1], [int(s) for s in sys.argv[2].split(",")]
    mine = [state_sum(n) for n in sizes]   # this process has run teams of threads
    with mp.get_context(method).Pool(2) as pool:
        theirs = pool.map(state_sum, sizes, chunksize=1)
    print(json.dumps({"mine": mine, "theirs": theirs, "again": state_sum(sizes[0])}))
"""


@pytest.mark.parametrize("method", ["fork", "forkserver", "spawn"])
def test_pool_of_every_start_method_finishes_a_sweep(tmp_path, method):
    sizes = [16, 17, 18, 19, 20]
    out = run_case(tmp_path, POOL, [method, ",".join(map(str, sizes))], None)
    for (s_mine, phase_mine, _), (s_theirs, phase_theirs, _) in zip(out["mine"], out["theirs"]):
        assert abs(s_mine - s_theirs) <= 1e-9 * s_mine
        assert abs(phase_mine - phase_theirs) <= 1e-12
    assert out["again"][:2] == out["mine"][0][:2]
