#include "Transpiler/SimulatorPrePass.hpp"

#include "Transpiler/Transpiler.hpp"

namespace Zorvath {

// The simulator is an optional neighbour: some programs link the transpiler without it, so
// its setter is referenced weakly and is null there.
using ProgramRewriter = QProg (*)(const QProg&);
ProgramRewriter set_program_rewriter(ProgramRewriter rewriter) __attribute__((weak));

bool register_simulator_prepass()
{
    if (&set_program_rewriter == nullptr)
        return false;
    set_program_rewriter(&transpile_for_simulator);
    return true;
}

} // namespace Zorvath

// Installed at start-up. The core library's link interface names this object (an undefined
// reference to it), so a static link keeps this unit even when nothing else refers to it.
extern "C" {
extern const bool zorvath_simulator_prepass_installed;
const bool zorvath_simulator_prepass_installed = Zorvath::register_simulator_prepass();
}
