#pragma once
// Observables: weighted sums of Pauli strings. The variational engine reads a
// Hamiltonian through its first member, the PauliOperator, whose terms it visits in
// key order; a term is an ordered map qubit -> letter and a complex coefficient.
#include <complex>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Zorvath {

enum PauliLetter : std::int32_t { PAULI_I = 0, PAULI_X = 1, PAULI_Y = 2, PAULI_Z = 3 };

struct PauliTerm {
    std::map<size_t, std::int32_t> letters; // ascending qubit order
    std::complex<double> coefficient{0.0, 0.0};

    // "X0 Z1" form, letters in ascending qubit order, identity letters omitted; "" for identity.
    std::string label() const;
};

class PauliOperator {
public:
    PauliOperator() = default;
    // Terms given as label -> coefficient, e.g. {"X0 Z1", 1.0}, {"", 0.5}. Labels are
    // blank-separated tokens of a letter (I, X, Y, Z) followed by a qubit index.
    // Throws std::invalid_argument for malformed labels or a qubit named twice in one term.
    explicit PauliOperator(const std::vector<std::pair<std::string, std::complex<double>>>& terms);

    const std::map<std::uint64_t, PauliTerm>& terms() const { return m_terms; }
    void add_term(const std::string& label, std::complex<double> coefficient);
    // Highest qubit named by any non-identity letter plus one (0 when none).
    size_t qubit_count() const;
    std::string to_string() const;

    static PauliTerm parse_term(const std::string& label);

    std::map<std::uint64_t, PauliTerm> m_terms; // key: insertion number
};

class Hamiltonian {
public:
    Hamiltonian() = default;
    explicit Hamiltonian(const std::vector<std::pair<std::string, double>>& terms);
    explicit Hamiltonian(PauliOperator op) : m_operator(std::move(op)) {}

    const PauliOperator& pauli_operator() const { return m_operator; }
    std::string to_string() const { return m_operator.to_string(); }

    PauliOperator m_operator; // first member: read as the operator itself
};

} // namespace Zorvath
