// Multi-controlled gate decomposition against the gates' own controlled matrices.
#include <gtest/gtest.h>

#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "SynthTestUtil.hpp"
#include "TestUtil.hpp"
#include "Transpiler/Decomposition/MultiControlledGateDecomposition.hpp"

using namespace Zorvath;
using namespace zv_synth_test;

namespace {

// The vectors are taken by value and moved into the factory call, so a caller's own vectors stay
// intact. The dagger flag goes on afterwards because implement() is not given it.
QGate make_gate(GateType t, std::vector<size_t> targets, std::vector<size_t> controls, std::vector<double> params,
                bool dagger)
{
    QGate g = gate_implementation().implement(t, std::move(targets), std::move(controls), std::move(params));
    g.set_dagger(dagger);
    return g;
}

// Returns the highest index among targets and controls. Callers add 1 to get a register width, so
// {1} with controls {3, 0, 2} needs 4 qubits. A gate without qubits gives 0.
size_t max_qubit(const QGate& g)
{
    size_t m = 0;
    for (size_t q : g.qubits())
        m = std::max(m, q);
    return m;
}

// At most one control per gate, and no gate on more than two qubits.
void expect_small_gates(const std::vector<QGate>& gates)
{
    for (const auto& g : gates) {
        EXPECT_LE(g.control_qubits().size(), 1u);
        EXPECT_LE(g.qubits_num(), 2u);
    }
}

// One row of the parameter table. The name becomes part of the test's name, so it has to be unique
// and made of letters, digits and underscores.
struct McCase {
    const char* name;
    GateType type;
    std::vector<size_t> targets;
    std::vector<size_t> controls;
    std::vector<double> params;
    bool exact; // false: general rule, equal up to a global phase
};

class MultiControlled : public ::testing::TestWithParam<McCase> {};

TEST_P(MultiControlled, ProductEqualsTheControlledMatrix)
{
    const McCase& k = GetParam();
    // The flag is part of the gate that gets decomposed, so each row also checks the inverse, and
    // gate.matrix(true) below supplies the matching reference.
    for (bool dagger : {false, true}) {
        SCOPED_TRACE(dagger ? "dagger" : "plain");
        const QGate gate = make_gate(k.type, k.targets, k.controls, k.params, dagger);
        // The width comes from the highest index, not from the number of qubits. RX_2c uses qubits
        // 3, 1 and 0, so n is 4 and the unused qubit 2 must come out as identity.
        const size_t n = max_qubit(gate) + 1;
        const std::vector<QGate> list = decompose_multi_controlled_gate(gate);
        expect_small_gates(list);
        // The reference matrix includes the controls. It is placed with the gate's own qubits()
        // order, so matrix and qubit list have to come from the same gate object.
        const Eigen::MatrixXcd want = embed(gate.matrix(true), gate.qubits(), n);
        const Eigen::MatrixXcd got = gates_unitary(list, n);
        // Exact rows compare entry by entry, so a stray global phase fails them. The others go
        // through phase_distance, which ignores that phase.
        if (k.exact)
            EXPECT_LT((got - want).cwiseAbs().maxCoeff(), 1e-10);
        else
            EXPECT_LT(phase_distance(got, want), 1e-9);
    }
}

// Several rows list qubits out of order, such as X_3c with controls {3, 0, 2} or SWAP_2c with
// targets {3, 1}, so a mix-up between list position and qubit index changes the product.
INSTANTIATE_TEST_SUITE_P(
    Synth, MultiControlled,
    ::testing::Values(McCase{"X_2c", GateType::X, {2}, {0, 1}, {}, true},
                      McCase{"X_3c", GateType::X, {1}, {3, 0, 2}, {}, true},
                      McCase{"H_2c", GateType::H, {0}, {2, 1}, {}, true},
                      McCase{"T_1c", GateType::T, {1}, {0}, {}, true},
                      McCase{"RX_2c", GateType::RX, {3}, {1, 0}, {0.7}, true},
                      McCase{"RZ_3c", GateType::RZ, {0}, {1, 2, 3}, {-1.1}, true},
                      McCase{"U3_2c", GateType::U3, {2}, {0, 1}, {0.3, 1.2, -0.4}, true},
                      McCase{"U4_3c", GateType::U4, {3}, {2, 0, 1}, {0.2, 0.3, 1.2, -0.4}, true},
                      McCase{"CNOT_1c", GateType::CNOT, {2, 0}, {1}, {}, true},
                      McCase{"CZ_2c", GateType::CZ, {0, 3}, {1, 2}, {}, true},
                      McCase{"CP_1c", GateType::CP, {0, 2}, {1}, {0.9}, true},
                      McCase{"CU_1c", GateType::CU, {2, 1}, {0}, {0.2, 0.3, 1.2, -0.4}, true},
                      McCase{"SWAP_1c", GateType::SWAP, {0, 2}, {1}, {}, true},
                      McCase{"SWAP_2c", GateType::SWAP, {3, 1}, {0, 2}, {}, true},
                      McCase{"ISWAP_1c", GateType::ISWAP, {2, 0}, {1}, {}, true},
                      McCase{"SQISWAP_1c", GateType::SQISWAP, {0, 1}, {2}, {}, true},
                      McCase{"TOFFOLI_1c", GateType::TOFFOLI, {0, 2, 1}, {3}, {}, true},
                      McCase{"RXX_1c", GateType::RXX, {2, 0}, {1}, {0.8}, false},
                      McCase{"P_2c", GateType::P, {1}, {0, 2}, {0.6}, false}),
    [](const ::testing::TestParamInfo<McCase>& i) { return std::string(i.param.name); });

} // namespace

TEST(MultiControlledGate, RandomUnitaryWithOneToThreeControlsIsExact)
{
    // One generator feeds all three passes. The fixed seed makes the run repeatable, but a new
    // entry placed before others changes the unitaries those others get.
    std::mt19937_64 rng(41);
    // The target below is qubit 2, so no set may contain 2. Indices must also stay below the fixed
    // width of 4.
    const std::vector<std::vector<size_t>> control_sets = {{1}, {3, 0}, {3, 1, 0}};
    for (const auto& controls : control_sets) {
        SCOPED_TRACE(controls.size());
        const Eigen::Matrix2cd u = zv_test::random_unitary(2, rng);
        const QGate gate = unitary_to_U4(2, u).control(controls);
        const size_t n = 4;
        const std::vector<QGate> list = decompose_multi_controlled_gate(gate);
        EXPECT_LT((gates_unitary(list, n) - embed(gate.matrix(true), gate.qubits(), n)).cwiseAbs().maxCoeff(), 1e-10);
        // Indexed by the number of controls: 1 gives 1 gate, 2 give 5 and 3 give 17. Entry 0 is
        // filler, since no control set is empty.
        const size_t expected_size[] = {0, 1, 5, 17};
        EXPECT_EQ(list.size(), expected_size[controls.size()]);
    }
}

TEST(MultiControlledGate, DoublyControlledXSequence)
{
    // Trace of the five gates for controls (q0, q1), with V the root of X. For (1, 1), RX(pi)
    // dagger turns q1 to 0, V dagger is skipped, RX turns q1 back, and V acts twice, giving X. For
    // (1, 0), q1 is 1 during V dagger, which then cancels the V controlled by q0. For (0, 1), V
    // dagger and the last V cancel.
    const std::vector<QGate> list = decompose_multi_controlled_gate(X(2).control(std::vector<size_t>{0, 1}));
    // Must stop the test on a mismatch, because the loop below indexes five entries.
    ASSERT_EQ(list.size(), 5u);
    const GateType types[] = {GateType::RX, GateType::U4, GateType::RX, GateType::U4, GateType::U4};
    const size_t targets[] = {1, 2, 1, 2, 2};
    const size_t controls[] = {0, 1, 0, 0, 1};
    const bool daggers[] = {true, true, false, false, false};
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i].gate_type(), types[i]);
        EXPECT_EQ(list[i].target_qubits(), std::vector<size_t>{targets[i]});
        EXPECT_EQ(list[i].control_qubits(), std::vector<size_t>{controls[i]});
        EXPECT_EQ(list[i].is_dagger(), daggers[i]);
    }
    // The first gate is the daggered one, yet its stored angle is +pi: the inverse sits in the
    // flag and not in the sign of the parameter.
    EXPECT_NEAR(list[0].parameters()[0], kPi, 1e-15);
    // The U4 gates carry a square root of X.
    const Eigen::MatrixXcd r = list[3].matrix(false);
    // matrix(false) leaves the control out and gives the 2x2 matrix. The square is compared
    // without phase freedom, because a phase on a controlled gate would be a relative phase
    // between the control's states.
    EXPECT_LT((r * r - Eigen::MatrixXcd(pauli('X'))).cwiseAbs().maxCoeff(), 1e-12);
    // One control: the U4 of X itself with that control.
    const std::vector<QGate> one = decompose_multi_controlled_gate(X(1).control(size_t(0)));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].gate_type(), GateType::U4);
    EXPECT_EQ(one[0].control_qubits(), std::vector<size_t>{0});
    EXPECT_LT((one[0].matrix(false) - Eigen::MatrixXcd(pauli('X'))).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(MultiControlledGate, EmptyAndPassThroughCases)
{
    // Controls on an identity change nothing, so an empty list is the correct product.
    EXPECT_TRUE(decompose_multi_controlled_gate(make_gate(GateType::I, {2}, {0, 1}, {}, false)).empty());
    EXPECT_TRUE(decompose_multi_controlled_gate(BARRIER({0, 1, 2})).empty());
    // A one-qubit gate without controls is its own replacement.
    const std::vector<QGate> alone = decompose_multi_controlled_gate(RX(1, 0.3));
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone[0].gate_type(), GateType::RX);
    // Daggered RX(t) gives the product of RX(-t).
    const QGate a = make_gate(GateType::RX, {2}, {0, 1}, {0.5}, true);
    const QGate b = make_gate(GateType::RX, {2}, {0, 1}, {-0.5}, false);
    // Both products are compared directly, so the two ways of writing the inverse must agree in
    // phase as well.
    EXPECT_LT((gates_unitary(decompose_multi_controlled_gate(a), 3) - gates_unitary(decompose_multi_controlled_gate(b), 3))
                  .cwiseAbs()
                  .maxCoeff(),
              1e-12);
}

TEST(MultiControlledGate, ProjectorsAreNotUnitary)
{
    // One case has a single target and the other has two, so the refusal is checked for 2x2 and
    // for 4x4 target matrices.
    EXPECT_THROW_MSG(decompose_multi_controlled_gate(make_gate(GateType::P0, {2}, {0, 1}, {}, false)),
                     std::runtime_error, "is not a unitary matrix");
    EXPECT_THROW_MSG(decompose_multi_controlled_gate(make_gate(GateType::P11, {2, 0}, {1}, {}, false)),
                     std::runtime_error, "is not a unitary matrix");
}

TEST(MultiControlledGate, BuildersNeedAControl)
{
    // A list of one qubit holds a target but no control, and an empty list lacks both. Each
    // builder puts its own name in the message.
    EXPECT_THROW_MSG(mc_unitary_circuit({3}, pauli('X'), false), std::invalid_argument,
                     "mc_unitary_circuit: expected a target and at least one control");
    EXPECT_THROW_MSG(mc_rx_circuit({}), std::invalid_argument,
                     "mc_rx_circuit: expected a target and at least one control");
}

TEST(MultiControlledGate, ControlledRootGate)
{
    std::mt19937_64 rng(42);
    // With k = 1 the root has to be u itself. Larger k multiplies the gate k times to get back to
    // u.
    for (int k : {1, 2, 4, 8}) {
        const Eigen::Matrix2cd u = zv_test::random_unitary(2, rng);
        const QGate g = controlled_root_gate(1, 0, u, k);
        EXPECT_EQ(g.control_qubits(), std::vector<size_t>{0});
        Eigen::MatrixXcd p = Eigen::MatrixXcd::Identity(2, 2);
        for (int i = 0; i < k; ++i)
            p = p * g.matrix(false);
        // No phase is factored out: the k-th power must give u with its phase, or the controlled
        // gate would be wrong.
        EXPECT_LT((p - Eigen::MatrixXcd(u)).cwiseAbs().maxCoeff(), 1e-12) << k;
    }
    // (Nearly) equal eigenvalues: V e^{0.4i} V^H with rounding, and a gap of 1e-12.
    for (double gap : {0.0, 1e-12}) {
        SCOPED_TRACE(gap);
        const Eigen::Matrix2cd V = zv_test::random_unitary(2, rng);
        const Eigen::Matrix2cd u =
            V * Eigen::Vector2cd(std::exp(cd(0, 0.4)), std::exp(cd(0, 0.4 + gap))).asDiagonal() * V.adjoint();
        const Eigen::MatrixXcd r = controlled_root_gate(1, 0, u, 4).matrix(false);
        EXPECT_LT((r * r * r * r - Eigen::MatrixXcd(u)).cwiseAbs().maxCoeff(), 1e-12);
        const QGate gate = unitary_to_U4(0, u).control(std::vector<size_t>{1, 2});
        EXPECT_LT((gates_unitary(decompose_multi_controlled_gate(gate), 3) - embed(gate.matrix(true), gate.qubits(), 3))
                      .cwiseAbs()
                      .maxCoeff(),
                  1e-12);
    }
}
