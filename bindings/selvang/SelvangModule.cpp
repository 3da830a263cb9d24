#include <pybind11/pybind11.h>

#include "selvang/SelvangDocs.hpp"
#include "selvang/SelvangRegister.hpp"
#include "Transpiler/SimulatorPrePass.hpp"
#include "common/LibraryThreadsSetup.hpp"

PYBIND11_MODULE(selvang, m)
{
    // Each module carries its own copy of the simulator: install its transpiler pre-pass.
    Zorvath::register_simulator_prepass();
    zv_bind::set_up_library_threads();
    m.doc() = zv_bind::kSelvangModuleDoc;
    // Order matters (see SelvangRegister.hpp): functions, then classes as listed there.
    zv_bind::register_analysis_functions(m);
    zv_bind::register_matrix(m);
    zv_bind::register_channels(m);
    zv_bind::register_kraus(m);
    zv_bind::register_state_system_type(m);
    zv_bind::register_unitary(m);
    zv_bind::register_density_matrix(m);
    zv_bind::register_state_vector(m);
    // Array-like arguments are made arrays once per call, whichever overloads are tried.
    zv_bind::scope_calls(m);
}
