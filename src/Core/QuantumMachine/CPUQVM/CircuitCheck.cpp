#include "Core/QuantumMachine/CPUQVM/CircuitCheck.hpp"

#include <algorithm>
#include <variant>

#include "Core/QuantumCircuit/GateType.hpp"
#include "Core/QuantumMachine/QuantumState.hpp"

namespace Zorvath {
namespace {

std::uint64_t bit(size_t q) { return std::uint64_t(1) << q; }

// Whether the gate's matrix has 4^k entries for its k targets, read off its type: the sizes
// process_gate checks once it has built the matrix.
bool matrix_fits(const QGate& g, size_t k)
{
    if (g.m_type == GateType::ORACLE)
        return k < 31 && g.m_matrix.rows() == g.m_matrix.cols() && g.m_matrix.rows() == (Eigen::Index(1) << k);
    const int v = static_cast<int>(g.m_type);
    if (v < 2 || v > 39 || v == 14) // types without a matrix
        return false;
    return size_t(gate_type_qubit_count(g.m_type)) == k &&
           g.m_parameters.size() >= size_t(gate_type_param_count(g.m_type));
}

// Whether process_gate takes the gate on `held` qubits (held <= 63) under the enclosing
// controls `outer` (a mask of qubits below held). `used` gathers the gate's own qubits below held.
// A skipped gate may name qubits the state lacks: they still count among the circuit's qubits,
// in `listed` below 64 and as `unlisted` from 64.
bool sound_gate(const QGate& g, std::uint64_t held, std::uint64_t outer, std::uint64_t& used, std::uint64_t& listed,
                bool& unlisted)
{
    if (is_non_unitary_type(g.m_type)) {
        const auto count = [&](size_t q) {
            if (q < held)
                used |= bit(q);
            else if (q < 64)
                listed |= bit(q);
            else
                unlisted = true;
        };
        for (size_t q : g.m_targets)
            count(q);
        for (size_t q : g.m_controls)
            count(q);
        return true;
    }
    const size_t k = g.m_targets.size();
    if (k == 0 || !matrix_fits(g, k))
        return false;
    std::uint64_t targets = 0, controls = 0;
    for (size_t t : g.m_targets) {
        if (t >= held || (targets & bit(t)))
            return false;
        targets |= bit(t);
    }
    for (size_t c : g.m_controls) {
        if (c >= held)
            return false;
        controls |= bit(c);
    }
    used |= targets | controls;
    return (targets & (controls | outer)) == 0;
}

// The same for every gate of a circuit, its circuit-wide controls included. Records are
// leading runs: the first record whose run covers an item holds every control that reaches
// it, and a nested circuit it covers must not use them (add_control refuses that). `listed`
// gathers the qubits the circuits' registers already list (a circuit made for n qubits lists
// them all); `unlisted` tells that one is 64 or above.
bool sound_circuit(const QCircuit& c, std::uint64_t held, std::uint64_t outer, std::uint64_t& used,
                   std::uint64_t& listed, bool& unlisted)
{
    for (size_t q : c.m_used_qubits.m_qubits) {
        unlisted |= q >= 64;
        listed |= q < 64 ? bit(q) : 0;
    }
    const std::vector<ControlRecord>& records = c.m_control_records;
    for (const ControlRecord& r : records)
        for (size_t q : r.controls) {
            if (q >= held)
                return false;
            used |= bit(q);
        }
    const std::vector<QCircuitNode>& items = c.items();
    size_t rec = 0;
    std::uint64_t recorded = 0; // the controls that reach item j
    for (size_t j = 0; j < items.size(); ++j) {
        if (j == 0 || (rec < records.size() && records[rec].item_count <= j)) {
            while (rec < records.size() && records[rec].item_count <= j)
                ++rec;
            recorded = 0;
            if (rec < records.size())
                for (size_t q : records[rec].controls)
                    recorded |= bit(q);
        }
        const std::uint64_t controls = outer | recorded;
        if (const QGate* g = std::get_if<QGate>(&items[j])) {
            if (!sound_gate(*g, held, controls, used, listed, unlisted))
                return false;
            continue;
        }
        std::uint64_t inner = 0;
        if (!sound_circuit(std::get<QCircuit>(items[j]), held, controls, inner, listed, unlisted) || (inner & recorded))
            return false;
        used |= inner;
    }
    return true;
}

// The walk of the executor without the state: every gate goes through process_gate's checks
// in the order the executor would apply it, and nothing is applied.
class GateCheckWalk final : public QProgProcessor {
public:
    GateCheckWalk(std::uint64_t held, bool dag, const std::vector<size_t>& controls) : held_(held)
    {
        dagger = dag;
        control_stack = controls;
        measure_at_end = false;
    }
    void process_gate(const QGate& gate) override
    {
        if (!is_non_unitary_type(gate.m_type))
            (void)prepare_cpu_gate(gate, control_stack, held_);
    }
    void process_karus(const KarusOperation&) override {}
    void process_measure(const QMeasure&) override {}

private:
    std::uint64_t held_;
};

// The enclosing controls as a mask, or false when one is not below held.
bool control_mask(const std::vector<size_t>& controls, std::uint64_t held, std::uint64_t& mask)
{
    mask = 0;
    for (size_t q : controls) {
        if (q >= held)
            return false;
        mask |= bit(q);
    }
    return true;
}

} // namespace

void refuse_unsound_gates(const std::vector<QGate>& gates, std::uint64_t held)
{
    std::uint64_t used = 0, listed = 0;
    bool unlisted = false;
    for (const QGate& g : gates)
        if (held > 63 || !sound_gate(g, held, 0, used, listed, unlisted))
            if (!is_non_unitary_type(g.m_type))
                (void)prepare_cpu_gate(g, {}, held);
}

void drop_repeated_controls(std::vector<QGate>& gates)
{
    for (QGate& g : gates) {
        std::vector<size_t>& c = g.m_controls;
        for (size_t i = 1; i < c.size(); ++i)
            if (std::find(c.begin(), c.begin() + std::ptrdiff_t(i), c[i]) != c.begin() + std::ptrdiff_t(i))
                c.erase(c.begin() + std::ptrdiff_t(i--));
    }
}

CircuitScan scan_circuit(const QCircuit& circuit, std::uint64_t held, const std::vector<size_t>& enclosing_controls)
{
    CircuitScan scan;
    std::uint64_t outer = 0, used = 0, listed = 0;
    bool unlisted = false;
    scan.sound = held <= 63 && control_mask(enclosing_controls, held, outer) &&
                 sound_circuit(circuit, held, outer, used, listed, unlisted);
    // qubits() lists the first record's controls, then the register refreshed with the qubits
    // of every gate, record and nested register: at most the distinct ones gathered here.
    if (scan.sound && !unlisted) {
        const size_t first = circuit.m_control_records.empty() ? 0 : circuit.m_control_records.front().controls.size();
        scan.qubits_at_most = first + size_t(__builtin_popcountll(used | listed));
    }
    return scan;
}

void refuse_before_applying(const QCircuit& circuit, const CircuitScan& scan, std::uint64_t held, bool dagger,
                            const std::vector<size_t>& enclosing_controls)
{
    if (!scan.sound)
        GateCheckWalk(held, dagger, enclosing_controls).process_circuit(circuit);
}

void refuse_before_applying(const std::vector<QProgNode>& ops, std::uint64_t held, bool dagger,
                            const std::vector<size_t>& enclosing_controls,
                            const std::function<bool(const QProgNode&)>& swept)
{
    std::uint64_t outer = 0, used = 0, listed = 0;
    bool unlisted = false;
    bool sound = held <= 63 && control_mask(enclosing_controls, held, outer);
    for (size_t i = 0; sound && i < ops.size(); ++i) {
        if (const QGate* g = std::get_if<QGate>(&ops[i])) {
            sound = sound_gate(*g, held, outer, used, listed, unlisted);
        } else if (const QCircuit* c = std::get_if<QCircuit>(&ops[i])) {
            sound = sound_circuit(*c, held, outer, used, listed, unlisted);
        } else {
            sound = false;
        }
    }
    if (sound)
        return;
    GateCheckWalk walk(held, dagger, enclosing_controls);
    for (const QProgNode& node : ops)
        if (!swept(node))
            walk.dispatch(node);
}

} // namespace Zorvath
