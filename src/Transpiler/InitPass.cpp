#include "Transpiler/InitPass.hpp"

namespace Zorvath {

DAGQCircuit InitPass::operate(const QCircuit& circuit, const TranspilationParameter&)
{
    DAGQCircuit dag;
    dag.from_circuit(unroll_circuit(circuit));
    return dag;
}

void InitPass::run(DAGQCircuit& dag, const TranspilationParameter&) { unroll_dag(dag); }

QCircuit unroll_circuit(const QCircuit& circuit) { return circuit; }

void unroll_dag(DAGQCircuit& dag)
{
    dag.renumber();
    dag.build();
}

std::vector<QGate> unroll_gate(const QGate& gate) { return {gate}; }

} // namespace Zorvath
