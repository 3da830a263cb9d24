#include <pybind11/pybind11.h>

#include "selvang/SelvangDocs.hpp"

PYBIND11_MODULE(selvang, m)
{
    m.doc() = zv_bind::kSelvangModuleDoc;
}
