#pragma once
// The mutable parameters of a variational circuit: an n-dimensional array of real
// values addressed by multi-index, flat position or element label. The values are
// read from the caller's array, bound only for the duration of one engine call
// (ParameterBinding); next to them sit one gradient per element and an accumulated
// expectation value.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "Variational/NdArray.hpp"

namespace Zorvath {

class Parameter {
public:
    Parameter() = default;

    // Shape alone: keeps dimension labels that remain, new ones are empty; keeps the
    // binding state.
    void set_dims_info(const std::vector<size_t>& dims);
    // Shape with one unique label per dimension; clears the binding.
    void set_dims_info(const std::vector<size_t>& dims, const std::vector<std::string>& labels);

    // Binds the caller's values and clears the gradients and the expectation. Marks the
    // parameter bound before its checks, so a refused bind leaves it bound without data.
    void bind_data(const double* data);
    // Forgets the caller's values: reads give 0.0 again. Gradients and expectation stay.
    void unbind_data();
    bool is_bound() const { return m_bound; }

    // Value of one element: 0.0 while unbound. A position outside the current shape is
    // refused with IndexOutOfBoundsException.
    double value_at(size_t pos) const;

    size_t size() const { return m_values.total(); }
    const std::vector<size_t>& dims() const { return m_values.dims(); }
    const std::vector<std::string>& dim_labels() const { return m_dim_labels; }

    std::vector<double>& gradients() { return m_gradients; }
    const std::vector<double>& gradients() const { return m_gradients; }
    // Adds g to one gradient and returns the new value; IndexOutOfBoundsException
    // for a position outside the current shape.
    double add_gradient(size_t pos, double g);

    double expectation() const { return m_expectation; }
    double add_expectation(double x) { return m_expectation += x; }

    size_t set_element_label(std::vector<size_t> idx, std::string label);
    size_t pos_at(const std::string& label) const;
    size_t pos_at(const std::vector<size_t>& idx) const;
    // Multi-index of a flat position; empty when the position is not below the total.
    std::vector<size_t> index_of(size_t pos) const;
    // Label of an element, or an empty string.
    std::string label_of(size_t pos) const;

private:
    void resize_gradients(const std::vector<size_t>& dims);

    std::unordered_map<size_t, std::string> m_pos_label;
    std::unordered_map<std::string, size_t> m_label_pos;
    std::vector<std::string> m_dim_labels;
    std::unordered_map<std::string, size_t> m_dim_label_index;
    std::uint64_t m_reserved = 0;
    NdArray m_values;
    NdArrayBase m_grad_shape;
    std::vector<double> m_gradients;
    bool m_bound = false;
    double m_expectation = 0.0;
};

// Binds a Parameter to the caller's values for one scope and unbinds it on every exit,
// so no pointer into a released buffer survives the call that supplied it.
class ParameterBinding {
public:
    ParameterBinding(Parameter& parameter, const double* data) : m_parameter(parameter)
    {
        m_parameter.bind_data(data);
    }
    // Binds the next group's values within the same scope.
    void rebind(const double* data) { m_parameter.bind_data(data); }
    ~ParameterBinding() { m_parameter.unbind_data(); }
    ParameterBinding(const ParameterBinding&) = delete;
    ParameterBinding& operator=(const ParameterBinding&) = delete;

private:
    Parameter& m_parameter;
};

} // namespace Zorvath
