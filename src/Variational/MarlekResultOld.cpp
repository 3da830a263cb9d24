#include "Variational/MarlekResultOld.hpp"

#include "Core/Platform/CheckedAccess.hpp"

namespace Zorvath {

void MarlekResultOld::set_circuits(std::vector<QCircuit> circuits, const std::vector<size_t>& grid_dims)
{
    NdArray grid;
    grid.set_dims(grid_dims);
    m_circuits = std::move(circuits);
    m_grid = grid;
}

const QCircuit& MarlekResultOld::qcircuit_at(const std::vector<size_t>& idx_s) const
{
    return checked_at(m_circuits, m_grid.flat_index(idx_s));
}

double MarlekResultOld::expval_at(const std::vector<size_t>& idx_s) const
{
    return checked_at(m_expectation_values, m_grid.flat_index(idx_s));
}

} // namespace Zorvath
