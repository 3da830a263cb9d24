#pragma once
// A pure state as a column of amplitudes over n qubits (amplitude i at row i, qubit 0 the
// least significant bit of i). Built from amplitudes it is padded with zeros to a power of
// two and normalised.
#include <complex>
#include <cstdint>
#include <map>
#include <vector>

#include <Eigen/Dense>

#include "Core/QuantumCircuit/QCircuit.hpp"
#include "QuantumInformation/Matrix.hpp"
#include "QuantumInformation/State.hpp"

namespace Zorvath {
namespace QuantumInformation {

class StateVector : public Matrix<std::complex<double>>, public State {
public:
    // One qubit in |0>.
    StateVector();
    // |0...0> on n qubits (not normalised again). Throws StateSizeError when 2^n
    // amplitudes cannot be held.
    explicit StateVector(std::uint64_t qbit_total);
    // Padded to the smallest power of two not below the length (for the map: its largest
    // key + 1), then divided by the norm; every index is stored. Empty input and
    // all-zero amplitudes are refused (std::runtime_error), as are lengths that cannot be
    // held (StateSizeError).
    explicit StateVector(const Eigen::VectorXcd& amplitudes);
    explicit StateVector(const std::vector<std::complex<double>>& amplitudes);
    explicit StateVector(const std::map<std::uint64_t, std::complex<double>>& amplitudes);
    StateVector(const StateVector&) = default;
    StateVector(StateVector&&) = default;
    StateVector& operator=(const StateVector&) = default;
    StateVector& operator=(StateVector&&) = default;
    ~StateVector() = default;

    // |norm - 1| < 1e-4.
    bool is_valid() const;
    // (sum |a_i|^2)^2 as (value, 0); a state of dimension 0 warns on stderr and gives (0, 0).
    std::complex<double> purity() const;
    // Amplitude idx, 0 when not stored.
    std::complex<double> at(std::uint64_t idx) const { return Matrix::at(idx, 0); }
    // Equal qubit lists and equal matrix parts (tags, sizes, parts within 1e-4).
    bool operator==(const StateVector& other) const;
    bool operator!=(const StateVector& other) const { return !(*this == other); }

    // A new state U * psi with U the circuit's unitary; the receiver is unchanged.
    StateVector evolve(const QCircuit& circuit) const;
    // psi becomes U * psi (not renormalised). The unitary's dimension must equal dim();
    // on failure the receiver is unchanged.
    StateVector& update_by_evolve(const QCircuit& circuit);

    // Grows the column to 2^(qubit count); warns and does nothing when it is longer.
    void repair_dim() override;
    Matrix<std::complex<double>> get_matrix() const override { return *this; }
    // psi * psi^dagger, every entry stored, tag SQUARE.
    Matrix<std::complex<double>> get_density_matrix() const override;
    std::int32_t get_type() const override { return 1; }

private:
    // Makes a 2^q x 1 column of the first `count` values of `value_at`, normalised.
    template <class ValueAt>
    void build_normalised(std::uint64_t q, std::uint64_t count, ValueAt value_at);
};

} // namespace QuantumInformation
} // namespace Zorvath
