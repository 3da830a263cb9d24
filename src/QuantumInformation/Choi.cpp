// Choi: construction from any channel representation.
#include "QuantumInformation/Choi.hpp"

#include "QuantumInformation/ChannelConversions.hpp"
#include "QuantumInformation/DensityMatrix.hpp"
#include "QuantumInformation/Messages.hpp"

namespace Zorvath {
namespace QuantumInformation {

Choi::Choi(const QuantumChannel& other)
{
    if (other.representation() == ChannelRepresentation::CHOI) {
        // Choi adds no fields of its own, so assigning the base part copies the whole channel.
        static_cast<QuantumChannel&>(*this) = other;
        return;
    }
    m_representation = ChannelRepresentation::CHOI;
    // Both dimensions must be kept, since the matrix fixes only their product: a 4 x 4 Choi matrix
    // fits n = 2, o = 2 as well as n = 1, o = 4.
    m_output_dim = other.get_output_dim();
    m_input_dim = other.get_input_dim();
    set_matrix_part(choi_matrix_of(other, Messages::kChoiUnknownSource));
}

DensityMatrix Choi::evolve(const State& state) const
{
    // Unlike the superoperator, a Choi matrix does not give vec(channel(rho)) by multiplying
    // vec(rho).
    return evolve_through_superop(state, Messages::kChoiEvolveDimMismatch, Messages::kChoiUnknownSource);
}

} // namespace QuantumInformation
} // namespace Zorvath
