// Multi-controlled synthesis against dense controlled-U references, ancillas dirty.
#include <gtest/gtest.h>

#include <random>

#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Transpiler/MultiControlledSynthesis.hpp"
#include "transpiler/RoutingTestUtil.hpp"
#include "transpiler/TranspilerTestUtil.hpp"

using namespace Zorvath;
using namespace zv_tr_test;
using zv_routing_test::unitary_of;

namespace {

// Identity except where every control bit is 1; there u acts on the target bit.
Eigen::MatrixXcd controlled_reference(const Eigen::Matrix2cd& u, const std::vector<size_t>& controls, size_t target,
                                      size_t n)
{
    const size_t dim = size_t(1) << n;
    size_t mask = 0;
    // Qubit q is bit q of the basis index, so controls {2, 0} give the mask 101 in binary, which
    // is 5.
    for (size_t c : controls)
        mask |= size_t(1) << c;
    Eigen::MatrixXcd m = Eigen::MatrixXcd::Zero(dim, dim);
    for (size_t x = 0; x < dim; ++x) {
        // A single control bit at 0 is enough to leave the state alone, so its column holds just
        // the diagonal 1.
        if ((x & mask) != mask) {
            m(x, x) = 1;
            continue;
        }
        const size_t b = (x >> target) & 1;
        // Columns are input states and rows are output states, so b picks the column of u and o
        // its row. With controls {2, 0}, target 1 and x = 5, b is 0 and y takes the values 5 and
        // 7: m(5, 5) = u(0, 0) and m(7, 5) = u(1, 0).
        for (size_t o = 0; o < 2; ++o) {
            const size_t y = (x & ~(size_t(1) << target)) | (o << target);
            m(y, x) += u(o, b);
        }
    }
    return m;
}

Eigen::Matrix2cd mat_x()
{
    Eigen::Matrix2cd m;
    m << 0, 1, 1, 0;
    return m;
}

// Takes the uncontrolled rotation from the library's own gate implementation, so the reference
// shares its sign and angle convention. The control list stays empty because controlled_reference
// adds the controls itself.
Eigen::Matrix2cd rot(GateType type, double a)
{
    return gate_implementation().implement(type, {0}, {}, {a}).matrix(true);
}

bool only_small(const std::vector<QGate>& gates) { return max_gate_width(gates) <= 2; }

} // namespace

TEST(MultiControlledSynthesis, FixedConstructionsAreExactWithTheirGateCounts)
{
    // The arguments are control, control, target, as the reference with controls {2, 0} shows. The
    // size is pinned beside the unitary because a longer sequence could be just as exact.
    const auto tof = toffoli_sequence(2, 0, 1);
    EXPECT_EQ(tof.size(), 15u);
    EXPECT_LT(phase_distance(unitary_of(tof, 3), controlled_reference(mat_x(), {2, 0}, 1, 3)), 1e-12);

    // The target comes last in the list: controls 3, 1 and 0 act on qubit 2. Of the 31 gates, 14
    // count as width 2.
    const auto c3x = decompose_c3x({3, 1, 0, 2}).gate_operations(false);
    EXPECT_EQ(c3x.size(), 31u);
    EXPECT_EQ(count_width(c3x, 2), 14u);
    EXPECT_LT(phase_distance(unitary_of(c3x, 4), controlled_reference(mat_x(), {3, 1, 0}, 2, 4)), 1e-12);

    // Four controls borrow two ancillas, here 5 and 6, and give 20 * 4 - 12 = 68 gates, the
    // formula the next test uses.
    EXPECT_EQ(decompose_mcx_vchain(4, {0, 1, 2, 3}, {5, 6}, 4).gate_operations(false).size(), 68u);
    // The announced count has to fit the lists: here three controls are announced and two given,
    // and on the next line four controls get one ancilla where they need two.
    EXPECT_THROW_MSG(decompose_mcx_vchain(3, {0, 1}, {}, 4), std::runtime_error, "Decompose error!!!!!!!!");
    EXPECT_THROW_MSG(decompose_mcx_vchain(4, {0, 1, 2, 3}, {5}, 4), std::runtime_error, "Decompose error!!!!!!!!");
    EXPECT_THROW_MSG(decompose_multi_controlled_rotation(RZ(0, 0.1), 3, {1, 2}, 0), std::runtime_error,
                     "Decompose error!!!!!!!!");
}

// The v-chain must act as X on the target for every state of the borrowed qubits and leave
// them as they were: the reference is the whole unitary with the ancillas as spectators.
TEST(MultiControlledSynthesis, VChainWithDirtyAncillasIsExact)
{
    for (int k = 1; k <= 5; ++k) {
        SCOPED_TRACE(k);
        std::vector<size_t> controls, ancillas;
        for (int i = 0; i < k; ++i)
            controls.push_back(size_t(k - 1 - i)); // descending, to catch order mix-ups
        const size_t target = size_t(k);
        // k controls borrow k - 2 qubits, so none for k = 1 or 2. With k = 5 the controls are 4
        // down to 0, the target is 5 and the ancillas are 6, 7 and 8, so n is 9 and the matrices
        // have 512 rows.
        for (int i = 0; i + 2 < k; ++i)
            ancillas.push_back(size_t(k + 1 + i));
        const size_t n = size_t(k) + 1 + ancillas.size();
        const auto gates = decompose_mcx_vchain(k, controls, ancillas, target).gate_operations(false);
        // The closed form is checked from four controls on: 68 gates for k = 4 and 88 for k = 5.
        if (k >= 4) {
            EXPECT_EQ(gates.size(), size_t(20 * k - 12));
        }
        EXPECT_TRUE(only_small(gates));
        EXPECT_LT(phase_distance(unitary_of(gates, n), controlled_reference(mat_x(), controls, target, n)), 1e-10);
    }
}

struct RotationCase {
    GateType type;
    int controls;
    bool dagger;
};

class MultiControlledRotation : public ::testing::TestWithParam<RotationCase> { };

TEST_P(MultiControlledRotation, MatchesControlledRotation)
{
    const RotationCase c = GetParam();
    const double theta = 0.7312;
    const size_t n = size_t(c.controls) + 1;
    std::vector<size_t> C;
    // Gives the controls 1 to c.controls and leaves qubit 0 for the target; i + 1 stays below n,
    // so the modulo changes no value.
    for (int i = 0; i < c.controls; ++i)
        C.push_back(size_t(i + 1) % n);
    const size_t t = 0;
    QGate carrier = gate_implementation().implement(c.type, {t}, C, {theta});
    auto list = decompose_multi_controlled_rotation(carrier, c.controls, C, t);
    EXPECT_TRUE(only_small(list));
    // Callers apply the dagger themselves: the list is always the rotation by +theta.
    EXPECT_LT(phase_distance(unitary_of(list, n), controlled_reference(rot(c.type, theta), C, t, n)), 1e-10);
    // The size is pinned for two controls, where RZ gives 8 gates. ListShapes below expects the
    // same block of 8 at the front of a phase with two controls.
    if (c.controls == 2) {
        EXPECT_EQ(list.size(), c.type == GateType::RX ? 10u : 8u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MultiControlledRotation,
                         ::testing::Values(RotationCase {GateType::RZ, 1, false}, RotationCase {GateType::RZ, 2, false},
                                           RotationCase {GateType::RY, 3, false}, RotationCase {GateType::RX, 4, false},
                                           RotationCase {GateType::RY, 5, false}, RotationCase {GateType::RX, 6, false},
                                           RotationCase {GateType::RZ, 7, false}));

class MultiControlledGates : public ::testing::TestWithParam<std::tuple<int, bool>> { };

TEST_P(MultiControlledGates, PhaseXAndGeneralOneQubitMatchReferences)
{
    const int m = std::get<0>(GetParam());
    const bool dagger = std::get<1>(GetParam());
    const size_t n = size_t(m) + 1;
    std::vector<size_t> C;
    for (int i = 0; i < m; ++i)
        C.push_back(size_t(m - i)); // target 0, controls descending
    const size_t t = 0;
    // The seed depends on m alone, so the plain and the dagger run for one m use the same random
    // matrix.
    std::mt19937_64 rng(1234 + size_t(m));

    const double lambda = 1.234;
    QGate pc = P(t, lambda).control(C);
    // The angle stays +lambda and just the flag changes, so the decomposition has to read the flag
    // to meet the adjoint reference.
    pc.set_dagger(dagger);
    const auto phase = decompose_multi_controlled_phase(pc, C, t);
    Eigen::Matrix2cd pm = P(0, lambda).matrix(true);
    // Eigen evaluates adjoint() lazily; without eval() the assignment would read entries of pm
    // that it has already overwritten.
    if (dagger)
        pm = pm.adjoint().eval();
    EXPECT_TRUE(only_small(phase));
    EXPECT_LT(phase_distance(unitary_of(phase, n), controlled_reference(pm, C, t, n)), 1e-10);

    // With one control this gate is a CNOT and already two qubits wide, so the check starts at
    // two. X is its own adjoint, so one reference serves both dagger values.
    if (m >= 2) {
        QGate xc = X(t).control(C);
        xc.set_dagger(dagger);
        const auto xs = decompose_multi_controlled_x(xc, C, t);
        EXPECT_TRUE(only_small(xs));
        EXPECT_LT(phase_distance(unitary_of(xs, n), controlled_reference(mat_x(), C, t, n)), 1e-10);
    }

    // Under controls the overall phase of u matters: it reaches just the states whose controls are
    // all 1, so a decomposition that drops it misses the reference.
    const Eigen::Matrix2cd u = zv_test::random_unitary(2, rng);
    QGate uc = unitary_to_U4(t, u).control(C);
    uc.set_dagger(dagger);
    const auto us = decompose_multi_controlled_one_qubit(uc, C, t);
    EXPECT_TRUE(only_small(us));
    // adjoint() returns an expression type, and the explicit conversion gives both branches of the
    // conditional one common type.
    const Eigen::Matrix2cd ue = dagger ? Eigen::Matrix2cd(u.adjoint()) : u;
    EXPECT_LT(phase_distance(unitary_of(us, n), controlled_reference(ue, C, t, n)), 1e-10);
}

INSTANTIATE_TEST_SUITE_P(Cases, MultiControlledGates,
                         ::testing::Combine(::testing::Values(1, 2, 3, 4, 5), ::testing::Bool()));

TEST(MultiControlledSynthesis, ListShapes)
{
    // Two controls on a phase: the 8-gate rotation block, a singly controlled RZ, a P.
    const auto phase = decompose_multi_controlled_phase(P(2, 0.8).control({0, 1}), {0, 1}, 2);
    // P(0.8) is RZ(0.8) times the phase 0.4, and under two controls that phase becomes P(0.4) on
    // qubit 1 controlled by qubit 0. Split the same way, it leaves a controlled RZ(0.4) and a
    // P(0.2) on qubit 0, the last two entries. The size is asserted because the next lines index
    // entries 8 and 9.
    ASSERT_EQ(phase.size(), 10u);
    EXPECT_EQ(phase[8].gate_type(), GateType::RZ);
    EXPECT_EQ(phase[8].m_controls, std::vector<size_t> {0});
    EXPECT_EQ(phase[8].m_targets, std::vector<size_t> {1});
    EXPECT_DOUBLE_EQ(phase[8].m_parameters[0], 0.4);
    EXPECT_EQ(phase[9].gate_type(), GateType::P);
    EXPECT_EQ(phase[9].m_targets, std::vector<size_t> {0});
    EXPECT_DOUBLE_EQ(phase[9].m_parameters[0], 0.2);

    // One control: the carrier itself, controls and dagger flag kept.
    const QGate one = RY(3, 0.5).control(1).dagger();
    const auto same = decompose_multi_controlled_rotation(one, 1, {1}, 3);
    ASSERT_EQ(same.size(), 1u);
    EXPECT_TRUE(same[0].is_dagger());
    EXPECT_EQ(same[0].m_controls, std::vector<size_t> {1});

    // The identity needs no gate.
    Eigen::Matrix2cd id = Eigen::Matrix2cd::Identity();
    EXPECT_TRUE(decompose_multi_controlled_one_qubit(unitary_to_U4(0, id).control({1, 2}), {1, 2}, 0).empty());

    // A control equal to the target fails in the single-control step.
    EXPECT_THROW_MSG(decompose_multi_controlled_phase(P(1, 0.3), {1}, 1), std::runtime_error, "Control error!!!!");
}
