#pragma once
// Executor of programs over a state backend: applies gates, Kraus operations and
// measurements to the backend, validates and stores a user initial state, and samples
// shots when every measurement was deferred to the end of a single pass.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "Core/QuantumMachine/CPUQVM/QStateCPU.hpp"
#include "Core/QuantumMachine/GateQubits.hpp"
#include "Core/QuantumMachine/QProgProcessor.hpp"
#include "Core/QuantumMachine/QResult.hpp"

namespace Zorvath {

template <class State>
class QuantumState : public QProgProcessor {
public:
    QuantumState() = default;

    // Empty: forget the stored initial state (the next run starts from |0...0>).
    // Otherwise the state must have 2^n >= 2 amplitudes; with `check` also finite
    // amplitudes and a squared norm within 1e-10 of 1.
    void init_state(const std::vector<std::complex<double>>& state, bool check = true);

    // Refuses repeated qubits ("Repeated qubit positions found.") and qubits the state
    // does not have; BARRIER, Measure, ECHO and IDLE are skipped.
    void process_gate(const QGate& gate) override;
    // Applies one of the Kraus operators, chosen in proportion to ||K psi||^2, renormalised.
    void process_karus(const KarusOperation& op) override;
    void process_measure(const QMeasure& measure) override;
    // Register values in list order; unwritten bits read false.
    std::vector<bool> get_cbit_vals(const std::vector<size_t>& cbits) override
    {
        std::vector<bool> vals;
        vals.reserve(cbits.size());
        for (size_t c : cbits) {
            auto it = result.classical_register.find(c);
            vals.push_back(it != result.classical_register.end() && it->second);
        }
        return vals;
    }

    // Draws `shots` outcomes of the deferred measurements from result.final_state and
    // records them; records nothing when no measurement was deferred.
    void sample_measurements(size_t shots);

    QResult& get_result() { return result; }
    State& get_qstate() { return qstate; }

    QResult result;
    State qstate;
};

// A gate as the CPU backend takes it: its qubits and its row-major matrix.
struct CpuGate {
    GateQubits qubits;
    std::vector<std::complex<double>> matrix;
};
// Everything process_gate refuses of a gate that is not skipped, in its order and with its
// messages, on a state of `held` qubits under the enclosing controls; also used to check a
// circuit before its first gate is applied.
CpuGate prepare_cpu_gate(const QGate& gate, const std::vector<size_t>& enclosing_controls, std::uint64_t held);

template <>
void QuantumState<QStateCPU<double>>::init_state(const std::vector<std::complex<double>>& state, bool check);
template <>
void QuantumState<QStateCPU<double>>::process_gate(const QGate& gate);
template <>
void QuantumState<QStateCPU<double>>::process_karus(const KarusOperation& op);
template <>
void QuantumState<QStateCPU<double>>::process_measure(const QMeasure& measure);

// Sampling shared by every backend: `probs` over the deferred measurements in the order of
// measured_qubits; outcomes are drawn in proportion to probs (which need not sum to 1: a
// projector may have removed part of the state) and every draw yields one outcome. A NaN or
// infinite entry is refused (such a state has no outcome weights).
std::vector<size_t> sample_outcome_counts(const std::vector<double>& probs, size_t shots);
void record_sampled_shots(QResult& result, const std::vector<size_t>& counts, const std::vector<size_t>& cbits);

template <class State>
void QuantumState<State>::sample_measurements(size_t shots)
{
    if (measured_qubits.empty())
        return;
    const std::vector<size_t> counts = sample_outcome_counts(result.sampling_weights(measured_qubits), shots);
    record_sampled_shots(result, counts, measured_cbits);
}

// Kraus choice shared by the backends: checks the operators' sizes (4^k entries on k
// qubits), picks operator k with probability weight_k / (sum of the weights) from one draw,
// weight_k = weight_of(K_k) = ||K_k psi||^2, and returns it scaled by 1/sqrt(weight_k). For
// a trace-preserving set and a given state_norm2 (||psi||^2, the weights' sum) the weights
// are computed in order until the draw is passed and the last operator's weight is the
// remainder; otherwise every weight is computed. Fails when no operator has a positive weight.
std::vector<std::complex<double>> choose_kraus_operator(
    const KarusOperation& op, const std::function<double(const std::vector<std::complex<double>>&)>& weight_of,
    const std::function<double()>& state_norm2 = {});

// ||K psi||^2 of the operator `k` over `qubits` (bit j of its index is qubits[j]) on any
// number of qubits, computed on a copy of the state.
double kraus_weight(const QStateCPU<double>& state, const std::vector<size_t>& qubits,
                    const std::vector<std::complex<double>>& k);

// `m` over `qubits` (bit j of its index is qubits[j]) re-indexed so that bit j is the j-th
// smallest qubit, as the multi-target kernels read it.
std::vector<std::complex<double>> matrix_in_sorted_qubit_order(const std::vector<size_t>& qubits,
                                                               const std::vector<std::complex<double>>& m);

// d x d matrix flattened row by row -> its transpose, same layout.
std::vector<std::complex<double>> transpose_flat_matrix(const std::vector<std::complex<double>>& m);

} // namespace Zorvath
