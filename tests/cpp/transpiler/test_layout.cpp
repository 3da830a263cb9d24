// Layout pass, default embedding search and fidelity layout search.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "TestUtil.hpp"
#include "Transpiler/FidelityLayout.hpp"
#include "Transpiler/LayoutPass.hpp"
#include "Transpiler/LayoutSearch.hpp"
#include "Transpiler/RoutingPass.hpp"
#include "transpiler/RoutingTestUtil.hpp"
#include "transpiler/TranspilerTestUtil.hpp"

using namespace Zorvath;
using namespace zv_routing_test;

namespace {

using Edges = std::vector<std::vector<int>>;
using Mapping = std::unordered_map<int, int>;

// Only the edges, the layout method and the calibration differ between these tests. One thread and
// an explicit seed pin the rest, so the expected mappings can be written as literals.
TranspilationParameter layout_param(const Edges& edges, const std::string& layout_method = "default",
                                    ChipCalibration calibration = {})
{
    ExecutionOptions o;
    o.threads = 1;
    o.seed = 1;
    o.has_seed = true;
    return TranspilationParameter(edges, "default", layout_method, "light_sabre", "default", "default", "default", 2,
                                  {}, std::move(calibration), 1.0, resolve_execution_options(o));
}

DAGQCircuit dag_of(const std::vector<QGate>& gates)
{
    DAGQCircuit dag;
    dag.append_gates(gates);
    return dag;
}

QGate measure(size_t q) { return QGate(GateType::Measure, {q}, {0.0}); }

// The images form a connected set of distinct topology qubits.
void expect_connected_injective(const Mapping& m, const ChipTopology& t)
{
    std::set<int> images;
    for (const auto& e : m) {
        EXPECT_TRUE(t.qubits.count(e.second)) << e.second;
        // insert() reports false when another logical qubit already took this image, which is how
        // a repeated physical qubit shows up.
        EXPECT_TRUE(images.insert(e.second).second) << e.second;
    }
    // An empty mapping passes here, since begin() of an empty set must not be dereferenced. Tests
    // that need a placement check its size or the complete flag themselves.
    if (images.empty())
        return;
    // Depth-first walk from the smallest image that steps only onto other images, so a link
    // through an unused qubit does not count. Inserting into reached before the push puts each
    // qubit on the stack once.
    std::set<int> reached {*images.begin()};
    std::vector<int> stack {*images.begin()};
    while (!stack.empty()) {
        const int u = stack.back();
        stack.pop_back();
        for (int v : t.adjacency[size_t(u)])
            if (images.count(v) && reached.insert(v).second)
                stack.push_back(v);
    }
    // reached is a subset of images, so a difference means some image is cut off from the start.
    EXPECT_EQ(reached, images);
}

} // namespace

TEST(LayoutPass, LeavesMappedDagsAndEmptyTopologiesAlone)
{
    LayoutPass pass("default", 1);
    DAGQCircuit mapped = dag_of({CNOT(0, 1)});
    // Physical qubits 3 and 4 are not on the three-qubit line, so a fresh search could not produce
    // this mapping.
    mapped.set_mapping({{0, 3}, {1, 4}});
    pass.run(mapped, layout_param(line_edges(3)));
    EXPECT_EQ(mapped.mapping(), (Mapping {{0, 3}, {1, 4}}));
    EXPECT_FALSE(mapped.m_layout_complete);
    DAGQCircuit bare = dag_of({CNOT(0, 1)});
    pass.run(bare, layout_param({}));
    EXPECT_TRUE(bare.mapping().empty());
    EXPECT_FALSE(bare.m_layout_complete);
}

// The flag is listed apart from the mapping because a mapping alone does not imply it: a fidelity
// placement below fills the mapping and leaves the flag false.
struct LayoutCase {
    const char* name;
    std::vector<QGate> gates;
    Edges edges;
    Mapping expected;
    bool complete;
};

class DefaultLayout : public ::testing::TestWithParam<LayoutCase> { };

TEST_P(DefaultLayout, MappingAndCompleteFlag)
{
    const LayoutCase& c = GetParam();
    DAGQCircuit dag = dag_of(c.gates);
    LayoutPass("default", 1).run(dag, layout_param(c.edges));
    EXPECT_EQ(dag.mapping(), c.expected);
    EXPECT_EQ(dag.m_layout_complete, c.complete);
}

// In the first three cases some qubit has no two-qubit gate, and the result is empty. The offset
// chain shows that images are the chip's own numbers 5 to 7, not positions. A triangle needs a
// cycle, which the line lacks and the ring has.
INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultLayout,
    ::testing::Values(
        LayoutCase {"one_qubit_only", {H(0), X(1), measure(1)}, line_edges(3), {}, false},
        LayoutCase {"uncovered_qubit", {CNOT(0, 1), H(2)}, line_edges(3), {}, false},
        LayoutCase {"measured_only_qubit", {CNOT(0, 1), measure(2)}, line_edges(3), {}, false},
        LayoutCase {"offset_chain", {CNOT(0, 1), CNOT(1, 2)}, {{5, 6}, {6, 7}}, {{0, 5}, {1, 6}, {2, 7}}, true},
        LayoutCase {"triangle_on_line", {CNOT(0, 1), CNOT(1, 2), CZ(2, 0)}, line_edges(4), {}, false},
        LayoutCase {
            "triangle_on_ring", {CNOT(0, 1), CNOT(1, 2), CZ(2, 0)}, ring_edges(3), {{0, 0}, {1, 1}, {2, 2}}, true}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST(DefaultLayoutSearch, RelaxedGraphsWidenToLargerDistances)
{
    ChipTopology line(line_edges(4));
    line.build_derived_tables();
    // Links qubits at most two hops apart: on 0-1-2-3 qubit 0 gains 2 and qubit 1 gains 3, while 0
    // and 3, three hops apart, stay unlinked.
    const ChipTopology two = DefaultLayoutSearch::relaxed_graph(line, 2);
    EXPECT_EQ(two.adjacency, (std::vector<std::vector<int>> {{1, 2}, {0, 2, 3}, {0, 1, 3}, {1, 2}}));
    const DAGQCircuit triangle = dag_of({CNOT(0, 1), CNOT(1, 2), CZ(2, 0)});
    EXPECT_TRUE(DefaultLayoutSearch(line, 1).search(triangle).empty());
    // At distance 2 the qubits 0, 1 and 2 are all linked to each other, so the triangle that had
    // no place at distance 1 fits.
    EXPECT_EQ(DefaultLayoutSearch(line, 2).search(triangle), (Mapping {{0, 0}, {1, 1}, {2, 2}}));
    EXPECT_TRUE(DefaultLayoutSearch(line, 2).search(dag_of({H(0)})).empty());
}

// A complete layout turns routing into a relabelling: no SWAP, and the routed circuit
// equals the input with logical l on physical mapping(l).
TEST(LayoutPass, CompleteLayoutsRouteWithoutSwaps)
{
    std::mt19937_64 rng(4);
    const std::vector<std::pair<int, int>> chain {{0, 1}, {1, 2}, {2, 3}, {3, 4}};
    std::vector<QGate> gates;
    for (int i = 0; i < 24; ++i) {
        const auto p = chain[rng() % chain.size()];
        gates.push_back(i % 3 ? CNOT(size_t(p.first), size_t(p.second)) : CZ(size_t(p.second), size_t(p.first)));
        gates.push_back(RX(size_t(rng() % 5), 0.1 * i));
    }
    const Edges edges = grid_edges(2, 3);
    const TranspilationParameter param = layout_param(edges);
    DAGQCircuit dag = dag_of(gates);
    LayoutPass("default", 1).run(dag, param);
    ASSERT_TRUE(dag.m_layout_complete);
    // Copied before routing runs, so the comparison below uses the layout's own choice whatever
    // routing does to the DAG's mapping.
    const Mapping layout = dag.mapping();
    expect_connected_injective(layout, param.topology);
    RoutingPass("default", 1).run(dag, param);
    const std::vector<QGate> out = dag.get_gates();
    // An equal count leaves no room for an added SWAP. It also lets the loop compare gate by gate,
    // which requires routing to keep the input order here.
    ASSERT_EQ(out.size(), gates.size());
    for (size_t i = 0; i < out.size(); ++i) {
        std::vector<size_t> expected;
        for (size_t q : gates[i].qubits())
            expected.push_back(size_t(layout.at(int(q))));
        EXPECT_EQ(out[i].qubits(), expected);
        EXPECT_EQ(out[i].gate_type(), gates[i].gate_type());
        if (out[i].qubits_num() == 2) {
            EXPECT_EQ(param.topology.distances[expected[0]][expected[1]], 1);
        }
    }
}

TEST(FidelityLayout, OneQubitGatesSeededByQubitErrors)
{
    ChipCalibration c;
    c.single_qubit_errors = {{0, 0.01}, {1, 0.02}, {2, 0.001}};
    const TranspilationParameter param = layout_param(line_edges(3), "fidelity", c);
    const FidelityLayoutSearch search(param, {});
    // The regions follow ascending error of their first qubit: 2 (0.001), then 0 (0.01). A region
    // started from 1 could only repeat one of these two sets.
    EXPECT_EQ(search.candidate_regions(2), (std::vector<std::vector<int>> {{2, 1}, {0, 1}}));
    const DAGQCircuit dag = dag_of({H(0), X(0), H(1)});
    const Mapping best = search.search(dag);
    EXPECT_EQ(best, (Mapping {{0, 2}, {1, 1}}));
    // Logical 0 has two gates and logical 1 has one: 2 * 0.001 + 0.02 = 0.022. Using physical 0
    // and 1 instead would cost at least 2 * 0.01 + 0.02 = 0.04.
    EXPECT_NEAR(search.total_cost(FidelityLayoutSearch::gate_usage(dag.get_gates()), best), 0.022, 1e-15);

    // Through the pass: the fidelity mapping is taken, the complete flag untouched.
    DAGQCircuit via_pass = dag_of({H(0), X(0), H(1)});
    LayoutPass("default", 1).run(via_pass, param);
    EXPECT_EQ(via_pass.mapping(), best);
    EXPECT_FALSE(via_pass.m_layout_complete);
    // Another letter case never selects the fidelity search: default search, no pair, empty.
    DAGQCircuit other_case = dag_of({H(0), X(0), H(1)});
    LayoutPass("default", 1).run(other_case, layout_param(line_edges(3), "Fidelity", c));
    EXPECT_TRUE(other_case.mapping().empty());
}

TEST(FidelityLayout, PairCostsByHopDistance)
{
    ChipCalibration c;
    c.two_qubit_errors = {{{0, 1}, 0.02}, {{1, 2}, 0.04}};
    const TranspilationParameter param = layout_param({{0, 1}, {1, 2}, {2, 3}, {5, 6}}, "fidelity", c);
    const FidelityLayoutSearch s(param, {});
    // (0.02 + 0.04) / 2, charged for the link 2-3, which has no calibration of its own.
    const double mean = 0.03;
    EXPECT_DOUBLE_EQ(s.pair_cost(1, 0), 0.02);
    EXPECT_DOUBLE_EQ(s.pair_cost(2, 3), mean);
    // Beyond one hop the cost is 1000 + (hops - 1) + mean, so one distant pair outweighs any
    // adjacent pair in this calibration.
    EXPECT_DOUBLE_EQ(s.pair_cost(0, 2), 1001 + mean);
    EXPECT_DOUBLE_EQ(s.pair_cost(0, 3), 1002 + mean);
    // Qubits 5 and 6 form a separate component. Unreachable, negative and out-of-range qubits all
    // cost infinity instead of failing.
    EXPECT_TRUE(std::isinf(s.pair_cost(0, 5)));
    EXPECT_TRUE(std::isinf(s.pair_cost(-1, 0)));
    EXPECT_TRUE(std::isinf(s.pair_cost(0, 40)));
}

TEST(FidelityLayout, PrefersTheBestCalibratedPairAndFailsBeyondTheComponent)
{
    ChipCalibration c;
    c.two_qubit_errors = {{{0, 1}, 0.05}, {{1, 2}, 0.01}, {{2, 3}, 0.03}};
    const TranspilationParameter param = layout_param(line_edges(4), "fidelity", c);
    const FidelityLayoutSearch s(param, {});
    const Mapping m = s.search(dag_of({CNOT(0, 1), CNOT(0, 1), H(0)}));
    ASSERT_EQ(m.size(), 2u);
    // Both CNOTs land on link 1-2 for 2 * 0.01, against 0.06 or 0.10 elsewhere. Either orientation
    // costs the same, so only the set is compared.
    EXPECT_EQ(std::set<int>({m.at(0), m.at(1)}), (std::set<int> {1, 2}));
    // Five qubits on a four-qubit chip: no region is large enough.
    EXPECT_TRUE(s.search(dag_of({CNOT(0, 1), CNOT(2, 3), H(4)})).empty());
    EXPECT_TRUE(s.search(DAGQCircuit()).empty());
}

TEST(FidelityLayout, GateErrorsOnlyRankByDistance)
{
    ChipCalibration c;
    c.gate_errors[{int(GateType::CZ), {0, 1}}] = 0.1;
    DAGQCircuit dag = dag_of({CNOT(0, 1), CNOT(1, 2)});
    LayoutPass("default", 1).run(dag, layout_param(line_edges(4), "fidelity", c));
    // Every lookup is 0: the first enumerated adjacent placement wins.
    const Mapping m = dag.mapping();
    ASSERT_EQ(m.size(), 3u);
    ChipTopology t(line_edges(4));
    t.build_derived_tables();
    EXPECT_EQ(t.distances[size_t(m.at(0))][size_t(m.at(1))], 1);
    EXPECT_EQ(t.distances[size_t(m.at(1))][size_t(m.at(2))], 1);
}

TEST(FidelityLayout, RandomCalibrationsGiveConnectedInjectivePlacements)
{
    std::mt19937_64 rng(77);
    std::uniform_real_distribution<double> err(0.001, 0.05);
    const Edges edges = grid_edges(3, 3);
    for (int trial = 0; trial < 6; ++trial) {
        SCOPED_TRACE(trial);
        ChipCalibration c;
        for (const auto& e : edges)
            if (rng() % 4)
                c.two_qubit_errors[{std::min(e[0], e[1]), std::max(e[0], e[1])}] = err(rng);
        for (int q = 0; q < 9; ++q) {
            c.single_qubit_errors[q] = err(rng);
            if (rng() % 2)
                c.measurement_errors[q] = err(rng);
        }
        const TranspilationParameter param = layout_param(edges, "fidelity", c);
        std::vector<QGate> gates = zv_tr_test::random_gates(5, 20, rng);
        gates.push_back(measure(4));
        const Mapping m = FidelityLayoutSearch(param, {}).search(dag_of(gates));
        // Checked separately because the connectivity helper accepts an empty mapping.
        EXPECT_EQ(m.size(), 5u);
        expect_connected_injective(m, param.topology);
    }
}
