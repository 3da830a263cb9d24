#pragma once
// Gate samples and dense references for the basis-translation tests. Controlled one-qubit
// forms (types 40..54) have no matrix of their own: their reference is the uncontrolled
// gate with its control list.
#include <algorithm>
#include <random>
#include <unordered_set>
#include <vector>

#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Transpiler/BasicTranslationPass.hpp"
#include "Transpiler/EquivalenceRules.hpp"
#include "TranspilerTestUtil.hpp"

namespace zv_basis_test {

using namespace Zorvath;
using zv_tr_test::cd;
using zv_tr_test::embed;
using zv_tr_test::gates_unitary;
using zv_tr_test::kPi;
using zv_tr_test::phase_distance;

inline int type_number(GateType t) { return static_cast<int>(t); }

// Uncontrolled type of a controlled form 40..54.
inline GateType base_of_controlled(GateType t)
{
    static const int kBase[] = {6, 8, 9, 10, 11, 12, 13, 14, 16, 17, 18, 19, 20, 21, 22};
    return static_cast<GateType>(kBase[type_number(t) - 40]);
}

inline bool is_controlled_form(GateType t) { return type_number(t) >= 40 && type_number(t) <= 54; }

// A gate of `type` on `qubits` (control first for controlled forms) with `params`, and the
// gate whose matrix(true) is its reference.
struct SampleGate {
    QGate gate;
    QGate reference;
};

inline SampleGate sample_gate(GateType type, const std::vector<size_t>& qubits, const std::vector<double>& params,
                              std::mt19937_64& rng)
{
    if (type == GateType::ORACLE) {
        QGate g(zv_test::random_unitary(4, rng), qubits);
        return {g, g};
    }
    if (is_controlled_form(type)) {
        const GateType base = base_of_controlled(type);
        std::vector<double> p(params.begin(), params.begin() + std::max(0, gate_type_param_count(base)));
        QGate ref = gate_implementation().implement(base, {qubits[1]}, {qubits[0]}, p);
        QGate g = ref;
        g.m_type = type;
        return {g, ref};
    }
    const int pc = std::max(0, gate_type_param_count(type));
    std::vector<double> p(params.begin(), params.begin() + pc);
    const int qc = gate_type_qubit_count(type);
    std::vector<size_t> q(qubits.begin(), qubits.begin() + (qc == 1 ? 1 : 2));
    QGate g = gate_implementation().implement(type, q, {}, p);
    return {g, g};
}

// Unitary of the gates on n qubits, skipping BARRIER, Measure, ECHO and IDLE.
inline Eigen::MatrixXcd unitary_of(const std::vector<QGate>& gates, size_t n)
{
    std::vector<QGate> unitary_gates;
    for (const QGate& g : gates)
        if (type_number(g.m_type) < 55)
            unitary_gates.push_back(g);
    return gates_unitary(unitary_gates, n);
}

// Gates of a program in order; measurements become Measure-type gates.
inline std::vector<QGate> program_gates(const QProg& p)
{
    std::vector<QGate> out;
    for (const QProgNode& node : p.m_operations) {
        if (const QGate* g = std::get_if<QGate>(&node))
            out.push_back(*g);
        else if (const QMeasure* m = std::get_if<QMeasure>(&node))
            out.push_back(QGate(GateType::Measure, {m->qubit()}, {double(m->cbit().index)}));
        else
            ADD_FAILURE() << "unexpected node";
    }
    return out;
}

// Random gates of every kind that has a rule (one-qubit, controlled one-qubit, two-qubit,
// two-qubit oracles), some daggered, with barriers and measurements mixed in when asked.
inline std::vector<QGate> random_translatable_gates(size_t n, size_t count, std::mt19937_64& rng,
                                                    bool non_gates = false)
{
    static const GateType kOne[] = {GateType::I,  GateType::X,  GateType::Y,    GateType::Z,  GateType::X1,
                                    GateType::Y1, GateType::Z1, GateType::H,    GateType::T,  GateType::S,
                                    GateType::P,  GateType::RX, GateType::RY,   GateType::RZ, GateType::RPHI,
                                    GateType::U1, GateType::U2, GateType::U3,   GateType::U4};
    static const GateType kTwo[] = {GateType::CNOT, GateType::CZ,    GateType::CU,      GateType::CP,
                                    GateType::MS,   GateType::RYY,   GateType::RXX,     GateType::RZZ,
                                    GateType::RZX,  GateType::ISWAP, GateType::SQISWAP, GateType::SWAP,
                                    GateType::ORACLE};
    // Controlled forms reached through a control list (14 has no gate of its own).
    static const GateType kControllable[] = {GateType::X,  GateType::Y,  GateType::Z,  GateType::X1, GateType::Y1,
                                             GateType::Z1, GateType::H,  GateType::T,  GateType::S,  GateType::P,
                                             GateType::RX, GateType::RY, GateType::RZ, GateType::RPHI,
                                             GateType::U1, GateType::U2, GateType::U3, GateType::U4};
    std::uniform_int_distribution<int> kind(0, non_gates ? 10 : 8);
    std::uniform_int_distribution<size_t> pick_q(0, n - 1);
    std::uniform_real_distribution<double> angle(-7.0, 7.0);
    std::vector<QGate> gates;
    while (gates.size() < count) {
        const size_t a = pick_q(rng);
        size_t b = pick_q(rng);
        while (b == a)
            b = pick_q(rng);
        const std::vector<double> p = {angle(rng), angle(rng), angle(rng), angle(rng)};
        QGate g;
        const int k = kind(rng);
        if (k <= 3) {
            g = sample_gate(kOne[rng() % std::size(kOne)], {a}, p, rng).gate;
        } else if (k <= 5) {
            g = sample_gate(kTwo[rng() % std::size(kTwo)], {a, b}, p, rng).gate;
        } else if (k <= 8) {
            const GateType t = kControllable[rng() % std::size(kControllable)];
            g = sample_gate(t, {b}, p, rng).gate;
            g.set_control({a});
        } else if (k == 9) {
            g = BARRIER({a, b});
        } else {
            g = QGate(GateType::Measure, {a}, {double(rng() % 4)});
        }
        if (type_number(g.m_type) < 55 && rng() % 4 == 0)
            g.toggle_dagger();
        gates.push_back(g);
    }
    return gates;
}

// The driver's preparation: normalised copies, their types, the highest qubit and the number
// of gates of type 28 or above.
struct PreparedGates {
    std::vector<QGate> gates;
    std::unordered_set<GateType> sources;
    size_t max_qubit = 0;
    size_t heavy = 0;
};

inline PreparedGates prepare(const std::vector<QGate>& input)
{
    PreparedGates p;
    p.gates = input;
    for (QGate& g : p.gates) {
        BasicTranslationPass::normalize_controlled_gate(g);
        p.sources.insert(g.m_type);
        for (size_t q : g.qubits())
            p.max_qubit = std::max(p.max_qubit, q);
        if (type_number(g.m_type) >= 28)
            ++p.heavy;
    }
    return p;
}

} // namespace zv_basis_test
