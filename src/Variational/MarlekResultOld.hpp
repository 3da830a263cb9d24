#pragma once
// The concrete circuits generated for a grid of parameter groups, with the expectation
// values computed for them later.
#include <string>
#include <vector>

#include "Core/Noise/NoiseModel.hpp"
#include "Core/QuantumCircuit/PauliOperator.hpp"
#include "Core/QuantumCircuit/QCircuit.hpp"
#include "Variational/NdArray.hpp"

namespace Zorvath {

class MarlekResultOld {
public:
    MarlekResultOld() = default;
    MarlekResultOld(const MarlekResultOld&) = default;
    MarlekResultOld(MarlekResultOld&&) = default;
    MarlekResultOld& operator=(const MarlekResultOld&) = default;
    MarlekResultOld& operator=(MarlekResultOld&&) = default;
    ~MarlekResultOld() = default;

    // Replaces the circuits; the grid is set as NdArrayBase::set_dims sets a shape.
    void set_circuits(std::vector<QCircuit> circuits, const std::vector<size_t>& grid_dims);

    const std::vector<QCircuit>& circuits() const { return m_circuits; }
    std::vector<QCircuit>& circuits() { return m_circuits; }
    const std::vector<double>& expectation_values() const { return m_expectation_values; }
    std::vector<double>& expectation_values() { return m_expectation_values; }
    const NdArray& grid() const { return m_grid; }

    // Lookups by grid multi-index: NdArrayBase::flat_index, then the position must lie
    // in the list it indexes (std::out_of_range "invalid vector subscript").
    const QCircuit& qcircuit_at(const std::vector<size_t>& idx_s) const;
    double expval_at(const std::vector<size_t>& idx_s) const;

    // Expectation values of the observable for every circuit, in circuit order, stored and
    // returned (the list is reset to zeros first). See expectation_on_backend for shots,
    // model, used_threads and backend ("CPU" or "GPU").
    std::vector<double>& expval_hamiltonian(const Hamiltonian& hamiltonian, size_t shots, NoiseModel model,
                                            size_t used_threads, std::string backend);
    std::vector<double>& expval_pauli_operator(const PauliOperator& pauli_operator, size_t shots, NoiseModel model,
                                               size_t used_threads, std::string backend);
    // The value for the one circuit at a grid multi-index; nothing is stored.
    double expval_hamiltonian(const Hamiltonian& hamiltonian, const std::vector<size_t>& idx_s, size_t shots,
                              NoiseModel model, size_t used_threads, std::string backend);
    double expval_pauli_operator(const PauliOperator& pauli_operator, const std::vector<size_t>& idx_s, size_t shots,
                                 NoiseModel model, size_t used_threads, std::string backend);

private:
    std::vector<QCircuit> m_circuits;
    std::vector<double> m_expectation_values;
    NdArray m_grid;
};

} // namespace Zorvath
