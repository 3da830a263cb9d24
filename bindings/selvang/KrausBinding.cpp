// Python class Kraus: the operator-sum representation, built from operators (NumPy arrays or
// Matrix objects) or from any other representation, with its operator lists readable (as
// copies) and growable from Python.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "QuantumInformation/Chi.hpp"
#include "QuantumInformation/Choi.hpp"
#include "QuantumInformation/DensityMatrix.hpp"
#include "QuantumInformation/Kraus.hpp"
#include "QuantumInformation/Messages.hpp"
#include "QuantumInformation/PTM.hpp"
#include "QuantumInformation/StateVector.hpp"
#include "QuantumInformation/SuperOp.hpp"
#include "common/ArrayArgument.hpp"
#include "selvang/NumpyConversion.hpp"
#include "selvang/SelvangRegister.hpp"

namespace py = pybind11;
namespace qi = Zorvath::QuantumInformation;

namespace zv_bind {

// An operator list argument. Unlike a plain std::vector argument it does not take a bare NumPy
// array (which is a sequence of its rows), an object NumPy converts as an array (a pandas frame),
// nor a nested list of numbers such as [[1, 0], [0, 1]] (the same values as an array), so all
// reach the one-operator form instead of becoming a list of column vectors. A list whose items
// are operators (arrays, array-likes, Matrix objects, nested lists of rows) stays a list, and so
// does a list or tuple subclass that also converts as an array. `Moved`: the channel keeps these very copies (moved into it) rather than
// copies of its own.
template <class Element, bool Moved = false>
struct OperatorList {
    std::vector<Element> items;
};

} // namespace zv_bind

namespace pybind11 {
namespace detail {

template <class Element, bool Moved>
struct type_caster<zv_bind::OperatorList<Element, Moved>> {
    using List = std::vector<Element>;
    using Value = zv_bind::OperatorList<Element, Moved>;
    PYBIND11_TYPE_CASTER(Value,
                         const_name("list[") + make_caster<Element>::name + const_name("]"));

    // A number, other than an array or an array-like (which may also offer the number protocol).
    static bool is_number(handle h)
    {
        return !isinstance<array>(h) && !zv_bind::reads_as_array(h) && PyNumber_Check(h.ptr()) == 1;
    }

    // A row of numbers: a sequence that is no array nor array-like (each of those is an operator,
    // its array), not text, whose items are all numbers.
    static bool is_number_row(handle h)
    {
        if (isinstance<array>(h) || isinstance<str>(h) || isinstance<bytes>(h) || zv_bind::reads_as_array(h))
            return false;
        if (!isinstance<sequence>(h))
            return false;
        const Py_ssize_t n = PySequence_Size(h.ptr());
        if (n < 0)
            throw error_already_set();
        if (n == 0)
            return false;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!is_number(zv_bind::converted_item(h, i, n)))
                return false;
        return true;
    }

    bool load(handle src, bool convert)
    {
        // An array, or an array-like that is no list or tuple (the array NumPy makes of it), is one
        // operator; a list or tuple, or a subclass of one, is a sequence first.
        if (isinstance<array>(src) || zv_bind::reads_as_array(src))
            return false;
        const zv_bind::ReadingArgument reading(src);
        // The items, each read once per call and held while they are looked at and copied.
        const zv_bind::SequenceItems seq(src, "argument conversion : a list of ");
        if (seq.size() < 0)
            return false;
        // The values of one operator: a list of numbers (one column) or of rows of numbers. The
        // items of a list or tuple exist already and are all looked at first; those of another
        // sequence, which may make them on demand, as they are read.
        const bool existing = seq.existing();
        if (existing)
            for (Py_ssize_t i = 0; i < seq.size(); ++i) {
                const object item = seq.get(i);
                if (is_number(item) || is_number_row(item))
                    return false;
            }
        const auto accept = [existing](handle item) { return existing || !(is_number(item) || is_number_row(item)); };
        // Operators are copied one by one, each sized first (arrays) or once found (Matrix
        // objects), after the slots of all of them. The channel then keeps a matrix of each
        // (its object and blocks), unless it keeps the copies themselves: counted in what the
        // list takes, so that a list the channel cannot hold is refused before any operator is
        // copied, as the channel names it.
        const auto subject = [](std::uint64_t) {
            return std::string(std::is_same_v<Element, Eigen::MatrixXcd>
                                   ? "argument conversion : complex128 copies of the operators"
                                   : "argument conversion : copies of the operators");
        };
        const auto kept_by_channel = [](const zv_bind::ItemCost& cost) -> std::uint64_t {
            if constexpr (Moved)
                return 0;
            else if constexpr (std::is_same_v<Element, Eigen::MatrixXcd>)
                return qi::Matrix<std::complex<double>>::dense_bytes(cost.rows,
                                                                    cost.rows == 0 ? 0 : cost.entries / cost.rows);
            else
                return Zorvath::saturating_sum(sizeof(Element), cost.kept);
        };
        const auto channel = [](std::uint64_t count, std::uint64_t entries) {
            return "Kraus : " + std::to_string(count) + (count == 1 ? " operator" : " operators") + " of " +
                   std::to_string(entries) + " entries";
        };
        return zv_bind::load_sized_items(seq, convert, value.items, true, accept, subject, kept_by_channel, channel,
                                         zv_bind::nothing_beyond, zv_bind::no_subject);
    }

    static handle cast(const Value& src, return_value_policy policy, handle parent)
    {
        return list_caster<List, Element>::cast(src.items, policy, parent);
    }
};

} // namespace detail
} // namespace pybind11

namespace zv_bind {
namespace {

using MatrixList = OperatorList<ComplexMatrix>;
using MovedMatrixList = OperatorList<ComplexMatrix, true>;
using DenseList = OperatorList<Eigen::MatrixXcd>;

// Bytes a Python object of a matrix takes besides the matrix it owns: the object and its entry in
// the binding library's registry of instances (a node and a bucket).
constexpr std::uint64_t kMatrixObjectBytes = 112;

// `ops`, refused first when the list of their copies cannot be held: each copy in its own Python
// object (the object, the matrix it owns and that matrix's blocks) and a slot in the list. Returned
// for the copy policy, which copies each one straight into its object.
const std::vector<ComplexMatrix>& operator_copies(const std::vector<ComplexMatrix>& ops, const char* side)
{
    std::uint64_t bytes = Zorvath::heap_block_bytes(Zorvath::saturating_bytes(ops.size(), sizeof(PyObject*)));
    std::uint64_t entries = 0;
    for (const ComplexMatrix& op : ops) {
        bytes = Zorvath::saturating_sum(bytes, kMatrixObjectBytes + Zorvath::heap_block_bytes(sizeof(ComplexMatrix)));
        bytes = Zorvath::saturating_sum(bytes, op.heap_bytes());
        entries = Zorvath::saturating_sum(entries, Zorvath::saturating_bytes(op.row_total(), op.col_total()));
    }
    Zorvath::require_memory(bytes, [&] {
        return std::string("Kraus.") + side + " : copies of " + std::to_string(ops.size()) +
               (ops.size() == 1 ? " operator" : " operators") + " of " + std::to_string(entries) + " entries";
    });
    return ops;
}

std::pair<std::uint64_t, std::uint64_t> shape_of(const Eigen::MatrixXcd& op)
{
    return {std::uint64_t(op.rows()), std::uint64_t(op.cols())};
}
std::pair<std::uint64_t, std::uint64_t> shape_of(const ComplexMatrix& op) { return {op.row_total(), op.col_total()}; }

std::string shape_text(std::pair<std::uint64_t, std::uint64_t> shape)
{
    return std::to_string(shape.first) + "x" + std::to_string(shape.second);
}

// The first operator whose shape is not that of the first left operator, as a line of text.
template <class Op>
std::string shape_difference(const std::vector<Op>& left, const std::vector<Op>& right)
{
    const auto first = shape_of(left.front());
    const auto differs = [&](const std::vector<Op>& ops, const char* side) -> std::string {
        for (std::size_t i = 0; i < ops.size(); ++i)
            if (shape_of(ops[i]) != first)
                return std::string("Kraus : ") + side + " operator " + std::to_string(i) + " is " +
                       shape_text(shape_of(ops[i])) + ", left operator 0 is " + shape_text(first) +
                       " (every operator must have the shape of the first)";
        return {};
    };
    std::string line = differs(left, "left");
    if (line.empty() && right.size() == left.size())
        line = differs(right, "right");
    return line.empty() ? std::string("Kraus : the operators differ in shape") : line;
}

// A Kraus object of operator lists; the library's refusal of operators of different shapes, whose
// text begins with an empty line, is preceded by a line that says which operator differs.
template <class Op, class Make>
qi::Kraus kraus_of_lists(const std::vector<Op>& left, const std::vector<Op>& right, Make&& make)
{
    try {
        return make();
    } catch (const std::runtime_error& e) {
        if (left.empty() || std::strcmp(e.what(), qi::Messages::kKrausDimMismatch) != 0)
            throw;
        throw std::runtime_error(shape_difference(left, right) + e.what());
    }
}

const char* const kKrausClassDoc = R"(
Kraus-operator representation of a quantum channel.

``Kraus`` stores one or more operators that define a completely positive
quantum operation. It is a natural representation for noisy processes such as
damping, dephasing and custom operator-sum channels.
)";

const char* const kInitEmptyDoc = R"(
Construct an empty Kraus object with no operators.
)";

const char* const kInitMatrixListDoc = R"(
Construct a Kraus object from a list of left operators.

The left operator list is set from the input; the right operator
list is empty.

Parameters
----------
left : list of Matrix
    A list of 2D complex matrices representing the Kraus operators.
)";

const char* const kInitArrayListDoc = R"(
Construct a Kraus object from a list of left operators.

The left operator list is set from the input; the right operator
list is empty.

Parameters
----------
left : list of numpy.ndarray
    A list of 2D complex matrices representing the Kraus operators. A list
    whose items are numbers or rows of numbers is one operator, not a list.
)";

const char* const kInitMatrixListsDoc = R"(
Construct a Kraus object from left and right operator lists.

Parameters
----------
left : list of Matrix
    A list of 2D complex matrices for the left operator list.
right : list of Matrix
    A list of 2D complex matrices for the right operator list.
)";

const char* const kInitArrayListsDoc = R"(
Construct a Kraus object from left and right operator lists.

Parameters
----------
left : list of numpy.ndarray
    A list of 2D complex matrices for the left operator list.
right : list of numpy.ndarray
    A list of 2D complex matrices for the right operator list.
)";

const char* const kInitArrayDoc = R"(
Construct a Kraus object from a single operator.

The left operator list is set from the input; the right operator
list is empty.

Parameters
----------
matrix : numpy.ndarray
    A single 2D complex matrix representing the Kraus operator. A nested list
    of numbers, such as ``[[1, 0], [0, 1]]``, is taken as this one operator,
    as the same values in an array would be.
)";

const char* const kInitMatrixDoc = R"(
Construct a Kraus object from a single operator.

The left operator list is set from the input; the right operator
list is empty.

Parameters
----------
matrix : Matrix
    A single 2D complex matrix representing the Kraus operator.
)";

const char* const kFromChoiDoc = R"(
Construct a Kraus representation from a Choi object.

Parameters
----------
other : Choi
    A Choi quantum channel representation.
)";

const char* const kFromChiDoc = R"(
Construct a Kraus representation from a Chi object.

Parameters
----------
other : Chi
    A Chi quantum channel representation.
)";

const char* const kFromSuperOpDoc = R"(
Construct a Kraus representation from a SuperOp object.

Parameters
----------
other : SuperOp
    A superoperator quantum channel representation.
)";

const char* const kFromPTMDoc = R"(
Construct a Kraus representation from a PTM object.

Parameters
----------
other : PTM
    A Pauli Transfer Matrix quantum channel representation.
)";

const char* const kFromKrausDoc = R"(
Construct a Kraus representation from another Kraus object.

Parameters
----------
other : Kraus
    An existing Kraus quantum channel representation.
)";

const char* const kEqDoc = R"(
Check whether two Kraus objects have equal internal data.

Parameters
----------
other : Kraus
    The Kraus object to compare against.

Returns
-------
bool
    True if both objects are equal.
)";

const char* const kEvolveDensityDoc = R"(
Evolve a density matrix through this quantum channel.

Parameters
----------
state : DensityMatrix
    The input quantum state as a density matrix.

Returns
-------
DensityMatrix
)";

const char* const kEvolveVectorDoc = R"(
Evolve a state vector through this quantum channel.

Parameters
----------
state : StateVector
    The input quantum state as a state vector.

Returns
-------
DensityMatrix
)";

const char* const kInputDimDoc = R"(
Return the input dimension of the quantum channel.

Returns
-------
int
)";

const char* const kOutputDimDoc = R"(
Return the output dimension of the quantum channel.

Returns
-------
int
)";

const char* const kLeftDoc = R"(
Return the list of left operators in this Kraus representation.

Returns
-------
list of Matrix
)";

const char* const kRightDoc = R"(
Return the list of right operators in this Kraus representation.

Returns
-------
list of Matrix
)";

const char* const kClearDoc = R"(
Remove all operators from this Kraus object.
)";

const char* const kAppendDoc = R"(
Append the operators from another Kraus object.

Parameters
----------
other : Kraus
    The Kraus object whose operators will be appended.
)";

const char* const kLeftPushMatrixDoc = R"(
Add a matrix to the end of the left operator list.

Parameters
----------
val : Matrix
    The operator matrix to add.
)";

const char* const kLeftPushArrayDoc = R"(
Add a matrix to the end of the left operator list.

Parameters
----------
val : numpy.ndarray
    The operator matrix to add.
)";

const char* const kRightPushMatrixDoc = R"(
Add a matrix to the end of the right operator list.

Parameters
----------
val : Matrix
    The operator matrix to add.
)";

const char* const kRightPushArrayDoc = R"(
Add a matrix to the end of the right operator list.

Parameters
----------
val : numpy.ndarray
    The operator matrix to add.
)";

} // namespace

void register_kraus(py::module_& m)
{
    py::class_<qi::Kraus>(m, "Kraus", kKrausClassDoc)
        .def(py::init<>(), kInitEmptyDoc)
        .def(py::init([](MovedMatrixList left) {
                 return kraus_of_lists(left.items, {}, [&] { return qi::Kraus(std::move(left.items)); });
             }),
             py::arg("left"),
             kInitMatrixListDoc)
        .def(py::init([](const DenseList& left) {
                 return kraus_of_lists(left.items, {}, [&] { return qi::Kraus(left.items); });
             }),
             py::arg("left"),
             kInitArrayListDoc)
        .def(py::init([](const MatrixList& left, const MatrixList& right) {
                 return kraus_of_lists(left.items, right.items, [&] { return qi::Kraus(left.items, right.items); });
             }),
             py::arg("left"), py::arg("right"), kInitMatrixListsDoc)
        .def(py::init([](const DenseList& left, const DenseList& right) {
                 return kraus_of_lists(left.items, right.items, [&] { return qi::Kraus(left.items, right.items); });
             }),
             py::arg("left"), py::arg("right"), kInitArrayListsDoc)
        .def(py::init([](const CheckedDense<Eigen::MatrixXcd>& matrix) { return qi::Kraus(matrix.value); }),
             py::arg("matrix"),
             kInitArrayDoc)
        .def(py::init([](const ComplexMatrix& matrix) { return qi::Kraus(ComplexMatrix(matrix)); }),
             py::arg("matrix"), kInitMatrixDoc)
        .def(py::init([](const qi::Choi& other) { return qi::Kraus(other); }), py::arg("other"), kFromChoiDoc)
        .def(py::init([](const qi::Chi& other) { return qi::Kraus(other); }), py::arg("other"), kFromChiDoc)
        .def(py::init([](const qi::SuperOp& other) { return qi::Kraus(other); }), py::arg("other"),
             kFromSuperOpDoc)
        .def(py::init([](const qi::PTM& other) { return qi::Kraus(other); }), py::arg("other"), kFromPTMDoc)
        .def(py::init([](const qi::Kraus& other) { return qi::Kraus(other); }), py::arg("other"), kFromKrausDoc)
        .def("__str__", [](const qi::Kraus& self) { return self.Kraus_text(true); })
        .def(
            "__eq__", [](const qi::Kraus& self, const qi::Kraus& other) { return self.is_equal_with(other); },
            py::is_operator(), py::arg("other"), kEqDoc)
        .def(
            "evolve", [](const qi::Kraus& self, const qi::DensityMatrix& state) { return self.evolve(state); },
            py::arg("state"), kEvolveDensityDoc)
        .def(
            "evolve", [](const qi::Kraus& self, const qi::StateVector& state) { return self.evolve(state); },
            py::arg("state"), kEvolveVectorDoc)
        .def("get_input_dim", &qi::Kraus::get_input_dim, kInputDimDoc)
        .def("get_output_dim", &qi::Kraus::get_output_dim, kOutputDimDoc)
        .def(
            "left",
            [](const qi::Kraus& self) -> const std::vector<ComplexMatrix>& {
                return operator_copies(self.left(), "left");
            },
            py::return_value_policy::copy, kLeftDoc)
        .def(
            "right",
            [](const qi::Kraus& self) -> const std::vector<ComplexMatrix>& {
                return operator_copies(self.right(), "right");
            },
            py::return_value_policy::copy, kRightDoc)
        .def("clear", &qi::Kraus::clear, kClearDoc)
        .def("append", &qi::Kraus::append, py::arg("other"), kAppendDoc)
        .def(
            "left_push_back", [](qi::Kraus& self, const ComplexMatrix& val) { self.push_back(val, false); },
            py::arg("val"), kLeftPushMatrixDoc)
        .def(
            "left_push_back",
            [](qi::Kraus& self, CheckedDense<Eigen::MatrixXcd> val) {
                self.push_back(ComplexMatrix(std::move(val.value)), false);
            },
            py::arg("val"), kLeftPushArrayDoc)
        .def(
            "right_push_back", [](qi::Kraus& self, const ComplexMatrix& val) { self.push_back(val, true); },
            py::arg("val"), kRightPushMatrixDoc)
        .def(
            "right_push_back",
            [](qi::Kraus& self, CheckedDense<Eigen::MatrixXcd> val) {
                self.push_back(ComplexMatrix(std::move(val.value)), true);
            },
            py::arg("val"), kRightPushArrayDoc);
}

} // namespace zv_bind
