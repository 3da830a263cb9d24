// Routing properties: every two-qubit gate on a coupled pair, and the routed circuit equals
// the input up to the initial placement and the final permutation of the qubits.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Transpiler/RoutingPass.hpp"
#include "Transpiler/SwapRouter.hpp"
#include "transpiler/RoutingTestUtil.hpp"
#include "transpiler/TranspilerTestUtil.hpp"

using namespace Zorvath;
using namespace zv_routing_test;

namespace {

using Edges = std::vector<std::vector<int>>;
using Mapping = std::unordered_map<int, int>;

TranspilationParameter make_param(const Edges& edges, const std::string& method, std::uint64_t seed,
                                  std::uint64_t threads = 1, std::uint64_t trials = 0)
{
    ExecutionOptions o;
    o.threads = threads;
    o.trials = trials;
    o.seed = seed;
    // The seed has its own flag, so its value alone does not have to tell whether one was given.
    o.has_seed = true;
    return TranspilationParameter(edges, "default", "default", method, "default", "default", "default", 2, {},
                                  ChipCalibration(), 1.0, resolve_execution_options(o));
}

DAGQCircuit dag_of(const std::vector<QGate>& gates)
{
    DAGQCircuit dag;
    dag.append_gates(gates);
    return dag;
}

// Isometry from n logical qubits into N physical ones: logical l sits on physical m(l),
// every other physical qubit is |0>.
Eigen::MatrixXcd placement(const Mapping& m, size_t n, size_t N)
{
    Eigen::MatrixXcd v = Eigen::MatrixXcd::Zero(Eigen::Index(1) << N, Eigen::Index(1) << n);
    // Column x has its single 1 in the row where each set logical bit has moved to its physical
    // place. With 0 on 3 and 1 on 1, x = 3 gives y = 8 + 2 = 10. at() throws if a logical qubit
    // has no entry in the mapping.
    for (size_t x = 0; x < (size_t(1) << n); ++x) {
        size_t y = 0;
        for (size_t l = 0; l < n; ++l)
            if ((x >> l) & 1)
                y |= size_t(1) << m.at(int(l));
        v(Eigen::Index(y), Eigen::Index(x)) = 1;
    }
    return v;
}

void expect_coupled(const DAGQCircuit& dag, const ChipTopology& topology)
{
    for (const QGate& g : dag.get_gates()) {
        // Barriers and the gate types ordered after them need no coupling, however many qubits
        // they name.
        if (g.gate_type() >= GateType::BARRIER || g.qubits_num() != 2)
            continue;
        const std::vector<size_t> qs = g.qubits();
        // The bounds are asserted before the table is indexed. A failed assertion leaves this
        // helper but not the calling test, which goes on with its other checks.
        ASSERT_LT(qs[0], topology.distances.size());
        ASSERT_LT(qs[1], topology.distances.size());
        EXPECT_EQ(topology.distances[qs[0]][qs[1]], 1) << g.m_name << " on " << qs[0] << "," << qs[1];
    }
}

// Expects an entry for each physical qubit, not just for those the circuit uses: four logical
// qubits on a line of six must still end with six distinct images.
void expect_bijection_onto_topology(const Mapping& m, const ChipTopology& topology)
{
    std::set<int> images;
    for (const auto& e : m) {
        EXPECT_TRUE(topology.qubits.count(e.second)) << e.second;
        // insert() reports false in second when the physical qubit is already in the set, which is
        // how a double use shows up.
        EXPECT_TRUE(images.insert(e.second).second) << "physical " << e.second << " used twice";
    }
    EXPECT_EQ(images.size(), topology.qubits.size());
}

struct RoutingCase {
    // Serves the test name alone; the chip itself comes from edges.
    const char* topology;
    Edges edges;
    size_t logical; // circuit qubits 0..logical-1
    const char* method;
    bool given_mapping;
};

class RoutingProperty : public ::testing::TestWithParam<RoutingCase> { };

TEST_P(RoutingProperty, CoupledAndEquivalentUpToPermutation)
{
    const RoutingCase c = GetParam();
    for (std::uint64_t seed : {3u, 11u}) {
        SCOPED_TRACE(seed);
        // Mixing in the qubit count gives cases of different width different random streams: seed
        // 3 with four qubits starts from 3 * 7919 + 4 = 23761.
        std::mt19937_64 rng(seed * 7919 + c.logical);
        const std::vector<QGate> gates = zv_tr_test::random_gates(c.logical, 28, rng);
        const TranspilationParameter param = make_param(c.edges, c.method, seed);
        const size_t N = param.topology.index_count();

        DAGQCircuit dag = dag_of(gates);
        Mapping initial;
        std::vector<size_t> circuit;
        for (size_t q = 0; q < c.logical; ++q)
            circuit.push_back(q);
        if (c.given_mapping) {
            // A reversed placement onto the highest physical qubits.
            for (size_t q = 0; q < c.logical; ++q)
                initial[int(q)] = int(N - 1 - q);
            // With five logical qubits on a ring of six, logical 0 to 4 sit on physical 5 down to
            // 1, and physical 0 stays free.
            dag.set_mapping(initial);
        } else {
            // Without a given mapping the pass has to start from this same placement. It is
            // computed here because the DAG holds the final mapping after the run, and the left
            // side below needs the initial one.
            initial = RoutingPass::make_initial_mapping(circuit, param.topology.topology_path);
        }
        RoutingPass pass("default", 1);
        pass.run(dag, param);

        expect_coupled(dag, param.topology);
        expect_bijection_onto_topology(dag.mapping(), param.topology);
        // Left: place the qubits, then run the routed circuit. Right: run the input circuit, then
        // place by the final mapping. Both are 2^N by 2^n, so equality also demands that the idle
        // qubits, which start in |0>, end in |0>.
        const Eigen::MatrixXcd lhs = unitary_of(dag.get_gates(), N) * placement(initial, c.logical, N);
        const Eigen::MatrixXcd rhs = placement(dag.mapping(), c.logical, N) * unitary_of(gates, c.logical);
        EXPECT_LT(zv_tr_test::phase_distance(lhs, rhs), 1e-9);
    }
}

INSTANTIATE_TEST_SUITE_P(Topologies, RoutingProperty,
                         ::testing::Values(RoutingCase {"line", line_edges(4), 4, "default", false},
                                           RoutingCase {"line", line_edges(5), 5, "basic", false},
                                           RoutingCase {"line", line_edges(6), 4, "decay", false},
                                           RoutingCase {"line", line_edges(5), 5, "lookahead", false},
                                           RoutingCase {"line", line_edges(6), 6, "light_sabre", false},
                                           RoutingCase {"ring", ring_edges(5), 5, "light_sabre", false},
                                           RoutingCase {"ring", ring_edges(6), 5, "decay", true},
                                           RoutingCase {"grid", grid_edges(2, 3), 6, "lookahead", false},
                                           RoutingCase {"grid", grid_edges(2, 3), 5, "light_sabre", true},
                                           RoutingCase {"grid", grid_edges(2, 3), 4, "default", true}),
                         [](const ::testing::TestParamInfo<RoutingCase>& info) {
                             // Builds names such as "grid5_light_sabre_given". GoogleTest needs
                             // them unique within the suite and made of letters, digits and
                             // underscores, so two cases that agree in topology, width, method and
                             // mapping choice would clash.
                             return std::string(info.param.topology) + std::to_string(info.param.logical) + "_" +
                                 info.param.method + (info.param.given_mapping ? "_given" : "");
                         });

} // namespace

namespace {

class RoutingAtScale : public ::testing::TestWithParam<const char*> { };

// Larger chips than the dense reference allows: every method terminates, couples every
// two-qubit gate, keeps every input gate exactly once and ends on a bijection.
TEST_P(RoutingAtScale, CoupledCompleteAndBijective)
{
    const char* method = GetParam();
    for (std::uint64_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        std::mt19937_64 rng(seed);
        // Twelve logical qubits on the sixteen of the 4 by 4 grid, so the router also has idle
        // qubits to move through.
        const std::vector<QGate> gates = zv_tr_test::random_gates(12, 160, rng);
        std::vector<QGate> with_barrier = gates;
        // The barrier goes into the copy, halfway through the list; gates stays without it as the
        // base for the counts below. It spans three qubits, more than an ordinary gate may have
        // here.
        with_barrier.insert(with_barrier.begin() + 80, BARRIER({0, 3, 7}));
        const TranspilationParameter param = make_param(grid_edges(4, 4), method, seed, 2);
        DAGQCircuit dag = dag_of(with_barrier);
        RoutingPass("default", 1).run(dag, param);
        expect_coupled(dag, param.topology);
        expect_bijection_onto_topology(dag.mapping(), param.topology);
        size_t kept = 0, barriers = 0;
        for (const QGate& g : dag.get_gates()) {
            barriers += g.gate_type() == GateType::BARRIER;
            // SWAPs from the input and SWAPs added by the router look alike in the output, so they
            // are left out of kept.
            kept += g.gate_type() != GateType::SWAP && g.gate_type() != GateType::BARRIER;
        }
        size_t input_swaps = 0;
        for (const QGate& g : gates)
            input_swaps += g.gate_type() == GateType::SWAP;
        // If 20 of the 160 input gates are SWAPs, kept has to be 140. A lost or doubled gate of
        // another type breaks the sum.
        EXPECT_EQ(kept + input_swaps, gates.size());
        EXPECT_EQ(barriers, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, RoutingAtScale,
                         ::testing::Values("default", "basic", "decay", "lookahead", "light_sabre"));

} // namespace
