#pragma once
// Gradient results of the variational engine: one parameter group (ResGradients,
// ResGradientsAndExpectation) or several in group order (ResN).
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Variational/NdArray.hpp"
#include "Variational/VariationalMessages.hpp"

namespace Zorvath {
namespace MarlekResult {

class ResGradients {
public:
    ResGradients() = default;
    // Copies the gradients; the shape is set as NdArrayBase::set_dims sets it.
    ResGradients(std::vector<double> gradients, const std::vector<size_t>& dims);

    // Gradient at a multi-index of the shape (NdArrayBase::flat_index rules); a
    // position past the gradient list: std::out_of_range "invalid vector subscript".
    double at(const std::vector<size_t>& idx_s) const;
    // Gradient number idx; std::out_of_range "invalid vector subscript" past the end.
    double at(size_t idx) const;

    const std::vector<double>& gradients() const { return m_gradients; }
    size_t size() const { return m_gradients.size(); }
    const NdArray& shape() const { return m_shape; }

    // {gradient(double):{items}} with the header, {items} without.
    std::string to_string(bool with_header = true) const;

    static constexpr const char* kHeader = "gradient(double)";
    static constexpr const char* kTypeName = "ResGradients";

protected:
    std::vector<double> m_gradients;
    NdArray m_shape;
};

class ResGradientsAndExpectation : public ResGradients {
public:
    ResGradientsAndExpectation() = default;
    ResGradientsAndExpectation(std::vector<double> gradients, const std::vector<size_t>& dims, double expectation)
        : ResGradients(std::move(gradients), dims), m_expectation(expectation)
    {
    }

    double expectation_val() const { return m_expectation; }
    std::pair<double, std::vector<double>> data() const { return {m_expectation, m_gradients}; }

    // (gradient and expectation){"expectation":E,"gradients":{items}}; without the header
    // the leading "(gradient and expectation)" is left out.
    std::string to_string(bool with_header = true) const;

    static constexpr const char* kHeader = "(gradient and expectation)";
    static constexpr const char* kTypeName = "ResGradientsAndExpectation";

private:
    double m_expectation = 0.0;
};

namespace detail {
inline std::vector<double> group_data(const ResGradients& r) { return r.gradients(); }
inline std::pair<double, std::vector<double>> group_data(const ResGradientsAndExpectation& r) { return r.data(); }
} // namespace detail

// One result per parameter group, in group order.
template <class T>
class ResN {
public:
    T& at(size_t idx)
    {
        check(idx);
        return m_items[idx];
    }
    const T& at(size_t idx) const
    {
        check(idx);
        return m_items[idx];
    }

    size_t size() const { return m_items.size(); }
    void push_back(T item) { m_items.push_back(std::move(item)); }
    void reserve(size_t n) { m_items.reserve(n); }
    const std::vector<T>& items() const { return m_items; }

    // Per group: the gradient list, or the pair (expectation, gradient list).
    auto data() const
    {
        std::vector<decltype(detail::group_data(std::declval<const T&>()))> out;
        out.reserve(m_items.size());
        for (const auto& item : m_items)
            out.push_back(detail::group_data(item));
        return out;
    }

    // (header):[group texts without header, separated by ","]
    std::string to_string() const
    {
        std::string s = std::string("(") + T::kHeader + "):[";
        for (size_t i = 0; i < m_items.size(); ++i) {
            if (i)
                s += ',';
            s += m_items[i].to_string(false);
        }
        s += ']';
        return s;
    }

private:
    void check(size_t idx) const
    {
        if (idx >= m_items.size())
            throw std::runtime_error(std::string("ResN<") + T::kTypeName + VariationalMessages::kResNAtSuffix);
    }

    std::vector<T> m_items;
};

} // namespace MarlekResult
} // namespace Zorvath
