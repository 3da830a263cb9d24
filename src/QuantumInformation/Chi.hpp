#pragma once
// Chi matrix of a q-qubit channel: the Choi matrix in the Pauli basis, B_q Choi B_q^dagger / 2^q
// (4^q x 4^q).
#include "QuantumInformation/QuantumChannel.hpp"

namespace Zorvath {
namespace QuantumInformation {

class Chi : public QuantumChannel {
public:
    Chi(const Chi&) = default;
    Chi(Chi&&) = default;
    Chi& operator=(const Chi&) = default;
    Chi& operator=(Chi&&) = default;
    // Conversion from any representation (a copy when `other` is a Chi).
    explicit Chi(const QuantumChannel& other);

    DensityMatrix evolve(const State& state) const override;
};

} // namespace QuantumInformation
} // namespace Zorvath
