// Initial unrolling: every gate of three or more qubits becomes one- and two-qubit gates
// with the same unitary, global phase included, on both routes.
#include <functional>

#include "TranspilerTestUtil.hpp"
#include "Transpiler/InitPass.hpp"
#include "Transpiler/MultiControlledSynthesis.hpp"
#include "Transpiler/Transpiler.hpp"

using namespace Zorvath;
using namespace zv_tr_test;

namespace {

// The name becomes part of the test name, so it has to be unique and made of letters, digits and
// underscores. The gate is kept as a function so that it is built when its test runs.
struct WideCase {
    const char* name;
    std::function<QGate()> make;
};

QGate gate(GateType t, std::vector<size_t> targets, std::vector<size_t> controls, std::vector<double> params = {})
{
    return QGate(t, std::move(targets), std::move(controls), std::move(params));
}

// The matrix has 2^k rows for k targets. The same seed gives the same matrix again, so a failing
// case can be repeated. Controls are set after construction and do not count towards the matrix
// size.
QGate oracle(std::vector<size_t> qubits, std::vector<size_t> controls, unsigned seed)
{
    std::mt19937_64 rng(seed);
    QGate g(zv_test::random_unitary(1 << qubits.size(), rng), qubits);
    g.m_controls = std::move(controls);
    return g;
}

// The permutation matrix that exchanges the basis states a and b.
QGate permutation_oracle(std::vector<size_t> qubits, std::vector<size_t> controls, std::pair<int, int> ab)
{
    Eigen::MatrixXcd m = Eigen::MatrixXcd::Identity(1 << qubits.size(), 1 << qubits.size());
    // Exchanging two rows of the identity exchanges two basis states. With four qubits, 7 and 15
    // (0111 and 1111) differ in a single bit while the three others are 1, which is an X with
    // three controls. The pair 3 and 7 gives a Toffoli on three qubits in the same way.
    m.row(ab.first).swap(m.row(ab.second));
    QGate g(m, qubits);
    g.m_controls = std::move(controls);
    return g;
}

// Works on a copy. The flag is set, not toggled, so applying this twice still gives a daggered
// gate.
QGate daggered(QGate g)
{
    g.set_dagger(true);
    return g;
}

// Each case covers at least three qubits, and many list them out of order so that a swap of
// targets or controls shows. The table is a static local because the suite below asks for its size
// during static initialisation, when a global in another place might not be ready.
const std::vector<WideCase>& wide_cases()
{
    static const std::vector<WideCase> cases = {
        {"X_2c", [] { return X(2).control({0, 1}); }},
        {"X_2c_dag", [] { return daggered(X(0).control({2, 1})); }},
        {"X_3c", [] { return X(3).control({0, 1, 2}); }},
        {"X_4c", [] { return X(1).control({0, 4, 2, 3}); }},
        {"Z_2c", [] { return gate(GateType::Z, {2}, {0, 1}); }},
        {"P_2c_dag", [] { return daggered(P(1, 0.7).control({2, 0})); }},
        {"RX_2c", [] { return RX(2, 0.9).control({0, 1}); }},
        {"RY_3c_dag", [] { return daggered(RY(0, -1.3).control({3, 1, 2})); }},
        {"RZ_2c_dag", [] { return daggered(RZ(1, 2.1).control({2, 0})); }},
        {"CNOT_1c", [] { return gate(GateType::CNOT, {1, 2}, {0}); }},
        {"CZ_2c", [] { return gate(GateType::CZ, {3, 1}, {0, 2}); }},
        {"CU_1c_dag", [] { return daggered(gate(GateType::CU, {2, 0}, {1}, {0.3, -0.8, 1.1, 0.5})); }},
        {"CP_1c_dag", [] { return daggered(gate(GateType::CP, {0, 2}, {1}, {1.7})); }},
        {"RZZ_1c", [] { return gate(GateType::RZZ, {1, 2}, {0}, {0.8}); }},
        {"RXX_1c_dag", [] { return daggered(gate(GateType::RXX, {2, 0}, {1}, {-1.2})); }},
        {"RYY_1c", [] { return gate(GateType::RYY, {0, 1}, {2}, {0.6}); }},
        {"RYY_2c_dag", [] { return daggered(gate(GateType::RYY, {3, 1}, {0, 2}, {1.4})); }},
        {"RZX_1c", [] { return gate(GateType::RZX, {2, 1}, {0}, {2.2}); }},
        {"SWAP_1c", [] { return gate(GateType::SWAP, {0, 2}, {1}); }},
        {"SWAP_2c", [] { return gate(GateType::SWAP, {3, 0}, {1, 2}); }},
        {"H_2c", [] { return H(1).control({2, 0}); }},
        {"U3_2c_dag", [] { return daggered(gate(GateType::U3, {2}, {0, 1}, {0.4, 1.2, -0.3})); }},
        {"U4_1c", [] { return gate(GateType::U4, {0}, {1, 2}, {0.2, 0.4, 1.2, -0.3}); }},
        {"ISWAP_1c_dag", [] { return daggered(gate(GateType::ISWAP, {2, 0}, {1})); }},
        {"SQISWAP_1c", [] { return gate(GateType::SQISWAP, {1, 2}, {0}); }},
        {"ORACLE_3t", [] { return oracle({2, 0, 1}, {}, 1); }},
        {"ORACLE_3t_dag", [] { return daggered(oracle({1, 2, 0}, {}, 2)); }},
        {"ORACLE_1t_2c", [] { return oracle({1}, {0, 2}, 3); }},
        {"ORACLE_2t_1c_dag", [] { return daggered(oracle({2, 0}, {1}, 4)); }},
        {"ORACLE_2t_2c", [] { return oracle({3, 1}, {2, 0}, 5); }},
        {"TOFFOLI", [] { return gate(GateType::TOFFOLI, {0, 1, 2}, {}); }},
        {"TOFFOLI_rev", [] { return gate(GateType::TOFFOLI, {2, 1, 0}, {}); }},
        {"TOFFOLI_1c", [] { return gate(GateType::TOFFOLI, {0, 1, 2}, {3}); }},
        {"TOFFOLI_1c_inner", [] { return gate(GateType::TOFFOLI, {0, 1, 3}, {2}); }},
        {"TOFFOLI_1c_dag", [] { return daggered(gate(GateType::TOFFOLI, {2, 3, 0}, {1})); }},
        {"ORACLE_C3X", [] { return permutation_oracle({3, 1, 0, 2}, {}, {7, 15}); }},
        {"ORACLE_toffoli_1c", [] { return permutation_oracle({2, 0, 3}, {1}, {3, 7}); }},
    };
    return cases;
}

// The parameter is an index into wide_cases(), so a new row there gets its own test without
// further changes.
class WideGate : public ::testing::TestWithParam<size_t> {};

TEST_P(WideGate, BothRoutesKeepTheUnitary)
{
    const QGate g = wide_cases()[GetParam()].make();
    // The register runs from 0 to the highest qubit used, since gates need not list their qubits
    // in order.
    size_t n = 0;
    for (size_t q : g.qubits())
        n = std::max(n, q + 1);
    const Eigen::MatrixXcd want = embed(g.matrix(true), g.qubits(), n);

    // Global phase included: the simulator's pre-pass runs these lists in place of the gate.
    const std::vector<QGate> routeB = unroll_gate(g);
    EXPECT_LE(max_gate_width(routeB), 2u);
    // The matrices are subtracted entry by entry with no phase removed, so even a wrong global
    // phase fails.
    EXPECT_LT((gates_unitary(routeB, n) - want).cwiseAbs().maxCoeff(), 1e-8);

    // The second route wraps the same gate in a circuit and must meet the same width and unitary
    // checks. The two gate lists are not compared with each other.
    QCircuit c;
    c << g;
    const std::vector<QGate> routeA = unroll_circuit(c).gate_operations(false);
    EXPECT_LE(max_gate_width(routeA), 2u);
    EXPECT_LT((gates_unitary(routeA, n) - want).cwiseAbs().maxCoeff(), 1e-8);
}

// Takes the readable name from the table in place of the bare index.
INSTANTIATE_TEST_SUITE_P(InitPass, WideGate, ::testing::Range<size_t>(0, wide_cases().size()),
                         [](const auto& info) { return std::string(wide_cases()[info.param].name); });

TEST(InitPass, NearUnitaryOracleUnrollsWithinItsDeviation)
{
    // Oracle matrices unitary only within the accepted 1e-6 (here noise 1.5e-7 per entry).
    std::mt19937_64 rng(77);
    // The deviation applies to the real and the imaginary part separately. Dividing by the root of
    // 2 makes the size of the complex noise 1.5e-7 per entry.
    std::normal_distribution<double> nd(0.0, 1.5e-7 / std::sqrt(2.0));
    int accepted = 0;
    for (int trial = 0; trial < 4; ++trial) {
        SCOPED_TRACE(trial);
        Eigen::MatrixXcd m = zv_test::random_unitary(16, rng);
        for (Eigen::Index c = 0; c < 16; ++c)
            for (Eigen::Index r = 0; r < 16; ++r)
                m(r, c) += cd(nd(rng), nd(rng));
        // The noise is random, so a matrix may miss the 1e-6 limit. Such a trial is skipped, as it
        // says nothing about accepted input.
        if (!m.isUnitary(1e-6))
            continue;
        ++accepted;
        // Dropping the singular values gives U V^H, the unitary nearest to m. The largest entry of
        // the difference measures how far m is from being unitary.
        Eigen::JacobiSVD<Eigen::MatrixXcd> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
        const double dev = (m - svd.matrixU() * svd.matrixV().adjoint()).cwiseAbs().maxCoeff();
        const QGate g(m, std::vector<size_t>{3, 0, 2, 1});
        const Eigen::MatrixXcd want = embed(g.matrix(true), g.qubits(), 4);
        std::vector<QGate> out;
        ASSERT_NO_THROW(out = unroll_gate(g));
        EXPECT_LE(max_gate_width(out), 2u);
        // The bound grows with the deviation of the input, since a product of unitary gates cannot
        // match a matrix that is not quite unitary. The factor of 100 leaves room for error built
        // up in the decomposition.
        EXPECT_LE(phase_distance(gates_unitary(out, 4), want), 100 * dev);
    }
    // Without this the test would pass even if all four trials had been skipped.
    EXPECT_GE(accepted, 2);
}

// Permutations with phases on seven and six targets used to be refused ("Demultiplexing of
// unitary not correct!") by unroll_gate and by the driver at every level.
TEST(InitPass, PermutationWithPhasesOracleIsUnrolledAtEveryLevel)
{
    for (const Eigen::MatrixXcd& m : {zv_synth_test::reported_permutation(), zv_synth_test::reported_permutation_6()}) {
        // The matrix has 2^n rows, so 128 rows mean seven qubits and the other matrix has six.
        const size_t n = m.rows() == 128 ? 7 : 6;
        SCOPED_TRACE(n);
        std::vector<size_t> qubits(n);
        for (size_t j = 0; j < n; ++j)
            qubits[j] = j;
        std::vector<QGate> out;
        ASSERT_NO_THROW(out = unroll_gate(Oracle(qubits, m)));
        EXPECT_LE(max_gate_width(out), 2u);
        // Applying the gates to a few random states avoids building the full unitary of a long
        // gate list on seven qubits.
        const Eigen::MatrixXcd states = zv_synth_test::random_states(n, 4, 46);
        // The direct unrolling must match with its global phase, while the driver's result below
        // is compared up to a phase.
        EXPECT_LT((zv_synth_test::apply_gates(out, n, states) - m * states).cwiseAbs().maxCoeff(), 1e-10);
        for (int level : {0, 2}) {
            SCOPED_TRACE(level);
            QProg prog;
            prog << Oracle(qubits, m);
            Transpiler t;
            QProg result;
            ASSERT_NO_THROW(result = t.transpile(prog, {}, {}, level, {}));
            EXPECT_LT(
                phase_distance(zv_synth_test::apply_gates(result.gate_operations(false), n, states), m * states),
                1e-10);
        }
    }
}

TEST(InitPass, ToffoliWithoutControlsIsTheFifteenGateSequence)
{
    for (bool dagger : {false, true}) {
        QGate g = gate(GateType::TOFFOLI, {0, 1, 2}, {});
        // Ignoring the flag is correct here because a Toffoli is its own inverse.
        g.set_dagger(dagger); // the dagger flag is not read
        const std::vector<QGate> out = unroll_gate(g);
        ASSERT_EQ(out.size(), 15u);
        EXPECT_EQ(out[0].gate_type(), GateType::H);
        EXPECT_EQ(count_width(out, 2), 6u);
    }
    // X with two controls, daggered: the same 15 gates reversed, each dagger inverted.
    const std::vector<QGate> plain = unroll_gate(X(2).control({0, 1}));
    // The inverse of a product reverses the order and inverts each factor, so gate i pairs with
    // gate 14 - i: the first gate here is the inverse of the last plain one. The flag is inverted
    // even on gates that are their own inverse, such as H.
    const std::vector<QGate> inv = unroll_gate(daggered(X(2).control({0, 1})));
    ASSERT_EQ(plain.size(), 15u);
    ASSERT_EQ(inv.size(), 15u);
    for (size_t i = 0; i < 15; ++i) {
        EXPECT_EQ(inv[i].gate_type(), plain[14 - i].gate_type());
        EXPECT_EQ(inv[i].qubits(), plain[14 - i].qubits());
        EXPECT_NE(inv[i].is_dagger(), plain[14 - i].is_dagger());
    }
}

TEST(InitPass, ControlledTwoQubitGatesUseTheToffoliSequence)
{
    // CNOT with one control: the Toffoli sequence with controls c, t0 onto t1.
    const std::vector<QGate> cnot = unroll_gate(gate(GateType::CNOT, {1, 2}, {0}));
    // Types and qubits are compared, which fixes both the order of the gates and which qubit is
    // the target.
    const std::vector<QGate> toffoli = toffoli_sequence(0, 1, 2);
    ASSERT_EQ(cnot.size(), toffoli.size());
    for (size_t i = 0; i < cnot.size(); ++i) {
        EXPECT_EQ(cnot[i].gate_type(), toffoli[i].gate_type());
        EXPECT_EQ(cnot[i].qubits(), toffoli[i].qubits());
    }
    // RZZ with one control: Toffoli sequence, RZ(t1) controlled by c, Toffoli sequence.
    const std::vector<QGate> rzz = unroll_gate(gate(GateType::RZZ, {1, 2}, {0}, {0.8}));
    // 15 + 1 + 15 gates, so the middle one has index 15. RZZ is an RZ between two CNOTs. With the
    // extra control each CNOT becomes a Toffoli sequence, and the RZ keeps the control, which
    // leaves it at two qubits.
    ASSERT_EQ(rzz.size(), 31u);
    EXPECT_EQ(rzz[15].gate_type(), GateType::RZ);
    EXPECT_EQ(rzz[15].control_qubits(), (std::vector<size_t>{0}));
    EXPECT_EQ(rzz[15].target_qubits(), (std::vector<size_t>{2}));
    EXPECT_DOUBLE_EQ(rzz[15].parameters().at(0), 0.8);
}

TEST(InitPass, RunUnrollsTheDagInPlaceAndRebuilds)
{
    std::mt19937_64 rng(8);
    for (int trial = 0; trial < 5; ++trial) {
        // Several random circuits are used because wide gates can sit anywhere in the DAG, and
        // each has to be replaced at its own position for the unitary to hold.
        const std::vector<QGate> gates = random_gates(4, 25, rng, true);
        DAGQCircuit dag;
        dag.append_gates(gates);
        InitPass pass("default", 1);
        pass.run(dag, TranspilationParameter());
        const std::vector<QGate> out = dag.get_gates();
        EXPECT_LE(max_gate_width(out), 2u);
        EXPECT_LT(phase_distance(gates_unitary(out, 4), gates_unitary(gates, 4)), 1e-8);
        // Renumbered in list order, edges rebuilt.
        std::uint64_t id = 0;
        for (const DAGVertex& v : dag.m_vertices)
            EXPECT_EQ(v.id, id++);
        // The next free id follows the last one used, so a vertex added after the pass cannot
        // reuse an id.
        EXPECT_EQ(dag.m_next_id, id);
        // A DAG with at most one vertex says nothing about edges, so the depth is left unchecked
        // for it.
        if (dag.size() > 1) {
            EXPECT_GT(dag.depth(), 0u);
        }
    }
}

TEST(InitPass, NarrowGatesAndBarriersStayUnchanged)
{
    // All of these must pass through as they are: gates with one control already fit in two
    // qubits, and the barrier is kept although it spans four.
    const std::vector<QGate> gates = {X(1).control({0}), CNOT(0, 1), gate(GateType::ISWAP, {1, 0}, {}),
                                      oracle({0, 1}, {}, 9), RZ(1, 0.3).control({0}), BARRIER({0, 1, 2, 3})};
    DAGQCircuit dag;
    dag.append_gates(gates);
    // Leaves a gap at the start of the ids. The pass has to renumber even when there is nothing to
    // unroll, and from here on out[i] corresponds to gates[i + 1].
    dag.remove_vertexs_need_build({0});
    InitPass("default", 1).run(dag, TranspilationParameter());
    const std::vector<QGate> out = dag.get_gates();
    ASSERT_EQ(out.size(), gates.size() - 1);
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].gate_type(), gates[i + 1].gate_type());
        EXPECT_EQ(out[i].qubits(), gates[i + 1].qubits());
    }
    EXPECT_EQ(dag.vertex(0)->gate.gate_type(), GateType::CNOT); // renumbered from 0
    QCircuit c;
    for (const QGate& g : gates)
        c << g;
    // The removal above touched the DAG alone, so the circuit route still returns all six gates.
    EXPECT_EQ(unroll_circuit(c).gate_operations(false).size(), gates.size());
}

TEST(InitPass, FailedDecompositionLeavesTheDagUnchanged)
{
    Eigen::MatrixXcd bad = Eigen::MatrixXcd::Identity(8, 8);
    // The matrix becomes diag(2, 1, ..., 1), whose first column has length 2, so it is not
    // unitary.
    bad(0, 0) = 2.0;
    DAGQCircuit dag;
    dag.append_gates({H(0), QGate(bad, {0, 1, 2})});
    // The failure comes from the second gate. The DAG may be changed only after every
    // decomposition has succeeded; otherwise a caller that catches the exception would be left
    // with a half-unrolled DAG.
    EXPECT_THROW_MSG(InitPass("default", 1).run(dag, TranspilationParameter()), std::runtime_error,
                     "is not a unitary matrix");
    EXPECT_EQ(dag.size(), 2u);
    // The oracle is still found under its old id, so neither the gates nor the numbering changed.
    EXPECT_EQ(dag.vertex(1)->gate.gate_type(), GateType::ORACLE);
}

TEST(InitPass, OperateReturnsAnUnrolledDag)
{
    QCircuit c;
    c << H(0) << X(2).control({0, 1});
    // operate() takes a circuit and returns a new DAG, where run() changes the one it is given.
    // The circuit is unchanged and serves as the reference below.
    DAGQCircuit dag = InitPass("default", 1).operate(c, TranspilationParameter());
    EXPECT_LE(max_gate_width(dag.get_gates()), 2u);
    EXPECT_LT(phase_distance(gates_unitary(dag.get_gates(), 3), gates_unitary(c.gate_operations(false), 3)), 1e-8);
}

} // namespace
