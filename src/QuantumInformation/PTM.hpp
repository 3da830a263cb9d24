#pragma once
// Pauli transfer matrix of a q-qubit channel: the superoperator in the Pauli basis,
// B_q SuperOp B_q^dagger / 2^q (4^q x 4^q); entry (i, j) is tr(P_i channel(P_j)) / 2^q.
#include "QuantumInformation/QuantumChannel.hpp"

namespace Zorvath {
namespace QuantumInformation {

class PTM : public QuantumChannel {
public:
    PTM(const PTM&) = default;
    PTM(PTM&&) = default;
    PTM& operator=(const PTM&) = default;
    PTM& operator=(PTM&&) = default;
    // Conversion from any representation (a copy when `other` is a PTM).
    explicit PTM(const QuantumChannel& other);

    DensityMatrix evolve(const State& state) const override;
};

} // namespace QuantumInformation
} // namespace Zorvath
