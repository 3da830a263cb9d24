/*
 * Keeps gates as vertices in program order and derives dependency edges between them, from which
 * depth and two-qubit blocks are computed. A vertex's id is its slot in m_index, so the id counter
 * and the index have to grow together. Adding, inserting and removing gates does not update the
 * edges, so build has to run before depth or collect_2q_blocks reads them. Conversions back to
 * circuits and programs follow the vertex order and ignore the edges. Index and edges hold vertex
 * addresses, which must stay fixed while other vertices come and go.
 */
#include "Transpiler/DAGQCircuit.hpp"

#include <algorithm>
#include <deque>
#include <set>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <variant>

namespace Zorvath {

namespace {

constexpr size_t kInitialQubitTable = 100;

int type_number(const QGate& g) { return static_cast<int>(g.m_type); }

void link(DAGVertex* from, DAGVertex* to)
{
    from->successors.push_back(to);
    to->predecessors.push_back(from);
}

// -1 marks a qubit with no vertex to depend on; new entries must start that way because 0 is a
// valid id.
void grow(std::vector<std::int64_t>& table, size_t qubit)
{
    if (qubit >= table.size())
        table.resize(qubit + 1, -1);
}

} // namespace

DAGQCircuit::DAGQCircuit() { m_index.reserve(kReservedIndex); }

DAGQCircuit::DAGQCircuit(const DAGQCircuit& other)
    : m_next_id(other.m_next_id), m_circuit(other.m_circuit), m_cache_dirty(other.m_cache_dirty),
      m_mapping(other.m_mapping), m_layout_complete(false)
{
    // Ids are kept, so the index is as long as the id counter and the slots of removed vertices
    // stay null.
    m_index.assign(m_next_id, nullptr);
    // Edges are translated by address, so stale edges left by a removal (to be rebuilt by
    // the owner) are dropped instead of being followed.
    std::unordered_map<const DAGVertex*, DAGVertex*> copy_of;
    copy_of.reserve(other.m_vertices.size());
    for (const DAGVertex& v : other.m_vertices) {
        // The copied vertex still carries edges into the source graph; they are replaced only once
        // every copy has an address, since successors come later in the list.
        m_vertices.push_back(v);
        m_index[v.id] = &m_vertices.back();
        copy_of[&v] = &m_vertices.back();
    }
    auto translate = [&copy_of](std::vector<DAGVertex*>& edges) {
        std::vector<DAGVertex*> out;
        out.reserve(edges.size());
        for (DAGVertex* e : edges) {
            auto found = copy_of.find(e);
            if (found != copy_of.end())
                out.push_back(found->second);
        }
        edges.swap(out);
    };
    for (DAGVertex& v : m_vertices) {
        translate(v.predecessors);
        translate(v.successors);
    }
}

// Edges and index entries are addresses and move over untranslated, which relies on the vertices
// keeping their addresses when their container is moved. The source ends empty with its id counter
// at zero.
DAGQCircuit::DAGQCircuit(DAGQCircuit&& other) noexcept
    : m_vertices(std::move(other.m_vertices)), m_index(std::move(other.m_index)), m_next_id(other.m_next_id),
      m_circuit(std::move(other.m_circuit)), m_cache_dirty(other.m_cache_dirty), m_mapping(std::move(other.m_mapping)),
      m_layout_complete(false)
{
    other.m_vertices.clear();
    other.m_index.clear();
    other.m_next_id = 0;
    other.m_cache_dirty = true;
}

DAGQCircuit& DAGQCircuit::operator=(DAGQCircuit&& other) noexcept
{
    if (this == &other)
        return *this;
    m_vertices = std::move(other.m_vertices);
    m_next_id = other.m_next_id;
    m_index = std::move(other.m_index);
    m_mapping = std::move(other.m_mapping);
    m_circuit = std::move(other.m_circuit); // a copy could throw inside this noexcept move
    m_cache_dirty = other.m_cache_dirty;
    other.m_vertices.clear();
    other.m_index.clear();
    other.m_next_id = 0;
    other.m_cache_dirty = true;
    return *this;
}

void DAGQCircuit::clear()
{
    m_vertices.clear();
    m_index.clear();
    m_next_id = 0;
    m_cache_dirty = true;
}

DAGVertex& DAGQCircuit::add_vertex(const QGate& gate)
{
    // Built in place: a QGate's move copies its Operation part.
    DAGVertex& v = m_vertices.emplace_back();
    v.id = m_next_id++;
    v.gate = gate;
    m_index.push_back(&v);
    return v;
}

DAGVertex& DAGQCircuit::add_vertex(QGate&& gate)
{
    m_vertices.emplace_back();
    DAGVertex& v = m_vertices.back();
    v.id = m_next_id++;
    // QGate's move keeps its Operation part by copy; swap the containers instead.
    QGate& g = v.gate;
    g.m_name.swap(gate.m_name);
    g.m_kind = gate.m_kind;
    g.m_targets.swap(gate.m_targets);
    g.m_controls.swap(gate.m_controls);
    g.m_aux_indices.swap(gate.m_aux_indices);
    g.m_dagger = gate.m_dagger;
    g.m_type = gate.m_type;
    g.m_parameters.swap(gate.m_parameters);
    g.m_matrix.swap(gate.m_matrix);
    m_index.push_back(&v);
    return v;
}

void DAGQCircuit::append_gates(const std::vector<QGate>& gates)
{
    m_index.reserve(m_index.size() + gates.size());
    for (const QGate& g : gates)
        add_vertex(g);
}

// Places each list directly after the vertex whose id is its key, in list order. With ids 0, 1, 2
// and two gates under key 1, the order becomes 0, 1, 3, 4, 2: ids no longer follow position, and
// the new vertices have no edges until build runs.
void DAGQCircuit::insert(const std::map<std::uint64_t, std::vector<QGate>>& gates)
{
    auto next = gates.begin();
    while (next != gates.end()) {
        bool consumed = false;
        // Keys are taken in ascending order, but after an earlier insertion a larger id can stand
        // nearer the front, and the outer loop then rescans from the start. A full scan that
        // matches nothing means the key does not exist; lists placed before that stay in.
        for (auto it = m_vertices.begin(); it != m_vertices.end() && next != gates.end(); ++it) {
            if (it->id != next->first)
                continue;
            auto pos = std::next(it);
            for (const QGate& g : next->second) {
                DAGVertex v;
                v.id = m_next_id++;
                v.gate = g;
                auto placed = m_vertices.insert(pos, std::move(v));
                m_index.push_back(&*placed);
            }
            ++next;
            consumed = true;
        }
        if (next != gates.end() && !consumed)
            throw std::runtime_error("DAGQCircuit::insert: index out of range");
    }
    m_cache_dirty = true;
}

// Walks the vertices in list order and links each to the last vertex recorded on its qubits, so
// edges point forward and the graph has no cycles. Old edges are dropped first, which lets the
// call be repeated and discards addresses left behind by a removal.
void DAGQCircuit::build()
{
    for (DAGVertex& v : m_vertices) {
        v.predecessors.clear();
        v.successors.clear();
    }
    std::vector<std::int64_t> last(kInitialQubitTable, -1);
    for (DAGVertex& v : m_vertices) {
        const QGate& g = v.gate;
        const std::int64_t id = std::int64_t(v.id);
        if (g.m_type == GateType::BARRIER) {
            std::vector<size_t> qs = g.qubits();
            std::sort(qs.begin(), qs.end());
            qs.erase(std::unique(qs.begin(), qs.end()), qs.end());
            // One earlier gate may be the last on several of the barrier's qubits; the set leaves
            // a single edge from it.
            std::set<std::int64_t> sources;
            for (size_t q : qs) {
                grow(last, q);
                if (last[q] != -1)
                    sources.insert(last[q]);
            }
            for (std::int64_t s : sources)
                link(m_index[size_t(s)], &v);
            for (size_t q : qs)
                last[q] = id;
            continue;
        }
        const size_t nq = g.qubits_num();
        if (type_number(g) > 55 || nq > 2) {
            // No dependency is tracked across measurements and wide gates: they end every chain.
            for (size_t q : g.qubits())
                grow(last, q);
            std::fill(last.begin(), last.end(), -1);
            continue;
        }
        if (nq == 0)
            throw std::runtime_error("DAGQCircuit::build:  Only supports single and double gate");
        size_t a = 0;
        size_t b = 0;
        bool has_b = false;
        if (nq == 1) {
            a = g.qubits()[0];
        } else {
            const std::vector<size_t> qs = g.qubits();
            a = g.m_targets.empty() ? qs[0] : g.m_targets[0];
            if (!g.m_controls.empty())
                b = g.m_controls[0];
            else
                b = g.m_targets.size() > 1 ? g.m_targets[1] : qs[1];
            has_b = true;
        }
        grow(last, a);
        if (has_b)
            grow(last, b);
        const std::int64_t before_a = last[a];
        if (before_a != -1)
            link(m_index[size_t(before_a)], &v);
        if (has_b) {
            // A gate that came last on both qubits is linked once. Two CZ on the same pair give
            // one edge between them, and collect_2q_blocks reads that single successor as both
            // qubits running on into the same gate.
            const std::int64_t current_a = before_a == -1 ? id : before_a;
            if (last[b] != -1 && last[b] != current_a)
                link(m_index[size_t(last[b])], &v);
            last[b] = id;
        }
        last[a] = id;
    }
}

const QCircuit& DAGQCircuit::to_circuit()
{
    if (!m_cache_dirty)
        return m_circuit;
    m_circuit.clear();
    for (const DAGVertex& v : m_vertices)
        m_circuit << v.gate;
    m_cache_dirty = false;
    return m_circuit;
}

// Grows one block around each two-qubit gate not yet taken: backwards over its leading one-qubit
// gates, then forwards over one-qubit gates and further gates on the same pair. One-qubit gates
// that no such walk reaches appear in no block.
std::vector<DAGBlock> DAGQCircuit::collect_2q_blocks() const
{
    std::vector<char> visited(m_index.size(), 0);
    std::vector<DAGBlock> blocks;
    blocks.reserve(m_index.size());
    for (const DAGVertex& seed : m_vertices) {
        if (type_number(seed.gate) >= 55) {
            visited[seed.id] = 1;
            continue;
        }
        if (visited[seed.id] || seed.gate.qubits_num() != 2)
            continue;
        DAGBlock block;
        block.qubits = seed.gate.qubits();
        std::vector<std::uint64_t>& ids = block.ids;

        std::deque<const DAGVertex*> queue{&seed};
        while (!queue.empty()) {
            const DAGVertex* v = queue.front();
            queue.pop_front();
            if (!visited[v->id]) {
                ids.push_back(v->id);
                visited[v->id] = 1;
            }
            for (const DAGVertex* p : v->predecessors) {
                if (type_number(p->gate) >= 55)
                    visited[p->id] = 1;
                else if (!visited[p->id] && p->gate.qubits_num() == 1)
                    queue.push_back(p);
            }
        }
        // The backward walk lists the seed first and then ever earlier gates. For one-qubit gates
        // 0 and 1 followed on the same qubit by CZ 2 it gathers 2, 1, 0, which has to become 0, 1,
        // 2 before the forward walk appends later gates.
        std::reverse(ids.begin(), ids.end());

        auto in_block = [&ids](std::uint64_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
        queue.push_back(&seed);
        while (!queue.empty()) {
            const DAGVertex* v = queue.front();
            queue.pop_front();
            if (!visited[v->id]) {
                ids.push_back(v->id);
                visited[v->id] = 1;
            }
            for (const DAGVertex* s : v->successors) {
                const size_t nq = s->gate.qubits_num();
                if (type_number(s->gate) >= 55) {
                    visited[s->id] = 1;
                } else if (nq == 1) {
                    queue.push_back(s);
                } else if (nq == 2) {
                    // A vertex with several successors leaves the pair gate to a later step. For
                    // CZ 0, H 1 on one of its qubits and CZ 2 on the same pair, vertex 0 leads to
                    // 1 and 2 and passes 2 over; vertex 1 leads only to 2, whose predecessors are
                    // both in the block by then, so 2 joins.
                    if (v->successors.size() != 1)
                        continue;
                    const std::vector<size_t> qs = s->gate.qubits();
                    const bool on_pair = std::all_of(qs.begin(), qs.end(), [&block](size_t q) {
                        return std::find(block.qubits.begin(), block.qubits.end(), q) != block.qubits.end();
                    });
                    const bool preds_in = std::all_of(s->predecessors.begin(), s->predecessors.end(),
                                                      [&in_block](const DAGVertex* p) { return in_block(p->id); });
                    if (on_pair && preds_in)
                        queue.push_back(s);
                } else {
                    throw std::runtime_error("collect_2q_blocks not support more then 2q gate.");
                }
            }
        }
        if (!ids.empty())
            blocks.push_back(std::move(block));
    }
    return blocks;
}

// Fills in vertices only; build has to follow before the edges are used.
void DAGQCircuit::from_circuit(const QCircuit& circuit)
{
    clear();
    const std::vector<QGate> gates = circuit.gate_operations(false);
    m_index.reserve(2 * gates.size());
    append_gates(gates);
}

// Gates are gathered first and appended at the end, so an exception while reading the nodes leaves
// the DAG empty rather than half filled. Nodes that are neither gates nor measurements are
// dropped.
void DAGQCircuit::from_qprog(const QProg& prog, bool vantor)
{
    clear();
    const std::vector<QProgNode> nodes = prog.flatten();
    std::vector<QGate> batch;
    batch.reserve(nodes.size());
    for (const QProgNode& node : nodes) {
        if (node.valueless_by_exception())
            throw std::bad_variant_access();
        if (const QGate* g = std::get_if<QGate>(&node)) {
            if (vantor && g->m_controls.size() > 5)
                throw std::runtime_error("DAGQCircuit.from_qprog: too many control qubits for vantor mode. "
                                         "control_qubits_size exceeds 5.");
            batch.push_back(*g);
        } else if (const QMeasure* m = std::get_if<QMeasure>(&node)) {
            // The classical bit index travels as parameter 0 of a Measure gate, and to_qprog reads
            // it back from there.
            batch.emplace_back(GateType::Measure, std::vector<size_t>{m->qubit()},
                               std::vector<double>{double(m->cbit().index)});
        }
    }
    append_gates(batch);
}

std::vector<QGate> DAGQCircuit::get_gates() const
{
    std::vector<QGate> gates;
    gates.reserve(m_vertices.size());
    for (const DAGVertex& v : m_vertices)
        gates.push_back(v.gate);
    return gates;
}

// Gives the depth without reading or changing the edges. H on 0 is layer 1 and CZ on (0, 1) layer
// 2; a measurement then resets the table, a later H on 0 is layer 1 again, and the result is 2.
size_t DAGQCircuit::built_depth() const
{
    // Kahn layers of an acyclic graph number its longest path; with the edges of build()
    // every predecessor precedes its vertex, so one pass gives each vertex's layer. last[q]
    // holds the layer of the vertex that build() would record on q (0: none).
    std::vector<size_t> last(kInitialQubitTable, 0);
    auto at = [&last](size_t q) -> size_t& {
        if (q >= last.size())
            last.resize(q + 1, 0);
        return last[q];
    };
    size_t deepest = 0;
    for (const DAGVertex& v : m_vertices) {
        const QGate& g = v.gate;
        size_t layer = 1;
        if (g.m_type == GateType::BARRIER) {
            // The barrier's qubits are all read before one is written, so they share one layer:
            // entries 3 and 1 give 4 on both.
            for (size_t q : g.m_controls)
                layer = std::max(layer, at(q) + 1);
            for (size_t q : g.m_targets)
                layer = std::max(layer, at(q) + 1);
            for (size_t q : g.m_controls)
                at(q) = layer;
            for (size_t q : g.m_targets)
                at(q) = layer;
        } else {
            const size_t nq = g.qubits_num();
            if (type_number(g) > 55 || nq > 2) {
                std::fill(last.begin(), last.end(), 0);
            } else if (nq == 0) {
                throw std::runtime_error("DAGQCircuit::build:  Only supports single and double gate");
            } else {
                // The qubits build() links through: a, and b for two-qubit gates.
                const std::vector<size_t>& c = g.m_controls;
                const std::vector<size_t>& t = g.m_targets;
                const size_t first = c.empty() ? t[0] : c[0]; // qubits()[0]
                const size_t a = nq == 1 || t.empty() ? first : t[0];
                const size_t b = nq == 1 ? a : (!c.empty() ? c[0] : t[1]);
                layer = std::max(at(a), at(b)) + 1;
                at(b) = layer;
                at(a) = layer;
            }
        }
        deepest = std::max(deepest, layer);
    }
    return deepest;
}

// Peels off layers of vertices whose predecessors are all done, using the stored edges. Before
// build has linked anything, every vertex has in-degree zero and a non-empty DAG reports 1.
size_t DAGQCircuit::depth() const
{
    std::vector<size_t> indegree(m_index.size(), 0);
    std::vector<const DAGVertex*> layer;
    for (const DAGVertex& v : m_vertices) {
        indegree[v.id] = v.predecessors.size();
        if (indegree[v.id] == 0)
            layer.push_back(&v);
    }
    size_t layers = 0;
    while (!layer.empty()) {
        ++layers;
        std::vector<const DAGVertex*> next;
        for (const DAGVertex* v : layer)
            for (const DAGVertex* s : v->successors)
                if (--indegree[s->id] == 0)
                    next.push_back(s);
        layer.swap(next);
    }
    return layers;
}

// Closes the gaps that removals leave and makes ids follow list order again, so 0, 1, 3, 4, 2
// becomes 0 to 4. Edges are addresses and stay valid, but ids held elsewhere, such as those in a
// DAGBlock, may no longer match.
void DAGQCircuit::renumber()
{
    m_index.clear();
    m_index.reserve(std::max(m_vertices.size(), kReservedIndex));
    std::uint64_t id = 0;
    for (DAGVertex& v : m_vertices) {
        v.id = id++;
        m_index.push_back(&v);
    }
    m_next_id = id;
}

void DAGQCircuit::remove_vertexs_need_build(const std::vector<std::uint64_t>& ids)
{
    std::unordered_set<std::uint64_t> doomed;
    // The ids are all checked before a vertex is erased, so an unknown id leaves the DAG as it
    // was. Repeated ids collapse in the set.
    for (std::uint64_t id : ids) {
        if (id >= m_next_id || id >= m_index.size() || m_index[id] == nullptr)
            throw std::runtime_error("DAGQCircuit::remove_vertexs_need_build: vertex not found.");
        doomed.insert(id);
    }
    for (auto it = m_vertices.begin(); it != m_vertices.end();) {
        if (doomed.count(it->id)) {
            // The slot is nulled and not erased, because later ids are positions in the same
            // table. Neighbours keep the address of the erased vertex in their edge lists until
            // build runs.
            m_index[it->id] = nullptr;
            it = m_vertices.erase(it);
        } else {
            ++it;
        }
    }
    m_cache_dirty = true;
}

QProg DAGQCircuit::to_qprog() const
{
    QProg prog;
    prog.m_operations.reserve(m_index.size());
    for (const DAGVertex& v : m_vertices) {
        if (v.gate.m_type == GateType::Measure) {
            CBit bit;
            bit.index = std::uint64_t(v.gate.m_parameters.at(0));
            prog << QMeasure(v.gate.m_targets.at(0), bit);
        } else {
            prog << v.gate;
        }
    }
    return prog;
}

} // namespace Zorvath
