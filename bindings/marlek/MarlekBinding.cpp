/*
 * Makes the variational circuit usable from Python: gates are appended with <<, values are bound
 * by calling the object, and gradients are computed from NumPy arrays. The order is set_Param,
 * then Param, then gates that use the placeholders, then values; Param by index is refused while
 * the dimensions are empty. Gradient calls pass through with_checked_params, which checks count
 * and finiteness and then hands the engine a raw pointer into the array. The Param overloads
 * return a ParamExpression made from the circuit's own parameter and a flat position. The
 * std::runtime_error thrown by the checks reaches Python as RuntimeError.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/QuantumCircuit/PauliOperator.hpp"
#include "Core/QuantumCircuit/QGate.hpp"
#include "Variational/VariationalQuantumCircuit.hpp"
#include "common/ArrayArgument.hpp"
#include "marlek/MarlekMessages.hpp"
#include "marlek/MarlekRegister.hpp"

namespace py = pybind11;
using namespace Zorvath;
using Zorvath::VQCParamSystem::ParamExpression;
using VQC = Zorvath::VariationalQuantumCircuit;
// Row-major float64 values; anything else NumPy can convert becomes a temporary array, made
// after its size was checked against the memory there is.
using ParamArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using ParamArg = zv_bind::CheckedFloatArray;

namespace zv_bind {
namespace {

const char* const kMarlekDoc = R"(
Build and evaluate variational quantum circuit templates.

A ``Marlek`` stores an ansatz made of fixed and parameterised gates. Declare the
shape of its parameter array with ``set_Param``, create placeholders with
``Param`` and insert them into gates; bind values later by calling the circuit
with a NumPy array (concrete circuits, ``VQCResult``) or by passing parameter
arrays to the gradient and expectation methods.

Examples
--------
>>> from pyzorvath.marlek import Marlek
>>> from pyzorvath.core import H, RX
>>> vqc = Marlek()
>>> vqc.set_Param([1])
>>> _ = vqc << H(0)
>>> _ = vqc << RX(0, vqc.Param([0], "theta"))
>>> vqc.mutable_parameter_total()
1
>>> vqc.qubits()
[0]
)";
// The default stated here repeats py::arg("pre_split") = true in register_marlek; the two have to
// change together.
const char* const kInitDoc = R"(
Construct a new variational quantum circuit.

Parameters
----------
pre_split : bool, optional
    Whether to pre-split the circuit template. Default True.

Examples
--------
>>> from pyzorvath.marlek import Marlek
>>> vqc = Marlek()
>>> vqc.get_Param_dims()
[]
)";
// pybind11 joins the texts of overloads into one help entry, each under its own signature, so this
// text and the next two appear together.
const char* const kShiftGateDoc = R"(
Insert a quantum gate into the variational quantum circuit.

Parameters
----------
qgate : QGate
    A gate with fixed parameters or none.

Returns
-------
Marlek
    This circuit.
)";
const char* const kShiftCircuitDoc = R"(
Insert a quantum circuit into the variational quantum circuit.

Parameters
----------
qcircuit : QCircuit
    A circuit whose gates have fixed parameters or none; its flat gate list is
    inserted in order.

Returns
-------
Marlek
    This circuit.
)";
const char* const kShiftVariationalDoc = R"(
Insert a variational quantum gate into the variational quantum circuit.

Parameters
----------
vqgate : VariationalQuantumGate
    A gate whose angles may be ``ParamExpression`` objects of this circuit's
    parameter; a copy is inserted.

Raises
------
RuntimeError
    The gate's expressions belong to another circuit's parameter.
)";
const char* const kCallDoc = R"(
Apply parameter values and generate quantum circuits.

Parameters
----------
params : numpy.ndarray[numpy.float64]
    Parameter values in row-major order. The trailing dimensions equal the
    parameter's dimensions; the leading ones form the grid of generated circuits.

Returns
-------
VQCResult
    One concrete circuit per parameter group.

Raises
------
IndexError
    The array has fewer dimensions than the parameter.
RuntimeError
    The trailing dimensions differ from the parameter's.
)";
// For example, with the pair (a, b) a gate angle 2 * a of sub_vqc becomes 2 * b here. A number
// fixed in a gate is carried over as it is.
const char* const kAppendDoc = R"(
Append a sub-Marlek with a placeholder map.

Adds all gates of ``sub_vqc``. Only placeholders are re-mapped: where a gate's
parameter is an expression, the expression keeps its form but its ``sub_vqc``
placeholders are replaced by placeholders of this circuit.

Parameters
----------
sub_vqc : Marlek
    The circuit whose gates are appended; it may be this circuit.
placeholder_map : list[tuple[ParamExpression, ParamExpression]]
    Each tuple maps a placeholder of ``sub_vqc`` (first) to a placeholder of
    this circuit (second); every placeholder of ``sub_vqc`` must be mapped.

Returns
-------
Marlek
    This circuit.

Raises
------
RuntimeError
    The map is invalid.
)";
const char* const kGradientsOneDoc = R"(
Compute gradients of the expectation value for a single parameter set.

Parameters
----------
params : numpy.ndarray[numpy.float64]
    1-D array of ``mutable_parameter_total()`` values (other shapes are read in
    row-major order, with a warning).
observable : Hamiltonian
    The Hamiltonian whose expectation value is differentiated.
diff_method : DiffMethod
    The differentiation method.

Returns
-------
ResGradients

Raises
------
RuntimeError
    The number of parameters does not match, or a value is NaN or infinite (the text gives
    its row-major position).
)";
// T is mutable_parameter_total(). With T = 2 and N = 3 the array needs 6 values, and group 1 is
// values 2 and 3.
const char* const kGradientsNDoc = R"(
Compute gradients of the expectation value for N parameter sets.

Parameters
----------
params : numpy.ndarray[numpy.float64]
    1-D array of ``param_group_total * mutable_parameter_total()`` values; group
    k is values k*T to k*T+T-1.
observable : Hamiltonian
    The Hamiltonian whose expectation value is differentiated.
param_group_total : int
    The number N of parameter groups.
diff_method : DiffMethod
    The differentiation method.

Returns
-------
ResNGradients

Raises
------
RuntimeError
    The number of parameters does not match, or a value is NaN or infinite (the text gives
    its row-major position).
MemoryError
    The results of all N groups need more memory than is available; refused before the
    first group is computed.
)";
const char* const kGaeOneDoc = R"(
Compute gradients and expectation value for a single parameter set.

Parameters
----------
params : numpy.ndarray[numpy.float64]
    1-D array of ``mutable_parameter_total()`` values (other shapes are read in
    row-major order, with a warning).
observable : Hamiltonian
    The Hamiltonian to evaluate.
diff_method : DiffMethod
    The differentiation method.

Returns
-------
ResGradientsAndExpectation

Raises
------
RuntimeError
    The number of parameters does not match, or a value is NaN or infinite (the text gives
    its row-major position).
)";
const char* const kGaeNDoc = R"(
Compute gradients and expectation value for N parameter sets.

Parameters
----------
params : numpy.ndarray[numpy.float64]
    1-D array of ``param_group_total * mutable_parameter_total()`` values.
observable : Hamiltonian
    The Hamiltonian to evaluate.
param_group_total : int
    The number N of parameter groups.
diff_method : DiffMethod
    The differentiation method.

Returns
-------
ResNResGradientsAndExpectation

Raises
------
RuntimeError
    The number of parameters does not match, or a value is NaN or infinite (the text gives
    its row-major position).
MemoryError
    The results of all N groups need more memory than is available; refused before the
    first group is computed.
)";
const char* const kDisplayDoc = R"(
Display the structure of the variational quantum circuit ansatz.

Also writes the text and a line feed to the process's standard output.

Returns
-------
str
    A string representation of the ansatz structure.
)";
const char* const kGetDimsDoc = R"(
Get the dimension sizes of the parameter array.

Returns
-------
list[int]
    Empty before ``set_Param``.
)";
const char* const kSetParamLabelsDoc = R"(
Set the dimension sizes and labels for the parameter array.

Parameters
----------
dim_size_s : list[int]
    Sizes of the dimensions.
dim_label_s : list[str]
    One distinct label per dimension.

Raises
------
RuntimeError
    The label count differs from the size count, or labels repeat.
)";
const char* const kSetParamDoc = R"(
Set the dimension sizes for the parameter array.

Parameters
----------
dim_size_s : list[int]
    Sizes of the dimensions.
)";
const char* const kParamLabelDoc = R"(
Create a parameter placeholder at the given indices with a label.

Parameters
----------
idxs : list[int]
    Multi-dimensional position in the parameter array.
emement_label : str
    Label to associate with the element.

Returns
-------
ParamExpression

Raises
------
RuntimeError
    ``idxs`` is empty, has the wrong length or is out of range; the label is
    empty or already in use.
)";
const char* const kParamIdxsDoc = R"(
Create a parameter placeholder at the given indices.

Parameters
----------
idxs : list[int]
    Multi-dimensional position in the parameter array.

Returns
-------
ParamExpression

Raises
------
RuntimeError
    ``idxs`` is empty, has the wrong length or is out of range.
)";
const char* const kParamByLabelDoc = R"(
Get a parameter placeholder by label.

Parameters
----------
emement_label : str
    Label given to an element by ``Param(idxs, emement_label)``.

Returns
-------
ParamExpression

Raises
------
RuntimeError
    No element carries the label.
)";
const char* const kTotalDoc = R"(
Get the total number of mutable parameters.
)";
const char* const kQubitsDoc = R"(
Get the qubit indices used by the circuit.

Returns
-------
list[int]
    Each used qubit once, ascending.
)";

// Element count check, shape warning, finiteness check, then the engine call on the caller's
// values. A NaN or infinite value would reach the engine's state check and be reported there as
// an invalid state; it is named here with its position instead, before any work.
template <class F>
auto with_checked_params(const VQC& vqc, const ParamArray& params, size_t groups, const char* method,
                         const char* length_error, const char* shape_warning, F&& call)
{
    // The view points into the array and copies nothing, so params has to stay alive until call
    // has returned.
    const py::buffer_info buf = params.request();
    size_t expected = 0;
    // The product is checked for overflow because a wrapped value could match by chance: with a
    // 64-bit size_t, 2 parameters and 2^63 groups would wrap to 0 and accept an empty array. The
    // overflow test stands first, so the size is compared only with a valid product. Zero groups
    // give 0 and require an empty array.
    if (__builtin_mul_overflow(vqc.mutable_parameter_total(), groups, &expected) ||
        static_cast<size_t>(buf.size) != expected)
        throw std::runtime_error(length_error);
    // The warning comes after the count check, so an array of the wrong size yields just the
    // error. If Python's filters turn warnings into errors, warn throws and the engine is not
    // called. A 0-dimensional array holding one value passes without a warning, as a 1-D one does.
    if (buf.ndim > 1)
        py::module_::import("warnings").attr("warn")(shape_warning);
    const double* data = static_cast<const double*>(buf.ptr);
    // The scan stops at the first bad value and reports its flat position over all groups. With 2
    // parameters per group, position 5 is parameter 1 of group 2, since 5 = 2 * 2 + 1.
    for (size_t k = 0; k < expected; ++k)
        if (!std::isfinite(data[k])) {
            // NaN has to be tested first: it compares false with 0 and would otherwise be named
            // "-inf".
            const char* value = std::isnan(data[k]) ? "nan" : data[k] > 0 ? "inf" : "-inf";
            throw std::runtime_error(std::string(method) + MarlekMessages::kNonFiniteHead + std::to_string(k) +
                                     MarlekMessages::kNonFiniteTail + value);
        }
    return call(data);
}

// Turns bad indices into a clear message before Parameter has to resolve them. Each index is held
// against its own dimension, as a test of the flat position alone would miss some mistakes: for
// dimensions [2, 3], [0, 3] would land on 0 * 3 + 3 = 3, which is in range but belongs to [1, 0].
void check_idxs(const Parameter& p, const std::vector<size_t>& idxs)
{
    using namespace MarlekMessages;
    if (idxs.empty())
        throw std::runtime_error(kParamEmptyIdxs);
    const std::vector<size_t>& dims = p.dims();
    // Equal lengths make dims[i] valid in the loop below. Before set_Param the dimensions are
    // empty, so a non-empty index list is refused here.
    if (idxs.size() != dims.size())
        throw std::runtime_error(kParamRank);
    for (size_t i = 0; i < idxs.size(); ++i)
        if (idxs[i] >= dims[i]) {
            const std::string n = std::to_string(i);
            throw std::runtime_error(kParamRangeHead + n + kParamRangeMiddle + n + kParamRangeTail);
        }
}

// Labels an element and returns its placeholder. Both checks come before set_element_label, so a
// request they refuse leaves the labels as they were. The label stays with the parameter, where
// param_by_label can find it later.
ParamExpression param_with_label(VQC& vqc, const std::vector<size_t>& idxs, const std::string& label)
{
    const auto& p = vqc.parameter();
    check_idxs(*p, idxs);
    if (label.empty())
        throw std::runtime_error(MarlekMessages::kParamEmptyLabel);
    size_t pos = 0;
    try {
        // This changes the circuit's parameter, not just the returned expression; the result is
        // the flat position of the element. The checks above do not look for a label already in
        // use, so that refusal has to come from this call.
        pos = p->set_element_label(idxs, label);
    } catch (const IndexOutOfBoundsException&) {
        // Only the index failure is reworded; other exceptions leave with their own text.
        throw std::runtime_error(MarlekMessages::kParamIndexFailure);
    }
    return ParamExpression(p, pos);
}

// Unlike the labelled overload it attaches nothing to the element, so calling it twice with the
// same indices yields two expressions for the same position.
ParamExpression param_at(VQC& vqc, const std::vector<size_t>& idxs)
{
    const auto& p = vqc.parameter();
    check_idxs(*p, idxs);
    return ParamExpression(p, p->pos_at(idxs));
}

// Finds an element by the label given earlier through param_with_label. A Python string reaches
// this overload because pybind11 does not accept str as a list of indices. A std::exception from
// the lookup becomes one message that quotes the label. An empty label gets no check of its own
// and goes through the same lookup.
ParamExpression param_by_label(VQC& vqc, const std::string& label)
{
    const auto& p = vqc.parameter();
    size_t pos = 0;
    try {
        pos = p->pos_at(label);
    } catch (const std::exception&) {
        throw std::runtime_error(MarlekMessages::kParamLabelHead + label + MarlekMessages::kParamLabelTail);
    }
    return ParamExpression(p, pos);
}

// Delivers the text twice, written out and as the return value; the line feed is written but not
// returned. Redirecting sys.stdout within Python does not catch the written copy, so code that
// needs the text should use the returned string.
std::string display_ansatz(const VQC& vqc)
{
    std::string text = vqc.marlek_template()->to_string();
    // The process's own standard output, not Python's sys.stdout.
    std::cout << text << '\n' << std::flush;
    return text;
}

} // namespace

// pybind11 tries overloads of one name in the order they are registered, first without implicit
// conversions and then with them. The py::arg names are keywords that Python callers may use, so
// renaming one breaks their calls.
void register_marlek(py::module_& m)
{
    using namespace MarlekMessages;
    // The lambdas that use this policy return self, which a Python object already holds, so
    // pybind11 hands back that same object. In vqc << a << b both gates therefore land in one
    // circuit.
    const auto self_policy = py::return_value_policy::reference_internal;

    py::class_<VQC>(m, "Marlek", kMarlekDoc)
        .def(py::init<bool>(), py::arg("pre_split") = true, kInitDoc)
        .def(
            "__lshift__",
            [](VQC& self, const QGate& g) -> VQC& {
                self.marlek_template()->append(g);
                return self;
            },
            py::arg("qgate"), self_policy, kShiftGateDoc)
        .def(
            "__lshift__",
            [](VQC& self, const QCircuit& c) -> VQC& {
                self.marlek_template()->append(c);
                return self;
            },
            py::arg("qcircuit"), self_policy, kShiftCircuitDoc)
        .def(
            "__lshift__",
            [](VQC& self, const VariationalQuantumGate& g) -> VQC& {
                // append gets a temporary copy, so the caller's gate object stays usable and can
                // be inserted again.
                self.marlek_template()->append(VariationalQuantumGate(g));
                return self;
            },
            py::arg("vqgate"), self_policy, kShiftVariationalDoc)
        .def(
            "__call__",
            [](VQC& self, const ParamArg& arg) {
                // No group count is given here, unlike in the batched gradient calls; it follows
                // from the leading dimensions, which is why the shape is passed on. With parameter
                // dimensions [2], an array of shape (3, 4, 2) gives 12 circuits in a 3 by 4 grid.
                // buf points into arg, which outlives the call.
                const py::buffer_info buf = arg.value.request();
                const std::vector<size_t> shape(buf.shape.begin(), buf.shape.end());
                return self(static_cast<const double*>(buf.ptr), shape);
            },
            py::arg("params"), kCallDoc)
        .def(
            "append",
            [](VQC& self, const VQC& sub_vqc, const std::vector<VQC::PlaceholderPair>& placeholder_map) -> VQC& {
                return self.append(sub_vqc, placeholder_map);
            },
            py::arg("sub_vqc"), py::arg("placeholder_map"), self_policy, kAppendDoc)
        .def(
            "get_gradients",
            [](VQC& self, const ParamArg& arg, const Hamiltonian& observable, DiffMethod diff_method) {
                // One group makes the expected size equal to mutable_parameter_total(). This
                // overload and the next differ in argument count, so the form of the call picks
                // between them.
                return with_checked_params(self, arg.value, 1, kGradientsMethod, kGradientsLength,
                                           kGradientsShape,
                                           [&](const double* data) {
                                               return self.get_gradients(data, observable, diff_method);
                                           });
            },
            py::arg("params"), py::arg("observable"), py::arg("diff_method"), kGradientsOneDoc)
        .def(
            "get_gradients",
            [](VQC& self, const ParamArg& arg, const Hamiltonian& observable, size_t param_group_total,
               DiffMethod diff_method) {
                // The same param_group_total goes to the check and to the engine; if they
                // differed, the engine could read past the checked values.
                return with_checked_params(self, arg.value, param_group_total, kGradientsMethod, kGradientsLength,
                                           kGradientsShape,
                                           [&](const double* data) {
                                               return self.get_gradients(data, observable, param_group_total,
                                                                         diff_method);
                                           });
            },
            py::arg("params"), py::arg("observable"), py::arg("param_group_total"), py::arg("diff_method"),
            kGradientsNDoc)
        .def(
            "get_gradients_and_expectation",
            [](VQC& self, const ParamArg& arg, const Hamiltonian& observable, DiffMethod diff_method) {
                return with_checked_params(self, arg.value, 1, kGradientsAndExpectationMethod,
                                           kGradientsAndExpectationLength,
                                           kGradientsAndExpectationShape, [&](const double* data) {
                                               return self.get_gradients_and_expectation(data, observable,
                                                                                         diff_method);
                                           });
            },
            py::arg("params"), py::arg("observable"), py::arg("diff_method"), kGaeOneDoc)
        .def(
            "get_gradients_and_expectation",
            [](VQC& self, const ParamArg& arg, const Hamiltonian& observable, size_t param_group_total,
               DiffMethod diff_method) {
                return with_checked_params(self, arg.value, param_group_total, kGradientsAndExpectationMethod,
                                           kGradientsAndExpectationLength,
                                           kGradientsAndExpectationShape, [&](const double* data) {
                                               // The lambda captures by reference, which holds
                                               // because with_checked_params runs it before
                                               // returning and does not store it.
                                               return self.get_gradients_and_expectation(
                                                   data, observable, param_group_total, diff_method);
                                           });
            },
            py::arg("params"), py::arg("observable"), py::arg("param_group_total"), py::arg("diff_method"),
            kGaeNDoc)
        .def("display_ansatz", &display_ansatz, kDisplayDoc)
        .def("get_Param_dims", &VQC::get_Param_dims, kGetDimsDoc)
        .def("set_Param",
             py::overload_cast<const std::vector<size_t>&, const std::vector<std::string>&>(&VQC::set_Param),
             py::arg("dim_size_s"), py::arg("dim_label_s"), kSetParamLabelsDoc)
        .def("set_Param", py::overload_cast<const std::vector<size_t>&>(&VQC::set_Param), py::arg("dim_size_s"),
             kSetParamDoc)
        .def("Param", &param_with_label, py::arg("idxs"), py::arg("emement_label"), kParamLabelDoc)
        .def("Param", &param_at, py::arg("idxs"), kParamIdxsDoc)
        .def("Param", &param_by_label, py::arg("emement_label"), kParamByLabelDoc)
        .def("mutable_parameter_total", &VQC::mutable_parameter_total, kTotalDoc)
        .def("qubits", &VQC::qubits, kQubitsDoc);
}

} // namespace zv_bind
