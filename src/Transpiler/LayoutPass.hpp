#pragma once
// Chooses the initial placement of the circuit's logical qubits on the chip when the DAG
// has no mapping and the topology has qubits: the fidelity search (layout method
// "fidelity" with calibration data), else an exact embedding of the interaction graph.
#include "Transpiler/TranspilationPass.hpp"

namespace Zorvath {

class LayoutPass : public TranspilationPass {
public:
    LayoutPass(std::string name, int level) : TranspilationPass(std::move(name), level) { }

    DAGQCircuit operate(const QCircuit& circuit, const TranspilationParameter& param) override;
    void run(DAGQCircuit& dag, const TranspilationParameter& param) override;
};

} // namespace Zorvath
