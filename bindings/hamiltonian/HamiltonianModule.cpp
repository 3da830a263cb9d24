/*
 * Builds the hamiltonian extension module with its two classes, PauliOperator and Hamiltonian.
 * Both constructors take a dict, which dict_terms turns into a list of label and coefficient
 * pairs, complex for the first class and real for the second, for the core constructor to take
 * over. Reading back runs over the entries of PauliOperator::terms(), which Hamiltonian reaches
 * through pauli_operator().
 */
#include <pybind11/complex.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "Core/QuantumCircuit/PauliOperator.hpp"
#include "common/DictItems.hpp"
#include "common/LibraryThreadsSetup.hpp"

namespace py = pybind11;
using namespace Zorvath;

static const char* const kHamiltonianModuleDoc = R"(
Observables for Zorvath: Pauli operators and Hamiltonians.

A term is written as blank-separated letters with qubit indices, ``"X0 Z1"``;
the empty string is the identity.

Examples
--------
>>> from pyzorvath.hamiltonian import Hamiltonian
>>> h = Hamiltonian({"X0 Z1": 1.0, "": 0.5})
>>> h.terms()
[('X0 Z1', 1.0), ('', 0.5)]
)";
static const char* const kPauliOperatorDoc = R"(
Weighted sum of Pauli strings with complex coefficients.

Parameters
----------
terms : dict[str, complex]
    Pauli string (``"X0 Y2"``, ``""`` for the identity) to coefficient.

Raises
------
ValueError
    A malformed Pauli string: a letter other than I, X, Y, Z, a qubit index missing, not a
    non-negative integer or above 99999, or a qubit named twice in one string. A valid index
    whose state is too wide for the memory is refused where the state is built (MemoryError).
)";
static const char* const kHamiltonianDoc = R"(
Hermitian observable: a sum of Pauli strings with real coefficients.

Parameters
----------
terms : dict[str, float]
    Pauli string (``"X0 Z1"``, ``""`` for the identity) to coefficient.

Raises
------
ValueError
    A malformed Pauli string: a letter other than I, X, Y, Z, a qubit index missing, not a
    non-negative integer or above 99999, or a qubit named twice in one string. A valid index
    whose state is too wide for the memory is refused where the state is built (MemoryError).
)";
static const char* const kTermsDoc = R"(
Return the terms as a list of (Pauli string, coefficient) in insertion order.
)";
// Gaps count: "X0 Y2" gives 3 although qubit 1 is not named.
static const char* const kQubitCountDoc = R"(
Return the highest qubit index named by a non-identity letter plus one.
)";

namespace {
// The terms of a dict, read from its snapshot: a coefficient's conversion may change the dict.
template <class C>
std::vector<std::pair<std::string, C>> dict_terms(const py::dict& d)
{
    // Must live through the whole loop: the keys come back as py::handle, which holds no reference
    // of its own.
    const zv_bind::DictItems items(d);
    std::vector<std::pair<std::string, C>> out;
    out.reserve(std::size_t(items.size()));
    for (Py_ssize_t i = 0; i < items.size(); ++i) {
        const py::handle key = items.key(i);
        // Tested explicitly because pybind11's conversion to std::string also accepts bytes, so
        // b"X0" would otherwise pass as a label.
        if (!py::isinstance<py::str>(key))
            throw py::type_error("Pauli strings must be str");
        // Taken before the coefficient is converted, so the error message below can name the term.
        std::string label = key.cast<std::string>();
        try {
            // With C = double a complex value such as 1j fails here, which keeps a Hamiltonian's
            // coefficients real.
            C coefficient = items.value(i).cast<C>();
            // label is moved only after the conversion has succeeded; moved any earlier, it could
            // be empty when the handler reads it.
            out.emplace_back(std::move(label), coefficient);
        } catch (const py::cast_error&) {
            // Replaces pybind11's general cast error with a Python TypeError: {"X0": "a"} reports
            // that the coefficient of 'X0' is not a number.
            throw py::type_error("coefficient of '" + label + "' is not a number");
        }
    }
    return out;
}
} // namespace

// The name given here must match the file name of the built extension, or Python's import finds no
// init function.
PYBIND11_MODULE(hamiltonian, m)
{
    m.doc() = kHamiltonianModuleDoc;
    // Runs during import, before the classes exist in Python, so no operator can be built from
    // there ahead of it.
    zv_bind::set_up_library_threads();

    py::class_<PauliOperator>(m, "PauliOperator", kPauliOperatorDoc)
        .def(py::init([](const py::dict& d) { return PauliOperator(dict_terms<std::complex<double>>(d)); }),
             py::arg("terms"))
        .def("terms",
             [](const PauliOperator& op) {
                 std::vector<std::pair<std::string, std::complex<double>>> out;
                 for (const auto& kv : op.terms())
                     out.emplace_back(kv.second.label(), kv.second.coefficient);
                 return out;
             },
             kTermsDoc)
        .def("qubit_count", &PauliOperator::qubit_count, kQubitCountDoc)
        .def("__len__", [](const PauliOperator& op) { return op.terms().size(); })
        .def("__str__", &PauliOperator::to_string)
        .def("__repr__", [](const PauliOperator& op) { return "PauliOperator(" + op.to_string() + ")"; });

    py::class_<Hamiltonian>(m, "Hamiltonian", kHamiltonianDoc)
        .def(py::init([](const py::dict& d) { return Hamiltonian(dict_terms<double>(d)); }), py::arg("terms"))
        .def("terms",
             [](const Hamiltonian& h) {
                 std::vector<std::pair<std::string, double>> out;
                 // The underlying operator stores complex coefficients; taking the real part
                 // returns them as the floats that the constructor accepts.
                 for (const auto& kv : h.pauli_operator().terms())
                     out.emplace_back(kv.second.label(), kv.second.coefficient.real());
                 return out;
             },
             kTermsDoc)
        .def("qubit_count", [](const Hamiltonian& h) { return h.pauli_operator().qubit_count(); }, kQubitCountDoc)
        .def("__len__", [](const Hamiltonian& h) { return h.pauli_operator().terms().size(); })
        .def("__str__", &Hamiltonian::to_string)
        .def("__repr__", [](const Hamiltonian& h) { return "Hamiltonian(" + h.to_string() + ")"; });
}
