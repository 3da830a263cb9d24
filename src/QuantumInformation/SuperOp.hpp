#pragma once
// Superoperator matrix of a channel: sum_i conj(L_i) (x) R_i, o^2 x n^2, acting on the
// column-stacked density matrix.
#include "QuantumInformation/QuantumChannel.hpp"

namespace Zorvath {
namespace QuantumInformation {

class SuperOp : public QuantumChannel {
public:
    SuperOp(const SuperOp&) = default;
    SuperOp(SuperOp&&) = default;
    SuperOp& operator=(const SuperOp&) = default;
    SuperOp& operator=(SuperOp&&) = default;
    // Conversion from any representation (a copy when `other` is a SuperOp).
    explicit SuperOp(const QuantumChannel& other);

    DensityMatrix evolve(const State& state) const override;
};

} // namespace QuantumInformation
} // namespace Zorvath
