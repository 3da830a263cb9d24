#pragma once
// Adjoint differentiation of a variational circuit: one forward simulation, then one
// backward sweep in which every variational gate adds 2 Re <phi|dU/de|psi> to the
// gradient of its parameter expression e.
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "Core/QuantumCircuit/PauliOperator.hpp"
#include "Variational/MarlekTemplate.hpp"
#include "Variational/ParamExpression.hpp"
#include "Variational/Parameter.hpp"
#include "Variational/PauliSum.hpp"

namespace Zorvath {

// The only differentiation method.
enum DiffMethod : std::int32_t { ADJOINT_DIFF = 1 };

// coefficient x (the operator of the gate sequence, first gate applied first).
struct DerivativeTerm {
    std::complex<double> coefficient{1.0, 0.0};
    MarlekTemplate templ;
};

// Gates of the template up to and including one variational gate; the last segment also
// holds the fixed gates after the last variational gate.
struct DiffSegment {
    VQCParamSystem::ParamExpression expression; // first parameter of the variational gate
    MarlekTemplate templ;
};

namespace AdjointMessages {
inline constexpr const char* kNoGradient = "Cannot implement gradient for GateType:"; // + gate type name
inline constexpr const char* kRotationMismatch =
    "Cannot implement gradient: the gate's type is a rotation but its QGate is not a one-target rotation of the "
    "same axis.";
inline constexpr const char* kBadTermGate =
    "AdjointDiffDriver : a derivative term is not its rotation followed by projectors on the rotation's controls "
    "and the axis Pauli on its target.";
} // namespace AdjointMessages

// Terms of dV/de for a variational rotation V = R(e) of one angle parameter e on target t
// (types RX, RY, RZ and their controlled forms 48, 49, 50). R(e) = exp(-i e G / 2) with G
// the axis Pauli gives dV/de = s (-i/2) P1(C) G_t V, where C are V's control qubits, P1(C)
// the projector onto all of them being 1, and s = -1 when V is daggered (R(e)^dagger =
// R(-e)), else 1. So the single term is (s * -0.5i : V, P1(c) for c in C, G(t)); for a gate
// without controls or dagger this is (-0.5i : R(e), G). A gate without parameters has no
// terms; any other type throws "Cannot implement gradient for GateType:" + its name, and a
// rotation type whose QGate is not that rotation (or has more than one parameter) throws
// kRotationMismatch.
std::vector<DerivativeTerm> gate_derivative_terms(const VariationalQuantumGate& gate);

// Every combination that takes one term from each list (first list slowest): coefficients
// multiplied, templates concatenated, both in list order. Empty when any list is empty or
// there are no lists.
std::vector<DerivativeTerm> cartesian_product(const std::vector<std::vector<DerivativeTerm>>& lists);

// Terms of the derivative of a segment's whole unitary with respect to its expression:
// maximal runs of fixed gates become (1 : run), variational gates their own terms; then the
// cartesian product. No variational gate: no terms.
std::vector<DerivativeTerm> segment_derivative_terms(const MarlekTemplate& segment);

// Threads of one backward step over `pairs` amplitude pairs: the gate kernels' rule with a
// pair counted as four items while every processor the team may take is free, as two
// otherwise.
int rotation_sweep_threads(std::uint64_t pairs);

class AdjointDiffDriver {
public:
    AdjointDiffDriver() = default;
    AdjointDiffDriver(std::shared_ptr<MarlekTemplate> templ, std::shared_ptr<Parameter> parameter)
        : m_template(std::move(templ)), m_parameter(std::move(parameter))
    {
    }

    // Rebuilds the segments from the template's current gates. A variational gate whose
    // first parameter is a fixed number throws std::bad_variant_access.
    void prepare();

    // One forward run and backward sweep for the values bound to the Parameter; gradients
    // (and with_expectation the expectation value) are added into the Parameter. The state
    // covers the circuit's qubits and every qubit the observable names (extra qubits |0>).
    void compute(const Hamiltonian& observable, bool with_expectation);
    void compute(const PauliOperator& observable, bool with_expectation);

    const std::vector<DiffSegment>& segments() const { return m_segments; }

private:
    std::shared_ptr<MarlekTemplate> m_template;
    std::vector<DiffSegment> m_segments;
    std::shared_ptr<Parameter> m_parameter;
};

} // namespace Zorvath
