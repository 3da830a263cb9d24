#include "Variational/NdArray.hpp"

#include <limits>
#include <stdexcept>

#include "Core/Platform/CheckedAccess.hpp"
#include "Core/QuantumCircuit/QGate.hpp"
#include "Variational/VariationalMessages.hpp"

namespace Zorvath {

void NdArrayBase::set_dims(const std::vector<size_t>& dims)
{
    if (dims.empty())
        return;
    constexpr size_t kMax = std::numeric_limits<size_t>::max();
    size_t product = dims[0];
    for (size_t i = 1; i < dims.size(); ++i) {
        if (product == 0 || dims[i] >= kMax / product)
            throw std::runtime_error(VariationalMessages::kSetDimsFailed);
        product *= dims[i];
    }
    const size_t n = dims.size();
    std::vector<size_t> strides(n);
    strides[n - 1] = 1;
    for (size_t k = n - 1; k-- > 0;)
        strides[k] = dims[k + 1] * strides[k + 1];
    m_dims = dims;
    m_strides = std::move(strides);
    m_total = product;
}

namespace {

// Row-major position of idx; IndexOutOfBoundsException once the running position reaches
// total (or passes it, when `allow_total`).
size_t bounded_position(const std::vector<size_t>& strides, size_t total, const std::vector<size_t>& idx,
                        bool allow_total)
{
    size_t sum = 0;
    for (size_t i = 0; i < idx.size(); ++i) {
        const size_t stride = checked_at(strides, i);
        size_t term = 0;
        // A product or sum past 64 bits lies past the end as well; never let it wrap.
        if (__builtin_mul_overflow(idx[i], stride, &term) || __builtin_add_overflow(sum, term, &sum))
            throw IndexOutOfBoundsException();
        if (sum > total || (sum == total && !allow_total))
            throw IndexOutOfBoundsException();
    }
    return sum;
}

} // namespace

size_t NdArrayBase::flat_index(const std::vector<size_t>& idx) const
{
    return bounded_position(m_strides, m_total, idx, false);
}

size_t NdArrayBase::result_position(const std::vector<size_t>& idx) const
{
    return bounded_position(m_strides, m_total, idx, true);
}

std::vector<size_t> NdArrayBase::unflatten(size_t pos) const
{
    std::vector<size_t> out;
    out.reserve(m_strides.size());
    for (size_t s : m_strides) {
        if (s == 0) { // only in a shape of total 0 ([.., 0]); no position lies inside it
            out.push_back(0);
            continue;
        }
        out.push_back(pos / s);
        pos %= s;
    }
    return out;
}

} // namespace Zorvath
