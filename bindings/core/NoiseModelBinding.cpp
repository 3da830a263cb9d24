#include <pybind11/complex.h>
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "Core/Noise/NoiseModel.hpp"
#include "Core/Noise/NoiseModelBuilder.hpp"
#include "core/CoreRegister.hpp"
#include "core/IndexArgument.hpp"

#include <climits>

#include <fmt/format.h>

namespace py = pybind11;
using namespace Zorvath;

namespace zv_bind {
namespace {

const char* const kNoiseModelDoc = R"(
Which gates carry which errors, and how measurements misreport.

Errors follow the gates of a noisy run: a Pauli error is drawn anew for every shot,
a Kraus error is resolved on the state. An empty model runs without noise.

>>> from pyzorvath.core import NoiseModel
>>> m = NoiseModel()
>>> m.add_pauli_error("X", {"I": 0.9, "X": 0.1})
>>> m.set_readout_error([[0.95, 0.05], [0.1, 0.9]], qubit=0)
>>> m.enabled()
True
)";
const char* const kSitesDoc = R"(
qubits : list
    Where the error applies: single qubits for a one-qubit gate, pairs ``[a, b]``
    (either order) for a two-qubit gate. Empty (default): every qubit. Errors given
    for particular qubits replace those given for every qubit on those qubits.
)";
const char* const kAddPauliDoc = R"(
Add a Pauli error after every ``gate`` (a gate name such as "X" or "CNOT").

Parameters
----------
gate : str
table : dict[str, float]
    Pauli string -> probability; letters I, X, Y, Z, letter i acting on the gate's
    i-th qubit (its controls first). Probabilities are non-negative and sum to 1.
    Two-qubit gates also take one-letter strings, drawn independently per qubit.
{}
Raises
------
ValueError
    Unknown gate, a gate on more than two qubits, malformed strings or probabilities.
)";
const char* const kAddKrausDoc = R"(
Add a Kraus error after every ``gate``.

Parameters
----------
gate : str
operators : list of 2-D complex arrays
    2x2 for a one-qubit gate, 4x4 for a two-qubit gate, with sum K^dagger K = I.
    Bit 0 of a row or column index is the gate's first qubit (its controls first).
{}
Raises
------
ValueError
    Unknown gate, wrong operator size, or operators that do not preserve the trace.
)";
const char* const kReadoutDoc = R"(
Set the readout error of ``qubit`` (-1, the default: every qubit without its own; else a
qubit from 0 to 2147483647).

Row a of ``table`` gives the probabilities of reporting 0 and 1 when the outcome is a.

Raises
------
TypeError
    ``qubit`` is not an int from -1 to 2147483647.
ValueError
    The table is not 2x2 or a row is not a probability distribution.
)";
const char* const kEnabledDoc = R"(
Return True when the model holds any gate error or readout error.
)";

GateType gate_of(const std::string& name)
{
    const auto& table = gate_name_to_type_table();
    auto it = table.find(name);
    if (it == table.end())
        throw std::invalid_argument(fmt::format("NoiseModel: unknown gate '{}'", name));
    return it->second;
}

// Single ints become one-qubit sites, sequences become pairs (or whatever length they have;
// the builder checks it against the gate).
NoiseSites sites_of(const IndexListArg& qubits, const char* function)
{
    return qubit_sites(qubits.value, function, "qubits");
}

// The readout qubit as the builder takes it: -1 (every qubit) or a qubit index the table's int
// key holds; anything else is refused here, with that range.
int readout_qubit(const IndexArg& qubit)
{
    return int(int_value(qubit.value, "NoiseModel.set_readout_error", "qubit", -1, INT_MAX));
}

} // namespace

// The operators given to add_kraus_error, converted as a plain list of matrices. The noise model
// then makes its own copies of them (two at least) while the list is held: counted before any
// operator is copied (from each operator of a list or tuple, from the first one of a sequence that
// makes them on demand), so that a list whose copies cannot be held is refused at once, as the
// noise model names them, instead of after it was converted whole.
struct KrausErrorOperators {
    std::vector<Eigen::MatrixXcd> items;
};

} // namespace zv_bind

namespace pybind11 {
namespace detail {

template <>
struct type_caster<zv_bind::KrausErrorOperators> {
    using List = std::vector<Eigen::MatrixXcd>;
    PYBIND11_TYPE_CASTER(zv_bind::KrausErrorOperators, make_caster<List>::name);

    bool load(handle src, bool convert)
    {
        if (!src)
            return false;
        object made;
        const handle from = zv_bind::as_read(src, made);
        if (!from || (PySequence_Check(from.ptr()) == 1 && zv_bind::checked_length(from) < 0))
            return false;
        // The noise model's two copies of each operator, once the list is held.
        return zv_bind::load_matrix_list(
            from, convert, value.items,
            [](const zv_bind::ItemCost& cost) { return Zorvath::kraus_copies_bytes(1, cost.entries, 2); },
            [](std::uint64_t items) { return Zorvath::kraus_copies_subject(items, 2); });
    }
};

} // namespace detail
} // namespace pybind11

namespace zv_bind {

void register_noise_model(py::module_& m)
{
    static const std::string pauli_doc = fmt::format(kAddPauliDoc, kSitesDoc);
    static const std::string kraus_doc = fmt::format(kAddKrausDoc, kSitesDoc);
    py::class_<NoiseModel>(m, "NoiseModel", kNoiseModelDoc)
        .def(py::init<>())
        .def("enabled", &NoiseModel::enabled, kEnabledDoc)
        .def(
            "add_pauli_error",
            [](NoiseModel& model, const std::string& gate, const PauliTable& table, const IndexListArg& qubits) {
                add_pauli_error(model, gate_of(gate), table, sites_of(qubits, "NoiseModel.add_pauli_error"));
            },
            py::arg("gate"), py::arg("table"), py::arg("qubits") = py::list(), pauli_doc.c_str())
        .def(
            "add_kraus_error",
            [](NoiseModel& model, const std::string& gate, const KrausErrorOperators& ops,
               const IndexListArg& qubits) {
                add_kraus_error(model, gate_of(gate), ops.items, sites_of(qubits, "NoiseModel.add_kraus_error"));
            },
            py::arg("gate"), py::arg("operators"), py::arg("qubits") = py::list(), kraus_doc.c_str())
        .def(
            "set_readout_error",
            [](NoiseModel& model, const std::vector<std::vector<double>>& table, const IndexArg& qubit) {
                set_readout_error(model, table, readout_qubit(qubit));
            },
            py::arg("table"), py::arg("qubit") = py::int_(-1), kReadoutDoc)
        .def("__copy__", [](const NoiseModel& model) { return NoiseModel(model); })
        .def("__repr__", [](const NoiseModel& model) {
            return fmt::format("<NoiseModel one-qubit entries={} two-qubit entries={} readout tables={}>",
                               model.single_qubit_errors.size(), model.two_qubit_errors.size(),
                               model.readout_errors.size());
        });
}

} // namespace zv_bind
