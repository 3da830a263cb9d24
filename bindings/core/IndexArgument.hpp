#pragma once
// Integer and integer-list arguments of pyzorvath.core, as Python passed them. The casters
// take any int-like value (int, bool, NumPy integers) and any list or tuple; the range and the
// element types are checked afterwards by index_value / index_list, whose TypeError names the
// function, the argument (the element's position for lists) and the allowed range, e.g.
// "H(): qubit must be an int from 0 to 18446744073709551615, got -1".
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace zv_bind {

// One int-like argument; shown as "int" in signatures.
struct IndexArg {
    pybind11::object value;
};

// One list or tuple argument; shown as "list[int]" in signatures.
struct IndexListArg {
    pybind11::object value;
};

// The value as a 64-bit unsigned index; TypeError "<function>(): <argument> must be an int from
// 0 to 18446744073709551615, got <repr>" otherwise.
std::uint64_t index_value(pybind11::handle value, const char* function, const char* argument);
// The value as an int from `low` to `high`; TypeError with that range otherwise.
std::int64_t int_value(pybind11::handle value, const char* function, const char* argument, std::int64_t low,
                       std::int64_t high);
// True when the value is int-like and below `bound` (any size of int).
bool int_below(pybind11::handle value, std::int64_t bound);
// Every element as an index; TypeError naming "<argument>[i]" for the first that is not.
std::vector<size_t> index_list(pybind11::handle list, const char* function, const char* argument);
// Each element an index (a one-entry site) or a list or tuple of indices; TypeError naming
// "<argument>[i]" or "<argument>[i][j]" for the first element that is neither.
std::vector<std::vector<size_t>> index_sites(pybind11::handle list, const char* function, const char* argument);

} // namespace zv_bind

namespace pybind11 {
namespace detail {

template <>
struct type_caster<zv_bind::IndexArg> {
    PYBIND11_TYPE_CASTER(zv_bind::IndexArg, const_name("int"));
    bool load(handle src, bool)
    {
        // Floats, strings and lists are left to the other overloads (or the usual TypeError).
        if (!src || PyFloat_Check(src.ptr()) || !PyIndex_Check(src.ptr()))
            return false;
        value.value = reinterpret_borrow<object>(src);
        return true;
    }
};

template <>
struct type_caster<zv_bind::IndexListArg> {
    PYBIND11_TYPE_CASTER(zv_bind::IndexListArg, const_name("list[int]"));
    bool load(handle src, bool)
    {
        if (!src || !(PyList_Check(src.ptr()) || PyTuple_Check(src.ptr())))
            return false;
        value.value = reinterpret_borrow<object>(src);
        return true;
    }
};

} // namespace detail
} // namespace pybind11
