#pragma once
// Choi matrix of a channel: sum_i vec(L_i) vec(R_i)^dagger, (n*o) x (n*o), row and column
// index (input index)*o + (output index).
#include "QuantumInformation/QuantumChannel.hpp"

namespace Zorvath {
namespace QuantumInformation {

class Choi : public QuantumChannel {
public:
    Choi(const Choi&) = default;
    Choi(Choi&&) = default;
    Choi& operator=(const Choi&) = default;
    Choi& operator=(Choi&&) = default;
    // Conversion from any representation (a copy when `other` is a Choi).
    explicit Choi(const QuantumChannel& other);

    DensityMatrix evolve(const State& state) const override;
};

} // namespace QuantumInformation
} // namespace Zorvath
