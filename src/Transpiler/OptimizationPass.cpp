#include "Transpiler/OptimizationPass.hpp"

#include <stdexcept>

namespace Zorvath {

DAGQCircuit OptimizationPass::operate(const QCircuit&, const TranspilationParameter&)
{
    throw std::runtime_error("OptimizationPass::operate(const QCircuit& circuit, const TranspilationParameter& "
                             "param) is an unimplemented function");
}

void OptimizationPass::run(DAGQCircuit&, const TranspilationParameter&) {}

bool consolidate_2q_blocks(DAGQCircuit&, const TranspilationParameter&) { return false; }

void unitary_synthesis(const DAGQCircuit&, const DAGBlock&, int, std::vector<QCircuit>&, std::vector<std::uint8_t>&) {}

bool is_product_unitary(const Eigen::Matrix4cd&) { return false; }

void split_product_unitary(const Eigen::Matrix4cd&, Eigen::Matrix2cd& A, Eigen::Matrix2cd& B)
{
    A.setIdentity();
    B.setIdentity();
}

} // namespace Zorvath
