/*
 * Binds the core's QCircuit to Python, turning each index argument into a number inside the lambda
 * before the core is called. Appending with << and add_control change the receiver and give back
 * that same object, so calls chain. The two control overloads leave the receiver alone and work on
 * a copy. Gates pass through this class in both directions, as the right-hand side of << and as
 * the result of gate_operations, so the QGate binding has to be registered before those calls can
 * work.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "Core/QuantumCircuit/QCircuit.hpp"
#include "core/CoreRegister.hpp"
#include "core/IndexArgument.hpp"

#include <climits>
#include <cstdint>

#include <fmt/format.h>

namespace py = pybind11;
using namespace Zorvath;

namespace zv_bind {
namespace {

// The register behind QCircuit(n) holds a 32-bit signed size.
constexpr std::uint64_t kMaxCircuitQubits = INT32_MAX;

const char* const kQCircuitDoc = R"(
An ordered list of gates and nested circuits without classical control.

``QCircuit()`` is empty; ``QCircuit(n)`` already lists qubits 0 .. n-1 as used and
reserves room for 100 n items (n an int from 0 to 2147483647, else TypeError; MemoryError
when the room is not there).
Build it with ``<<``, which appends a gate or a whole circuit (as one nested item)
and returns the same circuit:

>>> from pyzorvath.core import QCircuit, H, CNOT
>>> c = QCircuit() << H(0) << CNOT(0, 1)
>>> [g.name() for g in c.gate_operations()]
['H', 'CNOT']
)";
// Shared by both __lshift__ overloads; pybind11 joins the overloads into one docstring, so this
// text shows up under each signature.
const char* const kShiftDoc = R"(
Append a gate or a circuit (copied, as one nested item); returns this circuit.
)";
const char* const kAddControlDoc = R"(
Control every item present by each of the qubits, in place; returns this circuit.

Items appended later are not controlled.

Raises
------
RuntimeError
    "You have set an illegal control qubit <q>." when a qubit is already used by the
    circuit; nothing is changed then.
)";
const char* const kControlDoc = R"(
Return a copy whose items are all controlled by the given qubit(s); see ``add_control``.
)";
const char* const kDaggerDoc = R"(
Return the adjoint circuit: items in reverse order, each standing for its adjoint.
The receiver is unchanged.
)";
// Controls count towards the two qubits: a one-qubit gate on qubit 0 that gets one control from
// the circuit is kept by the filter.
const char* const kGateOperationsDoc = R"(
Return the flat list of gates with the circuit's controls and daggers applied and
nested circuits expanded.

Parameters
----------
two_qubit_only : bool
    Keep only gates on exactly two qubits (controls counted). Default False.
)";
const char* const kQubitsDoc = R"(
Return the circuit-wide control qubits followed by the used qubits in first-use order.
)";
const char* const kControlQubitsDoc = R"(
Return every control qubit added to the circuit as a whole.
)";
const char* const kClearDoc = R"(
Remove every item, control and dagger; the name stays.
)";

} // namespace

// The bound lambdas return a reference to their receiver, and pybind11 finds the Python object
// already wrapping that address, so no circuit is copied on the way out.
void register_qcircuit(py::module_& m)
{
    py::class_<QCircuit>(m, "QCircuit", kQCircuitDoc)
        .def(py::init<>())
        .def(py::init([](const IndexArg& n) { return QCircuit(size_t(index_value(n.value, "QCircuit", "n", kMaxCircuitQubits))); }),
             py::arg("n"))
        // Appends and add_control return the receiver itself (same Python object).
        .def(
            "__lshift__",
            [](QCircuit& self, const QGate& g) -> QCircuit& { return self << g; }, py::arg("gate"),
            py::return_value_policy::reference, kShiftDoc)
        .def(
            "__lshift__",
            [](QCircuit& self, const QCircuit& c) -> QCircuit& { return self << c; }, py::arg("circuit"),
            py::return_value_policy::reference, kShiftDoc)
        .def(
            "add_control",
            [](QCircuit& self, const IndexListArg& qubits) -> QCircuit& {
                // The whole list is converted before add_control starts, so a refused entry leaves
                // the circuit as it was.
                return self.add_control(qubit_list(qubits.value, "QCircuit.add_control", "qubits"));
            },
            py::arg("qubits"), py::return_value_policy::reference, kAddControlDoc)
        // The int form first: with conversions allowed it takes any value the list form refused.
        .def(
            "control",
            [](const QCircuit& c, const IndexArg& qubit) {
                // Converted before the copy, so a refused value does not cost a copy of the whole
                // circuit.
                const size_t control = qubit_value(qubit.value, "QCircuit.control", "qubit");
                // add_control works in place, hence the copy; if it throws, only this local is
                // lost and the caller's circuit keeps its state.
                QCircuit copy(c);
                // The braces make a list holding the index itself: control 3 gives {3}, not a list
                // of three entries.
                copy.add_control({control});
                return copy;
            },
            py::arg("qubit"), kControlDoc)
        .def(
            "control",
            [](const QCircuit& c, const IndexListArg& qubits) {
                // All controls go to the copy in a single add_control call, after the same
                // convert-then-copy order as in the int form.
                const std::vector<size_t> controls = qubit_list(qubits.value, "QCircuit.control", "qubits");
                QCircuit copy(c);
                copy.add_control(controls);
                return copy;
            },
            py::arg("qubits"), kControlDoc)
        .def("dagger", &QCircuit::dagger, kDaggerDoc)
        .def("gate_operations", &QCircuit::gate_operations, py::arg("two_qubit_only") = false,
             kGateOperationsDoc)
        .def("qubits", &QCircuit::qubits, kQubitsDoc)
        .def("control_qubits", &QCircuit::control_qubits, kControlQubitsDoc)
        .def("name", &QCircuit::name)
        .def("clear", &QCircuit::clear, kClearDoc)
        .def("__len__", [](const QCircuit& c) { return c.items().size(); })
        .def("__repr__",
             [](const QCircuit& c) { return fmt::format("<QCircuit {} items={}>", c.name(), c.items().size()); });
}

} // namespace zv_bind
