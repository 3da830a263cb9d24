#pragma once
// The CPU simulator's rewrite-and-fuse pre-pass runs the transpiler as a circuit optimiser.

namespace Zorvath {

// Installs transpile_for_simulator as the CPU simulator's program rewriter. Every program
// that links the transpiler's objects together with the simulator installs it at start-up;
// a library user whose linker may drop unreferenced objects (a static archive) calls this
// once. Returns false when the simulator is not linked in.
bool register_simulator_prepass();

} // namespace Zorvath
