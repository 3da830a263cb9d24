#include <pybind11/pybind11.h>

#include "marlek/MarlekDocs.hpp"
#include "marlek/MarlekRegister.hpp"

PYBIND11_MODULE(marlek, m)
{
    m.doc() = zv_bind::kMarlekModuleDoc;
    zv_bind::register_param_expression(m); // registered last
}
