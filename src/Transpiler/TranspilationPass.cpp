/*
 * Bundles the settings of one pipeline run into a parameter object that the passes read, and
 * builds the Shannon decomposer for larger gates. The topology is set up from the edge list first,
 * and its derived tables follow in the constructor body.
 */
#include "Transpiler/TranspilationPass.hpp"

namespace Zorvath {

// In the initialiser list the moved names are the by-value parameters, which hide the members of
// the same name; the members receive their contents.
TranspilationParameter::TranspilationParameter(const std::vector<std::vector<int>>& edges, std::string init_method,
                                               std::string layout_method, std::string routing_method,
                                               std::string basic_translation_method,
                                               std::string optimization_method, std::string scheduling_method,
                                               int optimization_level, std::vector<GateType> basic_gates,
                                               ChipCalibration calibration,
                                               std::optional<double> approximation_degree,
                                               ResolvedExecutionOptions options)
    : topology(edges), init_method(std::move(init_method)), layout_method(std::move(layout_method)),
      routing_method(std::move(routing_method)), basic_translation_method(std::move(basic_translation_method)),
      optimization_method(std::move(optimization_method)), scheduling_method(std::move(scheduling_method)),
      optimization_level(optimization_level), basic_gates(std::move(basic_gates)),
      calibration(std::move(calibration)), approximation_degree(approximation_degree), options(options)
{
    if (!edges.empty())
        topology.build_derived_tables();
}

QSDecomposition make_pass_qs_decomposition()
{
    // The shared decomposer is handed over by address, so it has to outlive the returned object.
    return QSDecomposition(DecompositionMode::QSD, false, &get_cz_basis_decomposer());
}

} // namespace Zorvath
