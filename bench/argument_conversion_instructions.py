"""Instructions per ordinary call, dominated by the conversion of its arguments, in two or more
builds: the calls of argument_conversion_speed.py, each run under valgrind's callgrind in one
process per build, the count of each call read between two client requests. Counts do not depend
on the machine's load (times on a shared machine do); they leave out cache and allocator effects.

    python bench/argument_conversion_instructions.py --before <python of the base build> \\
        [--also <python>] --after .venv/bin/python [--calls 500] [-k text]

Needs valgrind and a C compiler; PYTHONPATH naming a directory with pandas adds the pandas calls.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

from argument_conversion_speed import CHILD

SHIM = r"""
#include <valgrind/callgrind.h>
void zv_zero(void) { CALLGRIND_ZERO_STATS; }
void zv_dump(const char* name) { CALLGRIND_DUMP_STATS_AT(name); }
"""

# The timing loop of the speed child is replaced by one that counts: stats zeroed, the call
# made `calls` times, stats dumped under the call's index.
COUNTING = r"""
import ctypes
shim = ctypes.CDLL(sys.argv[2])
calls = int(sys.argv[3])
names = []
for name, f in CASES.items():
    if only not in name:
        continue
    try:
        f(); f()
    except Exception:  # refused by this build
        continue
    shim.zv_zero()
    for _ in range(calls):
        f()
    shim.zv_dump(str(len(names)).encode())
    names.append(name)
print(json.dumps(names))
"""


def child_source():
    head = CHILD[: CHILD.index("out = {}")]
    return head + "only = sys.argv[1]\n" + COUNTING


def count(python, only, shim, calls, workdir, label):
    out = os.path.join(workdir, label + ".cg")
    cmd = ["valgrind", "--tool=callgrind", "--collect-atstart=yes", f"--callgrind-out-file={out}",
           python, "-c", child_source(), only, shim, str(calls)]
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=3600,
                          env=dict(os.environ, OMP_NUM_THREADS="1"))
    if proc.returncode != 0:
        sys.exit(f"{python} failed:\n{proc.stderr[-3000:]}")
    import json
    names = json.loads(proc.stdout.strip().splitlines()[-1])
    per_call = {}
    for fname in os.listdir(workdir):
        if not fname.startswith(label + ".cg."):
            continue
        text = open(os.path.join(workdir, fname)).read()
        trigger = re.search(r"^desc: Trigger: Client Request: (\d+)$", text, re.M)
        total = re.search(r"^(?:summary|totals): (\d+)", text, re.M)
        if trigger and total:
            per_call[names[int(trigger.group(1))]] = int(total.group(1)) / calls
    return per_call


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", required=True)
    ap.add_argument("--also", action="append", default=[])
    ap.add_argument("--after", default=sys.executable)
    ap.add_argument("--calls", type=int, default=500)
    ap.add_argument("-k", default="")
    args = ap.parse_args()
    builds = [args.before] + args.also + [args.after]
    with tempfile.TemporaryDirectory() as work:
        shim = os.path.join(work, "shim.so")
        with open(os.path.join(work, "shim.c"), "w") as f:
            f.write(SHIM)
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", shim, os.path.join(work, "shim.c")], check=True)
        counts = [count(p, args.k, shim, args.calls, work, f"b{i}") for i, p in enumerate(builds)]
    for i, p in enumerate(builds):
        print(f"build {i}: {p}")
    print(f"instructions per call ({args.calls} calls each); ratios to build 0")
    head = "".join(f"  build {i:<3}" for i in range(len(builds)))
    print(f"{'call':40s}{head}" + "".join(f"  {i}/0  " for i in range(1, len(builds))))
    for name in dict.fromkeys(n for c in counts for n in c):
        vals = [c.get(name) for c in counts]
        cells = "".join(f"{v:10.0f}" if v else f"{'refused':>10s}" for v in vals)
        ratios = "".join(f"  {v / vals[0]:5.2f}" if v and vals[0] else "      -" for v in vals[1:])
        print(f"{name[:40]:40s}{cells}{ratios}")


if __name__ == "__main__":
    main()
