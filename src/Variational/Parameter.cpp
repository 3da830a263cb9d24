/*
 * Manages the shape, labels, gradients and binding state of a parameter array whose values stay in
 * the caller's memory. set_dims_info comes first and sizes the gradients; bind_data then attaches
 * values and clears the accumulated results. Between bind and unbind, value_at feeds evaluation
 * and add_gradient collects the derivatives. Positions are row-major throughout, so values,
 * gradients and element labels share one index.
 */
#include "Variational/Parameter.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "Core/Platform/MemoryCheck.hpp"
#include "Core/QuantumCircuit/QGate.hpp"
#include "Variational/VariationalMessages.hpp"

namespace Zorvath {

namespace {

// Refuses, before the shape changes, dimensions whose gradient vector (one double per
// element) the memory cannot hold; a shape that overflows fails as set_dims does.
void require_gradient_room(const std::vector<size_t>& dims, const std::vector<double>& gradients)
{
    if (dims.empty())
        return;
    NdArrayBase shape;
    shape.set_dims(dims);
    // A resize within the existing capacity allocates nothing, so there is no memory to ask for.
    if (shape.total() <= gradients.capacity())
        return;
    require_memory(saturating_bytes(shape.total(), sizeof(double)),
                   [&] { return "Parameter : a gradient vector of " + std::to_string(shape.total()) + " elements"; });
}

} // namespace

// Call it after m_values has its new shape, since the length is taken from there. Gradients that
// still fit keep their numbers and added ones start at 0.0.
void Parameter::resize_gradients(const std::vector<size_t>& dims)
{
    m_grad_shape.set_dims(dims);
    m_gradients.resize(m_values.total(), 0.0);
}

void Parameter::set_dims_info(const std::vector<size_t>& dims)
{
    require_gradient_room(dims, m_gradients);
    m_values.set_dims(dims);
    m_dim_labels.resize(dims.size());
    resize_gradients(dims);
}

void Parameter::set_dims_info(const std::vector<size_t>& dims, const std::vector<std::string>& labels)
{
    // Both label checks run before the shape is touched, so a refused call changes nothing.
    if (dims.size() != labels.size())
        throw std::runtime_error(VariationalMessages::kDimsLabelsCount);
    std::unordered_set<std::string> seen;
    for (const auto& l : labels)
        if (!seen.insert(l).second)
            throw std::runtime_error(VariationalMessages::kDimsLabelsRepeated);
    require_gradient_room(dims, m_gradients);
    m_values.set_dims(dims);
    resize_gradients(dims);
    m_dim_labels.resize(dims.size());
    for (size_t i = 0; i < labels.size(); ++i) {
        m_dim_labels[i] = labels[i];
        m_dim_label_index[labels[i]] = i;
    }
    m_bound = false;
}

void Parameter::bind_data(const double* data)
{
    m_bound = true;
    if (m_values.dims().empty())
        throw std::runtime_error(VariationalMessages::kBindWithoutDims);
    if (data == nullptr)
        throw std::runtime_error(VariationalMessages::kBindNull);
    m_values.set_data(data);
    // Every bind, including a rebind for the next group, starts the sums afresh; read the
    // gradients and the expectation before binding again.
    std::fill(m_gradients.begin(), m_gradients.end(), 0.0);
    m_expectation = 0.0;
}

void Parameter::unbind_data()
{
    m_values.set_data(nullptr);
    m_bound = false;
}

double Parameter::value_at(size_t pos) const
{
    // Tested before the binding state, so a bad position is refused even while unbound reads would
    // give 0.0.
    if (pos >= m_values.total())
        throw IndexOutOfBoundsException();
    if (!m_bound)
        return 0.0;
    if (m_values.data() == nullptr)
        throw std::runtime_error(VariationalMessages::kNoDataBound);
    return m_values.data()[pos];
}

double Parameter::add_gradient(size_t pos, double g)
{
    if (pos >= m_gradients.size())
        throw IndexOutOfBoundsException();
    return m_gradients[pos] += g;
}

size_t Parameter::set_element_label(std::vector<size_t> idx, std::string label)
{
    // Labels are unique across the array, and nothing is stored until both this check and
    // flat_index have passed. With dims {2, 3}, index {1, 2} is stored at 1 * 3 + 2 = 5.
    if (m_label_pos.count(label) != 0)
        throw std::runtime_error(VariationalMessages::kLabelInUse);
    const size_t pos = m_values.flat_index(idx);
    m_pos_label[pos] = label;
    m_label_pos[label] = pos;
    return pos;
}

size_t Parameter::pos_at(const std::string& label) const
{
    auto it = m_label_pos.find(label);
    if (it == m_label_pos.end())
        throw std::runtime_error(std::string(VariationalMessages::kNoElementWithLabel) + label + ")");
    return it->second;
}

size_t Parameter::pos_at(const std::vector<size_t>& idx) const { return m_values.flat_index(idx); }

std::vector<size_t> Parameter::index_of(size_t pos) const
{
    // unflatten does not check its argument, so the range is tested here. With dims {2, 3},
    // position 5 gives 5 / 3 = 1 and remainder 2, hence {1, 2}.
    if (pos >= m_values.total())
        return {};
    return m_values.unflatten(pos);
}

std::string Parameter::label_of(size_t pos) const
{
    auto it = m_pos_label.find(pos);
    return it == m_pos_label.end() ? std::string() : it->second;
}

} // namespace Zorvath
