// Gate DAG: edges, layering, editing, program round trips and two-qubit blocks.
#include <algorithm>
#include <map>
#include <set>

#include "TranspilerTestUtil.hpp"
#include "Transpiler/DAGQCircuit.hpp"

using namespace Zorvath;
using namespace zv_tr_test;

namespace {

// Keeps the order of the edge list, so comparing the result with a vector also checks edge order.
// Tests that care only about membership turn it into a set first.
std::vector<std::uint64_t> ids_of(const std::vector<DAGVertex*>& vs)
{
    std::vector<std::uint64_t> ids;
    for (const DAGVertex* v : vs)
        ids.push_back(v->id);
    return ids;
}

// Appending alone creates no edges; predecessors and successors exist only after build(). Ids are
// handed out from 0 in append order, so in a fresh DAG vertex(i) is the i-th gate of the list.
DAGQCircuit built(const std::vector<QGate>& gates)
{
    DAGQCircuit dag;
    dag.append_gates(gates);
    dag.build();
    return dag;
}

TEST(DAG, EdgesFollowQubitOrder)
{
    DAGQCircuit dag = built({H(0), CNOT(0, 1), X(1)});
    EXPECT_EQ(ids_of(dag.vertex(0)->successors), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(ids_of(dag.vertex(1)->successors), (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(ids_of(dag.vertex(2)->predecessors), (std::vector<std::uint64_t>{1}));
    // Depth counts vertices on the longest chain, not edges: H, CNOT, X gives 3.
    EXPECT_EQ(dag.depth(), 3u);

    // Both gates share qubits 0 and 1, so a naive walk over the qubits would link them twice; the
    // pair must get a single edge.
    DAGQCircuit pair = built({CNOT(0, 1), CZ(0, 1)});
    EXPECT_EQ(ids_of(pair.vertex(1)->predecessors), (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(pair.vertex(0)->successors.size(), 1u);
}

// A measurement or a gate on more than two qubits stays isolated and also forgets the last gate of
// every qubit, including qubits it does not touch. Gates after it start new chains.
TEST(DAG, MeasurementsAndWideGatesCutEveryChain)
{
    DAGQCircuit dag;
    dag.append_gates({H(0), QGate(GateType::Measure, {1}, {0.0}), X(0)});
    dag.build();
    // H(0) precedes X(0) on the same qubit, yet the measurement on qubit 1 between them breaks the
    // link.
    EXPECT_TRUE(dag.vertex(2)->predecessors.empty());
    EXPECT_TRUE(dag.vertex(1)->predecessors.empty() && dag.vertex(1)->successors.empty());
    // All three vertices are isolated, so the longest chain is a single vertex.
    EXPECT_EQ(dag.depth(), 1u);

    // Two controls plus the target make three qubits, which is enough to cut the chains.
    DAGQCircuit wide = built({H(0), X(2).control({0, 1}), H(0)});
    EXPECT_TRUE(wide.vertex(1)->predecessors.empty());
    EXPECT_TRUE(wide.vertex(2)->predecessors.empty());
}

TEST(DAG, BarrierJoinsDistinctLastGates)
{
    // Qubit 150 grows the qubit table beyond its first entries.
    DAGQCircuit dag = built({H(2), H(5), CNOT(2, 5), H(150), BARRIER({2, 2, 5, 150}), X(5), X(150)});
    // Qubits 2 and 5 both end in the CNOT (id 2) and qubit 150 ends in its H (id 3). The repeated
    // 2 in the barrier and the shared CNOT must not add further edges.
    EXPECT_EQ(ids_of(dag.vertex(4)->predecessors), (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(ids_of(dag.vertex(5)->predecessors), (std::vector<std::uint64_t>{4}));
    EXPECT_EQ(ids_of(dag.vertex(6)->predecessors), (std::vector<std::uint64_t>{4}));
}

// add_vertex accepts a gate with an empty qubit list; the refusal comes only when build() looks at
// the qubits.
TEST(DAG, GateWithoutQubitsIsRefused)
{
    DAGQCircuit dag;
    QGate none;
    none.m_type = GateType::H;
    dag.add_vertex(none);
    EXPECT_THROW_MSG(dag.build(), std::runtime_error, "DAGQCircuit::build:  Only supports single and double gate");
}

// Longest path (in vertices) by dynamic programming over list order.
size_t longest_path(const DAGQCircuit& dag)
{
    // Works only if each predecessor stands earlier in the list than its successor: len.at throws
    // when an edge points backwards. A vertex without predecessors has length 1, and an empty DAG
    // yields 0.
    std::map<std::uint64_t, size_t> len;
    size_t best = 0;
    for (const DAGVertex& v : dag.m_vertices) {
        size_t l = 1;
        for (const DAGVertex* p : v.predecessors)
            l = std::max(l, len.at(p->id) + 1);
        len[v.id] = l;
        best = std::max(best, l);
    }
    return best;
}

// The reference never resets its record of last gates, so it fits only circuits without
// measurements and gates on more than two qubits, which would cut the chains.
TEST(DAG, RandomCircuitsGiveConsistentForwardEdges)
{
    std::mt19937_64 rng(5);
    for (int trial = 0; trial < 20; ++trial) {
        const size_t n = 2 + trial % 5;
        const std::vector<QGate> gates = random_gates(n, 40, rng);
        DAGQCircuit dag = built(gates);
        // Reference: the previous gate on each qubit of a gate, deduplicated.
        std::vector<std::int64_t> last(n, -1);
        std::map<std::uint64_t, size_t> position;
        size_t pos = 0;
        for (const DAGVertex& v : dag.m_vertices) {
            position[v.id] = pos++;
            std::set<std::uint64_t> expected;
            for (size_t q : v.gate.qubits())
                if (last[q] != -1)
                    expected.insert(std::uint64_t(last[q]));
            const std::vector<std::uint64_t> preds = ids_of(v.predecessors);
            EXPECT_EQ(std::set<std::uint64_t>(preds.begin(), preds.end()), expected);
            // The set comparison above hides repeats, so the raw count is compared as well.
            EXPECT_EQ(preds.size(), expected.size()) << "duplicate edge";
            // Updated only after the check; otherwise a gate would be expected to be its own
            // predecessor.
            for (size_t q : v.gate.qubits())
                last[q] = std::int64_t(v.id);
        }
        for (const DAGVertex& v : dag.m_vertices)
            for (const DAGVertex* s : v.successors) {
                EXPECT_LT(position[v.id], position[s->id]);
                const auto& back = s->predecessors;
                // Edges are stored at both ends, so each successor entry needs exactly one
                // matching predecessor entry, compared by address.
                EXPECT_EQ(std::count(back.begin(), back.end(), &v), 1);
            }
        EXPECT_EQ(dag.depth(), longest_path(dag));
    }
}

// built_depth() must predict the depth that build() would produce, including barrier joins and
// chain cuts, while leaving the DAG itself unlinked.
TEST(DAG, BuiltDepthEqualsTheDepthOfTheBuiltGraph)
{
    // Random gates with barriers, measurements, wide and controlled gates; the DAG is left
    // without edges, as the router assembles it.
    std::mt19937_64 rng(9);
    for (int trial = 0; trial < 30; ++trial) {
        const size_t n = 3 + trial % 5;
        std::vector<QGate> gates = random_gates(n, 60, rng, true);
        std::uniform_int_distribution<size_t> pick(0, n - 1);
        for (int k = 0; k < 6; ++k) {
            // Drawn from the current size, which grows with each insertion. The index is always
            // below it, so a new gate goes before an existing one and never at the very end.
            const size_t at = rng() % gates.size();
            switch (k % 3) {
            // The two picks may coincide, which also covers repeated barrier qubits, and 150 lies
            // far above the n qubits in use.
            case 0: gates.insert(gates.begin() + long(at), BARRIER({pick(rng), pick(rng), 150})); break;
            case 1: gates.insert(gates.begin() + long(at), QGate(GateType::Measure, {pick(rng)}, {0.0})); break;
            default: gates.insert(gates.begin() + long(at), RY(0, 0.3).control(std::vector<size_t>{1})); break;
            }
        }
        DAGQCircuit plain;
        plain.append_gates(gates);
        const size_t without_edges = plain.built_depth();
        // Checked after built_depth() to show that the call created no edges for this vertex.
        EXPECT_TRUE(plain.vertex(1)->predecessors.empty());
        EXPECT_EQ(without_edges, built(gates).depth()) << trial;
    }
    EXPECT_EQ(DAGQCircuit().built_depth(), 0u);
    DAGQCircuit none;
    QGate empty;
    empty.m_type = GateType::H;
    none.add_vertex(empty);
    EXPECT_THROW_MSG(none.built_depth(), std::runtime_error,
                     "DAGQCircuit::build:  Only supports single and double gate");
}

TEST(DAG, InsertPlacesGatesAfterTheirVertex)
{
    DAGQCircuit dag;
    dag.append_gates({H(0), H(1), H(2)});
    // Each entry names a vertex id and the gates to place right after it. The entry for vertex 2
    // comes first in the call, yet RZ gets id 3 and the two X gates 4 and 5: new ids follow list
    // position, and existing ids stay unchanged. List order and id order therefore differ
    // afterwards.
    dag.insert({{2, {X(0), X(1)}}, {0, {RZ(0, 0.5)}}});
    std::vector<GateType> types;
    std::vector<std::uint64_t> ids;
    for (const DAGVertex& v : dag.m_vertices) {
        types.push_back(v.gate.gate_type());
        ids.push_back(v.id);
    }
    EXPECT_EQ(types, (std::vector<GateType>{GateType::H, GateType::RZ, GateType::H, GateType::H, GateType::X,
                                             GateType::X}));
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{0, 3, 1, 2, 4, 5}));
    for (std::uint64_t id : ids)
        EXPECT_EQ(dag.vertex(id)->id, id);
    EXPECT_THROW_MSG(dag.insert({{17, {X(0)}}}), std::runtime_error, "DAGQCircuit::insert: index out of range");
}

TEST(DAG, RemoveValidatesFirstAndCountsRepeatsOnce)
{
    DAGQCircuit dag;
    dag.append_gates({H(0), H(1), H(2)});
    // Id 1 exists but 9 does not. The whole request is refused before anything is removed, which
    // is why the size is still 3.
    EXPECT_THROW_MSG(dag.remove_vertexs_need_build({1, 9}), std::runtime_error,
                     "DAGQCircuit::remove_vertexs_need_build: vertex not found.");
    EXPECT_EQ(dag.size(), 3u);
    dag.remove_vertexs_need_build({1, 1});
    EXPECT_EQ(dag.size(), 2u);
    EXPECT_EQ(dag.vertex(1), nullptr);
    EXPECT_THROW_MSG(dag.remove_vertexs_need_build({1}), std::runtime_error,
                     "DAGQCircuit::remove_vertexs_need_build: vertex not found.");
    // Removal leaves the ids 0 and 2. Renumbering closes the gap, so H(2) becomes vertex 1 and the
    // next free id is 2; ids saved before this call are no longer valid.
    dag.renumber();
    EXPECT_EQ(dag.m_next_id, 2u);
    EXPECT_EQ(dag.vertex(1)->gate.qubits(), (std::vector<size_t>{2}));
}

TEST(DAG, ProgramRoundTripKeepsMeasurementsInPlace)
{
    QProg p;
    QCircuit c;
    c << H(0) << CNOT(0, 2);
    p << c << QMeasure(0, CBit{0, 3}) << X(2);
    DAGQCircuit dag;
    // Set before the refill on purpose, since from_qprog replaces the gates but must leave the
    // mapping alone.
    dag.set_mapping({{0, 4}});
    dag.from_qprog(p);
    EXPECT_EQ(dag.mapping().at(0), 4); // the mapping survives the refill
    const QProg back = dag.to_qprog();
    // The nested circuit is flattened into its two gates, which puts the measurement at index 2
    // and X at index 3.
    ASSERT_EQ(back.m_operations.size(), 4u);
    const QMeasure* m = std::get_if<QMeasure>(&back.m_operations[2]);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->qubit(), 0u);
    EXPECT_EQ(m->cbit().index, 3u);
    EXPECT_EQ(std::get<QGate>(back.m_operations[3]).gate_type(), GateType::X);
    EXPECT_EQ(dag.to_circuit().gate_operations(false).size(), 4u);

    QProg many;
    // Six controls are one more than the limit of five that applies when the second argument is
    // true.
    many << X(0).control({1, 2, 3, 4, 5, 6});
    EXPECT_THROW_MSG(dag.from_qprog(many, true), std::runtime_error,
                     "DAGQCircuit.from_qprog: too many control qubits for vantor mode. control_qubits_size exceeds 5.");
}

TEST(DAG, EmptyDag)
{
    DAGQCircuit dag;
    dag.build();
    EXPECT_TRUE(dag.to_qprog().m_operations.empty());
    EXPECT_EQ(dag.depth(), 0u);
    EXPECT_TRUE(dag.collect_2q_blocks().empty());
}

TEST(DAG, CopyIsDeepAndMoveTakesOver)
{
    DAGQCircuit dag = built({H(0), CNOT(0, 1), X(1)});
    dag.set_mapping({{0, 1}, {1, 0}});
    DAGQCircuit copy(dag);
    EXPECT_EQ(copy.depth(), 3u);
    EXPECT_EQ(copy.mapping(), dag.mapping());
    for (const DAGVertex& v : copy.m_vertices) {
        // Looking up by id must give the copy's own node, not the one in the source.
        EXPECT_EQ(copy.vertex(v.id), &v);
        for (const DAGVertex* s : v.successors)
            EXPECT_EQ(copy.vertex(s->id), s); // edges point into the copy
    }
    dag.remove_vertexs_need_build({0, 1, 2});
    EXPECT_EQ(copy.size(), 3u);

    // A copy taken between a removal and the rebuild keeps only edges between live vertices.
    DAGQCircuit edited = built({H(0), CNOT(0, 1), X(1)});
    // Removing the CNOT takes away the only link between H(0) and X(1), and the neighbours are not
    // joined to each other.
    edited.remove_vertexs_need_build({1});
    DAGQCircuit snapshot(edited);
    EXPECT_TRUE(snapshot.vertex(0)->successors.empty());
    EXPECT_TRUE(snapshot.vertex(2)->predecessors.empty());

    DAGQCircuit target;
    // Set on the target before the assignment, to show that moving a DAG in does not clear it.
    target.m_layout_complete = true;
    target = std::move(copy);
    EXPECT_TRUE(target.m_layout_complete);
    EXPECT_EQ(target.depth(), 3u);
    EXPECT_EQ(target.mapping().at(0), 1);
}

TEST(DAG, TwoQubitBlockCollectsSurroundingOneQubitGates)
{
    DAGQCircuit dag = built({X(0), H(1), CNOT(0, 1), Z(1), CNOT(0, 1)});
    const std::vector<DAGBlock> blocks = dag.collect_2q_blocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].qubits, (std::vector<size_t>{0, 1}));
    ASSERT_EQ(blocks[0].ids.size(), 5u);
    // The two leading one-qubit gates act on different qubits, so either order is valid and they
    // are compared as a set. From the first CNOT on, the order is fixed, with Z(1) between the two
    // CNOTs.
    EXPECT_EQ(std::set<std::uint64_t>(blocks[0].ids.begin(), blocks[0].ids.begin() + 2),
              (std::set<std::uint64_t>{0, 1}));
    EXPECT_EQ(std::vector<std::uint64_t>(blocks[0].ids.begin() + 2, blocks[0].ids.end()),
              (std::vector<std::uint64_t>{2, 3, 4}));
}

TEST(DAG, BlocksAreDisjointAndInDependencyOrder)
{
    std::mt19937_64 rng(17);
    for (int trial = 0; trial < 20; ++trial) {
        DAGQCircuit dag = built(random_gates(4, 50, rng));
        std::map<std::uint64_t, size_t> position;
        size_t pos = 0;
        for (const DAGVertex& v : dag.m_vertices)
            position[v.id] = pos++;
        // Shared by all blocks of one circuit, so it catches a vertex repeated within a block as
        // well as one claimed by two blocks.
        std::set<std::uint64_t> seen;
        for (const DAGBlock& b : dag.collect_2q_blocks()) {
            for (std::uint64_t id : b.ids) {
                EXPECT_TRUE(seen.insert(id).second) << "vertex in two blocks";
                // A block may only hold gates that act within its own qubits.
                for (size_t q : dag.vertex(id)->gate.qubits())
                    EXPECT_NE(std::find(b.qubits.begin(), b.qubits.end(), q), b.qubits.end());
            }
            // Two-qubit gates of a block stand in list order.
            std::vector<size_t> two;
            for (std::uint64_t id : b.ids)
                if (dag.vertex(id)->gate.qubits_num() == 2)
                    two.push_back(position[id]);
            EXPECT_TRUE(std::is_sorted(two.begin(), two.end()));
        }
    }
}

} // namespace
