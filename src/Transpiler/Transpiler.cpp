/*
 * Turns a quantum program into one that fits a chip's coupling graph and gate set. A static
 * program is checked, then goes as one DAG through the pass pipeline and on to basic-gate
 * translation. A program with qif, qwhile or Kraus operations first gets an initial mapping, then
 * is cut into static segments that take the same pipeline one after another. Two pieces of state
 * travel between segments in program order: the logical-to-physical mapping, returned in
 * DynamicBlockResult, and the Z frames, reached through the context's pointer. Control-flow bodies
 * must hand both back as they found them.
 */
#include "Transpiler/Transpiler.hpp"

#include <climits>
#include <cmath>
#include <complex>
#include <set>
#include <stdexcept>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>

#include "Transpiler/IndexLimits.hpp"

namespace Zorvath {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Keeps error messages short for long inputs while still giving the true length: items 1, 2, 3
// with cap 2 and a plain number renderer give "[1,2,...], size=3", and an empty list gives "[],
// size=0".
template <typename T, typename Render>
std::string bounded(const std::vector<T>& items, size_t cap, Render render)
{
    std::string text = "[";
    const size_t shown = std::min(items.size(), cap);
    for (size_t i = 0; i < shown; ++i) {
        if (i)
            text += ",";
        text += render(items[i]);
    }
    if (items.size() > cap)
        text += ",...";
    text += "], size=" + std::to_string(items.size());
    return text;
}

// The set is ordered, so callers that take the first free qubit get the lowest index. A qubit that
// no edge names is not part of the chip here.
std::set<int> topology_qubits(const std::vector<std::vector<int>>& edges)
{
    std::set<int> qubits;
    for (const std::vector<int>& e : edges)
        qubits.insert(e.begin(), e.end());
    return qubits;
}

bool contains_kraus(const QProg& prog)
{
    for (const QProgNode& node : prog.flatten())
        if (std::holds_alternative<KarusOperation>(node))
            return true;
    return false;
}

// The compensated translation leaves each physical qubit in a frame turned by a Z rotation;
// the walk carries those frames across its cuts instead of dropping them.
bool tracks_frames(const TranspileCallContext& context)
{
    // The last test ends the recursion in the callers: with_frames sets `frames`, so the repeated
    // call sees false here and goes on to the real work.
    return !context.basic_gates.empty() && context.compensation_table && !context.compensation_table->empty() &&
           !context.frames;
}

// Runs `step` with frames of its own (all zero) when the context tracks frames but has none yet.
template <typename Step>
auto with_frames(const TranspileCallContext& context, Step step)
{
    // The table lives on this stack frame and the copied context points at it, so whatever `step`
    // returns must not keep that pointer. Calls made inside `step` share the table, which is how
    // one segment's frames reach the next.
    PhaseTable frames;
    TranspileCallContext inner = context;
    inner.frames = &frames;
    return step(inner);
}

// A table shorter than the qubit count is valid: qubits past its end have a zero frame.
double frame_at(const PhaseTable& frames, size_t q) { return q < frames.size() ? frames[q] : 0.0; }

// A Kraus operation on qubits whose frames are turned acts, in the frames, as its operators
// conjugated by the frames' Z rotations: entry (r, c) gains exp(i sum_j f_j (r_j - c_j)).
void turn_into_frames(KarusOperation& op, const PhaseTable& frames)
{
    const size_t k = op.qubits.size();
    if (k >= 32)
        return;
    const size_t dim = size_t(1) << k;
    // turn[x] is the sum of the frames of the qubits whose bit is set in x, with op.qubits[0] as
    // the lowest bit. For frames a and b on two qubits it holds {0, a, b, a+b}, so entry (1, 2) is
    // multiplied by exp(i(a - b)).
    std::vector<double> turn(dim, 0.0);
    bool any = false;
    for (size_t x = 0; x < dim; ++x)
        for (size_t j = 0; j < k; ++j)
            if ((x >> j) & 1) {
                turn[x] += frame_at(frames, op.qubits[j]);
                any = any || frame_at(frames, op.qubits[j]) != 0.0;
            }
    // With all frames at zero each factor would be 1, so the matrices stay bit for bit as they
    // were.
    if (!any)
        return;
    for (auto& m : op.kraus_ops) {
        if (m.size() != dim * dim)
            continue; // the simulator refuses it with its own message
        // Matrices are stored row by row. Diagonal entries have r equal to c and keep their value;
        // only the off-diagonal ones gain a phase.
        for (size_t r = 0; r < dim; ++r)
            for (size_t c = 0; c < dim; ++c)
                m[r * dim + c] *= std::polar(1.0, turn[r] - turn[c]);
    }
}

// Real Z rotations, as RPHI pairs, that bring the frames back to `entry`: a control-flow body
// must leave the frames as it found them, whether it runs zero, one or many times.
void restore_frames(QProg& body, PhaseTable& frames, const PhaseTable& entry)
{
    // Either table may be the shorter one, so the walk covers the longer and lets frame_at supply
    // zeros.
    const size_t n = std::max(frames.size(), entry.size());
    for (size_t q = 0; q < n; ++q) {
        // Frames count modulo a full turn, and remainder picks the shortest way back, within [-pi,
        // pi]. Entry 0.1 and frame 6.2 give about 0.183 rather than -6.1, so the second gate below
        // gets an angle of about 0.092.
        const double delta = std::remainder(frame_at(entry, q) - frame_at(frames, q), 2 * kPi);
        if (std::abs(delta) < 1e-12)
            continue;
        // RPHI(pi, delta / 2) after RPHI(pi, 0) is RZ(delta) up to a global phase.
        body << QGate(GateType::RPHI, {q}, {kPi, 0.0});
        body << QGate(GateType::RPHI, {q}, {kPi, delta / 2});
    }
    // The emitted gates have undone the difference, so the table is set to match. The next branch,
    // or the code after the block, then starts from the entry frames.
    frames = entry;
}

// A gate that names a qubit twice or has a NaN or infinite angle is refused, and so is a qubit
// index out of proportion to the qubits in use, before any per-qubit table is sized by it.
void check_program_gates(const QProg& prog)
{
    for (const QGate& g : prog.gate_operations(false)) {
        check_distinct_gate_qubits("Transpiler.transpile", g);
        check_finite_gate_parameters("Transpiler.transpile", g);
    }
    const std::vector<size_t> used = prog.qubits();
    // The emptiness test is needed because max_element on an empty range returns the end iterator,
    // which must not be dereferenced.
    if (!used.empty())
        check_gate_index_cost("Transpiler.transpile", used.size(), *std::max_element(used.begin(), used.end()));
}

// Looks at this node alone; has_dynamic_control_flow looks only at what lies below it. Callers
// that must know about both combine the two.
bool is_dynamic_kind(const QProg& prog) { return prog.kind() == QProg::BRANCH || prog.kind() == QProg::LOOP; }

// A qif or qwhile body: plain, without control flow inside.
void check_straight_body(const QProg& body)
{
    // The kind test covers a body that is itself a branch or loop, which has_dynamic_control_flow
    // would not report.
    if (body.kind() != QProg::PLAIN || has_dynamic_control_flow(body))
        throw std::runtime_error("Transpiler.transpile: nested dynamic circuits are not supported.");
}

// A body may be skipped or repeated, and the code after it is compiled for the entry mapping, so
// each logical qubit must end on the physical qubit it started on. A body whose routing leaves
// qubits moved is refused, not swapped back.
void check_entry_mapping(const std::unordered_map<int, int>& body, const std::unordered_map<int, int>& entry)
{
    // Equal sizes plus a match for each entry key prove the maps equal, whatever their iteration
    // order. {0:2, 1:3} against {0:3, 1:2} passes the size test and fails on the first pair
    // compared.
    bool same = body.size() == entry.size();
    for (auto it = entry.begin(); same && it != entry.end(); ++it) {
        auto found = body.find(it->first);
        same = found != body.end() && found->second == it->second;
    }
    if (!same)
        throw std::runtime_error("Transpiler.transpile: dynamic circuit body changed the control-flow entry mapping.");
}

// Every operation of the program, qif/qwhile bodies included, in program order.
void gather(const QProg& prog, QProg& out)
{
    // The bodies of all branches are strung together although a run takes at most one path. That
    // is fine for choosing a layout, the one use of the result, but the gathered program must not
    // be emitted as a translation.
    if (prog.kind() == QProg::BRANCH) {
        const std::vector<CBitConditionExpression>& branches = prog.branch_exps();
        for (size_t i = 0; i < branches.size(); ++i) {
            // Conditions and bodies are paired by index; at() throws if there are fewer bodies
            // than conditions, and std::get throws if the node is not a program.
            const QProg& body = std::get<QProg>(prog.m_operations.at(i));
            check_straight_body(body);
            gather(body, out);
        }
        return;
    }
    if (prog.kind() == QProg::LOOP) {
        if (!prog.m_while_condition)
            throw std::runtime_error("Transpiler.transpile: QWHILE is missing its condition.");
        if (prog.m_operations.size() != 1 || !std::holds_alternative<QProg>(prog.m_operations[0]))
            throw std::runtime_error("Transpiler.transpile: QWHILE must contain exactly one QProg body.");
        const QProg& body = std::get<QProg>(prog.m_operations[0]);
        check_straight_body(body);
        gather(body, out);
        return;
    }
    // Kraus operations are left out because the gathered program is loaded into a DAG, which does
    // not hold them. Plain nested programs are opened up, so `out` receives no nested program from
    // this loop.
    for (const QProgNode& node : prog.m_operations) {
        if (std::holds_alternative<KarusOperation>(node))
            continue;
        if (const QProg* nested = std::get_if<QProg>(&node))
            gather(*nested, out);
        else
            out << node;
    }
}

TranspilationParameter make_parameter(const TranspileCallContext& c)
{
    // The constructor also builds the derived topology tables when there are edges, so each call
    // repeats that work.
    return TranspilationParameter(c.edges, c.init_method, c.layout_method, c.routing_method,
                                  c.basic_translation_method, c.optimization_method, c.scheduling_method,
                                  c.optimization_level, c.basic_gates, c.calibration, c.approximation_degree,
                                  c.resolved);
}

} // namespace

std::string format_bounded_list(const std::vector<size_t>& items, size_t cap)
{
    return bounded(items, cap, [](size_t q) { return std::to_string(q); });
}

std::string format_bounded_list(const std::vector<std::vector<int>>& edges, size_t cap)
{
    // Each edge is shown in parentheses: (0,1), (1,2), (2,3) with cap 2 give "[(0,1),(1,2),...],
    // size=3".
    return bounded(edges, cap, [](const std::vector<int>& e) {
        std::string text = "(";
        for (size_t i = 0; i < e.size(); ++i)
            text += (i ? "," : "") + std::to_string(e[i]);
        return text + ")";
    });
}

std::string format_bounded_list(const std::vector<std::string>& names, size_t cap)
{
    return bounded(names, cap, [](const std::string& s) { return s; });
}

// Searches below `prog` at any depth and ignores the kind of `prog` itself: a qif whose bodies are
// plain yields false. Callers holding a program that may be a branch or loop must test its kind
// too.
bool has_dynamic_control_flow(const QProg& prog)
{
    for (const QProgNode& node : prog.m_operations)
        if (const QProg* nested = std::get_if<QProg>(&node))
            if (is_dynamic_kind(*nested) || has_dynamic_control_flow(*nested))
                return true;
    return false;
}

// Gives each unoccupied chip qubit a filler logical index, so the router's mapping covers the
// whole chip. With mapping {0:2} and edges (0,1), (1,2) the result is {0:2, 1:0, 2:1}. The input
// should already hold each logical qubit of the batch; one that is absent could share its index
// with a filler. transpile_segment strips the fillers again after routing.
std::unordered_map<int, int> complete_routing_mapping(const std::unordered_map<int, int>& mapping,
                                                      const std::vector<std::vector<int>>& edges)
{
    std::unordered_map<int, int> completed = mapping;
    std::unordered_set<int> occupied;
    for (const auto& entry : mapping)
        occupied.insert(entry.second);
    // The candidate is kept across iterations and only grows, so indices already found taken are
    // not searched again.
    int candidate = 0;
    for (int physical : topology_qubits(edges)) {
        if (occupied.count(physical))
            continue;
        while (completed.count(candidate)) {
            // Stops before the increment would overflow a signed int.
            if (candidate == INT_MAX)
                throw std::runtime_error("Transpiler.transpile: cannot reserve routing mapping entries.");
            ++candidate;
        }
        completed[candidate] = physical;
        occupied.insert(physical);
    }
    return completed;
}

DefaultTranspilationPasses::DefaultTranspilationPasses()
    : init_pass("default", 1), layout_pass("default", 1), routing_pass("default", 1),
      basic_translation_pass("default", 1), pre_optimization_pass("pre", 1), post_optimization_pass("post", 1),
      scheduling_pass("default", 1)
{
}

// The list fixes the order in which the passes run and points into m_passes, so the same pass
// objects serve each call and each segment. Translation to basic gates is not in the list; it runs
// after the pipeline, from transpile or dag_to_program.
Transpiler::Transpiler()
    : m_pipeline{&m_passes.init_pass, &m_passes.pre_optimization_pass, &m_passes.layout_pass,
                 &m_passes.routing_pass, &m_passes.post_optimization_pass}
{
}

// Short form with fixed choices: four threads, approximation degree 1.0, and a routing method
// picked by level. Levels 0 and 1 use "decay", level 2 and above "light_sabre".
QProg Transpiler::transpile(const QProg& prog, const std::vector<std::vector<int>>& edges,
                            const std::unordered_map<int, int>& init_mapping, int optimization_level,
                            const std::vector<std::string>& basic_gates)
{
    ExecutionOptions options;
    options.threads = 4;
    const std::string routing = optimization_level <= 1 ? "decay" : "light_sabre";
    return transpile(prog, edges, init_mapping, optimization_level, basic_gates, routing, "default", options, 1.0);
}

// Validates its arguments, then takes one of two routes. A static program is routed and translated
// here as a whole; one with control flow or Kraus operations is handed to transpile_dynamic. An
// empty basic_gates list means the gates are left as the pipeline produced them.
QProg Transpiler::transpile(const QProg& prog, const std::vector<std::vector<int>>& edges,
                            const std::unordered_map<int, int>& init_mapping, int optimization_level,
                            const std::vector<std::string>& basic_gates, const std::string& routing_method,
                            const std::string& optimization_method, const ExecutionOptions& options,
                            const std::optional<double>& approximation_degree)
{
    // The pass objects outlive the call, so a phase from an earlier program could otherwise
    // linger. Clearing comes before the checks, so a refused call leaves zeros too.
    m_passes.pre_optimization_pass.global_phase = 0.0;
    m_passes.post_optimization_pass.global_phase = 0.0;
    if (optimization_method != "default")
        throw std::invalid_argument("unsupported optimization_method: " + optimization_method);
    // The finiteness test is needed for NaN, which would slip through both range comparisons. An
    // absent value is accepted and passed on as such.
    if (approximation_degree &&
        (!std::isfinite(*approximation_degree) || *approximation_degree < 0.0 || *approximation_degree > 1.0))
        throw std::invalid_argument("approximation_degree must be None or a finite value in [0, 1]");

    // Names are resolved before any circuit work, so an unknown gate name fails early. The order
    // of basic_gates is kept, and so are duplicates.
    std::vector<GateType> basic_types;
    basic_types.reserve(basic_gates.size());
    const auto& names = gate_name_to_type_table();
    for (const std::string& name : basic_gates) {
        auto found = names.find(name);
        if (found == names.end())
            throw std::runtime_error(fmt::format("Transpiler: unsupported basic gate '{}'. basic_gates={}.", name,
                                                 format_bounded_list(basic_gates, 16)));
        basic_types.push_back(found->second);
    }

    ChipTopology::check_edges(edges);

    const ResolvedExecutionOptions resolved = resolve_execution_options(options);
    DAGQCircuit dag;

    if (!init_mapping.empty()) {
        const std::vector<size_t> used = prog.qubits();
        // Equal sizes, together with the test below that each key is a program qubit, show that
        // the mapping covers the program exactly: map keys are unique, so none can be left out.
        if (used.size() != init_mapping.size())
            throw std::runtime_error(fmt::format(
                "Transpiler.transpile: init_mapping size mismatch. init_mapping_size={}, prog_qubits={}.",
                init_mapping.size(), format_bounded_list(used, 8)));
        const std::set<int> topology = topology_qubits(edges);
        const std::unordered_set<size_t> used_set(used.begin(), used.end());
        std::unordered_set<int> physical_used;
        for (const auto& entry : init_mapping) {
            if (!physical_used.insert(entry.second).second)
                throw std::runtime_error(fmt::format("Transpiler.transpile: init_mapping must map logical qubits to "
                                                     "distinct physical qubits. duplicate_physical_qubit={}.",
                                                     entry.second));
            // With an empty edge list the topology set is empty, so a caller-supplied mapping is
            // refused here: a mapping needs a chip to refer to.
            if (!topology.count(entry.second))
                throw std::runtime_error(fmt::format(
                    "Transpiler.transpile: physical qubit is not in chip topology. physical_qubit={}, "
                    "topology_edges={}.",
                    entry.second, format_bounded_list(edges, 4)));
            // The sign is tested first because a negative index cast to size_t would become a huge
            // positive one.
            if (entry.first < 0 || !used_set.count(size_t(entry.first)))
                throw std::runtime_error(fmt::format(
                    "Transpiler.transpile: logical qubit is not in program. logical_qubit={}, prog_qubits={}.",
                    entry.first, format_bounded_list(used, 8)));
        }
        dag.set_mapping(init_mapping);
    }

    const ChipCalibration calibration;
    // The stored flag is tested before the recursive search and saves it for programs without
    // control flow. A plain program holding a qif or qwhile must therefore have m_has_control_flow
    // set to be recognised as dynamic.
    const bool dynamic = is_dynamic_kind(prog) || (prog.m_has_control_flow && has_dynamic_control_flow(prog));
    // Kraus operations are not gates of the DAG; the segment-wise path carries them through.
    if (dynamic || contains_kraus(prog)) {
        // Collects the settings once so the dynamic functions can pass them down together. Both
        // the raw and the resolved execution options go in; make_parameter uses the resolved ones.
        TranspileCallContext context;
        context.transpiler = this;
        context.edges = edges;
        context.basic_gates = basic_types;
        context.routing_method = routing_method;
        context.optimization_method = optimization_method;
        context.optimization_level = optimization_level;
        context.calibration = calibration;
        context.approximation_degree = approximation_degree;
        context.options = options;
        context.resolved = resolved;
        return transpile_dynamic(prog, edges, init_mapping, context).prog;
    }

    // Must come before from_qprog, since a stray large index would otherwise size the DAG's
    // tables. The dynamic route makes the same check in resolve_dynamic_initial_mapping.
    check_program_gates(prog);
    dag.from_qprog(prog, false);
    {
        const TranspilationParameter param(edges, "default", "default", routing_method, "default",
                                           optimization_method, "default", optimization_level, basic_types,
                                           calibration, approximation_degree, resolved);
        for (TranspilationPass* pass : m_pipeline)
            pass->run(dag, param);
    }
    if (basic_types.empty())
        return dag.to_qprog();

    BasicTranslationPass translation("default", 1);
    std::vector<QGate> gates = dag.get_gates();
    std::unordered_set<GateType> source_types;
    size_t max_qubit = 0;
    size_t heavy = 0;
    // Gates are normalised before their types are recorded, because source_types has to describe
    // the gates the translator will receive. The highest qubit index is gathered in the same walk
    // and stays 0 if there are no gates.
    for (QGate& g : gates) {
        BasicTranslationPass::normalize_controlled_gate(g);
        source_types.insert(g.gate_type());
        for (size_t q : g.qubits())
            max_qubit = std::max(max_qubit, q);
        if (static_cast<int>(g.gate_type()) >= 28)
            ++heavy;
    }
    QProg out;
    translation.translate_gates(gates, out, source_types, max_qubit, heavy, optimization_level, basic_types,
                                resolved, ChipCalibration(), approximation_degree);
    return out;
}

// `edges` and context.edges must describe the same chip: the mapping is checked against the first,
// while the passes and the segment routing read the second.
DynamicBlockResult Transpiler::transpile_dynamic(const QProg& prog, const std::vector<std::vector<int>>& edges,
                                                 const std::unordered_map<int, int>& init_mapping,
                                                 const TranspileCallContext& context)
{
    const std::unordered_map<int, int> mapping = resolve_dynamic_initial_mapping(prog, edges, init_mapping, context);
    return transpile_dynamic_block(prog, mapping, context);
}

// Finds a start position for each logical qubit. A given mapping is used as it is; without one,
// and with a chip, a trial run of the layout and routing passes proposes one. Qubits still without
// a place then get a free one. The result holds exactly the program's qubits on distinct physical
// qubits, or the call throws.
std::unordered_map<int, int>
Transpiler::resolve_dynamic_initial_mapping(const QProg& prog, const std::vector<std::vector<int>>& edges,
                                            const std::unordered_map<int, int>& init_mapping,
                                            const TranspileCallContext& context)
{
    const std::vector<size_t> logical = prog.qubits();
    // Mapping keys are int, so a larger index would change value in the conversions below.
    for (size_t q : logical)
        if (q > size_t(INT_MAX))
            throw std::runtime_error("Transpiler.transpile: logical qubit exceeds mapping range.");
    check_program_gates(prog);
    const std::set<int> topology = topology_qubits(edges);
    std::unordered_map<int, int> mapping = init_mapping;

    // Only the mapping is kept from this trial; the routed DAG is thrown away and the program is
    // transpiled afterwards piece by piece. The passes are local objects, so the trial leaves
    // those in m_passes untouched.
    if (mapping.empty() && !edges.empty()) {
        QProg gathered;
        gather(prog, gathered);
        // A program with nothing but Kraus operations gathers no gates, so there is nothing to lay
        // out and its qubits are placed by the loop further down.
        if (!gathered.m_operations.empty()) {
            DAGQCircuit dag;
            dag.from_qprog(gathered, false);
            const TranspilationParameter param = make_parameter(context);
            InitPass init(context.init_method, context.optimization_level);
            LayoutPass layout(context.layout_method, context.optimization_level);
            RoutingPass routing(context.routing_method, context.optimization_level);
            init.run(dag, param);
            layout.run(dag, param);
            routing.run(dag, param);
            mapping = dag.mapping();
        }
    }

    // The mapping may also hold entries for qubits the program does not use. They are dropped
    // first, so that they do not block physical qubits below. erase returns the next iterator,
    // which keeps the loop valid.
    const std::unordered_set<int> logical_set(logical.begin(), logical.end());
    for (auto it = mapping.begin(); it != mapping.end();)
        it = logical_set.count(it->first) ? std::next(it) : mapping.erase(it);

    const std::runtime_error unresolved("Transpiler.transpile: cannot resolve a valid initial mapping for the "
                                        "dynamic circuit.");
    std::set<int> used;
    for (const auto& entry : mapping) {
        if (!edges.empty() && !topology.count(entry.second))
            throw unresolved;
        if (!used.insert(entry.second).second)
            throw unresolved;
    }
    for (size_t q : logical) {
        const int t = int(q);
        if (mapping.count(t))
            continue;
        int v = t;
        // A qubit keeps its own index when that is on the chip and free; otherwise it takes the
        // lowest free one. On chip qubits 0, 1, 2 with mapping {0:1}, logical 1 finds physical 1
        // taken and gets 0.
        if (!edges.empty() && !(topology.count(t) && !used.count(t))) {
            auto free = std::find_if(topology.begin(), topology.end(), [&used](int p) { return !used.count(p); });
            if (free == topology.end())
                throw unresolved;
            v = *free;
        }
        // Without a chip the qubit's own index is used unconditionally, so this insert can fail:
        // with mapping {0:1} and no edges, logical 1 also wants 1 and the call throws.
        if (!used.insert(v).second)
            throw unresolved;
        mapping[t] = v;
    }
    return mapping;
}

// Splits a program at its control flow. For gate, qif, gate, the first gate is routed as a
// segment, the qif is built on the mapping that leaves, and the last gate forms a new segment. The
// returned mapping is where the qubits stand at the end.
DynamicBlockResult Transpiler::transpile_dynamic_block(const QProg& prog, const std::unordered_map<int, int>& mapping,
                                                       const TranspileCallContext& context)
{
    if (tracks_frames(context))
        return with_frames(context, [&](const TranspileCallContext& c) { return transpile_dynamic_block(prog, mapping, c); });
    // A lone branch or loop returns the mapping it was given, since check_entry_mapping refuses
    // bodies that change it.
    if (prog.kind() == QProg::BRANCH)
        return {transpile_qif(prog, mapping, context), mapping};
    if (prog.kind() == QProg::LOOP)
        return {transpile_qwhile(prog, mapping, context), mapping};

    DynamicBlockResult result{QProg(), mapping};
    QProg pending;
    // Transpiles the static nodes collected so far and moves the mapping on. The pieces are
    // appended node by node, so the output stays flat instead of nesting one program per segment.
    auto flush = [&]() {
        if (pending.m_operations.empty())
            return;
        DynamicBlockResult piece = transpile_segment(pending, result.mapping, context);
        for (const QProgNode& node : piece.prog.m_operations)
            result.prog << node;
        result.mapping = std::move(piece.mapping);
        pending.clear();
        // Reset beside clear() so the next batch of static nodes starts without the control-flow
        // mark.
        pending.m_has_control_flow = false;
    };
    for (const QProgNode& node : prog.m_operations) {
        const QProg* nested = std::get_if<QProg>(&node);
        if (!nested) {
            pending << node;
        } else if (is_dynamic_kind(*nested)) {
            // The waiting gates must go first: they precede the block in the program, and routing
            // them may move the qubits the block will act on.
            flush();
            QProg piece = nested->kind() == QProg::BRANCH ? transpile_qif(*nested, result.mapping, context)
                                                          : transpile_qwhile(*nested, result.mapping, context);
            result.prog << piece;
            result.prog.m_has_control_flow = true;
        } else if (has_dynamic_control_flow(*nested)) {
            // A plain program with control flow deeper down is split by the same rules. It works
            // on the current mapping and on the same frame table, so both carry on through it.
            flush();
            DynamicBlockResult inner = transpile_dynamic_block(*nested, result.mapping, context);
            for (const QProgNode& n : inner.prog.m_operations)
                result.prog << n;
            result.mapping = std::move(inner.mapping);
        } else {
            // A static nested program can wait whole, because transpile_segment flattens it.
            pending << *nested;
        }
    }
    flush();
    return result;
}

// Compiles the branches as alternatives: each starts from the same mapping and the same frames,
// not from where the previous one ended, and each must end there. Code after the qif then holds
// for whichever branch ran, or for none.
QProg Transpiler::transpile_qif(const QProg& prog, const std::unordered_map<int, int>& mapping,
                                const TranspileCallContext& context)
{
    if (tracks_frames(context))
        return with_frames(context, [&](const TranspileCallContext& c) { return transpile_qif(prog, mapping, c); });
    // Taken by value, because the segment works on the live table while this copy must stay at the
    // entry state.
    const PhaseTable entry = context.frames ? *context.frames : PhaseTable();
    QProg out = QProg::make_branch_program();
    const std::vector<CBitConditionExpression>& branches = prog.branch_exps();
    for (size_t i = 0; i < branches.size(); ++i) {
        const QProg& body = std::get<QProg>(prog.m_operations.at(i));
        check_straight_body(body);
        DynamicBlockResult piece = transpile_segment(body, mapping, context);
        check_entry_mapping(piece.mapping, mapping);
        // Appended after the body's translated gates, as only then are its final frames known. The
        // mapping check comes first, so the frames still belong to the same logical qubits.
        if (context.frames)
            restore_frames(piece.prog, *context.frames, entry);
        CBitConditionExpression condition;
        condition.cbits = branches[i].cbits;
        condition.unconditional = branches[i].unconditional;
        condition.id = branches[i].id;
        out.add_condition_branch(condition, piece.prog);
    }
    out.finished_branch();
    return out;
}

// The end of the body leads back to its start, so the mapping and frames after one pass must equal
// those before it. This also covers a loop that never runs, where the following code sees the
// entry state directly.
QProg Transpiler::transpile_qwhile(const QProg& prog, const std::unordered_map<int, int>& mapping,
                                   const TranspileCallContext& context)
{
    if (tracks_frames(context))
        return with_frames(context, [&](const TranspileCallContext& c) { return transpile_qwhile(prog, mapping, c); });
    if (!prog.m_while_condition)
        throw std::runtime_error("Transpiler.transpile: QWHILE is missing its loop condition.");
    if (prog.m_operations.size() != 1 || !std::holds_alternative<QProg>(prog.m_operations[0]))
        throw std::runtime_error("Transpiler.transpile: QWHILE must contain exactly one QProg body.");
    const QProg& body = std::get<QProg>(prog.m_operations[0]);
    check_straight_body(body);
    // Needed as a copy for the same reason as in transpile_qif: translating the body can change
    // the live table.
    const PhaseTable entry = context.frames ? *context.frames : PhaseTable();
    DynamicBlockResult piece = transpile_segment(body, mapping, context);
    check_entry_mapping(piece.mapping, mapping);
    if (context.frames)
        restore_frames(piece.prog, *context.frames, entry);
    piece.prog.m_has_control_flow = true;
    CBitConditionExpression condition;
    condition.cbits = prog.m_while_condition->cbits;
    condition.unconditional = prog.m_while_condition->unconditional;
    condition.id = prog.m_while_condition->id;
    return QProg::make_loop_program(condition, piece.prog);
}

// Routes and translates code without control flow. Kraus operations cut it into batches, each with
// its own DAG; the mapping found by one batch is the start of the next, and Kraus operations are
// placed between them with their qubits renamed.
DynamicBlockResult Transpiler::transpile_segment(const QProg& prog, const std::unordered_map<int, int>& mapping,
                                                 const TranspileCallContext& context)
{
    if (tracks_frames(context))
        return with_frames(context, [&](const TranspileCallContext& c) { return transpile_segment(prog, mapping, c); });
    DynamicBlockResult result{QProg(), mapping};
    if (prog.m_operations.empty())
        return result;
    QProg batch;
    auto flush = [&]() {
        if (batch.m_operations.empty())
            return;
        DAGQCircuit dag;
        // The mapping is set before the gates are loaded, so the batch starts where the previous
        // one left its qubits.
        dag.set_mapping(complete_routing_mapping(result.mapping, context.edges));
        dag.from_qprog(batch, false);
        run_pipeline(dag, context);
        std::unordered_map<int, int> next;
        // Copies back just the logical qubits known before the batch, which leaves out the fillers
        // from complete_routing_mapping. A known qubit missing after routing is an error, as later
        // batches could not place it.
        for (const auto& entry : result.mapping) {
            auto found = dag.mapping().find(entry.first);
            if (found == dag.mapping().end())
                throw std::runtime_error("Transpiler.transpile: routing dropped a logical qubit mapping.");
            next[entry.first] = found->second;
        }
        result.mapping = std::move(next);
        const QProg piece = dag_to_program(dag, context);
        for (const QProgNode& node : piece.m_operations)
            result.prog << node;
        batch.clear();
    };
    for (const QProgNode& node : prog.flatten()) {
        if (const KarusOperation* kraus = std::get_if<KarusOperation>(&node)) {
            // Earlier gates must be routed and translated first: the renaming below needs their
            // final mapping, and the turn needs their final frames.
            flush();
            KarusOperation moved = *kraus;
            for (size_t& q : moved.qubits) {
                // The range test comes before the cast to int, which would alter a larger index. A
                // qubit without an entry keeps its number.
                auto found = q <= size_t(INT_MAX) ? result.mapping.find(int(q)) : result.mapping.end();
                if (found != result.mapping.end())
                    q = size_t(found->second);
            }
            // Frames are indexed by physical qubit, so this has to follow the renaming.
            if (context.frames)
                turn_into_frames(moved, *context.frames);
            result.prog << moved;
        } else if (std::holds_alternative<QProg>(node)) {
            throw std::runtime_error("Transpiler.transpile: nested dynamic circuits are not supported.");
        } else {
            batch << node;
        }
    }
    flush();
    return result;
}

// Runs the shared passes over one batch, with parameters built afresh from the context.
void Transpiler::run_pipeline(DAGQCircuit& dag, const TranspileCallContext& context)
{
    const TranspilationParameter param = make_parameter(context);
    for (TranspilationPass* pass : m_pipeline)
        pass->run(dag, param);
}

// Last step for a batch: the translation to basic gates, or the DAG's own gates when no basic
// gates are set. It does not change the mapping.
QProg Transpiler::dag_to_program(const DAGQCircuit& dag, const TranspileCallContext& context)
{
    if (context.basic_gates.empty())
        return dag.to_qprog();
    BasicTranslationPass translation("default", 1);
    std::vector<QGate> gates = dag.get_gates();
    std::unordered_set<GateType> source_types;
    size_t max_qubit = 0;
    size_t heavy = 0;
    for (QGate& g : gates) {
        BasicTranslationPass::normalize_controlled_gate(g);
        source_types.insert(g.gate_type());
        const std::vector<size_t> qs = g.qubits();
        for (size_t q : qs)
            max_qubit = std::max(max_qubit, q);
        if (qs.size() == 2)
            ++heavy;
    }
    QProg out;
    // With a compensation table, the translator works on the caller's frame table, which ties this
    // batch to the ones before and after. Calls through transpile_segment have that pointer set
    // here, because tracks_frames has already made them supply it.
    if (context.compensation_table && !context.compensation_table->empty())
        translation.translate_gates_with_compensation(gates, out, source_types, max_qubit, heavy,
                                                      context.optimization_level, context.basic_gates,
                                                      *context.compensation_table, true, context.resolved,
                                                      context.calibration, context.approximation_degree,
                                                      context.frames);
    else
        translation.translate_gates(gates, out, source_types, max_qubit, heavy, context.optimization_level,
                                    context.basic_gates, context.resolved, context.calibration,
                                    context.approximation_degree);
    return out;
}

QProg transpile_for_simulator(const QProg& prog)
{
    Transpiler transpiler;
    // The short form's passes run on the calling thread. Threads started for them wait for
    // the processors the simulator's OpenMP team still spins on after its last loop (1-3 ms
    // a run), and with no device to route to a routing trial inserts no swaps: more trials
    // gain nothing.
    ExecutionOptions options;
    options.threads = 1;
    // Without edges or basic gates a static program takes the optimising passes and skips the
    // translation step, so the result is not tied to a device's gate set.
    QProg out = transpiler.transpile(prog, {}, {}, 2, {}, "light_sabre", "default", options, 1.0);
    // The simulator must give the state the program gives, global phase included: the
    // phase the optimisation dropped goes back in as a one-qubit gate e^{i phase} I, which
    // the fusion that follows merges into a block.
    const std::complex<double> phase = std::polar(1.0, transpiler.global_phase());
    const std::vector<size_t> used = prog.qubits(); // the output may have lost every gate
    // Comparing the complex number instead of the angle makes whole turns count as no phase: 2 pi
    // gives a distance of about 2.4e-16 from 1, so no gate is added.
    if (used.empty() || std::abs(phase - 1.0) < 1e-15)
        return out;
    QProg with_phase;
    // A multiple of the identity commutes with all gates, so it can stand at the front and on
    // whichever qubit is at hand. The first program qubit is used because `out` may have none
    // left.
    with_phase << QGate(Eigen::MatrixXcd(phase * Eigen::Matrix2cd::Identity()), {used.front()});
    for (const QProgNode& node : out.operations())
        with_phase << node;
    return with_phase;
}

} // namespace Zorvath
