#pragma once
// One error that a noisy gate carries: a Pauli error (a table of Pauli strings and their
// probabilities, drawn once per rewrite) or a set of Kraus operators resolved at run time.
#include <complex>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/QuantumCircuit/QCircuit.hpp"
#include "Core/QuantumCircuit/QProg.hpp"

namespace Zorvath {

using PauliTable = std::unordered_map<std::string, double>;

class QuantumError {
public:
    static constexpr int PAULI = 2; // any other kind holds Kraus operators

    std::uint64_t qubit_count = 1; // 1 or 2
    int kind = PAULI;
    // Row-major square matrices of dimension 2^qubit_count; the first qubit of the
    // gate is the least significant bit of the row and column index.
    std::vector<std::vector<std::complex<double>>> kraus_ops;
    // Pauli string (letter i acts on the gate's i-th qubit) -> probability.
    PauliTable pauli_table;

    // One random draw of the Pauli error on `qubits` (one or two): X, Y and Z gates for the
    // drawn string's letters; a one-qubit error on two qubits draws from its table
    // tensored with itself.
    QCircuit error_circuit(const std::vector<size_t>& qubits) const;
    // The Kraus operators on `qubits`, copied unchanged.
    KarusOperation kraus_operation(const std::vector<size_t>& qubits) const;
};

// A Pauli error on given qubits, prepared once for many draws: draw() picks a string as
// error_circuit does (same table, same distribution, same failures) and returns its gates.
class PauliErrorSampler {
public:
    PauliErrorSampler(const QuantumError& error, const std::vector<size_t>& qubits);
    // One draw from the calling thread's Pauli engine.
    const std::vector<QGate>& draw() const;

private:
    std::discrete_distribution<size_t>::param_type weights_;
    std::vector<std::vector<QGate>> gates_; // per string: X, Y, Z gates for its letters
    std::vector<bool> length_ok_;           // the string has one letter per qubit
};

// Table of two independent errors: s+t -> p*q for every (s, p) of a and (t, q) of b.
PauliTable pauli_table_tensor(const PauliTable& a, const PauliTable& b);

} // namespace Zorvath
