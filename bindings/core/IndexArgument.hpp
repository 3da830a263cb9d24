#pragma once
// Integer and integer-list arguments of pyzorvath.core, as Python passed them. The casters
// take int-like values (int, bool, NumPy integers) and sequences of them (list, tuple, range,
// NumPy arrays of any integer dtype and layout); the range and the element types are checked
// afterwards by index_value / index_list, whose TypeError names the function, the argument
// (the element's position for lists) and the allowed range, e.g.
// "H(): qubit must be an int from 0 to 18446744073709551615, got -1".
//
// When no overload takes the arguments as they are, the binding library tries again allowing
// conversions; in that pass both casters take any object, so a float, None or a string given
// for an integer argument gets the module's own text instead of the library's list of
// signatures.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace zv_bind {

// Highest qubit index, classical-bit index, shot count and condition id.
inline constexpr std::uint64_t kMaxIndex = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::uint64_t kMaxQubit = kMaxIndex;

// One int-like argument; shown as "int" in signatures.
struct IndexArg {
    pybind11::object value;
};

// One sequence-of-ints argument; shown as "list[int]" in signatures.
struct IndexListArg {
    pybind11::object value;
};

// True for a value the int caster takes without conversion: an int-like value that is not a
// float and not an array of one or more dimensions.
bool is_int_like(pybind11::handle value);
// True for a value the list caster takes without conversion: a sequence (list, tuple, range,
// NumPy array of one or more dimensions, ...) other than text, bytes or a mapping.
bool is_index_sequence(pybind11::handle value);

// The value as an index from 0 to `high`; TypeError "<function>(): <argument> must be an int
// from 0 to <high>, got <repr>" otherwise.
std::uint64_t index_value(pybind11::handle value, const char* function, const char* argument,
                          std::uint64_t high = kMaxIndex);
// A qubit index: index_value up to kMaxQubit.
inline std::uint64_t qubit_value(pybind11::handle value, const char* function, const char* argument)
{
    return index_value(value, function, argument, kMaxQubit);
}
// The value as an int from `low` to `high`; TypeError with that range otherwise.
std::int64_t int_value(pybind11::handle value, const char* function, const char* argument, std::int64_t low,
                       std::int64_t high);
// Every element as an index from 0 to `high`; TypeError naming "<argument>[i]" for the first that is
// not, or "<argument>" when the value is not a sequence.
std::vector<size_t> index_list(pybind11::handle list, const char* function, const char* argument,
                               std::uint64_t high = kMaxIndex);
inline std::vector<size_t> qubit_list(pybind11::handle list, const char* function, const char* argument)
{
    return index_list(list, function, argument, kMaxQubit);
}
// Each element a qubit (a one-entry site) or a sequence of qubits; TypeError naming
// "<argument>[i]" or "<argument>[i][j]" for the first element that is neither.
std::vector<std::vector<size_t>> qubit_sites(pybind11::handle list, const char* function, const char* argument);

} // namespace zv_bind

namespace pybind11 {
namespace detail {

template <>
struct type_caster<zv_bind::IndexArg> {
    PYBIND11_TYPE_CASTER(zv_bind::IndexArg, const_name("int"));
    bool load(handle src, bool convert)
    {
        if (!src || (!convert && !zv_bind::is_int_like(src)))
            return false;
        value.value = reinterpret_borrow<object>(src);
        return true;
    }
};

template <>
struct type_caster<zv_bind::IndexListArg> {
    PYBIND11_TYPE_CASTER(zv_bind::IndexListArg, const_name("list[int]"));
    bool load(handle src, bool convert)
    {
        if (!src || (!convert && !zv_bind::is_index_sequence(src)))
            return false;
        value.value = reinterpret_borrow<object>(src);
        return true;
    }
};

} // namespace detail
} // namespace pybind11
