#include "Transpiler/OptimizationPass.hpp"

#include <complex>
#include <map>
#include <stdexcept>

#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Transpiler/Decomposition/OneQubitFactors.hpp"
#include "Transpiler/ThreadBudget.hpp"

namespace Zorvath {

namespace {

using cd = std::complex<double>;

// Relative closeness ||X - Y||^2 <= p^2 * min(||X||^2, ||Y||^2).
bool relatively_close(const Eigen::Matrix2cd& X, const Eigen::Matrix2cd& Y)
{
    constexpr double p = 1e-10;
    return (X - Y).squaredNorm() <= p * p * std::min(X.squaredNorm(), Y.squaredNorm());
}

bool is_projector(const QGate& g)
{
    const GateType t = g.gate_type();
    return t == GateType::P0 || t == GateType::P1 || t == GateType::P00 || t == GateType::P11;
}

// Left factor on the more significant qubit.
Eigen::Matrix4cd kron(const Eigen::Matrix2cd& left, const Eigen::Matrix2cd& right)
{
    Eigen::Matrix4cd k;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            k.block<2, 2>(2 * i, 2 * j) = left(i, j) * right;
    return k;
}

// Tolerance of the product test: a block passes it when the nearest product is within about
// this much, so a factorisation further off than that is not a faithful replacement.
constexpr double kProductTolerance = 1e-6;

// Whether A (x) B equals U up to a global phase, entry by entry within kProductTolerance.
bool reproduces_block(const Eigen::Matrix4cd& U, const Eigen::Matrix2cd& A, const Eigen::Matrix2cd& B)
{
    const Eigen::Matrix4cd K = kron(A, B);
    if (!K.allFinite())
        return false;
    const cd s = (K.adjoint() * U).trace();
    const cd phase = std::abs(s) > 0.0 ? s / std::abs(s) : cd(1.0, 0.0);
    return (phase * K - U).cwiseAbs().maxCoeff() <= kProductTolerance;
}

} // namespace

DAGQCircuit OptimizationPass::operate(const QCircuit&, const TranspilationParameter&)
{
    throw std::runtime_error("OptimizationPass::operate(const QCircuit& circuit, const TranspilationParameter& "
                             "param) is an unimplemented function");
}

void OptimizationPass::run(DAGQCircuit& dag, const TranspilationParameter& param)
{
    if (param.optimization_method != "default")
        throw std::invalid_argument(
            "OptimizationPass: optimization_method must be \"default\"; the fidelity_peephole / "
            "default+fidelity_peephole strings were removed in F08 Task 1. Use approximation_degree on the "
            "default path instead.");
    const int level = param.optimization_level;
    if (level == 0)
        return;
    if (level != 1 && level != 2)
        throw std::invalid_argument("OptimizationPass: optimization_level only supports 0, 1, 2");
    if (!is_pre) {
        if (dag.m_layout_complete && dag.mapping().empty())
            return;
        dag.build();
    }
    if (level == 1) {
        consolidate_2q_blocks(dag, param, &global_phase);
        return;
    }
    while (consolidate_2q_blocks(dag, param, &global_phase)) {
    }
}

bool consolidate_2q_blocks(DAGQCircuit& dag, const TranspilationParameter& param, double* dropped_phase)
{
    const std::vector<DAGBlock> blocks = dag.collect_2q_blocks();
    const size_t n = blocks.size();
    std::vector<QCircuit> circuits(n);
    std::vector<std::uint8_t> flags(n, 0);
    std::vector<double> phases(n, 0.0);
    parallel_for(n, param.options, [&](std::uint64_t i) {
        if (deadline_passed(param.options))
            return;
        unitary_synthesis(dag, blocks[i], int(i), circuits, flags, &phases);
    });

    std::map<std::uint64_t, std::vector<QGate>> insertion;
    std::vector<std::uint64_t> removal;
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
        if (flags[i] != 1)
            continue;
        any = true;
        if (dropped_phase)
            *dropped_phase += phases[i];
        const DAGBlock& block = blocks[i];
        std::uint64_t key = block.ids.front();
        for (std::uint64_t id : block.ids)
            if (dag.vertex(id)->gate.qubits_num() == 2)
                key = id;
        std::vector<QGate>& slot = insertion[key];
        for (const QGate& g : circuits[i].gate_operations(false))
            slot.push_back(g);
        removal.insert(removal.end(), block.ids.begin(), block.ids.end());
    }
    if (!any)
        return false;
    dag.insert(insertion);
    dag.remove_vertexs_need_build(removal);
    dag.build();
    dag.renumber();
    return true;
}

void unitary_synthesis(const DAGQCircuit& dag, const DAGBlock& block, int index, std::vector<QCircuit>& circuits,
                       std::vector<std::uint8_t>& flags, std::vector<double>* phases)
{
    size_t two_qubit = 0;
    for (std::uint64_t id : block.ids) {
        const QGate& g = dag.vertex(id)->gate;
        if (is_non_unitary_type(g.gate_type()) || is_projector(g))
            return; // a projector is no unitary: its block stays as it is
        if (g.qubits().size() == 2)
            ++two_qubit;
    }
    if (two_qubit < 2)
        return;
    size_t lo = block.qubits.at(0);
    size_t hi = block.qubits.at(1);
    if (hi < lo)
        std::swap(lo, hi);

    Eigen::Matrix4cd U = Eigen::Matrix4cd::Identity();
    const Eigen::Matrix2cd I2 = Eigen::Matrix2cd::Identity();
    for (std::uint64_t id : block.ids) {
        const QGate& g = dag.vertex(id)->gate;
        const std::vector<size_t> qs = g.qubits();
        if (qs.size() == 1) {
            const Eigen::Matrix2cd G = g.matrix(true);
            Eigen::Matrix4cd K;
            if (qs[0] == lo)
                K = kron(I2, G);
            else if (qs[0] == hi)
                K = kron(G, I2);
            else
                throw std::runtime_error("unitary_synthesis error");
            U = K * U;
        } else {
            const Eigen::Matrix4cd M = g.matrix(true);
            U = M * U;
        }
    }

    QCircuit& out = circuits[size_t(index)];
    // A factorisation that does not give the block back (an ill-conditioned reference block of
    // a near product) is dropped: the block is kept whole as an oracle.
    Eigen::Matrix2cd A, B;
    bool split = false;
    if (is_product_unitary(U)) {
        split_product_unitary(U, A, B);
        split = reproduces_block(U, A, B);
    }
    if (split) {
        // A factor that is the identity up to a phase becomes no gate; the phase it drops
        // is reported (U4 gates keep theirs).
        double dropped = 0.0;
        if (!equal_up_to_global_phase(A, I2, 1e-12))
            out << unitary_to_U4(hi, A);
        else
            dropped += std::arg(A.trace());
        if (!equal_up_to_global_phase(B, I2, 1e-12))
            out << unitary_to_U4(lo, B);
        else
            dropped += std::arg(B.trace());
        if (phases)
            (*phases)[size_t(index)] = dropped;
    } else {
        out << QGate(Eigen::MatrixXcd(U), std::vector<size_t>{lo, hi});
    }
    flags[size_t(index)] = 1;
}

bool is_product_unitary(const Eigen::Matrix4cd& U)
{
    Eigen::Matrix4cd R;
    for (int a = 0; a < 2; ++a)
        for (int ap = 0; ap < 2; ++ap)
            for (int b = 0; b < 2; ++b)
                for (int bp = 0; bp < 2; ++bp)
                    R(2 * b + bp, 2 * a + ap) = U(2 * a + b, 2 * ap + bp);
    const Eigen::Vector4d s = Eigen::JacobiSVD<Eigen::Matrix4cd>(R).singularValues();
    int large = 0;
    for (int i = 0; i < 4; ++i)
        if (s(i) > 1e-6)
            ++large;
    return large == 1;
}

void split_product_unitary(const Eigen::Matrix4cd& U, Eigen::Matrix2cd& A, Eigen::Matrix2cd& B)
{
    Eigen::Matrix2cd blocks[2][2];
    cd a[2][2];
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
            blocks[i][j] = U.block<2, 2>(2 * i, 2 * j);
            const Eigen::Matrix2cd& m = blocks[i][j];
            a[i][j] = std::sqrt(m(0, 0) * m(1, 1) - m(1, 0) * m(0, 1));
            A(i, j) = a[i][j];
        }
    if (std::norm(U(0, 0)) > 1e-10 || std::norm(U(0, 1)) > 1e-10)
        B = blocks[0][0] / a[0][0];
    else
        B = blocks[0][1] / a[0][1];
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            // The square root fixes each entry up to its sign. A product that is exact only
            // within the product test's tolerance fails the strict closeness test for both
            // signs, so then the nearer sign is taken.
            if (!relatively_close(blocks[i][j], a[i][j] * B) &&
                (blocks[i][j] + a[i][j] * B).squaredNorm() < (blocks[i][j] - a[i][j] * B).squaredNorm())
                A(i, j) = -a[i][j];
}

} // namespace Zorvath
