#include "Variational/AdjointDifferentiation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <variant>
#include <vector>

#include <omp.h>

#include "Core/Platform/KernelThreads.hpp"
#include "Core/Platform/MemoryCheck.hpp"
#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.hpp"
#include "Variational/Expectation.hpp"

namespace Zorvath {

using VQCParamSystem::ParamExpression;

namespace {

// From this many qubits the forward pass is a full run (with its rewrite-and-fuse pre-pass).
constexpr size_t kForwardRunQubits = 16;

// Axis Pauli of a rotation type (16-18 and the controlled forms 48-50), or GATE_UNDEFINED.
GateType rotation_axis(GateType t)
{
    switch (static_cast<std::int32_t>(t)) {
    case 16:
    case 48: return GateType::X;
    case 17:
    case 49: return GateType::Y;
    case 18:
    case 50: return GateType::Z;
    default: return GateType::GATE_UNDEFINED;
    }
}

GateType rotation_of_axis(GateType axis)
{
    return axis == GateType::X ? GateType::RX : axis == GateType::Y ? GateType::RY : GateType::RZ;
}

QGate pauli_gate(GateType axis, size_t q) { return axis == GateType::X ? X(q) : axis == GateType::Y ? Y(q) : Z(q); }

} // namespace

std::vector<DerivativeTerm> gate_derivative_terms(const VariationalQuantumGate& gate)
{
    if (!gate.is_variational())
        return {};
    const GateType axis = rotation_axis(gate.gate_type());
    if (axis == GateType::GATE_UNDEFINED)
        throw std::runtime_error(std::string(AdjointMessages::kNoGradient) + gate_type_name(gate.gate_type()));
    const QGate& g = gate.gate();
    if (g.m_type != rotation_of_axis(axis) || g.m_targets.size() != 1 || gate.params().size() != 1)
        throw std::runtime_error(AdjointMessages::kRotationMismatch);

    // The gate itself keeps its controls and dagger flag; the projector onto its controls
    // and the axis Pauli follow it.
    DerivativeTerm term;
    term.coefficient = {0.0, g.m_dagger ? 0.5 : -0.5};
    term.templ.append(gate);
    for (size_t c : g.m_controls)
        term.templ.append(QGate(GateType::P1, {c}, {}));
    term.templ.append(pauli_gate(axis, g.m_targets[0]));
    return {term};
}

std::vector<DerivativeTerm> cartesian_product(const std::vector<std::vector<DerivativeTerm>>& lists)
{
    if (lists.empty())
        return {};
    std::vector<DerivativeTerm> acc;
    acc.push_back(DerivativeTerm{});
    for (const auto& list : lists) {
        std::vector<DerivativeTerm> next;
        next.reserve(acc.size() * list.size());
        for (const auto& head : acc) // earlier lists vary slowest
            for (const auto& t : list) {
                DerivativeTerm combined = head;
                combined.coefficient *= t.coefficient;
                combined.templ.append(t.templ);
                next.push_back(std::move(combined));
            }
        acc = std::move(next);
    }
    return acc;
}

std::vector<DerivativeTerm> segment_derivative_terms(const MarlekTemplate& segment)
{
    if (!segment.has_variational_gates())
        return {};
    std::vector<std::vector<DerivativeTerm>> lists;
    bool in_fixed_run = false;
    for (const auto& g : segment.gates()) {
        if (g.is_variational()) {
            lists.push_back(gate_derivative_terms(g));
            in_fixed_run = false;
            continue;
        }
        if (!in_fixed_run) {
            lists.push_back({DerivativeTerm{}});
            in_fixed_run = true;
        }
        lists.back().front().templ.append(g);
    }
    return cartesian_product(lists);
}

void AdjointDiffDriver::prepare()
{
    m_segments.clear();
    MarlekTemplate working;
    for (const auto& g : m_template->gates()) {
        working.append(g);
        if (!g.is_variational())
            continue;
        DiffSegment seg;
        seg.expression = std::get<ParamExpression>(g.params().front());
        seg.templ = working;
        m_segments.push_back(std::move(seg));
        working = MarlekTemplate();
    }
    if (!m_segments.empty())
        m_segments.back().templ.append(working);
}

namespace {

// State vectors alive at once in compute(): psi, phi, and both simulators' stored and
// current states.
constexpr std::uint64_t kPeakStateVectors = 6;

// The term's factor after its leading gate: projectors P1 and one Pauli letter per qubit.
void term_operator(const DerivativeTerm& term, PauliMasks& m, std::uint64_t& control_mask)
{
    m = PauliMasks{};
    control_mask = 0;
    const auto& gates = term.templ.gates();
    for (size_t k = 1; k < gates.size(); ++k) {
        const QGate& g = gates[k].gate();
        if (gates[k].is_variational() || g.m_targets.size() != 1 || !g.m_controls.empty() || g.m_targets[0] >= 64)
            throw std::logic_error(AdjointMessages::kBadTermGate);
        const std::uint64_t bit = std::uint64_t(1) << g.m_targets[0];
        if ((m.flip | m.phase | control_mask) & bit)
            throw std::logic_error(AdjointMessages::kBadTermGate);
        switch (g.m_type) {
        case GateType::P1: control_mask |= bit; break;
        case GateType::X: m.flip |= bit; break;
        case GateType::Y:
            m.flip |= bit;
            m.phase |= bit;
            ++m.n_y;
            break;
        case GateType::Z: m.phase |= bit; break;
        default: throw std::logic_error(AdjointMessages::kBadTermGate);
        }
    }
}

// Items of the smallest chunk of a sum: small enough for every thread of a team of 8 to take
// two on 14 qubits (8,192 pairs).
constexpr std::int64_t kSumChunk = 512;

// Sums body(begin, end, acc) over [0, items) into acc[0..1]: the items go in chunks of a
// size fixed by their count, shared among `team` threads (for_chunks), and the chunks'
// sums are added in order, so the result is the same under every thread count.
template <class Body>
void chunked_sums(std::int64_t items, int team, double (&acc)[2], const Body& body)
{
    const std::int64_t chunk = std::max<std::int64_t>(kSumChunk, items / 64);
    const std::int64_t chunks = (items + chunk - 1) / chunk;
    std::vector<double> sums(size_t(2 * std::max<std::int64_t>(chunks, 1)), 0.0);
    for_chunks(
        std::uint64_t(chunks), chunks > 1 ? team : 1,
        [&](std::uint64_t first, std::uint64_t last, int) {
            for (std::int64_t c = std::int64_t(first); c < std::int64_t(last); ++c) {
                double part[2] = {0.0, 0.0};
                body(c * chunk, std::min(items, (c + 1) * chunk), part);
                sums[size_t(2 * c)] = part[0];
                sums[size_t(2 * c + 1)] = part[1];
            }
        },
        1);
    acc[0] = acc[1] = 0.0;
    for (std::int64_t c = 0; c < chunks; ++c) {
        acc[0] += sums[size_t(2 * c)];
        acc[1] += sums[size_t(2 * c + 1)];
    }
}

// Re(sum of conj(psi[y]) phi[y]) with the Pauli-sum thread rule.
double real_inner_product(const Amplitudes& psi, const Amplitudes& phi)
{
    const std::int64_t n = static_cast<std::int64_t>(psi.size());
    const int team = static_cast<int>(pauli_thread_count(psi.size()));
    double acc[2];
    chunked_sums(n, team, acc, [&](std::int64_t begin, std::int64_t end, double(&part)[2]) {
        double e = 0.0;
        for (std::int64_t y = begin; y < end; ++y)
            e += psi[y].real() * phi[y].real() + psi[y].imag() * phi[y].imag();
        part[0] = e;
    });
    return acc[0];
}

// One pass over the amplitude pairs (y0, y0 | 2^t) whose control bits are all 1: adds
// conj(phi) . (G psi) into (re, im), then applies c I - i s G to psi and to phi. Plain
// real arithmetic (no complex-multiply library calls), one loop per axis. A pair costs
// about four times a gate's (two vectors, the gate and the inner product; measured: a team
// of 4 pays from 2,048 pairs), so while every processor is free it takes the gate kernels'
// thread rule for four times the pairs (rotation_sweep_threads).
template <char Axis>
void rotation_sweep(Amplitudes& psi, Amplitudes& phi, unsigned t, std::uint64_t controls, double c, double s,
                    double& re_out, double& im_out)
{
    const std::uint64_t bit = std::uint64_t(1) << t;
    const std::int64_t pairs = static_cast<std::int64_t>(psi.size() / 2);
    const int team = rotation_sweep_threads(std::uint64_t(pairs));
    double* pa = reinterpret_cast<double*>(psi.data());
    double* pb = reinterpret_cast<double*>(phi.data());
    double acc[2];
    // The factors are copied into locals of the loop: the stores through the amplitude
    // pointers could alias the closure's copies (the closure's address reaches the team), and
    // those would be read again from memory after every store.
    chunked_sums(pairs, team, acc, [pa, pb, t, bit, controls, c_in = c, s_in = s](std::int64_t begin, std::int64_t end, double(&part)[2]) {
    const double c = c_in, s = s_in;
    double re = 0.0, im = 0.0;
    for (std::int64_t i = begin; i < end; ++i) {
        const std::uint64_t y0 = pauli_pair_index(std::uint64_t(i), t);
        if ((y0 & controls) != controls)
            continue;
        const std::uint64_t y1 = y0 | bit;
        double* a0 = pa + 2 * y0;
        double* a1 = pa + 2 * y1;
        double* b0 = pb + 2 * y0;
        double* b1 = pb + 2 * y1;
        const double a0r = a0[0], a0i = a0[1], a1r = a1[0], a1i = a1[1];
        const double b0r = b0[0], b0i = b0[1], b1r = b1[0], b1i = b1[1];
        // conj(b) x = (br xr + bi xi) + i (br xi - bi xr)
        if constexpr (Axis == 'X') { // G psi = (a1, a0)
            re += b0r * a1r + b0i * a1i + b1r * a0r + b1i * a0i;
            im += b0r * a1i - b0i * a1r + b1r * a0i - b1i * a0r;
            a0[0] = c * a0r + s * a1i;
            a0[1] = c * a0i - s * a1r;
            a1[0] = c * a1r + s * a0i;
            a1[1] = c * a1i - s * a0r;
            b0[0] = c * b0r + s * b1i;
            b0[1] = c * b0i - s * b1r;
            b1[0] = c * b1r + s * b0i;
            b1[1] = c * b1i - s * b0r;
        } else if constexpr (Axis == 'Y') { // G psi = (-i a1, i a0)
            re += b0r * a1i - b0i * a1r - b1r * a0i + b1i * a0r;
            im += -(b0r * a1r + b0i * a1i) + b1r * a0r + b1i * a0i;
            a0[0] = c * a0r - s * a1r;
            a0[1] = c * a0i - s * a1i;
            a1[0] = s * a0r + c * a1r;
            a1[1] = s * a0i + c * a1i;
            b0[0] = c * b0r - s * b1r;
            b0[1] = c * b0i - s * b1i;
            b1[0] = s * b0r + c * b1r;
            b1[1] = s * b0i + c * b1i;
        } else { // G psi = (a0, -a1)
            re += b0r * a0r + b0i * a0i - b1r * a1r - b1i * a1i;
            im += b0r * a0i - b0i * a0r - b1r * a1i + b1i * a1r;
            a0[0] = c * a0r + s * a0i;
            a0[1] = c * a0i - s * a0r;
            a1[0] = c * a1r - s * a1i;
            a1[1] = c * a1i + s * a1r;
            b0[0] = c * b0r + s * b0i;
            b0[1] = c * b0i - s * b0r;
            b1[0] = c * b1r - s * b1i;
            b1[1] = c * b1i + s * b1r;
        }
    }
    part[0] = re;
    part[1] = im;
    });
    re_out = acc[0];
    im_out = acc[1];
}

// A rotation's own term (c : V, P1 on V's controls, axis Pauli on V's target) is
// evaluated together with undoing V on both states: one pass over the amplitude pairs of
// the target inside the controls' subspace computes z = <phi|P1(C) G_t|psi> and applies V's
// inverse to psi and phi. Returns false (touching nothing) for any other term shape.
bool fused_rotation_step(const QGate& v, const PauliMasks& masks, std::uint64_t control_mask, Amplitudes& psi,
                         Amplitudes& phi, std::complex<double>& z)
{
    if (v.m_targets.size() != 1 || v.m_targets[0] >= 63 || v.m_parameters.size() != 1)
        return false;
    const unsigned t = static_cast<unsigned>(v.m_targets[0]);
    const std::uint64_t bit = std::uint64_t(1) << t;
    std::uint64_t controls = 0;
    for (size_t c : v.m_controls)
        controls |= c < 64 ? std::uint64_t(1) << c : 0;
    if (controls != control_mask || masks.flip != (masks.flip & bit) || masks.phase != (masks.phase & bit) ||
        (masks.flip | masks.phase) != bit || psi.size() != phi.size() || psi.size() < 2 * bit)
        return false;
    const bool is_x = masks.flip && !masks.phase, is_y = masks.flip && masks.phase;
    const bool is_z = !masks.flip && masks.phase;
    const GateType axis_type = is_x ? GateType::RX : is_y ? GateType::RY : GateType::RZ;
    if (v.m_type != axis_type || !(is_x || is_y || is_z))
        return false;

    // V^dagger = R(-theta) for a plain gate, R(theta) for a daggered one:
    // R(a) = cos(a/2) I - i sin(a/2) G.
    const double a = v.m_dagger ? v.m_parameters[0] : -v.m_parameters[0];
    double re = 0.0, im = 0.0;
    if (is_x)
        rotation_sweep<'X'>(psi, phi, t, controls, std::cos(a / 2), std::sin(a / 2), re, im);
    else if (is_y)
        rotation_sweep<'Y'>(psi, phi, t, controls, std::cos(a / 2), std::sin(a / 2), re, im);
    else
        rotation_sweep<'Z'>(psi, phi, t, controls, std::cos(a / 2), std::sin(a / 2), re, im);
    z = std::complex<double>(re, im);
    return true;
}

} // namespace

int rotation_sweep_threads(std::uint64_t pairs)
{
    // While other programs take some of the processors, a thread that waits for one holds up
    // the whole step: the team comes from twice the pairs, as for two gates.
    const int team = kernel_threads(4 * pairs);
    return team > 1 && !kernel_even_shares(team) ? kernel_threads(2 * pairs) : team;
}

void AdjointDiffDriver::compute(const Hamiltonian& observable, bool with_expectation)
{
    compute(observable.pauli_operator(), with_expectation);
}

void AdjointDiffDriver::compute(const PauliOperator& observable, bool with_expectation)
{
    // Forward run. The state is widened to every qubit the observable names: qubits the
    // circuit never touches stay |0>.
    QCircuit full;
    m_template->to_circuit(full, false);
    // At the peak six vectors of the full width are held: psi and phi, and the stored and
    // current states of both simulators. Refuse before the first of them is allocated.
    size_t width = std::max<size_t>(1, observable.qubit_count());
    for (size_t q : full.qubits())
        width = std::max(width, q == SIZE_MAX ? q : q + 1);
    require_memory(saturating_bytes(kPeakStateVectors, power_of_two_bytes(width, sizeof(std::complex<double>))),
                   [&] {
                       return "get_gradients : the adjoint method's " + std::to_string(kPeakStateVectors) +
                              " state vectors of " + std::to_string(width) + " qubits";
                   });
    CPUQVM<double> a, b;
    Amplitudes psi;
    if (!full.gate_operations().empty()) {
        const QProg forward(full);
        const size_t n = forward.qubits_num();
        if (n >= kForwardRunQubits) {
            // A run rewrites and fuses a large circuit first.
            a.run(forward, 1, NoiseModel());
            psi = std::move(a.get_result().final_state);
        } else {
            // A small circuit is applied gate by gate: rewriting it would cost more.
            a.get_qstate().init_state(n, {}, false);
            psi = std::move(a.apply_circuit(full));
        }
    }
    cover_qubits(psi, observable.qubit_count());
    a.init_state(psi, true);

    Amplitudes phi;
    apply_pauli_operator(psi, observable, phi);
    if (with_expectation)
        m_parameter->add_expectation(real_inner_product(psi, phi));
    b.init_state(phi, false);
    Amplitudes().swap(psi);
    Amplitudes().swap(phi);

    // Backward sweep, gate by gate: at each variational gate V, A holds the state right
    // after V and B the observable's vector pulled back to the same point, so the term
    // (c : V, K) of dV/de contributes c <phi|K|psi> -- the segment's derivative terms
    // evaluated without re-applying the segment (equal, since the segment's trailing fixed
    // gates are undone on both sides). Inverses of consecutive fixed gates are applied to
    // both simulators as one circuit.
    QCircuit pending;
    bool has_pending = false;
    auto flush = [&]() {
        if (!has_pending)
            return;
        a.apply_circuit(pending);
        b.apply_circuit(pending);
        pending.clear();
        has_pending = false;
    };
    for (size_t i = m_segments.size(); i-- > 0;) {
        DiffSegment& seg = m_segments[i];
        const auto& gates = seg.templ.gates();
        for (size_t j = gates.size(); j-- > 0;) {
            VariationalQuantumGate gate = gates[j];
            if (gate.is_variational()) {
                // A rotation has the single term (c : V, K), evaluated while V is undone.
                const std::vector<DerivativeTerm> terms = gate_derivative_terms(gate);
                if (terms.size() != 1)
                    throw std::logic_error(AdjointMessages::kBadTermGate);
                flush();
                PauliMasks masks;
                std::uint64_t controls = 0;
                term_operator(terms.front(), masks, controls);
                std::complex<double> z;
                if (!fused_rotation_step(gate.evaluate(), masks, controls, a.get_state(), b.get_state(), z))
                    throw std::logic_error(AdjointMessages::kBadTermGate);
                const std::complex<double> c = terms.front().coefficient;
                seg.expression.calculate_expression_val();
                seg.expression.calculate_gradient_val(2.0 * (c.real() * z.real() - c.imag() * z.imag()));
                if (i == 0)
                    return; // nothing before the first variational gate has a gradient
                continue;
            }
            pending << gate.evaluate().toggle_dagger();
            has_pending = true;
        }
    }
}

} // namespace Zorvath
