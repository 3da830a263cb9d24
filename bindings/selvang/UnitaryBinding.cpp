// Python enum StateSystemType and class Unitary (the unitary matrix of a core-module
// QCircuit). The enum is registered first: the constructor's default is one of its members.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "Core/QuantumCircuit/QCircuit.hpp"
#include "QuantumInformation/Unitary.hpp"
#include "selvang/NumpyConversion.hpp"
#include "selvang/SelvangRegister.hpp"

namespace py = pybind11;
namespace qi = Zorvath::QuantumInformation;

namespace zv_bind {
namespace {

const char* const kSystemTypeDoc = R"(
Qubit-ordering convention for quantum state and operation objects.

Use this enum when constructing objects whose matrix or vector layout depends on
how qubit indices map to computational-basis bit strings.
)";

// The bit string is written with the highest qubit first, so '10' is basis index 2: qubit 1
// contributes 2 and qubit 0 contributes 0.
const char* const kQ2Q1Q0Doc = "If '10' is a quantum state, qubit 1 will be '1' and qubit 0 will be '0'.";

// In the example the << operator changes the circuit in place, so the circuit has to be filled
// before it is passed to Unitary. A single H gives a 2 x 2 matrix with entries of magnitude
// 1/sqrt(2), about 0.7071.
const char* const kUnitaryClassDoc = R"(
Unitary operation represented as a complex matrix.

A Unitary can be built from a QCircuit to inspect or compare the matrix that the
circuit implements. The matrix can be exported to NumPy with ``ndarray``.

Examples
--------
>>> import numpy as np
>>> from pyzorvath.core import QCircuit, H
>>> from pyzorvath.selvang import Unitary
>>> circuit = QCircuit()
>>> circuit << H(0)
>>> unitary = Unitary(circuit)
)";

const char* const kUnitaryInitDoc = R"(
Construct a Unitary operation from a quantum circuit.

Computes the unitary matrix representation of the given circuit.

Parameters
----------
qcircuit : QCircuit
    The quantum circuit that defines the operation.
system_type : StateSystemType, optional
    The ordering convention for qubit indices. Default is
    ``StateSystemType.Q2Q1Q0``.
)";

const char* const kUnitaryNdarrayDoc = R"(
Return the internal data as a NumPy ndarray.

Returns
-------
numpy.ndarray
)";

const char* const kUnitaryEqDoc = R"(
Check whether two Unitary objects have equal internal data.

Parameters
----------
other : Unitary
    The Unitary object to compare against.

Returns
-------
bool
    True if both objects are equal.
)";

} // namespace

// Has to run before register_unitary: pybind11 converts a default argument to a Python object
// while def executes, so an enum unknown at that point would make the import fail.
void register_state_system_type(py::module_& m)
{
    // Without export_values the member is reachable as StateSystemType.Q2Q1Q0 but not as a plain
    // name in the module.
    py::enum_<qi::State::SystemType>(m, "StateSystemType", kSystemTypeDoc)
        .value("Q2Q1Q0", qi::State::Q2Q1Q0, kQ2Q1Q0Doc);
}

void register_unitary(py::module_& m)
{
    // The one constructor takes a QCircuit, so a NumPy array cannot be turned into a Unitary here.
    // Both ndarray and __str__ pass the object as a ComplexMatrix to state_to_ndarray, which
    // copies it; editing the returned array leaves the Unitary unchanged.
    py::class_<qi::Unitary>(m, "Unitary", kUnitaryClassDoc)
        .def(py::init<const Zorvath::QCircuit&, qi::State::SystemType>(), py::arg("qcircuit"),
             py::arg("system_type") = qi::State::Q2Q1Q0, kUnitaryInitDoc)
        .def(
            "ndarray", [](const qi::Unitary& self) { return state_to_ndarray(self); }, py::return_value_policy::move,
            kUnitaryNdarrayDoc)
        .def(
            "__eq__", [](const qi::Unitary& self, const qi::Unitary& other) { return self == other; },
            py::is_operator(), py::arg("other"), kUnitaryEqDoc)
        .def("__str__", [](const qi::Unitary& self) { return ndarray_text(state_to_ndarray(self)); });
}

} // namespace zv_bind
