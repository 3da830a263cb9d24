// Python class Matrix: the library's complex matrix, built from NumPy arrays and
// read back as new arrays. Every method reads the receiver; matrix results are new objects.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "selvang/NumpyConversion.hpp"
#include "selvang/SelvangRegister.hpp"

namespace py = pybind11;

namespace zv_bind {
namespace {

// Docstrings here are raw literals, so line breaks and indentation reach Python unchanged.
// pybind11 puts the generated signature in front of the text, which is why the text names
// parameters but no overload.
const char* const kMatrixClassDoc = R"(
Complex matrix container used by quantum information classes.

Matrix wraps Zorvath's internal complex matrix type and provides a Python-facing
ndarray conversion. It is accepted by channel and state constructors that need
explicit matrix data.

Notes
-----
For most Python workflows a two-dimensional complex numpy.ndarray can also be
passed directly to constructors that expose NumPy overloads.
)";

const char* const kInitEmptyDoc = R"(
Construct an empty Matrix with no data.
)";

const char* const kInitDataDoc = R"(
Construct a Matrix from a 2D complex array.

Parameters
----------
data : numpy.ndarray
)";

const char* const kNdarrayDoc = R"(
Return the internal data as a NumPy ndarray.

Returns
-------
numpy.ndarray
    A 2D array of complex numbers representing the matrix data.
)";

const char* const kRowTotalDoc = R"(
Return the number of rows in the matrix.

Returns
-------
int
)";

const char* const kColTotalDoc = R"(
Return the number of columns in the matrix.

Returns
-------
int
)";

const char* const kIsHermitianDoc = R"(
Check whether the matrix is Hermitian.

A matrix is Hermitian if it equals its own conjugate transpose.

Returns
-------
bool
    True if the matrix is Hermitian, False otherwise.
)";

// Shared by transpose and T, so the wording has to fit both names.
const char* const kTransposeDoc = R"(
Return the transpose of the matrix.

Returns
-------
Matrix
)";

// Shared by hermitian_conjugate and adjoint in the same way.
const char* const kAdjointDoc = R"(
Return the conjugate transpose (adjoint) of the matrix.

Returns
-------
Matrix
)";

// The two cases described agree: a column (3, 4) has the single singular value 5, its Euclidean
// length. For diag(3, 4) the largest singular value is 4, whereas the Frobenius norm would be 5.
const char* const kL2Doc = R"(
Return the L2 norm of the matrix.

For vectors this is the Euclidean norm; for general matrices this
is the largest singular value.

Returns
-------
complex
)";

const char* const kEqDoc = R"(
Check whether two Matrix objects have equal internal data.

Parameters
----------
other : Matrix
    The Matrix to compare against.

Returns
-------
bool
    True if both matrices have the same shape and element values.
)";

const char* const kAtDoc = R"(
Get the matrix element at the given row and column indices.

Parameters
----------
rowIdx : int
    Row index.
colIdx : int
    Column index.

Returns
-------
complex
    The value of the element at the specified position.
)";

} // namespace

// Must run before bindings that mention Matrix in a signature: pybind11 renders signatures while
// def runs, and a type not yet registered appears in help() under its C++ name.
void register_matrix(py::module_& m)
{
    // The data constructor takes its argument by value so that the converted Eigen matrix can be
    // moved into the ComplexMatrix constructor. T is bound with def, so Python calls it as m.T(),
    // unlike NumPy's attribute. With is_operator, comparing to something that is not a Matrix
    // returns NotImplemented instead of raising TypeError, and Python then falls back to identity,
    // giving False. Defining __eq__ without __hash__ makes pybind11 set __hash__ to None, so a
    // Matrix cannot be a dict key or set member.
    py::class_<ComplexMatrix>(m, "Matrix", kMatrixClassDoc)
        .def(py::init<>(), kInitEmptyDoc)
        .def(py::init([](CheckedDense<Eigen::MatrixXcd> data) { return ComplexMatrix(std::move(data.value)); }),
             py::arg("data"),
             kInitDataDoc)
        .def("ndarray", &matrix_to_ndarray, kNdarrayDoc)
        .def("row_total", &ComplexMatrix::row_total, kRowTotalDoc)
        .def("col_total", &ComplexMatrix::col_total, kColTotalDoc)
        .def("is_hermitian", &ComplexMatrix::is_hermitian, kIsHermitianDoc)
        .def("transpose", &ComplexMatrix::transpose, kTransposeDoc)
        .def("T", &ComplexMatrix::T, kTransposeDoc)
        .def("hermitian_conjugate", &ComplexMatrix::hermitian_conjugate, kAdjointDoc)
        .def("adjoint", &ComplexMatrix::adjoint, kAdjointDoc)
        .def("L2", &ComplexMatrix::L2, kL2Doc)
        .def(
            "__eq__", [](const ComplexMatrix& self, const ComplexMatrix& other) { return self == other; },
            py::is_operator(), py::arg("other"), kEqDoc)
        .def("__str__", [](const ComplexMatrix& self) { return ndarray_text(matrix_to_ndarray(self)); })
        .def("at", &ComplexMatrix::at, py::arg("rowIdx"), py::arg("colIdx"), kAtDoc);
}

} // namespace zv_bind
