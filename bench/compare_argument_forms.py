"""Accepted and refused argument forms of two builds, side by side.

Every overload of the four modules (read from its signature, as tests/python/argument_sweep.py
does) is called with each argument position in turn given each form below while the others get
plausible values. Each build runs in its own child process under an address-space limit; the
outcome of a call is its result (numbers, lists and text by value, objects by type) or the
exception type (with --messages, and the first line of its text). Prints the calls that worked
before and fail now, the calls whose result or exception changed, and the calls that failed
before and work now.

    python bench/compare_argument_forms.py --before <python of the base build> --after .venv/bin/python
"""
import argparse
import collections
import json
import os
import resource
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SWEEP_DIR = os.path.join(HERE, "..", "tests", "python")

CHILD = r"""
import json, re, sys, warnings
from decimal import Decimal
from fractions import Fraction
sys.path.insert(0, SWEEP_DIR)
import numpy as np
import argument_sweep as s

class Index:
    def __index__(self):
        return 1

class LookAlike:  # calls itself an array; its slots lie where an array keeps its dimensions
    __slots__ = ("data", "nd", "dims")
LookAlike.__name__ = "numpy.ndarray"
look_alike = LookAlike()
look_alike.data, look_alike.nd, look_alike.dims = None, 7, (2**62, 2**62)

FORMS = {
    "int 0": 0, "int 1": 1, "int 2": 2, "int -1": -1, "bool": True, "np.int64": np.int64(1), "np.uint8": np.uint8(1),
    "np.int32": np.int32(2), "0-d int": np.array(1), "0-d uint64": np.array(1, dtype=np.uint64), "__index__": Index(),
    "float 1.0": 1.0, "float 0.5": 0.5, "np.float64": np.float64(0.5), "np.float32": np.float32(1.0),
    "0-d float": np.array(1.0), "0-d float 2.9": np.array(2.9), "0-d complex": np.array(1 + 0j),
    "Decimal": Decimal(1), "Fraction": Fraction(1), "complex": 1 + 0j, "str": "X", "None": None,
    "list [0]": [0], "list [0, 1]": [0, 1], "tuple (0, 1)": (0, 1), "range(2)": range(2),
    "int64 [0, 1]": np.array([0, 1]), "uint8 [0, 1]": np.array([0, 1], dtype=np.uint8),
    "float [0.5]": [0.5], "float64 [0.5, 0.25]": np.array([0.5, 0.25]), "float32 [0.5, 0.25]": np.array([0.5, 0.25], np.float32),
    "complex [1, 0]": [1, 0], "complex128 [1, 0]": np.array([1, 0], complex), "strided float64": np.arange(8.0)[::4],
    "list of rows": [[1, 0], [0, 1]], "list of complex rows": [[1j, 0], [0, 1j]], "tuple of rows": ((1, 0), (0, 1)),
    "eye(2)": np.eye(2), "eye(2) complex": np.eye(2, dtype=complex), "eye(2) F-order": np.asfortranarray(np.eye(2)),
    "eye(2) float32": np.eye(2, dtype=np.float32), "broadcast eye": np.broadcast_to(np.eye(2), (2, 2)),
    "eye(4) complex": np.eye(4, dtype=complex), "eye(2) 3-d": np.eye(2)[None], "list of eye(2)": [np.eye(2)],
    "list of eye(2) complex": [np.eye(2, dtype=complex)], "empty list": [], "empty array": np.array([]),
    "dict {0: 1.0}": {0: 1.0}, "dict {'Z0': 1.0}": {"Z0": 1.0}, "list of str": ["a"],
    "look-alike array": look_alike,
}

# Objects NumPy converts through an array protocol, indexed by labels or not indexable at all.
class Labelled:
    def __init__(self, a):
        self.a = np.asarray(a)
    def __array__(self, dtype=None, copy=None):
        return self.a if dtype is None else self.a.astype(dtype)
    def __len__(self):
        return len(self.a)
    def __getitem__(self, k):
        raise KeyError(k)

class Unsized(Labelled):
    def __len__(self):
        raise TypeError("len() of unsized object")

class OnlyArray:
    def __init__(self, a):
        self.a = np.asarray(a)
    def __array__(self, dtype=None, copy=None):
        return self.a if dtype is None else self.a.astype(dtype)

class OnlyInterface:
    def __init__(self, a):
        self.a = np.asarray(a)
        self.__array_interface__ = self.a.__array_interface__

class LongLen(np.ndarray):
    def __len__(self):
        return 10**12

for name, make in (("Labelled", Labelled), ("unsized", Unsized), ("__array__ only", OnlyArray),
                   ("__array_interface__ only", OnlyInterface)):
    FORMS[name + " eye(2)"] = make(np.eye(2))
    FORMS[name + " [1, 0]"] = make([1.0, 0.0])
    FORMS["list of " + name + " eye(2)"] = [make(np.eye(2) / 2**0.5)] * 2
FORMS["memoryview 2-D int"] = memoryview(np.zeros((2, 2), np.int64))
FORMS["memoryview complex [1, 2]"] = memoryview(np.array([1, 2], complex))
FORMS["long __len__ eye(2)"] = np.eye(2).view(LongLen)
FORMS["long __len__ [1, 0]"] = np.array([1.0, 0.0]).view(LongLen)
try:
    import pandas as pd
    FORMS["DataFrame eye(2) labelled"] = pd.DataFrame(np.eye(2), columns=["a", "b"], index=["x", "y"])
    FORMS["Series [1, 0] labelled"] = pd.Series([1.0, 0.0], index=["a", "b"])
    FORMS["Series [0, 1] default index"] = pd.Series([0, 1])
except ImportError:
    pass
for skipped in SKIPPED:
    FORMS.pop(skipped, None)

def failure(e):
    if not MESSAGES:
        return type(e).__name__
    lines = str(e).splitlines() or [""]
    first = next((l for l in lines if l.strip()), "")
    # What the process had when refused, and object addresses, vary from run to run.
    first = re.sub(r"0x[0-9a-f]+", "0x?", re.sub(r"but only .*", "but only ...", first))
    return f"{type(e).__name__}: {first[:160]}"

def shown(v):
    if isinstance(v, (bool, int, float, complex, str)) or v is None:
        return repr(v)
    if isinstance(v, (list, tuple)) and all(isinstance(x, (bool, int, float, complex, str)) for x in v):
        return repr(list(v))[:200]
    if isinstance(v, np.ndarray):
        return "ndarray" + repr(v.round(12).tolist())[:200]
    return type(v).__name__

out = {}
warnings.simplefilter("ignore")
for label, cls, name, f in s.targets():
    for k, args in enumerate(s.overloads(name, f)):
        try:
            [s.plausible(t) for _, t in args]
        except KeyError:
            continue
        for pos, (arg, _) in enumerate(args):
            if arg == "self":
                continue
            for form, value in FORMS.items():
                values = [value if i == pos else s.plausible(t) for i, (_, t) in enumerate(args)]
                try:
                    r = "ok " + shown(s.call(cls, name, f, args, values))
                except Exception as e:
                    r = failure(e)
                out[f"{label} #{k} {arg}={form}"] = r
print(json.dumps(out))
"""


def run(python, messages, skipped=()):
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))

    code = CHILD.replace("SWEEP_DIR", repr(os.path.abspath(SWEEP_DIR))).replace("MESSAGES", repr(messages)).replace(
        "SKIPPED", repr(list(skipped)))
    proc = subprocess.run([python, "-c", code], capture_output=True, text=True, timeout=1200, preexec_fn=limit,
                          env=dict(os.environ, OMP_NUM_THREADS="2"))
    if proc.returncode != 0:
        sys.exit(f"{python} failed ({proc.returncode}):\n{proc.stderr[-3000:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", required=True)
    ap.add_argument("--after", default=sys.executable)
    ap.add_argument("--json", help="write both outcome tables here")
    ap.add_argument("--messages", action="store_true", help="compare the first line of each exception's text too")
    ap.add_argument("--skip", action="append", default=[],
                    help="leave out this form (one an old build crashes on, as f5806ab on the look-alike array)")
    a = ap.parse_args()
    before, after = run(a.before, a.messages, a.skip), run(a.after, a.messages, a.skip)
    if a.json:
        with open(a.json, "w") as fh:
            json.dump({"before": before, "after": after}, fh, indent=0)
    common = sorted(set(before) & set(after))
    kinds = collections.defaultdict(list)
    for key in common:
        b, f = before[key], after[key]
        if b.startswith("ok") and not f.startswith("ok"):
            kinds["worked before, fails now"].append(f"{key}: {b[:80]} -> {f}")
        elif b.startswith("ok") and b != f:
            kinds["result changed"].append(f"{key}: {b[:80]} -> {f[:80]}")
        elif not b.startswith("ok") and f.startswith("ok"):
            kinds["failed before, works now"].append(f"{key}: {b} -> {f[:80]}")
        elif b.split(":")[0] != f.split(":")[0]:
            kinds["exception type changed"].append(f"{key}: {b} -> {f}")
        elif b != f:
            kinds["message changed"].append(f"{key}: {b} -> {f}")
    ok_b = sum(v.startswith("ok") for v in before.values())
    ok_a = sum(v.startswith("ok") for v in after.values())
    print(f"calls: {len(before)} before, {len(after)} after, {len(common)} in both; "
          f"accepted {ok_b} before, {ok_a} after")
    only = sorted(set(before) ^ set(after))
    if only:
        print(f"calls in one build only: {len(only)}, e.g. {only[:3]}")
    for kind in ("worked before, fails now", "result changed", "exception type changed", "message changed",
                 "failed before, works now"):
        rows = kinds.get(kind, [])
        print(f"\n{kind}: {len(rows)}")
        for row in rows:
            print("  " + row)


if __name__ == "__main__":
    main()
