#pragma once
// Integer arguments of the Python modules (counts, indices, thread numbers) take an int, a NumPy
// integer, or any object that is an integer by __index__ (a 0-d integer array, a bool), and never
// a float of any kind. The binding library's caster, when a value has no __index__, retries with
// int() in its converting pass, so a 0-d float array, a NumPy float32 or a Decimal was truncated
// to an integer (StateVector(np.array(2.9)) built a state of 2 qubits) while a plain 2.9 was
// refused. These casters, full specialisations that replace the library's for every integer type
// but the character types, read a value through __index__ only; its text in signatures stays
// "int". Reached through ListCaster.hpp, which every source file of the modules includes first.
#include <pybind11/pybind11.h>

#include <limits>
#include <type_traits>

namespace zv_bind {

// The value of `src` as a T when it is an integer by __index__ and lies in T's range.
template <class T>
bool load_index_integer(pybind11::handle src, T& out)
{
    if (!src || PyFloat_Check(src.ptr()))
        return false;
    // A plain int is its own index.
    pybind11::handle number = src;
    pybind11::object index;
    if (!PyLong_CheckExact(src.ptr())) {
        if (!PyIndex_Check(src.ptr()))
            return false;
        index = pybind11::reinterpret_steal<pybind11::object>(PyNumber_Index(src.ptr()));
        if (!index) {
            PyErr_Clear();
            return false;
        }
        number = index;
    }
    if constexpr (std::is_signed_v<T>) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        if (v < static_cast<long long>(std::numeric_limits<T>::min()) ||
            v > static_cast<long long>(std::numeric_limits<T>::max()))
            return false;
        out = static_cast<T>(v);
    } else {
        // Negative values and values past 64 bits both fail here.
        const unsigned long long v = PyLong_AsUnsignedLongLong(number.ptr());
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        if (v > static_cast<unsigned long long>(std::numeric_limits<T>::max()))
            return false;
        out = static_cast<T>(v);
    }
    return true;
}

template <class T>
struct index_integer_caster {
    bool load(pybind11::handle src, bool /*convert*/) { return load_index_integer(src, value); }

    static pybind11::handle cast(T src, pybind11::return_value_policy, pybind11::handle)
    {
        if constexpr (std::is_signed_v<T>)
            return PyLong_FromLongLong(static_cast<long long>(src));
        else
            return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(src));
    }

    PYBIND11_TYPE_CASTER(T, pybind11::detail::const_name("int"));
};

} // namespace zv_bind

namespace pybind11 {
namespace detail {

#define ZV_INDEX_INTEGER_CASTER(T)                                                                                     \
    template <>                                                                                                        \
    class type_caster<T> : public zv_bind::index_integer_caster<T> {};
ZV_INDEX_INTEGER_CASTER(signed char)
ZV_INDEX_INTEGER_CASTER(unsigned char)
ZV_INDEX_INTEGER_CASTER(short)
ZV_INDEX_INTEGER_CASTER(unsigned short)
ZV_INDEX_INTEGER_CASTER(int)
ZV_INDEX_INTEGER_CASTER(unsigned int)
ZV_INDEX_INTEGER_CASTER(long)
ZV_INDEX_INTEGER_CASTER(unsigned long)
ZV_INDEX_INTEGER_CASTER(long long)
ZV_INDEX_INTEGER_CASTER(unsigned long long)
#undef ZV_INDEX_INTEGER_CASTER

} // namespace detail
} // namespace pybind11
