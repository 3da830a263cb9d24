#include "Core/QuantumMachine/QResult.hpp"
#include "Core/Platform/OrderedSum.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <stdexcept>

#include "Core/Platform/ErrorLog.hpp"
#include "Core/Platform/ForkHandlers.hpp"
#include "Core/Platform/KernelThreads.hpp"
#include "Core/Platform/MemoryCheck.hpp"
#include "Core/QuantumMachine/StateWeights.hpp"

namespace Zorvath {
namespace {

std::mutex& shot_record_mutex()
{
    static std::mutex m;
    return m;
}
[[maybe_unused]] const bool shot_record_held_across_fork = hold_across_fork<&shot_record_mutex>();

// 2^bits zeros, refused before allocation when the memory for them is not there.
std::vector<double> zero_table(size_t bits)
{
    require_memory(power_of_two_bytes(bits, sizeof(double)),
                   [&] { return "get_prob_list: a table of 2^" + std::to_string(bits) + " outcomes"; });
    return std::vector<double>(size_t(1) << bits, 0.0);
}

// Number of whole qubits a state of `len` amplitudes holds (floor of log2; 0 when empty).
size_t state_qubits(size_t len)
{
    size_t n = 0;
    while (n + 1 < 64 && (size_t(1) << (n + 1)) <= len)
        ++n;
    return len == 0 ? 0 : n;
}

} // namespace

void QResult::clear()
{
    shots = 0;
    classical_register.clear();
    outcome_counts.clear();
}

void QResult::set_cbit(size_t cbit, bool value) { classical_register[cbit] = value; }

void QResult::record_shot() { record_shots(1); }

void QResult::record_shots(size_t count)
{
    std::string key;
    key.reserve(classical_register.size());
    for (auto it = classical_register.rbegin(); it != classical_register.rend(); ++it)
        key.push_back(it->second ? '1' : '0');
    std::lock_guard<std::mutex> lock(shot_record_mutex());
    shots += count;
    outcome_counts[key] += count;
}

void QResult::record_outcome_counts(const std::vector<size_t>& counts, const std::vector<size_t>& cbits)
{
    const auto first = std::find_if(counts.begin(), counts.end(), [](size_t c) { return c > 0; });
    if (first == counts.end())
        return;
    auto bit_of = [](size_t outcome, size_t i) { return i < 64 && ((std::uint64_t(outcome) >> i) & 1u) != 0; };
    // The register's bits, the written ones among them, are fixed from the first outcome on:
    // each written bit has one place in the key, which lists the bits highest first.
    const size_t first_outcome = size_t(first - counts.begin());
    for (size_t i = 0; i < cbits.size(); ++i)
        set_cbit(cbits[i], bit_of(first_outcome, i));
    std::string key;
    key.reserve(classical_register.size());
    std::map<size_t, size_t> place;
    for (auto it = classical_register.rbegin(); it != classical_register.rend(); ++it) {
        place[it->first] = key.size();
        key.push_back(it->second ? '1' : '0');
    }
    std::vector<size_t> place_of(cbits.size());
    for (size_t i = 0; i < cbits.size(); ++i)
        place_of[i] = place.at(cbits[i]);
    size_t last_outcome = first_outcome;
    {
        std::lock_guard<std::mutex> lock(shot_record_mutex());
        for (size_t outcome = first_outcome; outcome < counts.size(); ++outcome) {
            if (counts[outcome] == 0)
                continue;
            for (size_t i = 0; i < cbits.size(); ++i)
                key[place_of[i]] = bit_of(outcome, i) ? '1' : '0';
            shots += counts[outcome];
            outcome_counts[key] += counts[outcome];
            last_outcome = outcome;
        }
    }
    for (size_t i = 0; i < cbits.size(); ++i)
        set_cbit(cbits[i], bit_of(last_outcome, i));
}

std::vector<double> QResult::get_prob_list(const std::vector<size_t>& qubits) const
{
    if (!outcome_counts.empty()) {
        // Shots that wrote different sets of bits give keys of different lengths: the
        // table is sized by the longest key, and keys that read as the same number share
        // their entry.
        size_t width = 0;
        for (const auto& kv : outcome_counts)
            width = std::max(width, kv.first.size());
        std::vector<double> table = zero_table(width);
        for (const auto& kv : outcome_counts) {
            std::uint64_t index = 0;
            for (char c : kv.first)
                index = (index << 1) | std::uint64_t(c != '0');
            table[index] += double(kv.second) / double(shots);
        }
        return table;
    }

    double total = 0.0;
    std::vector<double> table = state_table(qubits, 0, total);
    // Squares of finite amplitudes may overflow to infinity; a NaN or infinite amplitude
    // makes the table meaningless.
    if (!std::isfinite(total) && holds_non_finite(final_state.data(), final_state.size()))
        throw std::runtime_error(non_finite_state_message("get_prob_list"));
    return table;
}

std::vector<double> QResult::sampling_weights(const std::vector<size_t>& qubits) const
{
    double total = 0.0;
    std::vector<double> table = state_table(qubits, 0, total);
    if (plain_weights_usable(total))
        return table;
    const int e = largest_amplitude_exponent(final_state.data(), final_state.size(), "sample_measurements");
    return e == 0 ? table : state_table(qubits, e, total);
}

std::vector<double> QResult::state_table(const std::vector<size_t>& qubits, int exponent, double& total) const
{
    total = 0.0;
    // A qubit the state does not have is refused; before any run the state has none.
    const size_t n = state_qubits(final_state.size());
    for (size_t q : qubits)
        if (q >= n)
            ZV_LOG_THROW_AT("QResult.cpp", 88, "Zorvath::QResult::get_prob_list", "qubits_list arg error.");
    std::vector<size_t> list = qubits;
    if (list.empty())
        for (size_t q = 0; final_state.size() > 1 && q < n; ++q)
            list.push_back(q);
    if (list.empty() && final_state.empty())
        return {};

    std::vector<double> table = zero_table(list.size());
    auto weight = [exponent](const std::complex<double>& a) {
        return exponent == 0 ? std::norm(a) : scaled_norm2(a, exponent);
    };
    const size_t k = list.size();
    // Every qubit in its own place (the default): entry i is |a_i|^2, one parallel pass.
    bool identity = final_state.size() == (size_t(1) << n) && k == n;
    for (size_t j = 0; identity && j < k; ++j)
        identity = list[j] == j;
    if (identity) {
        const auto len = static_cast<std::int64_t>(final_state.size());
        const std::complex<double>* a = final_state.data();
        double* out = table.data();
        total = ordered_sum(len, kernel_threads(std::uint64_t(len)), [&](std::int64_t i, double& acc) {
            out[i] = weight(a[i]);
            acc += out[i];
        });
        return table;
    }
    const bool ascending = std::is_sorted(list.begin(), list.end());
    for (size_t i = 0; i < final_state.size(); ++i) {
        std::uint64_t index = 0;
        for (size_t j = 0; j < k; ++j) {
            const std::uint64_t shifted = std::uint64_t(i) >> list[j];
            if (ascending && shifted == 0)
                break; // every later qubit is higher still
            index |= (shifted & 1u) << j;
        }
        const double w = weight(final_state[i]);
        table[index] += w;
        total += w;
    }
    return table;
}

std::string QResult::outcome_to_bits(size_t value, size_t width)
{
    std::string bits(width, '0');
    for (size_t i = 0; i < width; ++i) {
        const size_t bit = width - 1 - i;
        if (bit < 64 && ((std::uint64_t(value) >> bit) & 1u))
            bits[i] = '1';
    }
    return bits;
}

} // namespace Zorvath
