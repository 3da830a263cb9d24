// Kraus operators: construction, conversion from the other representations, the push_back /
// append / clear rules and the text form.
#include "QuantumInformation/Kraus.hpp"

#include <stdexcept>

#include "QuantumInformation/ChannelConversions.hpp"
#include "QuantumInformation/DensityMatrix.hpp"
#include "QuantumInformation/Messages.hpp"

namespace Zorvath {
namespace QuantumInformation {

namespace {

std::vector<QuantumChannel::CMatrix> to_matrices(const std::vector<Eigen::MatrixXcd>& dense)
{
    std::vector<QuantumChannel::CMatrix> out;
    out.reserve(dense.size());
    for (const Eigen::MatrixXcd& d : dense)
        out.emplace_back(d);
    return out;
}

} // namespace

Kraus::Kraus()
{
    m_representation = ChannelRepresentation::KRAUS;
}

Kraus::Kraus(const CMatrix& op) : Kraus()
{
    push_back(op, false);
}

Kraus::Kraus(const Eigen::MatrixXcd& op) : Kraus(CMatrix(op)) {}

Kraus::Kraus(const std::vector<CMatrix>& left) : Kraus()
{
    set_lists(left, {});
}

Kraus::Kraus(const std::vector<Eigen::MatrixXcd>& left) : Kraus()
{
    set_lists(to_matrices(left), {});
}

Kraus::Kraus(const std::vector<CMatrix>& left, const std::vector<CMatrix>& right) : Kraus()
{
    set_lists(left, right);
}

Kraus::Kraus(const std::vector<Eigen::MatrixXcd>& left, const std::vector<Eigen::MatrixXcd>& right) : Kraus()
{
    set_lists(to_matrices(left), to_matrices(right));
}

void Kraus::set_lists(const std::vector<CMatrix>& left, const std::vector<CMatrix>& right)
{
    // Operators of another shape than the first one are refused (the constructor fails)
    // rather than dropping the whole list.
    for (const CMatrix& op : left)
        push_back(op, false);
    if (right.size() != left.size())
        return;
    for (const CMatrix& op : right)
        push_back(op, true);
}

Kraus::Kraus(const QuantumChannel& other) : Kraus()
{
    const ChannelRepresentation source = other.representation();
    if (source == ChannelRepresentation::KRAUS) {
        static_cast<QuantumChannel&>(*this) = other;
        return;
    }
    m_output_dim = other.get_output_dim();
    m_input_dim = other.get_input_dim();
    Choi_to_Kraus(*this, choi_matrix_of(other, Messages::kKrausUnknownSource));
}

bool Kraus::push_back(const CMatrix& op, bool right)
{
    if (m_left.empty() && m_right.empty()) {
        m_output_dim = op.row_total();
        m_input_dim = op.col_total();
    } else if (op.row_total() != m_output_dim || op.col_total() != m_input_dim) {
        throw std::runtime_error(Messages::kKrausDimMismatch);
    }
    (right ? m_right : m_left).push_back(op);
    return true;
}

bool Kraus::append(const Kraus& other)
{
    if (other.m_output_dim != m_output_dim || other.m_input_dim != m_input_dim)
        throw std::runtime_error(Messages::kKrausDimMismatch);
    // Copies first: `other` may be this object.
    const std::vector<CMatrix> left = other.m_left;
    const std::vector<CMatrix> right = other.m_right;
    for (const CMatrix& op : left)
        push_back(op, false);
    for (const CMatrix& op : right)
        push_back(op, true);
    return true;
}

void Kraus::clear()
{
    m_output_dim = 0;
    m_input_dim = 0;
    m_left.clear();
    m_right.clear();
}

std::string Kraus::Kraus_text(bool newline) const
{
    const std::string nl = newline ? "\n" : "";
    const std::string sep = newline ? "\n" : " ";
    std::string text = "[Kraus:" + nl + "[Kraus_left:" + nl;
    for (const CMatrix& op : m_left)
        text += op.print(newline) + sep;
    text += "]" + nl + "[Kraus_right:" + nl;
    for (std::size_t i = 0; i < m_right.size(); ++i) {
        text += m_right[i].print(newline);
        if (i + 1 != m_right.size())
            text += " ";
        text += sep;
    }
    text += "]" + nl + "]" + nl;
    return text;
}

DensityMatrix Kraus::evolve(const State& state) const
{
    return evolve_through_superop(state, Messages::kKrausEvolveDimMismatch, Messages::kKrausUnknownSource);
}

} // namespace QuantumInformation
} // namespace Zorvath
