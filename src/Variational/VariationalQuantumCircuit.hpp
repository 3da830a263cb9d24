#pragma once
// A variational circuit: one Parameter and one template of fixed and variational
// gates, from which concrete circuits are generated per parameter group.
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "Core/QuantumCircuit/PauliOperator.hpp"
#include "Variational/AdjointDifferentiation.hpp"
#include "Variational/MarlekResult.hpp"
#include "Variational/MarlekResultOld.hpp"
#include "Variational/MarlekTemplate.hpp"
#include "Variational/Parameter.hpp"

namespace Zorvath {

class VariationalQuantumCircuit {
public:
    using PlaceholderPair = std::tuple<VQCParamSystem::ParamExpression, VQCParamSystem::ParamExpression>;

    explicit VariationalQuantumCircuit(bool pre_split = true);
    // A copy shares the Parameter and the template with its source.
    // The driver's segments are copied; its template and Parameter are the shared ones.
    VariationalQuantumCircuit(const VariationalQuantumCircuit&) = default;
    // A move leaves the source without Parameter and template.
    VariationalQuantumCircuit(VariationalQuantumCircuit&&) = default;
    ~VariationalQuantumCircuit() = default;

    // Appends the gates of `sub_vqc`, each placeholder of its Parameter replaced by the
    // placeholder of this circuit's Parameter that `placeholder_map` pairs it with
    // (sub placeholder first). `sub_vqc` may be this circuit.
    VariationalQuantumCircuit& append(const VariationalQuantumCircuit& sub_vqc,
                                      const std::vector<PlaceholderPair>& placeholder_map);

    // One circuit per parameter group of the row-major array `data` of shape `shape`,
    // whose trailing dimensions must equal the Parameter's; the leading ones form the
    // grid ({1} when there are none). The Parameter is bound to the caller's values only
    // during the call.
    MarlekResultOld operator()(const double* data, const std::vector<size_t>& shape);

    size_t mutable_parameter_total() const { return m_parameter->size(); }
    std::vector<size_t> get_Param_dims() const { return m_parameter->dims(); }
    void set_Param(const std::vector<size_t>& dim_size_s, const std::vector<std::string>& dim_label_s)
    {
        m_parameter->set_dims_info(dim_size_s, dim_label_s);
    }
    void set_Param(const std::vector<size_t>& dim_size_s) { m_parameter->set_dims_info(dim_size_s); }
    std::vector<size_t> qubits() const { return m_template->qubits(); }

    // Adjoint gradients of the observable's expectation value with respect to every element
    // of the Parameter (flat order, shaped as the Parameter), for the mutable_parameter_total()
    // values at `data`; the N-group forms read group k at data + k * total. `diff_method` is
    // accepted for its one value. The Parameter is bound to the values only during the call
    // and keeps the last group's gradients (and expectation value) afterwards.
    MarlekResult::ResGradients get_gradients(const double* data, const Hamiltonian& observable,
                                             DiffMethod diff_method);
    MarlekResult::ResN<MarlekResult::ResGradients> get_gradients(const double* data, const Hamiltonian& observable,
                                                                 size_t param_group_total, DiffMethod diff_method);
    MarlekResult::ResGradientsAndExpectation get_gradients_and_expectation(const double* data,
                                                                           const Hamiltonian& observable,
                                                                           DiffMethod diff_method);
    MarlekResult::ResN<MarlekResult::ResGradientsAndExpectation>
    get_gradients_and_expectation(const double* data, const Hamiltonian& observable, size_t param_group_total,
                                  DiffMethod diff_method);

    const std::shared_ptr<Parameter>& parameter() const { return m_parameter; }
    const std::shared_ptr<MarlekTemplate>& marlek_template() const { return m_template; }
    const AdjointDiffDriver& driver() const { return m_driver; }
    bool pre_split() const { return m_pre_split; }

private:
    std::shared_ptr<Parameter> m_parameter;
    std::shared_ptr<MarlekTemplate> m_template;
    AdjointDiffDriver m_driver;
    bool m_pre_split = true;
};

} // namespace Zorvath
