/*
 * Turns text such as "X0 Z3" into Pauli terms and back, and keeps the terms with their
 * coefficients in the order they were added. Text enters through add_term(), which has
 * parse_term() check it and then stores the result under a growing key; both constructors take
 * that route. Equal labels are not merged, so adding "X0" twice gives two terms.
 */
#include "Core/QuantumCircuit/PauliOperator.hpp"

#include <cctype>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace Zorvath {

namespace {
char letter_char(std::int32_t code)
{
    switch (code) {
    case PAULI_I: return 'I';
    case PAULI_X: return 'X';
    case PAULI_Y: return 'Y';
    default: return 'Z';
    }
}
} // namespace

// Identity letters are left out, so "X0 I1" comes back as "X0" and a term of identities alone
// gives an empty string.
std::string PauliTerm::label() const
{
    std::string s;
    for (const auto& [q, code] : letters) {
        if (code == PAULI_I)
            continue;
        if (!s.empty())
            s += ' ';
        s += letter_char(code);
        s += std::to_string(q);
    }
    return s;
}

PauliTerm PauliOperator::parse_term(const std::string& label)
{
    PauliTerm term;
    std::istringstream in(label);
    std::string tok;
    while (in >> tok) {
        auto bad = [&](const char* why) {
            return std::invalid_argument(fmt::format("Invalid Pauli term '{}': {} in '{}'.", label, why, tok));
        };
        std::int32_t code;
        switch (tok[0]) {
        case 'I': code = PAULI_I; break;
        case 'X': code = PAULI_X; break;
        case 'Y': code = PAULI_Y; break;
        case 'Z': code = PAULI_Z; break;
        default: throw bad("expected a letter I, X, Y or Z");
        }
        if (tok.size() < 2)
            throw bad("missing qubit index");
        for (size_t i = 1; i < tok.size(); ++i)
            if (!std::isdigit(static_cast<unsigned char>(tok[i])))
                throw bad("qubit index is not a non-negative integer");
        // At most five digits pass, so the largest index is 99999 and std::stoul below cannot
        // overflow.
        if (tok.size() > 6)
            throw bad("qubit index too large");
        const size_t q = std::stoul(tok.substr(1));
        // Identity letters count here too: "I0 X0" is refused.
        if (term.letters.count(q))
            throw bad("qubit named twice");
        term.letters.emplace(q, code);
    }
    return term;
}

PauliOperator::PauliOperator(const std::vector<std::pair<std::string, std::complex<double>>>& terms)
{
    for (const auto& [label, c] : terms)
        add_term(label, c);
}

void PauliOperator::add_term(const std::string& label, std::complex<double> coefficient)
{
    PauliTerm t = parse_term(label);
    t.coefficient = coefficient;
    // One past the largest key keeps iteration in insertion order. The label was parsed before
    // this point, so a bad one leaves m_terms unchanged.
    const std::uint64_t key = m_terms.empty() ? 0 : m_terms.rbegin()->first + 1;
    m_terms.emplace(key, std::move(t));
}

size_t PauliOperator::qubit_count() const
{
    // The count is the highest index under a non-identity letter plus one, not the number of
    // letters: "X0 Z3" gives 4, "X0 I9" gives 1 and no terms give 0.
    size_t n = 0;
    for (const auto& kv : m_terms)
        for (const auto& [q, code] : kv.second.letters)
            if (code != PAULI_I && q + 1 > n)
                n = q + 1;
    return n;
}

std::string PauliOperator::to_string() const
{
    std::string s = "{";
    bool first = true;
    for (const auto& kv : m_terms) {
        const auto& c = kv.second.coefficient;
        s += fmt::format("{}\"{}\": {}", first ? "" : ", ", kv.second.label(),
                         c.imag() == 0.0 ? fmt::format("{}", c.real()) : fmt::format("({}{:+}j)", c.real(), c.imag()));
        first = false;
    }
    return s + "}";
}

Hamiltonian::Hamiltonian(const std::vector<std::pair<std::string, double>>& terms)
{
    for (const auto& [label, c] : terms)
        m_operator.add_term(label, {c, 0.0});
}

} // namespace Zorvath
