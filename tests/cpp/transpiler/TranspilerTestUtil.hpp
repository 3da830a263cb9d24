/*
 * Supplies what transpiler tests compare and what they feed in: dense unitaries of programs, width
 * statistics of gate lists, and random circuits. A program is flattened and stripped of
 * non-unitary operations before its gates are multiplied. The generators draw from an engine
 * passed by reference, so consecutive calls continue one stream and a circuit depends on the seed
 * and on everything drawn before it. Dense matrices have 2^n rows, which limits the helpers to
 * small n.
 */
#pragma once
// Dense references for transpiler tests: unitaries of gate lists and programs built from
// each gate's own matrix (controls embedded, dagger applied), qubit 0 least significant.
#include <random>
#include <variant>
#include <vector>

#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Core/QuantumCircuit/QProg.hpp"
#include "TestUtil.hpp"
#include "synth/SynthTestUtil.hpp"

namespace zv_tr_test {

using zv_synth_test::cd;
using zv_synth_test::embed;
using zv_synth_test::gates_unitary;
using zv_synth_test::kPi;
using zv_synth_test::phase_distance;

// Unitary of a program's gates (nested circuits/programs expanded; BARRIER and other
// non-unitary types skipped).
inline Eigen::MatrixXcd prog_unitary(const Zorvath::QProg& p, size_t n)
{
    std::vector<Zorvath::QGate> gates;
    // Filtering keeps the order of the remaining gates, which matters because their matrices do
    // not commute in general.
    for (const Zorvath::QGate& g : p.gate_operations(false))
        if (!Zorvath::is_non_unitary_type(g.gate_type()))
            gates.push_back(g);
    return gates_unitary(gates, n);
}

inline size_t max_gate_width(const std::vector<Zorvath::QGate>& gates)
{
    // An empty list gives 0.
    size_t w = 0;
    for (const auto& g : gates)
        w = std::max(w, g.qubits_num());
    return w;
}

// Counts gates of exactly this width, not of at least this width; each comparison adds 0 or 1.
inline size_t count_width(const std::vector<Zorvath::QGate>& gates, size_t width)
{
    size_t c = 0;
    for (const auto& g : gates)
        c += g.qubits_num() == width;
    return c;
}

// Random circuit on n qubits of one- and two-qubit gates (and, with wide, three-qubit ones).
inline std::vector<Zorvath::QGate> random_gates(size_t n, size_t count, std::mt19937_64& rng, bool wide = false)
{
    using namespace Zorvath;
    std::uniform_int_distribution<size_t> pick_q(0, n - 1);
    // Both ends are inclusive. Kinds 8 and 9 are the three-qubit gates, so without wide the draw
    // stops at 7 and those cases cannot be reached.
    std::uniform_int_distribution<int> pick_kind(0, wide ? 9 : 7);
    std::uniform_real_distribution<double> angle(-3.0, 3.0);
    std::vector<QGate> gates;
    // Draws k different qubits by rejecting repeats and keeps them in draw order, so targets and
    // controls fall in random order. n must be at least k, otherwise the loop does not end.
    auto distinct = [&](size_t k) {
        std::vector<size_t> qs;
        while (qs.size() < k) {
            const size_t q = pick_q(rng);
            if (std::find(qs.begin(), qs.end(), q) == qs.end())
                qs.push_back(q);
        }
        return qs;
    };
    for (size_t i = 0; i < count; ++i) {
        switch (pick_kind(rng)) {
        case 0:
            gates.push_back(H(pick_q(rng)));
            break;
        case 1:
            gates.push_back(RX(pick_q(rng), angle(rng)));
            break;
        case 2:
            gates.push_back(RZ(pick_q(rng), angle(rng)));
            break;
        case 3:
            gates.push_back(T(pick_q(rng)).dagger());
            break;
        case 4: {
            auto q = distinct(2);
            gates.push_back(CNOT(q[0], q[1]));
            break;
        }
        case 5: {
            auto q = distinct(2);
            gates.push_back(CZ(q[0], q[1]));
            break;
        }
        case 6: {
            auto q = distinct(2);
            gates.push_back(QGate(GateType::RZZ, {q[0], q[1]}, {angle(rng)}));
            break;
        }
        case 7: {
            auto q = distinct(2);
            gates.push_back(RY(q[0], angle(rng)).control(q[1]));
            break;
        }
        case 8: {
            auto q = distinct(3);
            gates.push_back(X(q[2]).control({q[0], q[1]}));
            break;
        }
        // Reached by kind 9 alone: a SWAP of q[0] and q[1] controlled by q[2].
        default: {
            auto q = distinct(3);
            gates.push_back(QGate(GateType::SWAP, {q[0], q[1]}, {q[2]}, {}));
            break;
        }
        }
    }
    return gates;
}


// Every unitary gate type (projectors excluded) with random targets, 0 to `max_controls`
// controls, random parameters and dagger flags; BARRIERs in between.
inline std::vector<Zorvath::QGate> all_type_gates(size_t n, size_t max_controls, std::mt19937_64& rng)
{
    using namespace Zorvath;
    std::uniform_real_distribution<double> angle(-3.0, 3.0);
    std::uniform_int_distribution<size_t> pick_controls(0, max_controls);
    std::vector<QGate> gates;
    // Walks the numeric values of the enum, so the bounds and the skipped 14 depend on the
    // numbering of GateType and must follow any change to it.
    for (int t = 4; t <= 39; ++t) {
        const GateType type = static_cast<GateType>(t);
        if (t == 14 || type == GateType::P00 || type == GateType::P11)
            continue;
        std::vector<size_t> qubits(n);
        for (size_t q = 0; q < n; ++q)
            qubits[q] = q;
        // Targets and controls are consecutive slices of one shuffled list, so they cannot
        // overlap. With width 2 and two controls, entries 0 and 1 become targets and entries 2 and
        // 3 controls.
        std::shuffle(qubits.begin(), qubits.end(), rng);
        // An oracle has no fixed qubit count, so it gets one to three qubits. n must be at least 3
        // for this and for the barriers below, since n - width is unsigned and would wrap.
        const size_t width = type == GateType::ORACLE ? 1 + size_t(rng() % 3) : size_t(gate_type_qubit_count(type));
        const size_t controls = std::min(pick_controls(rng), n - width);
        std::vector<size_t> targets(qubits.begin(), qubits.begin() + width);
        std::vector<size_t> ctrl(qubits.begin() + width, qubits.begin() + width + controls);
        QGate g;
        if (type == GateType::ORACLE) {
            g = QGate(zv_test::random_unitary(1 << width, rng), targets);
            // The matrix covers the targets alone; the controls are attached afterwards through
            // the member.
            g.m_controls = ctrl;
        } else {
            std::vector<double> params(size_t(gate_type_param_count(type)));
            for (double& a : params)
                a = angle(rng);
            g = QGate(type, targets, ctrl, params);
        }
        g.set_dagger(rng() % 2 == 0);
        gates.push_back(g);
        // Multiples of 9 in the range are 9, 18, 27 and 36, so at most four barriers are added.
        if (t % 9 == 0)
            gates.push_back(BARRIER({qubits[0], qubits[1], qubits[2]}));
    }
    return gates;
}

} // namespace zv_tr_test
