// Placeholder by the transpiler core: the layout work replaces this file.
#include "Transpiler/LayoutPass.hpp"

namespace Zorvath {

DAGQCircuit LayoutPass::operate(const QCircuit& circuit, const TranspilationParameter&)
{
    DAGQCircuit dag;
    dag.from_circuit(circuit);
    return dag;
}

void LayoutPass::run(DAGQCircuit&, const TranspilationParameter&) {}

} // namespace Zorvath
