// Python class DensityMatrix. Methods forward to the library; update_by_evolve returns a
// new object holding a copy of the updated receiver, so no two Python objects share data.
#include <pybind11/complex.h>
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "Core/QuantumCircuit/QCircuit.hpp"
#include "QuantumInformation/DensityMatrix.hpp"
#include "QuantumInformation/StateVector.hpp"
#include "selvang/NumpyConversion.hpp"
#include "selvang/SelvangRegister.hpp"

namespace py = pybind11;
namespace qi = Zorvath::QuantumInformation;

namespace zv_bind {
namespace {

// Exposes the density-matrix class to Python: the constants hold the help texts, and one
// registration function attaches them to constructors and methods. Python input arrives as nested
// lists, a checked array, a qubit count or another state, and becomes a C++ object that the Python
// object owns. Later calls read or evolve that object. Both the array export and the printed text
// go through the same NumPy conversion.
const char* const kClassDoc = R"(
Density-matrix quantum state.

DensityMatrix represents pure or mixed quantum states and supports state
validation, purity calculation, conversion to NumPy and evolution by QCircuit.
Use it when a workflow includes noise, partial information or channel evolution.

Examples
--------
>>> from pyzorvath.selvang import DensityMatrix
>>> rho = DensityMatrix(1)
>>> rho.is_valid()
)";

const char* const kInitDefaultDoc = R"(
Construct a default density matrix for a single-qubit system in the
all-zeros state.
)";

const char* const kInitCopyDoc = R"(
Construct a DensityMatrix from another DensityMatrix.

Parameters
----------
other : DensityMatrix
)";

const char* const kInitListDoc = R"(
Construct a density matrix from a 2D list of complex numbers.

Parameters
----------
data : list of list of complex
)";

const char* const kInitArrayDoc = R"(
Construct a density matrix from a 2D complex array.

Parameters
----------
data : numpy.ndarray
)";

// The matrix side doubles with each qubit, so its entries grow fourfold: 10 qubits give 1024 x
// 1024 = 1,048,576 entries, or 16 MiB at 16 bytes per double-precision complex number.
const char* const kInitQubitsDoc = R"(
Construct a density matrix for a multi-qubit system in the all-zeros state.

Parameters
----------
qbit_total : int
    The total number of qubits in the quantum system.
)";

const char* const kInitStateVectorDoc = R"(
Construct a DensityMatrix from a StateVector.

Parameters
----------
other : StateVector
)";

const char* const kNdarrayDoc = R"(
Return the internal data as a NumPy ndarray.

Returns
-------
numpy.ndarray
)";

// For example, a diagonal of 0.5 and 0.5 gives 0.25 + 0.25 = 0.5, the lowest purity of one qubit.
// The result is complex even where its imaginary part is zero, so Python callers take the real
// part before ordering comparisons.
const char* const kPurityDoc = R"(
Return the purity of the density matrix.

The purity is the trace of the square of the density matrix; a value of 1
indicates a pure state.

Returns
-------
complex
)";

const char* const kEvolveDoc = R"(
Evolve the density matrix through a quantum circuit.

The internal data of the original DensityMatrix is not modified.

Parameters
----------
circuit : QCircuit
    The quantum circuit to apply.

Returns
-------
DensityMatrix
    A new DensityMatrix representing the evolved state.
)";

// Chained calls do not accumulate in the receiver: in rho.update_by_evolve(a).update_by_evolve(b),
// rho receives only a, while b is applied to the temporary copy.
const char* const kUpdateByEvolveDoc = R"(
Evolve the density matrix and update the internal data in place.

Parameters
----------
circuit : QCircuit
    The quantum circuit to apply.

Returns
-------
DensityMatrix
    A new DensityMatrix holding the evolved state. It is a copy, not this
    object: both hold the evolved matrix after the call, and later changes of
    one do not reach the other.
)";

// A trace of 1 is not enough: a diagonal of 1.1 and -0.1 sums to 1 but fails on its negative
// eigenvalue.
const char* const kIsValidDoc = R"(
Check whether the density matrix is a valid quantum state.

Tests two things: the trace lies within 1e-4 of 1 (real part 1, imaginary part
0), and no eigenvalue has a negative real part (no tolerance: -1e-17 fails).
The matrix is not tested for being Hermitian, and imaginary parts of the
eigenvalues are not examined.

Returns
-------
bool
)";

// A diagonal of 0.5 and 0.5 has no eigenvalue near 1 and so gives the empty list. Callers must
// test for that, since a mixed state raises no exception.
const char* const kToStatevectorDoc = R"(
Convert the density matrix to a state vector.

This method assumes the density matrix represents a pure state; the result may
not be physically meaningful for mixed states.

Returns
-------
list of complex
    The eigenvector of the one eigenvalue near 1 (within 1e-4), when every other
    eigenvalue is near 0; an empty list otherwise (a mixed state).

Raises
------
RuntimeError
    The matrix is not Hermitian (within 1e-4 per entry).
)";

// Indices are unsigned in the binding, so a negative Python index is refused with a TypeError
// instead of counting from the end.
const char* const kAtDoc = R"(
Get the matrix element at the given row and column indices.

Parameters
----------
row_idx : int
    Row index.
col_idx : int
    Column index.

Returns
-------
complex
)";

const char* const kEqDoc = R"(
Check whether two DensityMatrix objects have equal internal data.

Parameters
----------
other : DensityMatrix
    The DensityMatrix to compare against.

Returns
-------
bool
    True if both objects are equal.
)";

const char* const kDimDoc = R"(
Return the dimension of the density matrix.

Returns
-------
int
)";

} // namespace

// Call once per module. StateVector and QCircuit must also be registered before Python can pass
// them to these methods.
void register_density_matrix(py::module_& m)
{
    using DM = qi::DensityMatrix;
    using Rows = std::vector<std::vector<std::complex<double>>>;
    // pybind11 tries constructor overloads in the order written, first without implicit
    // conversions and then with them, so moving one can change which form takes an ambiguous
    // argument. The cast to State picks the library constructor that takes a general state. The
    // lambda for "at" returns by value, so Python gets a copy of the element and cannot write into
    // the matrix through it. With is_operator, comparing against an unrelated type yields
    // NotImplemented rather than a TypeError.
    py::class_<DM>(m, "DensityMatrix", kClassDoc)
        .def(py::init<>(), kInitDefaultDoc)
        .def(py::init<const DM&>(), py::arg("other"), kInitCopyDoc)
        .def(py::init<const Rows&>(), py::arg("data"), kInitListDoc)
        .def(py::init([](const CheckedDense<Eigen::MatrixXcd>& data) { return DM(data.value); }), py::arg("data"),
             kInitArrayDoc)
        .def(py::init<std::uint64_t>(), py::arg("qbit_total"), kInitQubitsDoc)
        .def(py::init([](const qi::StateVector& other) { return DM(static_cast<const qi::State&>(other)); }),
             py::arg("other"), kInitStateVectorDoc)
        .def(
            "ndarray", [](const DM& self) { return state_to_ndarray(self); }, py::return_value_policy::move,
            kNdarrayDoc)
        .def("purity", &DM::purity, kPurityDoc)
        .def("evolve", &DM::evolve, py::arg("circuit"), kEvolveDoc)
        .def(
            "update_by_evolve", [](DM& self, const Zorvath::QCircuit& circuit) { return DM(self.update_by_evolve(circuit)); },
            py::arg("circuit"), kUpdateByEvolveDoc)
        .def("is_valid", &DM::is_valid, kIsValidDoc)
        .def("to_statevector", &DM::to_statevector, kToStatevectorDoc)
        .def(
            "at", [](const DM& self, std::uint64_t row_idx, std::uint64_t col_idx) { return self.at(row_idx, col_idx); },
            py::arg("row_idx"), py::arg("col_idx"), kAtDoc)
        .def(
            "__eq__", [](const DM& self, const DM& other) { return self == other; }, py::is_operator(),
            py::arg("other"), kEqDoc)
        .def("__str__", [](const DM& self) { return ndarray_text(state_to_ndarray(self)); })
        .def(
            "dim", [](const DM& self) { return self.dim(); }, kDimDoc);
}

} // namespace zv_bind
