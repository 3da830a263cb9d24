#pragma once
// What a run records: shot count, the amplitudes after the last pass, the classical
// register and how often each register value occurred over the shots.
#include <complex>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace Zorvath {

class QResult {
public:
    QResult() = default;

    // Forgets shots, register and counts; final_state and qubit_order stay.
    void clear();
    void set_cbit(size_t cbit, bool value);
    // Counts one shot under the current register key (highest present bit first).
    // Serialised over every QResult of the process.
    void record_shot();
    // `count` shots with the current register (one key built, one lock taken).
    void record_shots(size_t count);
    // For each outcome with counts[outcome] > 0, in ascending order: bit i of the outcome
    // written to cbits[i] (a later i wins on a repeated bit; bits past 63 read 0), then
    // record_shots(counts[outcome]). The register ends with the last such outcome. The key
    // is laid out once and the lock taken once, not per outcome.
    void record_outcome_counts(const std::vector<size_t>& counts, const std::vector<size_t>& cbits);

    // Outcome probabilities. From the counts when there are any (`qubits` ignored; bit j
    // of the index is the j-th lowest present classical bit of the key), otherwise from
    // final_state over `qubits` (bit j of the index is qubits[j]; empty means all).
    // Throws "qubits_list arg error." for a qubit the state does not have, and refuses a
    // table that cannot fit in memory (MemoryLimitError, before allocating).
    // A final state holding NaN or infinity has no probabilities: refused with
    // "get_prob_list: the state holds non-finite amplitudes (NaN or infinity)".
    std::vector<double> get_prob_list(const std::vector<size_t>& qubits) const;

    // Weights of the outcomes over `qubits` for sampling, from final_state whatever the
    // counts: the table of get_prob_list, or, when its squares overflow or underflow, the
    // table of the state scaled by a power of two (proportional to it, exact ratios). A
    // state holding NaN or infinity is refused with "sample_measurements: the state holds
    // non-finite amplitudes (NaN or infinity)".
    std::vector<double> sampling_weights(const std::vector<size_t>& qubits) const;

    // `width` characters, the most significant bit of value first.
    static std::string outcome_to_bits(size_t value, size_t width);

    std::uint64_t shots = 0;
    std::vector<size_t> qubit_order;
    std::vector<std::complex<double>> final_state;
    std::map<size_t, bool> classical_register;
    std::unordered_map<std::string, size_t> outcome_counts;

private:
    // The table of final_state over `qubits` (checked, empty = all), each amplitude scaled
    // by 2^-exponent; {} when there is neither a list nor a state. `total` gets the sum of
    // the entries.
    std::vector<double> state_table(const std::vector<size_t>& qubits, int exponent, double& total) const;
};

} // namespace Zorvath
