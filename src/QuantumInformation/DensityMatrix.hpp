#pragma once
// A mixed (or pure) state as a 2^n x 2^n complex matrix over n qubits, qubit 0 the least
// significant bit of both indices. Built from data it is padded to a power-of-two square
// and validated (trace 1, no negative eigenvalue).
#include <atomic>
#include <complex>
#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "Core/QuantumCircuit/QCircuit.hpp"
#include "QuantumInformation/Matrix.hpp"
#include "QuantumInformation/State.hpp"

namespace Zorvath {
namespace QuantumInformation {

class DensityMatrix : public SquareMatrix<std::complex<double>>, public State {
public:
    // |0><0| on one qubit; not validated.
    DensityMatrix();
    // |0...0><0...0| on n qubits, valid by construction (nothing to decompose). Throws
    // StateSizeError when the 2^n x 2^n matrix cannot be held.
    explicit DensityMatrix(std::uint64_t qbit_total);
    // r x c data padded to the smallest power-of-two square not below max(r, c); entries
    // inside r x c are stored (zeros included). Throws the invalid-matrix error when the
    // result is not a valid state (empty data included), StateSizeError when too large.
    explicit DensityMatrix(const Eigen::MatrixXcd& data);
    // Rows of any lengths; missing entries read 0. Padded and validated as above.
    explicit DensityMatrix(const std::vector<std::vector<std::complex<double>>>& rows);
    // From any state: a density matrix is copied, a state vector psi becomes psi psi^dagger;
    // not validated. Other types throw the conversion error.
    explicit DensityMatrix(const State& other);
    DensityMatrix(const DensityMatrix&) = default;
    DensityMatrix(DensityMatrix&&) = default;
    DensityMatrix& operator=(const DensityMatrix&) = default;
    DensityMatrix& operator=(DensityMatrix&&) = default;
    ~DensityMatrix() = default;

    // Every entry finite, trace within 1e-4 of 1 and every eigenvalue's real part >= -1e-8
    // (rounding of a valid state's zero eigenvalues). Hermiticity is not tested. The verdict
    // is kept until the matrix changes. Throws the eigen-solver's error when it fails, and
    // StateSizeError when its working copies cannot be held.
    bool is_valid() const;
    // tr(rho rho), imaginary part included.
    std::complex<double> purity() const;
    // The amplitudes of a pure state (the eigenvector of the one eigenvalue near 1, all
    // others near 0); empty when the state is not pure. Throws for a non-Hermitian matrix.
    std::vector<std::complex<double>> to_statevector() const;
    // Equal qubit lists and equal matrix parts (tags, sizes, parts within 1e-4).
    bool operator==(const DensityMatrix& other) const;
    bool operator!=(const DensityMatrix& other) const { return !(*this == other); }

    // A new state U rho U^dagger; the receiver is unchanged.
    DensityMatrix evolve(const QCircuit& circuit) const;
    // rho becomes U rho U^dagger. A unitary of another dimension makes the product throw
    // its size error; on failure the receiver is unchanged.
    DensityMatrix& update_by_evolve(const QCircuit& circuit);

    // Grows the square to 2^(qubit count); nothing when it is larger already.
    void repair_dim() override;
    Matrix<std::complex<double>> get_matrix() const override { return *this; }
    Matrix<std::complex<double>> get_density_matrix() const override { return *this; }
    std::int32_t get_type() const override { return 0; }

private:
    // Side 2^q for data of `extent` = max(rows, columns); sets sizes, tag, qubits, flag.
    void shape_for_extent(std::uint64_t extent);
    // Throws the invalid-matrix error unless is_valid().
    void validate() const;
    // The verdict of is_valid, computed.
    bool validity() const;
    // U rho U^dagger for the circuit's unitary U, as a matrix of tag SQUARE; the receiver is
    // not changed.
    Matrix<std::complex<double>> evolved(const QCircuit& circuit) const;

    // The last verdict of is_valid with the matrix version it was computed for, in one word
    // so that concurrent readers never see a verdict with another version.
    class Verdict {
    public:
        Verdict() = default;
        Verdict(const Verdict& other) : m_word(other.m_word.load(std::memory_order_relaxed)) {}
        Verdict& operator=(const Verdict& other)
        {
            m_word.store(other.m_word.load(std::memory_order_relaxed), std::memory_order_relaxed);
            return *this;
        }
        // 1 valid, 0 invalid, -1 not known for this version.
        int lookup(std::uint64_t version) const
        {
            const std::uint64_t w = m_word.load(std::memory_order_relaxed);
            return (w & 3) != 0 && (w >> 2) == (version & kVersionMask) ? int(w & 1) : -1;
        }
        void keep(std::uint64_t version, bool valid)
        {
            m_word.store(((version & kVersionMask) << 2) | (valid ? 3 : 2), std::memory_order_relaxed);
        }

    private:
        static constexpr std::uint64_t kVersionMask = (std::uint64_t(1) << 62) - 1;
        std::atomic<std::uint64_t> m_word{0};
    };
    mutable Verdict m_verdict;
};

} // namespace QuantumInformation
} // namespace Zorvath
