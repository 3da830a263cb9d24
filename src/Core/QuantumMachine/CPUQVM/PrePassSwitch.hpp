#pragma once
// A switch for benchmarks and tests only: circuit applications may take the rewrite-and-fuse
// pre-pass also when a gate acts on more than 5 qubits, as they once did, so that both routes
// can be compared on one build. Off by default; library code never sets it.

namespace Zorvath::prepass_testing {

// Sets whether circuit applications rewrite circuits holding gates on more than 5 qubits;
// returns the previous setting.
bool set_circuit_prepass_takes_wide_gates(bool take);

} // namespace Zorvath::prepass_testing
