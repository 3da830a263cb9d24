#pragma once
// The transpiler's entry: a fixed pipeline of passes over a gate DAG built from a program,
// optional translation into basic gates, and the piecewise path for qif/qwhile programs.
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Core/QuantumCircuit/QProg.hpp"
#include "Transpiler/BasicTranslationPass.hpp"
#include "Transpiler/DAGQCircuit.hpp"
#include "Transpiler/InitPass.hpp"
#include "Transpiler/LayoutPass.hpp"
#include "Transpiler/OptimizationPass.hpp"
#include "Transpiler/RoutingPass.hpp"
#include "Transpiler/SchedulingPass.hpp"
#include "Transpiler/TranspilationPass.hpp"

namespace Zorvath {

class DefaultTranspilationPasses {
public:
    DefaultTranspilationPasses();
    virtual ~DefaultTranspilationPasses() = default;

    InitPass init_pass;
    LayoutPass layout_pass;
    RoutingPass routing_pass;
    BasicTranslationPass basic_translation_pass;
    OptimizationPass pre_optimization_pass;
    OptimizationPass post_optimization_pass;
    SchedulingPass scheduling_pass;
};

class Transpiler;

// Read-only context of one dynamic-circuit call.
struct TranspileCallContext {
    Transpiler* transpiler = nullptr;
    std::vector<std::vector<int>> edges;
    std::vector<GateType> basic_gates;
    std::string init_method = "default";
    std::string layout_method = "default";
    std::string routing_method = "default";
    std::string basic_translation_method = "default";
    std::string optimization_method = "default";
    std::string scheduling_method = "default";
    int optimization_level = 0;
    ChipCalibration calibration;
    std::optional<double> approximation_degree;
    std::optional<CompensationTable> compensation_table;
    ExecutionOptions options;
    ResolvedExecutionOptions resolved;
    // Frame phases of the compensated translation, carried from segment to segment of one
    // walk (set by the walk itself; the pointee changes, the context does not).
    PhaseTable* frames = nullptr;
};

// A transpiled piece of a program and the mapping after it.
struct DynamicBlockResult {
    QProg prog;
    std::unordered_map<int, int> mapping;
};

class Transpiler {
public:
    Transpiler();
    Transpiler(const Transpiler&) = delete;
    Transpiler& operator=(const Transpiler&) = delete;

    // The system's entry: 4 threads, routing "decay" up to level 1 and "light_sabre" above,
    // optimisation method "default", approximation degree 1.0.
    QProg transpile(const QProg& prog, const std::vector<std::vector<int>>& edges,
                    const std::unordered_map<int, int>& init_mapping, int optimization_level,
                    const std::vector<std::string>& basic_gates);

    // Full form with every option.
    QProg transpile(const QProg& prog, const std::vector<std::vector<int>>& edges,
                    const std::unordered_map<int, int>& init_mapping, int optimization_level,
                    const std::vector<std::string>& basic_gates, const std::string& routing_method,
                    const std::string& optimization_method, const ExecutionOptions& options,
                    const std::optional<double>& approximation_degree);

    // Dynamic-circuit path (qif/qwhile).
    DynamicBlockResult transpile_dynamic(const QProg& prog, const std::vector<std::vector<int>>& edges,
                                         const std::unordered_map<int, int>& init_mapping,
                                         const TranspileCallContext& context);
    std::unordered_map<int, int> resolve_dynamic_initial_mapping(const QProg& prog,
                                                                 const std::vector<std::vector<int>>& edges,
                                                                 const std::unordered_map<int, int>& init_mapping,
                                                                 const TranspileCallContext& context);
    DynamicBlockResult transpile_dynamic_block(const QProg& prog, const std::unordered_map<int, int>& mapping,
                                               const TranspileCallContext& context);
    QProg transpile_qif(const QProg& prog, const std::unordered_map<int, int>& mapping,
                        const TranspileCallContext& context);
    QProg transpile_qwhile(const QProg& prog, const std::unordered_map<int, int>& mapping,
                           const TranspileCallContext& context);
    DynamicBlockResult transpile_segment(const QProg& prog, const std::unordered_map<int, int>& mapping,
                                         const TranspileCallContext& context);
    void run_pipeline(DAGQCircuit& dag, const TranspileCallContext& context);
    QProg dag_to_program(const DAGQCircuit& dag, const TranspileCallContext& context);

    const std::vector<TranspilationPass*>& pipeline() const { return m_pipeline; }
    // Global phase (radians) that the optimisation passes dropped during the last
    // transpile: its input equals e^{i global_phase()} times the program it returned, when
    // no basic-gate translation ran.
    double global_phase() const
    {
        return m_passes.pre_optimization_pass.global_phase + m_passes.post_optimization_pass.global_phase;
    }

    DefaultTranspilationPasses m_passes;
    std::vector<TranspilationPass*> m_pipeline;
};

// "[a,b,...], size=N" with at most `cap` elements shown.
std::string format_bounded_list(const std::vector<size_t>& items, size_t cap);
std::string format_bounded_list(const std::vector<std::vector<int>>& edges, size_t cap);
std::string format_bounded_list(const std::vector<std::string>& names, size_t cap);

// True when a nested program of `prog` is a qif or qwhile program or contains one.
bool has_dynamic_control_flow(const QProg& prog);

// Gives every topology qubit not yet mapped to a logical qubit of its own.
std::unordered_map<int, int> complete_routing_mapping(const std::unordered_map<int, int>& mapping,
                                                      const std::vector<std::vector<int>>& edges);

// The CPU simulator's pre-pass: level 2, no topology, no mapping, no basic gates.
QProg transpile_for_simulator(const QProg& prog);

} // namespace Zorvath
