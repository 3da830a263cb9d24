// Kraus operators: construction, conversion from the other representations, the push_back /
// append / clear rules and the text form.
#include "QuantumInformation/Kraus.hpp"

#include <algorithm>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "Core/Platform/MemoryCheck.hpp"
#include "QuantumInformation/ChannelConversions.hpp"
#include "QuantumInformation/DensityMatrix.hpp"
#include "QuantumInformation/Messages.hpp"

namespace Zorvath {
namespace QuantumInformation {

namespace {

// The room operators take once they are the channel's: each one's object in the operator list
// and its blocks, plus, for dense operators, the copy the largest one passes through on its way
// into its block. Refused before any is copied.
class OperatorRoom {
public:
    using CMatrix = QuantumChannel::CMatrix;

    void add(const Eigen::MatrixXcd& op)
    {
        const auto rows = std::uint64_t(op.rows());
        const auto cols = std::uint64_t(op.cols());
        const std::uint64_t entries = saturating_bytes(rows, cols);
        count(entries, CMatrix::dense_bytes(rows, cols));
        m_largest = std::max(m_largest, entries);
    }
    void add(const CMatrix& op)
    {
        count(saturating_bytes(op.row_total(), op.col_total()), saturating_sum(sizeof(CMatrix), op.heap_bytes()));
    }
    template <class Op>
    void add(const std::vector<Op>& ops)
    {
        for (const Op& op : ops)
            add(op);
    }
    // `growth`: bytes the lists take besides the operators' slots as they grow.
    void require(std::uint64_t growth = 0) const
    {
        const std::uint64_t passing = saturating_sum(
            heap_block_bytes(saturating_bytes(m_largest, sizeof(std::complex<double>))), growth);
        require_memory(saturating_sum(m_bytes, passing), [&] {
            return "Kraus : " + std::to_string(m_count) + (m_count == 1 ? " operator" : " operators") + " of " +
                   std::to_string(m_entries) + " entries";
        });
    }

private:
    void count(std::uint64_t entries, std::uint64_t bytes)
    {
        m_entries = saturating_sum(m_entries, entries);
        m_bytes = saturating_sum(m_bytes, bytes);
        ++m_count;
    }

    std::uint64_t m_entries = 0;
    std::uint64_t m_bytes = 0;
    std::uint64_t m_largest = 0;
    std::uint64_t m_count = 0;
};

// Capacity of `ops` once `added` more operators are pushed: unchanged while they fit, else grown
// geometrically (to twice the capacity at least), so that repeated appends stay amortised
// constant time.
std::size_t grown_capacity(const std::vector<QuantumChannel::CMatrix>& ops, std::size_t added)
{
    const std::size_t needed = ops.size() + added;
    return needed <= ops.capacity() ? ops.capacity() : std::max(needed, 2 * ops.capacity());
}

// Bytes the list's growth for `added` operators takes besides their own slots (counted with the
// operators): the new block's other slots. The operators held move into it (a move of a matrix
// allocates nothing), and the old block is freed after.
std::uint64_t growth_bytes(const std::vector<QuantumChannel::CMatrix>& ops, std::size_t added)
{
    const std::size_t capacity = grown_capacity(ops, added);
    if (capacity == ops.capacity())
        return 0;
    const std::uint64_t block = heap_block_bytes(saturating_bytes(capacity, sizeof(QuantumChannel::CMatrix)));
    const std::uint64_t counted = saturating_bytes(added, sizeof(QuantumChannel::CMatrix));
    return block > counted ? block - counted : 0;
}
static_assert(std::is_nothrow_move_constructible_v<QuantumChannel::CMatrix>);

} // namespace

Kraus::Kraus()
{
    m_representation = ChannelRepresentation::KRAUS;
}

Kraus::Kraus(const CMatrix& op) : Kraus()
{
    push_back(op, false);
}

Kraus::Kraus(const Eigen::MatrixXcd& op) : Kraus()
{
    OperatorRoom room;
    room.add(op);
    room.require();
    push_back(CMatrix(op), false);
}

Kraus::Kraus(const std::vector<CMatrix>& left) : Kraus()
{
    set_lists(left, {});
}

Kraus::Kraus(std::vector<CMatrix>&& left) : Kraus()
{
    // Refused as push_back refuses them: the first sets the shape, the others must have it.
    for (const CMatrix& op : left)
        if (op.row_total() != left.front().row_total() || op.col_total() != left.front().col_total())
            throw std::runtime_error(Messages::kKrausDimMismatch);
    if (!left.empty())
        admit(left.front());
    m_left = std::move(left);
}

Kraus::Kraus(const std::vector<Eigen::MatrixXcd>& left) : Kraus(left, {}) {}

Kraus::Kraus(const std::vector<CMatrix>& left, const std::vector<CMatrix>& right) : Kraus()
{
    set_lists(left, right);
}

Kraus::Kraus(const std::vector<Eigen::MatrixXcd>& left, const std::vector<Eigen::MatrixXcd>& right) : Kraus()
{
    set_lists(left, right);
}

template <class Op>
void Kraus::set_lists(const std::vector<Op>& left, const std::vector<Op>& right)
{
    // Operators of another shape than the first one are refused (the constructor fails)
    // rather than dropping the whole list.
    const bool with_right = right.size() == left.size();
    OperatorRoom room;
    room.add(left);
    if (with_right)
        room.add(right);
    room.require();
    m_left.reserve(m_left.size() + left.size());
    if (with_right)
        m_right.reserve(m_right.size() + right.size());
    // Dense operators are converted and moved in once each.
    const auto add = [&](const Op& op, bool to_right) {
        if constexpr (std::is_same_v<Op, CMatrix>)
            push_back(op, to_right);
        else
            push_back(CMatrix(op), to_right);
    };
    for (const Op& op : left)
        add(op, false);
    if (!with_right)
        return;
    for (const Op& op : right)
        add(op, true);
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
    admit(op);
    (right ? m_right : m_left).push_back(op);
    return true;
}

bool Kraus::push_back(CMatrix&& op, bool right)
{
    admit(op);
    (right ? m_right : m_left).push_back(std::move(op));
    return true;
}

void Kraus::admit(const CMatrix& op)
{
    if (m_left.empty() && m_right.empty()) {
        m_output_dim = op.row_total();
        m_input_dim = op.col_total();
    } else if (op.row_total() != m_output_dim || op.col_total() != m_input_dim) {
        throw std::runtime_error(Messages::kKrausDimMismatch);
    }
}

bool Kraus::append(const Kraus& other)
{
    if (other.m_output_dim != m_output_dim || other.m_input_dim != m_input_dim)
        throw std::runtime_error(Messages::kKrausDimMismatch);
    // The appended operators are counted, and each list's growth, before any is copied. `other`
    // may be this object: the lists grow first (no later move), then take copies of the operators
    // up to their former lengths.
    const size_t left_count = other.m_left.size();
    const size_t right_count = other.m_right.size();
    OperatorRoom room;
    room.add(other.m_left);
    room.add(other.m_right);
    room.require(saturating_sum(growth_bytes(m_left, left_count), growth_bytes(m_right, right_count)));
    m_left.reserve(grown_capacity(m_left, left_count));
    m_right.reserve(grown_capacity(m_right, right_count));
    for (size_t i = 0; i < left_count; ++i)
        push_back(other.m_left[i], false);
    for (size_t i = 0; i < right_count; ++i)
        push_back(other.m_right[i], true);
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
