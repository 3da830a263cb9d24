// Two-qubit basis decomposer on CZ: per-count traces, one-qubit factors and assembly.
#include "Transpiler/Decomposition/TwoQubitBasisDecomposer.hpp"

#include <cmath>
#include <stdexcept>

#include "Core/Platform/ForkHandlers.hpp"
#include "Core/QuantumCircuit/GateType.hpp"
#include "Core/QuantumCircuit/QGateFactory.hpp"

namespace Zorvath {

using cd = std::complex<double>;

namespace {

const double kPi = 3.14159265358979323846;

Eigen::MatrixXcd mat2(cd a, cd b, cd c, cd d)
{
    Eigen::MatrixXcd m(2, 2);
    m << a, b, c, d;
    return m;
}

// Average gate fidelity for dimension 4, computed from the trace overlap t: (|t|^2 + 4) / 20. A
// perfect match has |t| = 4 and gives (16 + 4) / 20 = 1, while t = 0 gives the floor of 0.2. The
// phase of t has no effect.
double fidelity_of_trace(const cd& t)
{
    const double m = std::hypot(t.real(), t.imag());
    return (m * m + 4.0) / 20.0;
}

void check_shape(const Eigen::MatrixXcd& target)
{
    if (target.rows() != 4 || target.cols() != 4)
        throw std::invalid_argument("Expected a 4x4 matrix for target.");
}

// Must run before assemble, which reads qubits[0] and qubits[1] without a bounds check.
void check_two_qubits(const std::vector<size_t>& qubits)
{
    if (qubits.size() != 2)
        throw std::invalid_argument("Expected exactly two qubits for decomposition.");
}

} // namespace

// Computes everything that depends on CZ alone, so that a later synthesis only inserts the
// target's own angles and local factors.
TwoQubitBasisDecomposer::TwoQubitBasisDecomposer()
{
    // Has to come first: beta and the k1/k2 factors read below are results of this call.
    basis.compute(CZ(0, 1).matrix(true), 1e-15);

    const cd i(0.0, 1.0);
    const double beta = basis.b;
    const double s = 1.0 / std::sqrt(2.0);
    const cd h = 1.0 / cd(1.0, 1.0);
    const cd hp = 1.0 / cd(1.0, -1.0);
    const cd ep = std::exp(i * beta), em = std::exp(-i * beta);
    const cd Ep = std::exp(2.0 * i * beta), Em = std::exp(-2.0 * i * beta);

    const Eigen::MatrixXcd C1 = h * mat2(-i * em, em, -i * ep, -ep);
    const Eigen::MatrixXcd C2 = s * mat2(i * em, -em, ep, -i * ep);
    const Eigen::MatrixXcd C3 = h * mat2(i, i, -1.0, 1.0);
    const Eigen::MatrixXcd C4 = s * mat2(i, 1.0, -1.0, -i);
    const Eigen::MatrixXcd C5 = s * mat2(1.0 + i * std::cos(2 * beta), i * std::sin(2 * beta), i * std::sin(2 * beta),
                                         1.0 - i * std::cos(2 * beta));
    const Eigen::MatrixXcd C6 = hp * mat2(-i * Em, Em, i * Ep, Ep);
    const Eigen::MatrixXcd C7 = s * mat2(1.0, -1.0, 1.0, 1.0);
    const Eigen::MatrixXcd C8 = mat2(0.0, 1.0, -1.0, 0.0);
    const Eigen::MatrixXcd C9 = s * mat2(em, em, -ep, ep);
    const Eigen::MatrixXcd C10 = mat2(i * ep, 0.0, 0.0, -i * em);
    const Eigen::MatrixXcd C11 = hp * mat2(ep, -em, -i * ep, -i * em);
    const Eigen::MatrixXcd G = i_pauli_z();

    // CZ equals its canonical part wrapped in k1 and k2 local factors. Multiplying these adjoints
    // into the neighbouring one-qubit factors cancels that wrapping around each CZ in the circuit.
    const Eigen::MatrixXcd Lb1h = basis.k1_left.adjoint(), Rb1h = basis.k1_right.adjoint();
    const Eigen::MatrixXcd Lb2h = basis.k2_left.adjoint(), Rb2h = basis.k2_right.adjoint();

    // Names ending in _a and _b are the left and right halves of one factor. The Rz holding a
    // target angle goes between them, so the two halves can't be merged here.
    c3_after_q1 = C9 * Lb1h;
    c3_after_q0 = C10 * Rb1h;
    c3_mid2_q1 = Lb2h * C5 * Lb1h;
    c3_mid2_q0_a = Rb2h * C11;
    c3_mid2_q0_b = C6 * Rb1h;
    c3_mid1_q1_a = Lb2h * C7;
    c3_mid1_q1_b = C1 * Lb1h;
    c3_mid1_q0_a = Rb2h * C8;
    c3_mid1_q0_b = C2 * Rb1h;
    c3_before_q1 = Lb2h * C3;
    c3_before_q0 = Rb2h * C4;
    c2_after_q1 = C3.adjoint() * Lb1h;
    c2_after_q0 = C4.adjoint() * G * Rb1h;
    c2_mid_q1_a = Lb2h * C1.adjoint();
    c2_mid_q1_b = C1 * Lb1h;
    c2_mid_q0_a = Rb2h * G * C2.adjoint();
    c2_mid_q0_b = C2 * Rb1h;
    c2_before_q1 = Lb2h * C3;
    c2_before_q0 = Rb2h * C4;
}

// Overlap of the target with the best circuit of 0, 1, 2 and 3 basis gates, from the Weyl angles
// alone. Two gates reach |t| = 4 when c = 0, and three reach it for every target, hence the
// constant.
std::vector<cd> TwoQubitBasisDecomposer::traces_per_basis_count(const WeylDecomposition& t) const
{
    const double a = t.a, b = t.b, c = t.c, beta = basis.b;
    std::vector<cd> tr(4);
    tr[0] = cd(4.0 * (std::cos(a) * std::cos(b) * std::cos(c)), 4.0 * (std::sin(a) * std::sin(b) * std::sin(c)));
    tr[1] = cd(4.0 * (std::cos(kPi / 4 - a) * std::cos(beta - b) * std::cos(c)),
               4.0 * (std::sin(kPi / 4 - a) * std::sin(beta - b) * std::sin(c)));
    tr[2] = cd(4.0 * std::cos(c), 0.0);
    tr[3] = cd(4.0, 0.0);
    return tr;
}

// Without a basis gate the canonical part is dropped and the outer and inner local factors merge,
// so the result is exact only for a target that is a product of one-qubit gates.
std::vector<Eigen::Matrix2cd> TwoQubitBasisDecomposer::one_qubit_factors_0(const WeylDecomposition& t) const
{
    return {t.k1_right * t.k2_right, t.k1_left * t.k2_left};
}

// The adjoints strip CZ's own local factors and the target's replace them, leaving CZ's canonical
// part in place of the target's.
std::vector<Eigen::Matrix2cd> TwoQubitBasisDecomposer::one_qubit_factors_1(const WeylDecomposition& t) const
{
    return {basis.k2_right.adjoint() * t.k2_right, basis.k2_left.adjoint() * t.k2_left,
            t.k1_right * basis.k1_right.adjoint(), t.k1_left * basis.k1_left.adjoint()};
}

// Angles a and b enter through the middle Rz rotations. Angle c is not used, which is why the
// two-gate trace depends on c alone.
std::vector<Eigen::Matrix2cd> TwoQubitBasisDecomposer::one_qubit_factors_2(const WeylDecomposition& t) const
{
    return {c2_before_q0 * t.k2_right,
            c2_before_q1 * t.k2_left,
            c2_mid_q0_a * make_rz_matrix(2.0 * t.b) * c2_mid_q0_b,
            c2_mid_q1_a * make_rz_matrix(-2.0 * t.a) * c2_mid_q1_b,
            t.k1_right * c2_after_q0,
            t.k1_left * c2_after_q1};
}

// Angle c enters through the extra q0 rotation between the second and third CZ. The q1 factor in
// that layer is the same for every target.
std::vector<Eigen::Matrix2cd> TwoQubitBasisDecomposer::one_qubit_factors_3(const WeylDecomposition& t) const
{
    return {c3_before_q0 * t.k2_right,
            c3_before_q1 * t.k2_left,
            c3_mid1_q0_a * make_rz_matrix(2.0 * t.b) * c3_mid1_q0_b,
            c3_mid1_q1_a * make_rz_matrix(-2.0 * t.a) * c3_mid1_q1_b,
            c3_mid2_q0_a * make_rz_matrix(-2.0 * t.c) * c3_mid2_q0_b,
            c3_mid2_q1,
            t.k1_right * c3_after_q0,
            t.k1_left * c3_after_q1};
}

// The default branch takes every k above 2, so callers must keep k at 3 or less.
std::vector<Eigen::Matrix2cd> TwoQubitBasisDecomposer::factors_for(const WeylDecomposition& t, size_t k) const
{
    switch (k) {
    case 0:
        return one_qubit_factors_0(t);
    case 1:
        return one_qubit_factors_1(t);
    case 2:
        return one_qubit_factors_2(t);
    default:
        return one_qubit_factors_3(t);
    }
}

// Emits k layers of two one-qubit factors and a CZ, then a closing pair. D must hold 2k + 2
// entries: for k = 2 the loop uses 0 to 3, and 4 and 5 close the circuit.
QCircuit TwoQubitBasisDecomposer::assemble(const WeylDecomposition& t, size_t k,
                                           const std::vector<Eigen::Matrix2cd>& D,
                                           const std::vector<size_t>& qubits) const
{
    QCircuit circuit;
    // Each CZ brings its own global phase relative to its canonical form, so it is subtracted once
    // per gate used.
    double g = t.global_phase - static_cast<double>(k) * basis.global_phase;
    // The two-gate factors multiply out with the opposite sign, and a half turn, e^{i pi} = -1,
    // makes up for it.
    if (k == 2)
        g += kPi;
    const Eigen::MatrixXcd I = Eigen::MatrixXcd::Identity(2, 2);
    // A factor that is the identity up to a phase e^{i psi} is left out, and psi joins the
    // phase that the last factor carries: the circuit keeps the target's global phase, which
    // matters once the circuit is controlled or stands for a whole program's state.
    auto place = [&](const Eigen::Matrix2cd& m, size_t q) {
        if (!equal_up_to_global_phase(m, I, 1e-12))
            circuit << unitary_to_U4(q, m);
        else
            g += std::arg(m.trace());
    };
    const size_t q0 = qubits[0], q1 = qubits[1];
    for (size_t j = 0; j < k; ++j) {
        place(D[2 * j], q0);
        place(D[2 * j + 1], q1);
        circuit << CZ(q0, q1);
    }
    // Must precede the building of the last factor, since a skipped gate here still changes g.
    place(D[2 * k], q0);
    // The last factor is left out only when it is the identity, phase included.
    const Eigen::Matrix2cd last = D[2 * k + 1] * cd(std::cos(g), std::sin(g));
    // A 2x2 unitary has trace 2 only if it is the identity. For -I the distance is 2, so the gate
    // stays and its sign is kept; a test up to global phase would lose it.
    if (std::abs(1.0 - last.trace() / 2.0) >= 1e-12)
        circuit << unitary_to_U4(q1, last);
    return circuit;
}

QCircuit TwoQubitBasisDecomposer::decompose(const Eigen::MatrixXcd& target, const std::vector<size_t>& qubits) const
{
    check_shape(target);
    check_two_qubits(qubits);
    const WeylDecomposition w(target, 1e-15);
    const std::vector<cd> tr = traces_per_basis_count(w);
    size_t k = 0;
    double best = fidelity_of_trace(tr[0]);
    // The strict comparison keeps the smaller count on a tie: for the identity, counts 0 and 3
    // both score 1 and k stays 0.
    for (size_t i = 1; i < 4; ++i) {
        const double f = fidelity_of_trace(tr[i]);
        if (f > best) {
            best = f;
            k = i;
        }
    }
    return assemble(w, k, factors_for(w, k), qubits);
}

// Forces the given count even when it can't reproduce the target; the circuit is then an
// approximation.
QCircuit TwoQubitBasisDecomposer::decompose_with_basis_count(const Eigen::MatrixXcd& target,
                                                             const std::vector<size_t>& qubits,
                                                             size_t basis_count) const
{
    check_shape(target);
    check_two_qubits(qubits);
    if (basis_count > 3)
        throw std::invalid_argument("basis_count must be <= 3.");
    const WeylDecomposition w(target, 1e-15);
    return assemble(w, basis_count, factors_for(w, basis_count), qubits);
}

// Leaves out gate errors: entry k rates only how closely k perfect basis gates can match U. The
// shape of U is not checked here.
std::vector<double> expected_fidelities(const TwoQubitBasisDecomposer& decomposer, const Eigen::MatrixXcd& U)
{
    const Eigen::MatrixXcd copy = U;
    const WeylDecomposition w(copy, 1e-15);
    const std::vector<cd> tr = decomposer.traces_per_basis_count(w);
    std::vector<double> f(4);
    for (size_t k = 0; k < 4; ++k)
        f[k] = fidelity_of_trace(tr[k]);
    return f;
}

BasisFidelitySynthesis TwoQubitBasisDecomposer::synthesize_with_basis_fidelity(const Eigen::Matrix4cd& target,
                                                                               const std::vector<size_t>& qubits,
                                                                               double basis_fidelity) const
{
    if (qubits.size() != 2)
        throw std::invalid_argument(
            "TwoQubitBasisDecomposer::synthesize_with_basis_fidelity: expected exactly two qubits.");
    // The finiteness test is needed for NaN, which would pass both range comparisons.
    if (!std::isfinite(basis_fidelity) || basis_fidelity < 0.0 || basis_fidelity > 1.0)
        throw std::invalid_argument(
            "TwoQubitBasisDecomposer::synthesize_with_basis_fidelity: basis_fidelity must be finite and in [0, 1].");
    const std::vector<double> F = expected_fidelities(*this, target);
    size_t k = 0;
    double best = F[0];
    for (size_t i = 1; i < 4; ++i) {
        // Each extra gate must earn its cost. For a CZ target F[0] = 0.6 and F[1] = 1: at basis
        // fidelity 0.99 one gate wins with 0.99, but at 0.5 it scores 0.5 and the gate-free
        // circuit is chosen.
        const double s = std::pow(basis_fidelity, static_cast<double>(i)) * F[i];
        if (s > best) {
            best = s;
            k = i;
        }
    }
    BasisFidelitySynthesis result;
    result.basis_count = k;
    // trace_fidelity is the match with perfect gates, whereas expected_fidelity also includes the
    // gate penalty.
    result.trace_fidelity = F[k];
    result.expected_fidelity = best;
    result.circuit = decompose_with_basis_count(Eigen::MatrixXcd(target), qubits, k);
    return result;
}

const TwoQubitBasisDecomposer& get_cz_basis_decomposer()
{
    // Initialization of a function-local static is thread-safe, so concurrent first callers get
    // one fully built instance.
    static const TwoQubitBasisDecomposer instance;
    return instance;
}

namespace {
// Initializing this flag registers construction of the shared instance with finish_before_fork. A
// fork during another thread's first call would otherwise leave the child with a half-finished
// static.
[[maybe_unused]] const bool g_decomposer_made_before_fork = finish_before_fork([] { (void)get_cz_basis_decomposer(); });
} // namespace

} // namespace Zorvath
