"""Accuracy and cost of selvang.state_fidelity between two density matrices.

Accuracy: families of states with exact fidelities, both states diagonal in one basis (a
random unitary one, the computational one, or one mixing the two) with known eigenvalues p
and q, so that F = (sum_i sqrt(p_i q_i))^2 exactly; pure against pure uses |<a|b>|^2 from
NumPy. Prints the worst |F - exact| of each family over N = 4..256 (both argument orders),
and the worst per N.

Cost: the median time of one call for one pair of each family at N = 4, 16, 64 and 256. With
--against OTHER_PYTHON, rounds alternate fresh processes of this interpreter and the other
(another build of the package) and print both medians and their ratio.

    .venv/bin/python bench/bench_fidelity_accuracy.py                   # accuracy
    .venv/bin/python bench/bench_fidelity_accuracy.py --time            # timings, this build
    taskset -c 6,7 .venv/bin/python bench/bench_fidelity_accuracy.py \\
        --against OLD/.venv/bin/python --rounds 5 --threads 1,2         # before/after
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

from pyzorvath.selvang import state_fidelity

SIZES = (4, 8, 16, 32, 64, 128, 256)
TIMED_SIZES = (4, 16, 64, 256)


def haar(rng, n):
    z = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
    q, r = np.linalg.qr(z)
    return q * (np.diag(r) / np.abs(np.diag(r)))


def in_basis(u, p, q):
    """Two states diagonal in the basis u with weights p and q, and their exact fidelity."""
    p, q = p / p.sum(), q / q.sum()
    r1, r2 = (u * p) @ u.conj().T, (u * q) @ u.conj().T
    return (r1 + r1.conj().T) / 2, (r2 + r2.conj().T) / 2, float(np.sqrt(p * q).sum() ** 2)


def common_basis(rng, p, q, basis="random"):
    return in_basis(haar(rng, len(p)) if basis == "random" else np.eye(len(p)), p, q)


def overlap_equal(rng, n):
    """Equal mixtures of k basis vectors each, sharing s of them: F = (s / k)^2."""
    k = int(rng.integers(1, max(2, n // 2) + 1))
    s = int(rng.integers(0, k + 1))
    idx = rng.permutation(n)
    p, q = np.zeros(n), np.zeros(n)
    p[idx[:k]] = 1
    q[idx[k - s:2 * k - s]] = 1
    return common_basis(rng, p, q)


def overlap_any(rng, n):
    """Equal mixtures of k1 and k2 basis vectors sharing s of them: F = s^2 / (k1 k2)."""
    k1 = int(rng.integers(1, max(2, n // 2) + 1))
    k2 = int(rng.integers(1, max(2, n // 2) + 1))
    s = int(rng.integers(0, min(k1, k2) + 1))
    idx = rng.permutation(n)
    p, q = np.zeros(n), np.zeros(n)
    p[idx[:k1]] = 1
    q[idx[k1 - s:k1 - s + k2]] = 1
    return common_basis(rng, p, q)


def graded(rng, n):
    """Rank 4 with eigenvalues 1, 1e-4, 1e-8, 1e-10 against rank n/2 (random weights). The
    rounding of the entries moves the exact fidelity of the matrices themselves by up to
    ~9e-13 at N = 8 (2e-13 at N = 16): the errors printed for small N are mostly that."""
    p, q = np.zeros(n), np.zeros(n)
    p[:4] = [1, 1e-4, 1e-8, 1e-10][: min(4, n)]
    q[: max(1, n // 2)] = rng.random(max(1, n // 2)) + 0.01
    return common_basis(rng, p, q)


def pure_mixed(rng, n):
    """A pure state against a mixed one with some zero weights: F = q_0."""
    p = np.zeros(n)
    p[0] = 1
    q = rng.random(n) * (rng.random(n) < 0.7)
    q[0] = rng.random() + 0.01
    return common_basis(rng, p, q)


def pure_pure(rng, n):
    a = rng.normal(size=n) + 1j * rng.normal(size=n)
    b = rng.normal(size=n) + 1j * rng.normal(size=n)
    a, b = a / np.linalg.norm(a), b / np.linalg.norm(b)
    return np.outer(a, a.conj()), np.outer(b, b.conj()), float(abs(np.vdot(a, b)) ** 2)


def thermal(orders, ratio):
    """Eigenvalues spanning `orders` decades against ones spanning ratio times as many (a
    hotter or colder state), in a random basis."""
    def make(rng, n):
        t = np.arange(n) / (n - 1)
        return common_basis(rng, 10.0 ** (-orders * t), 10.0 ** (-orders * ratio * t))
    return make


def thermal_exp(rng, n):
    """p ~ exp(-i), q ~ exp(-1.2 i) in a random basis (tails far below rounding on both)."""
    i = np.arange(n)
    return common_basis(rng, np.exp(-i), np.exp(-1.2 * i))


def thermal_computational(rng, n):
    """p ~ exp(-i c) down to 1e-300 against the maximally mixed state, both diagonal in the
    computational basis (every population exact in the entries, so every one counts)."""
    i = np.arange(n)
    return common_basis(rng, np.exp(-i * 690.0 / (n - 1)), np.ones(n), basis="computational")


def zero_rows(rng, n):
    """States on a random subset of the basis states (zero rows and columns elsewhere),
    diagonal in one random basis of that subspace, some weights zero."""
    m = max(2, (3 * n) // 4)
    rows = np.sort(rng.choice(n, size=m, replace=False))
    u = np.zeros((n, n), complex)
    u[np.ix_(rows, rows)] = haar(rng, m)
    rest = np.setdiff1d(np.arange(n), rows)
    u[rest, rest] = 1
    p, q = np.zeros(n), np.zeros(n)
    p[rows] = rng.random(m) * (rng.random(m) < 0.6)
    q[rows] = rng.random(m) * (rng.random(m) < 0.6)
    p[rows[0]] = q[rows[0]] = 1.0
    return in_basis(u, p, q)


def zero_row_mixed(rng, n):
    """rho2 zero on e0 (an exact zero row and column), an eigenvector w elsewhere with weight
    q0; rho1 = (|e0><e0| + |b><b|) / 2 with b = (e0 + w) / sqrt(2), so e0 lies in rho1's
    support only as a mixture: F = q0 / 4."""
    u = haar(rng, n - 1)
    q = rng.random(n - 1) + 0.1
    q /= q.sum()
    r2 = np.zeros((n, n), complex)
    r2[1:, 1:] = (u * q) @ u.conj().T
    w = np.concatenate([[0], u[:, 0]])
    e0 = np.eye(n)[0]
    b = (e0 + w) / np.sqrt(2)
    r1 = (np.outer(e0, e0) + np.outer(b, b.conj())) / 2
    return (r1 + r1.conj().T) / 2, (r2 + r2.conj().T) / 2, float(q[0] / 4)


def exact_beside_rounded(rng, n):
    """Two computational basis states and a random basis of the rest: rho1 has 1e-20 on e1,
    where rho2 has 1/2, and weight on a vector where rho2 is zero (a rounded zero)."""
    u = np.zeros((n, n), complex)
    u[0, 0] = u[1, 1] = 1
    u[2:, 2:] = haar(rng, n - 2)
    p, q = np.zeros(n), np.zeros(n)
    p[:4] = [0.25, 1e-20, 0.25, 0.5]
    q[[1, 3]] = [0.5, 0.25]
    if n > 4:
        q[4] = 0.25
    return in_basis(u, p, q)


def full_rank(rng, n):
    return common_basis(rng, rng.random(n) + 0.01, rng.random(n) + 0.01)


def graded_full_rank(rng, n):
    """Eigenvalues down to 1e-13 against random weights: each small eigenvalue p is known
    from the entries to about eps / p of itself, which bounds any route (~1e-11 at N = 4)."""
    return common_basis(rng, 10.0 ** (-13 * np.arange(n) / (n - 1)), rng.random(n) + 0.01)


FAMILIES = {
    "overlap, equal ranks": overlap_equal,
    "overlap, any ranks": overlap_any,
    "graded rank 4 vs n/2": graded,
    "pure vs mixed": pure_mixed,
    "pure vs pure": pure_pure,
    "thermal 10 orders, hotter": thermal(10, 0.8),
    "thermal 10 orders, colder": thermal(10, 1.25),
    "thermal 20 orders, hotter": thermal(20, 0.8),
    "thermal 20 orders, colder": thermal(20, 1.25),
    "thermal 30 orders, hotter": thermal(30, 0.8),
    "thermal 30 orders, colder": thermal(30, 1.25),
    "thermal e^-k vs e^-1.2k": thermal_exp,
    "thermal to 1e-300, diagonal": thermal_computational,
    "zero rows": zero_rows,
    "zero row, mixed support": zero_row_mixed,
    "exact 1e-20 beside rounded 0": exact_beside_rounded,
    "full rank": full_rank,
    "full rank to 1e-13 vs flat": graded_full_rank,
}


def accuracy(seeds):
    print(f"worst |F - exact| over N = {', '.join(map(str, SIZES))}, {seeds} seeds each, both orders")
    print(f"  {'family':30s} {'worst':>8s}  {'at':12s} " + " ".join(f"{'N=' + str(n):>7s}" for n in SIZES))
    for name, make in FAMILIES.items():
        worst, where, per = 0.0, None, {}
        for n in SIZES:
            for seed in range(seeds):
                rng = np.random.default_rng([seed, n, 7])
                r1, r2, want = make(rng, n)
                for a, b in ((r1, r2), (r2, r1)):
                    err = abs(state_fidelity(a, b) - want)
                    err = err if err <= 1 else float("inf")  # NaN too
                    per[n] = max(per.get(n, 0.0), err)
                    if err >= worst:
                        worst, where = err, (n, seed)
        print(f"  {name:30s} {worst:8.1e}  (N={where[0]}, s{where[1]}) " + " ".join(f"{per[n]:7.0e}" for n in SIZES),
              flush=True)


def timing_cases():
    cases = []
    for name, make in FAMILIES.items():
        for n in TIMED_SIZES:
            r1, r2, _ = make(np.random.default_rng([1, n, 7]), n)
            cases.append((f"{name} N={n}", r1, r2))
    return cases


def time_calls(repeats):
    out = {}
    for name, a, b in timing_cases():
        state_fidelity(a, b)
        calls = max(1, int(2e-3 / max(1e-6, _once(a, b))))
        samples = []
        for _ in range(repeats):
            t0 = time.perf_counter()
            for _ in range(calls):
                state_fidelity(a, b)
            samples.append((time.perf_counter() - t0) / calls)
        out[name] = statistics.median(samples)
    return out


def _once(a, b):
    t0 = time.perf_counter()
    state_fidelity(a, b)
    return time.perf_counter() - t0


def against(other, rounds, repeats, threads):
    pythons = {"this": sys.executable, "other": other}
    print(f"this: {sys.executable}\nother: {other}\nload: {os.getloadavg()}, processors: {sorted(os.sched_getaffinity(0))}")
    for count in threads:
        env = dict(os.environ, OMP_NUM_THREADS=str(count), OPENBLAS_NUM_THREADS="1")
        env.pop("PYTHONPATH", None)
        runs = {"this": [], "other": []}
        for _ in range(rounds):
            for who in ("other", "this"):
                res = subprocess.run([pythons[who], __file__, "--time-json", "--repeats", str(repeats)], env=env,
                                     capture_output=True, text=True, timeout=1800, check=True)
                runs[who].append(json.loads(res.stdout))
        print(f"\nOMP_NUM_THREADS={count} ({rounds} alternating rounds, medians; load {os.getloadavg()[0]:.1f})")
        print(f"  {'case':38s} {'other us':>10s} {'this us':>10s} {'this/other':>10s}")
        for name in runs["this"][0]:
            o = statistics.median(r[name] for r in runs["other"]) * 1e6
            t = statistics.median(r[name] for r in runs["this"]) * 1e6
            print(f"  {name:38s} {o:10.1f} {t:10.1f} {t / o:10.2f}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seeds", type=int, default=3)
    ap.add_argument("--time", action="store_true")
    ap.add_argument("--time-json", action="store_true")
    ap.add_argument("--against")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--repeats", type=int, default=7)
    ap.add_argument("--threads", default="1,2,8")
    args = ap.parse_args()
    if args.time_json:
        print(json.dumps(time_calls(args.repeats)))
    elif args.time:
        for name, t in time_calls(args.repeats).items():
            print(f"  {name:38s} {t * 1e6:10.1f} us")
    elif args.against:
        against(args.against, args.rounds, args.repeats, [int(t) for t in args.threads.split(",")])
    else:
        accuracy(args.seeds)


if __name__ == "__main__":
    main()
