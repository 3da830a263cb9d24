"""Lists that change while they are read (items that shrink, grow, reorder or clear their list from
`__getitem__`, `__len__` and `__array__`), and sequences that are not lists over such lists, given to the argument positions that read lists of
operators, rows, amplitudes or probabilities; list subclasses whose len() is not what they hold and
sequences whose __getattr__ answers every name. Dicts whose keys' and values' conversions
(`__index__`, `__float__`, `__complex__`) change or empty them, with keys and values only the dict
holds, given to every argument position that reads a dict. Used by test_array_like_every_position.py
and by bench/hostile_list_fuzz.py, which runs many more calls."""

import random
import numpy as np
from pyzorvath import selvang as s
from pyzorvath.core import CPUQVM, NoiseModel
from pyzorvath.hamiltonian import Hamiltonian, PauliOperator

ACTIONS = ("pop", "pop0", "append", "insert", "reverse", "clear", "extend", "replace", "delslice", "shuffle")


def fresh_item(rng):
    return rng.choice([np.eye(2, dtype=complex) / 2, np.array([0.6, 0.8j]), 0.5, [1, 0], [[1, 0], [0, 1]]])


def mutate(lst, rng):
    a = rng.choice(ACTIONS)
    if a == "pop" and list.__len__(lst):
        list.pop(lst)
    elif a == "pop0" and list.__len__(lst):
        list.pop(lst, 0)
    elif a == "append":
        list.append(lst, fresh_item(rng))
    elif a == "insert":
        list.insert(lst, 0, fresh_item(rng))
    elif a == "reverse":
        list.reverse(lst)
    elif a == "clear":
        list.clear(lst)
    elif a == "extend":
        list.extend(lst, [fresh_item(rng) for _ in range(rng.randrange(1, 4))])
    elif a == "replace" and list.__len__(lst):
        list.__setitem__(lst, rng.randrange(list.__len__(lst)), fresh_item(rng))
    elif a == "delslice":
        list.__delitem__(lst, slice(0, rng.randrange(list.__len__(lst) + 1)))
    elif a == "shuffle":
        items = list.__getitem__(lst, slice(None))
        rng.shuffle(items)
        list.__setitem__(lst, slice(None), items)


class Hostile(list):
    """Changes itself from __getitem__ and/or __len__."""

    def __init__(self, items, rng, where, chance):
        list.__init__(self, items)
        self.rng, self.where, self.chance = rng, where, chance

    def __getitem__(self, i):
        if "getitem" in self.where and self.rng.random() < self.chance:
            mutate(self, self.rng)
        return list.__getitem__(self, i)

    def __len__(self):
        if "len" in self.where and self.rng.random() < self.chance:
            mutate(self, self.rng)
        return list.__len__(self)


class Seq:
    """A sequence that is no list: its length and items are those of the list it wraps, which its
    items may change (and which it may change itself from __getitem__ and __len__)."""

    def __init__(self, a, rng, where, chance):
        self.a, self.rng, self.where, self.chance = a, rng, where, chance

    def __len__(self):
        if "len" in self.where and self.rng.random() < self.chance:
            mutate(self.a, self.rng)
        return len(self.a)

    def __getitem__(self, i):
        if "getitem" in self.where and self.rng.random() < self.chance:
            mutate(self.a, self.rng)
        return self.a[i]


class Grows:
    """An array-like whose __array__ grows the lists it is in with itself, then answers a number."""

    def __init__(self, rng):
        self.rng, self.owners = rng, []

    def __array__(self, dtype=None, copy=None):
        for owner in self.owners:
            list.extend(owner, [self] * self.rng.choice([1, 10, 1000]))
        return np.asarray(0.5, dtype=dtype)


class Changing:
    """An array-like whose __array__ changes the list it is in, then answers one of several shapes."""

    def __init__(self, rng, value):
        self.rng, self.value, self.owners = rng, value, []

    def __array__(self, dtype=None, copy=None):
        for owner in self.owners:
            if self.rng.random() < 0.7:
                mutate(owner, self.rng)
        v = self.value if self.rng.random() < 0.8 else np.eye(3)
        return np.asarray(v, dtype=dtype)


class Refusing:
    def __array__(self, dtype=None, copy=None):
        raise ValueError("refused")


class Lying(list):
    """A list whose len() is not the items it holds."""

    def __init__(self, items, by):
        list.__init__(self, items)
        self.by = by

    def __len__(self):
        return max(0, list.__len__(self) + self.by)


class Permissive(Seq):
    """A sequence whose __getattr__ answers every name (None), as proxies do."""

    def __getattr__(self, name):
        return None


def oddly_held(rng, items):
    """`items` given as a list whose len() lies or as a sequence with a permissive __getattr__."""
    if rng.random() < 0.5:
        return Lying(items, rng.choice([-1, 1, 3]))
    return Permissive(items, rng, "", 0)


# --- Dicts that change while they are read ---------------------------------------------------------

DICT_ACTIONS = ("clear", "pop", "popitem", "insert", "replace", "grow", "rebuild")


def mutate_dict(d, rng, keys):
    a = rng.choice(DICT_ACTIONS)
    if a == "clear":
        d.clear()
    elif a == "pop" and d:
        d.pop(rng.choice(list(d)))
    elif a == "popitem" and d:
        d.popitem()
    elif a == "insert":
        d[fresh_key(rng, keys)] = rng.random()
    elif a == "replace" and d:
        d[rng.choice(list(d))] = rng.choice([0.5, "junk", None, 1j])
    elif a == "grow":
        # Enough new keys that the dict's table is made anew.
        for _ in range(rng.choice([8, 40])):
            d[fresh_key(rng, keys)] = 0.0
    elif a == "rebuild":
        items = list(d.items())
        d.clear()
        rng.shuffle(items)
        d.update(items)


def fresh_key(rng, keys):
    """A key that only the dict will hold: text made now, or a large int made now."""
    if keys == "str":
        return "".join(rng.choice(["X", "Y", "Z", "I"]) + str(rng.randrange(3)) for _ in range(rng.randrange(1, 3)))
    return int("1" + "0" * rng.choice([1, 20])) + rng.randrange(4)


class Changer:
    """A value (or key) whose conversion changes the dict it is in, then answers `answer`."""

    def __init__(self, rng, keys, answer, chance):
        self.rng, self.keys, self.answer, self.chance, self.owner = rng, keys, answer, chance, None

    def _change(self):
        if self.owner is not None and self.rng.random() < self.chance:
            mutate_dict(self.owner, self.rng, self.keys)

    def __float__(self):
        self._change()
        return self.answer if not isinstance(self.answer, complex) else self.answer.real

    def __complex__(self):
        self._change()
        return complex(self.answer) if isinstance(self.answer, (int, float, complex)) else self.answer

    def __index__(self):
        self._change()
        return int(abs(self.answer)) % 4 if isinstance(self.answer, (int, float)) else self.answer


class ChangingKey(Changer):
    def __hash__(self):
        return id(self) % 97

    def __eq__(self, other):
        return self is other


def hostile_dict(rng, keys, key_texts):
    """A dict of `keys` keys ("str" or "int"): plain values, values that change it, keys only it
    holds, and (int keys) keys whose __index__ changes it."""
    d = {}
    changers = []
    chance = rng.choice([0.3, 1.0])
    for _ in range(rng.randrange(1, 6)):
        answer = rng.choice([0.25, 0.5, 1.0, 0.5j, "junk", 2])
        if keys == "str":
            key = "".join(list(rng.choice(key_texts))) if rng.random() < 0.7 else fresh_key(rng, keys)
        elif rng.random() < 0.3:
            key = ChangingKey(rng, keys, rng.randrange(4), chance)
            changers.append(key)
        else:
            key = rng.randrange(4) if rng.random() < 0.5 else fresh_key(rng, keys)
        if rng.random() < 0.6:
            value = Changer(rng, keys, answer, chance)
            changers.append(value)
        else:
            value = answer if rng.random() < 0.8 else np.float64(0.5)
        d[key] = value
    for c in changers:
        c.owner = d
    return d


PAULI_TEXTS = ["I", "X", "Y", "Z"]
TERM_TEXTS = ["Z0", "X1", "Z0 Z1", "", "Y2"]
DICT_TARGETS = {
    "dict add_pauli_error": ("str", PAULI_TEXTS, lambda d, q: NoiseModel().add_pauli_error("H", d, [0])),
    "dict hellinger_distance str": ("str", ["00", "01", "10"], lambda d, q: s.hellinger_distance(d, q)),
    "dict hellinger_fidelity int": ("int", None, lambda d, q: s.hellinger_fidelity(q, d)),
    "dict hellinger_distance int": ("int", None, lambda d, q: s.hellinger_distance(d, d)),
    "dict StateVector": ("int", None, lambda d, q: s.StateVector(d)),
    "dict Hamiltonian": ("str", TERM_TEXTS, lambda d, q: Hamiltonian(d)),
    "dict PauliOperator": ("str", TERM_TEXTS, lambda d, q: PauliOperator(d)),
}


def one_dict_call(seed, name):
    rng = random.Random(seed)
    keys, texts, call = DICT_TARGETS[name]
    d = hostile_dict(rng, keys, texts)
    q = hostile_dict(rng, keys, texts) if rng.random() < 0.5 else dict(d)
    try:
        call(d, q)
        return name, "ok"
    except Exception as e:
        return name, type(e).__name__


def make_item(rng, kind):
    if kind == "operators":
        pick = rng.randrange(7)
        if pick == 0:
            return np.eye(2, dtype=complex) / 2
        if pick == 1:
            return s.Matrix(np.eye(2) / 2)
        if pick == 2:
            return [[0.5, 0], [0, 0.5]]
        if pick == 3:
            return Refusing()
        return Changing(rng, np.eye(2) / 2)
    if kind == "rows":
        pick = rng.randrange(4)
        if pick == 0:
            return [0.5, 0]
        if pick == 1:
            return Hostile([0, 0.5], rng, rng.choice(["getitem", "len", "getitem len"]), 0.3)
        return Changing(rng, [0.5, 0.5])
    pick = rng.randrange(4)  # numbers
    if pick == 0:
        return 0.5
    if pick == 1:
        return 0.5 + 0j
    return Changing(rng, np.float64(0.5))


TARGETS = {
    "Kraus": ("operators", lambda c: s.Kraus(c)),
    "Kraus(left, right)": ("operators", lambda c: s.Kraus(c, c)),
    "add_kraus_error": ("operators", lambda c: NoiseModel().add_kraus_error("H", c)),
    "Matrix": ("rows", lambda c: s.Matrix(c)),
    "DensityMatrix": ("rows", lambda c: s.DensityMatrix(c)),
    "state_fidelity": ("numbers", lambda c: s.state_fidelity(c, c, validate=False)),
    "StateVector": ("numbers", lambda c: s.StateVector(c)),
    "KL_divergence": ("numbers", lambda c: s.KL_divergence(c, c)),
    "init_state": ("numbers", lambda c: CPUQVM().init_state(c, False)),
    "set_readout_error": ("rows", lambda c: NoiseModel().set_readout_error(c, 0)),
}
NAMES = sorted(TARGETS) + sorted(DICT_TARGETS)


def grown_item(rng, kind):
    """A row (or, for operators, an operator) holding an item whose __array__ grows that row,
    wrapped in a Seq or in a list with another row: Kraus(Seq([row, 1j])) and its kin."""
    row = []
    grows = Grows(rng)
    grows.owners.append(row)
    list.extend(row, [grows] + [0.5] * rng.randrange(2))
    if kind == "operators" and rng.random() < 0.5:
        row = [row, []] if rng.random() < 0.5 else [row]
    return Seq(row, rng, "", 0) if rng.random() < 0.3 else row


def one_call(seed):
    name = NAMES[seed % len(NAMES)]
    if name in DICT_TARGETS:
        return one_dict_call(seed, name)
    rng = random.Random(seed)
    kind, call = TARGETS[name]
    items = [make_item(rng, kind) for _ in range(rng.randrange(1, 7))]
    # Calls whose seed is odd also give sequences that are not lists, and items that grow their row.
    sequences = seed % 2 == 1
    if sequences and rng.random() < 0.5:
        items[rng.randrange(len(items))] = grown_item(rng, kind)
    if sequences and kind == "rows":
        items = [Seq(item, rng, rng.choice(["", "getitem", "len"]), 0.5) if isinstance(item, list) and
                 rng.random() < 0.5 else item for item in items]
    where = rng.choice(["", "getitem", "len", "getitem len"])
    chance = rng.choice([0.2, 0.5, 1.0])
    if sequences and rng.random() < 0.6:
        container = Seq(items, rng, where, chance)
    else:
        container = Hostile(items, rng, where, chance) if where or rng.random() < 0.5 else items
    for item in items:
        if isinstance(item, Changing):
            item.owners.append(items if isinstance(container, Seq) else container)
    # Some calls give the list as one whose len() lies, or as a sequence that answers every name.
    if seed % 5 == 2 and rng.random() < 0.5:
        container = oddly_held(rng, items)
        for item in items:
            if isinstance(item, Changing):
                item.owners[-1:] = [container if isinstance(container, list) else items]
    try:
        call(container)
        return name, "ok"
    except Exception as e:
        return name, type(e).__name__


def run_calls(first, count, out):
    for seed in range(first, first + count):
        out.write(f"start {seed}\n")
        out.flush()
        name, outcome = one_call(seed)
        out.write(f"done {seed} {name} {outcome}\n")
        out.flush()
