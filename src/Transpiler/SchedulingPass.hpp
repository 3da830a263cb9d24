#pragma once
// Built with the default pass set but never placed in the pipeline.
#include "Transpiler/TranspilationPass.hpp"

namespace Zorvath {

class SchedulingPass : public TranspilationPass {
public:
    SchedulingPass(std::string name, int level) : TranspilationPass(std::move(name), level) {}

    // A DAG of the circuit's gates; the parameter is not read.
    DAGQCircuit operate(const QCircuit& circuit, const TranspilationParameter& param) override;
    void run(DAGQCircuit& dag, const TranspilationParameter& param) override;
};

} // namespace Zorvath
