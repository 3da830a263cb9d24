#pragma once
// First pass of the pipeline: rewrites every gate of three or more qubits (controls
// counted) into one- and two-qubit gates.
#include <vector>

#include "Transpiler/TranspilationPass.hpp"

namespace Zorvath {

class InitPass : public TranspilationPass {
public:
    InitPass(std::string name, int level) : TranspilationPass(std::move(name), level) {}

    // Unrolls a copy of the circuit and returns a DAG of it (no edges).
    DAGQCircuit operate(const QCircuit& circuit, const TranspilationParameter& param) override;
    // Unrolls the DAG in place, then renumbers it and rebuilds its edges.
    void run(DAGQCircuit& dag, const TranspilationParameter& param) override;
};

QCircuit unroll_circuit(const QCircuit& circuit);
void unroll_dag(DAGQCircuit& dag);
// Replacement list (execution order) of one gate of three or more qubits in the DAG route.
std::vector<QGate> unroll_gate(const QGate& gate);

} // namespace Zorvath
