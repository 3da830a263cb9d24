/*
 * Turns a circuit into a fresh DAG, and leaves a DAG it is run on unchanged.
 */
#include "Transpiler/SchedulingPass.hpp"

namespace Zorvath {

DAGQCircuit SchedulingPass::operate(const QCircuit& circuit, const TranspilationParameter&)
{
    DAGQCircuit dag;
    dag.from_circuit(circuit);
    return dag;
}

void SchedulingPass::run(DAGQCircuit&, const TranspilationParameter&) {}

} // namespace Zorvath
