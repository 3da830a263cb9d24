/*
 * Binds measurements, classical conditions and programs. A plain program grows through <<, which
 * takes gates, circuits, measurements and other programs. A branch program is made by
 * make_branch_program, filled by add_condition_branch, closed by finished_branch and then appended
 * to another program like any item. The methods that extend a program give back the receiver, so
 * calls chain on one Python object. Qubit, bit and condition numbers are converted by the index
 * helpers before a core object is built from them.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "Core/QuantumCircuit/QProg.hpp"
#include "core/CoreRegister.hpp"
#include "core/IndexArgument.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace py = pybind11;
using namespace Zorvath;

namespace zv_bind {
namespace {

const char* const kQMeasureDoc = R"(
Measurement of one qubit into one classical bit; build it with ``measure(qubit, cbit)``.
)";
const char* const kMeasureDoc = R"(
Return the measurement of ``qubit`` into the classical bit with index ``cbit``.
)";
const char* const kConditionDoc = R"(
A condition over classical bits for branch and loop programs.

It holds when ``unconditional`` is set or every bit in ``cbits`` reads 1. ``id``
identifies the condition; two branches of one program need different ids.
)";
const char* const kQProgDoc = R"(
An executable program: gates, circuits, measurements and nested programs, with
classical control through branch (qif) and loop (qwhile) programs.

>>> from pyzorvath.core import QProg, QCircuit, H, X, measure, CBitConditionExpression
>>> p = QProg() << H(0) << measure(0, 0)
>>> fix = QProg.make_branch_program()
>>> fix = fix.add_condition_branch(CBitConditionExpression([0], id=1), QProg() << X(0))
>>> p = p << fix.finished_branch()
)";
const char* const kShiftDoc = R"(
Append a gate, circuit, measurement or program (copied); returns this program.
)";
const char* const kQubitsDoc = R"(
Return the used qubits in first-use order.
)";
const char* const kQubitsNumDoc = R"(
Return the highest used qubit index + 1 (0 for an empty program).
)";
const char* const kGateOperationsDoc = R"(
Return every gate of the program, circuits expanded and the bodies of branch and loop
programs included, as a flat list.

Parameters
----------
two_qubit_only : bool
    Keep only gates on exactly two qubits (controls counted). Default False.
)";
const char* const kMeasureOperationsDoc = R"(
Return the top-level measurements in order.
)";
const char* const kToCircuitDoc = R"(
Return a new circuit holding every gate of ``gate_operations()``; measurements are dropped.
)";
const char* const kKindDoc = R"(
Return 3 for a plain program, 0 for a branch program (qif), 1 for a loop program (qwhile).
)";
const char* const kMakeBranchDoc = R"(
Return a new, empty branch program (qif): the first branch whose condition holds runs.
)";
const char* const kAddBranchDoc = R"(
Add a branch with its condition and body (copied); returns this program.

Raises
------
RuntimeError
    The program is not a branch program, its branch list was finished, or the
    condition's id is already used by another branch.
)";
const char* const kFinishedDoc = R"(
Close the branch list; returns this program.
)";
const char* const kBranchExpsDoc = R"(
Return the conditions of the branches in order (a branch program only).
)";
const char* const kMakeLoopDoc = R"(
Return a new loop program (qwhile) that runs ``body`` while ``condition`` holds.
)";

// Returned by reference: the caller gets the very same Python object back.
template <class T>
QProg& append_to(QProg& self, const T& item)
{
    // Each item type gives one instantiation, bound as one __lshift__ overload, so the Python type
    // on the right-hand side picks the core operator. An operand that fits no overload raises
    // TypeError.
    return self << item;
}

} // namespace

// The conditions are registered ahead of QProg, whose methods name them in their signatures. Gates
// and circuits come from register_qgate and register_qcircuit, and << cannot accept them until
// those have run.
void register_qprog(py::module_& m)
{
    py::class_<QMeasure>(m, "QMeasure", kQMeasureDoc)
        .def("qubit", &QMeasure::qubit)
        .def("cbit", [](const QMeasure& q) { return q.cbit().index; })
        .def("__repr__",
             [](const QMeasure& q) { return fmt::format("<QMeasure {} -> c{}>", q.qubit(), q.cbit().index); });
    m.def(
        "measure",
        [](const IndexArg& qubit, const IndexArg& cbit) {
            // Only index carries the caller's bit; the other field is fixed at 0. C++ leaves the
            // order of the two conversions open, so when both arguments are bad, either one may be
            // reported.
            return QMeasure(qubit_value(qubit.value, "measure", "qubit"),
                            CBit{0, index_value(cbit.value, "measure", "cbit")});
        },
        py::arg("qubit"), py::arg("cbit"), kMeasureDoc);

    py::class_<CBitConditionExpression>(m, "CBitConditionExpression", kConditionDoc)
        .def(py::init([](const IndexListArg& cbits, bool unconditional, const IndexArg& id) {
                 // Unlike function arguments, a braced list is evaluated from left to right, so
                 // cbits is converted before id and a bad cbits is reported first. The default id
                 // arrives as a Python int and takes the same path as a given one. Since branches
                 // of one program need different ids, the default 0 can serve only one of them.
                 return CBitConditionExpression{index_list(cbits.value, "CBitConditionExpression", "cbits"),
                                                unconditional,
                                                index_value(id.value, "CBitConditionExpression", "id")};
             }),
             py::arg("cbits"), py::arg("unconditional") = false, py::arg("id") = py::int_(0))
        .def_property(
            "cbits", [](const CBitConditionExpression& c) { return c.cbits; },
            [](CBitConditionExpression& c, const IndexListArg& cbits) {
                // Reading cbits builds a new Python list each time, so c.cbits.append(2) does not
                // change the condition; a whole list has to be assigned. It is converted before
                // the member is replaced, so a refused value keeps the old bits.
                c.cbits = index_list(cbits.value, "CBitConditionExpression", "cbits");
            })
        .def_readwrite("unconditional", &CBitConditionExpression::unconditional)
        .def_property(
            "id", [](const CBitConditionExpression& c) { return c.id; },
            [](CBitConditionExpression& c, const IndexArg& id) {
                // A property instead of a plain member binding, so that an assigned id passes the
                // same conversion as the constructor's.
                c.id = index_value(id.value, "CBitConditionExpression", "id");
            })
        .def("__repr__", [](const CBitConditionExpression& c) {
            // fmt writes the flag in lower case, as in <CBitConditionExpression cbits=[0,2]
            // unconditional=false id=1>.
            return fmt::format("<CBitConditionExpression cbits=[{}] unconditional={} id={}>",
                               fmt::join(c.cbits, ","), c.unconditional, c.id);
        });

    py::class_<QProg>(m, "QProg", kQProgDoc)
        .def(py::init<>())
        .def(py::init<const QCircuit&>(), py::arg("circuit"))
        .def("__lshift__", &append_to<QGate>, py::arg("gate"), py::return_value_policy::reference, kShiftDoc)
        .def("__lshift__", &append_to<QCircuit>, py::arg("circuit"), py::return_value_policy::reference, kShiftDoc)
        .def("__lshift__", &append_to<QMeasure>, py::arg("measure"), py::return_value_policy::reference, kShiftDoc)
        .def("__lshift__", &append_to<QProg>, py::arg("prog"), py::return_value_policy::reference, kShiftDoc)
        .def("qubits", &QProg::qubits, kQubitsDoc)
        .def(
            "qubits_num",
            [](const QProg& p) -> py::object {
                // The last index's count, 2^64, has no size_t (the core saturates it); Python's
                // int holds it.
                const size_t n = p.qubits_num();
                // SIZE_MAX is ambiguous: it is the exact count when the highest index is SIZE_MAX
                // - 1, and the saturated one when the highest index is SIZE_MAX itself. Only a
                // search of the used qubits tells them apart, and other programs skip it thanks to
                // the first test.
                if (n == SIZE_MAX && !p.qubits().empty()) {
                    // Kept in a local so that begin and end below belong to the same vector, even
                    // if qubits() builds a new one per call.
                    const std::vector<size_t> used = p.qubits();
                    if (std::find(used.begin(), used.end(), SIZE_MAX) != used.end())
                        return py::int_(n) + py::int_(1);
                }
                return py::int_(n);
            },
            kQubitsNumDoc)
        .def("gate_operations", &QProg::gate_operations, py::arg("two_qubit_only") = false, kGateOperationsDoc)
        .def(
            "measure_operations",
            [](const QProg& p) {
                // The core hands back general program nodes, which Python has no type for here, so
                // each is unpacked into the registered QMeasure.
                std::vector<QMeasure> out;
                // std::get throws std::bad_variant_access on a node of another kind, so this loop
                // depends on measure_operations() returning nothing but measurements.
                for (const QProgNode& n : p.measure_operations())
                    out.push_back(std::get<QMeasure>(n));
                return out;
            },
            kMeasureOperationsDoc)
        .def("to_circuit", &QProg::to_circuit, kToCircuitDoc)
        .def("kind", &QProg::kind, kKindDoc)
        .def("has_control_flow", [](const QProg& p) { return p.m_has_control_flow; })
        .def("name", &QProg::name)
        .def("clear", &QProg::clear)
        .def("__len__", [](const QProg& p) { return p.operations().size(); })
        .def_static("make_branch_program", &QProg::make_branch_program, kMakeBranchDoc)
        .def(
            "add_condition_branch",
            [](QProg& self, const CBitConditionExpression& c, const QProg& body) -> QProg& {
                // If the core refuses the branch, the exception leaves before the return.
                // Otherwise the receiver goes back, so fix = fix.add_condition_branch(...) rebinds
                // the name to the same object.
                self.add_condition_branch(c, body);
                return self;
            },
            py::arg("condition"), py::arg("body"), py::return_value_policy::reference, kAddBranchDoc)
        .def(
            "finished_branch",
            [](QProg& self) -> QProg& {
                // Belongs after the last branch: once the list is closed, add_condition_branch
                // raises RuntimeError.
                self.finished_branch();
                return self;
            },
            py::return_value_policy::reference, kFinishedDoc)
        .def(
            "branch_exps", [](QProg& p) { return p.branch_exps(); }, kBranchExpsDoc)
        .def_static("make_loop_program", &QProg::make_loop_program, py::arg("condition"), py::arg("body"),
                    kMakeLoopDoc)
        .def("__repr__", [](const QProg& p) {
            // operations is the same number as len(p), which counts the program's own items and
            // not the expanded gates of gate_operations().
            return fmt::format("<QProg {} kind={} operations={}>", p.name(), p.kind(), p.operations().size());
        });
}

} // namespace zv_bind
