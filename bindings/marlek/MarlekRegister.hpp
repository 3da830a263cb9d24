#pragma once
// Registration entry points of pyzorvath.marlek, one per class family.
#include <pybind11/pybind11.h>

namespace zv_bind {
void register_parameter(pybind11::module_& m);
void register_gradient_results(pybind11::module_& m);
void register_marlek(pybind11::module_& m);
void register_vqc_result(pybind11::module_& m);
void register_param_expression(pybind11::module_& m);
}
