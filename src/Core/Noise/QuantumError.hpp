#pragma once
// One error that a noisy gate carries: a Pauli error (a table of Pauli strings and their
// probabilities, drawn once per rewrite) or a set of Kraus operators resolved at run time.
#include <complex>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace Zorvath {

class QuantumError {
public:
    static constexpr int PAULI = 2; // any other kind holds Kraus operators

    std::uint64_t qubit_count = 1; // 1 or 2
    int kind = PAULI;
    // Row-major square matrices of dimension 2^qubit_count; the first qubit of the
    // gate is the least significant bit of the row and column index.
    std::vector<std::vector<std::complex<double>>> kraus_ops;
    // Pauli string (letter i acts on the gate's i-th qubit) -> probability.
    std::unordered_map<std::string, double> pauli_table;
};

} // namespace Zorvath
