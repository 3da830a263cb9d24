#pragma once
// Registration entry points of pyzorvath.marlek, one per class family.
#include <pybind11/pybind11.h>

namespace zv_bind {
void register_param_expression(pybind11::module_& m);
}
