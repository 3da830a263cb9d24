"""Junk-argument sweep over every overload of the four modules, run as a script by
test_argument_sweep.py in a child process.

Each overload is read from its signature in the docstring; each argument position in turn gets
each junk value while the others get plausible values of their types. Prints, as JSON, how many
overloads and calls were made, the exception types seen, and every call whose text is the
binding library's own or names a C++ library internal instead of the argument."""
import collections
import json
import re
import warnings

import numpy as np

import pyzorvath.core as core
import pyzorvath.hamiltonian as ham
import pyzorvath.marlek as mk
import pyzorvath.selvang as sv

JUNK = [-1, 2 ** 64, -2 ** 63, 2 ** 200, 0.5, "a", None, [-1], [0.5], ["a"], [[-1]], [[0.5, 0.5]], {"a": "b"},
        np.array(1), np.array(0.5 + 0j)]
LIBRARY_TEXT = re.compile(r"Unable to cast|PYBIND11|std::|vector::|bad_alloc|basic_string|map::at|bad_variant"
                          r"|unsized object")
SPECIAL_METHODS = ("__init__", "__call__", "__lshift__", "__getitem__", "__eq__")


def vqc():
    v = mk.Marlek()
    v.set_Param([2])
    v << core.RX(0, v.Param([0]))
    return v


PLAUSIBLE = {
    "int": lambda: 1, "float": lambda: 0.5, "bool": lambda: False, "str": lambda: "X", "complex": lambda: 1 + 0j,
    "object": lambda: 1, "list[int]": lambda: [0], "list[float]": lambda: [0.5], "list[complex]": lambda: [1, 0],
    "list[str]": lambda: ["a"], "list[list[int]]": lambda: [[0, 1]], "list[list[float]]": lambda: [[1.0, 0.0], [0.0, 1.0]],
    "list[list[complex]]": lambda: [[1, 0], [0, 1]], "dict": lambda: {"Z0": 1.0}, "dict[str, float]": lambda: {"X": 1.0},
    "dict[str, complex]": lambda: {"X": 1.0}, "dict[int, float]": lambda: {0: 1.0}, "dict[int, complex]": lambda: {0: 1.0},
    "Callable[[float], float]": lambda: (lambda x: 1.0),
    "pyzorvath.core.QGate": lambda: core.H(0), "pyzorvath.core.QCircuit": lambda: core.QCircuit() << core.H(0),
    "pyzorvath.core.QProg": lambda: core.QProg() << core.H(0), "pyzorvath.core.QMeasure": lambda: core.measure(0, 0),
    "pyzorvath.core.NoiseModel": core.NoiseModel, "pyzorvath.core.CPUQVM": core.CPUQVM,
    "pyzorvath.core.CBitConditionExpression": lambda: core.CBitConditionExpression([0]),
    "pyzorvath.core.VariationalQuantumGate": lambda: core.RX(0, vqc().Param([0])),
    "pyzorvath.hamiltonian.Hamiltonian": lambda: ham.Hamiltonian({"Z0": 1.0}),
    "pyzorvath.hamiltonian.PauliOperator": lambda: ham.PauliOperator({"Z0": 1.0}),
    "pyzorvath.marlek.Marlek": vqc, "pyzorvath.marlek.DiffMethod": lambda: mk.DiffMethod.ADJOINT_DIFF,
    "pyzorvath.marlek.ParamExpression": lambda: vqc().Param([0]),
    "list[tuple[pyzorvath.marlek.ParamExpression, pyzorvath.marlek.ParamExpression]]": lambda: [],
    "pyzorvath.selvang.Matrix": lambda: sv.Matrix(np.eye(2, dtype=complex)),
    "list[pyzorvath.selvang.Matrix]": lambda: [sv.Matrix(np.eye(2, dtype=complex))],
    "pyzorvath.selvang.StateVector": lambda: sv.StateVector([1, 0]),
    "pyzorvath.selvang.DensityMatrix": lambda: sv.DensityMatrix([[1, 0], [0, 0]]),
    "pyzorvath.selvang.Kraus": lambda: sv.Kraus(np.eye(2)),
    "pyzorvath.selvang.Unitary": lambda: sv.Unitary(core.QCircuit() << core.H(0)),
    "pyzorvath.selvang.StateSystemType": lambda: list(sv.StateSystemType.__members__.values())[0],
}
ZZ = ham.Hamiltonian({"Z0": 1.0})
PLAUSIBLE.update({
    "pyzorvath.marlek.ResGradients": lambda: vqc().get_gradients(np.array([0.5, 0.25]), ZZ, mk.ADJOINT_DIFF),
    "pyzorvath.marlek.ResGradientsAndExpectation":
        lambda: vqc().get_gradients_and_expectation(np.array([0.5, 0.25]), ZZ, mk.ADJOINT_DIFF),
    "pyzorvath.marlek.ResNGradients": lambda: vqc().get_gradients(np.zeros(4), ZZ, 2, mk.ADJOINT_DIFF),
    "pyzorvath.marlek.ResNResGradientsAndExpectation":
        lambda: vqc().get_gradients_and_expectation(np.zeros(4), ZZ, 2, mk.ADJOINT_DIFF),
    "pyzorvath.marlek.VQCResult": lambda: vqc()(np.array([0.5, 0.25])),
})
for _channel in ("Choi", "SuperOp", "PTM", "Chi"):
    PLAUSIBLE[f"pyzorvath.selvang.{_channel}"] = (lambda c: lambda: getattr(sv, c)(sv.Kraus(np.eye(2))))(_channel)


def plausible(type_text):
    t = type_text.strip().replace("Zorvath::VQCParamSystem::", "pyzorvath.marlek.")
    t = t.replace("Zorvath::QuantumInformation::", "pyzorvath.selvang.")
    if t in PLAUSIBLE:
        return PLAUSIBLE[t]()
    if "ndarray" in t:
        if "complex" in t:
            return np.eye(2, dtype=complex)
        return np.array([0.5, 0.25]) if "float64" in t else np.eye(2)
    raise KeyError(t)


def split_arguments(text):
    out, depth, cur = [], 0, ""
    for ch in text:
        depth += ch in "[("
        depth -= ch in "])"
        if ch == "," and depth == 0:
            out.append(cur)
            cur = ""
        else:
            cur += ch
    return out + ([cur] if cur.strip() else [])


def overloads(name, f):
    """(argument name, type text) lists of the overloads in the docstring; a positional gate
    factory's from the counts its docstring gives; other *args forms left out."""
    built = re.search(r"Build a \S+ gate: (\d+) qubit argument\(s\), then (\d+) angle", f.__doc__ or "")
    if built:
        yield [("qubit", "int")] * int(built.group(1)) + [("angle", "float")] * int(built.group(2))
        return
    for m in re.finditer(r"^(?:\d+\. )?" + re.escape(name) + r"\((.*)\) -> ", f.__doc__ or "", re.M):
        args = [a.strip() for a in split_arguments(m.group(1))]
        if any(a.startswith("*") for a in args):
            continue
        yield [(a.partition(":")[0].strip(), a.partition(":")[2].split("=")[0].strip()) for a in args]


def targets():
    for mod in (core, ham, mk, sv):
        for name in dir(mod):
            obj = getattr(mod, name)
            if name.startswith("_"):
                continue
            if isinstance(obj, type):
                for mname in dir(obj):
                    meth = getattr(obj, mname, None)
                    if (not mname.startswith("__") or mname in SPECIAL_METHODS) and callable(meth) and meth.__doc__:
                        yield f"{mod.__name__}.{name}.{mname}", obj, mname, meth
            elif callable(obj) and obj.__doc__:
                yield f"{mod.__name__}.{name}", None, name, obj


def call(cls, name, f, args, values):
    if cls is not None and name == "__init__":
        return cls(*values[1:])
    if cls is not None and args[0][0] == "self":
        return getattr(values[0], name)(*values[1:])
    return f(*values)


def sweep():
    outcomes, library_texts, unknown_types = collections.Counter(), {}, collections.Counter()
    overload_count = calls = 0
    for label, cls, name, f in targets():
        for args in overloads(name, f):
            try:
                [plausible(t) for _, t in args]
            except KeyError as e:
                unknown_types[str(e)] += 1
                continue
            overload_count += 1
            for pos, (arg, _) in enumerate(args):
                if arg == "self":
                    continue
                for junk in JUNK:
                    values = [junk if i == pos else plausible(t) for i, (_, t) in enumerate(args)]
                    calls += 1
                    try:
                        call(cls, name, f, args, values)
                    except Exception as e:  # every outcome is counted; only the text is judged
                        outcomes[type(e).__name__] += 1
                        if LIBRARY_TEXT.search(str(e)):
                            library_texts[f"{label}({arg}={junk!r})"] = f"{type(e).__name__}: {str(e)[:200]}"
    return {"overloads": overload_count, "calls": calls, "outcomes": outcomes, "library_texts": library_texts,
            "unknown_types": unknown_types}


if __name__ == "__main__":
    warnings.simplefilter("ignore")
    print(json.dumps(sweep()))
