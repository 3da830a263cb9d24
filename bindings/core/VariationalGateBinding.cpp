/*
 * Binds VariationalQuantumGate and adds variational versions of RX, RY and RZ. These share their
 * names with the fixed-angle factories, so each name is one Python function with several
 * overloads, provided both registrations get the same module. The type of the angle then decides
 * the result: a number gives a QGate, a ParamExpression gives a VariationalQuantumGate. A fixed
 * gate can also be wrapped through the constructor.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Variational/VariationalQuantumGate.hpp"
#include "core/CoreRegister.hpp"
#include "core/IndexArgument.hpp"

namespace py = pybind11;
using namespace Zorvath;
using Zorvath::VQCParamSystem::ParamExpression;

namespace zv_bind {
namespace {

const char* const kVariationalGateDoc = R"(
A gate of a variational circuit.

Its angles are fixed numbers or ``ParamExpression`` objects over the parameter of
one ``pyzorvath.marlek.Marlek``; insert it into that circuit with ``<<``.
)";
const char* const kFromQGateDoc = R"(
Wrap a fixed gate (no variational parameters).
)";
const char* const kGateTypeDoc = R"(
Return the gate type as an int.
)";
const char* const kIsVariationalDoc = R"(
Return True when the gate has a parameter list.
)";
const char* const kQubitsDoc = R"(
Return the qubits: control qubits first, then targets.
)";
const char* const kGateDoc = R"(
Return a copy of the underlying QGate; its own angles are not the evaluated values.
)";
const char* const kStrDoc = R"(
Return the gate's line of the ansatz display (numbers with 8 decimals).
)";
const char* const kRXDoc = R"(
Build a variational RX rotation on ``qubit`` whose angle is a ``ParamExpression``.
)";
const char* const kRYDoc = R"(
Build a variational RY rotation on ``qubit`` whose angle is a ``ParamExpression``.
)";
const char* const kRZDoc = R"(
Build a variational RZ rotation on ``qubit`` whose angle is a ``ParamExpression``.
)";

// F is fixed at compile time, while name is kept as a bare pointer and read at each call, so it
// must be a literal or other lasting text.
template <VariationalQuantumGate (*F)(size_t, const VQCParamSystem::ParamExpression&)>
void def_variational(py::module_& m, const char* name, const char* doc)
{
    m.def(
        name,
        [name](const IndexArg& q, const VQCParamSystem::ParamExpression& angle) {
            // Only the qubit still needs converting. The angle has already been matched as a
            // ParamExpression by pybind11, or this overload would not have been entered.
            return F(qubit_value(q.value, name, "qubit"), angle);
        },
        py::arg("qubit"), py::arg("angle"), doc);
}

} // namespace

// m.def extends a function that already exists under the same name instead of replacing it, so
// RX(0, 0.5) still reaches the fixed-angle factory after this has run.
void register_variational_gate(py::module_& m)
{
    // The lambda behind gate() returns by value, so Python receives a separate QGate, and changing
    // it does not reach the gate held in here.
    py::class_<VariationalQuantumGate>(m, "VariationalQuantumGate", kVariationalGateDoc)
        .def(py::init<QGate>(), py::arg("gate"), kFromQGateDoc)
        .def("gate_type", [](const VariationalQuantumGate& g) { return static_cast<int>(g.gate_type()); },
             kGateTypeDoc)
        .def("is_variational", &VariationalQuantumGate::is_variational, kIsVariationalDoc)
        .def("qubits", &VariationalQuantumGate::qubits, kQubitsDoc)
        .def("gate", [](const VariationalQuantumGate& g) { return g.gate(); }, kGateDoc)
        .def("__str__", [](const VariationalQuantumGate& g) { return g.to_string(8); }, kStrDoc);

    // Overloads of the fixed-angle factories registered by register_qgate: a number
    // selects those, a ParamExpression (a type of pyzorvath.marlek) these.
    def_variational<&variational_RX>(m, "RX", kRXDoc);
    def_variational<&variational_RY>(m, "RY", kRYDoc);
    def_variational<&variational_RZ>(m, "RZ", kRZDoc);
}

} // namespace zv_bind
