#pragma once
// Random choice among outcomes in proportion to their computed weights, shared by the
// measurements and the Kraus operations of every backend. The state need not be
// normalised (a projector is an accepted gate), so no weight is derived from 1 minus the
// others: each is computed, and the choice is scaled by their sum.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

namespace Zorvath {

// Index k of `weights` (non-negative) chosen with probability weights[k] / sum from a
// draw u in [0, 1). An index of weight zero is never chosen: a target that rounding
// leaves above the last partial sum goes to the last index of positive weight. Returns
// weights.size() when the sum is zero, NaN or infinite (no choice is possible).
template <class Weights>
size_t weighted_choice(const Weights& weights, double u)
{
    double total = 0.0;
    for (double w : weights)
        total += w;
    const size_t none = size_t(weights.size());
    if (!(total > 0.0) || !std::isfinite(total))
        return none;
    const double target = u * total;
    double sum = 0.0;
    size_t last = none;
    size_t k = 0;
    for (double w : weights) {
        if (w > 0.0) {
            sum += w;
            last = k;
            if (sum > target)
                return k;
        }
        ++k;
    }
    return last;
}

// The sum of the weights, as printed in the messages below (0, nan or inf).
inline std::string weight_sum_text(double total)
{
    std::ostringstream ss;
    ss << total;
    return ss.str();
}

inline std::string no_measure_outcome_message(std::uint64_t qubit, double total)
{
    return "measure_qubit: no outcome of qubit " + std::to_string(qubit) +
           " has a positive weight (squared norm of the state: " + weight_sum_text(total) + ")";
}

inline std::string no_kraus_operator_message(double total)
{
    return "process_karus: no Kraus operator has a positive weight on the state (sum of the weights: " +
           weight_sum_text(total) + ")";
}

// A state with a NaN or infinite amplitude has no outcome weights: measuring, sampling or
// weighing operators on it is refused, never answered with an arbitrary outcome.
inline std::string non_finite_state_message(const std::string& where)
{
    return where + ": the state holds non-finite amplitudes (NaN or infinity)";
}

} // namespace Zorvath
