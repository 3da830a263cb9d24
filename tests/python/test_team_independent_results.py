"""Results are the same to the last bit whatever the team, which follows the load and the
other work of the process: the order in which a run applies commuting gates to an amplitude
(the plan of its sweeps), and the sums over a state (the weights of a measurement and the norm
they renormalise by, the total of a probability table, expectation values and gradients), and
dense matrix work (a channel's products with a density matrix, fidelities).

Each value is computed in fresh processes under several thread counts and compared bitwise."""
import hashlib
import json
import os
import sys

import pytest

from conftest import TEST_PROCESSORS, on_test_processors
from session_child import run_in_session

CHILD = r"""
import hashlib, json
import numpy as np
from pyzorvath.core import CNOT, CPUQVM, QCircuit, QProg, RX, RY, H, X, measure
from pyzorvath.hamiltonian import Hamiltonian
from pyzorvath.marlek import DiffMethod, Marlek

def digest(a):
    return hashlib.sha256(np.ascontiguousarray(a).tobytes()).hexdigest()

n = 17
rng = np.random.default_rng(7)
c = QCircuit()
for q in range(n - 1):
    c << H(q)
for _ in range(150):
    q, r = (int(x) for x in rng.choice(n - 1, 2, replace=False))
    c << [RX(q, float(rng.uniform(-3, 3))), RY(q, float(rng.uniform(-3, 3))), CNOT(q, r)][int(rng.integers(3))]
out = {}
# The last qubit stays |0>: its measurement keeps the state, renormalised by the summed weight
# (the gate after it makes the run collapse the state shot by shot).
qvm = CPUQVM()
qvm.run(QProg() << c << measure(n - 1, 0) << X(n - 1), 1)
out["measured state"] = digest(np.asarray(qvm.final_state()))
qvm = CPUQVM()
qvm.run(QProg() << c, 1)
out["final state"] = digest(np.asarray(qvm.final_state()))
out["probabilities"] = digest(np.asarray(qvm.prob_list()))
vqc = Marlek(); vqc.set_Param([2, n])
for layer in range(2):
    for q in range(n):
        vqc << RY(q, vqc.Param([layer, q]))
    for q in range(n - 1):
        vqc << CNOT(q, q + 1)
terms = {f"X{q}": 0.3 + 0.1 * q for q in range(n)}
terms.update({f"Z{q} Z{q + 1}": 1.0 for q in range(n - 1)})
res = vqc.get_gradients_and_expectation(np.linspace(0.1, 2.9, 2 * n), Hamiltonian(terms), DiffMethod.ADJOINT_DIFF)
out["expectation and gradients"] = digest(np.array(list(res.gradients()) + [res.expectation_val()]))
print(json.dumps(out))
"""


DENSE_CHILD = r"""
import hashlib, json
import numpy as np
from pyzorvath import selvang

def digest(a):
    return hashlib.sha256(np.ascontiguousarray(a).tobytes()).hexdigest()

# Matrices of 512 (9 qubits), past the inner size from which a product's blocking differs
# between one thread and several. Inputs are built on one thread (NumPy's products follow the
# team too).
d = 512
rng = np.random.default_rng(3)
a, b, k0, k1 = (rng.normal(size=(d, d)) + 1j * rng.normal(size=(d, d)) for _ in range(4))
rho1, rho2 = a @ a.conj().T, b @ b.conj().T
rho1, rho2 = rho1 / np.trace(rho1).real, rho2 / np.trace(rho2).real
# Kraus operators K_i S^-1/2 with S = sum K_i^dagger K_i: a trace-preserving channel.
w, u = np.linalg.eigh(k0.conj().T @ k0 + k1.conj().T @ k1)
root = u @ np.diag(w ** -0.5) @ u.conj().T
kraus = selvang.Kraus([k0 @ root, k1 @ root])
# Twenty operators of 6 qubits: more than a group of the operator sum, and small products.
ops = [rng.normal(size=(64, 64)) + 1j * rng.normal(size=(64, 64)) for _ in range(20)]
small = selvang.Kraus([k / np.sqrt(20 * 64) for k in ops])
pure = np.outer(a[:, 0], a[:, 0].conj()) / np.vdot(a[:, 0], a[:, 0]).real
out = {
    "channel on a density matrix": digest(np.asarray(kraus.evolve(selvang.DensityMatrix(rho1)).ndarray())),
    "twenty operators": digest(np.asarray(small.evolve(selvang.DensityMatrix(rho1[:64, :64] / np.trace(rho1[:64, :64]))).ndarray())),
    "fidelity": repr(selvang.state_fidelity(rho1, rho2)),
    "fidelity of a pure state": repr(selvang.state_fidelity(rho2, pure)),
    "choi": digest(np.asarray(selvang.Choi(small).ndarray())),
}
print(json.dumps(out))
"""


def values_under(child, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OMP_DYNAMIC="false", OPENBLAS_NUM_THREADS="1")
    code, out, err = run_in_session(on_test_processors([sys.executable, "-c", child]), 300, env=env)
    assert code == 0, err[-3000:]
    return json.loads(out.splitlines()[-1])


# The runs, measurements and sums of the simulator and marlek; the dense products of selvang,
# also under a list of counts, one for each level of nested regions ("1,4": a dense task that
# ran inside a region of one thread would give Eigen four).
@pytest.mark.parametrize("child, counts", [(CHILD, (2, 3)), (DENSE_CHILD, (2, 3, "1,4"))], ids=["simulator", "dense"])
def test_results_are_the_same_whatever_the_team(child, counts):
    if len(TEST_PROCESSORS) < 2:
        pytest.skip("one processor: every count gives a team of one")
    one = values_under(child, 1)
    print(f"\n1 thread: {json.dumps(one, indent=1)}")
    for threads in sorted({*counts, len(TEST_PROCESSORS)}, key=str):
        values = values_under(child, threads)
        # The digests of each count (shown with pytest -s), the same as one thread's.
        print(f"{threads} threads: " + ", ".join(f"{k} {'same' if one.get(k) == v else v}" for k, v in values.items()))
        assert values == one, f"{threads} threads"
