#pragma once
// Array arguments of marlek and selvang whose conversion is sized before it is made. The
// binding library copies a matrix argument into the library's own storage (and a parameter
// array that is not row-major float64 into a new array) before any check of ours runs; a
// copy that cannot be made then ends in a bare std::bad_alloc, or in "incompatible function
// arguments" when NumPy's own allocation fails. These casters read the argument's shape first
// and answer a copy the process cannot hold with the project's MemoryError, which names the
// bytes. Otherwise they load exactly as the binding library's casters do.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "Core/Platform/MemoryCheck.hpp"

namespace zv_bind {

// Entries of a one- or two-dimensional argument as a conversion reads it: a NumPy array's
// size; for a sequence (a list of numbers or of rows), its length times its first item's
// length. 0 when neither.
inline std::uint64_t argument_entries(pybind11::handle src)
{
    namespace py = pybind11;
    if (py::isinstance<py::array>(src))
        return std::uint64_t(py::reinterpret_borrow<py::array>(src).size());
    if (PyUnicode_Check(src.ptr()) || PyBytes_Check(src.ptr()) || PySequence_Check(src.ptr()) != 1)
        return 0;
    const Py_ssize_t rows = PySequence_Size(src.ptr());
    if (rows <= 0) {
        PyErr_Clear();
        return 0;
    }
    py::object first = py::reinterpret_steal<py::object>(PySequence_GetItem(src.ptr(), 0));
    Py_ssize_t cols = 1;
    if (!first)
        PyErr_Clear();
    else if (!PyUnicode_Check(first.ptr()) && PySequence_Check(first.ptr()) == 1) {
        cols = PySequence_Size(first.ptr());
        if (cols < 0) {
            PyErr_Clear();
            cols = 1;
        }
    }
    return Zorvath::saturating_bytes(std::uint64_t(rows), std::uint64_t(cols));
}

// Bytes converting `src` to entries of `entry_bytes` costs: the copy itself, and for a value that
// is not yet an array the NumPy array the binding library makes of it first.
inline std::uint64_t conversion_bytes(pybind11::handle src, std::uint64_t entry_bytes)
{
    const std::uint64_t copy = Zorvath::saturating_bytes(argument_entries(src), entry_bytes);
    return pybind11::isinstance<pybind11::array>(src) ? copy : Zorvath::saturating_sum(copy, copy);
}

// MemoryError when converting `src` into `form` entries of `entry_bytes` cannot be held, e.g.
// "argument conversion : a complex128 copy of 134217728 entries needs ... bytes ...".
inline void require_conversion_memory(pybind11::handle src, std::uint64_t entry_bytes, const char* form)
{
    Zorvath::require_memory(conversion_bytes(src, entry_bytes), [&] {
        return std::string("argument conversion : a ") + form + " copy of " + std::to_string(argument_entries(src)) +
               " entries";
    });
}

// A dense complex matrix or vector argument (Eigen::MatrixXcd, Eigen::VectorXcd), copied only
// after its size was checked.
template <class Dense>
struct CheckedDense {
    Dense value;
};

// A row-major float64 array argument; a converting copy is made only after its size was checked.
struct CheckedFloatArray {
    pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast> value;
};

} // namespace zv_bind

namespace pybind11 {
namespace detail {

template <class Dense>
struct type_caster<zv_bind::CheckedDense<Dense>> {
    using Inner = make_caster<Dense>;
    PYBIND11_TYPE_CASTER(zv_bind::CheckedDense<Dense>, Inner::name);

    bool load(handle src, bool convert)
    {
        // The inner caster takes nothing else without conversion; with it, anything it can read.
        if (!convert && !isinstance<array_t<typename Dense::Scalar>>(src))
            return false;
        if (convert) {
            const auto dims = isinstance<array>(src) ? reinterpret_borrow<array>(src).ndim() : 2;
            if (dims >= 1 && dims <= 2)
                zv_bind::require_conversion_memory(src, sizeof(typename Dense::Scalar), "complex128");
        }
        Inner inner;
        if (!inner.load(src, convert))
            return false;
        value.value = std::move(cast_op<Dense&&>(std::move(inner)));
        return true;
    }

    static handle cast(const zv_bind::CheckedDense<Dense>& src, return_value_policy policy, handle parent)
    {
        return Inner::cast(src.value, policy, parent);
    }
};

template <>
struct type_caster<zv_bind::CheckedFloatArray> {
    using Array = array_t<double, array::c_style | array::forcecast>;
    PYBIND11_TYPE_CASTER(zv_bind::CheckedFloatArray, handle_type_name<Array>::name);

    bool load(handle src, bool convert)
    {
        if (!convert && !Array::check_(src))
            return false;
        if (!Array::check_(src))
            zv_bind::require_conversion_memory(src, sizeof(double), "float64");
        value.value = Array::ensure(src);
        return static_cast<bool>(value.value);
    }

    static handle cast(const zv_bind::CheckedFloatArray& src, return_value_policy, handle)
    {
        return src.value.inc_ref();
    }
};

} // namespace detail
} // namespace pybind11
