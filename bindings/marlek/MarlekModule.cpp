#include <pybind11/pybind11.h>

#include "marlek/MarlekDocs.hpp"
#include "marlek/MarlekRegister.hpp"
#include "Transpiler/SimulatorPrePass.hpp"
#include "common/LibraryThreadsSetup.hpp"

PYBIND11_MODULE(marlek, m)
{
    // Each module carries its own copy of the simulator: install its transpiler pre-pass.
    Zorvath::register_simulator_prepass();
    zv_bind::set_up_library_threads();
    m.doc() = zv_bind::kMarlekModuleDoc;
    // Registration order is the order users see in signatures and overload sets.
    zv_bind::register_parameter(m);
    zv_bind::register_gradient_results(m); // the four result classes and DiffMethod
    zv_bind::register_marlek(m);
    zv_bind::register_vqc_result(m);
    zv_bind::register_param_expression(m); // registered last
    // Array-like arguments are made arrays once per call, whichever overloads are tried.
    zv_bind::scope_calls(m);
}
