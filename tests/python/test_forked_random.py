"""Children forked from a process that has drawn random numbers draw their own: three pool
workers and the parent give different counts for each kind of draw (shot sampling,
measurement, Kraus choice, Pauli error, readout error), each distributed as it should be,
on one OpenMP thread and on the default count."""
import json
import sys

import pytest

from session_child import run_in_session

CHILD = r"""
import json, multiprocessing as mp
import numpy as np
from pyzorvath.core import CPUQVM, NoiseModel, QProg, H, X, measure

def noise(kind):
    m = NoiseModel()
    if kind == "kraus":
        m.add_kraus_error("X", [np.diag([1, np.sqrt(0.5)]).astype(complex), np.array([[0, np.sqrt(0.5)], [0, 0]], complex)])
    elif kind == "pauli":
        m.add_pauli_error("X", {"I": 0.5, "X": 0.5})
    elif kind == "readout":
        m.set_readout_error([[0.5, 0.5], [0.5, 0.5]])
    return m

def sample(kind):
    p = QProg()
    if kind == "issue":  # the reproducer as reported
        for k in range(10):
            p << H(0) << measure(0, k)
        shots = 1000
    else:
        for q in range(3):
            p << (H(q) if kind in ("sampling", "measurement") else X(q)) << measure(q, q)
            if kind == "measurement":
                p << X(q)  # a gate after the measurement: measured shot by shot
        shots = 2000
    q = CPUQVM()
    if kind in ("kraus", "pauli", "readout"):
        q.run(p, shots, noise(kind))
    else:
        q.run(p, shots)
    return q.result_counts()

KINDS = ["issue", "sampling", "measurement", "kraus", "pauli", "readout"]

def worker_start(b):
    global barrier
    barrier = b

def all_kinds(_):
    barrier.wait(60)  # one task per worker: three processes forked from one parent
    return {k: sample(k) for k in KINDS}

if __name__ == "__main__":
    before = {k: sample(k) for k in KINDS}  # the parent's engines are seeded before the fork
    ctx = mp.get_context("fork")
    with ctx.Pool(3, initializer=worker_start, initargs=(ctx.Barrier(3),)) as pool:
        workers = pool.map(all_kinds, range(3), chunksize=1)
    parent = {k: sample(k) for k in KINDS}
    print(json.dumps({k: [parent[k]] + [w[k] for w in workers] for k in KINDS}))
"""

# Chi-square bound of 7 degrees of freedom exceeded with probability 1.3e-6.
CHI2_BOUND = 40.0


@pytest.fixture(scope="module", params=["1", None], ids=["one_thread", "default_threads"])
def forked_counts(tmp_path_factory, request):
    script = tmp_path_factory.mktemp("fork") / "forked.py"
    script.write_text(CHILD)
    # One OpenMP thread, and the default count: the parent's runs of many shots take a team
    # of threads before the fork, the workers' take teams of their own.
    env = {"PATH": "/usr/bin:/bin"}
    if request.param is not None:
        env["OMP_NUM_THREADS"] = request.param
    code, out, err = run_in_session([sys.executable, str(script)], 240, env=env)
    assert code == 0, err
    return json.loads(out)


def chi_square_uniform_over_3_bits(counts, bit_of_key):
    """Chi-square of the outcomes of three fair bits, read by bit_of_key(key, i)."""
    observed = [0] * 8
    for key, c in counts.items():
        observed[sum(bit_of_key(key, i) << i for i in range(3))] += c
    shots = sum(observed)
    return sum((o - shots / 8) ** 2 / (shots / 8) for o in observed)


@pytest.mark.parametrize("kind", ["issue", "sampling", "measurement", "kraus", "pauli", "readout"])
def test_forked_workers_and_parent_draw_their_own_numbers(forked_counts, kind):
    samples = forked_counts[kind]
    assert len(samples) == 4
    keys = [json.dumps(s, sort_keys=True) for s in samples]
    assert len(set(keys)) == 4, "parent and workers repeat each other's draws"
    for counts in samples:
        # Keys list the highest classical bit first; every outcome is uniform over its bits
        # (the reproducer's ten bits read the same qubit: three of them make eight outcomes).
        assert chi_square_uniform_over_3_bits(counts, lambda key, i: int(key[len(key) - 1 - i])) < CHI2_BOUND
