"""Calls that would need more memory than there is: refused before allocating, with a
MemoryError naming the bytes asked and the bytes available; under an address-space limit
nothing aborts the interpreter.

Each call runs in a child process whose address space is limited (RLIMIT_AS), so the
figures are small and fixed, nothing large is ever allocated, and an abort shows as a
signal instead of ending the test run.
"""
import os
import re
import resource
import subprocess
import sys
import textwrap

import pytest

GIB = 1 << 30
MEMORY_ERROR_EXIT = 17

# The child runs the body and reports a MemoryError through its exit status and stdout.
CHILD = """\
import resource
import sys
import numpy as np
import pyzorvath.core
from pyzorvath.core import BARRIER, CPUQVM, QCircuit, QProg, H, RX, X, measure
from pyzorvath.hamiltonian import Hamiltonian
from pyzorvath.marlek import ADJOINT_DIFF, Marlek
from pyzorvath.selvang import DensityMatrix, Kraus, Matrix, StateVector, Unitary
try:
{body}
except MemoryError as e:
    print(e)
    sys.exit({code})
"""


def run_limited(body, limit, timeout=120, threads=None):
    """Runs `body` in a child limited to `limit` bytes of address space; `threads` fixes the
    kernels' thread count (else it follows the machine's load, and a run that finds the machine
    quieter than the last one starts new threads, each with its stack)."""

    def limit_address_space():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    script = CHILD.format(body=textwrap.indent(textwrap.dedent(body), "    "), code=MEMORY_ERROR_EXIT)
    env = None if threads is None else dict(os.environ, OMP_NUM_THREADS=str(threads))
    return subprocess.run([sys.executable, "-c", script], preexec_fn=limit_address_space, capture_output=True,
                          text=True, timeout=timeout, env=env)


def refusal(subject, asked):
    """The text of a refused request of `asked` bytes (any count when `asked` is None)."""
    figure = r"(\d+)" if asked is None else f"({asked})"
    return re.compile(re.escape(f"{subject} needs ") + figure + r" bytes \([0-9.]+ GiB\) of memory, but only "
                      r"(\d+) bytes \([0-9.]+ GiB\) are available to this process\.")


def expect_refusal(proc, subject, asked, limit):
    """The child ended with the refusal of `asked` bytes; returns the bytes asked."""
    assert proc.returncode == MEMORY_ERROR_EXIT, (proc.returncode, proc.stdout, proc.stderr[-3000:])
    message = proc.stdout.strip()
    m = refusal(subject, asked).fullmatch(message)
    assert m, message
    asked, available = int(m.group(1)), int(m.group(2))
    assert available < min(asked, limit)  # what the limit leaves, not the machine's memory
    return asked


def block(n):
    """Bytes the C library's allocator takes for a block of n bytes (header, 16-byte rounding)."""
    return max(32, (n + 8 + 15) & ~15)


ONE_SLOT = 24  # a dense matrix's slot in a list of them
# A Kraus operator of 8192 x 8192 entries: its block, stored bits and row bits, its object in the
# operator list (a few hundred bytes), and the copy it is made from.
KRAUS13 = (2 * block(16 << 26) + block(8 << 20) + block(1024), 2 * block(16 << 26) + block(8 << 20) + block(1024) + 512)
# The same for a list of one operator of 65536 x 65536 entries, refused from its slot and first item.
KRAUS16 = (ONE_SLOT + 2 * block(16 << 32) + block(8 << 26) + block(8192),
           ONE_SLOT + 2 * block(16 << 32) + block(8 << 26) + block(8192) + 512)

VQC_RX0 = """\
vqc = Marlek()
vqc.set_Param([1])
vqc << RX(0, vqc.Param([0]))
"""

# (case, body, subject, bytes asked). A state of 30 qubits is 2^30 amplitudes of 16 bytes.
STATE30 = 16 << 30
REFUSED = [
    ("gate on qubit 29, run", "CPUQVM().run(QProg() << H(29), 1)", "QStateCPU : a state of 30 qubits", STATE30),
    ("gate on qubit 29, gradients",
     "vqc = Marlek(); vqc.set_Param([1]); vqc << RX(29, vqc.Param([0]))\n"
     "vqc.get_gradients(np.array([0.3]), Hamiltonian({'Z0': 1.0}), ADJOINT_DIFF)",
     "get_gradients : the adjoint method's 6 state vectors of 30 qubits", 6 * STATE30),
    ("Hamiltonian term on qubit 29, gradients",
     VQC_RX0 + "vqc.get_gradients_and_expectation(np.array([0.3]), Hamiltonian({'Z29': 1.0}), ADJOINT_DIFF)",
     "get_gradients : the adjoint method's 6 state vectors of 30 qubits", 6 * STATE30),
    ("Hamiltonian term on qubit 29, expectation",
     VQC_RX0 + "vqc(np.array([0.3])).expval_hamiltonian(Hamiltonian({'X29 Z0': 1.0}))",
     "expectation : a state of 30 qubits", STATE30),
    ("gradient vector of 2^31 elements", "Marlek().set_Param([2**31])",
     "Parameter : a gradient vector of 2147483648 elements", 8 << 31),
    ("prob_list of 2^29 outcomes",  # a qubit listed k times gives a table of 2^k outcomes
     "q = CPUQVM(); q.run(QProg() << H(0), 1); q.prob_list([0] * 29)",
     "get_prob_list: a table of 2^29 outcomes", 8 << 29),
    ("run with 2^31 shots", "CPUQVM().run(QProg() << H(0) << measure(0, 0), 2**31)",
     "sample_measurements : sampling 2147483648 shots over 2 outcomes", (8 << 31) + 16),
    # The figure per entry is the library's bound for states; at least the 16 bytes of a
    # dense complex entry.
    ("unitary of 14 qubits", "Unitary(QCircuit() << H(13))",
     "Unitary : a state of 14 qubits with 2^28 stored entries", None),
    # A 7-qubit channel's matrices are 16384 x 16384: 16 bytes per value and its stored bit.
    *[(f"{form} of a 7-qubit Kraus", f"from pyzorvath import selvang\nselvang.{form}(selvang.Kraus([np.eye(128)]))",
       "QuantumChannel : a 16384 x 16384 channel matrix", 17 << 28) for form in ("Choi", "SuperOp", "PTM", "Chi")],
    # The array and its converted copy (2 GiB) exist; the matrix's own block has no room.
    ("Matrix of 8192 x 8192", "from pyzorvath.selvang import Matrix\nMatrix(np.zeros((8192, 8192), dtype=complex))",
     "Matrix : a 8192 x 8192 matrix", 17 << 26),
]


# Copies the binding makes of an argument, sized from the argument before they are made: the
# limit is lowered, once the argument exists, to leave half of what its copy needs.
EYE13 = "a = np.eye(2**13)\n"  # 512 MiB of float64; a complex copy of it takes 1 GiB
COPY13 = "argument conversion : a complex128 copy of 67108864 entries"
REFUSED += [
    ("Kraus from a list of one 8192 x 8192 array", EYE13 + "LIMIT\nKraus([a])",
     "Kraus : 1 operator of 67108864 entries", (ONE_SLOT + KRAUS13[0], ONE_SLOT + KRAUS13[1])),
    ("Kraus from an 8192 x 8192 array", EYE13 + "LIMIT\nKraus(a)", COPY13, 16 << 26),
    ("Kraus.left_push_back of an 8192 x 8192 array", EYE13 + "k = Kraus()\nLIMIT\nk.left_push_back(a)", COPY13, 16 << 26),
    ("Kraus.right_push_back of an 8192 x 8192 array", EYE13 + "k = Kraus()\nLIMIT\nk.right_push_back(a)", COPY13, 16 << 26),
    # Arrays given for lists (the row-list forms of the states come first) are copied entry by entry:
    # a slot for each row, then each row's block.
    ("DensityMatrix from an 8192 x 8192 array", EYE13 + "LIMIT\nDensityMatrix(a)",
     "argument conversion : a list copy of 67108864 array entries", 2**13 * (24 + block(16 << 13))),
    # A one-dimensional array where rows are expected costs a slot of 24 bytes per entry.
    ("state_fidelity of 2^20 amplitudes where rows come first",
     "a = np.zeros(2**20, complex)\nfrom pyzorvath.selvang import state_fidelity\nLIMIT\nstate_fidelity(a, [1, 0])",
     "argument conversion : a list copy of 1048576 array entries", 24 << 20),
    ("StateVector from 2^26 amplitudes", "a = np.zeros(2**26)\nLIMIT\nStateVector(a)",
     "argument conversion : a list copy of 67108864 array entries", 16 << 26),
    ("init_state from 2^26 amplitudes", "a = np.zeros(2**26, dtype=complex)\nLIMIT\nCPUQVM().init_state(a)",
     "argument conversion : a list copy of 67108864 array entries", 16 << 26),
    ("Matrix of 8192 x 16384 float64", "Matrix(np.zeros((2**13, 2**14)))",
     "argument conversion : a complex128 copy of 134217728 entries", 16 << 27),
    ("float32 parameters", VQC_RX0 + "p = np.zeros(2**27, dtype=np.float32)\nLIMIT\n"
     "vqc.get_gradients(p, Hamiltonian({'Z0': 1.0}), ADJOINT_DIFF)",
     "argument conversion : a float64 copy of 134217728 entries", 8 << 27),
    ("parameters in column-major order", VQC_RX0 + "p = np.zeros((2**13, 2**13), order='F')\nLIMIT\n"
     "vqc.get_gradients_and_expectation(p, Hamiltonian({'Z0': 1.0}), ADJOINT_DIFF)",
     "argument conversion : a float64 copy of 67108864 entries", 8 << 26),
    ("pure state of a 13-qubit density matrix", "from pyzorvath.selvang import DensityMatrix\n"
     "DensityMatrix(13).to_statevector()", "DensityMatrix : a state of 13 qubits with 2^26 stored entries", 97 << 26),
]


# Arguments that already have the entry type are copied all the same, so they are sized too; a
# broadcast array holds no memory of its own. Then what the constructors copy besides.
HOLLOW16 = "c = np.broadcast_to(np.zeros((1, 1), complex), (2**16, 2**16))\n"
HOLLOW14 = "c = np.broadcast_to(np.zeros((1, 1), complex), (2**14, 2**14))\n"
COPY16 = "argument conversion : a complex128 copy of 4294967296 entries"
EYE13C = "a = np.eye(2**13, dtype=complex)\n"  # 1 GiB; its copy fits under the limit, no third one
REFUSED += [
    ("Matrix of a complex128 array", HOLLOW16 + "Matrix(c)", COPY16, 16 << 32),
    ("Kraus of a complex128 array", HOLLOW16 + "Kraus(c)", COPY16, 16 << 32),
    ("Kraus of a list of a complex128 array", HOLLOW16 + "Kraus([c])",
     "Kraus : 1 operator of 4294967296 entries", KRAUS16),
    ("Kraus of two lists of a complex128 array", HOLLOW16 + "Kraus([c], [c])",
     "Kraus : 1 operator of 4294967296 entries", KRAUS16),
    ("Kraus.left_push_back of a complex128 array", HOLLOW16 + "Kraus().left_push_back(c)", COPY16, 16 << 32),
    ("Kraus.right_push_back of a complex128 array", HOLLOW16 + "Kraus().right_push_back(c)", COPY16, 16 << 32),
    # The copy fits; the operator's block and the copy it is made from do not.
    ("Kraus of a list of a complex128 8192 x 8192 array", EYE13C + "Kraus([a])",
     "Kraus : 1 operator of 67108864 entries", KRAUS13),
    ("Kraus of a complex128 8192 x 8192 array", EYE13C + "Kraus(a)", "Kraus : 1 operator of 67108864 entries",
     KRAUS13),
    ("Kraus.left_push_back of a complex128 8192 x 8192 array", EYE13C + "Kraus().left_push_back(a)",
     "Matrix : a 8192 x 8192 matrix", 17 << 26),
    # The core module's matrix arguments.
    ("Oracle of a complex128 array", HOLLOW14 + "pyzorvath.core.Oracle(list(range(14)), c)",
     "argument conversion : a complex128 copy of 268435456 entries", 16 << 28),
    ("Oracle of a float64 array", "pyzorvath.core.Oracle(list(range(14)), np.zeros((2**14, 2**14)))",
     "argument conversion : a complex128 copy of 268435456 entries", 16 << 28),
    ("Oracle's own copy of its matrix", EYE13C + "pyzorvath.core.Oracle(list(range(13)), a)",
     "Oracle : a 8192 x 8192 matrix", 16 << 26),
    ("add_kraus_error of a complex128 array", HOLLOW14 + "pyzorvath.core.NoiseModel().add_kraus_error('H', [c])",
     "argument conversion : a list copy of 268435456 entries", ONE_SLOT + block(16 << 28)),
    # Sequences that are not arrays, sized from their length before anything is copied.
    ("StateVector of range(10**9)", "StateVector(range(10**9))",
     "argument conversion : a list copy of 1000000000 entries", 16 * 10**9),
    ("set_Param of range(10**9)", "Marlek().set_Param(range(10**9))",
     "argument conversion : a list copy of 1000000000 entries", 8 * 10**9),
    ("KL_divergence of range(10**18)", "from pyzorvath.selvang import KL_divergence\n"
     "KL_divergence(range(10**18), [0.5])", "argument conversion : a list copy of 10**18 entries", 8 * 10**18),
    ("init_state of range(10**18)", "CPUQVM().init_state(range(10**18))",
     "argument conversion : a list copy of 10**18 entries", 16 * 10**18),
    # Rows are expected first: a range has none, so it costs the list's slots of 24 bytes.
    ("state_fidelity of range(10**17)", "from pyzorvath.selvang import state_fidelity\n"
     "state_fidelity(range(10**17), [1, 0])", "argument conversion : a list copy of 10**17 entries", 24 * 10**17),
    ("DensityMatrix of 2^14 rows of 2^14 entries", "DensityMatrix([[0j] * 2**14] * 2**14)",
     "argument conversion : a list copy of 268435456 entries", 2**14 * (24 + block(16 * 2**14))),
    ("Kraus of 2^14 rows of 2^14 entries", "Kraus([[0j] * 2**14] * 2**14)",
     "argument conversion : a complex128 copy of 268435456 entries", 32 << 28),
    # Every row of a list is sized, not only the first.
    ("DensityMatrix of a short row then long ones", "DensityMatrix([[0j]] + [[0j] * 2**16] * 2**15)",
     "argument conversion : a list copy of 2147483649 entries", 24 + block(16) + 2**15 * (24 + block(16 * 2**16))),
    ("state_fidelity of a short row then long ones", "from pyzorvath.selvang import state_fidelity\n"
     "state_fidelity([[0j]] + [[0j] * 2**16] * 2**15, [1, 0])",
     "argument conversion : a list copy of 2147483649 entries", 24 + block(16) + 2**15 * (24 + block(16 * 2**16))),
    # The rows' copy fits; the dense matrix made of them besides does not.
    ("state_fidelity's own copy of a 8192 x 8192 density matrix",
     EYE13C + "from pyzorvath.selvang import state_fidelity\nstate_fidelity([1, 0], a)",
     "state_fidelity : a 8192 x 8192 density matrix", 16 << 26),
]
REFUSED = [(c[0], c[1], c[2].replace("10**18", str(10**18)).replace("10**17", str(10**17)), c[3]) for c in REFUSED]


@pytest.mark.parametrize("body, subject, asked", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_request_beyond_memory_is_refused_before_allocating(body, subject, asked):
    if "LIMIT" in body:
        least = asked[0] // 2 if isinstance(asked, tuple) else asked
        body = body.replace("LIMIT", lower_limit(least // 2 if least else 256 << 20))
    proc = run_limited(body, 3 * GIB)
    span = asked if isinstance(asked, tuple) else None
    figure = expect_refusal(proc, subject, None if span else asked, 3 * GIB)
    if span:
        assert span[0] <= figure <= span[1], (figure, span)
    elif asked is None:
        assert figure % (1 << 28) == 0 and figure >= 16 << 28, figure


# A sequence of operators that makes each on demand, and counts the items read.
LAZY_OPERATORS = """\
class Ops:
    def __init__(self, n):
        self.n, self.read = n, 0
    def __len__(self):
        return self.n
    def __getitem__(self, i):
        if not 0 <= i < self.n:
            raise IndexError(i)
        self.read += 1
        return np.eye(2, dtype=complex)
"""
LAZY_CALLS = [
    ("Kraus", "Kraus(ops)", "argument conversion : complex128 copies of the operators"),
    ("add_kraus_error", "pyzorvath.core.NoiseModel().add_kraus_error('H', ops)",
     "argument conversion : a list copy of {n} entries"),
]


@pytest.mark.parametrize("call, subject", [c[1:] for c in LAZY_CALLS], ids=[c[0] for c in LAZY_CALLS])
def test_lazy_operators_of_a_huge_length_are_refused_at_once(call, subject):
    # The slots of 2^40 operators (24 bytes each) are refused before a second item is read.
    body = LAZY_OPERATORS + "ops = Ops(2**40)\ntry:\n    " + call + "\nfinally:\n    sys.stderr.write(f'read {ops.read}')"
    proc = run_limited(body, 3 * GIB, timeout=60)
    expect_refusal(proc, subject.format(n=2**40), 24 << 40, 3 * GIB)
    # At most the first item, by each overload that tries it, and no other item.
    assert int(proc.stderr.rsplit("read ", 1)[1]) <= 2, proc.stderr[-300:]


# As Ops, with every item but the first of 16 x 16 entries: the least the list takes, counted
# from its first item, fits; only the running total can refuse it.
GROWING_OPERATORS = LAZY_OPERATORS.replace("return np.eye(2, dtype=complex)",
                                           "return np.eye(1 if i == 0 else 16, dtype=complex)")


@pytest.mark.parametrize("call, subject", [c[1:] for c in LAZY_CALLS], ids=[c[0] for c in LAZY_CALLS])
def test_lazy_operators_are_read_no_further_than_the_memory(call, subject):
    # 2^14 operators of 4 KiB in the 64 MiB left: the first that does not fit is refused, long
    # before the last one is read, and 16 MiB stay free for what the process allocates unmeasured
    # (the refusal's own text among them).
    body = GROWING_OPERATORS + "ops = Ops(2**14)\n" + lower_limit(64 << 20) + "try:\n    " + call + \
        "\nfinally:\n    sys.stderr.write(f'read {ops.read}')"
    proc = run_limited(body, 3 * GIB, timeout=60)
    assert proc.returncode == MEMORY_ERROR_EXIT, (proc.returncode, proc.stdout, proc.stderr[-3000:])
    read = int(proc.stderr.rsplit("read ", 1)[1])
    assert 2**12 < read < 2**14, read
    entries = re.match(r".* (\d+) entries needs", proc.stdout)
    expect_refusal(proc, subject.format(n=entries.group(1) if entries else "?"), None, 3 * GIB)
    available = int(re.search(r"but only (\d+) bytes", proc.stdout).group(1))
    assert (40 << 20) < available <= (49 << 20), available


# The least a list of operators takes, from its first item's size, is refused before a second item
# is read: each slot (24 bytes), each 2 x 2 block (80 bytes) and, for Kraus, the channel's matrix
# of each operator; an array's items by its shape.
LEAST_OF_OPERATORS = [
    ("Kraus 2^24 lazy", "Kraus(ops)", "Ops(2**24)", "Kraus : 16777216 operators of 67108864 entries",
     2**24 * (24 + 80 + 312)),
    ("add_kraus_error 2^25 lazy", "pyzorvath.core.NoiseModel().add_kraus_error('H', ops)", "Ops(2**25)",
     "argument conversion : a list copy of 134217728 entries", 2**25 * (24 + 80)),
    ("add_kraus_error (2^25, 2, 2)", "pyzorvath.core.NoiseModel().add_kraus_error('H', ops)",
     "np.broadcast_to(np.eye(2, dtype=complex), (2**25, 2, 2))", "argument conversion : a list copy of 134217728 entries",
     2**25 * (24 + 80)),
    # The list copy fits; with the noise model's two row-major copies of each operator (a 24-byte
    # vector and its 80-byte block) beside it, it does not.
    ("add_kraus_error 2^24 lazy", "pyzorvath.core.NoiseModel().add_kraus_error('H', ops)", "Ops(2**24)",
     "NoiseModel : 2 copies of 16777216 Kraus operators", 2**24 * (24 + 80 + 2 * (24 + 80))),
    ("add_kraus_error (2^24, 2, 2)", "pyzorvath.core.NoiseModel().add_kraus_error('H', ops)",
     "np.broadcast_to(np.eye(2, dtype=complex) / 2**12, (2**24, 2, 2))",
     "NoiseModel : 2 copies of 16777216 Kraus operators", 2**24 * (24 + 80 + 2 * (24 + 80))),
]


@pytest.mark.parametrize("call, ops, subject, least", [c[1:] for c in LEAST_OF_OPERATORS],
                         ids=[c[0] for c in LEAST_OF_OPERATORS])
def test_operators_that_cannot_fit_are_refused_from_the_first_one(call, ops, subject, least):
    body = LAZY_OPERATORS + f"ops = {ops}\ntry:\n    " + call + \
        "\nfinally:\n    sys.stderr.write(f'read {getattr(ops, \"read\", 0)}')"
    proc = run_limited(body, 3 * GIB, timeout=60)
    asked = expect_refusal(proc, subject, None, 3 * GIB)
    assert least <= asked <= least * 11 // 10, asked
    assert int(proc.stderr.rsplit("read ", 1)[1]) <= 2, proc.stderr[-300:]


def test_lazy_operators_that_fit_are_read_once():
    import numpy as np
    ns = {"np": np}
    exec(LAZY_OPERATORS, ns)
    ops = ns["Ops"](1000)
    from pyzorvath.selvang import Kraus
    # Each item once, the first once more for the overload of Matrix objects tried before.
    assert len(Kraus(ops).left()) == 1000 and ops.read == 1001
    ops = ns["Ops"](1000)
    with pytest.raises(ValueError, match="not trace preserving"):
        __import__("pyzorvath.core").core.NoiseModel().add_kraus_error("H", ops)
    assert ops.read == 1000


# Many small operators: each one's blocks (as the allocator takes them) and its slot in every list
# that holds it are counted; 2^18 operators of 2 x 2 in 64 MiB. The binding's copy of the arrays
# fits (about 27 MiB), the channel's matrices or the noise model's copies do not; a list of
# Matrix objects is refused at its copy.
SMALL_OPERATORS = [
    ("Kraus of arrays", "[E2] * 2**18", "Kraus(ops)", "Kraus : 262144 operators of 1048576 entries"),
    ("Kraus of Matrix objects", "[Matrix(E2)] * 2**18", "Kraus(ops)", "Kraus : 262144 operators of 1048576 entries"),
    ("add_kraus_error of arrays", "[E2 / 2**9] * 2**18", "pyzorvath.core.NoiseModel().add_kraus_error('H', ops)",
     "NoiseModel : 2 copies of 262144 Kraus operators"),
]


@pytest.mark.parametrize("ops, call, subject", [c[1:] for c in SMALL_OPERATORS], ids=[c[0] for c in SMALL_OPERATORS])
def test_many_small_operators_are_refused_before_they_are_copied(ops, call, subject):
    body = f"E2 = np.eye(2, dtype=complex)\nops = {ops}\n" + lower_limit(64 << 20) + call
    proc = run_limited(body, 3 * GIB, threads=1)
    asked = expect_refusal(proc, subject, None, 3 * GIB)
    assert asked >= 2**18 * 104, asked  # at least a 24-byte slot and an 80-byte block each


def lower_limit(headroom):
    """Child code: lowers the address-space limit to what the child uses plus `headroom`."""
    return f"""\
used = int(next(l.split()[1] for l in open('/proc/self/status') if l.startswith('VmSize:'))) * 1024
resource.setrlimit(resource.RLIMIT_AS, (used + {headroom}, resource.getrlimit(resource.RLIMIT_AS)[1]))
"""


# Operators a Kraus object hands out or takes in, counted before any copy is made: for left() and
# right(), each one's Python object (56 bytes and a 32-byte registry node), its matrix (a 168-byte
# object in its block, and blocks of 80, 32 and 32 bytes) and its slot in the list; for append,
# each appended operator's matrix and slot, and the move of the operators held to a larger list.
KRAUS_COPIES = [
    ("left", "k.left()", "Kraus.left : copies of 65536 operators of 262144 entries",
     2**16 * (56 + 32 + block(168) + 144 + 8)),
    ("right", "k.right()", "Kraus.right : copies of 65536 operators of 262144 entries",
     2**16 * (56 + 32 + block(168) + 144 + 8)),
    ("append to itself", "k.append(k)", "Kraus : 131072 operators of 524288 entries",
     2**17 * (168 + 144 + 168)),
]


@pytest.mark.parametrize("call, subject, least", [c[1:] for c in KRAUS_COPIES], ids=[c[0] for c in KRAUS_COPIES])
def test_kraus_operator_copies_beyond_memory_are_refused(call, subject, least):
    body = "E2 = np.eye(2, dtype=complex)\nk = Kraus([E2] * 2**16, [E2] * 2**16)\n" + lower_limit(20 << 20) + call
    proc = run_limited(body, 3 * GIB, threads=1)
    asked = expect_refusal(proc, subject, None, 3 * GIB)
    assert least <= asked <= least * 11 // 10, asked


def test_final_state_array_beyond_memory_is_refused():
    # The 32 MiB state of 21 qubits exists; the array copied from it has no room.
    proc = run_limited("q = CPUQVM(); q.run(QProg() << H(20), 1)\n" + lower_limit(16 << 20) + "q.final_state()",
                       3 * GIB)
    expect_refusal(proc, "CPUQVM.final_state : an array of 2097152 entries", 16 << 21, 3 * GIB)


def test_refused_parameter_shape_leaves_parameter_unchanged():
    # The refusal comes before the shape changes: the old shape and gradients stay usable.
    proc = run_limited(VQC_RX0 + """\
try:
    vqc.set_Param([2**31])
except MemoryError:
    pass
assert vqc.get_Param_dims() == [1], vqc.get_Param_dims()
g = vqc.get_gradients(np.array([0.3]), Hamiltonian({'Z0': 1.0}), ADJOINT_DIFF)
assert abs(g.gradients()[0] + np.sin(0.3)) < 1e-12, g.gradients()
""", 3 * GIB)
    assert proc.returncode == 0, (proc.returncode, proc.stdout, proc.stderr[-3000:])


# Under a 4 GiB address space these used to abort the interpreter: an allocation failing
# inside a parallel loop (Unitary), inside a gate move declared not to throw (generating
# circuits), and between the two steps of a keep-alive (the list of circuit views).
def test_unitary_of_13_qubits_under_4_gib_is_built_or_refused():
    proc = run_limited("Unitary(QCircuit() << H(12))", 4 * GIB)
    if proc.returncode != 0:
        expect_refusal(proc, "Unitary : a state of 13 qubits with 2^26 stored entries", None, 4 * GIB)


def test_generating_ten_million_circuits_under_4_gib_is_refused():
    # Gates with 199 controls: the first circuit shows what each of them costs.
    proc = run_limited(VQC_RX0 + """\
vqc << X(0).control(list(range(1, 200)))
vqc(np.zeros((10**7, 1)))
""", 4 * GIB)
    assert proc.returncode == MEMORY_ERROR_EXIT, (proc.returncode, proc.stdout, proc.stderr[-3000:])
    m = re.fullmatch(r"Marlek : 10000000 circuits of (\d+) bytes needs (\d+) bytes .*", proc.stdout.strip())
    assert m, proc.stdout
    each, asked = int(m.group(1)), int(m.group(2))
    assert asked == 10**7 * each
    assert each > 199 * 8  # at least the list of controls each circuit's gate holds
    expect_refusal(proc, f"Marlek : 10000000 circuits of {each} bytes", asked, 4 * GIB)


def test_circuit_views_beyond_memory_are_a_memory_error():
    # The limit is lowered once the circuits exist, to half of what their views need.
    proc = run_limited(VQC_RX0 + "res = vqc(np.zeros((10**6, 1)))\n" + lower_limit(104 * 10**6) + "res.circuits()",
                       4 * GIB)
    expect_refusal(proc, "VQCResult.circuits : a list of 1000000 circuits", 208 * 10**6, 4 * GIB)


def test_repeated_runs_need_room_for_one_state():
    # A run overwrites the last run's final state: with the 64 MiB state of 22 qubits held,
    # two more runs fit in 40 MiB more (room for the runs' own small allocations, not for a
    # second state). H on every qubit, then Z on qubit 3: every amplitude
    # is 2^-11, negative where bit 3 of the index is set.
    proc = run_limited("""\
from pyzorvath.core import Z
prog = QProg()
for k in range(22):
    prog << H(k)
prog << Z(3)
q = CPUQVM()
q.run(prog, 1)
""" + lower_limit(40 << 20) + """\
q.run(prog, 1)
q.run(prog, 1)
resource.setrlimit(resource.RLIMIT_AS, (resource.getrlimit(resource.RLIMIT_AS)[1],) * 2)
a = q.final_state()
sign = np.where(np.arange(1 << 22) & 8, -1.0, 1.0)
assert np.max(np.abs(a - sign / 2**11)) < 1e-12, np.max(np.abs(a - sign / 2**11))
""", 3 * GIB, threads=2)
    assert proc.returncode == 0, (proc.returncode, proc.stdout, proc.stderr[-3000:])


@pytest.mark.parametrize("method", ["get_gradients", "get_gradients_and_expectation"])
def test_gradients_of_more_groups_than_memory_are_refused_before_any_work(method):
    # 10^8 groups of one value: every group's result is kept, so all are refused together
    # before the first group is computed (which would take minutes).
    proc = run_limited(VQC_RX0 + f"vqc.{method}(np.zeros(10**8), Hamiltonian({{'Z0': 1.0}}), 10**8, ADJOINT_DIFF)",
                       3 * GIB)
    assert proc.returncode == MEMORY_ERROR_EXIT, (proc.returncode, proc.stdout, proc.stderr[-3000:])
    m = re.fullmatch(r"Marlek : 100000000 gradient results of (\d+) bytes needs (\d+) bytes .*", proc.stdout.strip())
    assert m, proc.stdout
    each, asked = int(m.group(1)), int(m.group(2))
    assert asked == 10**8 * each
    assert each >= 32 + 8  # at least one gradient's storage and the result's own fields
    expect_refusal(proc, f"Marlek : 100000000 gradient results of {each} bytes", asked, 3 * GIB)


@pytest.mark.parametrize("n", [10**7, 2**31 - 1])
def test_circuit_with_room_for_more_items_than_memory_is_refused(n):
    # QCircuit(n) reserves room for 100 n items before any is added.
    proc = run_limited(f"QCircuit({n})", 3 * GIB)
    asked = expect_refusal(proc, f"QCircuit : room for {100 * n} items and {n} qubits", None, 3 * GIB)
    assert asked >= 100 * n * 8


def test_small_circuit_sizes_still_reserve():
    proc = run_limited("assert QCircuit(1000).qubits() == list(range(1000))", 3 * GIB)
    assert proc.returncode == 0, (proc.returncode, proc.stdout, proc.stderr[-3000:])


# A density matrix of 11 qubits from an array: 2^22 entries, 64 MiB per 16 bytes an entry.
# The list conversion of the argument holds one copy (16 bytes an entry) before the library
# asks; then the constructor asks for its matrix and the working copy of the Hermitian tests
# (34 bytes an entry), and a matrix far from Hermitian, when its eigenvalues are computed,
# for the general solver's two copies (33). With those figures and 24 MiB more the state is
# built (the check covers the real peak); 32 MiB less than a figure, it is refused first. The
# child works on one thread: the figures are the matrices', not the stacks of a thread team.
DM_ENTRIES = 1 << 22
DM_HERMITIAN = "np.eye(1 << 11, dtype=complex) / (1 << 11)"
DM_TRIANGULAR = DM_HERMITIAN + " + np.triu(np.full((1 << 11, 1 << 11), 1e-3), 1)"
DM_CASES = [
    ("hermitian, room for the asked bytes", DM_HERMITIAN, (16 + 34) * DM_ENTRIES + (24 << 20), None),
    ("hermitian, 32 MiB short", DM_HERMITIAN, (16 + 34) * DM_ENTRIES - (32 << 20), 34 * DM_ENTRIES),
    ("triangular, room for the asked bytes", DM_TRIANGULAR, (16 + 17 + 33) * DM_ENTRIES + (24 << 20), None),
    ("triangular, 32 MiB short", DM_TRIANGULAR, (16 + 17 + 33) * DM_ENTRIES - (32 << 20), 33 * DM_ENTRIES),
]


@pytest.mark.parametrize("matrix, headroom, asked", [c[1:] for c in DM_CASES], ids=[c[0] for c in DM_CASES])
def test_density_matrix_from_an_array_within_its_budget(matrix, headroom, asked):
    proc = run_limited(f"""\
from pyzorvath.selvang import DensityMatrix
m = {matrix}
""" + lower_limit(headroom) + """\
rho = DensityMatrix(m)
assert rho.is_valid()
""", 3 * GIB, threads=1)
    if asked is None:
        assert proc.returncode == 0, (proc.returncode, proc.stdout, proc.stderr[-3000:])
    else:
        expect_refusal(proc, "DensityMatrix : a state of 11 qubits with 2^22 stored entries", asked, 3 * GIB)


def test_kraus_evolution_of_seven_qubits_fits_in_3_gib():
    # sum K rho K^dagger on 128 x 128 operands: no 16384 x 16384 superoperator is formed.
    proc = run_limited("""\
from pyzorvath.selvang import DensityMatrix, Kraus
rng = np.random.default_rng(5)
a = rng.normal(size=(128, 128)) + 1j * rng.normal(size=(128, 128))
rho = a @ a.conj().T
rho /= np.trace(rho).real
u, _ = np.linalg.qr(rng.normal(size=(256, 128)) + 1j * rng.normal(size=(256, 128)))
ks = [u[:128], u[128:]]
out = Kraus(ks).evolve(DensityMatrix(rho)).ndarray()
want = sum(k @ rho @ k.conj().T for k in ks)
assert np.max(np.abs(out - want)) < 1e-12, np.max(np.abs(out - want))
assert np.array_equal(Kraus([np.eye(128)]).evolve(DensityMatrix(7)).ndarray(), np.diag([1] + [0] * 127))
""", 3 * GIB)
    assert proc.returncode == 0, (proc.returncode, proc.stdout, proc.stderr[-3000:])


def expect_unbounded_refusal(proc, subject):
    """The child ended with the refusal of a request whose byte count does not fit in 64 bits."""
    assert proc.returncode == MEMORY_ERROR_EXIT, (proc.returncode, proc.stdout, proc.stderr[-3000:])
    pattern = re.escape(f"{subject} needs more than 18446744073709551615 bytes of memory, but only ") + \
        r"\d+ bytes \([0-9.]+ GiB\) are available to this process\."
    assert re.fullmatch(pattern, proc.stdout.strip()), proc.stdout


# A state too wide for any memory is refused the same way whatever the width: a Pauli term on
# qubit 60 and one on qubit 63 or 99999 alike, in gradients and in expectation values.
WIDE = [
    (label, method, width) for label, width in (("Z60", 61), ("X62", 63), ("X63", 64), ("Y99999", 100000))
    for method in ("gradients", "hamiltonian", "pauli_operator")
]


@pytest.mark.parametrize("label, method, width", WIDE)
def test_pauli_term_beyond_any_state_is_a_memory_error(label, method, width):
    body = VQC_RX0 + {
        "gradients": f"vqc.get_gradients_and_expectation(np.array([0.3]), Hamiltonian({{'{label}': 1.0}}), ADJOINT_DIFF)",
        "hamiltonian": f"vqc(np.array([0.3])).expval_hamiltonian(Hamiltonian({{'{label}': 1.0}}))",
        "pauli_operator": "from pyzorvath.hamiltonian import PauliOperator\n"
                          f"vqc(np.array([0.3])).expval_pauli_operator(PauliOperator({{'{label}': 1.0}}))",
    }[method]
    subject = (f"get_gradients : the adjoint method's 6 state vectors of {width} qubits" if method == "gradients"
               else f"expectation : a state of {width} qubits")
    expect_unbounded_refusal(run_limited(body, 3 * GIB), subject)


def test_run_of_a_gate_on_two_million_qubits_is_refused_before_the_work():
    # Counting the qubits of one gate took time quadratic in their number (about nine minutes
    # here); the child's time limit is the guard against a hang.
    proc = run_limited("CPUQVM().run(QProg() << BARRIER(np.arange(2 * 10**6)), 1)", 3 * GIB, timeout=120)
    expect_unbounded_refusal(proc, "QStateCPU : a state of 2000000 qubits")


def test_index_list_from_a_huge_range_is_refused_before_its_copy():
    proc = run_limited("BARRIER(range(10**12))", 3 * GIB)
    expect_refusal(proc, "BARRIER : a list of 1000000000000 entries for qubits", 8 * 10**12, 3 * GIB)


@pytest.mark.parametrize("qubit", [62, 2 ** 32, 2 ** 63, 2 ** 64 - 1])
def test_run_on_a_qubit_beyond_any_state_is_one_memory_error(qubit):
    # Whatever the index, the state is refused before the program is rewritten.
    proc = run_limited(f"CPUQVM().run(QProg() << H(0) << H({qubit}) << measure(0, 0), 10)", 3 * GIB)
    expect_unbounded_refusal(proc, f"QStateCPU : a state of {qubit + 1} qubits")


SCRATCH_CHILD = r"""
import numpy as np
from pyzorvath.selvang import DensityMatrix, Kraus
o, n = 255, 4096
rng = np.random.default_rng(1)
k = Kraus([(rng.normal(size=(o, n)) + 1j * rng.normal(size=(o, n))) / n])
state = DensityMatrix(np.eye(n, dtype=complex) / n)
def status(key):
    return int(next(l for l in open("/proc/self/status") if l.startswith(key)).split()[1])
open("/proc/self/clear_refs", "w").write("5")  # the peak starts again from now
before = status("VmRSS")
out = k.evolve(state)
print(status("VmHWM") - before)
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"), reason="the peak size cannot be reset here")
@pytest.mark.parametrize("threads", ["1", "2"])
def test_kraus_channel_to_few_rows_holds_little_scratch(threads):
    # A channel from 12 qubits to 255 rows: the product of the operator with rho for all 255
    # rows would take 16 MiB; the work takes it in slabs of a few MiB (the density matrix
    # itself holds 256 MiB).
    env = dict(os.environ, OMP_NUM_THREADS=threads)
    proc = subprocess.run([sys.executable, "-c", SCRATCH_CHILD], capture_output=True, text=True, env=env,
                          timeout=600)
    assert proc.returncode == 0, proc.stderr
    extra_kib = int(proc.stdout.split()[-1])
    assert extra_kib < 10 * 1024, f"{extra_kib} KiB beyond the process's size before the call"
