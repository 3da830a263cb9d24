#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "core/CoreRegister.hpp"

#include <fmt/format.h>

namespace py = pybind11;
using namespace Zorvath;

namespace zv_bind {
namespace {

const char* const kQGateDoc = R"(
A quantum gate: type, target and control qubits, parameters and dagger flag.
)";
const char* const kDaggerDoc = R"(
Return a copy whose dagger flag is inverted.
)";
const char* const kControlDoc = R"(
Return a copy whose control qubits are replaced by the given qubit or list.
)";
const char* const kMatrixDoc = R"(
Return the gate's unitary.

Parameters
----------
expanded : bool
    True (default): over controls and targets in index order, lowest qubit as the
    least significant bit, dagger applied. False: the type's stored form.
)";
const char* const kOracleDoc = R"(
Build an ORACLE gate from a unitary matrix acting on the given qubits.

Raises
------
ValueError
    The matrix is not unitary, or a qubit is repeated.
RuntimeError
    The matrix size does not match the number of qubits.
)";
const char* const kFactoryDoc = R"(
Build a {} gate: {} qubit argument(s), then {} angle(s) in the order of the gate's formula.
)";

// Factory for a named type: qubits first, then angles.
void def_type_factory(py::module_& m, GateType t)
{
    const std::string& name = gate_type_name(t);
    const int nq = gate_type_qubit_count(t);
    const int np = gate_type_param_count(t);
    static std::vector<std::string> docs; // kept alive for the interpreter's lifetime
    docs.push_back(fmt::format(kFactoryDoc, name, nq, np));
    m.def(
        name.c_str(),
        [t, nq, np, name](py::args args) {
            if (static_cast<int>(args.size()) != nq + np)
                throw py::type_error(fmt::format("{}() takes {} qubit(s) and {} angle(s), {} given", name, nq,
                                                 np, args.size()));
            std::vector<size_t> qubits;
            std::vector<double> params;
            for (int i = 0; i < nq; ++i) {
                if (!py::isinstance<py::int_>(args[i]))
                    throw py::type_error(fmt::format("{}(): qubit arguments must be int", name));
                qubits.push_back(args[i].cast<size_t>());
            }
            for (int i = nq; i < nq + np; ++i)
                params.push_back(args[i].cast<double>());
            return gate_implementation().implement(t, qubits, {}, params);
        },
        docs.back().c_str());
}

} // namespace

void register_qgate(py::module_& m)
{
    py::class_<QGate>(m, "QGate", kQGateDoc)
        .def("name", &QGate::name)
        .def("gate_type", [](const QGate& g) { return static_cast<int>(g.gate_type()); })
        .def("target_qubits", &QGate::target_qubits)
        .def("control_qubits", &QGate::control_qubits)
        .def("qubits", &QGate::qubits)
        .def("qubits_num", &QGate::qubits_num)
        .def("parameters", &QGate::parameters)
        .def("is_dagger", &QGate::is_dagger)
        .def("set_dagger", &QGate::set_dagger, py::arg("dagger"))
        .def("dagger", &QGate::dagger, kDaggerDoc)
        .def("matrix", &QGate::matrix, py::arg("expanded") = true, kMatrixDoc)
        .def("control", py::overload_cast<size_t>(&QGate::control, py::const_), py::arg("qubit"), kControlDoc)
        .def("control", py::overload_cast<const std::vector<size_t>&>(&QGate::control, py::const_),
             py::arg("qubits"), kControlDoc)
        .def("__repr__", [](const QGate& g) {
            return fmt::format("<QGate {} targets={} controls={} params={}{}>", g.name(),
                               fmt::join(g.m_targets, ","), fmt::join(g.m_controls, ","),
                               fmt::join(g.m_parameters, ","), g.is_dagger() ? " dagger" : "");
        });

    // The factories of the core library first, then every other named unitary type.
    m.def("H", &H, py::arg("qubit"));
    m.def("X", &X, py::arg("qubit"));
    m.def("Y", &Y, py::arg("qubit"));
    m.def("Z", &Z, py::arg("qubit"));
    m.def("T", &T, py::arg("qubit"));
    m.def("P", &P, py::arg("qubit"), py::arg("angle"));
    m.def("RX", &RX, py::arg("qubit"), py::arg("angle"));
    m.def("RY", &RY, py::arg("qubit"), py::arg("angle"));
    m.def("RZ", &RZ, py::arg("qubit"), py::arg("angle"));
    m.def("U1", &U1, py::arg("qubit"), py::arg("angle"));
    m.def("CNOT", &CNOT, py::arg("control"), py::arg("target"));
    m.def("CZ", &CZ, py::arg("a"), py::arg("b"));
    m.def("SWAP", &SWAP, py::arg("a"), py::arg("b"));
    m.def("BARRIER", &BARRIER, py::arg("qubits"));
    m.def("Oracle", &Oracle, py::arg("qubits"), py::arg("matrix"), kOracleDoc);

    const GateType others[] = {GateType::P0, GateType::P1, GateType::I, GateType::X1, GateType::Y1,
                               GateType::Z1, GateType::S, GateType::RPHI, GateType::U2, GateType::U3,
                               GateType::U4, GateType::P00, GateType::P11, GateType::CU, GateType::CP,
                               GateType::MS, GateType::RYY, GateType::RXX, GateType::RZZ, GateType::RZX,
                               GateType::ISWAP, GateType::SQISWAP, GateType::TOFFOLI, GateType::ECHO,
                               GateType::IDLE};
    for (GateType t : others)
        def_type_factory(m, t);
}

} // namespace zv_bind
