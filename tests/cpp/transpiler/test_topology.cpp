// Chip topology tables, embedding search and calibration error lookups.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <random>

#include "TestUtil.hpp"
#include "Transpiler/ChipTopology.hpp"
#include "transpiler/RoutingTestUtil.hpp"

using namespace Zorvath;
using namespace zv_routing_test;

namespace {

// Checks the chip tables on small hand-worked graphs and against an independent shortest-path
// reference, then the embedding search and the gate error lookup. A topology starts as an edge
// list; built then calls build_derived_tables, since the distances, adjacency lists and
// depth-first path that the tests read are filled by that second step. Embedding cases turn
// logical pairs into a graph with graph_of and check the returned logical-to-physical map. The
// search updates search_start on the topology itself, so those objects are not const and carry
// state between calls.
ChipTopology built(const std::vector<std::vector<int>>& edges)
{
    ChipTopology t(edges);
    t.build_derived_tables();
    return t;
}

// Each pair is stored under both of its ends, so the order inside a pair does not matter. Every
// index must be below n; a qubit named in no pair keeps an empty set.
InteractionGraph graph_of(size_t n, const std::vector<std::pair<int, int>>& pairs)
{
    InteractionGraph g(n);
    for (const auto& p : pairs) {
        g[size_t(p.first)].insert(p.second);
        g[size_t(p.second)].insert(p.first);
    }
    return g;
}

// Floyd-Warshall over the edge list: an independent all-pairs reference.
std::vector<std::vector<long long>> floyd(const std::vector<std::vector<int>>& edges, size_t n)
{
    // Unreachable pairs hold INT_MAX in the tested tables too, so the two can be compared
    // directly, while long long leaves room for the sums below.
    const long long inf = INT_MAX;
    std::vector<std::vector<long long>> d(n, std::vector<long long>(n, inf));
    for (size_t i = 0; i < n; ++i)
        d[i][i] = 0;
    // Edges count in both directions. The minimum keeps a repeated edge at 1 and would keep a
    // self-loop at 0.
    for (const auto& e : edges)
        d[size_t(e[0])][size_t(e[1])] = d[size_t(e[1])][size_t(e[0])] =
            std::min<long long>(d[size_t(e[0])][size_t(e[1])], 1);
    // The intermediate index k must be the outermost loop: after round k, d holds the shortest
    // paths whose inner nodes are all at most k.
    for (size_t k = 0; k < n; ++k)
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j)
                if (d[i][k] < inf && d[k][j] < inf)
                    d[i][j] = std::min(d[i][j], d[i][k] + d[k][j]);
    return d;
}

} // namespace

TEST(ChipTopology, TablesOfTwoComponentsWithIsolatedIndices)
{
    // Indices 3 and 4 occur in no edge, yet the highest index, 6, gives every table seven rows.
    // The path takes the component of three qubits over {5, 6}.
    const ChipTopology t = built({{0, 1}, {1, 2}, {5, 6}});
    EXPECT_EQ(t.distances.size(), 7u);
    EXPECT_EQ(t.adjacency.size(), 7u);
    EXPECT_EQ(t.distances[0][2], 2);
    EXPECT_EQ(t.distances[0][5], 2147483647);
    EXPECT_EQ(t.distances[4][4], 0);
    EXPECT_EQ(t.distances[3][0], 2147483647);
    EXPECT_TRUE(t.adjacency[3].empty());
    EXPECT_EQ(t.topology_path, (std::vector<size_t> {0, 1, 2}));
    // Unlike the tables, this list leaves out the gaps 3 and 4.
    EXPECT_EQ(t.physical_qubits(), (std::vector<int> {0, 1, 2, 5, 6}));

    // Both components have two qubits; the one with the lower indices wins the tie.
    EXPECT_EQ(built({{0, 1}, {2, 3}}).topology_path, (std::vector<size_t> {0, 1}));
    // A repeated edge is kept twice in the adjacency list but does not change the distance.
    const ChipTopology twice = built({{0, 1}, {1, 0}});
    EXPECT_EQ(twice.adjacency[0], (std::vector<int> {1, 1}));
    EXPECT_EQ(twice.distances[0][1], 1);
    // Neighbours in the path need not share an edge: 1 and 2 meet only through 0.
    EXPECT_EQ(built({{0, 1}, {0, 2}, {0, 3}}).topology_path, (std::vector<size_t> {0, 1, 2, 3}));
    // Depth-first preorder follows the adjacency lists in edge order.
    EXPECT_EQ(built({{2, 0}, {0, 3}, {2, 1}}).topology_path, (std::vector<size_t> {0, 2, 1, 3}));

    const ChipTopology empty(std::vector<std::vector<int>> {});
    EXPECT_TRUE(empty.qubits.empty());
    EXPECT_TRUE(empty.distances.empty());
    EXPECT_EQ(empty.search_start, 0);
}

TEST(ChipTopology, DistancesMatchFloydWarshallOnRandomGraphs)
{
    std::mt19937_64 rng(5);
    for (int trial = 0; trial < 5; ++trial) {
        SCOPED_TRACE(trial);
        // At most ten edges over twelve indices can never connect them all, and skipped self-pairs
        // thin the graph further, so unreachable pairs get tested as well.
        std::uniform_int_distribution<int> q(0, 11);
        std::vector<std::vector<int>> edges;
        for (int i = 0; i < 10; ++i) {
            const int a = q(rng), b = q(rng);
            if (a != b)
                edges.push_back({a, b});
        }
        const ChipTopology t = built(edges);
        // The reference takes its size from the topology, because the highest index drawn may be
        // below 11.
        const auto ref = floyd(edges, t.index_count());
        for (size_t i = 0; i < ref.size(); ++i)
            for (size_t j = 0; j < ref.size(); ++j)
                EXPECT_EQ(t.distances[i][j], ref[i][j]);
        // The path is one connected component, no smaller than any other.
        for (size_t k = 1; k < t.topology_path.size(); ++k)
            EXPECT_LT(t.distances[t.topology_path[0]][t.topology_path[k]], INT_MAX);
        // The count includes i itself, whose distance is 0, so an isolated index counts as a
        // component of one.
        for (size_t i = 0; i < ref.size(); ++i) {
            size_t component = 0;
            for (size_t j = 0; j < ref.size(); ++j)
                component += ref[i][j] < INT_MAX;
            EXPECT_LE(component, t.topology_path.size());
        }
    }
}

TEST(ChipTopology, EdgesOfOneEntryAndNegativeIndicesRefused)
{
    // The index in the message is zero-based and names the first bad edge; the empty edge after it
    // is not reached.
    EXPECT_THROW_MSG(ChipTopology({{0, 1}, {4}, {}}), std::runtime_error,
                     "ChipTopology: edge needs two physical qubits. edge_index=1, edge=(4).");
    EXPECT_THROW_MSG(ChipTopology({{0, -1}}), std::runtime_error,
                     "ChipTopology: negative physical qubit in the edge list.");
}

TEST(ChipTopology, EmbeddingSearchCases)
{
    ChipTopology star = built({{0, 1}, {0, 2}, {0, 3}});
    // Every edge of the star touches qubit 0, so no three qubits are mutually adjacent and a
    // triangle cannot fit.
    EXPECT_FALSE(star.find_embedding(graph_of(3, {{0, 1}, {1, 2}, {0, 2}})).has_value());
    EXPECT_NE(star.search_start, 0);
    // Logical qubit 3 has three partners and only physical 0 has three neighbours, so its place is
    // forced, even when the search begins from the start moved by the failed call.
    const auto centre = star.find_embedding(graph_of(4, {{3, 0}, {3, 1}, {3, 2}}));
    ASSERT_TRUE(centre.has_value());
    EXPECT_EQ(centre->at(3), 0);

    // Placing the pair on 3 and 4 would be valid too; the exact result pins the search order,
    // which begins at the lowest qubit present.
    ChipTopology offset = built({{2, 3}, {3, 4}});
    EXPECT_EQ(*offset.find_embedding(graph_of(2, {{0, 1}})), (std::unordered_map<int, int> {{0, 2}, {1, 3}}));

    ChipTopology line = built(line_edges(4));
    EXPECT_EQ(*line.find_embedding(graph_of(3, {{0, 1}, {1, 2}})),
              (std::unordered_map<int, int> {{0, 0}, {1, 1}, {2, 2}}));
    // No interacting qubit: success with nothing placed.
    const auto none = line.find_embedding(InteractionGraph(3));
    // An empty map is a success and must stay distinct from an empty optional, which means no
    // embedding.
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

TEST(ChipTopology, EmbeddingsAreInjectiveAndKeepEveryInteractionOnAnEdge)
{
    std::mt19937_64 rng(17);
    ChipTopology grid = built(grid_edges(3, 3));
    int found = 0;
    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(trial);
        // A random tree of interactions on 5 logical qubits: embeddable or not, never wrong.
        std::vector<std::pair<int, int>> pairs;
        // Linking each qubit to an earlier one gives four pairs that connect all five qubits
        // without a cycle, so a found map must have five entries.
        for (int v = 1; v < 5; ++v)
            pairs.emplace_back(std::uniform_int_distribution<int>(0, v - 1)(rng), v);
        const auto m = grid.find_embedding(graph_of(5, pairs));
        if (!m)
            continue;
        ++found;
        std::set<int> images;
        for (const auto& e : *m) {
            EXPECT_TRUE(grid.qubits.count(e.second));
            EXPECT_TRUE(images.insert(e.second).second);
        }
        EXPECT_EQ(m->size(), 5u);
        for (const auto& p : pairs)
            EXPECT_EQ(grid.distances[size_t(m->at(p.first))][size_t(m->at(p.second))], 1);
    }
    // Misses are skipped above, so without this bound a search that never succeeds would pass.
    EXPECT_GT(found, 10);
}

TEST(ChipTopology, EmbeddingBeyondTheBitsetFails)
{
    ChipTopology far({{2048, 2049}});
    // Only the adjacency is built: with 2049 as highest index, a full distance table would hold
    // 2050 by 2050 entries.
    far.build_adjacency();
    EXPECT_THROW_MSG(far.find_embedding(graph_of(2, {{0, 1}})), std::out_of_range, "invalid bitset position");
}

TEST(ChipCalibration, GateErrorLookupOrder)
{
    ChipCalibration c;
    c.single_qubit_errors[2] = 0.01;
    c.two_qubit_errors[{1, 3}] = 0.04;
    c.gate_errors[{int(GateType::CZ), {1, 3}}] = 1.5;
    c.gate_errors[{int(GateType::CNOT), {4, 5}}] = 0.02;
    c.gate_errors[{int(GateType::H), {2}}] = 0.003;

    // An exact entry outside [0, 1] is not valid, even with a valid pair entry.
    const GateErrorLookup bad = c.gate_error(GateType::CZ, {1, 3});
    EXPECT_FALSE(bad.valid);
    EXPECT_EQ(bad.source, 3);
    // Reversed qubits miss the exact entry and take the pair entry.
    const GateErrorLookup pair = c.gate_error(GateType::CZ, {3, 1});
    EXPECT_TRUE(pair.valid);
    EXPECT_EQ(pair.source, 1);
    EXPECT_DOUBLE_EQ(pair.value, 0.04);
    const GateErrorLookup exact = c.gate_error(GateType::H, {2});
    EXPECT_EQ(exact.source, 0);
    EXPECT_DOUBLE_EQ(exact.value, 0.003);
    // X has no entry of its own on qubit 2, so the per-qubit value is used, not the 0.003 stored
    // for H.
    const GateErrorLookup single = c.gate_error(GateType::X, {2});
    EXPECT_EQ(single.source, 1);
    EXPECT_DOUBLE_EQ(single.value, 0.01);
    // This index is one above INT_MAX. The lookup gives source 3 and does not fall back to a
    // median of the one-qubit entries.
    EXPECT_EQ(c.gate_error(GateType::X, {size_t(2147483648u)}).source, 3);
    EXPECT_FALSE(c.gate_error(GateType::TOFFOLI, {0, 1, 2}).valid);
}

TEST(ChipCalibration, MedianOfGateEntriesOfTheSameArity)
{
    ChipCalibration c;
    c.gate_errors[{int(GateType::CZ), {0, 1}}] = 0.01;
    c.gate_errors[{int(GateType::CNOT), {1, 2}}] = 0.03;
    c.gate_errors[{int(GateType::SWAP), {2, 3}}] = 0.02;
    // Neither this one-qubit entry nor the NaN below may count: the median of 0.01, 0.02 and 0.03
    // is 0.02, while adding 0.9 would make it 0.025.
    c.gate_errors[{int(GateType::H), {7}}] = 0.9;
    c.gate_errors[{int(GateType::CZ), {5, 6}}] = std::nan("");
    GateErrorLookup m = c.gate_error(GateType::CZ, {8, 9});
    EXPECT_EQ(m.source, 2);
    EXPECT_DOUBLE_EQ(m.value, 0.02);
    // With four values the two middle ones are averaged, (0.02 + 0.03) / 2. The new entry shows at
    // once in the next lookup.
    c.gate_errors[{int(GateType::CZ), {3, 4}}] = 0.5;
    EXPECT_DOUBLE_EQ(c.gate_error(GateType::CZ, {8, 9}).value, 0.025);
}
