#pragma once
// Included first in every source file of the Python modules (a compiler option), so that all of
// them convert std::vector and integer arguments the same way.
//
// The binding library's list caster asks a sequence for its length and lets the error escape
// when there is none: a 0-d NumPy array (which offers the sequence protocol) given where a list
// is expected ended the call with "len() of unsized object" instead of trying the remaining
// overloads. This caster, more specialised than the library's for vectors with the standard
// allocator, refuses such a value so that overload resolution goes on as for any other
// mismatch.
//
// A sequence or NumPy array given for a list is copied entry by entry; the room for that copy is
// checked first, from the argument's size or length, and refused with the project's MemoryError
// naming the bytes (range(10**9) is never walked into a vector that cannot be held). A list of
// matrices is sized item by item as it is converted, and refused at the first that does not fit.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/ArgumentSize.hpp"
#include "common/IntegerCaster.hpp"

namespace pybind11 {
namespace detail {

template <typename T>
struct type_caster<std::vector<T, std::allocator<T>>> : list_caster<std::vector<T, std::allocator<T>>, T> {
    bool load(handle src, bool convert)
    {
        if (src && PySequence_Check(src.ptr()) == 1 && zv_bind::checked_length(src) < 0)
            return false;
        if constexpr (zv_bind::is_sized_item<T>) {
            if (!src)
                return false;
            const auto subject = [](std::uint64_t entries) {
                return "argument conversion : a list copy of " + std::to_string(entries) + " entries";
            };
            return zv_bind::load_sized_items(
                src, convert, this->value, false, [](handle) { return true; }, subject,
                [](const zv_bind::ItemCost&) { return std::uint64_t(0); },
                [&](std::uint64_t, std::uint64_t entries) { return subject(entries); });
        }
        if (src)
            zv_bind::require_list_memory<std::vector<T, std::allocator<T>>>(src);
        return list_caster<std::vector<T, std::allocator<T>>, T>::load(src, convert);
    }
};

} // namespace detail
} // namespace pybind11
