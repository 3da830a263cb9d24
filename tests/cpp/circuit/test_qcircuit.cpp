/*
 * Checks circuits that record controls and adjoint toggles beside their items and work out the
 * flat gate list when asked. Expected lists are written out by hand or come from an eager twin
 * that changes its gates at once; build_random sends the same random steps to both. The flat lists
 * are then compared gate by gate, including the order of targets and controls. Layering is tested
 * in the same way, against a plain method that makes repeated passes over the gates.
 */
#include "Core/QuantumCircuit/QCircuit.hpp"
#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "TestUtil.hpp"

#include <algorithm>
#include <random>
#include <string>
#include <tuple>

using namespace Zorvath;

namespace {

using Qs = std::vector<size_t>;

// Compares the observable parts of two flat gate lists item by item.
void expect_same_gates(const std::vector<QGate>& got, const std::vector<QGate>& want)
{
    // Protects the indexing below. A failed ASSERT leaves this helper only, so the calling test
    // carries on.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("gate " + std::to_string(i));
        EXPECT_EQ(got[i].gate_type(), want[i].gate_type());
        EXPECT_EQ(got[i].m_targets, want[i].m_targets);
        EXPECT_EQ(got[i].m_controls, want[i].m_controls);
        EXPECT_EQ(got[i].is_dagger(), want[i].is_dagger());
        EXPECT_EQ(got[i].m_parameters, want[i].m_parameters);
    }
}

// Eager reference: a circuit is its flat gate list; controlling a circuit controls every
// gate, its adjoint is the reversed list of adjoint gates.
struct EagerCircuit {
    std::vector<QGate> gates;
    void append(const QGate& g) { gates.push_back(g); }
    // c must be a different object, because a vector cannot insert a range of its own elements.
    void append(const EagerCircuit& c) { gates.insert(gates.end(), c.gates.begin(), c.gates.end()); }
    void control(const Qs& qs)
    {
        // A control already on a gate is skipped, and an empty circuit is left unchanged, so the
        // call has no effect on gates appended later.
        for (QGate& g : gates)
            for (size_t q : qs)
                if (std::find(g.m_controls.begin(), g.m_controls.end(), q) == g.m_controls.end())
                    g.m_controls.push_back(q);
    }
    void dagger()
    {
        std::reverse(gates.begin(), gates.end());
        for (QGate& g : gates)
            g.m_dagger = !g.m_dagger;
    }
};

QGate random_gate(std::mt19937_64& rng)
{
    std::uniform_int_distribution<size_t> q(0, 5);
    std::uniform_real_distribution<double> a(-3, 3);
    size_t q0 = q(rng), q1 = q(rng);
    // CNOT needs two different qubits. The second is drawn for the one-qubit gates as well, where
    // it goes unused.
    while (q1 == q0)
        q1 = q(rng);
    switch (rng() % 4) {
    case 0: return H(q0);
    case 1: return RX(q0, a(rng));
    case 2: return CNOT(q0, q1);
    // A gate that starts out daggered lets a toggle clear the flag as well as set it.
    default: return RZ(q0, a(rng)).dagger();
    }
}

// Builds a circuit and its eager twin with random appends, nested circuits, controls on
// fresh qubits (10 and up, never used by gates) and toggles.
void build_random(std::mt19937_64& rng, int depth, size_t& fresh, QCircuit& lazy, EagerCircuit& eager)
{
    const int steps = 4 + static_cast<int>(rng() % 8);
    for (int s = 0; s < steps; ++s) {
        // Of ten values, 0 to 3 append a gate, 4 and 5 nest a circuit, 6 and 7 add controls, 8 and
        // 9 toggle. At depth 2 the nesting test fails and 4 and 5 fall to the control branch,
        // which ends the recursion.
        const unsigned op = rng() % 10;
        if (op < 4) {
            QGate g = random_gate(rng);
            lazy << g;
            eager.append(g);
        } else if (op < 6 && depth < 2) {
            QCircuit c;
            EagerCircuit e;
            // fresh is passed by reference through the whole recursion, so no control number is
            // used twice; add_control() would refuse one the circuit already uses.
            build_random(rng, depth + 1, fresh, c, e);
            lazy << c;
            eager.append(e);
        } else if (op < 8) {
            Qs qs{fresh++};
            if (rng() % 2)
                qs.push_back(fresh++);
            lazy.add_control(qs);
            eager.control(qs);
        } else {
            lazy.toggle_dagger();
            eager.dagger();
        }
    }
}

} // namespace

TEST(QuantumRegister, DefaultNamesListsAndSizeCheck)
{
    // Read first because registers made earlier in the process may have advanced the counter
    // already.
    const std::uint64_t before = default_register_counter();
    QuantumRegister r(3, "", {});
    EXPECT_EQ(r.m_name, "QuantumRegister" + std::to_string(before));
    EXPECT_EQ(r.m_qubits, (Qs{0, 1, 2}));
    EXPECT_EQ(r.m_size, 3u);
    EXPECT_FALSE(r.m_valid);
    EXPECT_EQ(default_register_counter(), before + 1);

    QuantumRegister named(2, "anc", {4, 7});
    // A given name leaves the counter alone, and a given list replaces the default 0 to n-1. Its
    // length must equal the stated size, so 3 with two qubits throws.
    EXPECT_EQ(named.m_name, "anc");
    EXPECT_EQ(named.m_qubits, (Qs{4, 7}));
    EXPECT_EQ(default_register_counter(), before + 1);
    EXPECT_THROW_MSG(QuantumRegister(3, "", {4, 7}), std::runtime_error, "error number of qubits provided.");
}

TEST(QCircuit, ConstructionNamesAndUsedQubits)
{
    QCircuit empty;
    EXPECT_TRUE(empty.qubits().empty());
    // rfind with start position 0 can match only at the front, which makes it a prefix test.
    EXPECT_EQ(empty.name().rfind("QCircuit_", 0), 0u);
    QCircuit other;
    EXPECT_NE(other.name(), empty.name());

    // Qubits declared by count are listed as used before any gate touches them.
    QCircuit c(3);
    EXPECT_EQ(c.qubits(), (Qs{0, 1, 2}));
    c << H(5);
    EXPECT_EQ(c.qubits(), (Qs{0, 1, 2, 5}));
    // m_size is the highest index plus one, not the number of qubits listed: 5 + 1 = 6 for four
    // entries.
    EXPECT_EQ(c.m_used_qubits.m_size, 6u);

    // A nested circuit reports its controls first; the cache keeps first-use order.
    QCircuit inner;
    inner << CNOT(7, 4);
    inner.add_control({9});
    c << inner << H(2);
    // H(2) adds nothing, since 2 was listed from the start.
    EXPECT_EQ(c.qubits(), (Qs{0, 1, 2, 5, 9, 7, 4}));

    QCircuit copy(c);
    EXPECT_EQ(copy.name(), c.name());
    // clear() empties items and cache but keeps the name. The copy shares that name yet owns its
    // items, so its three remain.
    c.clear();
    EXPECT_EQ(c.name(), copy.name());
    EXPECT_TRUE(c.items().empty());
    EXPECT_TRUE(c.qubits().empty());
    EXPECT_EQ(c.m_used_qubits.m_size, 0u);
    EXPECT_EQ(copy.items().size(), 3u);
}

TEST(QCircuit, AddControlAppliesToPresentItemsOnly)
{
    QCircuit c;
    c << H(0) << CNOT(0, 1);
    c.add_control({2});
    c << X(3);
    expect_same_gates(c.gate_operations(false),
                      {H(0).control(Qs{2}), CNOT(0, 1).control(Qs{2}), X(3)});
    // The record reports control 2 for the circuit even though X(3), appended later, is not
    // controlled by it.
    EXPECT_EQ(c.control_qubits(), (Qs{2}));
    EXPECT_EQ(c.qubits(), (Qs{2, 0, 1, 3}));
    EXPECT_THROW_MSG(c.add_control({1}), std::runtime_error, "You have set an illegal control qubit 1.");
    // The first record's controls count as used.
    EXPECT_THROW_MSG(c.add_control({2}), std::runtime_error, "You have set an illegal control qubit 2.");
}

TEST(QCircuit, AddControlChecksTheWholeCallFirst)
{
    QCircuit c;
    c << H(0) << CNOT(0, 1);
    // 4 and 5 are free, 1 is taken. Recording qubit by qubit would leave 4 and 5 behind, and the
    // valid call further down would then be refused.
    EXPECT_THROW_MSG(c.add_control({4, 5, 1}), std::runtime_error, "You have set an illegal control qubit 1.");
    EXPECT_TRUE(c.m_control_records.empty());
    EXPECT_TRUE(c.control_qubits().empty());
    expect_same_gates(c.gate_operations(false), {H(0), CNOT(0, 1)});
    c.add_control({4, 5});
    EXPECT_EQ(c.control_qubits(), (Qs{4, 5}));
}

// Append/toggle sequences with their items, segments and flat gates.
struct DaggerCase {
    std::string name;
    std::string steps;                  // letters append a gate on that letter's qubit, '~' toggles
    std::string items;                  // item order after the steps
    // Pairs of item count and dagger flag, counted from the front. Items behind the last segment
    // belong to none and are not daggered.
    std::vector<std::pair<size_t, bool>> segments;
    std::string daggered;               // items whose flat gate is daggered
};

class DaggerSegments : public ::testing::TestWithParam<DaggerCase> {};

TEST_P(DaggerSegments, ItemsSegmentsAndFlatGates)
{
    const DaggerCase& k = GetParam();
    // 'A' is qubit 0, so steps and items must use capital letters; the subtraction is not range
    // checked.
    auto qubit_of = [](char ch) { return static_cast<size_t>(ch - 'A'); };
    QCircuit c;
    for (char ch : k.steps) {
        if (ch == '~')
            c.toggle_dagger();
        else
            c << H(qubit_of(ch));
    }
    // The sizes must agree before c.items() is indexed by positions in the expected string.
    ASSERT_EQ(c.items().size(), k.items.size());
    for (size_t i = 0; i < k.items.size(); ++i)
        EXPECT_EQ(std::get<QGate>(c.items()[i]).m_targets, Qs{qubit_of(k.items[i])}) << i;
    ASSERT_EQ(c.m_dagger_segments.size(), k.segments.size());
    for (size_t i = 0; i < k.segments.size(); ++i) {
        EXPECT_EQ(c.m_dagger_segments[i].count, k.segments[i].first) << i;
        EXPECT_EQ(c.m_dagger_segments[i].dagger, k.segments[i].second) << i;
    }
    std::vector<QGate> want;
    for (size_t i = 0; i < k.items.size(); ++i) {
        const bool d = k.daggered.find(k.items[i]) != std::string::npos;
        EXPECT_EQ(c.is_dagger_at(i), d) << i;
        want.push_back(d ? H(qubit_of(k.items[i])).dagger() : H(qubit_of(k.items[i])));
    }
    // An index one past the last item answers false and does not throw.
    EXPECT_FALSE(c.is_dagger_at(k.items.size()));
    expect_same_gates(c.gate_operations(false), want);
}

// Traced for "ABC~D~": the first toggle gives C B A under {3, true}, and D is appended outside it.
// The second toggle reverses everything to D A B C, covers D with {1, true} and flips the old
// segment to {3, false}. Toggling an empty circuit records no segment.
INSTANTIATE_TEST_SUITE_P(
    Sequences, DaggerSegments,
    ::testing::Values(DaggerCase{"plain", "ABC", "ABC", {}, ""},
                      DaggerCase{"once", "ABC~", "CBA", {{3, true}}, "ABC"},
                      DaggerCase{"twice", "ABC~~", "ABC", {{3, false}}, ""},
                      DaggerCase{"appendThenToggle", "ABC~D~", "DABC", {{1, true}, {3, false}}, "D"},
                      DaggerCase{"threeToggles", "ABC~D~E~", "ECBAD", {{1, true}, {3, true}, {1, false}}, "ECBA"},
                      DaggerCase{"emptyToggle", "~AB", "AB", {}, ""}),
    [](const auto& info) { return info.param.name; });

TEST(QCircuit, DaggerLeavesReceiverUnchanged)
{
    QCircuit c;
    c << H(0) << CNOT(0, 1);
    c.toggle_dagger();
    c << RX(2, 0.3);
    const QCircuit d = c.dagger();
    ASSERT_EQ(c.items().size(), 3u);
    EXPECT_EQ(std::get<QGate>(c.items()[2]).gate_type(), GateType::RX);
    // m_covered counts the leading items that segments account for: the two present at the toggle,
    // not the RX appended afterwards.
    EXPECT_EQ(c.m_covered, 2u);
    ASSERT_EQ(c.m_dagger_segments.size(), 1u);
    EXPECT_TRUE(c.m_dagger_segments[0].dagger);
    // H and CNOT are reversed twice, so they return to their first order undaggered; RX is
    // reversed once.
    expect_same_gates(d.gate_operations(false), {RX(2, 0.3).dagger(), H(0), CNOT(0, 1)});
}

// Controls stay with the items they were added to when the circuit is reversed.
TEST(QCircuit, ControlsFollowItemsThroughToggle)
{
    QCircuit c;
    c << H(0);
    c.add_control({5});
    c << X(1) << X(2);
    c.toggle_dagger();
    expect_same_gates(c.gate_operations(false), {X(2).dagger(), X(1).dagger(), H(0).control(Qs{5}).dagger()});
    // The used qubits are 0, 1, 2 and control 5; their order after a toggle is left open.
    EXPECT_EQ(c.qubits().size(), 4u);

    // Controls over all items stay circuit-wide; the partial ones move onto their items.
    QCircuit w;
    w << H(0);
    w.add_control({5});
    w << H(1);
    w.add_control({6});
    w.toggle_dagger();
    // Control 5 covered one item of two and moved onto H(0); 6 covered both and remains the
    // circuit's. H(0) still lists 5 before 6, the order in which they were added.
    EXPECT_EQ(w.control_qubits(), (Qs{6}));
    expect_same_gates(w.gate_operations(false), {H(1).control(Qs{6}).dagger(), H(0).control(Qs{5, 6}).dagger()});
}

// A nested circuit covered by two records gets every control once.
TEST(QCircuit, NestedItemUnderSeveralControlRecords)
{
    QCircuit inner;
    inner << H(0) << CNOT(0, 1);
    QCircuit c;
    c << inner;
    c.add_control({4});
    c << X(2);
    // This record covers both items while the one for 4 covers just the nested circuit, so X(2)
    // gets 5 alone.
    c.add_control({5});
    expect_same_gates(c.gate_operations(false),
                      {H(0).control(Qs{4, 5}), CNOT(0, 1).control(Qs{4, 5}), X(2).control(Qs{5})});
}

TEST(QCircuit, TwoQubitOnlyCountsControls)
{
    QCircuit inner;
    inner << H(3) << CNOT(3, 4);
    QCircuit c;
    c << H(0) << CNOT(0, 1) << H(1).control(Qs{0}) << inner;
    expect_same_gates(c.gate_operations(true), {CNOT(0, 1), H(1).control(Qs{0}), CNOT(3, 4)});
    // The extra control shifts every count by one: H(0) and H(3) now act on two qubits and are
    // kept, while the CNOTs and the controlled H(1) reach three and drop out.
    c.add_control({7});
    expect_same_gates(c.gate_operations(true), {H(0).control(Qs{7}), H(3).control(Qs{7})});
}

TEST(QCircuit, RandomSequencesMatchEagerReference)
{
    for (std::uint64_t seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937_64 rng(seed);
        size_t fresh = 10;
        QCircuit lazy;
        EagerCircuit eager;
        build_random(rng, 0, fresh, lazy, eager);
        expect_same_gates(lazy.gate_operations(false), eager.gates);
        // The lambda daggers a copy, because eager is read again below.
        expect_same_gates(lazy.dagger().gate_operations(false), [&] {
            EagerCircuit e = eager;
            e.dagger();
            return e.gates;
        }());
        // Every qubit of the flat gates is listed as used (controls added while a
        // circuit was empty are listed too, though they control no gate).
        Qs used = lazy.qubits(), flat;
        for (const QGate& g : eager.gates)
            for (size_t q : g.qubits())
                flat.push_back(q);
        // std::includes needs both ranges sorted, so the first-use order is given up here.
        std::sort(used.begin(), used.end());
        std::sort(flat.begin(), flat.end());
        flat.erase(std::unique(flat.begin(), flat.end()), flat.end());
        EXPECT_TRUE(std::includes(used.begin(), used.end(), flat.begin(), flat.end()));
        // Stops at the first failing seed, which the trace names, so later seeds do not bury it.
        if (testing::Test::HasFailure())
            break;
    }
}

namespace {
// Layering by repeated passes: a gate joins a pass when no earlier, not yet layered gate
// shares one of its qubits.
std::vector<std::vector<size_t>> layers_by_passes(std::vector<std::vector<size_t>> gates)
{
    std::vector<std::vector<size_t>> out;
    std::vector<bool> done(gates.size(), false);
    for (;;) {
        std::vector<size_t> layer;
        std::vector<size_t> busy;
        for (size_t g = 0; g < gates.size(); ++g) {
            if (done[g] || gates[g].empty())
                continue;
            bool free = true;
            for (size_t q : gates[g])
                free = free && std::find(busy.begin(), busy.end(), q) == busy.end();
            if (free)
                layer.push_back(g);
            // A blocked gate marks its qubits too. With {0}, {0, 1}, {1} the third gate must wait
            // for the second, although the first layer leaves qubit 1 unused.
            busy.insert(busy.end(), gates[g].begin(), gates[g].end());
        }
        // The first gate left over always finds busy empty and joins, so an empty layer means that
        // no gate with qubits remains.
        if (layer.empty())
            return out;
        for (size_t g : layer)
            done[g] = true;
        out.push_back(layer);
    }
}
} // namespace

TEST(GateLayers, KnownCases)
{
    using L = std::vector<std::vector<size_t>>;
    // Gates 0 and 2 share no qubit and start together; gate 1 waits for gate 0 on qubit 0, and
    // gate 3 for gate 1 on qubit 1.
    EXPECT_EQ(gate_layers({{0}, {0, 1}, {2}, {1}}), (L{{0, 2}, {1}, {3}}));
    // A gate without qubits appears in no layer but keeps its index, so the last gate is still
    // number 2.
    EXPECT_EQ(gate_layers({{0}, {}, {0}}), (L{{0}, {2}}));
    EXPECT_EQ(gate_layers({}), L{});
    EXPECT_EQ(gate_layers({{}, {}}), L{});
}

TEST(GateLayers, RandomListsMatchPassLayering)
{
    for (std::uint64_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937_64 rng(seed);
        // Up to 39 gates on at most 8 qubits collide often; count can also be 0, which tests the
        // empty list.
        const size_t n = 1 + rng() % 8, count = rng() % 40;
        std::vector<std::vector<size_t>> gates(count);
        for (auto& g : gates) {
            const size_t k = rng() % 4; // 0 to 3 qubits, repeats allowed
            for (size_t i = 0; i < k; ++i)
                g.push_back(rng() % n);
        }
        ASSERT_EQ(gate_layers(gates), layers_by_passes(gates));
    }
}
