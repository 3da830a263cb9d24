#pragma once
// Operator-sum representation of a channel: rho -> sum_i L_i rho R_i^dagger, with R_i = L_i
// unless a right list as long as the left list is given. The only representation built and
// changed operator by operator. Its representation matrix stays empty.
//
// Every operator in either list has the channel's o rows and n columns; the first operator
// put into an empty Kraus fixes them, and operators of another shape are refused.
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "QuantumInformation/QuantumChannel.hpp"

namespace Zorvath {
namespace QuantumInformation {

class Kraus : public QuantumChannel {
public:
    // Empty: no operators, o = n = 0.
    Kraus();
    explicit Kraus(const CMatrix& op);
    // The operator gets the dense-matrix tag (IDENTITY, SQUARE or NON_SQUARE). The dense forms
    // refuse operators they cannot hold before copying any (MemoryLimitError).
    explicit Kraus(const Eigen::MatrixXcd& op);
    // Left operators; all must share the first one's shape (else the push_back error).
    explicit Kraus(const std::vector<CMatrix>& left);
    // The same, keeping the operators themselves (no copies).
    explicit Kraus(std::vector<CMatrix>&& left);
    explicit Kraus(const std::vector<Eigen::MatrixXcd>& left);
    // Left and right operators. A right list of another length than the left list is ignored
    // (left empty); one of the same length must have the left operators' shape.
    Kraus(const std::vector<CMatrix>& left, const std::vector<CMatrix>& right);
    Kraus(const std::vector<Eigen::MatrixXcd>& left, const std::vector<Eigen::MatrixXcd>& right);
    Kraus(const Kraus&) = default;
    Kraus(Kraus&&) = default;
    Kraus& operator=(const Kraus&) = default;
    Kraus& operator=(Kraus&&) = default;
    // Conversion from any representation.
    explicit Kraus(const QuantumChannel& other);

    // Appends a copy of `op` to the right list (right) or the left list; always true. An
    // operator put into an empty Kraus sets o and n; otherwise it must be o x n, or the call
    // throws and changes nothing.
    bool push_back(const CMatrix& op, bool right);
    // The same, taking `op` itself instead of a copy.
    bool push_back(CMatrix&& op, bool right);
    // Appends other's left then right operators (appending an object to itself doubles it).
    // Throws, changing nothing, when the dimensions differ or the copies cannot be held.
    bool append(const Kraus& other);
    // Back to the empty state: no operators, o = n = 0.
    void clear();

    std::vector<CMatrix>& left() { return m_left; }
    const std::vector<CMatrix>& left() const { return m_left; }
    std::vector<CMatrix>& right() { return m_right; }
    const std::vector<CMatrix>& right() const { return m_right; }

    // rho -> sum_i L_i rho L_i^dagger (R_i rho L_i^dagger with a usable right list).
    DensityMatrix evolve(const State& state) const override;

    // "[Kraus:[Kraus_left:...][Kraus_right:...]]" with the operators' Matrix text; with
    // `newline` the blocks and rows end in line feeds.
    std::string Kraus_text(bool newline) const;

private:
    // Sets o and n from the first operator; throws on an operator of another shape.
    void admit(const CMatrix& op);
    template <class Op>
    void set_lists(const std::vector<Op>& left, const std::vector<Op>& right);
};

} // namespace QuantumInformation
} // namespace Zorvath
