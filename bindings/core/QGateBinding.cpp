/*
 * Binds QGate and the functions that build gates. Gates with a function in the core library are
 * bound through small templates that give their arguments Python names. The remaining types go
 * through one positional factory, which asks the core for the type's name, qubit count and angle
 * count and checks its arguments by hand. On both routes qubit indices are converted first, and
 * the result is a QGate that circuits and programs can append.
 */
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "common/ArrayArgument.hpp"
#include "core/CoreRegister.hpp"
#include "core/IndexArgument.hpp"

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
// Example of the order: with qubits [2, 0], matrix index 1 (binary 01) means qubit 2 is 1 and
// qubit 0 is 0.
const char* const kOracleDoc = R"(
Build an ORACLE gate from a unitary matrix acting on the given qubits, read in the
order given: the first listed qubit is the least significant bit of the matrix index.

Raises
------
ValueError
    The matrix is not unitary, or a qubit is repeated.
RuntimeError
    The matrix size does not match the number of qubits.
)";
// An fmt template, not a finished text: def_type_factory fills in the name, the qubit count and
// the angle count, in that order. A literal brace added here would have to be doubled.
const char* const kFactoryDoc = R"(
Build a {} gate: {} qubit argument(s), then {} angle(s) in the order of the gate's formula.
)";

// An angle argument of a positional factory: what the binding library converts to a float.
double angle_value(py::handle value, const std::string& function, int position)
{
    // The caster is used directly so that a failure can be reported with the function and the
    // angle's position. Passing true allows conversions, so an int such as 1 is taken as 1.0.
    py::detail::make_caster<double> angle;
    if (!angle.load(value, true))
        throw py::type_error(fmt::format("{}(): angle {} must be a real number, got {}", function, position,
                                         py::repr(value).cast<std::string>().substr(0, 60)));
    return py::detail::cast_op<double>(angle);
}

// Factory for a named type: qubits first, then angles.
void def_type_factory(py::module_& m, GateType t)
{
    // The lambda below captures a copy of this string, so the factory keeps its own name for later
    // calls.
    const std::string& name = gate_type_name(t);
    const int nq = gate_type_qubit_count(t);
    const int np = gate_type_param_count(t);
    static std::vector<std::string> docs; // kept alive for the interpreter's lifetime
    docs.push_back(fmt::format(kFactoryDoc, name, nq, np));
    m.def(
        name.c_str(),
        [t, nq, np, name](py::args args) {
            // py::args lets any number of positional arguments through, so the count is checked
            // here, before args[i] is read. With nq = 2 and np = 1, args[0] and args[1] are the
            // qubits and args[2] is the angle.
            if (static_cast<int>(args.size()) != nq + np)
                throw py::type_error(fmt::format("{}() takes {} qubit(s) and {} angle(s), {} given", name, nq,
                                                 np, args.size()));
            std::vector<size_t> qubits;
            std::vector<double> params;
            // The formatted label is a temporary that lives until the end of this statement, long
            // enough for the call that reads its c_str(). Qubits are numbered from 0 in it.
            for (int i = 0; i < nq; ++i)
                qubits.push_back(qubit_value(args[i], name.c_str(), fmt::format("qubit {}", i).c_str()));
            // i - nq numbers the angles from 0 on their own: with two qubits, args[2] is angle 0.
            for (int i = nq; i < nq + np; ++i)
                params.push_back(angle_value(args[i], name, i - nq));
            return gate_implementation().implement(t, qubits, {}, params);
        },
        docs.back().c_str());
}

// Factories of one, or two, qubit arguments (and an angle) over the core library's functions.
template <QGate (*F)(size_t)>
void def_one_qubit(py::module_& m, const char* name)
{
    // The lambda keeps only the pointer to name and reads it at every call, so name must point to
    // text that stays alive, such as a string literal. F is a template argument and needs no
    // capture.
    m.def(name, [name](const IndexArg& q) { return F(qubit_value(q.value, name, "qubit")); }, py::arg("qubit"));
}

// The angle goes through pybind11's own conversion to double. A value that it refuses makes this
// overload not match, and pybind11 goes on to other overloads of the same name; the variational
// rotations rely on this.
template <QGate (*F)(size_t, double)>
void def_rotation(py::module_& m, const char* name)
{
    m.def(
        name, [name](const IndexArg& q, double angle) { return F(qubit_value(q.value, name, "qubit"), angle); },
        py::arg("qubit"), py::arg("angle"));
}

// first and second serve twice, as Python keyword names and as the labels handed to qubit_value,
// so CNOT(control=0, target=1) works and both uses stay in step. Like name, they are kept as bare
// pointers.
template <QGate (*F)(size_t, size_t)>
void def_two_qubit(py::module_& m, const char* name, const char* first, const char* second)
{
    m.def(
        name,
        [name, first, second](const IndexArg& a, const IndexArg& b) {
            return F(qubit_value(a.value, name, first), qubit_value(b.value, name, second));
        },
        py::arg(first), py::arg(second));
}

} // namespace

// The class is registered ahead of the factories so that their generated signatures can show the
// Python type QGate instead of a C++ name.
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
        .def(
            "control",
            [](const QGate& g, const IndexArg& q) { return g.control(size_t(qubit_value(q.value, "QGate.control", "qubit"))); },
            py::arg("qubit"), kControlDoc)
        .def(
            "control",
            [](const QGate& g, const IndexListArg& qubits) {
                return g.control(qubit_list(qubits.value, "QGate.control", "qubits"));
            },
            py::arg("qubits"), kControlDoc)
        .def("__repr__", [](const QGate& g) {
            // The dagger mark brings its own leading blank, so a gate without the flag ends
            // directly after its parameters. Empty lists print as nothing between the labels.
            return fmt::format("<QGate {} targets={} controls={} params={}{}>", g.name(),
                               fmt::join(g.m_targets, ","), fmt::join(g.m_controls, ","),
                               fmt::join(g.m_parameters, ","), g.is_dagger() ? " dagger" : "");
        });

    // The factories of the core library first, then every other named unitary type.
    def_one_qubit<&H>(m, "H");
    def_one_qubit<&X>(m, "X");
    def_one_qubit<&Y>(m, "Y");
    def_one_qubit<&Z>(m, "Z");
    def_one_qubit<&T>(m, "T");
    def_rotation<&P>(m, "P");
    def_rotation<&RX>(m, "RX");
    def_rotation<&RY>(m, "RY");
    def_rotation<&RZ>(m, "RZ");
    def_rotation<&U1>(m, "U1");
    def_two_qubit<&CNOT>(m, "CNOT", "control", "target");
    // CZ and SWAP act the same with their qubits exchanged, so neutral names suffice; CNOT has to
    // tell control from target.
    def_two_qubit<&CZ>(m, "CZ", "a", "b");
    def_two_qubit<&SWAP>(m, "SWAP", "a", "b");
    m.def(
        "BARRIER", [](const IndexListArg& qubits) { return BARRIER(qubit_list(qubits.value, "BARRIER", "qubits")); },
        py::arg("qubits"));
    m.def(
        "Oracle",
        [](const IndexListArg& qubits, const CheckedDense<Eigen::MatrixXcd>& matrix) {
            return Oracle(qubit_list(qubits.value, "Oracle", "qubits"), matrix.value);
        },
        py::arg("qubits"), py::arg("matrix"), kOracleDoc);

    // Types listed here take their Python name from gate_type_name. A type whose name is already
    // bound above would not replace that function but join it as a further overload.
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
