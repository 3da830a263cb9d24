#include "QuantumInformation/StateVector.hpp"

#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>

#include "QuantumInformation/Messages.hpp"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.hpp"
#include "QuantumInformation/Unitary.hpp"

namespace Zorvath {
namespace QuantumInformation {

namespace {

using cd = std::complex<double>;

// Qubits of the smallest power-of-two length not below `count` (count >= 1), refused when
// that length cannot be held.
std::uint64_t padded_qubits(std::uint64_t count)
{
    const std::uint64_t q = index_bits(count);
    checked_dimension("StateVector", q, 1);
    return q;
}

} // namespace

StateVector::StateVector() : StateVector(std::uint64_t(1)) {}

StateVector::StateVector(std::uint64_t qbit_total)
{
    const std::uint64_t dim = checked_dimension("StateVector", qbit_total, 1);
    reset_storage(dim, 1);
    m_type = MatrixType::COL_VECTOR;
    set(0, 0, 1.0);
    set_qubit_count(qbit_total);
    m_flag = 1;
    m_system_type = Q2Q1Q0;
}

template <class ValueAt>
void StateVector::build_normalised(std::uint64_t q, std::uint64_t count, ValueAt value_at)
{
    const std::uint64_t dim = std::uint64_t(1) << q;
    reset_storage(dim, 1);
    m_type = MatrixType::COL_VECTOR;
    m_flag = 1;
    m_system_type = Q2Q1Q0;
    set_qubit_count(q);
    for (std::uint64_t i = 0; i < count; ++i)
        set(i, 0, value_at(i));
    double norm = L2().real();
    if (std::isinf(norm)) {
        // Finite amplitudes near the largest double can have a norm beyond it: scaled down
        // by a power of two first (exactly), they give the same normalised state.
        bool finite = true;
        for (std::uint64_t i = 0; i < dim && finite; ++i)
            finite = std::isfinite(Matrix::at(i, 0).real()) && std::isfinite(Matrix::at(i, 0).imag());
        if (finite) {
            const double down = std::ldexp(1.0, -64);
            for (std::uint64_t i = 0; i < dim; ++i)
                set(i, 0, Matrix::at(i, 0) * down);
            norm = L2().real();
        }
    }
    // 0 / 0 would leave every amplitude not-a-number without a word.
    if (norm == 0.0)
        throw std::runtime_error(Messages::kStateVectorAllZero);
    const cd divisor(norm, 0.0);
    for (std::uint64_t i = 0; i < dim; ++i)
        set(i, 0, Matrix::at(i, 0) / divisor);
}

StateVector::StateVector(const Eigen::VectorXcd& amplitudes)
{
    if (amplitudes.size() == 0)
        throw std::runtime_error(Messages::kStateVectorNoAmplitudes);
    const auto count = static_cast<std::uint64_t>(amplitudes.size());
    build_normalised(padded_qubits(count), count, [&](std::uint64_t i) { return amplitudes(Eigen::Index(i)); });
}

StateVector::StateVector(const std::vector<std::complex<double>>& amplitudes)
{
    if (amplitudes.empty())
        throw std::runtime_error(Messages::kStateVectorNoAmplitudes);
    build_normalised(padded_qubits(amplitudes.size()), amplitudes.size(),
                     [&](std::uint64_t i) { return amplitudes[i]; });
}

StateVector::StateVector(const std::map<std::uint64_t, std::complex<double>>& amplitudes)
{
    if (amplitudes.empty())
        throw std::runtime_error(Messages::kStateVectorNoAmplitudes);
    // Largest key + 1 would overflow for the key 2^64 - 1, which needs 64 qubits.
    const std::uint64_t largest = amplitudes.rbegin()->first;
    const std::uint64_t q = largest == UINT64_MAX ? 64 : index_bits(largest + 1);
    checked_dimension("StateVector", q, 1);
    // Missing keys read 0.
    build_normalised(q, largest + 1, [&](std::uint64_t i) {
        const auto it = amplitudes.find(i);
        return it == amplitudes.end() ? cd(0.0) : it->second;
    });
}

bool StateVector::is_valid() const
{
    const cd norm = L2();
    return std::abs(norm.real() - 1.0) < 1e-4 && std::abs(norm.imag()) < 1e-4;
}

std::complex<double> StateVector::purity() const
{
    const std::uint64_t d = dim();
    if (d == 0) {
        std::cerr << Messages::kStateVectorPurityEmpty << std::flush;
        return cd(0.0, 0.0);
    }
    double s = 0.0;
    for (std::uint64_t i = 0; i < d; ++i)
        s += std::norm(Matrix::at(i, 0));
    return cd(s * s, 0.0);
}

void StateVector::repair_dim()
{
    const std::uint64_t q = m_qubits.size();
    // No list of 64 or more qubits can be built, and 2^q would not fit.
    if (q >= 64)
        return;
    const std::uint64_t d = std::uint64_t(1) << q;
    if (dim() > d) {
        std::cerr << Messages::kStateVectorRepairDim << std::flush;
        return;
    }
    if (d >= m_row_total && m_col_total < 2) {
        m_row_total = d;
        m_col_total = 1;
    }
}

bool StateVector::operator==(const StateVector& other) const
{
    return m_qubits == other.m_qubits && Matrix::operator==(other);
}

Matrix<std::complex<double>> StateVector::get_density_matrix() const
{
    // The outer product stores dim^2 entries, far more than the vector itself.
    checked_dimension("StateVector", index_bits(dim()), 2);
    Matrix<cd> rho = matrix_multply_on_left(hermitian_conjugate());
    rho.set_matrix_type(MatrixType::SQUARE);
    return rho;
}

StateVector StateVector::evolve(const QCircuit& circuit) const
{
    StateVector copy(*this);
    copy.update_by_evolve(circuit);
    return copy;
}

namespace {

// 2^n in decimal, written as a power where it does not fit in 64 bits. The qubit count
// saturates at 2^64 - 1 only for a circuit on qubit 2^64 - 1, which needs 2^64 qubits.
std::string power_of_two_text(std::uint64_t n)
{
    if (n < 64)
        return std::to_string(std::uint64_t(1) << n);
    return n == UINT64_MAX ? "2^18446744073709551616" : "2^" + std::to_string(n);
}

} // namespace

StateVector& StateVector::update_by_evolve(const QCircuit& circuit)
{
    // The circuit acts on 2^n amplitudes, n its highest qubit index + 1: the dimension of its
    // unitary, known without building it.
    const std::uint64_t n = unitary_detail::circuit_qubit_count(circuit);
    const bool same_dim = n < 64 && (std::uint64_t(1) << n) == dim();
    if (!same_dim)
        throw std::runtime_error(std::string(Messages::kStateVectorEvolveDimHead) +
                                 Messages::kStateVectorEvolveUnitaryDim + power_of_two_text(n) + "\n" +
                                 Messages::kStateVectorEvolveStateDim + std::to_string(dim()) + "\n");
    if (n == 0 || m_col_total != 1 || m_type != MatrixType::COL_VECTOR) {
        // No qubit to act on, or a shape the simulator does not take: U times the matrix.
        const Unitary u(circuit, Q2Q1Q0);
        Matrix<cd> product = u.matrix_multply_on_left(*this);
        static_cast<Matrix<cd>&>(*this) = std::move(product);
        m_type = MatrixType::COL_VECTOR;
        return *this;
    }
    // The circuit applied to the amplitudes, gate by gate, as each column of its unitary is
    // computed: U psi without U. The result is a second state beside the receiver.
    checked_dimension("StateVector", n, 1);
    std::vector<cd> amplitudes;
    if (block_is_matrix()) {
        amplitudes.assign(block_data(), block_data() + dim());
    } else {
        amplitudes.resize(dim());
        for (std::uint64_t i = 0; i < dim(); ++i)
            amplitudes[i] = Matrix::at(i, 0);
    }
    CPUQVM<double> qvm;
    qvm.apply_circuit_to(circuit, amplitudes);
    static_cast<Matrix<cd>&>(*this) = Matrix<cd>::all_stored(dim(), 1, std::move(amplitudes), MatrixType::COL_VECTOR);
    return *this;
}

} // namespace QuantumInformation
} // namespace Zorvath
