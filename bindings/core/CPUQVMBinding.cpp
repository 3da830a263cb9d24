/*
 * Exposes the double-precision CPU state-vector simulator to Python as the class CPUQVM, plus one
 * module function that switches how programs are pre-processed. Integer arguments arrive as
 * unconverted Python objects and are range-checked inside each lambda, so a bad value raises a
 * TypeError naming the Python method and argument. The simulator object holds the state between
 * calls: a run or a loaded state comes first, and the result methods then read what get_result()
 * holds. Amplitudes and probabilities go back as NumPy arrays through to_array.
 */
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "Core/QuantumMachine/CPUQVM/CPUQVM.hpp"
#include "Core/QuantumMachine/CPUQVM/PrePassSwitch.hpp"
#include "core/ArrayResult.hpp"
#include "core/CoreRegister.hpp"
#include "core/IndexArgument.hpp"

namespace py = pybind11;
using namespace Zorvath;

namespace zv_bind {
namespace {

// The example prints sorted keys because the counts themselves vary from run to run. H then CNOT
// gives only 00 and 11 with equal probability, so 1000 shots practically always show both.
const char* const kCPUQVMDoc = R"(
The CPU state-vector simulator.

>>> from pyzorvath.core import CPUQVM, QProg, H, CNOT, measure
>>> qvm = CPUQVM()
>>> qvm.run(QProg() << H(0) << CNOT(0, 1) << measure(0, 0) << measure(1, 1), 1000)
>>> sorted(qvm.result_counts())
['00', '11']
)";
// Highest bit first means that classical bit 0 set and bit 1 clear gives the key "01", not "10".
const char* const kRunDoc = R"(
Run ``prog`` for ``shots`` shots, under ``noise`` when given.

Each shot starts from the initial state (``init_state``) or |0...0> with an empty
classical register. Counts are keyed by the classical register, highest bit first.

Raises
------
RuntimeError
    A gate on repeated qubits, a qwhile body run 10000 times, control flow under
    noise, or an initial state of another qubit count.
)";
// The smallest state has two amplitudes: [0.6, 0.8] is normalised (0.36 + 0.64 = 1), while [1, 1]
// sums to 2 and is refused unless check is False.
const char* const kInitStateDoc = R"(
Set the state later runs start from; an empty list forgets it.

Parameters
----------
state : list[complex]
    2^n amplitudes (n >= 1).
check : bool
    Refuse NaN, infinite or unnormalised states (default True).
)";
const char* const kApplyCircuitDoc = R"(
Apply ``circuit`` to the current state (no reset, no measurement); return the amplitudes.

The current state is the one ``init_state`` loaded (``init_state([])``: |0...0> on the
qubits of the last run), as earlier ``apply_circuit`` calls left it. ``run`` hands its
final amplitudes to the result (``final_state``) and leaves no current state: call
``init_state`` before applying a circuit after a run.

Returns
-------
numpy.ndarray
    A new one-dimensional complex128 array (a copy of the state).

Raises
------
RuntimeError
    No current state (a new simulator, or after ``run``), or a qubit the state does not have.
    A refused circuit is refused before its first gate: the state stays as it was.
)";
const char* const kCountsDoc = R"(
Return the counts of the last run: classical-register key -> number of shots.
)";
const char* const kShotsDoc = R"(
Return the number of shots the last run recorded.
)";
const char* const kProbListDoc = R"(
Return outcome probabilities: from the counts when the last run recorded shots, else
from its final state over ``qubits`` (bit j of the index is qubits[j]; empty: all).

Returns
-------
numpy.ndarray
    A new one-dimensional float64 array.

Raises
------
RuntimeError
    A qubit the final state does not have, or a final state holding NaN or infinite
    amplitudes.
)";
const char* const kFinalStateDoc = R"(
Return the amplitudes after the last pass of the last run (empty when that run failed).

Returns
-------
numpy.ndarray
    A new one-dimensional complex128 array (a copy; later runs do not change it).
)";
const char* const kCbitsDoc = R"(
Return the values of the given classical bits (unwritten bits read False).
)";
const char* const kPrePassRoadDoc = R"(
For tests and benchmarks: where the size rules let this module's simulator rewrite and fuse a
program (or a run between gates it cannot rewrite), take the road ``"chosen"`` by its cost
estimate, always ``"rewrite"``, or always ``"as_written"``. Returns the previous road.
)";

// The names returned here are the same ones _set_prepass_road accepts, so a returned road can be
// passed straight back; keep the two in step when adding a road.
const char* road_name(prepass_testing::PrePassRoad road)
{
    switch (road) {
    case prepass_testing::PrePassRoad::rewrite: return "rewrite";
    case prepass_testing::PrePassRoad::as_written: return "as_written";
    // Covers the chosen road and gives every path a return value.
    default: return "chosen";
    }
}

} // namespace

// Must run after register_noise_model: pybind11 converts the default NoiseModel() to a Python
// object while run is being defined, which fails if that type is not registered yet.
void register_cpuqvm(py::module_& m)
{
    py::class_<CPUQVM<double>>(m, "CPUQVM", kCPUQVMDoc)
        .def(py::init<>())
        .def(
            "run", [](CPUQVM<double>& q, const QProg& prog, const IndexArg& shots, const NoiseModel& noise) {
                // The shot count is checked before the simulator starts: True counts as 1, while
                // -1 or 2.5 raises a TypeError.
                q.run(prog, index_value(shots.value, "CPUQVM.run", "shots"), noise);
            },
            py::arg("prog"), py::arg("shots"), py::arg("noise") = NoiseModel(), kRunDoc)
        .def(
            "init_state",
            [](CPUQVM<double>& q, const std::vector<std::complex<double>>& state, bool check) {
                q.init_state(state, check);
            },
            py::arg("state"), py::arg("check") = true, kInitStateDoc)
        .def(
            "apply_circuit",
            [](CPUQVM<double>& q, const QCircuit& c) { return to_array(q.apply_circuit(c), "CPUQVM.apply_circuit"); },
            py::arg("circuit"), kApplyCircuitDoc)
        .def(
            "result_counts", [](CPUQVM<double>& q) { return q.get_result().outcome_counts; }, kCountsDoc)
        .def(
            "shots", [](CPUQVM<double>& q) { return q.get_result().shots; }, kShotsDoc)
        .def(
            "prob_list",
            [](CPUQVM<double>& q, const IndexListArg& qubits) {
                // The one-argument to_array binds only to a temporary, so the probabilities move
                // into the array without a copy; final_state below uses the copying overload
                // because the simulator keeps that vector. Order matters in qubits: with [2, 0],
                // index 1 means qubit 2 is 1 and qubit 0 is 0.
                return to_array(q.get_result().get_prob_list(qubit_list(qubits.value, "CPUQVM.prob_list", "qubits")));
            },
            py::arg("qubits") = py::list(), kProbListDoc)
        .def(
            "final_state",
            [](CPUQVM<double>& q) { return to_array(q.get_result().final_state, "CPUQVM.final_state"); },
            kFinalStateDoc)
        .def(
            "cbit_values",
            [](CPUQVM<double>& q, const IndexListArg& cbits) {
                // A bad entry is named by its position: [0, -1] is reported as cbits[1].
                return q.get_cbit_vals(index_list(cbits.value, "CPUQVM.cbit_values", "cbits"));
            },
            py::arg("cbits"), kCbitsDoc);
    // The setting belongs to the module, not to one simulator object, so it stays in force until
    // set again.
    m.def(
        "_set_prepass_road",
        [](const std::string& road) {
            prepass_testing::PrePassRoad chosen = prepass_testing::PrePassRoad::chosen;
            // Matching is exact, and an unknown name throws before the setting is touched.
            if (road == "rewrite")
                chosen = prepass_testing::PrePassRoad::rewrite;
            else if (road == "as_written")
                chosen = prepass_testing::PrePassRoad::as_written;
            else if (road != "chosen")
                throw py::value_error("_set_prepass_road: road must be 'chosen', 'rewrite' or 'as_written'");
            return std::string(road_name(prepass_testing::set_prepass_road(chosen)));
        },
        py::arg("road"), kPrePassRoadDoc);
}

} // namespace zv_bind
