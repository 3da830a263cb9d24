"""The marlek module: its attributes and registration order, docstrings and their examples, DiffMethod."""
import doctest
import io
import subprocess
import sys

import pytest

import pyzorvath.marlek as mk

CLASSES = ["Parameter", "ResGradients", "ResNGradients", "DiffMethod", "ResGradientsAndExpectation",
           "ResNResGradientsAndExpectation", "Marlek", "VQCResult", "ParamExpression"]


def test_attributes_in_registration_order():
    public = [k for k in mk.__dict__ if not k.startswith("__")]
    assert public == CLASSES[:4] + ["ADJOINT_DIFF"] + CLASSES[4:]
    assert mk.ADJOINT_DIFF is mk.DiffMethod.ADJOINT_DIFF
    assert mk.__doc__.startswith("\nVariational Quantum Circuit (VQC) module for Zorvath.\n")


def test_classes_are_shared_and_closed():
    for name in CLASSES:
        cls = getattr(mk, name)
        assert cls.__module__ == "pyzorvath.marlek"
        assert hasattr(cls, "_pybind11_conduit_v1_")  # listed in the shared registry
    vqc = mk.Marlek()
    with pytest.raises(AttributeError):
        vqc.extra = 1


def test_diff_method_enumeration():
    a = mk.DiffMethod.ADJOINT_DIFF
    assert a == 1 and int(a) == 1 and a.value == 1 and a.name == "ADJOINT_DIFF"
    assert mk.DiffMethod(1) == a and isinstance(mk.DiffMethod(1), mk.DiffMethod)
    assert list(mk.DiffMethod.__members__) == ["ADJOINT_DIFF"]
    assert hash(a) == hash(mk.DiffMethod(1))
    assert "Adjoint differentiation method." in mk.DiffMethod.__doc__
    for op in (lambda: a + 1, lambda: a | 1, lambda: a < mk.DiffMethod(1), lambda: -a):
        with pytest.raises(TypeError):
            op()


def test_imported_alone_it_takes_and_returns_circuits():
    # The package loads pyzorvath.core with marlek, so generated circuits come back as QCircuit
    # objects and gates of core are accepted, with no other import.
    code = ("import sys, numpy as np, pyzorvath.marlek as mk\n"
            "core = sys.modules['pyzorvath.core']\n"
            "vqc = mk.Marlek(); vqc.set_Param([1])\n"
            "vqc << core.RY(0, vqc.Param([0]))\n"
            "r = vqc(np.array([[0.5], [1.5]]))\n"
            "print(type(r.at([1])).__name__, len(r.circuits()), r.at([1]).gate_operations()[0].parameters())\n")
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True,
                         timeout=120).stdout
    assert out.strip() == "QCircuit 2 [1.5]"


# --------------------------------------------------------------------- docstrings
CLASS_SUMMARIES = {
    "Parameter": "Descriptor for a variational circuit parameter.",
    "ResGradients": "Gradient values for one variational-parameter assignment.",
    "ResNGradients": "Gradient batches for multiple parameter assignments.",
    "DiffMethod": "Differentiation methods available for variational circuit gradients.",
    "ResGradientsAndExpectation": "Expectation value and gradients for one parameter assignment.",
    "ResNResGradientsAndExpectation": "Batched expectation values and gradients.",
    "Marlek": "Build and evaluate variational quantum circuit templates.",
}

# (class, method): summary of each overload in registration order (None: no docstring).
METHOD_SUMMARIES = {
    ("Parameter", "size"): ["Return the number of scalar values represented by this parameter object."],
    ("ResGradients", "at"): ["Get a gradient value by multi-dimensional index.", "Get a gradient value by flat index."],
    ("ResGradients", "gradients"): ["Get all gradient values."],
    ("ResGradients", "__len__"): ["Return the number of gradient values."],
    ("ResNGradients", "__len__"): ["Return the total number of gradient groups (N)."],
    ("ResNGradients", "at"): ["Get all gradient values for a specific parameter group."],
    ("ResNGradients", "data"): ["Get all gradient data as nested lists."],
    ("ResGradientsAndExpectation", "data"): ["Get internal data as a tuple of expectation value and gradient list."],
    ("ResGradientsAndExpectation", "expectation_val"): ["Get the expectation value."],
    ("ResGradientsAndExpectation", "gradients"): ["Get all gradient values."],
    ("ResGradientsAndExpectation", "at"): ["Get a gradient value by multi-dimensional index.",
                                           "Get a gradient value by flat index."],
    ("ResNResGradientsAndExpectation", "at"): ["Get gradients and expectation value for a specific parameter group."],
    ("ResNResGradientsAndExpectation", "__len__"): ["Return the total number of gradient and expectation groups (N)."],
    ("ResNResGradientsAndExpectation", "data"): ["Get all gradient and expectation data as a list of tuples."],
    ("Marlek", "__init__"): ["Construct a new variational quantum circuit."],
    ("Marlek", "__lshift__"): ["Insert a quantum gate into the variational quantum circuit.",
                               "Insert a quantum circuit into the variational quantum circuit.",
                               "Insert a variational quantum gate into the variational quantum circuit."],
    ("Marlek", "__call__"): ["Apply parameter values and generate quantum circuits."],
    ("Marlek", "append"): ["Append a sub-Marlek with a placeholder map."],
    ("Marlek", "get_gradients"): ["Compute gradients of the expectation value for a single parameter set.",
                                  "Compute gradients of the expectation value for N parameter sets."],
    ("Marlek", "get_gradients_and_expectation"): [
        "Compute gradients and expectation value for a single parameter set.",
        "Compute gradients and expectation value for N parameter sets."],
    ("Marlek", "display_ansatz"): ["Display the structure of the variational quantum circuit ansatz."],
    ("Marlek", "get_Param_dims"): ["Get the dimension sizes of the parameter array."],
    ("Marlek", "set_Param"): ["Set the dimension sizes and labels for the parameter array.",
                              "Set the dimension sizes for the parameter array."],
    ("Marlek", "Param"): ["Create a parameter placeholder at the given indices with a label.",
                          "Create a parameter placeholder at the given indices.",
                          "Get a parameter placeholder by label."],
    ("Marlek", "mutable_parameter_total"): ["Get the total number of mutable parameters."],
    ("Marlek", "qubits"): ["Get the qubit indices used by the circuit."],
    ("VQCResult", "__init__"): ["Construct a new VQCResult."],
    ("VQCResult", "circuits"): ["Get the internal list of quantum circuits."],
    ("VQCResult", "at"): ["Get a QCircuit at the specified index."],
    ("VQCResult", "qcircuit_at"): ["Get a QCircuit at the specified index."],
    ("VQCResult", "qprog_at"): ["Get a QProg at the specified index."],
    ("VQCResult", "expval_at"): ["Calculate the expectation value of a QCircuit at the specified index."],
    ("VQCResult", "expval_hamiltonian"): ["Calculate expectation values of a Hamiltonian for all circuits."] * 2
    + ["Calculate expectation value of specific Hamiltonian terms."] * 2,
    ("VQCResult", "expval_pauli_operator"): ["Calculate expectation values of a Pauli operator for all circuits."] * 2
    + ["Calculate expectation value of specific Pauli operator terms."] * 2,
    ("ParamExpression", "__init__"): ["Construct an empty parameter expression.",
                                      "Construct a parameter expression by copying another expression."],
    ("ParamExpression", "__add__"): [None, None],
    ("ParamExpression", "__str__"): [None],
    ("ResGradients", "__str__"): [None],
}


def overload_summaries(name, doc):
    """First docstring line after each generated signature, None when the next signature comes first."""
    lines = doc.splitlines()

    def is_signature(line):
        if line[:1].isdigit():  # "2. name(self, ...)" of an overload set
            line = line.split(". ", 1)[-1]
        return line.startswith(name + "(") and not line.startswith(name + "(*args")

    starts = [i for i, line in enumerate(lines) if is_signature(line)]
    out = []
    for k, i in enumerate(starts):
        end = starts[k + 1] if k + 1 < len(starts) else len(lines)
        body = [line for line in lines[i + 1:end] if line.strip()]
        out.append(body[0] if body else None)
    return out


@pytest.mark.parametrize("name, summary", sorted(CLASS_SUMMARIES.items()))
def test_class_docstring_summaries(name, summary):
    assert getattr(mk, name).__doc__.startswith("\n" + summary + "\n")


@pytest.mark.parametrize("key", sorted(METHOD_SUMMARIES))
def test_method_docstring_summaries(key):
    cls, method = key
    assert overload_summaries(method, getattr(getattr(mk, cls), method).__doc__) == METHOD_SUMMARIES[key]


def test_classes_without_docstring():
    for name in ("VQCResult", "ParamExpression"):
        assert not getattr(mk, name).__doc__


def docstrings_with_examples():
    found = [("marlek", mk.__doc__)]
    for name in CLASSES:
        cls = getattr(mk, name)
        found.append((name, cls.__doc__ or ""))
        for attr in sorted(vars(cls)):
            doc = getattr(vars(cls)[attr], "__doc__", None) or ""
            found.append((f"{name}.{attr}", doc))
    return [(where, doc) for where, doc in found if ">>>" in doc]


EXAMPLES = docstrings_with_examples()


def test_the_expected_docstrings_carry_examples():
    where = {w for w, _ in EXAMPLES}
    assert {"marlek", "Marlek", "Marlek.__init__", "ResGradients", "ResGradientsAndExpectation",
            "VQCResult.__init__"} <= where


@pytest.mark.parametrize("where, doc", EXAMPLES, ids=[w for w, _ in EXAMPLES])
def test_docstring_examples_run(where, doc):
    test = doctest.DocTestParser().get_doctest(doc, {}, where, None, 0)
    assert test.examples
    out = io.StringIO()
    result = doctest.DocTestRunner(verbose=False).run(test, out=out.write)
    assert result.failed == 0, out.getvalue()
