#pragma once
// Included first in every source file of the Python modules (a compiler option), so that all of
// them convert std::vector arguments the same way.
//
// The binding library's list caster asks a sequence for its length and lets the error escape
// when there is none: a 0-d NumPy array (which offers the sequence protocol) given where a list
// is expected ended the call with "len() of unsized object" instead of trying the remaining
// overloads. This caster, more specialised than the library's for vectors with the standard
// allocator, refuses such a value so that overload resolution goes on as for any other
// mismatch. NumPy itself is not needed for the test.
//
// A NumPy array given for a list is copied entry by entry; the room for that copy is checked
// first, from the array's size, and refused with the project's MemoryError naming the bytes.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Core/Platform/MemoryCheck.hpp"

namespace zv_bind {

// The entry type of a (nested) vector.
template <class T>
struct innermost_entry {
    using type = T;
};
template <class T, class A>
struct innermost_entry<std::vector<T, A>> {
    using type = typename innermost_entry<T>::type;
};

// Entries of a NumPy array, 0 for anything else (read by type name, so NumPy is not imported).
inline std::uint64_t ndarray_entries(pybind11::handle src)
{
    if (std::strcmp(Py_TYPE(src.ptr())->tp_name, "numpy.ndarray") != 0)
        return 0;
    return src.attr("size").cast<std::uint64_t>();
}

} // namespace zv_bind

namespace pybind11 {
namespace detail {

template <typename T>
struct type_caster<std::vector<T, std::allocator<T>>> : list_caster<std::vector<T, std::allocator<T>>, T> {
    bool load(handle src, bool convert)
    {
        if (src && PySequence_Check(src.ptr()) == 1 && PySequence_Size(src.ptr()) < 0) {
            PyErr_Clear();
            return false;
        }
        if (const std::uint64_t entries = zv_bind::ndarray_entries(src))
            Zorvath::require_memory(
                Zorvath::saturating_bytes(entries, sizeof(typename zv_bind::innermost_entry<T>::type)), [&] {
                    return "argument conversion : a list copy of " + std::to_string(entries) + " array entries";
                });
        return list_caster<std::vector<T, std::allocator<T>>, T>::load(src, convert);
    }
};

} // namespace detail
} // namespace pybind11
