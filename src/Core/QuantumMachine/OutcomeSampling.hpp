#pragma once
// The step of shot sampling that turns uniform draws into outcome counts.
#include <cstddef>
#include <vector>

namespace Zorvath {

// Counts for draws in [0, 1), ascending: a draw u goes to the first outcome of non-zero
// probability whose cumulative sum reaches u times the sum of all probabilities (they need
// not sum to 1), never to an outcome of probability zero; draws above the final sum
// (rounding) go to the last outcome of non-zero probability.
std::vector<size_t> outcome_counts_of_draws(const std::vector<double>& probs, const std::vector<double>& sorted_draws);

} // namespace Zorvath
