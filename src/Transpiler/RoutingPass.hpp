#pragma once
// Placeholder by the transpiler core: the routing work replaces this class's body (SWAP
// insertion for the topology). Until then run() leaves the DAG unchanged.
#include "Transpiler/TranspilationPass.hpp"

namespace Zorvath {

class RoutingPass : public TranspilationPass {
public:
    RoutingPass(std::string name, int level) : TranspilationPass(std::move(name), level) {}

    DAGQCircuit operate(const QCircuit& circuit, const TranspilationParameter& param) override;
    void run(DAGQCircuit& dag, const TranspilationParameter& param) override;

    bool m_skip = false; // never set in this system; when true run() does nothing
};

} // namespace Zorvath
