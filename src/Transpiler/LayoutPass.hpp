#pragma once
// Placeholder by the transpiler core: the layout work replaces this class's body (initial
// logical-to-physical mapping). Until then run() leaves the DAG unchanged.
#include "Transpiler/TranspilationPass.hpp"

namespace Zorvath {

class LayoutPass : public TranspilationPass {
public:
    LayoutPass(std::string name, int level) : TranspilationPass(std::move(name), level) {}

    DAGQCircuit operate(const QCircuit& circuit, const TranspilationParameter& param) override;
    void run(DAGQCircuit& dag, const TranspilationParameter& param) override;
};

} // namespace Zorvath
