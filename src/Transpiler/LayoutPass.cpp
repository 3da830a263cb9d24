/*
 * Fills in the DAG's initial mapping, leaving an existing mapping or a topology without qubits
 * alone. A non-empty fidelity result is stored and ends the run; otherwise an embedding into the
 * coupling graph itself is tried and kept only if it places each qubit the gates use.
 */
#include "Transpiler/LayoutPass.hpp"

#include <set>

#include "Transpiler/FidelityLayout.hpp"
#include "Transpiler/LayoutSearch.hpp"

namespace Zorvath {

DAGQCircuit LayoutPass::operate(const QCircuit& circuit, const TranspilationParameter&)
{
    DAGQCircuit dag;
    dag.from_circuit(circuit);
    return dag;
}

void LayoutPass::run(DAGQCircuit& dag, const TranspilationParameter& param)
{
    if (!dag.mapping().empty() || param.topology.qubits.empty())
        return;
    if (param.layout_method == "fidelity" && param.calibration.has_data()) {
        const FidelityLayoutSearch fidelity(param, FidelityLayoutOptions {32, 256, 1.0, 1000.0});
        std::unordered_map<int, int> found = fidelity.search(dag);
        if (!found.empty()) {
            dag.set_mapping(found);
            return;
        }
    }
    DefaultLayoutSearch search(param.topology, 1);
    std::unordered_map<int, int> result = search.search(dag);
    if (!result.empty()) {
        std::set<size_t> used;
        for (const QGate& g : dag.get_gates())
            for (size_t q : g.qubits())
                used.insert(q);
        bool covered = true;
        // One used qubit without a physical place rejects the whole embedding, so an empty mapping
        // is stored instead of a partial one.
        for (size_t q : used)
            covered = covered && result.count(int(q));
        if (covered)
            dag.m_layout_complete = true;
        else
            result.clear();
    }
    dag.set_mapping(result);
}

} // namespace Zorvath
