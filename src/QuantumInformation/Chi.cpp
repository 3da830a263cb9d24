// Chi: construction from any channel representation.
#include "QuantumInformation/Chi.hpp"

#include "QuantumInformation/ChannelConversions.hpp"
#include "QuantumInformation/DensityMatrix.hpp"
#include "QuantumInformation/Messages.hpp"

namespace Zorvath {
namespace QuantumInformation {

Chi::Chi(const QuantumChannel& other)
{
    if (other.representation() == ChannelRepresentation::CHI) {
        static_cast<QuantumChannel&>(*this) = other;
        return;
    }
    m_representation = ChannelRepresentation::CHI;
    m_output_dim = other.get_output_dim();
    m_input_dim = other.get_input_dim();
    // Built once and changed to the Pauli basis in place.
    ChannelArray standard = choi_values_of(other, Messages::kChiUnknownSource);
    to_pauli_values(channel_qubit_count(other), standard.rows, standard.cols, standard.values);
    set_matrix_part(std::move(standard).matrix());
}

DensityMatrix Chi::evolve(const State& state) const
{
    return evolve_through_superop(state, Messages::kChiEvolveDimMismatch, Messages::kChiUnknownSource);
}

} // namespace QuantumInformation
} // namespace Zorvath
