#include "Core/QuantumMachine/QuantumState.hpp"
#include "Core/Platform/OrderedSum.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include "Core/Platform/CheckedAccess.hpp"
#include "Core/Platform/ErrorLog.hpp"
#include "Core/Platform/ForkHandlers.hpp"
#include "Core/Platform/KernelThreads.hpp"
#include "Core/Platform/MemoryCheck.hpp"
#include "Core/QuantumCircuit/GateUnitaryMatrix.hpp"
#include "Core/QuantumMachine/GateQubits.hpp"
#include "Core/QuantumMachine/OutcomeSampling.hpp"
#include "Core/QuantumMachine/RandomEngine.hpp"
#include "Core/QuantumMachine/StateWeights.hpp"
#include "Core/QuantumMachine/WeightedChoice.hpp"

namespace Zorvath {
namespace {

constexpr const char* kProcessGate = "Zorvath::QuantumState<class Zorvath::QStateCPU<double> >::process_gate";
constexpr const char* kInitState = "Zorvath::QuantumState<class Zorvath::QStateCPU<double> >::init_state";

std::vector<std::complex<double>> scaled(std::vector<std::complex<double>> m, double factor)
{
    for (auto& x : m)
        x *= factor;
    return m;
}


// Sum of K^dagger K over the flat d x d operators is the identity within 1e-10.
bool trace_preserving(const std::vector<std::vector<std::complex<double>>>& ops, size_t d)
{
    for (size_t r = 0; r < d; ++r)
        for (size_t c = 0; c < d; ++c) {
            std::complex<double> sum = 0.0;
            for (const auto& k : ops)
                for (size_t i = 0; i < d; ++i)
                    sum += std::conj(k[i * d + r]) * k[i * d + c];
            if (std::abs(sum - (r == c ? 1.0 : 0.0)) > 1e-10)
                return false;
        }
    return true;
}

} // namespace

template <>
void QuantumState<QStateCPU<double>>::init_state(const std::vector<std::complex<double>>& state, bool check)
{
    if (state.empty()) {
        qstate.init_state(qstate.qubit_count, state, true);
        return;
    }
    const size_t size = state.size();
    if (size == 1)
        ZV_LOG_THROW_AT("QuantumState.cpp", 268, kInitState, "init_state: state size " + std::to_string(size) +
                                     " is too small (expect at least 2 amplitudes)");
    if ((size & (size - 1)) != 0)
        ZV_LOG_THROW_AT("QuantumState.cpp", 274, kInitState, "init_state: state size " + std::to_string(size) + " is not a power of 2 (expect 2^n)");
    std::uint64_t n = 0;
    while ((size_t(1) << n) < size)
        ++n;
    if (check) {
        // The squared magnitude directly; hypot (about 20 times slower) only where squaring
        // could overflow, so a huge but finite amplitude still reads as finite.
        double sum = 0.0;
        for (const auto& a : state) {
            double square = a.real() * a.real() + a.imag() * a.imag();
            if (!(square <= 1e300)) {
                const double mod = std::hypot(a.real(), a.imag());
                if (!std::isfinite(mod))
                    ZV_LOG_THROW_AT("QuantumState.cpp", 281, kInitState, "init_state: state contains NaN or Inf");
                square = mod * mod;
            }
            sum += square;
        }
        if (std::abs(1.0 - sum) > 1e-10) {
            std::ostringstream ss;
            ss << "init_state: state is not normalized (norm = " << sum << ")";
            ZV_LOG_THROW_AT("QuantumState.cpp", 289, kInitState, ss.str());
        }
    }
    qstate.init_state(n, state, check);
}

CpuGate prepare_cpu_gate(const QGate& gate, const std::vector<size_t>& enclosing_controls, std::uint64_t held)
{
    CpuGate g{gate_qubits(gate, enclosing_controls), {}};
    if (g.qubits.repeated)
        ZV_LOG_THROW_AT("QuantumState.cpp", 38, kProcessGate, "Repeated qubit positions found.");

    g.matrix = backend_gate_matrix(gate);
    if (g.qubits.targets.empty())
        ZV_LOG_THROW_AT("QuantumState.cpp", 43, kProcessGate, "gate.qubits_num() == 0.");

    for (size_t t : g.qubits.sorted_targets)
        check_qubit_in_range(t, held, kProcessGate, "process_gate");
    for (size_t c : g.qubits.controls)
        check_qubit_in_range(c, held, kProcessGate, "process_gate");
    return g;
}

template <>
void QuantumState<QStateCPU<double>>::process_gate(const QGate& gate)
{
    if (is_non_unitary_type(gate.m_type))
        return;
    CpuGate g = prepare_cpu_gate(gate, control_stack, held_qubits(qstate.get_state()));
    std::vector<size_t>& targets = g.qubits.targets; // the backend sorts them in place
    const std::vector<size_t>& controls = g.qubits.controls;
    const std::vector<std::complex<double>>& matrix = g.matrix;

    const bool dag = gate.m_dagger != dagger;
    const GateType type = gate.m_type;
    if (targets.size() == 1) {
        if (controls.empty())
            qstate.apply_single_gate(targets[0], matrix, dag, type);
        else
            qstate.apply_controlled_single_gate(targets[0], controls, matrix, dag, type);
    } else if (targets.size() == 2) {
        if (controls.empty())
            qstate.apply_double_gate(targets[0], targets[1], matrix, dag, type);
        else
            qstate.apply_controlled_double_gate(targets[0], targets[1], controls, matrix, dag, type);
    } else {
        if (controls.empty())
            qstate.apply_matrix_gate(targets, matrix, dag);
        else
            qstate.apply_controlled_matrix_gate(targets, controls, matrix, dag);
    }
}

std::vector<std::complex<double>> choose_kraus_operator(
    const KarusOperation& op, const std::function<double(const std::vector<std::complex<double>>&)>& weight_of,
    const std::function<double()>& state_norm2)
{
    const auto& ops = op.kraus_ops;
    if (ops.empty())
        throw std::runtime_error("process_karus: Kraus operation without operators");
    // An operator of another size than the qubits call for would be read past its end.
    const size_t dim = op.qubits.size() < 32 ? size_t(1) << op.qubits.size() : 0;
    for (const auto& k : ops)
        if (k.size() != dim * dim)
            throw std::runtime_error("process_karus: Kraus operator of " + std::to_string(k.size()) + " entries on " +
                                     std::to_string(op.qubits.size()) + " qubits");
    // The state need not be normalised (a projector may have removed part of it): the choice
    // is scaled by the sum of the weights, never by 1.
    const double u = uniform_unit(thread_random_engine());
    if (state_norm2 && trace_preserving(ops, dim)) {
        // The weights sum to the state's squared norm: they are computed in order until the
        // draw is passed, and the last operator takes the remainder (its own weight when
        // rounding leaves nearly nothing).
        const double norm2 = state_norm2();
        if (!(norm2 > 0.0) || !std::isfinite(norm2))
            throw std::runtime_error(no_kraus_operator_message(norm2));
        const double target = u * norm2;
        double sum = 0.0, last_weight = 0.0;
        size_t last = ops.size(); // the last operator of positive weight so far
        for (size_t k = 0; k + 1 < ops.size(); ++k) {
            const double w = weight_of(ops[k]);
            if (!(w > 0.0))
                continue;
            sum += w;
            last = k;
            last_weight = w;
            if (sum > target)
                return scaled(ops[k], 1.0 / std::sqrt(w));
        }
        double rest = norm2 - sum;
        if (rest < 1e-9 * norm2)
            rest = weight_of(ops.back());
        if (rest > 0.0)
            return scaled(ops.back(), 1.0 / std::sqrt(rest));
        if (last == ops.size())
            throw std::runtime_error(no_kraus_operator_message(norm2));
        return scaled(ops[last], 1.0 / std::sqrt(last_weight));
    }
    std::vector<double> weights(ops.size());
    for (size_t k = 0; k < ops.size(); ++k)
        weights[k] = weight_of(ops[k]);
    const size_t k = weighted_choice(weights, u);
    if (k == weights.size()) {
        double total = 0.0;
        for (double w : weights)
            total += w;
        throw std::runtime_error(no_kraus_operator_message(total));
    }
    return scaled(ops[k], 1.0 / std::sqrt(weights[k]));
}

std::vector<std::complex<double>> matrix_in_sorted_qubit_order(const std::vector<size_t>& qubits,
                                                               const std::vector<std::complex<double>>& m)
{
    const size_t dim = size_t(1) << qubits.size();
    const std::vector<size_t> to_sorted = GateUnitaryMatrixUtils::listed_to_index_order(qubits);
    std::vector<std::complex<double>> out(m.size());
    for (size_t r = 0; r < dim; ++r)
        for (size_t c = 0; c < dim; ++c)
            out[to_sorted[r] * dim + to_sorted[c]] = m[r * dim + c];
    return out;
}

double kraus_weight(const QStateCPU<double>& state, const std::vector<size_t>& qubits,
                    const std::vector<std::complex<double>>& k)
{
    if (qubits.size() <= 2)
        return state.get_expectation_value(qubits, k);
    QStateCPU<double> copy = state;
    std::vector<size_t> targets = qubits;
    copy.apply_matrix_gate(targets, matrix_in_sorted_qubit_order(qubits, k), false);
    double sum = 0.0;
    for (const auto& a : copy.get_state())
        sum += std::norm(a);
    return sum;
}

template <>
void QuantumState<QStateCPU<double>>::process_karus(const KarusOperation& op)
{
    const size_t held = held_qubits(qstate.get_state());
    for (size_t q : op.qubits)
        check_qubit_in_range(q, held, "Zorvath::QuantumState<class Zorvath::QStateCPU<double> >::process_karus",
                       "process_karus");
    auto state_norm2 = [&] {
        const std::vector<std::complex<double>>& amps = qstate.get_state();
        const std::complex<double>* a = amps.data();
        const auto len = static_cast<std::int64_t>(amps.size());
        return ordered_sum(len, kernel_threads(std::uint64_t(len)),
                           [&](std::int64_t i, double& acc) { acc += std::norm(a[i]); });
    };
    double norm2 = state_norm2();
    // Weights whose squares overflow or underflow would choose regardless of the state: it is
    // scaled by a power of two first (the chosen operator's update renormalises it anyway);
    // a state holding NaN or infinity is refused.
    if (!plain_weights_usable(norm2)) {
        std::vector<std::complex<double>>& amps = qstate.get_state();
        const int e = largest_amplitude_exponent(amps.data(), amps.size(), "process_karus");
        if (e != 0) {
            scale_amplitudes(amps.data(), std::int64_t(amps.size()), e, kernel_threads(std::uint64_t(amps.size())));
            norm2 = state_norm2();
        }
    }
    const std::vector<std::complex<double>> m = choose_kraus_operator(
        op, [&](const std::vector<std::complex<double>>& k) { return kraus_weight(qstate, op.qubits, k); },
        [&] { return norm2; });
    // Weights and update read the operator the same way: row-major, first listed qubit as
    // the least significant bit.
    if (op.qubits.size() == 1) {
        qstate.apply_single_gate(op.qubits[0], m, false, GateType::U4);
    } else if (op.qubits.size() == 2) {
        qstate.apply_double_gate(op.qubits[0], op.qubits[1], m, false, GateType::ORACLE);
    } else {
        // A single operator on three or more qubits; the backend reads the smallest
        // qubit as the low bit.
        std::vector<size_t> targets = op.qubits;
        qstate.apply_matrix_gate(targets, matrix_in_sorted_qubit_order(op.qubits, m), false);
    }
}

namespace {

// One readout engine for every CPU simulator; simulators on other threads draw from it too,
// so draws are serialised.
SharedRandomEngine& cpu_readout_engine()
{
    static SharedRandomEngine engine;
    return engine;
}
[[maybe_unused]] const bool cpu_readout_engine_made_before_fork = finish_before_fork([] { (void)cpu_readout_engine(); });

} // namespace

template <>
void QuantumState<QStateCPU<double>>::process_measure(const QMeasure& measure)
{
    if (measure_at_end) {
        record_measure(measure);
        return;
    }
    check_qubit_in_range(measure.m_qubit, held_qubits(qstate.get_state()),
                   "Zorvath::QuantumState<class Zorvath::QStateCPU<double> >::process_measure", "process_measure");
    const bool outcome = qstate.measure_qubit(measure.m_qubit);
    const std::vector<double>& row = checked_at(measure.m_readout, outcome ? 1 : 0);
    std::discrete_distribution<int> readout(row.begin(), row.end());
    const int reported = cpu_readout_engine().draw([&](std::mt19937_64& engine) { return readout(engine); });
    result.set_cbit(measure.m_cbit.index, reported != 0);
}

std::vector<size_t> sample_outcome_counts(const std::vector<double>& probs, size_t shots)
{
    // One count per outcome and, at the peak, one sorted draw per shot.
    const std::uint64_t bytes =
        saturating_sum(saturating_bytes(probs.size(), sizeof(size_t)), saturating_bytes(shots, sizeof(double)));
    require_memory(bytes, [&] {
        return "sample_measurements : sampling " + std::to_string(shots) + " shots over " +
               std::to_string(probs.size()) + " outcomes";
    });
    if (std::any_of(probs.begin(), probs.end(), [](double p) { return !std::isfinite(p); }))
        throw std::runtime_error(non_finite_state_message("sample_measurements"));
    if (shots == 0)
        return std::vector<size_t>(probs.size(), 0);
    if (std::none_of(probs.begin(), probs.end(), [](double p) { return p > 0; }))
        throw std::runtime_error("sample_measurements: the measured state has zero norm");
    std::mt19937_64& engine = thread_random_engine();
    std::vector<double> draws(shots);
    for (double& d : draws)
        d = uniform_unit(engine);
    std::sort(draws.begin(), draws.end());
    return outcome_counts_of_draws(probs, draws);
}

std::vector<size_t> outcome_counts_of_draws(const std::vector<double>& probs, const std::vector<double>& sorted_draws)
{
    std::vector<size_t> counts(probs.size(), 0);
    size_t last_nonzero = probs.size();
    for (size_t i = 0; i < probs.size(); ++i)
        if (probs[i] > 0)
            last_nonzero = i;
    if (last_nonzero == probs.size())
        throw std::runtime_error("sample_measurements: the measured state has zero norm");

    // The draws are scaled by the total: a state that a projector left with a norm below 1
    // is sampled in proportion to its probabilities, as a normalised state would be.
    double total = 0.0;
    for (double p : probs)
        if (p > 0)
            total += p;
    const size_t shots = sorted_draws.size();
    double sum = 0.0;
    size_t j = 0;
    for (size_t i = 0; i < probs.size() && j < shots; ++i) {
        // An outcome of probability zero takes no draw, not even a draw of exactly 0.0
        // that the running sum of the outcomes before it already reaches.
        if (!(probs[i] > 0))
            continue;
        sum += probs[i];
        while (j < shots && sum >= sorted_draws[j] * total) {
            ++counts[i];
            ++j;
        }
    }
    counts[last_nonzero] += shots - j; // draws above the final sum (rounding)
    return counts;
}

void record_sampled_shots(QResult& result, const std::vector<size_t>& counts, const std::vector<size_t>& cbits)
{
    result.record_outcome_counts(counts, cbits);
}

std::vector<std::complex<double>> transpose_flat_matrix(const std::vector<std::complex<double>>& m)
{
    size_t d = 0;
    while ((d + 1) * (d + 1) <= m.size())
        ++d;
    std::vector<std::complex<double>> t(m.size());
    for (size_t i = 0; i < d; ++i)
        for (size_t j = 0; j < d; ++j)
            t[i * d + j] = m[j * d + i];
    return t;
}

template class QuantumState<QStateCPU<double>>;

} // namespace Zorvath
