// Block fusion checked against a small dense state-vector reference that applies each
// gate's expanded matrix over its sorted qubits (qubit 0 the least significant bit).
#include "Core/QuantumCircuit/BlockFusion.hpp"
#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Core/QuantumCircuit/QProg.hpp"
#include "TestUtil.hpp"

#include <algorithm>
#include <map>
#include <numeric>

using namespace Zorvath;
using cd = std::complex<double>;
using GT = GateType;

namespace {

// state <- M on `qubits` (any order); M's bit j belongs to the j-th smallest qubit.
void apply_dense(Eigen::VectorXcd& state, const Eigen::MatrixXcd& m, std::vector<size_t> qubits)
{
    // Sorting the by-value copy lets bit b of a local index stand for the b-th smallest qubit, so
    // the caller may list qubits in any order.
    std::sort(qubits.begin(), qubits.end());
    const size_t k = qubits.size();
    size_t mask = 0;
    for (size_t q : qubits)
        mask |= size_t(1) << q;
    Eigen::VectorXcd local(Eigen::Index(1) << k);
    // Each base with all block bits clear stands for one group of 2^k amplitudes. With qubits {0,
    // 2} of three, mask is 5 and only bases 0 and 2 pass, so no group is multiplied twice.
    for (size_t base = 0; base < static_cast<size_t>(state.size()); ++base) {
        if (base & mask)
            continue;
        // Spreads the bits of local index j over the block's qubits. With qubits {0, 2} and base
        // 2, j = 2 sets qubit 2 and gives 2 | 4 = 6.
        auto index = [&](size_t j) {
            size_t idx = base;
            for (size_t b = 0; b < k; ++b)
                if ((j >> b) & 1U)
                    idx |= size_t(1) << qubits[b];
            return static_cast<Eigen::Index>(idx);
        };
        for (Eigen::Index j = 0; j < local.size(); ++j)
            local(j) = state(index(static_cast<size_t>(j)));
        // eval() finishes the product in a temporary before local, which is also its input, is
        // overwritten.
        local = (m * local).eval();
        for (Eigen::Index j = 0; j < local.size(); ++j)
            state(index(static_cast<size_t>(j))) = local(j);
    }
}

Eigen::VectorXcd run_dense(const std::vector<QGate>& gates, Eigen::VectorXcd state)
{
    // matrix(true) already has controls and dagger applied, so g.qubits() has to name the controls
    // as well as the targets for the sizes to match. Gates act in list order.
    for (const QGate& g : gates)
        apply_dense(state, g.matrix(true), g.qubits());
    return state;
}

std::vector<QGate> gates_of(const QProg& p)
{
    // Keeps only top-level gate nodes. Measurements and nested programs are passed over silently,
    // so a test that cares about them must look at operations() itself.
    std::vector<QGate> out;
    for (const QProgNode& node : p.operations())
        if (node.index() == 0)
            out.push_back(std::get<0>(node));
    return out;
}

// Random one- and two-qubit gates of every kind fusion meets, daggers and controls included.
QGate random_gate(size_t nqubits, std::mt19937_64& rng)
{
    // P0 must stay out of this table: a one-qubit block that is not unitary throws instead of
    // becoming a U4, as the Failures test checks.
    static const GT one[] = {GT::H, GT::X, GT::Y, GT::Z, GT::S, GT::T, GT::X1, GT::Y1, GT::Z1, GT::P,
                             GT::RX, GT::RY, GT::RZ, GT::RPHI, GT::U1, GT::U2, GT::U3, GT::U4, GT::I};
    static const GT two[] = {GT::CNOT, GT::CZ, GT::CU, GT::CP, GT::MS, GT::RXX, GT::RYY,
                             GT::RZZ, GT::RZX, GT::SWAP, GT::ISWAP, GT::SQISWAP};
    std::uniform_real_distribution<double> angle(-3.2, 3.2);
    std::vector<size_t> q(nqubits);
    // Taking q[0] and q[1] from a shuffled list gives two distinct qubits in random order without
    // redrawing.
    std::iota(q.begin(), q.end(), 0);
    std::shuffle(q.begin(), q.end(), rng);
    // Out of ten values, 0 gives a random 2x2 matrix, 1 a random 4x4, 2 to 4 a named one-qubit
    // gate (4 with a control) and 5 to 9 a named two-qubit gate. With a single qubit, 1 to 9 all
    // give an uncontrolled named gate.
    const int kind = static_cast<int>(rng() % 10);
    QGate g;
    if (kind == 0) {
        g = QGate(zv_test::random_unitary(2, rng), {q[0]});
    } else if (kind == 1 && nqubits > 1) {
        g = QGate(zv_test::random_unitary(4, rng), {q[0], q[1]});
    } else if (kind <= 4 || nqubits == 1) {
        const GT t = one[rng() % std::size(one)];
        std::vector<double> p(static_cast<size_t>(gate_type_param_count(t)));
        for (double& a : p)
            a = angle(rng);
        g = QGate(t, {q[0]}, p);
        // One control on one target keeps the gate at two qubits, the widest that
        // collect_nq_blocks accepts.
        if (kind == 4 && nqubits > 1)
            g.m_controls = {q[1]};
    } else {
        const GT t = two[rng() % std::size(two)];
        std::vector<double> p(static_cast<size_t>(gate_type_param_count(t)));
        for (double& a : p)
            a = angle(rng);
        g = QGate(t, {q[0], q[1]}, p);
    }
    g.set_dagger(rng() % 3 == 0);
    return g;
}

// Every gate in exactly one block, blocks narrow enough, and along every qubit the gates
// come out in program order.
void check_partition(const FusionBlocks& parts, const std::vector<QGate>& gates, int n)
{
    // A failed ASSERT leaves only this helper; check_fusion still goes on with its own
    // comparisons.
    ASSERT_EQ(parts.gates.size(), gates.size());
    std::vector<int> seen(gates.size(), 0);
    // Position of each gate when the blocks are read one after another, which is the order the
    // fused program applies them in.
    std::vector<size_t> emitted_at(gates.size());
    size_t pos = 0;
    ASSERT_EQ(parts.blocks.size(), parts.block_qubits.size());
    for (size_t b = 0; b < parts.blocks.size(); ++b) {
        std::vector<size_t> used;
        for (size_t g : parts.blocks[b]) {
            // Must come before seen[g] and gates[g], which would otherwise be read out of range on
            // a bad index.
            ASSERT_LT(g, gates.size());
            ++seen[g];
            emitted_at[g] = pos++;
            for (size_t q : gates[g].qubits())
                used.push_back(q);
        }
        std::sort(used.begin(), used.end());
        used.erase(std::unique(used.begin(), used.end()), used.end());
        std::vector<size_t> listed = parts.block_qubits[b];
        std::sort(listed.begin(), listed.end());
        // used has its duplicates removed but listed does not, so a qubit listed twice fails here
        // just like a missing or surplus one.
        EXPECT_EQ(listed, used) << "block " << b;
        // A two-qubit gate cannot be split, so with n = 1 a block may still span two qubits.
        EXPECT_LE(listed.size(), static_cast<size_t>(std::max(n, 2))) << "block " << b;
    }
    // A count of 0 means the gate was dropped, 2 or more that it was put in several places.
    for (size_t g = 0; g < gates.size(); ++g)
        EXPECT_EQ(seen[g], 1) << "gate " << g;
    std::map<size_t, size_t> last_on_qubit;
    for (size_t g = 0; g < gates.size(); ++g)
        for (size_t q : gates[g].qubits()) {
            // Comparing each gate with the previous one on the same qubit is enough, since the
            // order carries along the chain. Gates that share no qubit commute and may change
            // places freely.
            auto it = last_on_qubit.find(q);
            if (it != last_on_qubit.end()) {
                EXPECT_LT(emitted_at[it->second], emitted_at[g]) << "gates " << it->second << ", " << g;
            }
            last_on_qubit[q] = g;
        }
}

void check_fusion(const std::vector<QGate>& gates, size_t nqubits, int n, std::mt19937_64& rng)
{
    QProg prog;
    for (const QGate& g : gates)
        prog << g;
    check_partition(partition_nq_blocks(gates, n), gates, n);

    const QProg fused = prog.collect_nq_blocks(n);
    const std::vector<QGate> out = gates_of(fused);
    // Each block must yield exactly one gate. The partition is computed a second time here, so
    // this relies on equal input giving equal blocks.
    EXPECT_EQ(out.size(), partition_nq_blocks(gates, n).blocks.size());
    for (const QGate& g : out) {
        // Controls and daggers of the source gates must be multiplied into the fused matrix,
        // leaving none on the fused gate itself.
        EXPECT_TRUE(g.gate_type() == GT::U4 || g.gate_type() == GT::ORACLE);
        EXPECT_TRUE(g.control_qubits().empty());
        EXPECT_FALSE(g.is_dagger());
    }
    // Amplitudes are compared directly, with no allowance for a global phase, so fusion has to
    // keep the phase of each block too.
    const Eigen::VectorXcd psi = zv_test::random_state(static_cast<int>(nqubits), rng);
    const Eigen::VectorXcd want = run_dense(gates, psi);
    const Eigen::VectorXcd got = run_dense(out, psi);
    EXPECT_LT((want - got).cwiseAbs().maxCoeff(), 1e-12);
}

class FusionTable : public testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(FusionTable, SameStateAndEveryGateOnce)
{
    const auto [nqubits, n] = GetParam();
    for (int seed = 0; seed < 6; ++seed) {
        SCOPED_TRACE(seed);
        // The seed depends on the parameters, so each case is repeatable: 5 qubits, n = 4 and seed
        // 2 give 485 + 52 + 2 = 539.
        std::mt19937_64 rng(static_cast<std::uint64_t>(97 * nqubits + 13 * n + seed));
        std::vector<QGate> gates;
        const int count = 6 * nqubits + seed;
        for (int i = 0; i < count; ++i)
            gates.push_back(random_gate(static_cast<size_t>(nqubits), rng));
        check_fusion(gates, static_cast<size_t>(nqubits), n, rng);
    }
}

// Four qubit counts by three block sizes make twelve cases, named like q5_n4. Some have n above
// the qubit count, such as q1_n4.
INSTANTIATE_TEST_SUITE_P(QubitsAndBlockSizes, FusionTable,
                         testing::Combine(testing::Values(1, 2, 5, 10), testing::Values(1, 2, 4)),
                         [](const testing::TestParamInfo<std::tuple<int, int>>& info) {
                             return "q" + std::to_string(std::get<0>(info.param)) + "_n" +
                                    std::to_string(std::get<1>(info.param));
                         });

// Joining by the layer rule alone would let a block come before a block it depends on,
// and ordering the blocks would then drop gates.
TEST(BlockFusion, JoinThatWouldCloseACycleIsRefused)
{
    // Entries are in program order: a pair becomes a two-qubit gate, a single number a one-qubit
    // gate. The qubits run from 0 to 8, hence the 9 passed to check_fusion.
    const std::vector<std::vector<size_t>> lists = {{7, 8}, {0, 4}, {1, 0}, {3, 8}, {1, 6}, {8, 3}, {8, 7},
                                                    {1, 8}, {6},    {6},    {6},    {5, 7}, {2, 8}};
    std::mt19937_64 rng(5);
    std::vector<QGate> gates;
    // The angle grows with the position in the list, so the three RY on qubit 6 get 1.1, 1.2 and
    // 1.3. They commute with one another, so swapping them would not change the state; the dense
    // run below has no such gap.
    for (const auto& q : lists)
        gates.push_back(q.size() == 1 ? QGate(GT::RY, {q[0]}, {0.3 + 0.1 * static_cast<double>(gates.size())})
                                      : QGate(GT::CNOT, {q[0], q[1]}, {}));
    check_fusion(gates, 9, 4, rng);
    // The same shape with dense two-qubit unitaries, so every misplaced gate shows.
    std::vector<QGate> dense;
    // The matrix size follows the list: 2 for one qubit, 4 for a pair.
    for (const auto& q : lists)
        dense.push_back(QGate(zv_test::random_unitary(1 << q.size(), rng), q));
    check_fusion(dense, 9, 4, rng);
}

TEST(BlockFusion, DocumentedShapes)
{
    {   // Two CNOTs side by side share one block of four qubits.
        QProg p;
        p << CNOT(0, 1) << CNOT(2, 3);
        const auto out = gates_of(p.collect_nq_blocks(4));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].gate_type(), GT::ORACLE);
        EXPECT_EQ(out[0].target_qubits(), (std::vector<size_t>{0, 1, 2, 3}));
    }
    {   // A chain on one qubit becomes one U4; barriers and idle gates vanish.
        QProg p;
        p << H(2) << BARRIER({1, 2}) << RZ(2, 0.4) << QGate(GT::ECHO, {2}, {}) << QGate(GT::IDLE, {2}, {})
          << T(2);
        const auto out = gates_of(p.collect_nq_blocks(4));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].gate_type(), GT::U4);
        EXPECT_EQ(out[0].target_qubits(), (std::vector<size_t>{2}));
        // The gate applied first stands rightmost in the product.
        const Eigen::MatrixXcd want = T(2).matrix(true) * RZ(2, 0.4).matrix(true) * H(2).matrix(true);
        EXPECT_LT((out[0].matrix(true) - want).cwiseAbs().maxCoeff(), 1e-12);
    }
    {   // n = 1 still fuses a two-qubit gate, into an ORACLE of two qubits.
        QProg p;
        p << CNOT(3, 1) << H(1);
        const auto out = gates_of(p.collect_nq_blocks(1));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].gate_type(), GT::ORACLE);
        // Fused targets come out ascending even though the CNOT lists qubit 3 first.
        EXPECT_EQ(out[0].target_qubits(), (std::vector<size_t>{1, 3}));
    }
}

TEST(BlockFusion, MeasurementsFollowTheFusedGates)
{
    QProg p;
    // Qubit 0 is measured before H(0) here, yet its measurement is expected after the fused gate.
    // The two measurements keep their order relative to each other.
    p << QMeasure(0, CBit{9, 4}) << H(0) << CNOT(0, 1) << QMeasure(1, CBit{0, 2});
    QProg nested;
    nested << QMeasure(2, CBit{0, 7});
    p << nested;
    const QProg out = p.collect_nq_blocks(4);
    // One fused gate and two measurements: the measurement inside the nested program is not
    // carried over.
    ASSERT_EQ(out.operations().size(), 3u);
    EXPECT_EQ(out.operations()[0].index(), 0u);
    ASSERT_EQ(out.operations()[1].index(), 3u);
    EXPECT_EQ(std::get<3>(out.operations()[1]).qubit(), 0u);
    EXPECT_EQ(std::get<3>(out.operations()[1]).cbit().index, 4u);
    EXPECT_EQ(std::get<3>(out.operations()[1]).cbit().tag, 9u);
    EXPECT_EQ(std::get<3>(out.operations()[2]).qubit(), 1u);
    EXPECT_NE(out.name(), p.name());

    QProg only_measures;
    only_measures << QMeasure(3, CBit{0, 0});
    // With no gates to fuse there is no empty block in the result, just the measurement.
    const QProg m = only_measures.collect_nq_blocks(4);
    ASSERT_EQ(m.operations().size(), 1u);
    EXPECT_EQ(m.operations()[0].index(), 3u);
}

TEST(BlockFusion, Failures)
{
    const std::string wide = "QProg::collect_nq_blocks not support circuits with more than two qubits";
    // Three targets, one target with two controls, an 8x8 matrix and a gate without qubits: all
    // four get the same text, so it also covers zero qubits.
    for (const QGate& g : {QGate(GT::TOFFOLI, {0, 1, 2}, {}), QGate(GT::X, {2}, {0, 1}, {}),
                           QGate(Eigen::MatrixXcd::Identity(8, 8), {0, 1, 2}), QGate(GT::H, {}, {})}) {
        QProg p;
        p << H(0) << g;
        EXPECT_THROW_MSG(p.collect_nq_blocks(4), std::runtime_error, wide);
    }
    std::vector<cd> state(4);
    // Maps a qubit number to its bit position in the local state. H(5) below fails because 5 has
    // no entry.
    const std::unordered_map<int, int> pos{{0, 0}, {1, 1}};
    EXPECT_THROW_MSG(get_circuit_state(state, {}, {0, 1, 2}, pos), std::runtime_error,
                     "init_state.size() != std::pow(2, qubits.size())");
    EXPECT_THROW_MSG(get_circuit_state(state, {QGate(GT::TOFFOLI, {0, 1, 2}, {})}, {0, 1}, pos),
                     std::runtime_error, "get_circuit_state not support circuits with more than two qubits");
    EXPECT_THROW(get_circuit_state(state, {H(5)}, {0, 1}, pos), std::runtime_error); // no local position
    // A one-qubit block must be unitary to become a U4.
    QProg p;
    p << QGate(GT::P0, {0}, {});
    EXPECT_THROW_MSG(p.collect_nq_blocks(4), std::invalid_argument, "Non-unitary matrix for QOracle-gate.");
}

TEST(BlockFusion, CircuitStateWithUnsortedPositions)
{
    // Qubit 7 at position 0 and qubit 2 at position 1: the matrix's low bit is still qubit 2.
    std::mt19937_64 rng(11);
    const QGate g(zv_test::random_unitary(4, rng), {2, 7});
    const Eigen::VectorXcd psi = zv_test::random_state(2, rng);
    // get_circuit_state changes the vector in place, so psi stays untouched as the start for the
    // reference.
    std::vector<cd> state(psi.data(), psi.data() + psi.size());
    get_circuit_state(state, {g}, {7, 2}, {{7, 0}, {2, 1}});
    // Locally qubit 7 is bit 0 and qubit 2 bit 1, so g's low bit (qubit 2) moves to bit 1.
    Eigen::MatrixXcd swapped(4, 4);
    // Exchanges the two index bits: 1 and 2 change places, 0 and 3 stay. Rows and columns both
    // need it, as input and output use the same local order.
    const int perm[4] = {0, 2, 1, 3};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            swapped(perm[i], perm[j]) = g.matrix(true)(i, j);
    Eigen::VectorXcd want = psi;
    // The qubits here are local bit positions, no longer the numbers 7 and 2.
    apply_dense(want, swapped, {0, 1});
    for (size_t i = 0; i < 4; ++i)
        EXPECT_LT(std::abs(state[i] - want(static_cast<Eigen::Index>(i))), 1e-14);
}

} // namespace
