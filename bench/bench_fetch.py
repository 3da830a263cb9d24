"""Fetching array results from pyzorvath.core, against one streaming pass over the same bytes.

Usage: python bench/bench_fetch.py [--qubits 26] [--repeat 5]

Runs a circuit of H on every qubit once, then times `final_state()` (complex128) and
`prob_list()` against NumPy: `final_state()` against `numpy.copy` of a complex128 array of the
same size (one read and one write of every byte, the streaming pass), `prob_list()` (which
computes |a|^2 over the state) against NumPy's `abs(a) ** 2` of such an array. Prints medians,
the ratios (below 1 is the goal) and the load average when it ran.
"""
import argparse
import os
import statistics
import time

import numpy as np

from pyzorvath.core import CPUQVM, H, QProg


def median_time(f, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        out = f()
        times.append(time.perf_counter() - start)
        del out
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--qubits", type=int, default=26)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    n = args.qubits

    prog = QProg()
    for q in range(n):
        prog << H(q)
    qvm = CPUQVM()
    start = time.perf_counter()
    qvm.run(prog, 1)
    run_time = time.perf_counter() - start

    state = qvm.final_state()
    assert state.dtype == np.complex128 and state.shape == (2 ** n,)
    assert np.allclose(state[:4], 2 ** (-n / 2))
    del state
    reference_c = np.empty(2 ** n, dtype=np.complex128)
    reference_c.fill(1.0)

    fetch_state = median_time(qvm.final_state, args.repeat)
    copy_state = median_time(lambda: np.copy(reference_c), args.repeat)
    fetch_probs = median_time(qvm.prob_list, args.repeat)
    numpy_probs = median_time(lambda: np.abs(reference_c) ** 2, args.repeat)

    print(f"# python bench/bench_fetch.py --qubits {n} --repeat {args.repeat}")
    print(f"# load average {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores; "
          f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}")
    print(f"run of {n} H gates            {run_time:8.3f} s (once)")
    print(f"final_state()  {16 * 2 ** n / 2 ** 30:6.2f} GiB   {fetch_state:8.3f} s   "
          f"numpy copy {copy_state:8.3f} s   ratio {fetch_state / copy_state:5.2f}")
    print(f"prob_list()    {8 * 2 ** n / 2 ** 30:6.2f} GiB   {fetch_probs:8.3f} s   "
          f"numpy |a|^2 {numpy_probs:7.3f} s   ratio {fetch_probs / numpy_probs:5.2f}")


if __name__ == "__main__":
    main()
