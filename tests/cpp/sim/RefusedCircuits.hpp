/*
 * Two tables meant to be crossed: one builds a faulty gate for a given state size, the other
 * places a given gate in a circuit of fixed size. The size stored with a road goes to the fault's
 * builder, and the gate that comes back goes to the road's builder. Both hold plain function
 * pointers, so their lambdas cannot capture, and the long circuits share a deterministic gate
 * sequence, so that every call builds the same circuit.
 */
#pragma once
// Circuits the CPU simulator refuses at one gate, on each road a circuit application takes:
// gate by gate on a small state (plain, nested, daggered, under circuit-wide controls), and
// on 18 qubits with more than 1000 gates, rewritten whole or split at gates the rewrite
// cannot take (a projector, a gate on 7 qubits), with the faulty gate inside a rewritten
// run or standing right after such a gate.
#include <string>
#include <vector>

#include "Core/QuantumCircuit/GateType.hpp"
#include "Core/QuantumCircuit/QCircuit.hpp"
#include "Core/QuantumCircuit/QGate.hpp"
#include "Core/QuantumCircuit/QGateFactory.hpp"

namespace zv_refused {

using namespace Zorvath;

struct Fault {
    std::string name;
    QGate (*gate)(size_t n); // n: qubits of the state
};

inline const std::vector<Fault>& faults()
{
    // The out-of-range entries scale with n: for n = 3 they name qubit 5, while the valid ones are
    // 0 to 2. The others use only qubits 0 and 1, which exist on every road, so range is not what
    // is wrong with them.
    static const std::vector<Fault> all = {
        {"TargetOutOfRange", [](size_t n) { return H(n + 2); }},
        {"ControlOutOfRange", [](size_t n) { return QGate(GateType::X, {0}, {n + 2}, {}); }},
        {"ControlIsTarget", [](size_t) { return QGate(GateType::X, {1}, {1}, {}); }},
        {"RepeatedTarget", [](size_t) { return QGate(GateType::CNOT, {1, 1}, {}, {}); }},
        {"NoTarget", [](size_t) { return QGate(GateType::H, {}, {}, {}); }},
        {"MissingAngle", [](size_t) { return QGate(GateType::RX, {0}, {}, {}); }},
        {"MatrixOfAnotherSize", [](size_t) { return QGate(GateType::H, {0, 1}, {}, {}); }},
        {"TypeWithoutMatrix", [](size_t) { return QGate(GateType::GATE_UNDEFINED, {0}, {}, {}); }},
    };
    return all;
}

inline QGate p0(size_t q) { return QGate(GateType::P0, {q}, std::vector<double>{}); }

// Gates the rewrite takes, on 18 qubits.
inline std::vector<QGate> filler(size_t count)
{
    std::vector<QGate> g;
    for (size_t i = 0; i < count; ++i) {
        // 7 and 18 share no factor, so 18 consecutive steps visit each qubit once: 0, 7, 14, 3 and
        // so on. The CNOT at i = 1 joins 7 and 12; the offset of 5 keeps its two qubits distinct.
        const size_t q = (i * 7) % 18;
        if (i % 3 == 0)
            g.push_back(H(q));
        else if (i % 3 == 1)
            g.push_back(CNOT(q, (q + 5) % 18));
        else
            g.push_back(RZ(q, 0.01 * double(i)));
    }
    return g;
}

// Takes the half-open range [from, to), so ranges 0 to 600 and 600 to 1100 join without losing or
// repeating a gate. The caller keeps `to` within gates.size(); nothing checks it.
inline QCircuit circuit_of(const std::vector<QGate>& gates, size_t from, size_t to)
{
    QCircuit c;
    for (size_t i = from; i < to; ++i)
        c << gates[i];
    return c;
}

struct Road {
    std::string name;
    // Must match the circuit built below, since the out-of-range faults are computed from it.
    size_t qubits;
    QCircuit (*circuit)(const QGate& fault);
};

inline const std::vector<Road>& roads()
{
    // The daggered roads put the fault first, because reversal moves it last: f, H(1), X(0) runs
    // as X(0), H(1), f.
    static const std::vector<Road> all = {
        {"GateByGate", 3, [](const QGate& f) { return QCircuit() << X(0) << H(1) << f << H(2); }},
        {"Nested", 3,
         [](const QGate& f) { return QCircuit() << X(0) << (QCircuit() << H(2) << (QCircuit() << H(1) << f)); }},
        {"Daggered", 3, [](const QGate& f) { return (QCircuit() << f << H(1) << X(0)).dagger(); }},
        {"CircuitControls", 4,
         [](const QGate& f) {
             QCircuit inner;
             inner << H(1) << f;
             // Qubit 3 is used by no gate inside, so the added control does not itself repeat a
             // qubit.
             inner.add_control({3});
             return QCircuit() << X(0) << H(3) << inner;
         }},
        {"Fused", 18,
         [](const QGate& f) {
             const std::vector<QGate> g = filler(1100);
             return circuit_of(g, 0, 1095) << f << circuit_of(g, 1095, 1100);
         }},
        {"FusedDaggered", 18,
         [](const QGate& f) { return (QCircuit() << f << circuit_of(filler(1100), 0, 1100)).dagger(); }},
        {"FusedNested", 18,
         [](const QGate& f) { return circuit_of(filler(1100), 0, 1100) << (QCircuit() << H(3) << f); }},
        {"SplitAtProjector", 18,
         [](const QGate& f) {
             const std::vector<QGate> g = filler(1100);
             // The fault follows 300 gates of the second run, with 200 more after it.
             return circuit_of(g, 0, 600) << p0(3) << circuit_of(g, 600, 900) << f << circuit_of(g, 900, 1100);
         }},
        {"AfterProjector", 18,
         [](const QGate& f) {
             const std::vector<QGate> g = filler(1100);
             return circuit_of(g, 0, 600) << p0(3) << f << circuit_of(g, 600, 1100);
         }},
        {"BetweenProjectors", 18,
         [](const QGate& f) {
             const std::vector<QGate> g = filler(1100);
             return circuit_of(g, 0, 600) << p0(3) << f << p0(4) << circuit_of(g, 600, 1100);
         }},
        {"AfterSevenQubitGate", 18,
         [](const QGate& f) {
             const std::vector<QGate> g = filler(1100);
             return circuit_of(g, 0, 600) << QGate(GateType::X, {0}, {1, 2, 3, 4, 5, 6}, {}) << f
                                          << circuit_of(g, 600, 1100);
         }},
    };
    return all;
}

} // namespace zv_refused
