// The equivalence library: rule ranking, the chain search and its failures, duplicate-step
// removal, step application, and the frame-phase rewriting of decompose_to_RPhi.
#include "test_basis_util.hpp"

using namespace zv_basis_test;

namespace {

using GT = GateType;
namespace CG = ControlledGateType;

// Runs the raw chain search for one source and returns the source type of each step in chain
// order. Repeated steps stay in, unlike in a translation table entry, so a test can compare the
// two. A search that returns false records a test failure but does not stop the caller.
std::vector<GateType> chain_sources(GateType source, const std::vector<GateType>& targets)
{
    std::vector<ConversionStep> chain;
    EquivalenceLibrary::VisitingMap visiting;
    const GateTypeSet t(targets.begin(), targets.end());
    EXPECT_TRUE(EquivalenceLibrary::instance().search_conversion(GateTypeSet{source}, t, visiting, chain));
    std::vector<GateType> sources;
    for (const ConversionStep& s : chain)
        sources.push_back(s.source);
    return sources;
}

// Applies a table entry step by step; checks the result lies in the targets and keeps the
// unitary of the gate.
void expect_entry_translates(const TranslationTable& table, const QGate& gate, const std::vector<GateType>& targets,
                             size_t n)
{
    // The list grows as the steps run: each step takes the whole output of the step before it, so
    // the entry has to be applied in its stored order.
    std::vector<QGate> gates{gate};
    // at() throws when the gate type has no entry, so a gate that is already a target cannot be
    // passed here.
    for (const StepFunction& step : table.at(gate.m_type))
        gates = step(gates);
    for (const QGate& g : gates)
        EXPECT_NE(std::find(targets.begin(), targets.end(), g.m_type), targets.end())
            << translation_gate_name(g.m_type);
    EXPECT_LT(phase_distance(gates_unitary(gates, n), gates_unitary({gate}, n)), 1e-9);
}

TEST(EquivalenceLibrary, InstanceIsOneObject)
{
    EXPECT_EQ(&EquivalenceLibrary::instance(), &EquivalenceLibrary::instance());
}

// All three products of the CZ rule are targets, while neither CP nor U3 of the other CNOT rule
// is. The entry therefore needs one step and no further search.
TEST(EquivalenceLibrary, CnotPrefersTheCzRule)
{
    const std::vector<GateType> targets = {GT::CZ, GT::RZ, GT::X1};
    const TranslationTable table = EquivalenceLibrary::instance().translation_table({GT::CNOT}, targets);
    ASSERT_EQ(table.at(GT::CNOT).size(), 1u);
    const std::vector<QGate> out = table.at(GT::CNOT)[0]({CNOT(2, 0)});
    // Pins the expansion itself: a longer list of the same target types would still pass the
    // unitary check below.
    EXPECT_EQ(out.size(), 7u);
    expect_entry_translates(table, CNOT(2, 0), targets, 3);
}

// A step converts just the gates present when it runs. If the CNOT step came before the CP step,
// the CNOTs made from CP would be left over.
TEST(EquivalenceLibrary, StepsFollowTheirProducers)
{
    const std::vector<GateType> targets = {GT::CZ, GT::RZ, GT::X1};
    const std::vector<GateType> cp = chain_sources(GT::CP, targets);
    ASSERT_EQ(cp.size(), 3u);
    EXPECT_EQ(cp[0], GT::CP);
    // CNOT and P come from the same rule and do not depend on each other, so the tail is compared
    // as a set and either order passes.
    EXPECT_EQ(GateTypeSet(cp.begin() + 1, cp.end()), (GateTypeSet{GT::CNOT, GT::P}));
    const TranslationTable table = EquivalenceLibrary::instance().translation_table({GT::CP}, targets);
    // Three different sources mean there is nothing to remove, so the entry is as long as the raw
    // chain.
    EXPECT_EQ(table.at(GT::CP).size(), 3u);
    expect_entry_translates(table, gate_implementation().implement(GT::CP, {1, 0}, {}, {0.7}), targets, 2);

    // Neither RZ nor X1 comes straight from U4 here: the chain passes through U3, whose own step
    // must run second.
    EXPECT_EQ(chain_sources(GT::U4, {GT::RZ, GT::X1}), (std::vector<GateType>{GT::U4, GT::U3}));
}

TEST(EquivalenceLibrary, DuplicateStepsKeepTheLast)
{
    // CU3 -> {CNOT, U1, U3}: U1 -> U3 brings a U3 step, and U3 itself needs the same step.
    const std::vector<GateType> targets = {GT::CZ, GT::RZ, GT::X1};
    const std::vector<GateType> chain = chain_sources(CG::CU3, targets);
    // The raw chain keeps both U3 steps. In an order such as CU3, U3, U1, U3 the first can be
    // dropped, since the last one converts those gates too. Keeping the first instead would leave
    // the U3 gates made by the U1 step.
    EXPECT_EQ(std::count(chain.begin(), chain.end(), GT::U3), 2);
    const TranslationTable table = EquivalenceLibrary::instance().translation_table({CG::CU3}, targets);
    EXPECT_EQ(table.at(CG::CU3).size(), chain.size() - 1);
    // Built as an ordinary U3 with a control and copied before the type is changed. The copy
    // supplies the expected unitary, while the relabelled gate is what the CU3 step matches. The
    // shared helper would take both from one gate, so the loop is written out here.
    QGate cu3 = gate_implementation().implement(GT::U3, {0}, {1}, {0.4, -1.2, 2.5});
    const QGate reference = cu3;
    cu3.m_type = CG::CU3;
    std::vector<QGate> gates{cu3};
    for (const StepFunction& step : table.at(CG::CU3))
        gates = step(gates);
    for (const QGate& g : gates)
        EXPECT_TRUE(g.m_type == GT::CZ || g.m_type == GT::RZ || g.m_type == GT::X1);
    EXPECT_LT(phase_distance(gates_unitary(gates, 2), gates_unitary({reference}, 2)), 1e-9);
}

// A source that is already a target gets no entry, so a user of the table has to test for presence
// before calling at(). An empty source list gives an empty table, not an error.
TEST(EquivalenceLibrary, TargetsNeedNoEntry)
{
    const TranslationTable table =
        EquivalenceLibrary::instance().translation_table({GT::CZ, GT::RZ, GT::H}, {GT::CZ, GT::RZ, GT::X1});
    EXPECT_EQ(table.count(GT::CZ), 0u);
    EXPECT_EQ(table.count(GT::RZ), 0u);
    EXPECT_EQ(table.count(GT::H), 1u);
    EXPECT_TRUE(EquivalenceLibrary::instance().translation_table({}, {GT::CZ}).empty());
}

TEST(EquivalenceLibrary, SearchFailures)
{
    const EquivalenceLibrary& lib = EquivalenceLibrary::instance();
    // Every way out of U3 returns to a set on the current path: no loop, a failure for U4.
    EXPECT_THROW_MSG(lib.translation_table({GT::U4}, {GT::RX}), std::runtime_error,
                     "EquivalenceLibrary: cannot convert source gate to target basic gates. source_gate=U4, "
                     "target_gates_size=1.");
    // This message counts the target list as passed, so {RX, RX} gives 2. The message for a type
    // without rules counts distinct types, so {CZ, CZ, U3} below also gives 2.
    EXPECT_THROW_MSG(lib.translation_table({GT::U4}, {GT::RX, GT::RX}), std::runtime_error,
                     "EquivalenceLibrary: cannot convert source gate to target basic gates. source_gate=U4, "
                     "target_gates_size=2.");
    // A type without rules: named in the message with the number of distinct targets.
    EXPECT_THROW_MSG(lib.translation_table({GT::TOFFOLI}, {GT::CZ, GT::CZ, GT::U3}), std::runtime_error,
                     "EquivalenceLibrary: gate cannot be converted to target basic gates. gate=TOFFOLI, "
                     "target_gates_size=2.");
    // Internal types get names of their own in the messages.
    EXPECT_THROW_MSG(lib.translation_table({CG::CGATE14}, {GT::CZ}), std::runtime_error,
                     "EquivalenceLibrary: gate cannot be converted to target basic gates. gate=CGATE14, "
                     "target_gates_size=1.");
}

std::vector<QGate> to_p0_cz(const QGate& g) { return {QGate(GT::P0, {g.m_targets[0]}, {})}; }
std::vector<QGate> to_rz(const QGate& g) { return {RZ(g.m_targets[0], 0.5)}; }

TEST(EquivalenceLibrary, AHigherRankedDeadEndFailsTheCall)
{
    // A separate library object keeps these rules out of the shared instance, whose rule count
    // another test fixes.
    EquivalenceLibrary lib;
    lib.add_equivalence(GT::H, {GT::RZ}, to_rz);
    lib.add_equivalence(GT::H, {GT::P0, GT::CZ}, to_p0_cz);
    // CZ lifts the second rule above the RZ rule, but P0 has no way on. The call fails there and
    // does not fall back to the RZ rule, which would have succeeded.
    EXPECT_THROW_MSG(lib.translation_table({GT::H}, {GT::CZ, GT::RZ}), std::runtime_error,
                     "EquivalenceLibrary: gate cannot be converted to target basic gates. gate=P0, "
                     "target_gates_size=2.");
    // Without CZ among the targets the RZ rule ranks first and wins.
    const TranslationTable table = lib.translation_table({GT::H}, {GT::RZ});
    EXPECT_EQ(table.at(GT::H).size(), 1u);
}

// A target such as RZ or X1 adds 1, CP or CZ adds 100, and a type outside the targets adds
// nothing. The rules at index 2 and 4 tie at 100 and keep their registration order.
TEST(EquivalenceLibrary, RankingIsByScoreThenRegistration)
{
    std::vector<EquivalenceRule> rules = {{{GT::RZ, GT::X1}, to_rz},
                                          {{GT::U3}, to_rz},
                                          {{GT::CP, GT::U3}, to_rz},
                                          {{GT::RZ}, to_rz},
                                          {{GT::CNOT, GT::CZ}, to_rz}};
    // The result holds pointers into rules, so that vector must stay alive and must not be resized
    // while the ranking is in use.
    const auto ranked = EquivalenceLibrary::rank_rules(rules, {GT::RZ, GT::X1, GT::CP, GT::CZ});
    // Scores 2, 0, 100, 1, 100.
    const std::vector<const EquivalenceRule*> want = {&rules[2], &rules[4], &rules[0], &rules[3], &rules[1]};
    EXPECT_EQ(ranked, want);
}

TEST(EquivalenceLibrary, ConversionStepApply)
{
    const ConversionStep step{GT::H, to_rz};
    // The two H gates are replaced in place, and X and CZ pass through. The targets 1 and 2
    // checked below show that each H is converted from its own gate.
    const std::vector<QGate> out = step.apply({X(0), H(1), H(2), CZ(0, 1)});
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].m_type, GT::X);
    EXPECT_EQ(out[1].m_type, GT::RZ);
    EXPECT_EQ(out[1].m_targets, std::vector<size_t>{1});
    EXPECT_EQ(out[2].m_targets, std::vector<size_t>{2});
    EXPECT_EQ(out[3].m_type, GT::CZ);
    // An empty converter does no harm until a gate of the source type turns up: X passes, H raises
    // the exception.
    const ConversionStep empty{GT::H, Converter()};
    EXPECT_EQ(empty.apply({X(0)}).size(), 1u);
    EXPECT_THROW(empty.apply({H(0)}), std::bad_function_call);
}

TEST(EquivalenceLibrary, DecomposeToRPhi)
{
    // One phase per qubit, shared by all the calls below. Each check builds on the phases left by
    // earlier calls, so their order matters.
    PhaseTable phases(4, 0.0);
    const CompensationTable comp = {{{1, 3}, {0.25, -0.5}}};
    // An RZ gives no pulse. Its angle is subtracted from the phase of its qubit, 0 - 0.3 = -0.3,
    // and the returned identity sits on qubit 0 whatever qubit the RZ was on.
    const QGate none = decompose_to_RPhi(RZ(2, 0.3), phases, comp, true);
    EXPECT_EQ(none.m_type, GT::I);
    EXPECT_EQ(none.m_targets, std::vector<size_t>{0});
    EXPECT_DOUBLE_EQ(phases[2], -0.3);

    const QGate x = decompose_to_RPhi(X(2), phases, comp, true);
    EXPECT_EQ(x.m_type, GT::RPHI);
    EXPECT_EQ(x.m_targets, std::vector<size_t>{2});
    // The pulse takes the stored phase as its second parameter, here the -0.3 left by the RZ.
    // Qubit 0 has had no RZ, so the RX further down gets 0.0.
    EXPECT_EQ(x.m_parameters, (std::vector<double>{kPi, -0.3}));
    const QGate x1 = decompose_to_RPhi(gate_implementation().implement(GT::X1, {2}, {}, {}), phases, comp, true);
    EXPECT_EQ(x1.m_parameters, (std::vector<double>{kPi / 2, -0.3}));
    EXPECT_EQ(decompose_to_RPhi(RX(0, 0.8), phases, comp, true).m_parameters, (std::vector<double>{0.8, 0.0}));

    // The pair (3, 1) finds the entry {1, 3}. The compensation is subtracted: qubit 1 goes to 0 -
    // 0.25 and qubit 3 to 0 + 0.5, while the gate keeps its own qubit order.
    const QGate cz = decompose_to_RPhi(CZ(3, 1), phases, comp, true);
    EXPECT_EQ(cz.m_type, GT::CZ);
    EXPECT_EQ(cz.m_targets, (std::vector<size_t>{3, 1}));
    EXPECT_DOUBLE_EQ(phases[1], -0.25);
    EXPECT_DOUBLE_EQ(phases[3], 0.5);
    // With the last argument false the CZ leaves the phases alone; otherwise qubit 1 would now be
    // at -0.5.
    decompose_to_RPhi(CZ(3, 1), phases, comp, false);
    EXPECT_DOUBLE_EQ(phases[1], -0.25);

    // A pair without an entry has to fail before any phase changes, so that the table is still
    // valid after the exception.
    const PhaseTable before = phases;
    EXPECT_THROW_MSG(decompose_to_RPhi(CZ(2, 0), phases, comp, true), std::runtime_error,
                     "invaild compensate qubit pair 2, 0");
    EXPECT_EQ(phases, before);
    EXPECT_THROW_MSG(decompose_to_RPhi(H(0), phases, comp, true), std::runtime_error, "decompose_to_RPhi: Not case H");
}

} // namespace
