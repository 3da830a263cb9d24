"""Dict arguments that change while they are read: a value's `__float__` or `__complex__` (or a
key's `__index__`) empties the dict, and a key or value may be held by the dict alone. The call
reads the dict as it was when the call began (its items held), so it never crashes (also under
PYTHONMALLOC=debug, where a freed object is overwritten at once): a value that is no number ends
in the TypeError of any other wrong value, a valid one gives what the same call given a plain copy
of the dict gives. Each case runs in a child process under a time limit.
"""
import os
import sys

import pytest

from session_child import run_in_session

CHILD = """\
import numpy as np
from pyzorvath.core import NoiseModel
from pyzorvath.hamiltonian import Hamiltonian, PauliOperator
from pyzorvath.selvang import StateVector, hellinger_distance, hellinger_fidelity

d = {{}}

def fresh(text):
    # A key that only the dict holds.
    return ''.join(list(text))

class V:
    # A value whose conversion empties the dict (freeing every key and value only it held).
    def __init__(self, answer):
        self.answer = answer
    def __float__(self):
        d.clear()
        return self.answer
    def __complex__(self):
        d.clear()
        return self.answer
    def __index__(self):
        d.clear()
        return self.answer

class K(V):
    # A key whose conversion (__index__) empties the dict.
    def __hash__(self):
        return 7
    def __eq__(self, other):
        return self is other

{setup}
try:
    print('ok', {call})
except Exception as e:
    print(type(e).__name__, str(e)[:80])
"""

# (id, setup filling `d`, call, expected output: "ok <result>" or the exception type).
CASES = [
    ("add_pauli_error, junk", "d['X'] = V('junk')", "NoiseModel().add_pauli_error('H', d, [0])", "TypeError"),
    ("add_pauli_error, held only by the dict", "d[fresh('I')] = V(0.75)\nd[fresh('X')] = V(0.25)",
     "(NoiseModel().add_pauli_error('H', d, [0]), d)[1]", "ok {}"),
    ("hellinger_distance, key '01', junk", "d['01'] = V('junk')", "hellinger_distance(d, {'01': 1.0})", "TypeError"),
    ("hellinger_distance, key 3, junk", "d[3] = V('junk')", "hellinger_distance(d, {'01': 1.0})", "TypeError"),
    ("hellinger_distance, str keys held only by the dict", "d[fresh('01')] = V(0.5)\nd[fresh('10')] = 0.5",
     "hellinger_distance(d, {'01': 0.5, '10': 0.5})", "ok 0.0"),
    ("hellinger_distance, int keys held only by the dict", "d[10 ** 6 + int('1')] = V(0.5)\nd[10 ** 6 + int('2')] = V(0.5)",
     "hellinger_distance(d, {1000001: 0.5, 1000002: 0.5})", "ok 0.0"),
    ("hellinger_distance, 16 str keys held only by the dict",
     "for i in range(16): d[fresh(format(i, '04b'))] = V(1 / 16)",
     "hellinger_distance(d, {format(i, '04b'): 1 / 16 for i in range(16)})", "ok 0.0"),
    ("hellinger_fidelity, key '01', junk", "d['01'] = V('junk')", "hellinger_fidelity(d, {'01': 1.0})", "TypeError"),
    ("hellinger_fidelity, key 3, held only by the dict", "d[3] = V(1.0)", "hellinger_fidelity({3: 1.0}, d)", "ok 1.0"),
    ("StateVector, junk", "d[0] = V('junk')", "StateVector(d)", "TypeError"),
    ("StateVector, values held only by the dict", "d[0] = V(0.6 + 0j)\nd[1] = V(0.8j)",
     "StateVector(d).ndarray().round(12).tolist()", "ok [(0.6+0j), 0.8j]"),
    ("StateVector, key clears the dict", "d[K(1)] = 1j", "StateVector(d).ndarray().round(12).tolist()",
     "ok [0j, 1j]"),
    ("Hamiltonian, key 'Z0', junk", "d['Z0'] = V('junk')", "Hamiltonian(d)", "TypeError"),
    ("Hamiltonian, key held only by the dict", "d[fresh('Z0')] = V(1.0)", "Hamiltonian(d).terms()",
     "ok [('Z0', 1.0)]"),
    ("Hamiltonian, 6 keys held only by the dict", "for i in range(6): d[fresh('Z' + str(i))] = V(1.0)",
     "[t[0] for t in Hamiltonian(d).terms()]", "ok ['Z0', 'Z1', 'Z2', 'Z3', 'Z4', 'Z5']"),
    ("PauliOperator, junk", "d['Z0'] = V('junk')", "PauliOperator(d)", "TypeError"),
    ("PauliOperator, key held only by the dict", "d[fresh('Z0')] = V(2 + 0j)\nd[fresh('X1')] = V(1j)",
     "PauliOperator(d).terms()", "ok [('Z0', (2+0j)), ('X1', 1j)]"),
]


@pytest.mark.parametrize("malloc", ["", "debug"])
@pytest.mark.parametrize("setup, call, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_dict_changed_while_it_is_read(setup, call, expected, malloc):
    env = dict(os.environ, PYTHONMALLOC=malloc) if malloc else None
    code, out, err = run_in_session([sys.executable, "-c", CHILD.format(setup=setup, call=call)], timeout=120,
                                    env=env)
    assert code == 0, (code, err[-2000:])
    got = out.strip()
    if expected.startswith("ok"):
        assert got == expected
    else:
        assert got.split()[0] == expected, got


def test_dict_is_read_as_it_was_when_the_call_began():
    # hellinger_distance tries an overload of int keys, then one of str keys. The first one's value
    # conversion makes the dict {'01': 1.0}, which the second overload would take; it reads the
    # items the call began with, whose keys fit neither overload.
    from pyzorvath.selvang import hellinger_distance

    d = {}

    class Replaces:
        def __float__(self):
            d.clear()
            d["01"] = 1.0
            return 1.0

    d.update({1: Replaces(), "01": 0.5})
    with pytest.raises(TypeError, match="incompatible function arguments"):
        hellinger_distance(d, {"01": 1.0})
    assert d == {"01": 1.0}
    assert hellinger_distance(d, {"01": 1.0}) == 0.0


COLLECTED_CHILD = """\
import gc
from pyzorvath.selvang import hellinger_distance

d = {setup}
q = {q}
armed = [True]

def changes(phase, info):
    # Run by the first garbage collection after `armed` is set: one the call's own allocations start.
    if phase == 'start' and armed[0]:
        armed[0] = False
        {change}

def outcome(p):
    try:
        return repr(hellinger_distance(p, q))
    except Exception as e:
        return type(e).__name__

gc.callbacks.append(changes)
gc.set_threshold(1)
got = outcome(d)
gc.set_threshold(700)
gc.callbacks.remove(changes)
print(armed[0] is False, got, outcome(dict(d)))
"""


@pytest.mark.parametrize("setup, q, change", [
    # 12 items: more than a call keeps in its own room, so the snapshot's is allocated. The zero entries go.
    ("{format(i, '04b'): (1 / 6 if i < 6 else 0.0) for i in range(12)}", "{format(i, '04b'): 1 / 6 for i in range(6)}",
     "[d.pop(k) for k in list(d) if d[k] == 0.0]"),
    # The items are replaced by more of them.
    ("{format(i, '04b'): 1 / 12 for i in range(12)}", "{format(i, '05b'): 1 / 20 for i in range(20)}",
     "d.clear(); d.update({format(i, '05b'): 1 / 20 for i in range(20)})"),
], ids=["shrinks", "grows"])
def test_dict_changed_by_a_collection_while_its_snapshot_is_taken(setup, q, change):
    # A garbage collection (here a gc callback; a finalizer alike) may run the caller's code while
    # the snapshot is allocated. The call reads the dict as it is once the snapshot is taken, every
    # item of it, as the same call given a copy of that dict does. A snapshot whose room the
    # collector does not allocate gives it no chance to run: the call then reads the dict unchanged.
    code, out, err = run_in_session(
        [sys.executable, "-c", COLLECTED_CHILD.format(setup=setup, q=q, change=change)], timeout=120)
    assert code == 0, (code, err[-2000:])
    fired, got, expected = out.split()
    assert got == expected
    if fired == "True":
        assert got == "0.0"
