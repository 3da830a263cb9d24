#include <pybind11/pybind11.h>

#include "selvang/SelvangDocs.hpp"
#include "selvang/SelvangRegister.hpp"
#include "Transpiler/SimulatorPrePass.hpp"
#include "Core/Platform/LibraryThreads.hpp"

PYBIND11_MODULE(selvang, m)
{
    // Each module carries its own copy of the simulator: install its transpiler pre-pass.
    Zorvath::register_simulator_prepass();
    // Every call holds the interpreter lock: one caller at a time, each with the whole team.
    Zorvath::calls_hold_one_lock();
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
}
