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
#include "common/ArgumentSize.hpp"

namespace zv_bind {

// MemoryError when converting `src` into `form` entries of `entry_bytes` cannot be held, e.g.
// "argument conversion : a complex128 copy of 134217728 entries needs ... bytes ...".
inline void require_conversion_memory(pybind11::handle src, std::uint64_t entry_bytes, const char* form)
{
    Zorvath::require_memory(dense_conversion_bytes(src, entry_bytes), [&] {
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
        const zv_bind::ReadingArgument reading(src);
        // An array-like object is the array NumPy makes of it (made once per call), sized and
        // copied from that array.
        handle from = src;
        object made;
        if (zv_bind::is_array_like(src)) {
            made = zv_bind::call_array(src);
            if (!made)
                return false;
            from = made;
        }
        // The inner caster takes nothing else without conversion; with it, anything it can read.
        // Either way it copies, so an array that already has the entry type is sized too.
        if (!convert && !isinstance<array_t<typename Dense::Scalar>>(from))
            return false;
        const auto dims = isinstance<array>(from) ? reinterpret_borrow<array>(from).ndim() : 2;
        if (dims >= 1 && dims <= 2)
            zv_bind::require_conversion_memory(from, sizeof(typename Dense::Scalar), "complex128");
        // Anything else (a nested list) is made an array here as the inner caster would make it,
        // from items that cannot change meanwhile, and an exception raised meanwhile that is no
        // refusal (KeyboardInterrupt) ends the call instead of being cleared.
        if (!zv_bind::is_ndarray(from)) {
            const object safe = zv_bind::numpy_safe(from);
            made = safe ? zv_bind::array_of(safe) : object();
            if (!made)
                return false;
            from = made;
        }
        Inner inner;
        if (!inner.load(from, convert))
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
        const zv_bind::ReadingArgument reading(src);
        // An array-like object is the array NumPy makes of it (made once per call), sized from it.
        handle from = src;
        object made;
        if (!Array::check_(src) && zv_bind::is_array_like(src)) {
            made = zv_bind::call_array(src);
            if (!made)
                return false;
            from = made;
        }
        if (!convert && !Array::check_(from))
            return false;
        if (!Array::check_(from))
            zv_bind::require_conversion_memory(from, sizeof(double), "float64");
        // Made as Array::ensure makes it, but an exception that is no refusal (KeyboardInterrupt)
        // ends the call instead of being cleared.
        const object safe = zv_bind::numpy_safe(from);
        if (!safe)
            return false;
        PyObject* ensured = detail::npy_api::get().PyArray_FromAny_(
            safe.ptr(), dtype::of<double>().release().ptr(), 0, 0,
            detail::npy_api::NPY_ARRAY_ENSUREARRAY_ | array::c_style | array::forcecast, nullptr);
        if (ensured == nullptr) {
            if (PyErr_ExceptionMatches(PyExc_MemoryError) != 0 || PyErr_ExceptionMatches(PyExc_Exception) == 0)
                throw error_already_set();
            PyErr_Clear();
            return false;
        }
        value.value = reinterpret_steal<Array>(ensured);
        return true;
    }

    static handle cast(const zv_bind::CheckedFloatArray& src, return_value_policy, handle)
    {
        return src.value.inc_ref();
    }
};

} // namespace detail
} // namespace pybind11
