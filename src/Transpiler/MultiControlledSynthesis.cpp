// Placeholder by the transpiler core: the routing work replaces this file with the
// ancilla-borrowing constructions. These bodies are exact through the general
// multi-controlled decomposition.
#include "Transpiler/MultiControlledSynthesis.hpp"

#include <algorithm>

#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Transpiler/Decomposition/MultiControlledGateDecomposition.hpp"

namespace Zorvath {

namespace {
std::vector<QGate> controlled_list(QGate g, const std::vector<size_t>& controls)
{
    g.m_controls = controls;
    if (g.qubits_num() <= 2)
        return {g};
    return decompose_multi_controlled_gate(g);
}
} // namespace

std::vector<QGate> toffoli_sequence(size_t x0, size_t x1, size_t y)
{
    const QGate tdg_y = T(y).dagger();
    return {H(y),          CNOT(x1, y), tdg_y, CNOT(x0, y), T(y),          CNOT(x1, y),  tdg_y,      CNOT(x0, y),
            T(x1),         T(y),        H(y),  CNOT(x0, x1), T(x0),        T(x1).dagger(), CNOT(x0, x1)};
}

QCircuit decompose_c3x(const std::vector<size_t>& qubits)
{
    QGate g = X(qubits.at(3));
    QCircuit c;
    for (const QGate& h : controlled_list(g, {qubits.at(0), qubits.at(1), qubits.at(2)}))
        c << h;
    return c;
}

QCircuit decompose_mcx_vchain(int, const std::vector<size_t>& controls, const std::vector<size_t>&, size_t target)
{
    QCircuit c;
    for (const QGate& h : controlled_list(X(target), controls))
        c << h;
    return c;
}

std::vector<QGate> decompose_multi_controlled_rotation(const QGate& carrier, int n, const std::vector<size_t>& controls,
                                                       size_t target)
{
    if (n < 2)
        return {carrier};
    QGate g = gate_implementation().implement(carrier.gate_type(), {target}, {}, {carrier.parameters().at(0)});
    return controlled_list(g, controls);
}

std::vector<QGate> decompose_multi_controlled_phase(const QGate& carrier, const std::vector<size_t>& controls,
                                                    size_t target)
{
    QGate g = P(target, carrier.parameters().at(0));
    g.m_dagger = carrier.is_dagger();
    return controlled_list(g, controls);
}

std::vector<QGate> decompose_multi_controlled_x(const QGate& carrier, const std::vector<size_t>& controls,
                                                size_t target)
{
    if (controls.size() == 2) {
        std::vector<QGate> list = toffoli_sequence(controls[0], controls[1], target);
        if (carrier.is_dagger()) {
            for (QGate& g : list)
                g.toggle_dagger();
            std::reverse(list.begin(), list.end());
        }
        return list;
    }
    QGate g = X(target);
    g.m_dagger = carrier.is_dagger();
    return controlled_list(g, controls);
}

std::vector<QGate> decompose_multi_controlled_one_qubit(const QGate& carrier, const std::vector<size_t>& controls,
                                                        size_t target)
{
    QGate g = carrier;
    g.m_targets = {target};
    return controlled_list(g, controls);
}

} // namespace Zorvath
