#pragma once
// Switches for benchmarks and tests only, so that the routes of runs and circuit applications
// can be compared on one build. Off by default; library code never sets them.

namespace Zorvath::prepass_testing {

// Sets whether circuit applications rewrite circuits holding gates on more than 5 qubits, as
// they once did; returns the previous setting.
bool set_circuit_prepass_takes_wide_gates(bool take);

// The road of a program, or of a run between the gates the pre-pass cannot take, where the
// size rules allow the rewrite: as the cost estimate chooses, always rewritten and fused, or
// always applied gate by gate as written.
enum class PrePassRoad { chosen, rewrite, as_written };

// Sets the road; returns the previous one.
PrePassRoad set_prepass_road(PrePassRoad road);

// Sets a road for one scope.
struct ScopedPrePassRoad {
    explicit ScopedPrePassRoad(PrePassRoad road) : previous(set_prepass_road(road)) {}
    ~ScopedPrePassRoad() { set_prepass_road(previous); }
    ScopedPrePassRoad(const ScopedPrePassRoad&) = delete;
    ScopedPrePassRoad& operator=(const ScopedPrePassRoad&) = delete;
    PrePassRoad previous;
};

} // namespace Zorvath::prepass_testing
