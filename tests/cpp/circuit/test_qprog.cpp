/*
 * Checks programs that nest gates, circuits, measurements and further programs, with branches and
 * loops among them. describe() turns a node tree into a short string, so the flattening tests can
 * compare whole structures built by sample_program(). Branch programs follow a fixed order:
 * create, add branches with distinct ids, finish. The last tests compare the used-qubit caches
 * with a list worked out by definition, from a handful of qubits up to thousands, and try the
 * largest possible index.
 */
#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Core/QuantumCircuit/QProg.hpp"
#include "TestUtil.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <tuple>
#include <string>

using namespace Zorvath;

namespace {

using Qs = std::vector<size_t>;

QMeasure measure(size_t q, size_t c) { return QMeasure(q, CBit{0, c}); }

CBitConditionExpression cond(std::vector<size_t> bits, std::uint64_t id)
{
    // The flag says whether the branch is unconditional. The id is chosen by the caller, because
    // branches are told apart by id and not by their bits.
    return CBitConditionExpression{std::move(bits), false, id};
}

// One line per node: "G<name><targets>[c<controls>][+]" for gates ('+' = dagger),
// "M<qubit>><cbit>", "K", "P<kind>{...}" for programs with their own nodes.
std::string describe(const std::vector<QProgNode>& nodes);

std::string describe(const QProgNode& node)
{
    std::string s;
    // The numbers are positions in the QProgNode variant, so reordering its alternatives means
    // changing these cases and the std::get indices with them.
    switch (node.index()) {
    case 0: {
        const QGate& g = std::get<0>(node);
        s = "G" + g.name();
        // Digits are joined without a separator, so the text is unambiguous only for qubits 0 to
        // 9.
        for (size_t q : g.m_targets)
            s += std::to_string(q);
        if (!g.m_controls.empty()) {
            s += "c";
            for (size_t q : g.m_controls)
                s += std::to_string(q);
        }
        if (g.is_dagger())
            s += "+";
        return s;
    }
    // Printing the item count alone lets the tests tell a circuit kept whole, "C1", from one
    // opened into its gates.
    case 1: return "C" + std::to_string(std::get<1>(node).items().size());
    case 2: return "K";
    case 3: {
        const QMeasure& m = std::get<3>(node);
        return "M" + std::to_string(m.qubit()) + ">" + std::to_string(m.cbit().index);
    }
    default: {
        const QProg& p = std::get<4>(node);
        // The kind is 0 for a branch program, 1 for a loop and 3 for a plain one.
        return "P" + std::to_string(p.kind()) + "{" + describe(p.operations()) + "}";
    }
    }
}

std::string describe(const std::vector<QProgNode>& nodes)
{
    std::string s;
    for (const QProgNode& n : nodes)
        s += (s.empty() ? "" : " ") + describe(n);
    return s;
}

std::string describe(const std::vector<QGate>& gates)
{
    std::vector<QProgNode> nodes(gates.begin(), gates.end());
    return describe(nodes);
}

// A plain program exercising every nesting form:
//   H(0); circuit [X(1), CNOT(1,2)] daggered; plain { circuit [H(3)] controlled by 0; M1>1 };
//   M0>0; qif { [M2>2? no] c0 -> {circuit [X(2)]}, c1 -> {Y(1)} }; qwhile c2 { {circuit [H(4)]} }
QProg sample_program()
{
    QCircuit c1;
    c1 << X(1) << CNOT(1, 2);
    QCircuit c2;
    c2 << H(3);
    // Added after H(3), because controls apply to items already present.
    c2.add_control({0});
    QProg inner;
    inner << c2 << measure(1, 1);

    QCircuit body0_c;
    body0_c << X(2);
    QProg body0(body0_c);
    QProg body1;
    body1 << Y(1);
    QProg qif = QProg::make_branch_program();
    qif.add_condition_branch(cond({0}, 10), body0);
    qif.add_condition_branch(cond({1}, 11), body1);
    qif.finished_branch();

    QCircuit loop_c;
    loop_c << H(4);
    QProg qwhile = QProg::make_loop_program(cond({2}, 12), QProg(loop_c));

    QProg p;
    // The order matters to the flattening test, which fetches the branch program as node 4 and the
    // loop as node 5.
    p << H(0) << c1.dagger() << inner << measure(0, 0) << qif << qwhile;
    return p;
}

} // namespace

TEST(QProg, UsedQubitsAreCachedIncrementally)
{
    QProg p;
    EXPECT_EQ(p.kind(), 3);
    EXPECT_TRUE(p.operations().empty());
    EXPECT_EQ(p.name().rfind("QProg_", 0), 0u);
    EXPECT_TRUE(p.qubits().empty());
    p << H(2) << CNOT(2, 0);
    EXPECT_EQ(p.qubits(), (Qs{2, 0}));
    // qubits_num() is the highest index plus one, so qubits 2 and 0 give 3.
    EXPECT_EQ(p.qubits_num(), 3u);
    // m_scanned is the number of operations the cache has read; a later query goes on from there.
    EXPECT_EQ(p.m_used_qubits.m_scanned, 2u);

    KarusOperation k{{6}, {}};
    QProg nested;
    nested << measure(5, 0);
    p << k << nested << X(2).control(Qs{1});
    // The three new operations add 6, then 5 from the nested program, then control 1; qubit 2 is
    // known already.
    EXPECT_EQ(p.qubits(), (Qs{2, 0, 6, 5, 1}));
    EXPECT_EQ(p.qubits_num(), 7u);
    // Top-level operations are counted, so the nested program adds one: 2 + 3 = 5.
    EXPECT_EQ(p.m_used_qubits.m_scanned, 5u);

    QProg copy(p);
    EXPECT_EQ(copy.name(), p.name());
    p.clear();
    EXPECT_TRUE(p.qubits().empty());
    EXPECT_EQ(p.qubits_num(), 0u);
    // The copy holds its own operations, which clearing p does not touch.
    EXPECT_EQ(copy.operations().size(), 5u);

    QCircuit c;
    c << H(1) << CNOT(4, 1);
    QProg from(c);
    EXPECT_EQ(from.qubits(), (Qs{1, 4}));
    EXPECT_EQ(from.qubits_num(), 5u);
}

TEST(QProg, ControlFlowFlagPropagatesFromNestedPrograms)
{
    QProg p;
    QProg plain;
    plain << H(0);
    p << plain;
    EXPECT_FALSE(p.m_has_control_flow);
    // A plain nested program leaves the flag unset; a loop sets it on the program that receives
    // it.
    p << QProg::make_loop_program(cond({0}, 1), plain);
    EXPECT_TRUE(p.m_has_control_flow);

    QProg loop = QProg::make_loop_program(cond({3}, 4), plain);
    EXPECT_EQ(loop.kind(), 1);
    ASSERT_TRUE(loop.m_while_condition.has_value());
    EXPECT_EQ(loop.m_while_condition->cbits, Qs{3});
    ASSERT_EQ(loop.operations().size(), 1u);
    // The loop body is stored as one nested program, alternative 4, and not spread into its single
    // gate.
    EXPECT_EQ(loop.operations()[0].index(), 4u);
}

TEST(QProg, BranchProgramBuildsInOrder)
{
    QProg b = QProg::make_branch_program();
    EXPECT_EQ(b.kind(), 0);
    EXPECT_TRUE(b.m_has_control_flow);
    QProg body;
    body << X(1);
    b.add_condition_branch(cond({0}, 7), body);
    // An unconditional branch carries no classical bits but still needs an id of its own.
    b.add_condition_branch(CBitConditionExpression{{}, true, 8}, body);
    ASSERT_EQ(b.branch_exps().size(), 2u);
    EXPECT_EQ(b.branch_exps()[0].id, 7u);
    EXPECT_TRUE(b.branch_exps()[1].unconditional);
    EXPECT_EQ(describe(b.operations()), "P3{GX1} P3{GX1}");
    // The copy stored in the branch is marked as having control flow; the caller's body keeps its
    // flag unset.
    EXPECT_TRUE(std::get<QProg>(b.operations()[0]).m_has_control_flow);
    EXPECT_FALSE(body.m_has_control_flow);
    EXPECT_EQ(b.qubits(), Qs{1});
    b.finished_branch();
    // Finishing a second time is allowed. The set of used ids is dropped on finishing, as it
    // serves only to refuse repeats while branches are being added.
    b.finished_branch();
    EXPECT_FALSE(b.m_branch_info->used_ids.has_value());
}

struct BranchError {
    // Becomes part of the test name, so it must be unique and free of spaces and dashes.
    std::string name;
    // Wrapped in a function so that the throwing call runs inside the test body and not while the
    // parameters are being built.
    std::function<void()> call;
    std::string message;
};

class BranchErrors : public ::testing::TestWithParam<BranchError> {};

TEST_P(BranchErrors, RefusedWithMessage)
{
    EXPECT_THROW_MSG(GetParam().call(), std::runtime_error, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Api, BranchErrors,
    ::testing::Values(
        BranchError{"AddOnPlain", [] { QProg().add_condition_branch(cond({0}, 1), QProg()); },
                    "The prog is not branch qprog, shouldn't add_condition_branch"},
        BranchError{"FinishPlain", [] { QProg().finished_branch(); },
                    "The prog is not branch qprog, shouldn't finished_branch()"},
        BranchError{"ExpsOnPlain", [] { QProg().branch_exps(); },
                    "The prog is not branch qprog. Shouldn't use branch_exps()"},
        BranchError{"ExpsOnLoop", [] { QProg::make_loop_program(cond({0}, 1), QProg()).branch_exps(); },
                    "The prog is not branch qprog. Shouldn't use branch_exps()"},
        BranchError{"SameId",
                    [] {
                        QProg b = QProg::make_branch_program();
                        b.add_condition_branch(cond({0}, 3), QProg());
                        // The bits differ but the id is 3 again, and the id decides.
                        b.add_condition_branch(cond({1}, 3), QProg());
                    },
                    "Shouldn't use same CBitConditionExpression"},
        BranchError{"AfterFinished",
                    [] {
                        QProg b = QProg::make_branch_program();
                        // Finishing without a single branch is accepted; it is the later addition
                        // that throws.
                        b.finished_branch();
                        b.add_condition_branch(cond({0}, 1), QProg());
                    },
                    "The branch qprog is finished, shouldn't add_condition_branch"}),
    [](const auto& info) { return info.param.name; });

TEST(QProg, RefusedBranchesAddNothing)
{
    QProg b = QProg::make_branch_program();
    b.add_condition_branch(cond({0}, 3), QProg());
    EXPECT_THROW(b.add_condition_branch(cond({1}, 3), QProg()), std::runtime_error);
    // Condition i belongs to body i, so a refused call must leave both lists at their old length.
    EXPECT_EQ(b.branch_exps().size(), 1u);
    EXPECT_EQ(b.operations().size(), 1u);
    b.finished_branch();
    EXPECT_THROW(b.add_condition_branch(cond({1}, 4), QProg()), std::runtime_error);
    EXPECT_EQ(b.branch_exps().size(), 1u);
    EXPECT_EQ(b.operations().size(), 1u);
}

TEST(QProg, FlattenFamily)
{
    const QProg p = sample_program();
    // The flat forms have circuits inside branch and loop bodies opened; the kept forms below
    // still show them as C1.
    const std::string qif_flat = "P0{P3{GX2} P3{GY1}}";
    const std::string loop_flat = "P1{P3{GH4}}";
    const std::string qif_kept = "P0{P3{C1} P3{GY1}}";
    const std::string loop_kept = "P1{P3{C1}}";

    EXPECT_EQ(describe(p.flatten()),
              "GH0 GCNOT12+ GX1+ GH3c0 M1>1 M0>0 " + qif_flat + " " + loop_flat);
    // Circuits and plain nested programs are spread out here, while branch and loop bodies stay as
    // they were built.
    EXPECT_EQ(describe(p.expanded_operations()),
              "GH0 GCNOT12+ GX1+ GH3c0 M1>1 M0>0 " + qif_kept + " " + loop_kept);
    // Lists the program's own measurements; M1>1 sits in the nested program and is left out.
    EXPECT_EQ(describe(p.measure_operations()), "M0>0");
    // Gates are gathered from branch and loop bodies as well, whatever their conditions.
    EXPECT_EQ(describe(p.gate_operations(false)), "GH0 GCNOT12+ GX1+ GH3c0 GX2 GY1 GH4");
    // Controls count towards the two qubits, so H(3) controlled by 0 is kept.
    EXPECT_EQ(describe(p.gate_operations(true)), "GCNOT12+ GH3c0");

    const QProg flat = p.flattened();
    // Flattening a plain program gives it a new name, whereas the branch program below keeps its
    // own.
    EXPECT_NE(flat.name(), p.name());
    EXPECT_EQ(flat.kind(), 3);
    EXPECT_TRUE(flat.m_has_control_flow);
    EXPECT_EQ(describe(flat.operations()), describe(p.flatten()));

    // A branch program keeps its identity and conditions; its bodies are flattened.
    const QProg& qif = std::get<QProg>(p.operations()[4]);
    const QProg qf = qif.flattened();
    EXPECT_EQ(qf.name(), qif.name());
    EXPECT_EQ(qf.kind(), 0);
    ASSERT_EQ(qf.branch_exps().size(), 2u);
    EXPECT_EQ(qf.branch_exps()[1].id, 11u);
    // operations() yields the bodies without their wrapper, so "P0{...}" is put back before
    // comparing.
    EXPECT_EQ("P0{" + describe(qf.operations()) + "}", qif_flat);
    EXPECT_EQ(describe(qif.expanded_operations()), "P3{C1} P3{GY1}");
    EXPECT_EQ(QProg(qf).qubits(), (Qs{2, 1}));

    const QProg& loop = std::get<QProg>(p.operations()[5]);
    const QProg lf = loop.flattened();
    EXPECT_EQ(lf.kind(), 1);
    ASSERT_TRUE(lf.m_while_condition.has_value());
    EXPECT_EQ(lf.m_while_condition->id, 12u);

    // Every gate of every body, no measurement.
    const QCircuit c = p.to_circuit();
    EXPECT_EQ(describe(c.gate_operations(false)), "GH0 GCNOT12+ GX1+ GH3c0 GX2 GY1 GH4");
    EXPECT_NE(c.name(), QCircuit().name());
}

TEST(QProg, FlattenedNeedsProgramBodies)
{
    QProg b = QProg::make_branch_program();
    // Written straight into m_operations, because add_condition_branch() takes programs and could
    // not place a bare gate there. flattened() reads each body of a branch as a program, so the
    // variant access throws.
    b.m_operations.emplace_back(H(0));
    EXPECT_THROW(b.flattened(), std::bad_variant_access);
}

TEST(QProg, AppendByNodeDispatchesOnAlternative)
{
    QProg p;
    const QProg src = sample_program();
    // Appending by node must do the same bookkeeping as appending the concrete type; storing the
    // node alone would leave the control-flow flag unset.
    for (const QProgNode& n : src.operations())
        p << n;
    EXPECT_EQ(describe(p.operations()), describe(src.operations()));
    EXPECT_TRUE(p.m_has_control_flow);
}

TEST(QProg, AppendingToItselfCopiesFirst)
{
    QProg p;
    p << H(0) << CNOT(0, 1);
    for (int i = 0; i < 8; ++i) {
        QProg q(p); // a copy has no spare room, so the append reallocates
        q << q;
        p = q;
    }
    // Each round appends the program to itself and doubles its gates: 2 gates times 2^8 is 512,
    // which is 2u << 8.
    EXPECT_EQ(p.gate_operations(false).size(), 2u << 8);
    EXPECT_EQ(p.qubits(), (Qs{0, 1}));

    QCircuit c;
    c << H(0);
    // Evaluated left to right: the first append makes two gates, and the second appends those two
    // again, giving four.
    c << c << c;
    EXPECT_EQ(c.gate_operations(false).size(), 4u);
}

namespace {

// Used qubits by definition: each qubit once, in order of first use.
Qs first_uses(const std::vector<Qs>& lists)
{
    Qs out;
    std::set<size_t> seen;
    for (const Qs& list : lists)
        for (size_t q : list)
            if (seen.insert(q).second)
                out.push_back(q);
    return out;
}

// Gate qubit lists with repeats across gates: a seeded shuffle of 0..width-1 cut into gates of
// `per_gate` qubits, then the same qubits again in another order.
std::vector<Qs> gate_lists(size_t width, size_t per_gate, unsigned seed)
{
    Qs all(width);
    for (size_t q = 0; q < width; ++q)
        all[q] = 3 * q + 1; // sparse indices
    std::mt19937 rng(seed);
    std::vector<Qs> out;
    for (int pass = 0; pass < 2; ++pass) {
        // The order std::shuffle produces may differ between standard libraries, so expectations
        // are computed from these lists and not written out.
        std::shuffle(all.begin(), all.end(), rng);
        // The last gate may be shorter: width 300 in sevens gives 42 full gates and one of 6.
        for (size_t i = 0; i < width; i += per_gate)
            out.emplace_back(all.begin() + i, all.begin() + std::min(width, i + per_gate));
    }
    return out;
}

} // namespace

// The used-qubit caches of programs and circuits, small and large (the large ones are counted
// with a lookup set), read once at the end and after every gate.
class UsedQubitCount : public ::testing::TestWithParam<std::tuple<size_t, size_t>> {};

TEST_P(UsedQubitCount, FirstUseOrderAndHighestIndexPlusOne)
{
    const auto [width, per_gate] = GetParam();
    const std::vector<Qs> lists = gate_lists(width, per_gate, unsigned(width + per_gate));
    const Qs expected = first_uses(lists);
    // The highest index is 3 * (width - 1) + 1, and the count is one more: width 5 reaches index
    // 13 and count 14.
    const size_t count = 3 * (width - 1) + 2;

    QProg once, stepwise;
    QCircuit circuit;
    std::vector<Qs> so_far;
    for (const Qs& list : lists) {
        // BARRIER accepts a list of any length used here, from a single qubit to 5000.
        once << BARRIER(list);
        circuit << BARRIER(list);
        stepwise << BARRIER(list);
        so_far.push_back(list);
        // n & (n - 1) is 0 just for powers of two. 10000 gates thus give 14 checks, which limits
        // the cost of rebuilding the reference while the cache still has to resume from a partly
        // read state.
        if ((so_far.size() & (so_far.size() - 1)) == 0) // after gates 1, 2, 4, 8, ...
            ASSERT_EQ(stepwise.qubits(), first_uses(so_far));
    }
    // First read of this program, so its cache takes in the whole list at once.
    EXPECT_EQ(once.qubits(), expected);
    EXPECT_EQ(once.qubits_num(), count);
    EXPECT_EQ(stepwise.qubits_num(), count);
    EXPECT_EQ(circuit.qubits(), expected);
    // Nested: the program holding the circuit and a program holding the program.
    QProg outer;
    // Both parts use the same qubits, so the second must add nothing and the order comes from the
    // circuit.
    outer << circuit << once;
    EXPECT_EQ(outer.qubits(), expected);
    EXPECT_EQ(outer.qubits_num(), count);
}

INSTANTIATE_TEST_SUITE_P(Widths, UsedQubitCount,
                         ::testing::Values(std::make_tuple(5, 2), std::make_tuple(40, 40), std::make_tuple(300, 7),
                                           std::make_tuple(5000, 5000), std::make_tuple(5000, 1)));

TEST(UsedQubitCount, LargestIndexSaturatesTheCountInsteadOfWrapping)
{
    const size_t top = std::numeric_limits<size_t>::max();
    QProg highest;
    highest << H(top - 1);
    // top - 1 plus one still fits, so this is the largest count that is exact.
    EXPECT_EQ(highest.qubits_num(), top);
    QProg last;
    last << H(0) << H(top);
    EXPECT_EQ(last.qubits(), (Qs{0, top}));
    EXPECT_EQ(last.qubits_num(), top); // 2^64 does not fit; never 0
    QCircuit circuit;
    circuit << BARRIER({2, top});
    EXPECT_EQ(circuit.qubits(), (Qs{2, top}));
    // The circuit's cached size is capped in the same way as the program's count.
    EXPECT_EQ(circuit.m_used_qubits.m_size, top);
}
