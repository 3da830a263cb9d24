#pragma once
// One routing trial: walks the gates keeping a front layer of two-qubit gates whose
// predecessors are done, emits every front gate on coupled physical qubits and otherwise
// inserts a SWAP chosen by the method's heuristic score.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Core/QuantumCircuit/QGate.hpp"
#include "Transpiler/ChipTopology.hpp"
#include "Transpiler/DAGQCircuit.hpp"
#include "Transpiler/LayeredLookaheadState.hpp"

namespace Zorvath {

// A two-qubit gate of the front layer: its logical qubit and partner.
struct FrontRecord {
    int partner;
    int qubit;
    int gate;
    bool operator==(const FrontRecord& o) const { return partner == o.partner && qubit == o.qubit && gate == o.gate; }
};

using SwapList = std::vector<std::pair<int, int>>;

// Lists of numbers by gate, all in one block of storage: for instance each gate's qubits as
// routing reads them (controls, then targets; none for a barrier).
class IndexLists {
public:
    class List {
    public:
        List(const size_t* first, const size_t* last) : m_first(first), m_last(last) { }
        const size_t* begin() const { return m_first; }
        const size_t* end() const { return m_last; }
        size_t size() const { return size_t(m_last - m_first); }
        bool empty() const { return m_first == m_last; }
        size_t operator[](size_t k) const { return m_first[k]; }

    private:
        const size_t* m_first;
        const size_t* m_last;
    };

    IndexLists() = default;
    // The same lists, copied.
    IndexLists(const std::vector<std::vector<size_t>>& lists);

    void reserve(size_t gates, size_t qubits)
    {
        m_start.reserve(gates + 1);
        m_items.reserve(qubits);
    }
    // Adds the next gate's list.
    void append(std::initializer_list<size_t> qubits)
    {
        m_items.insert(m_items.end(), qubits.begin(), qubits.end());
        m_start.push_back(m_items.size());
    }
    // Builds the next gate's list: items added one by one, then closed.
    void add(size_t x) { m_items.push_back(x); }
    void close_list() { m_start.push_back(m_items.size()); }
    size_t size() const { return m_start.size() - 1; }
    List operator[](size_t i) const { return {m_items.data() + m_start[i], m_items.data() + m_start[i + 1]}; }

private:
    std::vector<size_t> m_items;
    std::vector<size_t> m_start {0}; // gate i's qubits: [m_start[i], m_start[i + 1])
};

// One emitted gate of a routing trial: input gate `gate` with its control and target
// slots (controls first) set to a and b; a SWAP on a and b when gate is kSwap; the gate
// `extra[a]` as it stands when gate is kExtra.
struct RoutedOp {
    static constexpr int kSwap = -1;
    static constexpr int kExtra = -2;
    int gate;
    int a;
    int b;
};

// A routing trial's output as a flat list: the DAG is built only for the trial kept.
struct RoutedGates {
    std::vector<RoutedOp> ops;
    std::vector<QGate> extra;
    std::uint64_t two_qubit_gate_count = 0; // as summarize_trial counts them
};

// Routes the gates; returns the emitted gates on physical qubits in emission order and
// leaves the final logical-to-physical mapping (covering every topology qubit, spare
// logical ids included) in `mapping`. Methods: "default"/"basic", "decay", "lookahead",
// "light_sabre".
DAGQCircuit route_with_swaps(const std::vector<QGate>& gates, const IndexLists& gate_qubits,
                             const std::vector<size_t>& circuit_qubits, const std::vector<int>& spare_ids,
                             std::set<size_t>& one_qubit_indices, const ChipTopology& topology,
                             std::unordered_map<int, int>& mapping, std::mt19937_64& engine, const std::string& method);
// The same, leaving the set of one-qubit gate indices as it is (the form above empties it).
DAGQCircuit route_with_swaps(const std::vector<QGate>& gates, const IndexLists& gate_qubits,
                             const std::vector<size_t>& circuit_qubits, const std::vector<int>& spare_ids,
                             const std::set<size_t>& one_qubit_indices, const ChipTopology& topology,
                             std::unordered_map<int, int>& mapping, std::mt19937_64& engine, const std::string& method);


// What routing derives from the gates alone: made once and read by every trial.
struct RoutingPlan {
    struct Segment {
        size_t start = 0; // gates [start, end); a barrier at `end` unless it is the last segment
        size_t end = 0;
        IndexLists predecessors; // single_qubit_predecessors of the range
        std::vector<LookaheadEntry> entries; // "light_sabre": the two-qubit gates of the range
    };
    // Lookahead states left by finished trials, by segment, for later trials of the same call
    // to restart (reusing their storage); freed with the plan. A trial leaves a segment's
    // state only while fewer are kept for it than trials have yet to start.
    struct StatePool {
        std::mutex mutex;
        std::vector<std::vector<std::unique_ptr<LayeredLookaheadState>>> states;
        std::uint64_t unstarted = 0; // trials of this plan not started yet
    };
    std::shared_ptr<StatePool> state_pool = std::make_shared<StatePool>();
    std::vector<size_t> barriers;
    std::vector<size_t> two_qubit;
    std::vector<char> counted; // by gate index: counted as a two-qubit gate by summarize_trial
    // By gate index: the controls, then the targets, of a gate with one or two of them
    // (count 0 for any other gate).
    struct GateQubits {
        size_t qubit[2] = {0, 0};
        unsigned char count = 0;
    };
    std::vector<GateQubits> gate_slots;
    std::vector<Segment> segments;
    // By gate index: a one-qubit gate of the trials, when `one_qubit_given` (read once for all
    // of them; route_flat then reads these flags instead of its one-qubit gate set).
    std::vector<char> one_qubit;
    bool one_qubit_given = false;
};

RoutingPlan make_routing_plan(const std::vector<QGate>& gates, const IndexLists& gate_qubits,
                              const std::string& method);

// route_with_swaps as a flat list (with the plan of these gates and method, when given),
// and the DAG of such a list.
RoutedGates route_flat(const std::vector<QGate>& gates, const IndexLists& gate_qubits,
                       const std::vector<size_t>& circuit_qubits, const std::vector<int>& spare_ids,
                       const std::set<size_t>& one_qubit_indices, const ChipTopology& topology,
                       std::unordered_map<int, int>& mapping, std::mt19937_64& engine, const std::string& method,
                       const RoutingPlan* plan = nullptr);
DAGQCircuit build_routed_dag(const std::vector<QGate>& gates, const RoutedGates& routed);

// Exchanges the contents of two gates without copying their lists.
void exchange_gates(QGate& a, QGate& b) noexcept;
// Moves the gates of the DAG's vertices, in list order, into `gates` (the vertices keep empty
// gates) and returns the vertices' positions in the same order.
std::vector<std::list<DAGVertex>::iterator> take_gates(DAGQCircuit& dag, std::vector<QGate>& gates);
// Puts gates taken by take_gates back into their vertices.
void return_gates(const std::vector<std::list<DAGVertex>::iterator>& nodes, std::vector<QGate>& gates) noexcept;
// build_routed_dag of gates taken from `source` by take_gates: a gate the list uses once
// returns to its own vertex, which moves into the new DAG without its edges; `source` is
// left empty (its mapping and flags stay).
DAGQCircuit build_routed_dag(DAGQCircuit& source, const std::vector<std::list<DAGVertex>::iterator>& nodes,
                             std::vector<QGate>&& gates, const RoutedGates& routed);

// Physical qubits of a shortest path from s to t over the pairs at distance 1 (lowest
// nodes first on ties); empty when t cannot be reached.
std::vector<int> shortest_path(const std::vector<std::vector<int>>& distance, int s, int t);

// SWAPs that bring the closest front pair (ties to the lower gate index) together: the
// first qubit walks half the shortest path forward, the second the rest back (2h - 1 SWAPs
// for a path of L qubits, h = L / 2). "RoutingPass: front-layer qubits are disconnected in
// the chip topology." when no path joins them.
SwapList escape_swaps(const std::vector<FrontRecord>& front, const std::vector<std::vector<int>>& distance,
                      const std::vector<int>& logical_to_physical);

// A copy of the gate with every target and control q below the array's size replaced by
// array[q].
QGate remap_gate(const QGate& gate, const std::vector<int>& logical_to_physical);

// For each gate of a segment, the relative indices of the one-qubit gates waiting on its
// qubits (first qubit's, then second's); one-qubit gates after the last two-qubit gate on
// their qubit stay unassigned.
std::vector<std::vector<size_t>> single_qubit_predecessors(const std::vector<std::vector<size_t>>& segment_qubits);

} // namespace Zorvath
