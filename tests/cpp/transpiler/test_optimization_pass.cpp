// Two-qubit block consolidation.
#include "TranspilerTestUtil.hpp"
#include "Transpiler/OptimizationPass.hpp"
#include "Transpiler/SchedulingPass.hpp"

using namespace Zorvath;
using namespace zv_tr_test;

namespace {

// The level and method are passed through unchecked, so tests can hand the pass values it must
// refuse.
TranspilationParameter param_at(int level, std::string method = "default")
{
    TranspilationParameter p;
    p.optimization_level = level;
    p.optimization_method = std::move(method);
    ExecutionOptions o;
    o.threads = 4;
    o.has_seed = true;
    p.options = resolve_execution_options(o);
    return p;
}

// build() links the vertices. append_gates alone leaves the successor lists empty, which the post
// pass test below relies on.
DAGQCircuit built(const std::vector<QGate>& gates)
{
    DAGQCircuit dag;
    dag.append_gates(gates);
    dag.build();
    return dag;
}

// Without sweeps the whole pass runs once. With it, consolidation is called directly and repeated
// until it reports no change, so the count includes the final sweep that changed nothing.
std::vector<QGate> optimised(const std::vector<QGate>& gates, int level, int* sweeps = nullptr)
{
    DAGQCircuit dag = built(gates);
    const TranspilationParameter p = param_at(level);
    if (sweeps) {
        *sweeps = 0;
        while (true) {
            ++*sweeps;
            if (!consolidate_2q_blocks(dag, p))
                break;
        }
    } else {
        OptimizationPass("pre", 1).run(dag, p);
    }
    return dag.get_gates();
}

TEST(OptimizationPass, CancellingPairsDisappear)
{
    // The CZ pair lists its operands in opposite orders and still cancels, as CZ is symmetric. The
    // CNOT and SWAP pairs repeat the same order.
    for (const std::vector<QGate>& pair : std::vector<std::vector<QGate>>{
             {CNOT(0, 1), CNOT(0, 1)}, {SWAP(2, 0), SWAP(2, 0)}, {CZ(1, 0), CZ(0, 1)}}) {
        EXPECT_TRUE(optimised(pair, 2).empty());
    }
}

TEST(OptimizationPass, SingleTwoQubitGateBlocksStay)
{
    // The block holds one two-qubit gate, so merging it with the surrounding H gates would save
    // none. All five gates must come back in place.
    const std::vector<QGate> out = optimised({H(0), H(1), CNOT(0, 1), H(0), H(1)}, 2);
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[2].gate_type(), GateType::CNOT);
}

TEST(OptimizationPass, ProductBlockBecomesOneQubitGates)
{
    // X on the target commutes with CNOT, so the two CNOTs cancel and X on qubit 1 is left. The
    // identity on qubit 0 yields no gate.
    const std::vector<QGate> in = {CNOT(0, 1), X(1), CNOT(0, 1)};
    const std::vector<QGate> out = optimised(in, 2);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].gate_type(), GateType::U4);
    EXPECT_EQ(out[0].qubits(), (std::vector<size_t>{1}));
    EXPECT_LT(phase_distance(gates_unitary(out, 2), gates_unitary(in, 2)), 1e-12);
}

TEST(OptimizationPass, EntanglingBlockBecomesOracleWhereItsLastGateStood)
{
    const std::vector<QGate> in = {H(0), CNOT(3, 1), H(2), CNOT(1, 3), H(0)};
    const std::vector<QGate> out = optimised(in, 2);
    // The two CNOTs become one gate at the later one's place: H(0), H(2), the oracle, H(0). Its
    // qubits are listed in ascending order although the first CNOT names 3 before 1.
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[2].gate_type(), GateType::ORACLE);
    EXPECT_EQ(out[2].qubits(), (std::vector<size_t>{1, 3}));
    EXPECT_LT(phase_distance(gates_unitary(out, 4), gates_unitary(in, 4)), 1e-12);
}

TEST(OptimizationPass, ThreeAlternatingCnotsTakeTwoSweeps)
{
    int sweeps = 0;
    const std::vector<QGate> in = {CNOT(0, 1), CNOT(1, 0), CNOT(0, 1)};
    const std::vector<QGate> out = optimised(in, 2, &sweeps);
    // One sweep rewrites the block and the second finds nothing more to do. The three CNOTs
    // together make a SWAP, which entangles in general and so cannot be split into one-qubit
    // gates.
    EXPECT_EQ(sweeps, 2);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].gate_type(), GateType::ORACLE);
    EXPECT_LT(phase_distance(gates_unitary(out, 2), gates_unitary({SWAP(0, 1)}, 2)), 1e-12);
}

TEST(OptimizationPass, RandomCircuitsKeepTheirUnitaryAndShrink)
{
    std::mt19937_64 rng(23);
    for (int trial = 0; trial < 20; ++trial) {
        // Cycles through 2, 3 and 4 qubits, so blocks on one pair also meet gates that share only
        // one of its qubits.
        const size_t n = 2 + trial % 3;
        const std::vector<QGate> in = random_gates(n, 40, rng);
        for (int level : {1, 2}) {
            const std::vector<QGate> out = optimised(in, level);
            EXPECT_LT(phase_distance(gates_unitary(out, n), gates_unitary(in, n)), 1e-9);
            // Only the two-qubit count is bounded. The number of one-qubit gates may grow when a
            // block is split.
            EXPECT_LE(count_width(out, 2), count_width(in, 2));
        }
    }
}

TEST(OptimizationPass, BlocksHoldingProjectorsStay)
{
    // A projector is no unitary: resynthesising its block as one would lose it.
    for (GateType projector : {GateType::P0, GateType::P1}) {
        const QGate p(projector, {1}, {});
        // The first two CNOTs would cancel if the block were cut at the projector, so unchanged
        // output shows that the whole block is left alone.
        const std::vector<QGate> in{H(0), CNOT(0, 1), CNOT(0, 1), p, CNOT(0, 1), CZ(0, 1)};
        const std::vector<QGate> out = optimised(in, 2);
        ASSERT_EQ(out.size(), in.size());
        for (size_t i = 0; i < in.size(); ++i)
            EXPECT_EQ(out[i].gate_type(), in[i].gate_type()) << i;
    }
}

TEST(OptimizationPass, DroppedGlobalPhaseIsReported)
{
    // CNOT RZ(2 pi) CNOT = -I: the block leaves no gate and the pass reports phase pi.
    DAGQCircuit dag = built({CNOT(0, 1), RZ(1, 2 * kPi), CNOT(0, 1)});
    OptimizationPass pass("pre", 1);
    pass.run(dag, param_at(2));
    EXPECT_TRUE(dag.get_gates().empty());
    // remainder() folds the difference into [-pi, pi], so a reported phase of -pi counts as pi.
    EXPECT_NEAR(std::abs(std::remainder(pass.global_phase - kPi, 2 * kPi)), 0.0, 1e-12);
    // Whatever a block becomes, the output times e^{i phase} is the input, phase included.
    for (const std::vector<QGate>& in : std::vector<std::vector<QGate>>{
             {CNOT(0, 1), RZ(0, 2 * kPi), X(1), CNOT(0, 1)},
             {CNOT(0, 1), RZ(0, 2 * kPi), RY(1, 0.7), CNOT(0, 1), CZ(0, 1)},
             {CZ(0, 1), U1(0, 0.9), CZ(0, 1), RX(1, 0.3), CNOT(1, 0), CNOT(1, 0)},
             {SWAP(0, 1), RZ(0, 1.1), SWAP(0, 1), RZ(1, -1.1)}}) {
        // In the first case RZ(2 pi) contributes -1 and X passes through the CNOTs, giving -X on
        // qubit 1. In the last, the SWAPs move RZ(1.1) to qubit 1, where RZ(-1.1) undoes it.
        DAGQCircuit d = built(in);
        OptimizationPass p("pre", 1);
        p.run(d, param_at(2));
        const Eigen::MatrixXcd got = std::polar(1.0, p.global_phase) * gates_unitary(d.get_gates(), 2);
        // Compared entry by entry, because phase_distance would hide a wrong global phase.
        EXPECT_LT((got - gates_unitary(in, 2)).cwiseAbs().maxCoeff(), 1e-12);
    }
}

TEST(OptimizationPass, MeasurementsAndBarriersBoundBlocks)
{
    const QGate m(GateType::Measure, {0}, {2.0});
    const std::vector<QGate> out = optimised({CNOT(0, 1), m, CNOT(0, 1), BARRIER({0, 1}), CNOT(0, 1)}, 2);
    // The measurement and the barrier leave each CNOT alone in its block, so none of them may
    // cancel across the boundary.
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[1].gate_type(), GateType::Measure);
}

TEST(OptimizationPass, ExpiredDeadlineChangesNothing)
{
    DAGQCircuit dag = built({CNOT(0, 1), CNOT(0, 1)});
    TranspilationParameter p = param_at(2);
    p.options.has_deadline = true;
    // One nanosecond in the past, so the deadline has expired before the first block is looked at.
    p.options.deadline = steady_clock_now_ns() - 1;
    // An expired deadline gives the same false as a sweep without changes, so a loop that repeats
    // until false also ends.
    EXPECT_FALSE(consolidate_2q_blocks(dag, p));
    OptimizationPass("pre", 1).run(dag, p);
    EXPECT_EQ(dag.size(), 2u);
}

TEST(OptimizationPass, LevelZeroAndCompletedLayoutLeaveTheDag)
{
    DAGQCircuit dag = built({CNOT(0, 1), CNOT(0, 1)});
    OptimizationPass("pre", 1).run(dag, param_at(0));
    EXPECT_EQ(dag.size(), 2u);

    // Post pass: completed layout with an empty mapping is left alone, not even rebuilt.
    DAGQCircuit stale;
    stale.append_gates({CNOT(0, 1), CNOT(0, 1)});
    stale.m_layout_complete = true;
    OptimizationPass post("post", 1);
    EXPECT_FALSE(post.is_pre);
    post.run(stale, param_at(2));
    EXPECT_EQ(stale.size(), 2u);
    // The edges were never built, so empty successors show that the pass returned before
    // rebuilding them.
    EXPECT_TRUE(stale.vertex(0)->successors.empty());
    // Without that, the post pass rebuilds the edges itself.
    stale.m_layout_complete = false;
    post.run(stale, param_at(2));
    EXPECT_EQ(stale.size(), 0u);
}

TEST(OptimizationPass, RefusesOtherMethodsAndLevels)
{
    DAGQCircuit dag = built({CNOT(0, 1), CNOT(0, 1)});
    const std::string method_text =
        "OptimizationPass: optimization_method must be \"default\"; the fidelity_peephole / "
        "default+fidelity_peephole strings were removed in F08 Task 1. Use approximation_degree on the default "
        "path instead.";
    // Run at level 0, where the pass would otherwise leave the DAG alone: the method is checked
    // even then. The match is exact, so a capital letter or a trailing blank is refused.
    for (const char* m : {"Default", "default ", "fidelity_peephole"})
        EXPECT_THROW_MSG(OptimizationPass("pre", 1).run(dag, param_at(0, m)), std::invalid_argument, method_text);
    for (int level : {3, -1})
        EXPECT_THROW_MSG(OptimizationPass("pre", 1).run(dag, param_at(level)), std::invalid_argument,
                         "OptimizationPass: optimization_level only supports 0, 1, 2");
    // The refusals come before any rewriting, so the cancelling pair is still there.
    EXPECT_EQ(dag.size(), 2u);
    EXPECT_THROW_MSG(OptimizationPass("pre", 1).operate(QCircuit(), param_at(1)), std::runtime_error,
                     "OptimizationPass::operate(const QCircuit& circuit, const TranspilationParameter& param) is an "
                     "unimplemented function");
    EXPECT_TRUE(OptimizationPass("pre", 1).is_pre);
    EXPECT_FALSE(OptimizationPass("Pre", 1).is_pre);
}

TEST(OptimizationPass, StrayOneQubitGateInBlockIsRefused)
{
    DAGQCircuit dag = built({CNOT(0, 1), CNOT(0, 1), H(2)});
    // A block on qubits 0 and 1 that also lists vertex 2, the H on qubit 2, which lies outside the
    // pair.
    DAGBlock block{{0, 1}, {0, 1, 2}};
    std::vector<QCircuit> circuits(1);
    std::vector<std::uint8_t> flags(1, 0);
    EXPECT_THROW_MSG(unitary_synthesis(dag, block, 0, circuits, flags), std::runtime_error, "unitary_synthesis error");
    // The flag stays 0 after the throw, so the block is not marked as having a replacement.
    EXPECT_EQ(flags[0], 0);
}

TEST(ProductUnitary, SplitsTensorProducts)
{
    std::mt19937_64 rng(31);
    for (int trial = 0; trial < 20; ++trial) {
        Eigen::Matrix2cd a = zv_test::random_unitary(2, rng);
        Eigen::Matrix2cd b = zv_test::random_unitary(2, rng);
        if (trial % 4 == 1)
            a << 0, 1, 1, 0; // zero corner blocks take the other reference block
        if (trial % 4 == 2)
            b << 0, cd(0, -1), cd(0, 1), 0;
        Eigen::Matrix4cd u;
        // Builds the tensor product with a on the high index bit and b on the low one: block (i,
        // j) of u is a(i, j) * b.
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j)
                u.block<2, 2>(2 * i, 2 * j) = a(i, j) * b;
        ASSERT_TRUE(is_product_unitary(u));
        Eigen::Matrix2cd A, B;
        split_product_unitary(u, A, B);
        Eigen::Matrix4cd back;
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j)
                back.block<2, 2>(2 * i, 2 * j) = A(i, j) * B;
        // The factors are fixed only up to a phase that can move from one to the other, so their
        // product is compared with u, not A with a and B with b.
        EXPECT_LT((back - u).cwiseAbs().maxCoeff(), 1e-12);
    }
    EXPECT_FALSE(is_product_unitary(gates_unitary({CNOT(0, 1)}, 2)));
}

TEST(ProductUnitary, NearProductWithinTheTestToleranceSplitsToTheNearestProduct)
{
    // RZZ(2e-7) passes the product test; the factors must still be close to it.
    const Eigen::Matrix4cd u = gates_unitary({QGate(GateType::RZZ, {0, 1}, {2e-7}), H(1)}, 2);
    ASSERT_TRUE(is_product_unitary(u));
    Eigen::Matrix2cd A, B;
    split_product_unitary(u, A, B);
    Eigen::Matrix4cd back;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            back.block<2, 2>(2 * i, 2 * j) = A(i, j) * B;
    // RZZ(2e-7) turns the diagonal by phases of 1e-7, so no exact product can match it to 1e-12
    // and the bound is looser here.
    EXPECT_LT((back - u).cwiseAbs().maxCoeff(), 1e-6);
}

TEST(OptimizationPass, NearProductWithAnIllConditionedReferenceBlockStaysWhole)
{
    // (RY(pi - 4e-5) on 1) (x) (H on 0) after RXX(1e-7): the product test accepts it, but the
    // top-left block (entries about 1e-5) is a poor reference for the lower factor.
    const std::vector<QGate> in = {QGate(GateType::RXX, {0, 1}, {1e-7}), CZ(0, 1), CZ(0, 1), RY(1, kPi - 4e-5), H(0)};
    const Eigen::Matrix4cd u = gates_unitary(in, 2);
    ASSERT_TRUE(is_product_unitary(u));
    Eigen::Matrix2cd A, B;
    split_product_unitary(u, A, B);
    // RXX(1e-7) adds entries of about 3.5e-8 to a block of about 1.4e-5, a relative error near
    // 2.5e-3 that passes into the lower factor.
    ASSERT_GT(phase_distance(Eigen::MatrixXcd(zv_synth_test::kron2(A, B)), Eigen::MatrixXcd(u)), 1e-4); // the factors miss the block

    const std::vector<QGate> out = optimised(in, 2);
    ASSERT_EQ(out.size(), 1u);
    // Passing the product test is not enough for a split: factors that miss the block leave it as
    // one oracle, which keeps the unitary to 1e-12.
    EXPECT_EQ(out[0].gate_type(), GateType::ORACLE);
    EXPECT_LT(phase_distance(gates_unitary(out, 2), gates_unitary(in, 2)), 1e-12);

    // A near product whose factors do reproduce it is still split.
    const std::vector<QGate> fine = {QGate(GateType::RZZ, {0, 1}, {2e-7}), CZ(0, 1), CZ(0, 1), H(1)};
    const std::vector<QGate> split = optimised(fine, 2);
    // The factor on qubit 0 is so near the identity that it yields no gate, leaving H on qubit 1.
    // Dropping the tiny RZZ is why the bound below is 1e-6.
    ASSERT_EQ(split.size(), 1u);
    EXPECT_EQ(split[0].gate_type(), GateType::U4);
    EXPECT_LT(phase_distance(gates_unitary(split, 2), gates_unitary(fine, 2)), 1e-6);
}

TEST(SchedulingPass, BuildsADagAndRunsIdle)
{
    QCircuit c;
    c << H(0) << CNOT(0, 1);
    SchedulingPass pass("default", 1);
    // operate() turns the circuit into a DAG with one vertex per gate, and run() then leaves that
    // count unchanged.
    DAGQCircuit dag = pass.operate(c, TranspilationParameter());
    EXPECT_EQ(dag.size(), 2u);
    pass.run(dag, TranspilationParameter());
    EXPECT_EQ(dag.size(), 2u);
}

} // namespace
