// Module functions of selvang: state fidelity, Hellinger distance and fidelity, and the
// Kullback-Leibler divergence. Overloads are tried in registration order.
#include <pybind11/complex.h>
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "QuantumInformation/Analysis.hpp"
#include "selvang/SelvangRegister.hpp"

namespace py = pybind11;
namespace qi = Zorvath::QuantumInformation;

namespace zv_bind {
namespace {

using IntDist = std::unordered_map<std::int64_t, double>;
using StrDist = std::unordered_map<std::string, double>;
using Density = std::function<double(double)>;

// The nesting of the argument decides how it is read. A 2 x 2 matrix flattened to four numbers has
// no rows, so it is taken as a state vector with four amplitudes.
const char* const kFidelityDensityDensityDoc = R"(
Calculate the fidelity between two density matrices.

Each matrix must be a two-dimensional square sequence of complex numbers. A
flattened density matrix is interpreted as a state vector, not as a matrix.
)";

const char* const kFidelityDensityVectorDoc = R"(
Calculate the fidelity between a density matrix and a state vector.
)";

const char* const kFidelityVectorDensityDoc = R"(
Calculate the fidelity between a state vector and a density matrix.
)";

// For state1 = (1, 0) and state2 = (0.7071, 0.7071) the inner product is 0.7071, and its squared
// magnitude gives a fidelity of 0.5. A global phase on either state drops out through abs.
const char* const kFidelityVectorVectorDoc = R"(
Calculate the fidelity between two state vectors.

Each input is a one-dimensional sequence of complex amplitudes; the fidelity is
``abs(<state2|state1>) ** 2``.
)";

// The int and str texts differ only in the key type, so an edit to one belongs in the other too.
// Identical distributions have distance 0; distributions with no event in common have distance 1.
const char* const kHellingerDistanceIntDoc = R"(
Calculate the Hellinger distance between two probability distributions.

Parameters
----------
p : dict of int to float
    First probability distribution, mapping event keys to probability values.
    Values must be non-negative and sum to 1 (within a tolerance of 1e-6).
q : dict of int to float
    Second probability distribution, mapping event keys to probability values.
    Values must be non-negative and sum to 1 (within a tolerance of 1e-6).

Returns
-------
float
    The Hellinger distance, in the range [0, 1].

Raises
------
RuntimeError
    If either distribution contains negative values or does not sum to 1
    within the tolerance.

See Also
--------
hellinger_fidelity
)";

const char* const kHellingerDistanceStrDoc = R"(
Calculate the Hellinger distance between two probability distributions.

Parameters
----------
p : dict of str to float
    First probability distribution, mapping event keys to probability values.
    Values must be non-negative and sum to 1 (within a tolerance of 1e-6).
q : dict of str to float
    Second probability distribution, mapping event keys to probability values.
    Values must be non-negative and sum to 1 (within a tolerance of 1e-6).

Returns
-------
float
    The Hellinger distance, in the range [0, 1].

Raises
------
RuntimeError
    If either distribution contains negative values or does not sum to 1
    within the tolerance.

See Also
--------
hellinger_fidelity
)";

// Worked through for p = {0: 1.0} and q = {0: 0.5, 1: 0.5}: the squared distance is 1 - sqrt(0.5)
// = 0.2929, so the fidelity is (1 - 0.2929)^2 = 0.5. Distance 0 maps to fidelity 1, and distance 1
// to fidelity 0.
const char* const kHellingerFidelityIntDoc = R"(
Calculate the Hellinger fidelity between two probability distributions.

The fidelity is derived from the Hellinger distance :math:`d_H` as
:math:`F_H = (1 - d_H^2)^2`.

Parameters
----------
p : dict of int to float
    First probability distribution, mapping event keys to probability values.
q : dict of int to float
    Second probability distribution, mapping event keys to probability values.

Returns
-------
float
    The Hellinger fidelity, in the range [0, 1].

Raises
------
RuntimeError
    If either distribution contains negative values or does not sum to 1
    within the tolerance.

See Also
--------
hellinger_distance
)";

const char* const kHellingerFidelityStrDoc = R"(
Calculate the Hellinger fidelity between two probability distributions.

The fidelity is derived from the Hellinger distance :math:`d_H` as
:math:`F_H = (1 - d_H^2)^2`.

Parameters
----------
p : dict of str to float
    First probability distribution, mapping event keys to probability values.
q : dict of str to float
    Second probability distribution, mapping event keys to probability values.

Returns
-------
float
    The Hellinger fidelity, in the range [0, 1].

Raises
------
RuntimeError
    If either distribution contains negative values or does not sum to 1
    within the tolerance.

See Also
--------
hellinger_distance
)";

const char* const kKLDiscreteDoc = R"(
Calculate the Kullback-Leibler divergence between two discrete probability distributions.

.. math::

    KL(p \| q) = \sum_x p(x) \log\frac{p(x)}{q(x)}

Parameters
----------
p : list of float
    The first probability distribution.
q : list of float
    The second probability distribution.

Returns
-------
float

Notes
-----
The divergence is not commutative: KL(p || q) differs from KL(q || p) in general.
)";

// The step size sets the cost: from 0 to 1 the default of 1e-4 means about 10,000 steps, and the
// densities are Python callables, so evaluating them runs Python code.
const char* const kKLContinuousDoc = R"(
Calculate the KL divergence for continuous probability distributions.

.. math::

    KL(p \| q) = \int p(x) \log\frac{p(x)}{q(x)} \, dx

Parameters
----------
p_pdf : callable
    Function representing the distribution p(x).
q_pdf : callable
    Function representing the distribution q(x).
x_start : float
    The start point of the integration domain.
x_end : float
    The end point of the integration domain.
dx : float, optional
    The step size for the numerical integration. Default is 1e-4.

Returns
-------
float

Notes
-----
The divergence is not commutative: KL(p || q) differs from KL(q || p) in general.
)";

} // namespace

// Adds plain functions to the module, with no class and no state between calls. Repeating a name
// in m.def adds an overload rather than replacing the earlier one, and a call that fits none of
// them raises TypeError.
void register_analysis_functions(py::module_& m)
{
    m.def(
        "state_fidelity",
        [](const qi::DensityRows& matrix1, const qi::DensityRows& matrix2, bool validate) {
            return qi::state_fidelity(matrix1, matrix2, validate);
        },
        py::arg("matrix1"), py::arg("matrix2"), py::arg("validate") = true, kFidelityDensityDensityDoc);
    // The keyword names differ between overloads. A call that names both matrix and state matches
    // this form whatever order they are written in, while positional calls are told apart by which
    // argument is nested.
    m.def(
        "state_fidelity",
        [](const qi::DensityRows& matrix, const qi::Amplitudes& state, bool validate) {
            return qi::state_fidelity(matrix, state, validate);
        },
        py::arg("matrix"), py::arg("state"), py::arg("validate") = true, kFidelityDensityVectorDoc);
    m.def(
        "state_fidelity",
        [](const qi::Amplitudes& state, const qi::DensityRows& matrix, bool validate) {
            // The arguments go on in the order the caller gave them, so the library's own
            // vector-first overload is the one that runs.
            return qi::state_fidelity(state, matrix, validate);
        },
        py::arg("state"), py::arg("matrix"), py::arg("validate") = true, kFidelityVectorDensityDoc);
    m.def(
        "state_fidelity",
        [](const qi::Amplitudes& state1, const qi::Amplitudes& state2, bool validate) {
            // validate is handed on unchanged in each of the four forms; the binding makes no
            // check of its own beyond converting the arguments.
            return qi::state_fidelity(state1, state2, validate);
        },
        py::arg("state1"), py::arg("state2"), py::arg("validate") = true, kFidelityVectorVectorDoc);

    // The maps are taken by value and moved on, so the C++ map built from the Python dict is not
    // copied again and the caller's dict stays untouched. An empty dict fits both key types and is
    // taken here, because the int form is registered first.
    m.def(
        "hellinger_distance", [](IntDist p, IntDist q) { return qi::hellinger_distance(std::move(p), std::move(q)); },
        py::arg("p"), py::arg("q"), kHellingerDistanceIntDoc);
    // Reached when the keys are strings. Both dicts need the same key type: an int-keyed p with a
    // str-keyed q fits neither form and raises TypeError.
    m.def(
        "hellinger_distance", [](StrDist p, StrDist q) { return qi::hellinger_distance(std::move(p), std::move(q)); },
        py::arg("p"), py::arg("q"), kHellingerDistanceStrDoc);
    // Follows the same int-then-str order as hellinger_distance, so the same pair of dicts picks
    // the matching key type in both functions.
    m.def(
        "hellinger_fidelity", [](IntDist p, IntDist q) { return qi::hellinger_fidelity(std::move(p), std::move(q)); },
        py::arg("p"), py::arg("q"), kHellingerFidelityIntDoc);
    m.def(
        "hellinger_fidelity", [](StrDist p, StrDist q) { return qi::hellinger_fidelity(std::move(p), std::move(q)); },
        py::arg("p"), py::arg("q"), kHellingerFidelityStrDoc);

    // Sequences of numbers select this form. It cannot be confused with the continuous one, which
    // needs two callables and has two more arguments without defaults.
    m.def(
        "KL_divergence",
        [](const std::vector<double>& p, const std::vector<double>& q) { return qi::KL_divergence(p, q); },
        py::arg("p"), py::arg("q"), kKLDiscreteDoc);
    // Each callable is wrapped in a std::function that takes the GIL whenever it is called. An
    // exception raised inside the Python function travels through the integration as a C++
    // exception and reaches the caller as the original Python error.
    m.def(
        "KL_divergence",
        [](Density p_pdf, Density q_pdf, double x_start, double x_end, double dx) {
            // Moving passes the wrappers on without another copy; they keep the Python callables
            // referenced until the integration is done.
            return qi::KL_divergence(std::move(p_pdf), std::move(q_pdf), x_start, x_end, dx);
        },
        py::arg("p_pdf"), py::arg("q_pdf"), py::arg("x_start"), py::arg("x_end"), py::arg("dx") = 1e-4,
        kKLContinuousDoc);
}

} // namespace zv_bind
