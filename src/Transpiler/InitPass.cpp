/*
 * Replaces gates on three or more qubits by lists of smaller gates, along two separate routes. The
 * circuit route goes from operate through unroll_circuit and sends most gates to one general
 * decomposition; the DAG route goes from run through unroll_dag to unroll_gate, which picks a
 * construction per gate type. Both pass over barriers and gates of at most two qubits. The helpers
 * return lists in execution order that are appended one after another, and a construction that was
 * built without regard to the dagger flag is inverted at the end by dagger_epilogue.
 */
#include "Transpiler/InitPass.hpp"

#include <algorithm>
#include <map>

#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Transpiler/Decomposition/MultiControlledGateDecomposition.hpp"
#include "Transpiler/Decomposition/TwoQubitBasisDecomposer.hpp"
#include "Transpiler/MultiControlledSynthesis.hpp"

namespace Zorvath {

namespace {

constexpr double kPi = 3.141592653589793;

using GateList = std::vector<QGate>;

void append(GateList& out, const GateList& more) { out.insert(out.end(), more.begin(), more.end()); }

// The inverse of a list: every dagger flag inverted, order reversed.
void dagger_epilogue(const QGate& gate, GateList& list)
{
    // The inverse of A then B is B inverse then A inverse, so flipping the flags without the
    // reversal would be wrong for gates that do not commute.
    if (!gate.is_dagger())
        return;
    for (QGate& g : list)
        g.toggle_dagger();
    std::reverse(list.begin(), list.end());
}

std::vector<size_t> with(std::vector<size_t> controls, size_t extra)
{
    // The list was taken by value, so the caller's controls stay as they were and can be extended
    // again with another qubit.
    controls.push_back(extra);
    return controls;
}

QGate controlled(QGate g, const std::vector<size_t>& controls)
{
    // Overwrites the controls of the copy instead of adding to them; the list passed must
    // therefore be complete.
    g.m_controls = controls;
    return g;
}

// X on t controlled by `controls`.
GateList mcx(const std::vector<size_t>& controls, size_t t)
{
    return decompose_multi_controlled_x(controlled(X(t), controls), controls, t);
}

// Phase pi on t controlled by `controls` (a multi-controlled Z).
GateList mcz(const std::vector<size_t>& controls, size_t t)
{
    return decompose_multi_controlled_phase(controlled(P(t, kPi), controls), controls, t);
}

GateList mc_one_qubit(const QGate& g, const std::vector<size_t>& controls, size_t t)
{
    return decompose_multi_controlled_one_qubit(controlled(g, controls), controls, t);
}

GateList mc_rotation(const QGate& g, const std::vector<size_t>& controls, size_t t)
{
    return decompose_multi_controlled_rotation(controlled(g, controls), int(controls.size()), controls, t);
}

QCircuit qsd_on_sorted(const Eigen::MatrixXcd& matrix, const std::vector<size_t>& sorted)
{
    // The matrix must already be laid out for the ascending qubit list, as its basis states are
    // matched to qubits by that order. Callers sort first for this reason.
    QSDecomposition qsd = make_pass_qs_decomposition();
    return qsd.decompose(matrix, sorted, DecompositionMode::QSD, true);
}

// A flat one- and two-qubit gate list with every gate controlled by `controls`.
GateList control_each(const GateList& gates, const std::vector<size_t>& controls)
{
    // Controlling each gate of a sequence controls the whole: with all controls on, the gates run
    // as listed, and with one off, each of them acts as the identity.
    GateList out;
    for (const QGate& g : gates) {
        const std::vector<size_t> qs = g.qubits();
        if (qs.size() == 1) {
            const GateType t = g.gate_type();
            if (t == GateType::RX || t == GateType::RY || t == GateType::RZ)
                append(out, mc_rotation(g, controls, qs[0]));
            else
                append(out, mc_one_qubit(g, controls, qs[0]));
        } else if (g.gate_type() == GateType::CZ) {
            // A controlled phase of pi is symmetric in its qubits, so either one can serve as the
            // target.
            append(out, mcz(with(controls, qs[0]), qs[1]));
        } else {
            // Any remaining two-qubit gate is taken as a CNOT from qs[0] to qs[1]. The input list
            // must hold no other two-qubit type, or it would be silently rewritten as an X.
            append(out, mcx(with(controls, qs[0]), qs[1]));
        }
    }
    return out;
}

GateList unroll_oracle(const QGate& gate)
{
    const std::vector<size_t>& C = gate.m_controls;
    // Without separate controls the full matrix is synthesised directly. With controls, only the
    // target matrix is synthesised and the controls are added gate by gate, which keeps the matrix
    // at the size of the targets.
    if (C.empty()) {
        std::vector<size_t> sorted = gate.qubits();
        std::sort(sorted.begin(), sorted.end());
        return qsd_on_sorted(gate.matrix(true), sorted).gate_operations(false);
    }
    if (gate.m_targets.size() == 1)
        return decompose_multi_controlled_one_qubit(gate, C, gate.m_targets[0]);
    std::vector<size_t> sorted = gate.m_targets;
    std::sort(sorted.begin(), sorted.end());
    GateList list = control_each(qsd_on_sorted(gate.matrix_expanded(), sorted).gate_operations(false), C);
    dagger_epilogue(gate, list);
    return list;
}

GateList unroll_general(const QGate& gate)
{
    const std::vector<size_t>& C = gate.m_controls;
    if (gate.m_targets.size() == 1)
        return decompose_multi_controlled_one_qubit(gate, C, gate.m_targets[0]);
    // The two-qubit decomposer below serves exactly two targets; other counts go to the general
    // routine.
    if (gate.m_targets.size() != 2)
        return decompose_multi_controlled_gate(gate);
    // The decomposer reads the matrix over the targets in ascending order, so it is given
    // the ascending target list.
    std::vector<size_t> sorted = gate.m_targets;
    std::sort(sorted.begin(), sorted.end());
    const TwoQubitBasisDecomposer decomposer;
    const GateList flat = decomposer.decompose(gate.matrix_expanded(), sorted).gate_operations(false);
    GateList list;
    // Each two-qubit gate of the flat list becomes a multi-controlled Z whatever its type, so this
    // loop depends on the decomposer emitting CZ as its only entangling gate.
    for (const QGate& g : flat) {
        const std::vector<size_t> qs = g.qubits();
        if (qs.size() == 1)
            append(list, mc_one_qubit(g, C, qs[0]));
        else
            append(list, mcz(with(C, qs[0]), qs[1]));
    }
    dagger_epilogue(gate, list);
    return list;
}

} // namespace

GateList unroll_gate(const QGate& gate)
{
    const std::vector<size_t>& C = gate.m_controls;
    const std::vector<size_t>& tg = gate.m_targets;
    // The zeros only stand in for absent targets so that these reads stay in range; cases that
    // need more targets than two read them with at().
    const size_t t0 = tg.empty() ? 0 : tg[0];
    const size_t t1 = tg.size() > 1 ? tg[1] : 0;
    const double theta = gate.m_parameters.empty() ? 0.0 : gate.m_parameters[0];
    GateList list;
    // Cases that return leave the dagger flag to the helper they call or belong to a gate that is
    // its own inverse, such as CNOT or CZ. Cases that break fall through to dagger_epilogue, so a
    // new case must choose its exit with that in mind.
    switch (gate.gate_type()) {
    case GateType::X:
        return decompose_multi_controlled_x(gate, C, t0);
    case GateType::Z:
        return mcz(C, t0);
    case GateType::P:
        return decompose_multi_controlled_phase(gate, C, t0);
    case GateType::RX:
    case GateType::RY:
    case GateType::RZ:
        list = decompose_multi_controlled_rotation(gate, int(C.size()), C, t0);
        break;
    case GateType::CNOT:
        return mcx(with(C, t0), t1);
    case GateType::CZ:
        return mcz(with(C, t0), t1);
    case GateType::CU: {
        const std::vector<double>& p = gate.m_parameters;
        // The four parameters are read with at(), so a shorter list throws instead of reading past
        // its end. The first target turns into one more control of the U4 on the second.
        const QGate u4 = gate_implementation().implement(GateType::U4, {t1}, {}, {p.at(0), p.at(1), p.at(2), p.at(3)});
        list = mc_one_qubit(u4, with(C, t0), t1);
        break;
    }
    case GateType::CP:
        // The phase gate is built fresh from theta and carries no dagger flag; the epilogue
        // supplies the inverse.
        list = decompose_multi_controlled_phase(controlled(P(t1, theta), with(C, t0)), with(C, t0), t1);
        break;
    case GateType::RZZ:
    case GateType::RXX:
    case GateType::RYY:
    case GateType::RZX: {
        // The CNOT writes the parity of t0 and t1 onto t1, RZ turns by that parity, and the second
        // CNOT restores t1. For t0=0, t1=1 the parity is 1 and the phase is exp(i theta/2); for
        // 1,1 it is 0 and the phase is exp(-i theta/2). That is RZZ; the other types wrap it in a
        // change of basis.
        const GateList K = mcx(with(C, t0), t1);
        const GateList R = mc_rotation(RZ(t1, theta), C, t1);
        const GateType type = gate.gate_type();
        // H exchanges X and Z, and RX by pi/2 turns between Y and Z. RZX needs the change on t1
        // alone, since its factor on t0 is already Z.
        if (type == GateType::RXX) {
            append(list, mc_one_qubit(H(t0), C, t0));
            append(list, mc_one_qubit(H(t1), C, t1));
        } else if (type == GateType::RYY) {
            append(list, mc_rotation(RX(t0, kPi / 2), C, t0));
            append(list, mc_rotation(RX(t1, kPi / 2), C, t1));
        } else if (type == GateType::RZX) {
            append(list, mc_one_qubit(H(t1), C, t1));
        }
        append(list, K);
        append(list, R);
        append(list, K);
        // Undoes the basis change: H is its own inverse, while the RX angle has to change sign.
        if (type == GateType::RXX) {
            append(list, mc_one_qubit(H(t0), C, t0));
            append(list, mc_one_qubit(H(t1), C, t1));
        } else if (type == GateType::RYY) {
            append(list, mc_rotation(RX(t0, -kPi / 2), C, t0));
            append(list, mc_rotation(RX(t1, -kPi / 2), C, t1));
        } else if (type == GateType::RZX) {
            append(list, mc_one_qubit(H(t1), C, t1));
        }
        break;
    }
    case GateType::SWAP: {
        // Three alternating CNOTs exchange the values: (a, b) becomes (a, a^b), then (b, a^b),
        // then (b, a). The outer two are equal, so one list serves both.
        const GateList K = mcx(with(C, t0), t1);
        append(list, K);
        append(list, mcx(with(C, t1), t0));
        append(list, K);
        break;
    }
    case GateType::ORACLE:
        return unroll_oracle(gate);
    case GateType::TOFFOLI:
        if (C.empty())
            return toffoli_sequence(tg.at(0), tg.at(1), tg.at(2));
        // An X on the third target under every other qubit, as for a controlled CNOT: the
        // borrowed-ancilla constructions grow polynomially with the controls, where the root
        // ladders of decompose_multi_controlled_gate grow as 3^n.
        return mcx(with(with(C, tg.at(0)), tg.at(1)), tg.at(2));
    case GateType::BARRIER:
        return {gate};
    default:
        return unroll_general(gate);
    }
    dagger_epilogue(gate, list);
    return list;
}

DAGQCircuit InitPass::operate(const QCircuit& circuit, const TranspilationParameter&)
{
    DAGQCircuit dag;
    dag.from_circuit(unroll_circuit(circuit));
    return dag;
}

void InitPass::run(DAGQCircuit& dag, const TranspilationParameter&) { unroll_dag(dag); }

QCircuit unroll_circuit(const QCircuit& circuit)
{
    QCircuit result = circuit;
    result.clear();
    for (const QGate& gate : circuit.gate_operations(false)) {
        if (gate.qubits_num() <= 2 || gate.gate_type() == GateType::BARRIER) {
            result << gate;
            continue;
        }
        GateList replacement;
        if (gate.gate_type() == GateType::ORACLE) {
            // Here controls are treated as ordinary qubits: the matrix over all of them is
            // synthesised, also for a controlled oracle, unlike in unroll_oracle.
            std::vector<size_t> sorted = gate.qubits();
            std::sort(sorted.begin(), sorted.end());
            replacement = qsd_on_sorted(gate.matrix(true), sorted).gate_operations(false);
        } else if (gate.gate_type() == GateType::TOFFOLI && gate.m_controls.empty()) {
            replacement = toffoli_sequence(gate.m_targets.at(0), gate.m_targets.at(1), gate.m_targets.at(2));
        } else {
            replacement = decompose_multi_controlled_gate(gate);
        }
        for (const QGate& g : replacement)
            result << g;
    }
    return result;
}

void unroll_dag(DAGQCircuit& dag)
{
    // Replacements are collected first and applied after the loop, because inserting or removing
    // vertices while walking m_vertices would disturb the iteration.
    std::map<std::uint64_t, GateList> table;
    std::vector<std::uint64_t> replaced;
    for (const DAGVertex& v : dag.m_vertices) {
        if (v.gate.qubits_num() <= 2 || v.gate.gate_type() == GateType::BARRIER)
            continue;
        table[v.id] = unroll_gate(v.gate);
        replaced.push_back(v.id);
    }
    // The table is keyed by the id of the vertex being replaced, so insertion has to happen while
    // those vertices still exist. Renumbering must also wait until the removal, which still uses
    // the old ids.
    dag.insert(table);
    dag.remove_vertexs_need_build(replaced);
    dag.renumber();
    dag.build();
}

} // namespace Zorvath
