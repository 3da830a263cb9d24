#pragma once
// Registration entry points of pyzorvath.core, one per class family.
#include <pybind11/pybind11.h>

namespace zv_bind {
void register_qgate(pybind11::module_& m);
void register_qcircuit(pybind11::module_& m);
void register_qprog(pybind11::module_& m);
void register_variational_gate(pybind11::module_& m);
void register_noise_model(pybind11::module_& m);
void register_cpuqvm(pybind11::module_& m);
}
