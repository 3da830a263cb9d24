/*
 * Registers the Parameter class with Python and gives it one method, size(), for the number of
 * scalar values it stands for.
 */
#include <pybind11/pybind11.h>

#include "Variational/Parameter.hpp"
#include "marlek/MarlekRegister.hpp"

namespace py = pybind11;

namespace zv_bind {
namespace {

const char* const kParameterDoc = R"(
Descriptor for a variational circuit parameter.

Represents one mutable parameter slot, or a slice of the parameter tensor, that
``Marlek.Param`` places into gates. Users normally create and address parameters
through a ``Marlek`` rather than through this class, which has no constructor.

See Also
--------
Marlek.Param : placeholder for an element of a circuit's parameter array.
)";
const char* const kSizeDoc = R"(
Return the number of scalar values represented by this parameter object.

Returns
-------
int
    The product of the dimension sizes.
)";

} // namespace

void register_parameter(py::module_& m)
{
    // With no py::init among the definitions, calling Parameter() in Python raises TypeError, so
    // an instance can reach Python only from C++ code that hands one out.
    py::class_<Zorvath::Parameter>(m, "Parameter", kParameterDoc)
        .def("size", &Zorvath::Parameter::size, kSizeDoc);
}

} // namespace zv_bind
