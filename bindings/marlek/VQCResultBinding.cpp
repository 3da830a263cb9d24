/*
 * Exposes MarlekResultOld to Python as VQCResult, which holds circuits together with the
 * expectation values stored for them. Circuits come out in two ways: circuits() gives views into
 * the result, each keeping it alive, while at, qcircuit_at and qprog_at give copies. Expectation
 * calls pass through expval_all or expval_one, which pick the library method from the operator
 * type. Reading with expval_at depends on an earlier expectation over all circuits, because the
 * single-circuit forms leave the stored values alone.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <string>
#include <vector>

#include "Core/Noise/NoiseModel.hpp"
#include "Core/Platform/MemoryCheck.hpp"
#include "Core/QuantumCircuit/PauliOperator.hpp"
#include "Core/QuantumCircuit/QProg.hpp"
#include "Variational/MarlekResultOld.hpp"
#include "marlek/MarlekRegister.hpp"

namespace py = pybind11;
using namespace Zorvath;
using Idx = std::vector<size_t>;

namespace zv_bind {
namespace {

// In the example the array has shape (2, 1), two groups of one parameter, hence two circuits. RY
// by an angle t on the zero state gives an expectation of Z equal to cos t, which is 1 at t = 0
// and -1 at t = pi.
const char* const kInitDoc = R"(
Construct a new VQCResult.

The class stores and manages the collection of ``QCircuit`` objects that a
``Marlek`` generates when it is called with parameter values.

Examples
--------
>>> import numpy as np
>>> import pyzorvath.core
>>> from pyzorvath.marlek import Marlek, VQCResult
>>> from pyzorvath.hamiltonian import Hamiltonian
>>> VQCResult().circuits()
[]
>>> vqc = Marlek()
>>> vqc.set_Param([1])
>>> _ = vqc << pyzorvath.core.RY(0, vqc.Param([0]))
>>> res = vqc(np.array([[0.0], [np.pi]]))
>>> len(res.circuits())
2
>>> [round(e, 8) for e in res.expval_hamiltonian(Hamiltonian({"Z0": 1.0}))]
[1.0, -1.0]
)";
const char* const kCircuitsDoc = R"(
Get the internal list of quantum circuits.

Returns
-------
list[QCircuit]
    A new list whose elements are views of the stored circuits (no copies); each
    keeps this result alive, and changing one changes the stored circuit.
)";
// Shared by at and qcircuit_at, which are two names for the same operation, so a change to the
// text shows up under both.
const char* const kAtDoc = R"(
Get a QCircuit at the specified index.

Parameters
----------
idxs : list[int]
    Multi-dimensional index of the desired circuit in the grid of parameter groups.

Returns
-------
QCircuit
    An independent copy of the circuit.

Raises
------
IndexError
    More indices than the grid has dimensions, or no circuit at the position
    (including the position equal to the number of circuits).
RuntimeError
    The position lies beyond the end of the grid, greater than its element count
    ("Unknown exception").
)";
const char* const kQProgAtDoc = R"(
Get a QProg at the specified index.

Parameters
----------
idxs : list[int]
    Multi-dimensional index of the desired circuit in the grid of parameter groups.

Returns
-------
QProg
    A new program whose only node is a copy of that circuit.
)";
const char* const kExpvalAtDoc = R"(
Calculate the expectation value of a QCircuit at the specified index.

Reads the value stored by the last ``expval_hamiltonian`` or
``expval_pauli_operator`` over all circuits; nothing is computed.

Parameters
----------
idxs : list[int]
    Multi-dimensional index of the desired circuit.

Returns
-------
float

Raises
------
IndexError
    More indices than the grid has dimensions, or no value is stored at that
    position (always so before the first expectation over all circuits).
RuntimeError
    The position lies beyond the end of the grid, greater than its element count
    ("Unknown exception").
)";
const char* const kExpvalHamAllDoc = R"(
Calculate expectation values of a Hamiltonian for all circuits.

Parameters
----------
hamiltonian : Hamiltonian
    The operator to evaluate.
shots : int
    Number of measurements (used with a noise model).
model : NoiseModel
    The noise model to apply.
used_threads : int, optional
    Number of threads. Default 4.
backend : str, optional
    "CPU" or "GPU". Default "CPU".

Returns
-------
list[float]
    One expectation value per circuit, also stored in the result.
)";
const char* const kExpvalHamAllNoiselessDoc = R"(
Calculate expectation values of a Hamiltonian for all circuits.

Without noise (one shot, an empty noise model).

Parameters
----------
hamiltonian : Hamiltonian
    The operator to evaluate.
used_threads : int, optional
    Number of threads. Default 4.
backend : str, optional
    "CPU" or "GPU". Default "CPU".

Returns
-------
list[float]
    One expectation value per circuit, also stored in the result.
)";
const char* const kExpvalPauliAllDoc = R"(
Calculate expectation values of a Pauli operator for all circuits.

Parameters
----------
pauli_operator : PauliOperator
    The operator to evaluate.
shots : int
    Number of measurements (used with a noise model).
model : NoiseModel
    The noise model to apply.
used_threads : int, optional
    Number of threads. Default 4.
backend : str, optional
    "CPU" or "GPU". Default "CPU".

Returns
-------
list[float]
    One expectation value per circuit, also stored in the result.
)";
const char* const kExpvalPauliAllNoiselessDoc = R"(
Calculate expectation values of a Pauli operator for all circuits.

Without noise (one shot, an empty noise model).

Parameters
----------
pauli_operator : PauliOperator
    The operator to evaluate.
used_threads : int, optional
    Number of threads. Default 4.
backend : str, optional
    "CPU" or "GPU". Default "CPU".

Returns
-------
list[float]
    One expectation value per circuit, also stored in the result.
)";
const char* const kExpvalHamOneDoc = R"(
Calculate expectation value of specific Hamiltonian terms.

Evaluates the one circuit at ``idx_s``; the stored values do not change.

Parameters
----------
hamiltonian : Hamiltonian
    The operator to evaluate.
idx_s : list[int]
    Multi-dimensional index of the circuit in the grid.
shots : int
    Number of measurements per term (used with a noise model).
model : NoiseModel
    The noise model to apply.
used_threads : int, optional
    Number of threads. Default 4.
backend : str, optional
    "CPU" or "GPU". Default "CPU".

Returns
-------
float
    The expectation value of that circuit.
)";
const char* const kExpvalHamOneNoiselessDoc = R"(
Calculate expectation value of specific Hamiltonian terms.

Evaluates the one circuit at ``idx_s`` without noise; the stored values do not
change.

Parameters
----------
hamiltonian : Hamiltonian
    The operator to evaluate.
idx_s : list[int]
    Multi-dimensional index of the circuit in the grid.
used_threads : int, optional
    Number of threads. Default 4.
backend : str, optional
    "CPU" or "GPU". Default "CPU".

Returns
-------
float
    The expectation value of that circuit.
)";
const char* const kExpvalPauliOneDoc = R"(
Calculate expectation value of specific Pauli operator terms.

Evaluates the one circuit at ``idx_s``; the stored values do not change.

Parameters
----------
pauli_operator : PauliOperator
    The operator to evaluate.
idx_s : list[int]
    Multi-dimensional index of the circuit in the grid.
shots : int
    Number of measurements per term (used with a noise model).
model : NoiseModel
    The noise model to apply.
used_threads : int, optional
    Number of threads. Default 4.
backend : str, optional
    "CPU" or "GPU". Default "CPU".

Returns
-------
float
    The expectation value of that circuit.
)";
const char* const kExpvalPauliOneNoiselessDoc = R"(
Calculate expectation value of specific Pauli operator terms.

Evaluates the one circuit at ``idx_s`` without noise; the stored values do not
change.

Parameters
----------
pauli_operator : PauliOperator
    The operator to evaluate.
idx_s : list[int]
    Multi-dimensional index of the circuit in the grid.
used_threads : int, optional
    Number of threads. Default 4.
backend : str, optional
    "CPU" or "GPU". Default "CPU".

Returns
-------
float
    The expectation value of that circuit.
)";

// Python memory per element of the list of views: the wrapper object, its entries in the
// binding library's instance and keep-alive tables, and the list slot. Measured as the rise
// of the peak resident size over circuits() of 10^6 circuits (of one or of four gates):
// 207.5 bytes.
constexpr std::uint64_t kBytesPerCircuitView = 208;

// `patient` stays alive while `nurse` (a wrapper of this binding library) lives. The
// library's own keep-alive marks the nurse before recording it, so an allocation failing
// in between leaves a mark without a record, and freeing the nurse then aborts the
// process; here the record comes first and the mark only once it is stored.
void keep_alive(py::handle nurse, py::handle patient)
{
    // with_internals hands the callback the binding library's shared tables and, in free-threaded
    // Python builds, holds their lock meanwhile. Keep the callback short and free of calls back
    // into Python.
    py::detail::with_internals([&](py::detail::internals& internals) {
        // The lookup creates an empty entry for a new nurse and finds the existing one otherwise.
        // A nurse can have several patients: if circuits() runs again while an earlier view lives,
        // pybind11 returns that same wrapper and one more record is added to it.
        auto& patients = internals.patients[nurse.ptr()];
        try {
            // The list stores bare pointers and takes no reference by itself; the matching
            // reference is added at the end of the function.
            patients.push_back(patient.ptr());
        } catch (...) {
            // Only an entry that is still empty was created by this call. One that already holds
            // patients belongs to a marked nurse and has to stay, since freeing that nurse looks
            // it up. A leftover empty entry would stay keyed by an address that a later object may
            // reuse.
            if (patients.empty())
                internals.patients.erase(nurse.ptr());
            // Rethrowing skips both the mark and the reference below, so the nurse is left as it
            // was. pybind11 turns std::bad_alloc into MemoryError.
            throw;
        }
    });
    // The cast is valid only because the nurse is a wrapper made by pybind11, whose objects begin
    // with this instance layout. The mark makes the wrapper's deallocation look up its patients
    // and release them.
    reinterpret_cast<py::detail::instance*>(nurse.ptr())->has_patients = true;
    // This reference is the one given back when the nurse is freed. Nothing between the record and
    // this line can throw, so record, mark and reference are made together or not at all.
    Py_INCREF(patient.ptr());
}

// A new list whose elements are views of the stored circuits, each keeping `self` alive.
// Every allocation failure leaves as MemoryError with nothing half-registered.
py::typing::List<QCircuit> circuit_views(MarlekResultOld& result)
{
    // Taken by reference, because the views will hold the addresses of these very elements; a
    // local copy would be gone on return. The views therefore rely on the vector keeping its
    // elements in place while they are in use.
    std::vector<QCircuit>& circuits = result.circuits();
    // Asked before the first allocation, so a refusal leaves nothing to undo. At 208 bytes each,
    // 10^6 circuits come to 208,000,000 bytes. The description is passed as a lambda, so its
    // string is built only if it is needed.
    require_memory(saturating_bytes(circuits.size(), kBytesPerCircuitView), [&] {
        return "VQCResult.circuits : a list of " + std::to_string(circuits.size()) + " circuits";
    });
    // The receiver's own wrapper (the registered instance of this object).
    const py::object self = py::cast(&result, py::return_value_policy::reference);
    // PyList_New returns a new reference, which the steal takes over without adding another. The
    // slots start out null, and Python can free such a partly filled list, so an exception in the
    // loop below needs no cleanup of its own.
    auto out = py::reinterpret_steal<py::typing::List<QCircuit>>(PyList_New(py::ssize_t(circuits.size())));
    // A null list means that Python has already set its error; error_already_set picks it up and
    // carries it to the caller.
    if (!out)
        throw py::error_already_set();
    for (size_t i = 0; i < circuits.size(); ++i) {
        // The reference policy leaves ownership with the vector: no circuit is copied, and freeing
        // the wrapper does not destroy the circuit. The tie to the result is added separately by
        // keep_alive, as this policy creates none.
        py::object item = py::cast(&circuits[i], py::return_value_policy::reference);
        if (!item) // QCircuit not registered: the TypeError is set
            throw py::error_already_set();
        // Done while item still owns the wrapper. If it throws, the destructors of item and out
        // release the wrapper and the views already stored, each of which gives back its hold on
        // the result.
        keep_alive(item, self);
        // PyList_SET_ITEM takes over the reference it is given, hence release(). It does not drop
        // a previous occupant, which is right only for the still empty slots of a new list.
        PyList_SET_ITEM(out.ptr(), py::ssize_t(i), item.release().ptr());
    }
    return out;
}

// All-circuit forms return a new list; the values stay stored in the result.
template <class Op>
std::vector<double> expval_all(MarlekResultOld& r, const Op& op, size_t shots, const NoiseModel& model,
                               size_t used_threads, const std::string& backend)
{
    // The choice is made at compile time and the other branch is discarded, so each instantiation
    // compiles just the call that fits its operator. A type other than Hamiltonian goes to the
    // Pauli branch, so a third operator type would need a branch of its own.
    if constexpr (std::is_same_v<Op, Hamiltonian>)
        return r.expval_hamiltonian(op, shots, model, used_threads, backend);
    else
        return r.expval_pauli_operator(op, shots, model, used_threads, backend);
}

// Single-circuit counterpart of expval_all: idx_s comes right after the operator, and the outcome
// is one double instead of a list.
template <class Op>
double expval_one(MarlekResultOld& r, const Op& op, const Idx& idx_s, size_t shots, const NoiseModel& model,
                  size_t used_threads, const std::string& backend)
{
    // Same compile-time choice as in expval_all; the extra idx_s argument selects the library's
    // single-circuit overload.
    if constexpr (std::is_same_v<Op, Hamiltonian>)
        return r.expval_hamiltonian(op, idx_s, shots, model, used_threads, backend);
    else
        return r.expval_pauli_operator(op, idx_s, shots, model, used_threads, backend);
}

} // namespace

void register_vqc_result(py::module_& m)
{
    const auto view = py::return_value_policy::reference_internal;
    py::class_<MarlekResultOld> cls(m, "VQCResult");
    // The lambdas of at and qcircuit_at return QCircuit by value, and pybind11 moves such a
    // temporary into a new Python object. Editing that object leaves the result unchanged, unlike
    // editing an element of circuits().
    cls.def(py::init<>(), kInitDoc)
        .def("circuits", &circuit_views, kCircuitsDoc)
        .def("at", [](const MarlekResultOld& r, const Idx& idxs) { return QCircuit(r.qcircuit_at(idxs)); },
             py::arg("idxs"), view, kAtDoc)
        .def("qcircuit_at", [](const MarlekResultOld& r, const Idx& idxs) { return QCircuit(r.qcircuit_at(idxs)); },
             py::arg("idxs"), view, kAtDoc)
        .def("qprog_at", [](const MarlekResultOld& r, const Idx& idxs) { return QProg(r.qcircuit_at(idxs)); },
             py::arg("idxs"), kQProgAtDoc)
        .def("expval_at", &MarlekResultOld::expval_at, py::arg("idxs"), kExpvalAtDoc);

    // Overload order decides positional meaning: after the operator a lone int is
    // used_threads, a list is idx_s, an int followed by a NoiseModel is shots and model.
    const auto threads = py::arg("used_threads") = 4;
    // The default is converted to a Python object once, here, and the same two argument objects
    // serve all eight registrations below, so the defaults cannot drift apart between overloads.
    const auto backend = py::arg("backend") = "CPU";
    // Traced calls: (h, 100, model) fits this first form. (h, 8) lacks a model, so it falls to the
    // next one with used_threads = 8. (h, [1]) fails there because a list is not an integer, and
    // ends at the noiseless idx_s form. (h, [1], 100, model) lands on the idx_s form with shots.
    cls.def("expval_hamiltonian", &expval_all<Hamiltonian>, py::arg("hamiltonian"), py::arg("shots"),
            py::arg("model"), threads, backend, kExpvalHamAllDoc)
        .def(
            "expval_hamiltonian",
            [](MarlekResultOld& r, const Hamiltonian& h, size_t used_threads, const std::string& b) {
                // The noiseless form is the general one with shots fixed at 1 and a
                // default-constructed model, so both share one path into the library. The
                // temporary model lives until the call returns.
                return expval_all(r, h, 1, NoiseModel(), used_threads, b);
            },
            py::arg("hamiltonian"), threads, backend, kExpvalHamAllNoiselessDoc)
        .def("expval_pauli_operator", &expval_all<PauliOperator>, py::arg("pauli_operator"), py::arg("shots"),
             py::arg("model"), threads, backend, kExpvalPauliAllDoc)
        .def(
            "expval_pauli_operator",
            [](MarlekResultOld& r, const PauliOperator& op, size_t used_threads, const std::string& b) {
                // The type of op selects the Pauli instantiation of expval_all; the fixed shots
                // and model match the Hamiltonian form, and the two should change together.
                return expval_all(r, op, 1, NoiseModel(), used_threads, b);
            },
            py::arg("pauli_operator"), threads, backend, kExpvalPauliAllNoiselessDoc)
        .def("expval_hamiltonian", &expval_one<Hamiltonian>, py::arg("hamiltonian"), py::arg("idx_s"),
             py::arg("shots"), py::arg("model"), threads, backend, kExpvalHamOneDoc)
        .def(
            "expval_hamiltonian",
            [](MarlekResultOld& r, const Hamiltonian& h, const Idx& idx_s, size_t used_threads, const std::string& b) {
                // Here the 1 after idx_s is the number of shots, not a thread count; used_threads
                // comes after the model.
                return expval_one(r, h, idx_s, 1, NoiseModel(), used_threads, b);
            },
            py::arg("hamiltonian"), py::arg("idx_s"), threads, backend, kExpvalHamOneNoiselessDoc)
        .def("expval_pauli_operator", &expval_one<PauliOperator>, py::arg("pauli_operator"), py::arg("idx_s"),
             py::arg("shots"), py::arg("model"), threads, backend, kExpvalPauliOneDoc)
        .def(
            "expval_pauli_operator",
            [](MarlekResultOld& r, const PauliOperator& op, const Idx& idx_s, size_t used_threads,
               const std::string& b) { return expval_one(r, op, idx_s, 1, NoiseModel(), used_threads, b); },
            py::arg("pauli_operator"), py::arg("idx_s"), threads, backend, kExpvalPauliOneNoiselessDoc);
}

} // namespace zv_bind
