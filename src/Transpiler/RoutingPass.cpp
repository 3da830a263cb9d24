// Placeholder by the transpiler core: the routing work replaces this file.
#include "Transpiler/RoutingPass.hpp"

#include <stdexcept>

namespace Zorvath {

DAGQCircuit RoutingPass::operate(const QCircuit&, const TranspilationParameter&)
{
    throw std::runtime_error("RoutingPass::operate(const QCircuit& circuit, const TranspilationParameter& param): "
                             "this function is deprecated");
}

void RoutingPass::run(DAGQCircuit&, const TranspilationParameter&) {}

} // namespace Zorvath
