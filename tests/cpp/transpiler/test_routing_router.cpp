// SWAP router and routing pass: emission order, barriers, escapes, methods, seeds,
// trial selection, the apply-mapping path, trial metrics and the exact failure texts.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>
#include <thread>

#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "TestUtil.hpp"
#include "Transpiler/RoutingPass.hpp"
#include "Transpiler/SwapRouter.hpp"
#include "Transpiler/Transpiler.hpp"
#include "transpiler/RoutingTestUtil.hpp"
#include "transpiler/TranspilerTestUtil.hpp"

using namespace Zorvath;
using namespace zv_routing_test;

namespace {

using Edges = std::vector<std::vector<int>>;
using Mapping = std::unordered_map<int, int>;

TranspilationParameter param_for(const Edges& edges, const std::string& method, std::uint64_t seed,
                                 std::uint64_t threads = 1, std::uint64_t trials = 0, std::uint64_t limit_ms = 0,
                                 ChipCalibration calibration = {})
{
    ExecutionOptions o;
    o.threads = threads;
    o.trials = trials;
    o.seed = seed;
    o.has_seed = true;
    o.time_limit_ms = limit_ms;
    return TranspilationParameter(edges, "default", "default", method, "default", "default", "default", 2, {},
                                  std::move(calibration), 1.0, resolve_execution_options(o));
}

// An empty mapping is set as well and counts as none given, so the pass then picks the initial
// placement itself.
DAGQCircuit dag_of(const std::vector<QGate>& gates, const Mapping& mapping = {})
{
    DAGQCircuit dag;
    dag.append_gates(gates);
    dag.set_mapping(mapping);
    return dag;
}

// "NAME q0,q1,..." per gate: order and placement of the emitted gates.
std::vector<std::string> listing(const std::vector<QGate>& gates)
{
    std::vector<std::string> out;
    for (const QGate& g : gates) {
        std::string s = g.m_name;
        // The separator is a blank before the first qubit and a comma after that, which gives
        // "CNOT 0,1". Parameters do not appear in the text, so tests that care about angles
        // compare them separately.
        const char* sep = " ";
        for (size_t q : g.qubits()) {
            s += sep + std::to_string(q);
            sep = ",";
        }
        out.push_back(s);
    }
    return out;
}

DAGQCircuit routed(const std::vector<QGate>& gates, const Edges& edges, const std::string& method, std::uint64_t seed,
                   const Mapping& mapping = {}, std::uint64_t threads = 1, std::uint64_t trials = 0)
{
    DAGQCircuit dag = dag_of(gates, mapping);
    RoutingPass("default", 1).run(dag, param_for(edges, method, seed, threads, trials));
    return dag;
}

// Counts SWAPs from the input together with those the router adds, so a positive count proves
// routing work just for inputs without SWAPs of their own.
size_t swap_count(const DAGQCircuit& dag)
{
    size_t n = 0;
    for (const QGate& g : dag.get_gates())
        n += g.gate_type() == GateType::SWAP;
    return n;
}

} // namespace

TEST(SwapRouter, ShortestPathAndEscapeSwaps)
{
    ChipTopology line(line_edges(4));
    // The topology is built by hand here, so its tables have to be filled before distances is
    // read.
    line.build_derived_tables();
    EXPECT_EQ(shortest_path(line.distances, 0, 3), (std::vector<int> {0, 1, 2, 3}));
    ChipTopology ring(ring_edges(4));
    ring.build_derived_tables();
    // Qubits 0 and 2 of the ring are two steps apart both through 1 and through 3; the expected
    // path pins the choice of 1.
    EXPECT_EQ(shortest_path(ring.distances, 0, 2), (std::vector<int> {0, 1, 2}));
    ChipTopology split({{0, 1}, {2, 3}});
    split.build_derived_tables();
    // No path exists between the two parts, and the answer is an empty list rather than an
    // exception; escape_swaps below does throw for such a pair.
    EXPECT_TRUE(shortest_path(split.distances, 0, 3).empty());

    // Entry i holds i, so circuit qubits and physical positions coincide and the expected SWAPs
    // can be read straight off the line.
    const std::vector<int> identity {0, 1, 2, 3};
    // Distance 3: the first qubit walks two steps, the second one back: one SWAP more than
    // needed, the pair stays adjacent.
    EXPECT_EQ(escape_swaps({{3, 0, 7}}, line.distances, identity), (SwapList {{0, 1}, {1, 2}, {3, 2}}));
    // Each triple is two qubits and a gate index: gate 7 acts on 2 and 0 at distance 2, and one
    // SWAP of 0 and 1 makes them neighbours.
    EXPECT_EQ(escape_swaps({{2, 0, 7}}, line.distances, identity), (SwapList {{0, 1}}));
    // The closest pair is taken, ties to the lower gate index.
    EXPECT_EQ(escape_swaps({{2, 0, 9}, {3, 1, 4}}, line.distances, identity), (SwapList {{1, 2}}));
    EXPECT_TRUE(escape_swaps({}, line.distances, identity).empty());
    EXPECT_THROW_MSG(escape_swaps({{3, 0, 1}}, split.distances, identity), std::runtime_error,
                     "RoutingPass: front-layer qubits are disconnected in the chip topology.");
}

TEST(SwapRouter, OneQubitGatesTravelWithTheirNextTwoQubitGate)
{
    // X(2) comes first in the input, but its next two-qubit gate is CNOT(1, 2), so it is expected
    // after CNOT(0, 1). Z(0) has no later two-qubit gate and closes the list.
    const std::vector<QGate> gates {X(2), H(0), CNOT(0, 1), Z(0), CNOT(1, 2)};
    const Mapping identity {{0, 0}, {1, 1}, {2, 2}};
    // Both CNOTs already sit on coupled pairs, so no method has a SWAP to choose, and all four
    // must give the same list and keep the mapping.
    for (const char* method : {"default", "decay", "lookahead", "light_sabre"}) {
        SCOPED_TRACE(method);
        const DAGQCircuit dag = routed(gates, line_edges(3), method, 1, identity);
        EXPECT_EQ(listing(dag.get_gates()), (std::vector<std::string> {"H 0", "CNOT 0,1", "X 2", "CNOT 1,2", "Z 0"}));
        EXPECT_EQ(dag.mapping(), identity);
    }
    // Without two-qubit gates the one-qubit gates come out in index order.
    const DAGQCircuit plain = routed({H(1), X(0), Z(1)}, line_edges(3), "light_sabre", 1, {{0, 2}, {1, 0}});
    // Logical 0 sits on physical 2 and logical 1 on physical 0, so H(1), X(0), Z(1) turn into H 0,
    // X 2, Z 0.
    EXPECT_EQ(listing(plain.get_gates()), (std::vector<std::string> {"H 0", "X 2", "Z 0"}));
}

TEST(SwapRouter, BarriersSplitSegmentsAndFollowTheMapping)
{
    const std::vector<QGate> gates {H(2), CNOT(0, 1), BARRIER({0, 2}), H(1), CNOT(2, 0)};
    // The placement is reversed: CNOT(0, 1) lands on the coupled pair 2,1, while CNOT(2, 0) lands
    // on 0 and 2, which are two steps apart and need a SWAP.
    const Mapping m {{0, 2}, {1, 1}, {2, 0}};
    const DAGQCircuit dag = routed(gates, line_edges(3), "default", 1, m);
    const std::vector<std::string> out = listing(dag.get_gates());
    // Five input gates and at least one SWAP. The assertion also guards the iterator and index
    // arithmetic below.
    ASSERT_GE(out.size(), 6u);
    // H(2) has no two-qubit gate left before the barrier, so it is flushed at the end of its
    // segment, after the CNOT and ahead of the barrier, and does not wait for CNOT(2, 0) on the
    // other side.
    EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + 3),
              (std::vector<std::string> {"CNOT 2,1", "H 0", "BARRIER 2,0"}));
    // H(1) follows the last two-qubit gate on its qubit: it closes the segment.
    EXPECT_EQ(out[out.size() - 2].substr(0, 4), "CNOT");
    // The qubit is left out of the comparison: logical 1 starts in the middle, and the SWAP pushes
    // it to 0 or 2 depending on which end moves.
    EXPECT_EQ(out.back().substr(0, 2), "H ");
    EXPECT_GT(swap_count(dag), 0u);
}

TEST(SwapRouter, DefaultAndBasicAgreeAndSeedsAreReproducible)
{
    std::mt19937_64 rng(99);
    const std::vector<QGate> gates = zv_tr_test::random_gates(6, 40, rng);
    const auto a = routed(gates, line_edges(6), "default", 5);
    const auto b = routed(gates, line_edges(6), "basic", 5);
    EXPECT_EQ(listing(a.get_gates()), listing(b.get_gates()));
    // Without SWAPs the equality above would hold for any two methods that merely copy the input.
    EXPECT_GT(swap_count(a), 0u);

    // Four trials on four threads pick the same result as on one thread.
    const auto one = routed(gates, grid_edges(3, 3), "light_sabre", 8, {}, 1, 4);
    const auto four = routed(gates, grid_edges(3, 3), "light_sabre", 8, {}, 4, 4);
    EXPECT_EQ(listing(one.get_gates()), listing(four.get_gates()));
    // Equal gate lists do not show where idle qubits ended, so the mappings are compared too.
    EXPECT_EQ(one.mapping(), four.mapping());

    // Ties are drawn at random: seeds lead to different routings.
    std::set<std::vector<std::string>> outcomes;
    // The circuit and chip stay the same and the set drops repeated listings, so its size is the
    // number of distinct routings among the eight seeds.
    for (std::uint64_t seed = 0; seed < 8; ++seed)
        outcomes.insert(listing(routed(gates, grid_edges(3, 3), "light_sabre", seed).get_gates()));
    EXPECT_GT(outcomes.size(), 1u);
}

TEST(SwapRouter, TheBestTrialHasTheFewestTwoQubitGates)
{
    std::mt19937_64 rng(7);
    const std::vector<QGate> gates = zv_tr_test::random_gates(6, 40, rng);
    const std::uint64_t seed = 21;
    // Six trials on one thread; the loop below replays the same six one at a time.
    const auto chosen = routed(gates, ring_edges(7), "light_sabre", seed, {}, 1, 6);
    // Each trial alone: route_with_swaps with the trial's own seed.
    std::vector<size_t> counts;
    for (std::uint64_t i = 0; i < 6; ++i) {
        DAGQCircuit dag = dag_of(gates);
        // Just the topology of this parameter object is used below; the trial index enters through
        // the engine's seed.
        const auto p = param_for(ring_edges(7), "light_sabre", seed, 1, 1);
        std::vector<std::vector<size_t>> qs;
        std::set<size_t> one;
        // Collects what route_with_swaps takes beside the gates: the qubits of each gate and the
        // indices of the one-qubit gates.
        for (size_t k = 0; k < gates.size(); ++k) {
            qs.push_back(gates[k].qubits());
            if (qs.back().size() == 1)
                one.insert(k);
        }
        std::vector<size_t> circuit {0, 1, 2, 3, 4, 5};
        Mapping m = RoutingPass::make_initial_mapping(circuit, p.topology.topology_path);
        // The same derivation from run seed and trial index as in the pass is needed here; with
        // any other engine the counts would belong to different trials.
        std::mt19937_64 engine(RoutingPass::trial_seed(seed, i));
        // The circuit uses qubits 0 to 5 and the ring has seven, so the one index left over, 6,
        // goes in as a list of its own.
        const DAGQCircuit r = route_with_swaps(gates, qs, circuit, {6}, one, p.topology, m, engine, "light_sabre");
        counts.push_back(summarize_trial(r, {}).two_qubit_gate_count);
    }
    // The gate count alone is compared, so it does not matter which of several trials with the
    // same minimum was chosen.
    EXPECT_EQ(summarize_trial(chosen, {}).two_qubit_gate_count, *std::min_element(counts.begin(), counts.end()));
}

TEST(SwapRouter, DisconnectedFrontPairFails)
{
    const std::vector<QGate> gates {CNOT(0, 1)};
    for (const char* method : {"default", "lookahead", "light_sabre"}) {
        SCOPED_TRACE(method);
        // The pair is placed in two separate parts of the chip, 0 in {0, 1} and 3 in {2, 3}. No
        // sequence of SWAPs along the edges can bring them together, so each method has to report
        // it instead of searching on.
        DAGQCircuit dag = dag_of(gates, {{0, 0}, {1, 3}});
        EXPECT_THROW_MSG(RoutingPass("default", 1).run(dag, param_for({{0, 1}, {2, 3}}, method, 1)), std::runtime_error,
                         "RoutingPass: front-layer qubits are disconnected in the chip topology.");
    }
}

// Per vertex: its id and its predecessors' and successors' ids.
std::vector<std::vector<std::uint64_t>> edge_ids(const DAGQCircuit& dag)
{
    std::vector<std::vector<std::uint64_t>> out;
    for (const DAGVertex& v : dag.m_vertices) {
        // The number of predecessors goes in front so that the two id lists cannot run into each
        // other: vertex 4 with predecessors 1 and 2 and successor 7 gives {4, 2, 1, 2, 7}.
        std::vector<std::uint64_t> row {v.id, v.predecessors.size()};
        for (const DAGVertex* p : v.predecessors)
            row.push_back(p->id);
        for (const DAGVertex* s : v.successors)
            row.push_back(s->id);
        out.push_back(row);
    }
    return out;
}

// The routing reads the gates out of the DAG's vertices: a failing run (before the trials or
// in them) leaves every gate, parameter, edge and the mapping as they were.
TEST(RoutingPass, FailuresLeaveTheDagAsItWas)
{
    struct Case {
        const char* name;
        std::vector<QGate> gates;
        Mapping mapping;
        Edges edges;
        const char* method;
    };
    // "arity" has a gate on three qubits, "path" uses four qubits on a chip of three, and
    // "disconnected" places its pair in two separate parts. Each list opens with RZ(0, 0.25) so
    // that the check of the first gate's angle fits all three.
    const std::vector<Case> cases {
        {"arity", {RZ(0, 0.25), CNOT(0, 1), X(2).control({0, 1})}, {}, line_edges(4), "light_sabre"},
        {"path", {RZ(0, 0.25), CNOT(0, 1), CNOT(2, 3)}, {}, {{0, 1}, {1, 2}}, "default"},
        {"disconnected", {RZ(0, 0.25), CNOT(0, 1)}, {{0, 0}, {1, 3}}, {{0, 1}, {2, 3}}, "light_sabre"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DAGQCircuit dag = dag_of(c.gates, c.mapping);
        // The edges have to exist before the snapshot; otherwise the comparison after the failure
        // could not notice lost ones.
        dag.build();
        const auto edges_before = edge_ids(dag);
        EXPECT_THROW(RoutingPass("default", 1).run(dag, param_for(c.edges, c.method, 3, 1, 2)), std::runtime_error);
        EXPECT_EQ(listing(dag.get_gates()), listing(c.gates));
        // listing() leaves parameters out, so a gate emptied of its angle would pass the line
        // above.
        EXPECT_EQ(dag.get_gates()[0].m_parameters, std::vector<double> {0.25});
        EXPECT_EQ(edge_ids(dag), edges_before);
        // For the first two cases this means still empty: a placement chosen during the failed run
        // must not remain in the DAG.
        EXPECT_EQ(dag.mapping(), c.mapping);
    }
}

// The kept DAG reuses the input's vertices: the same gates as from a DAG without edges, with
// their parameters, ids 0, 1, 2, ... in list order matching the index, and no edges.
TEST(RoutingPass, KeptDagHasFreshIdsAndNoEdges)
{
    const std::vector<QGate> gates {H(0),     RZ(1, 0.25), CNOT(0, 3), CNOT(1, 2), BARRIER({0, 1}),
                                    CZ(3, 1), X(2),        CNOT(2, 0), RZ(3, -0.5)};
    for (const char* method : {"default", "light_sabre"}) {
        SCOPED_TRACE(method);
        DAGQCircuit plain = dag_of(gates);
        DAGQCircuit built = dag_of(gates);
        // Of the two equal inputs just this one gets edges, so any influence of existing edges on
        // the routing shows up as a difference from plain.
        built.build();
        RoutingPass("default", 1).run(plain, param_for(line_edges(5), method, 7, 1, 2));
        RoutingPass("default", 1).run(built, param_for(line_edges(5), method, 7, 1, 2));
        EXPECT_EQ(listing(built.get_gates()), listing(plain.get_gates()));
        EXPECT_EQ(built.mapping(), plain.mapping());
        std::vector<std::vector<double>> parameters;
        std::uint64_t id = 0;
        for (const DAGVertex& v : built.m_vertices) {
            EXPECT_EQ(v.id, id);
            // The lookup by id must return the very object the iteration visits, not an equal
            // copy; a stale index would point elsewhere.
            EXPECT_EQ(built.vertex(id), &v);
            EXPECT_TRUE(v.predecessors.empty() && v.successors.empty());
            if (v.gate.gate_type() == GateType::RZ)
                parameters.push_back(v.gate.m_parameters);
            ++id;
        }
        // After the loop id equals the number of vertices, so the next vertex to be added gets a
        // number not yet in use.
        EXPECT_EQ(built.m_next_id, id);
        // RZ(1, 0.25) belongs to the segment before the barrier and RZ(3, -0.5) to the one after
        // it, so this order holds for both methods.
        EXPECT_EQ(parameters, (std::vector<std::vector<double>> {{0.25}, {-0.5}}));
    }
}

TEST(RoutingPass, IdleWithoutTopologyAndRefusesUnknownMethods)
{
    // The mapping leaves out qubit 3 on purpose: without edges the pass has to return before it
    // looks at the mapping or at the unknown method name.
    DAGQCircuit dag = dag_of({CNOT(0, 3)}, {{0, 0}});
    RoutingPass pass("default", 1);
    pass.run(dag, param_for({}, "Nonsense", 1));
    EXPECT_EQ(listing(dag.get_gates()), (std::vector<std::string> {"CNOT 0,3"}));
    EXPECT_EQ(dag.mapping(), (Mapping {{0, 0}}));
    // Method names are matched exactly: case counts, and "sabre" does not stand for "light_sabre".
    // The exception is invalid_argument, unlike the runtime_error of the other failures here.
    for (const char* bad : {"Decay", "LIGHT_SABRE", "sabre"})
        EXPECT_THROW_MSG(pass.run(dag, param_for(line_edges(4), bad, 1)), std::invalid_argument,
                         std::string("RoutingPass: unsupported routing method: ") + bad);
    EXPECT_THROW_MSG(pass.operate(QCircuit(), param_for({}, "default", 1)), std::runtime_error,
                     "RoutingPass::operate(const QCircuit& circuit, const TranspilationParameter& param): this "
                     "function is deprecated");
}

TEST(RoutingPass, SizeAndArityFailures)
{
    RoutingPass pass("default", 1);
    // Six gates on four qubits, with the three-qubit gate last, at index 5. The first check uses a
    // chip of five qubits, so the size fits and the arity is what fails.
    DAGQCircuit wide = dag_of({H(0), H(1), H(2), H(3), CNOT(0, 1), X(2).control({0, 1})});
    EXPECT_THROW_MSG(pass.run(wide, param_for(line_edges(5), "default", 1)), std::runtime_error,
                     "RoutingPass: unsupported gate arity. gate_index=5, qubits_num=3; supported arity is 1 or 2.");
    EXPECT_EQ(wide.size(), 6u);
    // The path check comes first.
    EXPECT_THROW_MSG(pass.run(wide, param_for({{0, 1}, {1, 2}, {5, 6}}, "default", 1)), std::runtime_error,
                     "RoutingPass: circuit uses more qubits than topology path supports. circuit_qubits_size=4, "
                     "topology_path_size=3. The chip is not connected: its largest connected part holds physical "
                     "qubits [0,1,2], 3 of its 5 qubits.");
    EXPECT_THROW_MSG(RoutingPass::make_initial_mapping({0, 1, 2}, {4, 5}), std::runtime_error,
                     "RoutingPass.make_initial_mapping: circuit qubits exceed topology path. circuit_qubits_size=3, "
                     "topology_path_size=2.");
    // Circuit qubits take the path entries position by position: 2 goes to 7 and 5 to 3, and the
    // entry 4 stays unused.
    EXPECT_EQ(RoutingPass::make_initial_mapping({2, 5}, {7, 3, 4}), (Mapping {{2, 7}, {5, 3}}));
}

TEST(RoutingPass, EmptyCircuitGetsTheIdentityOnTheTopology)
{
    DAGQCircuit dag;
    RoutingPass("default", 1).run(dag, param_for({{1, 2}, {2, 4}}, "light_sabre", 3));
    EXPECT_TRUE(dag.empty());
    // The chip's qubits are numbered 1, 2 and 4, and the identity runs over those numbers, not
    // over 0 to 2.
    EXPECT_EQ(dag.mapping(), (Mapping {{1, 1}, {2, 2}, {4, 4}}));
}

TEST(RoutingPass, PassedDeadlineRunsOnlyTrialZero)
{
    std::mt19937_64 rng(12);
    const std::vector<QGate> gates = zv_tr_test::random_gates(6, 30, rng);
    DAGQCircuit late = dag_of(gates);
    // Seed 4, four threads, six trials and a limit of 1 ms.
    const TranspilationParameter p = param_for(grid_edges(3, 3), "light_sabre", 4, 4, 6, 1);
    // The limit already runs from the building of p, so after 3 ms it has passed before run()
    // starts, and a result must come out all the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    RoutingPass("default", 1).run(late, p);
    // One trial on one thread with the same seed is trial 0 alone, the result the late run has to
    // match.
    const auto alone = routed(gates, grid_edges(3, 3), "light_sabre", 4, {}, 1, 1);
    EXPECT_EQ(listing(late.get_gates()), listing(alone.get_gates()));
}

TEST(RoutingPass, CompleteLayoutIsAppliedWithoutSwaps)
{
    DAGQCircuit dag = dag_of({CNOT(0, 1), BARRIER({0, 5}), H(3), CNOT(1, 0)}, {{0, 1}, {1, 2}});
    // The flag makes the pass apply the given mapping as it stands instead of searching for SWAPs.
    dag.m_layout_complete = true;
    RoutingPass("default", 1).run(dag, param_for(line_edges(4), "default", 1));
    // Logical 0 and 1 move to 1 and 2. Qubit 5 has no place on the chip of four and drops out of
    // the barrier, while H(3) has no entry in the mapping and stays on 3.
    EXPECT_EQ(listing(dag.get_gates()), (std::vector<std::string> {"CNOT 1,2", "BARRIER 1", "H 3", "CNOT 2,1"}));
    // Qubit 3 joins the mapping with the place it was given; the two entries set beforehand stay.
    EXPECT_EQ(dag.mapping(), (Mapping {{0, 1}, {1, 2}, {3, 3}}));
    EXPECT_TRUE(dag.m_layout_complete);
}

TEST(RoutingPass, InvalidGivenMappingIsRefused)
{
    // Both logical qubits claim physical 1, and the message names the physical qubit that is used
    // twice.
    DAGQCircuit dag = dag_of({CNOT(0, 1)}, {{0, 1}, {1, 1}});
    EXPECT_THROW_MSG(RoutingPass("default", 1).run(dag, param_for(line_edges(3), "default", 1)), std::runtime_error,
                     "RoutingPass: initial mapping must map logical qubits to distinct topology qubits. "
                     "physical_qubit=1.");
}

TEST(RoutingMetrics, SummaryCountsTwoQubitGatesAndCalibratedFidelity)
{
    QGate measure(GateType::Measure, {2}, {0.0});
    DAGQCircuit dag = dag_of({CNOT(0, 1), SWAP(1, 2), H(0), BARRIER({0, 1}), measure});
    ChipCalibration c;
    c.two_qubit_errors[{0, 1}] = 0.01;
    c.two_qubit_errors[{1, 2}] = 0.02;
    const RoutingTrialSummary s = summarize_trial(dag, c);
    EXPECT_EQ(s.two_qubit_gate_count, 2u);
    // The longest chain is CNOT(0, 1), SWAP(1, 2) and the measurement of qubit 2.
    EXPECT_EQ(s.depth, 3u);
    EXPECT_TRUE(s.log_fidelity_valid);
    // Just the two-qubit gates enter the sum, each with log(1 - error). H and the measurement have
    // no calibration values here and still do not make it invalid.
    EXPECT_NEAR(s.calibrated_log_fidelity, std::log(0.99) + std::log(0.98), 1e-15);
    // Two-qubit gates without any calibration data make the value invalid. A circuit with no such
    // gate, checked next, has nothing to look up and stays valid at 0.
    EXPECT_FALSE(summarize_trial(dag, {}).log_fidelity_valid);
    const RoutingTrialSummary none = summarize_trial(dag_of({H(0)}), {});
    EXPECT_EQ(none.two_qubit_gate_count, 0u);
    EXPECT_TRUE(none.log_fidelity_valid);
    EXPECT_EQ(none.calibrated_log_fidelity, 0.0);

    // An error of 1.0 leaves a fidelity of 0, whose logarithm is minus infinity. The entry names
    // gate type and qubits, so it takes precedence over the pair error 0.01 of the same qubits.
    c.gate_errors[{int(GateType::CZ), {0, 1}}] = 1.0;
    // Zero is a usable error, not a missing one: H(0) adds log(1) = 0 and still counts as derived.
    c.single_qubit_errors[0] = 0.0;
    // Exact 1.0 (minus infinity), one-qubit 0.0, pair 0.02, median 1.0 for (5, 6), and a
    // three-qubit gate without any usable value.
    const CalibratedLogFidelity f =
        calibrated_log_fidelity({CZ(0, 1), H(0), CZ(1, 2), CZ(5, 6), X(2).control({0, 1})}, c);
    EXPECT_TRUE(std::isinf(f.sum) && f.sum < 0);
    EXPECT_FALSE(f.valid);
    // The three counters cover all five gates: CZ(0, 1) is exact; H(0), CZ(1, 2) and CZ(5, 6) are
    // derived; the three-qubit gate is missing.
    EXPECT_EQ(f.exact_count, 1u);
    EXPECT_EQ(f.derived_count, 3u);
    EXPECT_EQ(f.missing_count, 1u);
}

TEST(RoutingMetrics, TrialOrder)
{
    RoutingTrialResult x, y;
    x.summary.two_qubit_gate_count = 5;
    y.summary.two_qubit_gate_count = 5;
    x.trial_index = 0;
    y.trial_index = 1;
    x.summary.depth = 9;
    // Equal gate counts leave the decision to the lower trial index; x wins even with its depth
    // raised to 9. The reverse call must be false, since a comparison that holds both ways could
    // not order the trials.
    EXPECT_TRUE(better_trial(x, y));
    EXPECT_FALSE(better_trial(y, x));
    // Fewer two-qubit gates beat the lower index, so the gate count is compared first.
    y.summary.two_qubit_gate_count = 4;
    EXPECT_TRUE(better_trial(y, x));
}

TEST(RoutingThroughTranspiler, EveryTwoQubitGateLandsOnACoupledPair)
{
    std::mt19937_64 rng(31);
    QProg prog;
    for (const QGate& g : zv_tr_test::random_gates(5, 30, rng, true))
        prog << g;
    const Edges edges = ring_edges(6);
    // A separate topology supplies the distances, so the check does not lean on tables inside the
    // transpiler.
    ChipTopology topology(edges);
    topology.build_derived_tables();
    for (int level : {0, 1, 2}) {
        SCOPED_TRACE(level);
        Transpiler t;
        const QProg out = t.transpile(prog, edges, {}, level, {});
        size_t pairs = 0;
        for (const QGate& g : out.gate_operations(false)) {
            // Asserted before the pair check, because a wider gate would be skipped by the next
            // condition and go unnoticed.
            ASSERT_LE(g.qubits_num(), 2u);
            if (g.qubits_num() != 2)
                continue;
            ++pairs;
            const auto q = g.qubits();
            EXPECT_EQ(topology.distances.at(q[0]).at(q[1]), 1);
        }
        // Guards against an empty result, for which the loop above would check nothing.
        EXPECT_GT(pairs, 0u);
    }
}

namespace {

void collect_pairs(const QProg& p, std::vector<std::vector<size_t>>& pairs)
{
    for (const QProgNode& node : p.m_operations) {
        // get_if gives a null pointer for any other kind of node, so the chain finds the kind
        // without throwing.
        if (const QGate* g = std::get_if<QGate>(&node)) {
            if (g->qubits_num() == 2 && g->gate_type() < GateType::BARRIER)
                pairs.push_back(g->qubits());
        } else if (const QProg* nested = std::get_if<QProg>(&node)) {
            // Programs can contain programs, as the branch in the next test does, so the walk
            // descends and adds to the same list.
            collect_pairs(*nested, pairs);
        } else if (const QCircuit* c = std::get_if<QCircuit>(&node)) {
            for (const QGate& g : c->gate_operations(true))
                pairs.push_back(g.qubits());
        }
    }
}

} // namespace

TEST(RoutingThroughTranspiler, SegmentsAroundQifAreRouted)
{
    QProg body;
    body << CNOT(3, 0) << CZ(1, 2);
    QProg branch = QProg::make_branch_program();
    branch.add_condition_branch(CBitConditionExpression {{0}, false, 1}, body);
    // The branch is closed before it is inserted into the main program below.
    branch.finished_branch();
    QProg prog;
    prog << CNOT(0, 3) << H(1) << QMeasure(0, CBit()) << branch << CNOT(2, 0);
    const Edges edges = line_edges(5);
    ChipTopology topology(edges);
    topology.build_derived_tables();
    for (int level : {1, 2}) {
        SCOPED_TRACE(level);
        Transpiler t;
        const QProg out = t.transpile(prog, edges, {}, level, {});
        std::vector<std::vector<size_t>> pairs;
        collect_pairs(out, pairs);
        // The source has four two-qubit gates: one before the branch, two in its body and one
        // after it. SWAPs can raise the number, so this is a lower bound.
        EXPECT_GE(pairs.size(), 4u);
        size_t nested = 0;
        for (const QProgNode& node : out.m_operations)
            nested += std::holds_alternative<QProg>(node);
        // The branch must come out as a single nested program at the top level, neither flattened
        // into its surroundings nor split.
        EXPECT_EQ(nested, 1u);
        for (const auto& q : pairs)
            EXPECT_EQ(topology.distances.at(q[0]).at(q[1]), 1) << q[0] << "," << q[1];
    }
}

// CNOT(0, 3) on the line 0-1-2-3 from the identity: the first SWAP ties between (3,2) and
// (0,1) and the first candidate is taken; on the second step "decay" has raised the decay
// of qubits 2 and 3 and so moves qubit 0 instead, while "default" and "lookahead" keep
// walking qubit 3.
TEST(SwapRouter, HeuristicsOnALongCnot)
{
    const Mapping identity{{0, 0}, {1, 1}, {2, 2}, {3, 3}};
    const std::vector<std::string> walk{"SWAP 3,2", "SWAP 2,1", "CNOT 0,1"};
    for (const char* method : {"default", "lookahead"}) {
        SCOPED_TRACE(method);
        const DAGQCircuit dag = routed({CNOT(0, 3)}, line_edges(4), method, 1, identity);
        EXPECT_EQ(listing(dag.get_gates()), walk);
        // Qubit 3 walks to physical 1 and pushes the others back: the first SWAP puts logical 2 on
        // 3, the second puts logical 1 on 2.
        EXPECT_EQ(dag.mapping(), (Mapping{{0, 0}, {1, 2}, {2, 3}, {3, 1}}));
    }
    const DAGQCircuit decay = routed({CNOT(0, 3)}, line_edges(4), "decay", 1, identity);
    // Both ends move one step towards the middle, so the CNOT runs on 1,2 instead of 0,1 with the
    // same number of SWAPs.
    EXPECT_EQ(listing(decay.get_gates()), (std::vector<std::string>{"SWAP 3,2", "SWAP 0,1", "CNOT 1,2"}));
    // "light_sabre" draws among the tied first candidates; either way two SWAPs suffice.
    for (std::uint64_t seed = 0; seed < 6; ++seed) {
        const DAGQCircuit ls = routed({CNOT(0, 3)}, line_edges(4), "light_sabre", seed, identity);
        // Each SWAP shortens the distance by at most one, and going from 3 to 1 takes two. The
        // listing is not compared because it depends on the draw.
        EXPECT_EQ(swap_count(ls), 2u);
    }
}

// The kept trial's DAG takes the input gates over: gates, SWAPs and extra gates land in list
// order on the listed qubits, parameters kept, and a gate the list names twice is copied
// both times, not taken over once and then read empty.
TEST(SwapRouter, RoutedDagTakesGatesOverOnlyWhenUsedOnce)
{
    const std::vector<QGate> gates{RZ(0, 0.25), CNOT(1, 2), H(3)};
    RoutedGates list;
    // Each entry is a gate index or a marker, followed by target qubits: {1, 5, 4} puts gate 1,
    // the CNOT, on 5 and 4. For a one-qubit gate the last number has no effect. Gate 2 is named
    // twice, on 7 and on 8.
    list.ops = {{1, 5, 4}, {RoutedOp::kSwap, 4, 6}, {0, 6, 0}, {RoutedOp::kExtra, 0, 0}, {2, 7, 0}, {2, 8, 0}};
    list.extra = {BARRIER({4, 6})};
    const std::vector<std::string> expected{"CNOT 5,4", "SWAP 4,6", "RZ 6", "BARRIER 4,6", "H 7", "H 8"};
    EXPECT_EQ(listing(build_routed_dag(gates, list).get_gates()), expected);
    // The moved vector may be taken apart, so the second call gets a copy of its own while the
    // first reads gates unchanged.
    std::vector<QGate> owned = gates;
    const std::vector<QGate> out = build_routed_dag(std::move(owned), list).get_gates();
    EXPECT_EQ(listing(out), expected);
    // Entry 2 is the RZ, which the list uses once; its angle has to survive the move.
    EXPECT_EQ(out[2].m_parameters, std::vector<double>{0.25});
}

// One-qubit gates wait for the next two-qubit gate on their qubit (its first qubit's, then
// its second's), whatever the size of the qubit numbers.
TEST(SwapRouter, SingleQubitPredecessorsForSmallAndLargeQubitNumbers)
{
    // With the offset 2^40 the qubit numbers are far too large to index a table directly, yet the
    // result must be the same as from 0.
    for (size_t offset : {size_t(0), size_t(1) << 40}) {
        SCOPED_TRACE(offset);
        const size_t a = offset + 0, b = offset + 1, c = offset + 2;
        const std::vector<std::vector<size_t>> qubits{{a}, {b}, {b}, {a, b}, {}, {c}, {a}, {c, a}, {b}};
        // Gate 3 on (a, b) collects gate 0 from a, then 1 and 2 from b. Gate 7 on (c, a) lists 5
        // from c before 6 from a, and does not see gate 0 again. Gate 8 has no later partner and
        // appears nowhere, and the entry without qubits stays empty.
        const std::vector<std::vector<size_t>> expected{{}, {}, {}, {0, 1, 2}, {}, {}, {}, {5, 6}, {}};
        EXPECT_EQ(single_qubit_predecessors(qubits), expected);
    }
}
