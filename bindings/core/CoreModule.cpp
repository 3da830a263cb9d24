#include <pybind11/pybind11.h>

#include "core/CoreRegister.hpp"
#include "Transpiler/SimulatorPrePass.hpp"
#include "common/LibraryThreadsSetup.hpp"

namespace py = pybind11;

static const char* const kCoreDoc = R"(
Circuit building blocks for Zorvath.

Gates, circuits, programs and noise models whose native objects the modules
``pyzorvath.marlek`` and ``pyzorvath.selvang`` accept directly.

Examples
--------
>>> from pyzorvath.core import H, CNOT
>>> g = CNOT(0, 1)
>>> g.name()
'CNOT'
)";

PYBIND11_MODULE(core, m)
{
    // Each module carries its own copy of the simulator: install its transpiler pre-pass.
    Zorvath::register_simulator_prepass();
    zv_bind::set_up_library_threads();
    m.doc() = kCoreDoc;
    zv_bind::register_qgate(m);
    zv_bind::register_qcircuit(m);
    zv_bind::register_qprog(m);
    zv_bind::register_variational_gate(m);
    zv_bind::register_noise_model(m);
    zv_bind::register_cpuqvm(m);
    // Array-like arguments are made arrays once per call, whichever overloads are tried.
    zv_bind::scope_calls(m);
}
