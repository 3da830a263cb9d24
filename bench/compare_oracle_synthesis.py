"""Shannon decomposition of dense oracles, two builds side by side.

The tool sweep_oracle_synthesis is built with each build (bench/ of a build directory; for a
build without it, --compile-before compiles it against that tree and its build/py library).

  python bench/compare_oracle_synthesis.py haar --before OLD_TOOL --after NEW_TOOL [--rounds 5]
      Haar-random unitaries of 5-8 qubits: gate counts, largest entry error up to a global
      phase, whether the two builds emit the same gates (largest parameter difference), and
      the decomposition time, the two builds run alternately, fastest of the rounds.

  python bench/compare_oracle_synthesis.py perm --before OLD_TOOL --after NEW_TOOL
      Permutations with phases (the reported 7- and 6-target matrices, 50 seeded ones of 5-8
      targets, with --families N also N per phase family and target count) and degenerate or
      block-structured unitaries, through the transpiler at levels 0-2 without a chip
      and on a line chip, and through unroll_gate. For each road: whether it threw, and the
      largest entry error up to a global phase, computed twice independently of the tool:
      the textbook gate matrices applied with NumPy to 16 random states (against the input
      matrix times them; a full product is too slow at 8 qubits), and the whole unitary by
      pyzorvath.selvang.Unitary of the circuit rebuilt in Python (needs the pyzorvath of the
      Python running this script).

  python bench/compare_oracle_synthesis.py time --before OLD --after NEW [--previous PREV]
        [--sets fourier:6-8,haar:3-8,perm:5-8] [--rounds 4] [--cpu 2]
      One matrix per family and target count through QSDecomposition::decompose, unroll_gate
      and transpile at levels 1 and 2 on a line chip, each build in its own child on one
      processor (taskset) with OMP_NUM_THREADS=1, the builds alternating child by child
      (order rotated every round); the fastest of the rounds per road, the ratios to the
      before and previous builds, and whether the gate lists equal the before build's byte
      for byte (hash of the printed list). With --compile-before, --before and --previous
      name source trees whose tool is compiled from this file's sweep source.

Time goes under `flock -x /tmp/zv-bench.lock`; check `uptime` first.
"""
import argparse
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent


def compile_tool(tree, out):
    build = pathlib.Path(tree) / "build" / "py"
    cmd = ["g++", "-O3", "-DNDEBUG", "-fopenmp", "-std=gnu++17", "-DFMT_SHARED",
           f"-I{tree}/include", f"-I{tree}/src", "-isystem", "/usr/include/eigen3",
           str(HERE / "sweep_oracle_synthesis.cpp"), "-o", out,
           "-Wl,--undefined=zorvath_simulator_prepass_installed", str(build / "libzorvath_core.a"),
           "/usr/lib/gcc/x86_64-linux-gnu/12/libgomp.so", str(build / "src/Core/QuantumMachine/GPU/libzv_gpu.a"),
           "-lfmt", "/usr/local/cuda/lib/libcudart_static.a", "-ldl", "-lrt", "-lpthread"]
    subprocess.run(cmd, check=True)
    return out


# ---------------------------------------------------------------- dumps of gate lists

def load_blocks(path, headers_only=False):
    """{header: [(name, dagger, targets, controls, params, matrix or None)]} from a tool dump
    (the lists left empty with headers_only)."""
    blocks, order, cur = {}, [], None
    for line in open(path):
        tok = line.split()
        if not tok:
            continue
        if tok[0] in ("haar", "road"):
            cur = line.strip()
            blocks[cur] = []
            order.append(cur)
        elif tok[0] == "end":
            cur = None
        elif not headers_only:
            name, dagger = tok[0], tok[1] == "1"
            i_c, i_p = tok.index("c:"), tok.index("p:")
            i_m = tok.index("m:") if "m:" in tok else len(tok)
            targets = [int(x) for x in tok[3:i_c]]
            controls = [int(x) for x in tok[i_c + 1:i_p]]
            params = [float(x) for x in tok[i_p + 1:i_m]]
            mat = None
            if i_m < len(tok):
                v = np.array([float(x) for x in tok[i_m + 1:]])
                k = int(round(np.sqrt(len(v) // 2)))
                mat = (v[0::2] + 1j * v[1::2]).reshape(k, k)
            blocks[cur].append((name, dagger, targets, controls, params, mat))
    return blocks, order


def rz(t):
    return np.diag([np.exp(-0.5j * t), np.exp(0.5j * t)])


def ry(t):
    c, s = np.cos(t / 2), np.sin(t / 2)
    return np.array([[c, -s], [s, c]], complex)


def rx(t):
    c, s = np.cos(t / 2), np.sin(t / 2)
    return np.array([[c, -1j * s], [-1j * s, c]])


def textbook(name, params, mat):
    """Matrix of a gate with its qubits listed as stored: for CNOT the control first and most
    significant; for ORACLE the first target least significant; symmetric ones either way."""
    r = 1 / np.sqrt(2)
    fixed = {
        "I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]),
        "Z": np.diag([1, -1]), "H": np.array([[r, r], [r, -r]]), "S": np.diag([1, 1j]),
        "T": np.diag([1, np.exp(1j * np.pi / 4)]),
        "CNOT": np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]]),
        "CZ": np.diag([1, 1, 1, -1]),
        "SWAP": np.array([[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]]),
    }
    if name in fixed:
        return np.asarray(fixed[name], complex), "msb_first"
    if name == "RZ":
        return rz(params[0]), "msb_first"
    if name == "RY":
        return ry(params[0]), "msb_first"
    if name == "RX":
        return rx(params[0]), "msb_first"
    if name in ("P", "U1"):
        return np.diag([1, np.exp(1j * params[0])]), "msb_first"
    if name == "U3":
        t, p, l = params
        return np.array([[np.cos(t / 2), -np.exp(1j * l) * np.sin(t / 2)],
                         [np.exp(1j * p) * np.sin(t / 2), np.exp(1j * (p + l)) * np.cos(t / 2)]]), "msb_first"
    if name == "U4":
        a, b, g, d = params
        return np.exp(1j * a) * rz(b) @ ry(g) @ rz(d), "msb_first"
    if name == "ORACLE":
        return mat, "lsb_first"
    raise KeyError(name)


def numpy_apply(gates, n, states):
    """The gates' textbook matrices applied in turn to the columns of `states` (qubit 0
    least significant)."""
    dim, cols = states.shape
    u = states.astype(complex).reshape([2] * n + [cols])  # axis j <-> qubit n-1-j
    for name, dagger, targets, controls, params, mat in gates:
        if controls:
            raise ValueError("controlled gate in a transpiled circuit")
        g, order = textbook(name, params, mat)
        if dagger:
            g = g.conj().T
        qs = targets if order == "msb_first" else targets[::-1]  # most significant first
        k = len(qs)
        axes = [n - 1 - q for q in qs]
        g = g.reshape([2] * (2 * k))
        u = np.tensordot(g, u, axes=(list(range(k, 2 * k)), axes))
        u = np.moveaxis(u, list(range(k)), axes)
    return u.reshape(dim, cols)


def selvang_unitary(gates, n):
    import pyzorvath.core as core
    from pyzorvath.selvang import Unitary
    c = core.QCircuit()
    # Pins the width: the unitary covers qubits 0..n-1 however many the gates use.
    for q in range(n):
        c << core.I(q)
    for name, dagger, targets, controls, params, mat in gates:
        g = core.Oracle(targets, mat) if name == "ORACLE" else getattr(core, name)(*targets, *params)
        if dagger:
            g = g.dagger()
        c << g
    return np.asarray(Unitary(c).ndarray())


def phase_distance(a, b):
    s = np.trace(b.conj().T @ a)
    ph = s / abs(s) if abs(s) > 0 else 1.0
    return float(np.max(np.abs(a - ph * b)))


def placed(m, final, n):
    """m with logical qubit j moved onto physical qubit final[j] at the output."""
    dim = 2 ** n
    out = np.zeros_like(m)
    for r in range(dim):
        pr = sum(1 << final[j] for j in range(n) if (r >> j) & 1)
        out[pr] = m[r]
    return out


# ---------------------------------------------------------------- matrices

def perm_phase(rng, d, family="uniform"):
    perm = rng.permutation(d)
    m = np.zeros((d, d), complex)
    if family == "uniform":
        phases = np.exp(1j * rng.uniform(-np.pi, np.pi, d))
    elif family == "pi4":
        phases = np.exp(1j * np.pi * rng.integers(0, 8, d) / 4)
    elif family == "pm1":
        phases = rng.choice([1.0, -1.0], d).astype(complex)
    elif family == "one_i":
        phases = rng.choice([1.0, 1j], d)
    else:
        raise KeyError(family)
    m[perm, np.arange(d)] = phases
    return m


# A 6-target matrix that used to be refused on every road: the SVD of a cosine-sine block
# with entries near 1e-160 lost unitarity.
REPRO6_PERM = [55, 28, 49, 1, 17, 61, 23, 30, 29, 20, 54, 63, 45, 32, 37, 34, 8, 2, 35, 15, 44, 39, 16, 53, 51,
               58, 36, 3, 31, 60, 46, 50, 43, 4, 59, 48, 33, 25, 6, 11, 62, 27, 57, 0, 18, 26, 14, 9, 38, 52, 22,
               21, 7, 42, 41, 12, 47, 10, 19, 56, 5, 24, 40, 13]
REPRO6_K = [3, 3, 6, 2, 7, 3, 0, 1, 1, 0, 5, 3, 2, 3, 2, 0, 2, 4, 2, 0, 1, 4, 1, 2, 3, 2, 7, 2, 0, 4, 4, 2, 5, 7, 6,
            7, 2, 2, 1, 0, 6, 3, 2, 6, 0, 2, 6, 7, 3, 6, 7, 7, 1, 0, 2, 0, 7, 6, 5, 3, 2, 2, 6, 4]


def haar(rng, d):
    z = (rng.standard_normal((d, d)) + 1j * rng.standard_normal((d, d))) / np.sqrt(2)
    q, r = np.linalg.qr(z)
    return q * (np.diag(r) / np.abs(np.diag(r)))


def cases(count, families=0):
    out = []
    rng = np.random.default_rng(1)
    out.append(("reported", perm_phase(rng, 128)))
    m = np.zeros((64, 64), complex)
    m[REPRO6_PERM, np.arange(64)] = np.exp(1j * np.pi * np.array(REPRO6_K) / 4)
    out.append(("reported_n6", m))
    rng = np.random.default_rng(46)
    sizes = [5, 6, 7, 8]
    for k in range(count):
        n = sizes[k % 4]
        out.append((f"perm{k}_n{n}", perm_phase(rng, 2 ** n)))
    out.append(("identity_n6", np.eye(64, dtype=complex)))
    out.append(("minus_identity_n7", -np.eye(128, dtype=complex)))
    out.append(("diag_3phases_n6", np.diag(np.exp(1j * rng.choice([0.3, -1.2, 2.5], 64)))))
    out.append(("diag_pm1_n7", np.diag(rng.choice([1.0, -1.0], 128)).astype(complex)))
    blk = np.zeros((64, 64), complex)
    blk[:32, :32] = perm_phase(rng, 32)
    blk[32:, 32:] = perm_phase(rng, 32)
    out.append(("blockdiag_perm_n6", blk))
    blk = np.zeros((128, 128), complex)
    blk[:64, :64] = haar(rng, 64)
    blk[64:, 64:] = blk[:64, :64]
    out.append(("blockdiag_equal_haar_n7", blk))
    cp = np.eye(128, dtype=complex)
    cp[64:, 64:] = perm_phase(rng, 64)
    out.append(("controlled_perm_n7", cp))
    inc = np.zeros((128, 128), complex)
    inc[(np.arange(128) + 1) % 128, np.arange(128)] = 1
    out.append(("increment_n7", inc))
    inv = np.zeros((64, 64), complex)  # pairs swapped with signs: a self-adjoint permutation
    idx = rng.permutation(64)
    for a, b in zip(idx[0::2], idx[1::2]):
        s = rng.choice([1.0, -1.0])
        inv[a, b] = inv[b, a] = s
    out.append(("signed_involution_n6", inv))
    ccx = np.eye(256, dtype=complex)
    ccx[[254, 255]] = ccx[[255, 254]]
    out.append(("c7x_n8", ccx))
    # Permutations of blocks and within blocks, with phases.
    out.append(("blocks_perm_n7", np.kron(perm_phase(rng, 8, "pi4"), perm_phase(rng, 16, "pm1"))))
    out.append(("perm_in_blocks_n7", np.kron(np.eye(4), perm_phase(rng, 32, "one_i"))))
    cp = np.eye(256, dtype=complex)
    cp[128:, 128:] = perm_phase(rng, 128, "pi4")
    out.append(("controlled_perm_pi4_n8", cp))
    rng = np.random.default_rng(4646)
    for family in ("pi4", "pm1", "one_i", "uniform"):
        for n in (5, 6, 7, 8):
            for k in range(families):
                out.append((f"{family}{k}_n{n}", perm_phase(rng, 2 ** n, family)))
    return out


def write_matrices(path, mats):
    with open(path, "w") as f:
        for _, m in mats:
            n = int(np.log2(m.shape[0]))
            f.write(f"{n}\n")
            for v in m.T.reshape(-1):
                f.write(f"{float(v.real)!r} {float(v.imag)!r}\n")


def run_perm(args):
    mats = cases(args.count, args.families)
    part, parts = (int(x) for x in args.part.split("/"))
    mats = mats[part::parts]
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "in.txt")
        write_matrices(src, mats)
        # The two builds transpile side by side (nothing is timed here).
        procs = {tag: subprocess.Popen([tool, "file", src, os.path.join(tmp, f"{tag}.out")],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                 for tag, tool in (("before", args.before), ("after", args.after))}
        results = {}
        for tag, p in procs.items():
            p.wait(timeout=args.timeout)
            # Only the after build's gates are checked; the before build's status suffices.
            results[tag] = load_blocks(os.path.join(tmp, f"{tag}.out"), headers_only=tag == "before")
        print(f"{'matrix':26s} {'road':12s} {'before':>10s} {'after':>10s} {'numpy':>10s} {'selvang':>10s} gates")
        worst = {"numpy": 0.0, "selvang": 0.0}
        threw = {"before": 0, "after": 0}
        roads = 0
        for idx, (name, m) in enumerate(mats):
            n = int(np.log2(m.shape[0]))
            for head in [h for h in results["after"][1] if h.split()[1] == str(idx)]:
                tok = head.split()
                road, status = tok[2], tok[3]
                final = [int(x) for x in tok[tok.index("final:") + 1:]]
                before_head = [h for h in results["before"][1] if h.split()[1:3] == tok[1:3]][0]
                before_ok = before_head.split()[3] == "ok"
                threw["before"] += not before_ok
                roads += 1
                if status != "ok":
                    threw["after"] += 1
                    print(f"{name:26s} {road:12s} {'ok' if before_ok else 'threw':>10s} {'threw':>10s}")
                    continue
                gates = results["after"][0][head]
                want = placed(m, final, n)
                states = np.random.default_rng(idx).standard_normal((2 ** n, 16)).astype(complex)
                states /= np.linalg.norm(states, axis=0)
                e_np = phase_distance(numpy_apply(gates, n, states), want @ states) if args.numpy else float("nan")
                e_sv = phase_distance(selvang_unitary(gates, n), want)
                worst["numpy"] = max(worst["numpy"], e_np) if args.numpy else worst["numpy"]
                worst["selvang"] = max(worst["selvang"], e_sv)
                print(f"{name:26s} {road:12s} {'ok' if before_ok else 'threw':>10s} {'ok':>10s} "
                      f"{e_np:10.2e} {e_sv:10.2e} {len(gates)}", flush=True)
        print(f"\n{len(mats)} matrices, {roads} roads; threw before: {threw['before']}, after: {threw['after']}; "
              f"worst error after: numpy {worst['numpy']:.2e}, selvang {worst['selvang']:.2e}")
        return 1 if threw["after"] or max(worst.values()) > 1e-8 else 0


def parse_haar(text):
    rows = {}
    for line in text.splitlines()[1:]:
        n, k, g, e, ms = line.split()
        rows[(int(n), int(k))] = (int(g), float(e), float(ms))
    return rows


def run_haar(args):
    base = ["haar", str(args.nmin), str(args.nmax), str(args.count), "1"]
    with tempfile.TemporaryDirectory() as tmp:
        check = {}
        for tag, tool in (("before", args.before), ("after", args.after)):
            gates = os.path.join(tmp, f"{tag}.gates")
            out = subprocess.run([tool] + base + [gates], capture_output=True, text=True, check=True).stdout
            check[tag] = (parse_haar(out), load_blocks(gates)[0])
        times = {"before": {}, "after": {}}
        for r in range(args.rounds):
            order = (("before", args.before), ("after", args.after))
            for tag, tool in (order if r % 2 == 0 else order[::-1]):
                out = subprocess.run(["flock", "-x", "/tmp/zv-bench.lock", tool] + base,
                                     capture_output=True, text=True, check=True).stdout
                for key, (_, _, ms) in parse_haar(out).items():
                    times[tag][key] = min(times[tag].get(key, 1e300), ms)
    print(f"{'n':>2s} {'count':>5s} {'gates equal':>11s} {'max |dparam|':>12s} {'err before':>10s} {'err after':>10s} "
          f"{'ms before':>10s} {'ms after':>10s} {'after/before':>12s}")
    for n in range(args.nmin, args.nmax + 1):
        keys = [k for k in check["before"][0] if k[0] == n]
        same = all(check["before"][0][k][0] == check["after"][0][k][0] for k in keys)
        dparam = 0.0
        for k in keys:
            h = f"haar {k[0]} {k[1]}"
            a, b = check["before"][1][h], check["after"][1][h]
            if len(a) != len(b) or any(x[0] != y[0] or x[2] != y[2] for x, y in zip(a, b)):
                dparam = float("inf")
                continue
            for x, y in zip(a, b):
                if x[4]:
                    dparam = max(dparam, float(np.max(np.abs(np.array(x[4]) - np.array(y[4])))))
        eb = max(check["before"][0][k][1] for k in keys)
        ea = max(check["after"][0][k][1] for k in keys)
        tb = sum(times["before"][k] for k in keys)
        ta = sum(times["after"][k] for k in keys)
        print(f"{n:2d} {len(keys):5d} {str(same):>11s} {dparam:12.2e} {eb:10.2e} {ea:10.2e} {tb:10.1f} {ta:10.1f} "
              f"{ta / tb:12.3f}")


def run_time(args):
    tools = [("after", args.after), ("before", args.before)]
    if args.previous:
        tools.append(("previous", args.previous))
    env = dict(os.environ, OMP_NUM_THREADS="1")
    rows = {}
    for spec in args.sets.split(","):
        family, span = spec.split(":")
        lo, hi = (int(x) for x in span.split("-"))
        for n in range(lo, hi + 1):
            for r in range(args.rounds):
                order = tools[r % len(tools):] + tools[:r % len(tools)]
                for tag, tool in order:
                    out = subprocess.run(["taskset", "-c", str(args.cpu), tool, "time", family, str(n), "1", "1"],
                                         capture_output=True, text=True, check=True, env=env).stdout
                    for line in out.splitlines()[1:]:
                        fam, nn, k, road, gates, ms, digest, _ = line.split()
                        key = (fam, int(nn), road)
                        cell = rows.setdefault(key, {}).setdefault(tag, [1e300, None])
                        cell[0] = min(cell[0], float(ms))
                        cell[1] = digest
            print(f"  done {family} {n}", file=sys.stderr, flush=True)
    head = f"{'family':10s} {'n':>2s} {'road':12s} {'ms after':>9s} {'ms before':>9s}"
    if args.previous:
        head += f" {'ms prev':>9s} {'/prev':>6s}"
    print(head + f" {'/before':>7s} {'same gates':>10s}")
    for (fam, n, road), cell in rows.items():
        a, b = cell["after"], cell["before"]
        line = f"{fam:10s} {n:2d} {road:12s} {a[0]:9.2f} {b[0]:9.2f}"
        if args.previous:
            p = cell["previous"]
            line += f" {p[0]:9.2f} {a[0] / p[0]:6.3f}"
        print(line + f" {a[0] / b[0]:7.3f} {str(a[1] == b[1]):>10s}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("mode", choices=["haar", "perm", "time"])
    ap.add_argument("--before", required=True, help="the tool of the old build (or a tree with --compile-before)")
    ap.add_argument("--after", required=True, help="the tool of the new build")
    ap.add_argument("--compile-before", action="store_true",
                    help="--before (and --previous) name source trees: compile the tool")
    ap.add_argument("--previous", default=None, help="time: a third build (the tool, or a tree with --compile-before)")
    ap.add_argument("--sets", default="fourier:6-8,haar:3-8,perm:5-8",
                    help="time: family:NMIN-NMAX,... (fourier, ifourier, qft_noswap, haar, perm)")
    ap.add_argument("--cpu", type=int, default=2, help="time: the processor the children run on")
    ap.add_argument("--nmin", type=int, default=5)
    ap.add_argument("--nmax", type=int, default=8)
    ap.add_argument("--count", type=int, default=None, help="matrices per qubit count (haar: 4) or in all (perm: 50)")
    ap.add_argument("--families", type=int, default=0,
                    help="perm: also this many permutations per phase family (exp(i pi k/4), +-1, {1, i}, "
                         "uniform) and target count 5-8")
    ap.add_argument("--no-numpy", dest="numpy", action="store_false",
                    help="perm: check with selvang alone (the NumPy check takes about 15 s a road at 8 targets)")
    ap.add_argument("--part", default="0/1", help="perm: K/P runs every P-th matrix from the K-th (to split a run)")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--timeout", type=float, default=3600)
    args = ap.parse_args()
    if args.compile_before:
        args.before = compile_tool(args.before, os.path.join(tempfile.gettempdir(), "sweep_oracle_synthesis_before"))
        if args.previous:
            args.previous = compile_tool(args.previous,
                                         os.path.join(tempfile.gettempdir(), "sweep_oracle_synthesis_previous"))
    print("command:", " ".join([os.path.basename(sys.executable), "bench/compare_oracle_synthesis.py"] + sys.argv[1:]))
    print("load:", os.getloadavg())
    if args.mode == "time":
        run_time(args)
        return 0
    if args.mode == "haar":
        args.count = args.count or 4
        run_haar(args)
        return 0
    args.count = 50 if args.count is None else args.count
    return run_perm(args)


if __name__ == "__main__":
    sys.exit(main())
