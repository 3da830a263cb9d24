#pragma once
// The CPU simulator's rewrite-and-fuse pre-pass runs the transpiler as a circuit optimiser.

namespace Zorvath {

// Installs transpile_for_simulator as the CPU simulator's program rewriter. Every program
// that links the transpiler together with the simulator installs it at start-up, with no
// call: programs linked to the core library through its CMake target keep the installing
// unit by the target's link interface. Calling it again is harmless. Returns false when the
// simulator is not linked in.
bool register_simulator_prepass();

} // namespace Zorvath
