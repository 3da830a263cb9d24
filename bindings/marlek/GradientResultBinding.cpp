/*
 * Exposes the results of gradient runs to Python: one parameter assignment gives a single-group
 * object, N assignments give a ResN container whose at(k) hands out one group. The strings in the
 * unnamed namespace are the Python help texts, and register_gradient_results ties them to the
 * bound classes. Values leave as fresh lists, tuples or copied objects, so changing them in Python
 * does not touch the stored result. Flat indexing in both single-group classes goes through
 * flat_at, so they share one bounds check. Registration must run before Python receives one of
 * these results, since pybind11 converts only classes it knows.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "Core/Platform/CheckedAccess.hpp"
#include "Variational/AdjointDifferentiation.hpp"
#include "Variational/MarlekResult.hpp"
#include "marlek/MarlekRegister.hpp"

namespace py = pybind11;
using Zorvath::MarlekResult::ResGradients;
using Zorvath::MarlekResult::ResGradientsAndExpectation;
using Zorvath::MarlekResult::ResN;

namespace zv_bind {
namespace {

// The numbers follow from E = cos(a) * cos(b) for Z0 Z1 after RX(a) and RX(b). With a = pi/6 and b
// = pi/3, dE/da = -0.5 * 0.5 = -0.25 and dE/db = -0.8660254 * 0.8660254 = -0.75. Assigning to _
// keeps the returned circuit from being echoed in a doctest.
const char* const kResGradientsDoc = R"(
Gradient values for one variational-parameter assignment.

Stores the derivative of an expectation value with respect to each mutable
parameter of a ``Marlek``. ``gradients()`` gives them as a flat list, ``at(...)``
one of them by flat index or by the multi-index of the parameter array.

Examples
--------
>>> import numpy as np
>>> from pyzorvath.marlek import Marlek, DiffMethod
>>> from pyzorvath.hamiltonian import Hamiltonian
>>> from pyzorvath.core import RX
>>> vqc = Marlek()
>>> vqc.set_Param([2])
>>> _ = vqc << RX(0, vqc.Param([0])) << RX(1, vqc.Param([1]))
>>> params = np.array([np.pi / 6, np.pi / 3])
>>> res = vqc.get_gradients(params, Hamiltonian({"Z0 Z1": 1.0}), DiffMethod.ADJOINT_DIFF)
>>> len(res)
2
>>> [round(g, 8) for g in res.gradients()]
[-0.25, -0.75]
>>> round(res.at([1]), 8)
-0.75
)";
const char* const kAtMultiDoc = R"(
Get a gradient value by multi-dimensional index.

Parameters
----------
idx_s : list[int]
    The indices of the parameter element, as given to
    ``vqc.Param([idx_dim0, idx_dim1, ..., idx_dimn])`` when it was placed.

Returns
-------
float
    The gradient with respect to that element.

Raises
------
RuntimeError
    The position lies beyond the end of the parameter array, greater than its
    element count ("Unknown exception").
IndexError
    More indices than the parameter array has dimensions, or the position equals
    the number of gradients.
)";
// Row-major means the last index runs fastest: with dimensions [2, 3], element [1, 2] sits at 1 *
// 3 + 2 = 5. A negative index does not count from the end; pybind11 refuses to convert it to
// size_t and raises TypeError.
const char* const kAtFlatDoc = R"(
Get a gradient value by flat index.

Parameters
----------
idx : int
    Position of the value in the parameter array that was passed (row-major).

Returns
-------
float
    The gradient with respect to the ``idx``-th parameter value.

Raises
------
IndexError
    ``idx`` is not less than the number of gradients.
)";
const char* const kGradientsDoc = R"(
Get all gradient values.

Returns
-------
list[float]
    A new list; item i is the gradient with respect to parameter value i.
)";
// Python also takes truth from __len__, so a ResGradients with no values tests as false.
// ResGradientsAndExpectation registers no __len__; use len(res.gradients()) there.
const char* const kLenDoc = R"(
Return the number of gradient values.

It equals the number of mutable parameters of the circuit.
)";

const char* const kResNGradientsDoc = R"(
Gradient batches for multiple parameter assignments.

Returned when the same ansatz is evaluated for N parameter vectors at once; each
item, read with ``at(k)``, is the ``ResGradients`` of parameter vector k.
)";
const char* const kResNLenDoc = R"(
Return the total number of gradient groups (N).
)";
const char* const kResNAtDoc = R"(
Get all gradient values for a specific parameter group.

Parameters
----------
idx : int
    Group index, below N.

Returns
-------
ResGradients
    A new, independent copy of the group's result.

Raises
------
RuntimeError
    ``idx`` is not less than N.
)";
// data()[k][i] is the gradient for parameter i of group k. Neither ResN class registers
// __getitem__ or __iter__, so a Python loop goes over this list or over at(k).
const char* const kResNDataDoc = R"(
Get all gradient data as nested lists.

Returns
-------
list[list[float]]
    One new list of gradients per group, in group order.
)";

const char* const kDiffMethodDoc = R"(
Differentiation methods available for variational circuit gradients.

Passed to ``Marlek.get_gradients`` and ``Marlek.get_gradients_and_expectation``.
)";
const char* const kAdjointDoc = R"(
Adjoint differentiation method.

One forward simulation followed by one backward sweep that differentiates every
parameterised gate in turn; see T. Jones and J. Gacon, "Efficient calculation of
gradients in classical simulations of variational quantum algorithms",
arXiv:2009.02823 (2020).
)";

// RY(t) on qubit 0 gives E = cos(t) for Z0, so t = pi/3 yields 0.5 and the gradient -sin(pi/3) =
// -0.8660254.
const char* const kResGradientsAndExpectationDoc = R"(
Expectation value and gradients for one parameter assignment.

The common result of evaluating a variational circuit against one Hamiltonian:
the scalar expectation value and the gradient vector.

Examples
--------
>>> import numpy as np
>>> from pyzorvath.marlek import Marlek, DiffMethod
>>> from pyzorvath.hamiltonian import Hamiltonian
>>> from pyzorvath.core import RY
>>> vqc = Marlek()
>>> vqc.set_Param([1])
>>> _ = vqc << RY(0, vqc.Param([0]))
>>> res = vqc.get_gradients_and_expectation(np.array([np.pi / 3]), Hamiltonian({"Z0": 1.0}),
...                                         DiffMethod.ADJOINT_DIFF)
>>> round(res.expectation_val(), 8), [round(g, 8) for g in res.gradients()]
(0.5, [-0.8660254])
)";
const char* const kDataDoc = R"(
Get internal data as a tuple of expectation value and gradient list.

Returns
-------
tuple[float, list[float]]
    The expectation value and a new list of the gradients.
)";
const char* const kExpectationDoc = R"(
Get the expectation value.
)";

const char* const kResNGradientsAndExpectationDoc = R"(
Batched expectation values and gradients.

Stores one ``ResGradientsAndExpectation`` per parameter assignment; suited to
optimizers or sweeps over many candidate parameter vectors.
)";
const char* const kResNGaeAtDoc = R"(
Get gradients and expectation value for a specific parameter group.

Parameters
----------
idx : int
    Group index, below N.

Returns
-------
ResGradientsAndExpectation
    A new, independent copy of the group's result.

Raises
------
RuntimeError
    ``idx`` is not less than N.
)";
const char* const kResNGaeLenDoc = R"(
Return the total number of gradient and expectation groups (N).
)";
const char* const kResNGaeDataDoc = R"(
Get all gradient and expectation data as a list of tuples.

Returns
-------
list[tuple[float, list[float]]]
    Per group, in group order: the expectation value and a new list of gradients.
)";

// Flat access shared by both single-group classes.
double flat_at(const ResGradients& r, size_t idx) { return Zorvath::checked_at(r.gradients(), idx); }

} // namespace

// Each single-group class is registered before its ResN container, so the signatures pybind11
// writes into the container's help can show the Python class name instead of the C++ type.
void register_gradient_results(py::module_& m)
{
    // The two at overloads are told apart by argument type: a list does not convert to size_t and
    // an int does not convert to a vector, so their order does not matter.
    py::class_<ResGradients>(m, "ResGradients", kResGradientsDoc)
        .def("at", py::overload_cast<const std::vector<size_t>&>(&ResGradients::at, py::const_), py::arg("idx_s"),
             kAtMultiDoc)
        .def("at", &flat_at, py::arg("idx"), kAtFlatDoc)
        .def("gradients", [](const ResGradients& r) { return r.gradients(); }, kGradientsDoc)
        .def("__str__", [](const ResGradients& r) { return r.to_string(true); })
        .def("__len__", &ResGradients::size, kLenDoc);

    // The `at` results are copies; the registered policy does not make them views.
    py::class_<ResN<ResGradients>>(m, "ResNGradients", kResNGradientsDoc)
        .def("__str__", &ResN<ResGradients>::to_string)
        .def("__len__", &ResN<ResGradients>::size, kResNLenDoc)
        .def("at", [](const ResN<ResGradients>& r, size_t idx) { return ResGradients(r.at(idx)); }, py::arg("idx"),
             py::return_value_policy::reference_internal, kResNAtDoc)
        .def("data", &ResN<ResGradients>::data, kResNDataDoc);

    // export_values also places ADJOINT_DIFF directly in the module, so it can be reached with or
    // without the DiffMethod prefix.
    py::enum_<Zorvath::DiffMethod>(m, "DiffMethod", kDiffMethodDoc)
        .value("ADJOINT_DIFF", Zorvath::ADJOINT_DIFF, kAdjointDoc)
        .export_values();

    // No C++ base is named to pybind11, so in Python this class is unrelated to ResGradients:
    // isinstance fails, and the shared methods have to be registered again here. A method added to
    // ResGradients above does not appear here by itself.
    py::class_<ResGradientsAndExpectation>(m, "ResGradientsAndExpectation", kResGradientsAndExpectationDoc)
        .def("__str__", [](const ResGradientsAndExpectation& r) { return r.to_string(true); })
        .def("data", &ResGradientsAndExpectation::data, kDataDoc)
        .def("expectation_val", &ResGradientsAndExpectation::expectation_val, kExpectationDoc)
        .def("gradients", [](const ResGradientsAndExpectation& r) { return r.gradients(); }, kGradientsDoc)
        .def("at",
             [](const ResGradientsAndExpectation& r, const std::vector<size_t>& idx_s) { return r.at(idx_s); },
             py::arg("idx_s"), kAtMultiDoc)
        .def("at", [](const ResGradientsAndExpectation& r, size_t idx) { return flat_at(r, idx); }, py::arg("idx"),
             kAtFlatDoc);

    // The at lambda returns a new object by value, and pybind11 moves such a result into Python
    // whatever the policy says. A group taken with at(k) therefore does not depend on the
    // container staying alive.
    py::class_<ResN<ResGradientsAndExpectation>>(m, "ResNResGradientsAndExpectation",
                                                 kResNGradientsAndExpectationDoc)
        .def("at",
             [](const ResN<ResGradientsAndExpectation>& r, size_t idx) { return ResGradientsAndExpectation(r.at(idx)); },
             py::arg("idx"), py::return_value_policy::reference_internal, kResNGaeAtDoc)
        .def("__str__", &ResN<ResGradientsAndExpectation>::to_string)
        .def("__len__", &ResN<ResGradientsAndExpectation>::size, kResNGaeLenDoc)
        .def("data", &ResN<ResGradientsAndExpectation>::data, kResNGaeDataDoc);
}

} // namespace zv_bind
