// Python class StateVector. Methods forward to the library; update_by_evolve returns a
// new object holding a copy of the updated receiver, so no two Python objects share data.
#include <map>

#include <pybind11/complex.h>
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "Core/QuantumCircuit/QCircuit.hpp"
#include "QuantumInformation/StateVector.hpp"
#include "selvang/NumpyConversion.hpp"
#include "selvang/SelvangRegister.hpp"

namespace py = pybind11;
namespace qi = Zorvath::QuantumInformation;

namespace zv_bind {
namespace {

const char* const kClassDoc = R"(
State-vector quantum state.

StateVector stores the amplitudes of a pure quantum state. It can be constructed
from dense amplitude data, from sparse index-amplitude data or by copying another
state vector, and then evolved through quantum circuits.

Examples
--------
>>> from pyzorvath.selvang import StateVector
>>> psi = StateVector([1.0 + 0.0j, 0.0 + 0.0j])
)";

// Takes no size; a larger register in the same starting state comes from the qbit_total
// constructor.
const char* const kInitDefaultDoc = R"(
Construct a default state vector for a single-qubit system in the
all-zeros state.
)";

const char* const kInitCopyDoc = R"(
Construct a StateVector from another StateVector.

Parameters
----------
other : StateVector
)";

// Keys convert to std::uint64_t, so a negative key makes this overload fail to match. The entries
// pass through a std::map and therefore reach the library in ascending index order: {3: a, 0: b}
// arrives as 0, then 3.
const char* const kInitDictDoc = R"(
Construct a state vector from a dictionary of index-amplitude pairs.

Parameters
----------
data : dict of int to complex
)";

const char* const kInitListDoc = R"(
Construct a state vector from a list of complex amplitudes.

Parameters
----------
data : list of complex
)";

const char* const kInitArrayDoc = R"(
Construct a state vector from a complex array.

Parameters
----------
data : numpy.ndarray
)";

// A bare integer is a size, not an amplitude: StateVector(3) describes three qubits, hence 2^3 = 8
// amplitudes, while StateVector([3]) passes a list with one amplitude.
const char* const kInitQubitsDoc = R"(
Construct a state vector for a multi-qubit system in the all-zeros state.

Parameters
----------
qbit_total : int
    The total number of qubits in the quantum system.
)";

const char* const kNdarrayDoc = R"(
Return the internal data as a NumPy ndarray.

Returns
-------
numpy.ndarray
)";

// For normalised amplitudes this follows from trace(rho^2) = (sum of |a_i|^2)^2 = 1.
const char* const kPurityDoc = R"(
Return the purity of the state vector.

For a pure state the purity is always 1.

Returns
-------
complex
)";

const char* const kEvolveDoc = R"(
Evolve the state vector through a quantum circuit.

The internal data of the original StateVector is not modified.

Parameters
----------
circuit : QCircuit
    The quantum circuit to apply.

Returns
-------
StateVector
    A new StateVector representing the evolved state.
)";

// Because the result is a copy, chained calls do not accumulate in the receiver: after
// psi.update_by_evolve(a).update_by_evolve(b), psi has only a applied, and the returned object has
// both.
const char* const kUpdateByEvolveDoc = R"(
Evolve the state vector and update the internal data in place.

Parameters
----------
circuit : QCircuit
    The quantum circuit to apply.

Returns
-------
StateVector
    A new StateVector holding the evolved state. It is a copy, not this object:
    both hold the evolved amplitudes after the call, and later changes of one do
    not reach the other.
)";

// The tolerance is on the norm, not on its square. Amplitudes (1, 0.012) have a squared sum of
// 1.000144, which is off by more than 1e-4, but a norm of about 1.000072, which is within the
// limit.
const char* const kIsValidDoc = R"(
Check whether the state vector is a valid quantum state.

Valid means that the Euclidean norm of the amplitudes lies within 1e-4 of 1.

Returns
-------
bool
    True if the state vector is valid.
)";

// For amplitudes (0.6, 0.8i) the diagonal is 0.36 and 0.64, entry (0, 1) is 0.6 * conj(0.8i) =
// -0.48i and entry (1, 0) is +0.48i. The size grows as the square of the dimension: ten qubits
// give 1024 x 1024 entries, 16 MiB of complex doubles.
const char* const kDensityMatrixDoc = R"(
Return the density matrix corresponding to this state vector.

The outer product of the vector with its conjugate, as a plain ``Matrix``
(wrap it as ``DensityMatrix(state)`` to get a ``DensityMatrix`` instead).

Returns
-------
Matrix
    A new ``dim() x dim()`` matrix with entry (i, j) equal to a_i * conj(a_j).
)";

// The index is unsigned in the binding, so a negative Python index raises TypeError and does not
// count from the end.
const char* const kAtDoc = R"(
Get the amplitude at the given index.

Parameters
----------
idx : int
    The index of the element.

Returns
-------
complex
)";

const char* const kEqDoc = R"(
Check whether two StateVector objects have equal internal data.

Parameters
----------
other : StateVector
    The StateVector to compare against.

Returns
-------
bool
    True if both objects are equal.
)";

const char* const kDimDoc = R"(
Return the dimension of the state vector.

Returns
-------
int
)";

} // namespace

// Constructor order matters here: pybind11 tries overloads in the order they are defined, first
// without implicit conversions and then with them, and takes the first that accepts the argument.
// Moving or inserting an init can change which one handles a given input.
void register_state_vector(py::module_& m)
{
    using SV = qi::StateVector;
    using Sparse = std::map<std::uint64_t, std::complex<double>>;
    using Dense = std::vector<std::complex<double>>;
    // get_density_matrix is called through the State base, so name lookup starts there and not in
    // StateVector. The at lambda exposes just the one-index form, although the conversion code
    // reads the same column with (i, 0). As is_operator is set, comparing with another type yields
    // NotImplemented and ends as False in Python.
    py::class_<SV>(m, "StateVector", kClassDoc)
        .def(py::init<>(), kInitDefaultDoc)
        .def(py::init<const SV&>(), py::arg("other"), kInitCopyDoc)
        .def(py::init<const Sparse&>(), py::arg("data"), kInitDictDoc)
        .def(py::init<const Dense&>(), py::arg("data"), kInitListDoc)
        .def(py::init([](const CheckedDense<Eigen::VectorXcd>& data) { return SV(data.value); }), py::arg("data"),
             kInitArrayDoc)
        .def(py::init<std::uint64_t>(), py::arg("qbit_total"), kInitQubitsDoc)
        .def(
            "ndarray", [](const SV& self) { return state_vector_to_ndarray(self); }, py::return_value_policy::move,
            kNdarrayDoc)
        .def("purity", &SV::purity, kPurityDoc)
        .def("evolve", &SV::evolve, py::arg("circuit"), kEvolveDoc)
        .def(
            "update_by_evolve", [](SV& self, const Zorvath::QCircuit& circuit) { return SV(self.update_by_evolve(circuit)); },
            py::arg("circuit"), kUpdateByEvolveDoc)
        .def("is_valid", &SV::is_valid, kIsValidDoc)
        .def(
            "get_density_matrix",
            [](const SV& self) { return static_cast<const qi::State&>(self).get_density_matrix(); },
            py::return_value_policy::move, kDensityMatrixDoc)
        .def(
            "at", [](const SV& self, std::uint64_t idx) { return self.at(idx); }, py::arg("idx"), kAtDoc)
        .def(
            "__eq__", [](const SV& self, const SV& other) { return self == other; }, py::is_operator(),
            py::arg("other"), kEqDoc)
        .def("__str__", [](const SV& self) { return ndarray_text(state_vector_to_ndarray(self)); })
        .def(
            "dim", [](const SV& self) { return self.dim(); }, kDimDoc);
}

} // namespace zv_bind
