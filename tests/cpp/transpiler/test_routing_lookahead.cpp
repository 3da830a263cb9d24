// Layered lookahead state: dependency layers, change log, distance records and SWAP
// scores, checked against recomputation from scratch.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>

#include "TestUtil.hpp"
#include "Transpiler/ChipTopology.hpp"
#include "Transpiler/LayeredLookaheadState.hpp"
#include "transpiler/RoutingTestUtil.hpp"

using namespace Zorvath;

namespace {

std::vector<std::vector<int>> line_distances(int n)
{
    ChipTopology t(zv_routing_test::line_edges(n));
    t.build_derived_tables();
    return t.distances;
}

// Layers by peeling from scratch: layer L holds the unexecuted gates whose unexecuted
// predecessors (last earlier gate on each qubit) all lie in layers below L.
std::vector<std::vector<std::uint64_t>> reference_layers(const std::vector<LookaheadEntry>& entries,
                                                         const std::vector<bool>& done, size_t depth)
{
    const size_t n = entries.size();
    std::vector<int> layer(n, -1);
    for (size_t u = 0; u < n; ++u) {
        if (done[u])
            continue;
        int lvl = 0;
        for (std::uint64_t q : {entries[u].qubit_a, entries[u].qubit_b})
            for (size_t p = u; p-- > 0;)
                if (entries[p].qubit_a == q || entries[p].qubit_b == q) {
                    if (!done[p])
                        lvl = std::max(lvl, layer[p] + 1);
                    break;
                }
        layer[u] = lvl;
    }
    std::vector<std::vector<std::uint64_t>> layers;
    for (size_t L = 0; L < depth; ++L) {
        std::vector<std::uint64_t> level;
        for (size_t u = 0; u < n; ++u)
            if (!done[u] && layer[u] == int(L))
                level.push_back(entries[u].gate_index);
        if (level.empty())
            break;
        std::sort(level.begin(), level.end());
        layers.push_back(level);
    }
    return layers;
}

std::vector<std::uint64_t> listed(const GateLinks& links) { return {links.begin(), links.end()}; }

// The records on each physical qubit, by content, sorted.
using RecordContent = std::tuple<std::uint64_t, std::uint64_t, int, int, int>;
std::vector<std::vector<RecordContent>> records_by_qubit(const LayeredLookaheadState& s, int P)
{
    std::vector<std::vector<RecordContent>> out(static_cast<size_t>(P));
    for (const DistanceRecord& r : s.records) {
        const RecordContent t{r.gate_index, r.layer, r.physical_a, r.physical_b, r.distance};
        out.at(size_t(r.physical_a)).push_back(t);
        if (r.physical_b != r.physical_a)
            out.at(size_t(r.physical_b)).push_back(t);
    }
    for (auto& v : out)
        std::sort(v.begin(), v.end());
    return out;
}

} // namespace

TEST(LayeredLookaheadState, LayersAndChangeLogOfTheDocumentedExample)
{
    const auto D = line_distances(4);
    const std::vector<int> mapping {0, 1, 2, 3};
    LayeredLookaheadState s({{0, 0, 1}, {1, 1, 2}, {2, 0, 1}, {3, 2, 3}}, 2);
    EXPECT_EQ(listed(s.predecessors[1]), (std::vector<std::uint64_t> {0}));
    EXPECT_EQ(listed(s.predecessors[2]), (std::vector<std::uint64_t> {0, 1}));
    EXPECT_EQ(listed(s.predecessors[3]), (std::vector<std::uint64_t> {1}));
    EXPECT_EQ(s.layer_of, (std::vector<int> {0, 1, 2, 2}));
    EXPECT_EQ(s.layers, (std::vector<std::vector<std::uint64_t>> {{0}, {1}}));

    s.reset_distances(mapping, D);
    // The log of executing g0, read before it is applied (mark_executed consumes it).
    LayeredLookaheadState t({{0, 0, 1}, {1, 1, 2}, {2, 0, 1}, {3, 2, 3}}, 2);
    t.executed[0] = 1;
    t.layer_of[0] = -1;
    for (std::uint64_t x : t.successors[0])
        --t.pending_predecessors[x];
    t.propagate_layers(0);
    ASSERT_EQ(t.change_log.size(), 3u);
    EXPECT_EQ(t.change_log[0].position, 1u);
    EXPECT_EQ(t.change_log[0].old_layer, 1);
    EXPECT_EQ(t.change_log[0].new_layer, 0);
    EXPECT_EQ(t.change_log[1].position, 2u);
    EXPECT_EQ(t.change_log[1].old_layer, 2);
    EXPECT_EQ(t.change_log[1].new_layer, 1);
    EXPECT_EQ(t.change_log[2].position, 3u);

    s.mark_executed(0, mapping, D);
    EXPECT_EQ(s.layers, (std::vector<std::vector<std::uint64_t>> {{1}, {2, 3}}));
    EXPECT_TRUE(s.change_log.empty());
    EXPECT_THROW_MSG(s.mark_executed(0, mapping, D), std::invalid_argument,
                     "LayeredLookaheadState::mark_executed: gate already executed");
    EXPECT_THROW_MSG(s.mark_executed(9, mapping, D), std::invalid_argument,
                     "LayeredLookaheadState::mark_executed: unknown gate_index");
}

TEST(LayeredLookaheadState, RepeatedPairHasOnePredecessorAndDuplicatesAreRefused)
{
    LayeredLookaheadState s({{4, 0, 1}, {7, 1, 0}}, 2);
    EXPECT_EQ(listed(s.predecessors[1]), (std::vector<std::uint64_t> {0}));
    EXPECT_EQ(s.pending_predecessors[1], 1u);
    // Small gate indices are looked up in a table, large ones in a map: both refuse repeats.
    for (const std::uint64_t g : {std::uint64_t(4), std::uint64_t(1) << 40})
        EXPECT_THROW_MSG(LayeredLookaheadState({{g, 0, 1}, {2, 1, 2}, {g, 2, 3}}, 2), std::invalid_argument,
                         "LayeredLookaheadState: duplicate gate_index");
}

TEST(LayeredLookaheadState, ScoresFollowTheFrontAndSecondLayerSums)
{
    const auto D = line_distances(5);
    std::vector<int> mapping {0, 2, 4, 1, 3}; // logical -> physical
    LayeredLookaheadState s({{0, 0, 1}, {1, 1, 2}}, 2);
    const std::vector<double> decay {1.0, 1.5, 1.0, 1.0, 1.0};
    // Before reset nothing is tracked and a SWAP changes nothing.
    s.apply_swap(0, 1, mapping, D);
    EXPECT_TRUE(s.records.empty());
    s.reset_distances(mapping, D);
    EXPECT_DOUBLE_EQ(s.layer_distance_sum[0], 2.0);
    EXPECT_DOUBLE_EQ(s.layer_distance_sum[1], 2.0);
    // SWAP(1, 2): logical 1 moves to physical 1: front distance 1, second layer 3.
    EXPECT_DOUBLE_EQ(s.score_swap(1, 2, mapping, D, decay), (1.0 + 0.5 / 5 * 3.0) * 1.5);
    std::swap(mapping[1], mapping[3]); // physical 2 <-> 1 held logical 1 and 3
    s.apply_swap(1, 2, mapping, D);
    EXPECT_DOUBLE_EQ(s.layer_distance_sum[0], 1.0);
    EXPECT_DOUBLE_EQ(s.layer_distance_sum[1], 3.0);
    s.mark_executed(0, mapping, D);
    s.mark_executed(1, mapping, D);
    EXPECT_TRUE(s.layers.empty());
    EXPECT_EQ(s.score_swap(0, 1, mapping, D, decay), 0.0);
}

// Random circuits, random executions of front gates and random SWAPs: the incremental
// layers, records and sums always equal a recomputation from scratch, and score_swap equals
// the sums of a state rebuilt after the SWAP.
// Gate indices spaced by `stride`: small ones are found through a table, large ones through a map.
class LookaheadDepth : public ::testing::TestWithParam<std::tuple<std::uint64_t, std::uint64_t>> {};

TEST_P(LookaheadDepth, IncrementalStateEqualsRecomputation)
{
    const auto [depth, stride] = GetParam();
    const int P = 6;
    const auto D = line_distances(P);
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937_64 rng(seed);
        std::uniform_int_distribution<int> q(0, P - 1);
        std::vector<LookaheadEntry> entries;
        for (std::uint64_t g = 0; g < 18; ++g) {
            int a = q(rng), b = q(rng);
            while (b == a)
                b = q(rng);
            entries.push_back({g * stride + 1, std::uint64_t(a), std::uint64_t(b)});
        }
        std::vector<int> mapping(P);
        for (int i = 0; i < P; ++i)
            mapping[size_t(i)] = i;
        std::shuffle(mapping.begin(), mapping.end(), rng);
        LayeredLookaheadState s(entries, depth);
        s.reset_distances(mapping, D);
        std::vector<bool> done(entries.size(), false);
        const std::vector<double> decay(P, 1.0);
        for (int step = 0; step < 60 && !s.layers.empty(); ++step) {
            ASSERT_EQ(s.layers, reference_layers(entries, done, depth));
            std::vector<double> sums(s.layers.size(), 0.0);
            for (size_t L = 0; L < s.layers.size(); ++L)
                for (std::uint64_t g : s.layers[L]) {
                    const auto& e = entries[s.position(g)];
                    sums[L] += D[size_t(mapping[e.qubit_a])][size_t(mapping[e.qubit_b])];
                }
            for (size_t L = 0; L < sums.size(); ++L)
                EXPECT_DOUBLE_EQ(s.layer_distance_sum[L], sums[L]);
            // Results kept per qubit are reused while its epoch stands: any change to the
            // records on a qubit must advance it.
            const auto records_before = records_by_qubit(s, P);
            const std::vector<std::uint64_t> epoch_before = s.qubit_epoch;
            if (rng() % 2) {
                const int a = q(rng), b = (a + 1) % P;
                std::vector<int> swapped = mapping;
                for (int& m : swapped)
                    m = m == a ? b : (m == b ? a : m);
                LayeredLookaheadState fresh = s;
                fresh.reset_distances(swapped, D);
                double expected = fresh.layer_distance_sum.empty() ? 0.0 : fresh.layer_distance_sum[0];
                if (fresh.layers.size() > 1)
                    expected += 0.5 / P * fresh.layer_distance_sum[1];
                EXPECT_NEAR(s.score_swap(a, b, mapping, D, decay), expected, 1e-12);
                mapping = swapped;
                s.apply_swap(a, b, mapping, D);
            } else {
                const auto& front = s.layers[0];
                const std::uint64_t g = front[rng() % front.size()];
                s.mark_executed(g, mapping, D);
                done[s.position(g)] = true;
            }
            const auto records_after = records_by_qubit(s, P);
            ASSERT_EQ(s.qubit_epoch.size(), size_t(P));
            for (int p = 0; p < P; ++p) {
                if (records_after[size_t(p)] != records_before[size_t(p)]) {
                    EXPECT_GT(s.qubit_epoch[size_t(p)], epoch_before[size_t(p)]) << "qubit " << p;
                }
            }
        }
        // A restarted state is the state built anew, and tracks the same distances.
        s.restart();
        LayeredLookaheadState built(entries, depth);
        EXPECT_FALSE(s.tracking);
        EXPECT_TRUE(s.records.empty());
        EXPECT_EQ(s.layers, built.layers);
        EXPECT_EQ(s.layer_of, built.layer_of);
        EXPECT_EQ(s.pending_predecessors, built.pending_predecessors);
        EXPECT_EQ(s.executed, built.executed);
        s.reset_distances(mapping, D);
        built.reset_distances(mapping, D);
        EXPECT_EQ(records_by_qubit(s, P), records_by_qubit(built, P));
        EXPECT_EQ(s.layer_distance_sum, built.layer_distance_sum);
    }
}

// The router's depth, and the edges of the window around it.
INSTANTIATE_TEST_SUITE_P(Depths, LookaheadDepth,
                         ::testing::Combine(::testing::Values(std::uint64_t(1), std::uint64_t(2), std::uint64_t(3)),
                                            ::testing::Values(std::uint64_t(3), std::uint64_t(1) << 36)));
