#include "Variational/VariationalQuantumCircuit.hpp"

#include <algorithm>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>

#include "Core/Platform/CheckedAccess.hpp"
#include "Variational/VariationalMessages.hpp"

namespace Zorvath {

VariationalQuantumCircuit::VariationalQuantumCircuit(bool pre_split)
    : m_parameter(std::make_shared<Parameter>()), m_template(std::make_shared<MarlekTemplate>()),
      m_driver(m_template, m_parameter), m_pre_split(pre_split)
{
    m_template->set_parameter(m_parameter);
}

VariationalQuantumCircuit& VariationalQuantumCircuit::append(const VariationalQuantumCircuit& sub_vqc,
                                                             const std::vector<PlaceholderPair>& placeholder_map)
{
    std::unordered_map<size_t, size_t> old_to_new;
    for (const auto& [sub, own] : placeholder_map) {
        if (!sub.is_variable() || !own.is_variable())
            throw std::runtime_error(VariationalMessages::kAppendNotBare);
        if (sub.parameter() != sub_vqc.m_parameter || own.parameter() != m_parameter)
            throw std::runtime_error(VariationalMessages::kAppendWrongParameter);
        old_to_new[sub.first_placeholder_idx()] = own.first_placeholder_idx();
    }
    const size_t sub_total = sub_vqc.m_parameter->size();
    const size_t own_total = m_parameter->size();
    if (old_to_new.size() != sub_total)
        throw std::runtime_error(VariationalMessages::kAppendNotCovered);
    for (const auto& [from, to] : old_to_new)
        if (from >= sub_total || to >= own_total)
            throw std::runtime_error(VariationalMessages::kAppendSlotOutside);

    // A copy of the list, so appending a circuit to itself visits its own gates once.
    const std::vector<VariationalQuantumGate> gates = sub_vqc.m_template->gates();
    for (const auto& g : gates)
        m_template->append(g.remap(m_parameter, old_to_new));
    return *this;
}

MarlekResultOld VariationalQuantumCircuit::operator()(const double* data, const std::vector<size_t>& shape)
{
    const std::vector<size_t>& dims = m_parameter->dims();
    if (shape.size() < dims.size())
        throw std::out_of_range(kInvalidVectorSubscript);
    const size_t k = shape.size() - dims.size();
    if (!std::equal(dims.begin(), dims.end(), shape.begin() + k))
        throw std::runtime_error(VariationalMessages::kTrailingShape);

    std::vector<size_t> grid_dims(shape.begin(), shape.begin() + k);
    if (grid_dims.empty())
        grid_dims.push_back(1);
    NdArrayBase grid; // refuses grids that overflow before anything is read
    grid.set_dims(grid_dims);
    const size_t groups = grid.total();
    const size_t total = m_parameter->size();

    std::vector<QCircuit> circuits(groups);
    if (groups > 0) {
        ParameterBinding binding(*m_parameter, data);
        for (size_t g = 0; g < groups; ++g) {
            if (g > 0)
                binding.rebind(data + g * total);
            m_template->to_circuit(circuits[g], false);
        }
    }
    MarlekResultOld result;
    result.set_circuits(std::move(circuits), grid_dims);
    return result;
}

namespace {

// The Parameter's gradients shaped as the Parameter, with its expectation value when asked.
template <class Result>
Result group_result(const Parameter& p)
{
    if constexpr (std::is_same_v<Result, MarlekResult::ResGradientsAndExpectation>)
        return Result(p.gradients(), p.dims(), p.expectation());
    else
        return Result(p.gradients(), p.dims());
}

template <class Result>
constexpr bool with_expectation = std::is_same_v<Result, MarlekResult::ResGradientsAndExpectation>;

template <class Result>
Result gradients_one(Parameter& parameter, AdjointDiffDriver& driver, const double* data, const Hamiltonian& observable)
{
    ParameterBinding binding(parameter, data);
    driver.prepare();
    driver.compute(observable, with_expectation<Result>);
    return group_result<Result>(parameter);
}

template <class Result>
MarlekResult::ResN<Result> gradients_n(Parameter& parameter, AdjointDiffDriver& driver, const double* data,
                                       const Hamiltonian& observable, size_t groups)
{
    MarlekResult::ResN<Result> out;
    driver.prepare();
    if (groups == 0)
        return out;
    const size_t total = parameter.size();
    ParameterBinding binding(parameter, data);
    for (size_t k = 0; k < groups; ++k) {
        if (k > 0)
            binding.rebind(data + k * total);
        driver.compute(observable, with_expectation<Result>);
        out.push_back(group_result<Result>(parameter));
    }
    return out;
}

} // namespace

MarlekResult::ResGradients VariationalQuantumCircuit::get_gradients(const double* data, const Hamiltonian& observable,
                                                                    DiffMethod)
{
    return gradients_one<MarlekResult::ResGradients>(*m_parameter, m_driver, data, observable);
}

MarlekResult::ResN<MarlekResult::ResGradients> VariationalQuantumCircuit::get_gradients(const double* data,
                                                                                        const Hamiltonian& observable,
                                                                                        size_t param_group_total,
                                                                                        DiffMethod)
{
    return gradients_n<MarlekResult::ResGradients>(*m_parameter, m_driver, data, observable, param_group_total);
}

MarlekResult::ResGradientsAndExpectation
VariationalQuantumCircuit::get_gradients_and_expectation(const double* data, const Hamiltonian& observable, DiffMethod)
{
    return gradients_one<MarlekResult::ResGradientsAndExpectation>(*m_parameter, m_driver, data, observable);
}

MarlekResult::ResN<MarlekResult::ResGradientsAndExpectation>
VariationalQuantumCircuit::get_gradients_and_expectation(const double* data, const Hamiltonian& observable,
                                                         size_t param_group_total, DiffMethod)
{
    return gradients_n<MarlekResult::ResGradientsAndExpectation>(*m_parameter, m_driver, data, observable,
                                                                 param_group_total);
}

} // namespace Zorvath
