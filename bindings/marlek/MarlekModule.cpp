#include <pybind11/pybind11.h>

#include "marlek/MarlekDocs.hpp"

PYBIND11_MODULE(marlek, m)
{
    m.doc() = zv_bind::kMarlekModuleDoc;
}
