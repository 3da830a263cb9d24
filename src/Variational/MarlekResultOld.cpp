/*
 * Keeps a list of circuits, a grid that maps multi-indices to list positions, and the expectation
 * values last computed for the whole list. Circuits are set first; the list-wide calls then fill
 * the values that expval_at reads, while the calls with a multi-index evaluate one circuit and
 * leave the stored values alone. The Hamiltonian forms convert to a PauliOperator and share its
 * path.
 */
#include "Variational/MarlekResultOld.hpp"

#include "Core/Platform/CheckedAccess.hpp"
#include "Variational/Expectation.hpp"

namespace Zorvath {

void MarlekResultOld::set_circuits(std::vector<QCircuit> circuits, const std::vector<size_t>& grid_dims)
{
    // The grid is built in a local first, so if set_dims throws, the old circuits and grid both
    // stay in place.
    NdArray grid;
    grid.set_dims(grid_dims);
    m_circuits = std::move(circuits);
    m_grid = grid;
}

const QCircuit& MarlekResultOld::qcircuit_at(const std::vector<size_t>& idx_s) const
{
    return checked_at(m_circuits, m_grid.result_position(idx_s));
}

// Before a list-wide evaluation the value list is empty, so a lookup throws.
double MarlekResultOld::expval_at(const std::vector<size_t>& idx_s) const
{
    return checked_at(m_expectation_values, m_grid.result_position(idx_s));
}

std::vector<double>& MarlekResultOld::expval_pauli_operator(const PauliOperator& pauli_operator, size_t shots,
                                                           NoiseModel model, size_t used_threads, std::string backend)
{
    // Value i belongs to circuit i. If an evaluation throws, earlier entries keep their new values
    // and the rest stay zero. The returned reference is to the member, so the next list-wide call
    // overwrites what it shows.
    m_expectation_values.assign(m_circuits.size(), 0.0);
    for (size_t i = 0; i < m_circuits.size(); ++i)
        m_expectation_values[i] =
            expectation_on_backend(QProg(m_circuits[i]), pauli_operator, shots, model, used_threads, backend);
    return m_expectation_values;
}

std::vector<double>& MarlekResultOld::expval_hamiltonian(const Hamiltonian& hamiltonian, size_t shots,
                                                        NoiseModel model, size_t used_threads, std::string backend)
{
    return expval_pauli_operator(hamiltonian.pauli_operator(), shots, std::move(model), used_threads,
                                 std::move(backend));
}

double MarlekResultOld::expval_pauli_operator(const PauliOperator& pauli_operator, const std::vector<size_t>& idx_s,
                                              size_t shots, NoiseModel model, size_t used_threads,
                                              std::string backend)
{
    return expectation_on_backend(QProg(qcircuit_at(idx_s)), pauli_operator, shots, std::move(model), used_threads,
                                  std::move(backend));
}

double MarlekResultOld::expval_hamiltonian(const Hamiltonian& hamiltonian, const std::vector<size_t>& idx_s,
                                           size_t shots, NoiseModel model, size_t used_threads, std::string backend)
{
    return expval_pauli_operator(hamiltonian.pauli_operator(), idx_s, shots, std::move(model), used_threads,
                                 std::move(backend));
}

} // namespace Zorvath
