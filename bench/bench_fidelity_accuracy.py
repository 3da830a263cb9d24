"""Accuracy and cost of selvang.state_fidelity between two density matrices.

Accuracy: families of states with exact fidelities, both states diagonal in one basis (a
random unitary one, or the computational one) with known eigenvalues p and q, so that
F = (sum_i sqrt(p_i q_i))^2 exactly; pure against pure uses |<a|b>|^2 from NumPy. Prints the
worst |F - exact| of each family over N = 4..256.

Cost: the median time of one call for full-rank and low-rank pairs, N = 4..256. With
--against OTHER_PYTHON, rounds alternate fresh processes of this interpreter and the other
(another build of the package) at 1, 2 and 8 threads and print both medians and their ratio.

    .venv/bin/python bench/bench_fidelity_accuracy.py                   # accuracy
    .venv/bin/python bench/bench_fidelity_accuracy.py --time            # timings, this build
    taskset -c 0-7 .venv/bin/python bench/bench_fidelity_accuracy.py \\
        --against /work/main/.venv/bin/python --rounds 5                # before/after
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


def haar(rng, n):
    z = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
    q, r = np.linalg.qr(z)
    return q * (np.diag(r) / np.abs(np.diag(r)))


def common_basis(rng, p, q, basis="random"):
    """Two states diagonal in one basis, and their exact fidelity."""
    n = len(p)
    p, q = p / p.sum(), q / q.sum()
    u = haar(rng, n) if basis == "random" else np.eye(n)
    r1, r2 = (u * p) @ u.conj().T, (u * q) @ u.conj().T
    return (r1 + r1.conj().T) / 2, (r2 + r2.conj().T) / 2, float(np.sqrt(p * q).sum() ** 2)


def partial_overlap(rng, n):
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
    eigenvalue 1e-10 is known from the rounded entries only to about eps: with q's weights of
    order 2/n on its vector that moves the exact F by up to ~1e-12 at N = 8, ~1e-14 at 128."""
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


def thermal_random(rng, n):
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
    u = haar(rng, m)
    p = rng.random(m) * (rng.random(m) < 0.6)
    q = rng.random(m) * (rng.random(m) < 0.6)
    p[0] = q[0] = 1.0
    p, q = p / p.sum(), q / q.sum()
    r1, r2 = np.zeros((n, n), complex), np.zeros((n, n), complex)
    r1[np.ix_(rows, rows)] = (u * p) @ u.conj().T
    r2[np.ix_(rows, rows)] = (u * q) @ u.conj().T
    return (r1 + r1.conj().T) / 2, (r2 + r2.conj().T) / 2, float(np.sqrt(p * q).sum() ** 2)


def full_rank(rng, n):
    return common_basis(rng, rng.random(n) + 0.01, rng.random(n) + 0.01)


FAMILIES = {
    "partial overlap": partial_overlap,
    "graded rank 4 vs n/2": graded,
    "pure vs mixed": pure_mixed,
    "pure vs pure": pure_pure,
    "thermal, random basis": thermal_random,
    "thermal to 1e-300, diagonal": thermal_computational,
    "zero rows": zero_rows,
    "full rank": full_rank,
}


def accuracy(seeds):
    print(f"worst |F - exact| over N = {', '.join(map(str, SIZES))}, {seeds} seeds each, both orders")
    for name, make in FAMILIES.items():
        worst, where = 0.0, None
        for n in SIZES:
            for seed in range(seeds):
                rng = np.random.default_rng([seed, n])
                r1, r2, want = make(rng, n)
                for a, b in ((r1, r2), (r2, r1)):
                    err = abs(state_fidelity(a, b) - want)
                    if err >= worst:
                        worst, where = err, (n, seed)
        print(f"  {name:30s} {worst:9.1e}   (N = {where[0]}, seed {where[1]})")


def random_density(rng, n, rank):
    g = rng.normal(size=(n, rank)) + 1j * rng.normal(size=(n, rank))
    r = g @ g.conj().T
    return r / np.trace(r).real


def timing_cases():
    cases = []
    for n in (4, 16, 64, 128, 256):
        rng = np.random.default_rng(n)
        cases.append((f"full    N={n:3d}", random_density(rng, n, n), random_density(rng, n, n)))
        k = max(1, n // 8)
        cases.append((f"low     N={n:3d}", random_density(rng, n, k), random_density(rng, n, 2 * k)))
        r1, r2, _ = partial_overlap(rng, n)
        cases.append((f"overlap N={n:3d}", r1, r2))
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


def against(other, rounds, repeats):
    pythons = {"this": sys.executable, "other": other}
    print(f"this: {sys.executable}\nother: {other}\nload: {os.getloadavg()}")
    for threads in (1, 2, 8):
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        runs = {"this": [], "other": []}
        for _ in range(rounds):
            for who in ("other", "this"):
                res = subprocess.run([pythons[who], __file__, "--time-json", "--repeats", str(repeats)], env=env,
                                     capture_output=True, text=True, timeout=900, check=True)
                runs[who].append(json.loads(res.stdout))
        print(f"\nOMP_NUM_THREADS={threads} ({rounds} alternating rounds, medians; load {os.getloadavg()[0]:.1f})")
        print(f"  {'case':16s} {'other us':>10s} {'this us':>10s} {'this/other':>10s}")
        for name in runs["this"][0]:
            o = statistics.median(r[name] for r in runs["other"]) * 1e6
            t = statistics.median(r[name] for r in runs["this"]) * 1e6
            print(f"  {name:16s} {o:10.1f} {t:10.1f} {t / o:10.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seeds", type=int, default=3)
    ap.add_argument("--time", action="store_true")
    ap.add_argument("--time-json", action="store_true")
    ap.add_argument("--against")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--repeats", type=int, default=7)
    args = ap.parse_args()
    if args.time_json:
        print(json.dumps(time_calls(args.repeats)))
    elif args.time:
        for name, t in time_calls(args.repeats).items():
            print(f"  {name:16s} {t * 1e6:10.1f} us")
    elif args.against:
        against(args.against, args.rounds, args.repeats)
    else:
        accuracy(args.seeds)


if __name__ == "__main__":
    main()
