/*
 * Exposes ParamExpression to Python as a class that is built empty or as a copy, combined with +
 * and *, evaluated and then differentiated. Evaluating and reading are separate steps:
 * calculate_expression_val stores a result and get_expression_val only hands back the stored one,
 * so the first has to run again after new values are bound. The arithmetic lambdas take their
 * operands as const and return the outcome, so the operands stay as they were.
 */
#include <pybind11/pybind11.h>

#include "Variational/ParamExpression.hpp"
#include "marlek/MarlekRegister.hpp"

namespace py = pybind11;
using Zorvath::VQCParamSystem::ParamExpression;

namespace zv_bind {
namespace {

const char* const kInitEmptyDoc = R"(
Construct an empty parameter expression.

An empty expression has no placeholders and no parameter; it evaluates to 0.0
and prints as an empty string.
)";
const char* const kInitCopyDoc = R"(
Construct a parameter expression by copying another expression.

Parameters
----------
param_expression : ParamExpression
    The expression to copy. The copy shares its parameter.
)";
const char* const kCalculateDoc = R"(
Calculate the value of the expression.

Evaluates the expression for the parameter values currently bound and caches
the result. Call it before ``get_expression_val`` to update the computed value.
Placeholders of a parameter without bound values read 0.0.

Raises
------
RuntimeError
    A binding of the parameter was attempted without values.
)";
const char* const kGetDoc = R"(
Get the computed value of the expression.

Returns
-------
float
    The value computed by the last ``calculate_expression_val`` (0.0 before it).
)";
// The product rule shows in the numbers: for x * y at x = 2 and y = 3, passing 0.5 adds 1.5 to the
// gradient of x and 1.0 to that of y. Since the amounts are added, a second call adds them again.
const char* const kGradientDoc = R"(
Calculate the gradient value of the expression on its placeholders.

Parameters
----------
dg_div_df : float
    Derivative of the outer function with respect to this expression; it is
    multiplied by the expression's partial derivatives and added to the gradients
    of the parameter's elements. Passed by position only.
)";

} // namespace

void register_param_expression(py::module_& m)
{
    // Overloads are tried in order, expression before float. The reflected forms reuse a + x and a
    // * x because both operations commute, so 2 * e runs as e * 2.
    py::class_<ParamExpression>(m, "ParamExpression")
        .def(py::init<>(), kInitEmptyDoc)
        .def(py::init<const ParamExpression&>(), py::arg("param_expression"), kInitCopyDoc)
        .def("calculate_expression_val", &ParamExpression::calculate_expression_val, kCalculateDoc)
        .def("get_expression_val", &ParamExpression::get_expression_val, kGetDoc)
        .def("calculate_gradient_val", [](ParamExpression& e, double g) { e.calculate_gradient_val(g); },
             kGradientDoc)
        .def("__str__", &ParamExpression::to_string)
        // Plain methods rather than operator slots: an unmatched operand raises TypeError.
        .def("__add__", [](const ParamExpression& a, const ParamExpression& b) { return a + b; })
        .def("__add__", [](const ParamExpression& a, double x) { return a + x; })
        .def("__radd__", [](const ParamExpression& a, double x) { return a + x; })
        .def("__mul__", [](const ParamExpression& a, const ParamExpression& b) { return a * b; })
        .def("__mul__", [](const ParamExpression& a, double x) { return a * x; })
        .def("__rmul__", [](const ParamExpression& a, double x) { return a * x; });
}

} // namespace zv_bind
