// SuperOp: construction from any channel representation.
#include "QuantumInformation/SuperOp.hpp"

#include "QuantumInformation/ChannelConversions.hpp"
#include "QuantumInformation/DensityMatrix.hpp"
#include "QuantumInformation/Messages.hpp"

namespace Zorvath {
namespace QuantumInformation {

SuperOp::SuperOp(const QuantumChannel& other)
{
    // A source already in superoperator form is assigned through the base class, so its matrix is
    // not converted again.
    if (other.representation() == ChannelRepresentation::SUPEROP) {
        static_cast<QuantumChannel&>(*this) = other;
        return;
    }
    // The dimensions keep the source's values; only the matrix changes form, computed from the
    // source and not from this object.
    m_representation = ChannelRepresentation::SUPEROP;
    m_output_dim = other.get_output_dim();
    m_input_dim = other.get_input_dim();
    set_matrix_part(superop_matrix_of(other, Messages::kSuperOpUnknownSource));
}

DensityMatrix SuperOp::evolve(const State& state) const
{
    // The inherited routine does the work; this class supplies only its message texts.
    return evolve_through_superop(state, Messages::kSuperOpEvolveDimMismatch, Messages::kSuperOpUnknownSource);
}

} // namespace QuantumInformation
} // namespace Zorvath
