#include "Transpiler/RoutingPass.hpp"

#include <algorithm>
#include <climits>
#include <exception>
#include <random>
#include <stdexcept>
#include <string>

#include "Core/Platform/MemoryCheck.hpp"
#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Transpiler/SwapRouter.hpp"
#include "Transpiler/ThreadBudget.hpp"

namespace Zorvath {

namespace {

// An entry of an unordered map from int to int: its node (the pair and the next pointer,
// rounded to the allocator's 32) and its bucket slot.
constexpr std::uint64_t kBytesPerMappingEntry = 40;

bool supported_method(const std::string& m)
{
    return m == "default" || m == "basic" || m == "lookahead" || m == "decay" || m == "light_sabre";
}

std::string counts_message(const char* head, size_t a, size_t b)
{
    return std::string(head) + " circuit_qubits_size=" + std::to_string(a) +
        ", topology_path_size=" + std::to_string(b) + ".";
}

// On a chip of several parts the topology path is only the largest connected part: which
// qubits those are, of how many, so that a shortfall is not read as the chip's size.
std::string connected_part_note(const ChipTopology& topology)
{
    const std::vector<size_t>& path = topology.topology_path;
    if (path.size() >= topology.qubits.size())
        return "";
    std::vector<size_t> part(path);
    std::sort(part.begin(), part.end());
    constexpr size_t kShown = 16;
    std::string text = " The chip is not connected: its largest connected part holds physical qubits [";
    for (size_t i = 0; i < part.size() && i < kShown; ++i)
        text += (i ? "," : "") + std::to_string(part[i]);
    if (part.size() > kShown)
        text += ",...";
    return text + "], " + std::to_string(part.size()) + " of its " + std::to_string(topology.qubits.size()) +
           " qubits.";
}

// A mapping given to the router must send its keys to distinct topology qubits; circuit
// qubits it lacks take the lowest free topology qubits.
std::unordered_map<int, int> checked_initial_mapping(std::unordered_map<int, int> mapping,
                                                     const std::vector<size_t>& circuit_qubits,
                                                     const ChipTopology& topology)
{
    std::set<int> used;
    for (const auto& e : mapping)
        if (!topology.qubits.count(e.second) || !used.insert(e.second).second)
            throw std::runtime_error(
                "RoutingPass: initial mapping must map logical qubits to distinct topology qubits. physical_qubit=" +
                std::to_string(e.second) + ".");
    auto free = topology.qubits.begin();
    for (size_t q : circuit_qubits) {
        if (mapping.count(int(q)))
            continue;
        while (free != topology.qubits.end() && used.count(*free))
            ++free;
        if (free == topology.qubits.end())
            throw std::runtime_error(
                counts_message("RoutingPass: circuit uses more qubits than topology path supports.",
                               circuit_qubits.size(), topology.topology_path.size()));
        mapping[int(q)] = *free;
        used.insert(*free);
    }
    return mapping;
}

} // namespace

DAGQCircuit RoutingPass::operate(const QCircuit&, const TranspilationParameter&)
{
    throw std::runtime_error("RoutingPass::operate(const QCircuit& circuit, const TranspilationParameter& param): "
                             "this function is deprecated");
}

std::unordered_map<int, int> RoutingPass::make_initial_mapping(const std::vector<size_t>& circuit_qubits,
                                                               const std::vector<size_t>& topology_path)
{
    if (topology_path.size() < circuit_qubits.size())
        throw std::runtime_error(
            counts_message("RoutingPass.make_initial_mapping: circuit qubits exceed topology path.",
                           circuit_qubits.size(), topology_path.size()));
    std::unordered_map<int, int> mapping;
    for (size_t k = 0; k < circuit_qubits.size(); ++k)
        mapping[int(circuit_qubits[k])] = int(topology_path[k]);
    return mapping;
}

std::uint64_t RoutingPass::trial_seed(std::uint64_t seed, std::uint64_t trial)
{
    std::uint64_t x = seed + 0x9E3779B97F4A7C15ULL + trial;
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return x;
}

void RoutingPass::route_trial(const RoutingTrialContext& c, std::uint64_t i)
{
    if (i != 0 && deadline_passed(c.options))
        return;
    std::unordered_map<int, int> mapping = c.initial_mapping;
    std::mt19937_64 engine(trial_seed(c.options.seed, i));
    RoutedGates routed = route_flat(c.gates, c.gate_qubits, c.circuit_qubits, c.spare_ids, c.one_qubit_indices,
                                    c.topology, mapping, engine, c.method, c.plan);
    RoutingTrialResult& result = c.results[i];
    // Trials rank by their two-qubit gate count alone.
    result.summary.two_qubit_gate_count = routed.two_qubit_gate_count;
    result.routed = std::move(routed);
    result.mapping = std::move(mapping);
    result.trial_index = i;
    result.completed = true;
}

void RoutingPass::run(DAGQCircuit& dag, const TranspilationParameter& param)
{
    if (m_skip)
        return;
    const ChipTopology& topology = param.topology;
    if (topology.qubits.empty())
        return;
    if (!supported_method(param.routing_method))
        throw std::invalid_argument("RoutingPass: unsupported routing method: " + param.routing_method);
    if (dag.m_layout_complete && !dag.mapping().empty()) {
        apply_mapping(dag, dag.get_gates(), topology);
        return;
    }
    // The routing reads the gates taken out of the DAG's own vertices; they go back into them
    // on a failure, and into the kept trial's DAG otherwise.
    std::vector<QGate> gates;
    const std::vector<std::list<DAGVertex>::iterator> nodes = take_gates(dag, gates);
    std::size_t best = 0;
    std::vector<RoutingTrialResult> results;
    try {
        route(dag, param, gates, results, best);
    } catch (...) {
        return_gates(nodes, gates);
        throw;
    }
    // The gate list is not read again: the kept DAG takes its gates and vertices over.
    DAGQCircuit routed = build_routed_dag(dag, nodes, std::move(gates), results[best].routed);
    dag = std::move(routed);
    dag.set_mapping(results[best].mapping);
}

void RoutingPass::route(const DAGQCircuit& dag, const TranspilationParameter& param, const std::vector<QGate>& gates,
                        std::vector<RoutingTrialResult>& results, std::size_t& best)
{
    const ChipTopology& topology = param.topology;

    // The distinct qubits of the gates (controls and targets), ascending: marked in a table
    // while the numbers are small, sorted otherwise.
    std::vector<size_t> circuit_qubits;
    size_t highest = 0, listed = 0;
    for (const QGate& g : gates) {
        for (size_t q : g.m_controls)
            highest = std::max(highest, q);
        for (size_t q : g.m_targets)
            highest = std::max(highest, q);
        listed += g.m_controls.size() + g.m_targets.size();
    }
    if (listed > 0 && highest < 4 * listed + 1024) {
        std::vector<char> used(highest + 1, 0);
        for (const QGate& g : gates) {
            for (size_t q : g.m_controls)
                used[q] = 1;
            for (size_t q : g.m_targets)
                used[q] = 1;
        }
        for (size_t q = 0; q <= highest; ++q)
            if (used[q])
                circuit_qubits.push_back(q);
    } else {
        for (const QGate& g : gates) {
            circuit_qubits.insert(circuit_qubits.end(), g.m_controls.begin(), g.m_controls.end());
            circuit_qubits.insert(circuit_qubits.end(), g.m_targets.begin(), g.m_targets.end());
        }
        std::sort(circuit_qubits.begin(), circuit_qubits.end());
        circuit_qubits.erase(std::unique(circuit_qubits.begin(), circuit_qubits.end()), circuit_qubits.end());
    }
    // circuit_qubits is sorted: searched in place, not copied into a set.
    std::vector<int> spare_ids;
    for (int p : topology.qubits)
        if (!std::binary_search(circuit_qubits.begin(), circuit_qubits.end(), size_t(p)))
            spare_ids.push_back(p);
    if (circuit_qubits.size() > topology.topology_path.size())
        throw std::runtime_error(
            counts_message("RoutingPass: circuit uses more qubits than topology path supports.",
                           circuit_qubits.size(), topology.topology_path.size()) +
            connected_part_note(topology));
    for (size_t q : circuit_qubits)
        if (q > size_t(INT_MAX))
            throw std::runtime_error("RoutingPass: qubit index exceeds the mapping range. qubit=" + std::to_string(q) +
                                     ".");

    IndexLists gate_qubits;
    gate_qubits.reserve(gates.size(), 2 * gates.size());
    std::vector<char> one_qubit(gates.size(), 0); // flags by gate index
    for (size_t i = 0; i < gates.size(); ++i) {
        const QGate& g = gates[i];
        if (g.gate_type() == GateType::BARRIER) {
            gate_qubits.append({});
            continue;
        }
        const size_t arity = g.qubits_num();
        // QGate::qubits order: controls, then targets.
        auto qubit = [&g](size_t k) {
            return k < g.m_controls.size() ? g.m_controls[k] : g.m_targets[k - g.m_controls.size()];
        };
        if (arity == 2) {
            gate_qubits.append({qubit(0), qubit(1)});
        } else if (arity == 1) {
            gate_qubits.append({qubit(0)});
            one_qubit[i] = 1;
        } else {
            throw std::runtime_error("RoutingPass: unsupported gate arity. gate_index=" + std::to_string(i) +
                                     ", qubits_num=" + std::to_string(arity) + "; supported arity is 1 or 2.");
        }
    }

    const ResolvedExecutionOptions& options = param.options;
    std::uint64_t trials = options.options.trials;
    if (trials == 0) {
        const size_t n = circuit_qubits.size();
        trials = n < 8 ? 1 : (n < 32 ? 2 : 4);
        trials = std::max<std::uint64_t>(1, std::min<std::uint64_t>(trials, options.threads));
    }

    const std::unordered_map<int, int> initial = dag.mapping().empty()
        ? make_initial_mapping(circuit_qubits, topology.topology_path)
        : checked_initial_mapping(dag.mapping(), circuit_qubits, topology);

    // Every trial keeps its result until the best is chosen: at least its record (whose DAG
    // reserves its index at construction), one routed entry per gate and the final mapping over
    // the chip, and the loop keeps an error slot per item. A trial count the memory cannot hold
    // is refused here, before the list is made.
    const std::uint64_t record = sizeof(RoutingTrialResult) + sizeof(std::exception_ptr) +
                                 DAGQCircuit::kReservedIndex * sizeof(DAGVertex*) + 16;
    const std::uint64_t per_trial =
        saturating_sum(saturating_sum(record, saturating_bytes(gates.size(), sizeof(RoutedOp))),
                       saturating_bytes(topology.qubits.size(), kBytesPerMappingEntry));
    require_memory(saturating_bytes(trials, per_trial), [&] {
        return "RoutingPass : " + std::to_string(trials) + " routing trials of " + std::to_string(per_trial) +
               " bytes";
    });
    results = std::vector<RoutingTrialResult>(trials);
    // A trial that follows another on a thread restarts the lookahead state the other left.
    RoutingPlan plan = make_routing_plan(gates, gate_qubits, param.routing_method);
    plan.one_qubit = std::move(one_qubit);
    plan.one_qubit_given = true;
    const std::set<size_t> unread; // the trials read the plan's flags
    plan.state_pool->unstarted = trials;
    const ChipTopology topology_copy = topology;
    const RoutingTrialContext context {options,        initial,   *this,     gates,         gate_qubits,
                                       circuit_qubits, spare_ids, unread,    topology_copy, param.routing_method,
                                       param,          results,   &plan};
    parallel_for(trials, options, [&context](std::uint64_t i) { route_trial(context, i); });

    best = 0;
    for (size_t i = 1; i < results.size(); ++i)
        if (results[i].completed && (!results[best].completed || better_trial(results[i], results[best])))
            best = i;
}

void RoutingPass::apply_mapping(DAGQCircuit& dag, const std::vector<QGate>& gates, const ChipTopology& topology) const
{
    std::unordered_map<int, int> mapping = dag.mapping();
    std::vector<int> l2p;
    for (const auto& e : mapping) {
        if (e.first < 0)
            continue;
        if (l2p.size() <= size_t(e.first))
            l2p.resize(size_t(e.first) + 1, -1);
        l2p[size_t(e.first)] = e.second;
    }
    std::vector<int> free;
    for (int p : topology.qubits)
        if (std::find(l2p.begin(), l2p.end(), p) == l2p.end())
            free.push_back(p);
    for (const QGate& g : gates) {
        if (g.gate_type() == GateType::BARRIER)
            continue;
        for (size_t q : g.qubits()) {
            if (q <= size_t(INT_MAX) && mapping.count(int(q)))
                continue;
            if (free.empty() || q > size_t(INT_MAX))
                throw std::runtime_error(
                    "RoutingPass: no free physical qubit for unmapped qubit. qubit=" + std::to_string(q) + ".");
            const int p = free.back();
            free.pop_back();
            mapping[int(q)] = p;
            if (l2p.size() <= q)
                l2p.resize(q + 1, -1);
            l2p[q] = p;
        }
    }
    DAGQCircuit routed;
    for (const QGate& g : gates) {
        if (g.gate_type() == GateType::BARRIER) {
            std::vector<size_t> qubits;
            for (size_t q : g.qubits())
                if (q <= size_t(INT_MAX) && mapping.count(int(q)))
                    qubits.push_back(size_t(mapping.at(int(q))));
            routed.add_vertex(BARRIER(qubits));
        } else {
            routed.add_vertex(remap_gate(g, l2p));
        }
    }
    routed.set_mapping(mapping);
    dag = std::move(routed);
}

} // namespace Zorvath
