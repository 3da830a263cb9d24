#pragma once
// The transpiler's working form of a circuit: gates in a list of vertices with
// predecessor/successor edges along each qubit, an id index, a cached circuit and the
// logical-to-physical qubit mapping. Editing operations do not maintain the edges;
// callers run build() before they read edges again.
#include <cstdint>
#include <list>
#include <map>
#include <unordered_map>
#include <vector>

#include "Core/QuantumCircuit/QCircuit.hpp"
#include "Core/QuantumCircuit/QGate.hpp"
#include "Core/QuantumCircuit/QProg.hpp"

namespace Zorvath {

struct DAGVertex {
    std::uint64_t id = 0;
    QGate gate;
    std::vector<DAGVertex*> predecessors;
    std::vector<DAGVertex*> successors;
};

// Gates on one qubit pair: the seed gate's qubits (controls first) and the vertex ids in
// execution order.
struct DAGBlock {
    std::vector<size_t> qubits;
    std::vector<std::uint64_t> ids;
};

class DAGQCircuit {
public:
    // Index entries reserved by the constructor, whether or not vertices follow.
    static constexpr size_t kReservedIndex = 5000;

    DAGQCircuit();
    DAGQCircuit(const DAGQCircuit& other);
    // Takes the vertices over (their addresses, hence the edges, stay valid); as a copy, the
    // new DAG's layout-complete flag is false. The source is left empty.
    DAGQCircuit(DAGQCircuit&& other) noexcept;
    DAGQCircuit& operator=(DAGQCircuit&& other) noexcept;
    DAGQCircuit& operator=(const DAGQCircuit&) = delete;
    ~DAGQCircuit() = default;

    // Removes every vertex; the mapping and the layout-complete flag stay.
    void clear();
    // Appends one vertex (next id, no edges); edges and cache flag untouched.
    DAGVertex& add_vertex(const QGate& gate);
    // The same, taking the gate's contents over (the gate is left empty).
    DAGVertex& add_vertex(QGate&& gate);
    void append_gates(const std::vector<QGate>& gates);
    // Places each entry's gates, as new vertices in their order, right after the vertex
    // with that id. "DAGQCircuit::insert: index out of range" for an id no vertex has.
    void insert(const std::map<std::uint64_t, std::vector<QGate>>& gates);
    // Recomputes every edge from the gate order.
    void build();
    const QCircuit& to_circuit();
    std::vector<DAGBlock> collect_2q_blocks() const;
    void from_circuit(const QCircuit& circuit);
    void from_qprog(const QProg& prog, bool vantor = false);
    std::vector<QGate> get_gates() const;
    size_t depth() const;
    // The depth that build() followed by depth() would give, computed from the gate order
    // alone: the DAG and its edges are left as they are.
    size_t built_depth() const;
    void renumber();
    // Validates every id first ("DAGQCircuit::remove_vertexs_need_build: vertex not
    // found."), then removes them; edges of the remaining vertices are stale.
    void remove_vertexs_need_build(const std::vector<std::uint64_t>& ids);
    QProg to_qprog() const;
    void set_mapping(const std::unordered_map<int, int>& mapping) { m_mapping = mapping; }
    const std::unordered_map<int, int>& mapping() const { return m_mapping; }

    // The vertex with that id, or null.
    DAGVertex* vertex(std::uint64_t id) const { return id < m_index.size() ? m_index[id] : nullptr; }
    size_t size() const { return m_vertices.size(); }
    bool empty() const { return m_vertices.empty(); }

    std::list<DAGVertex> m_vertices;
    std::vector<DAGVertex*> m_index;
    std::uint64_t m_next_id = 0;
    QCircuit m_circuit;
    bool m_cache_dirty = true;
    std::unordered_map<int, int> m_mapping;
    bool m_layout_complete = false;
};

} // namespace Zorvath
