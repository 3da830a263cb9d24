#pragma once
// Registration steps of pyzorvath.selvang. The module entry calls them in a fixed order,
// which is the order names appear in the module and in which overloads are tried:
//   1. module functions: state_fidelity (4 overloads), hellinger_distance (2),
//      hellinger_fidelity (2), KL_divergence (2)
//   2. Matrix
//   3. QuantumChannel, Chi, Choi, SuperOp, PTM
//   4. Kraus
//   5. StateSystemType
//   6. Unitary, DensityMatrix, StateVector
#include <pybind11/pybind11.h>

namespace zv_bind {

void register_analysis_functions(pybind11::module_& m);
void register_matrix(pybind11::module_& m);
void register_channels(pybind11::module_& m);
void register_kraus(pybind11::module_& m);
void register_state_system_type(pybind11::module_& m);
void register_unitary(pybind11::module_& m);
void register_density_matrix(pybind11::module_& m);
void register_state_vector(pybind11::module_& m);

} // namespace zv_bind
