"""Run every benchmark program of a build and print its figures.

Usage: python bench/run_benchmarks.py BUILD_DIR [extra Google Benchmark flags]

Each program prints its times together with the ratio to its own bound (one streaming
pass over the state, one expectation value, ...), measured in the same run. Medians of
repeated runs are what to quote.
"""
import os
import subprocess
import sys

PROGRAMS = ["bench_kernels", "bench_avx2", "bench_fusion", "bench_runs", "bench_random_circuit", "bench_adjoint", "bench_unitary", "bench_transpiler"]


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    build = sys.argv[1]
    extra = sys.argv[2:] or ["--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true"]
    status = 0
    for name in PROGRAMS:
        exe = os.path.join(build, "bench", name)
        if not os.path.exists(exe):
            print(f"# {name}: not built (configure with -DZV_BUILD_BENCH=ON)")
            continue
        cmd = [exe, *extra]
        print("#", " ".join(cmd), flush=True)
        status |= subprocess.call(cmd)
    return status


if __name__ == "__main__":
    sys.exit(main())
