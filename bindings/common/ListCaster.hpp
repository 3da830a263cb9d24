#pragma once
// Included first in every source file of the Python modules (a compiler option), so that all of
// them convert std::vector, dict and integer arguments the same way (dicts: DictItems.hpp).
//
// The binding library's list caster asks a sequence for its length and lets the error escape
// when there is none: a 0-d NumPy array (which offers the sequence protocol) given where a list
// is expected ended the call with "len() of unsized object" instead of trying the remaining
// overloads. This caster, more specialised than the library's for vectors with the standard
// allocator, refuses such a value so that overload resolution goes on as for any other
// mismatch.
//
// An object NumPy converts through an array protocol (a pandas frame, an `__array__` object; not a
// list, tuple or a subclass of one) is read as the array NumPy makes of it, never by its own len()
// and [i]. A sequence or NumPy array given for a list is copied entry by entry (a flat array of
// booleans, integers or floats for a list of float64 or complex128, straight from its memory);
// the room for that copy is
// checked first, from the argument's size or length, and refused with the project's MemoryError
// naming the bytes (range(10**9) is never walked into a vector that cannot be held). A list of
// matrices is sized item by item as it is converted, and refused at the first that does not fit.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <complex>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "common/ArgumentSize.hpp"
#include "common/DictItems.hpp"
#include "common/IntegerCaster.hpp"

namespace pybind11 {
namespace detail {

template <typename T>
struct type_caster<std::vector<T, std::allocator<T>>> : list_caster<std::vector<T, std::allocator<T>>, T> {
    using Vector = std::vector<T, std::allocator<T>>;

    bool load(handle src, bool convert)
    {
        if (!src)
            return false;
        const zv_bind::ReadingArgument reading(src);
        // An array-like other than a list or tuple is read as the array NumPy makes of it (made
        // once per call), as an ndarray given here is read.
        object made;
        src = zv_bind::as_read(src, made);
        if (!src)
            return false;
        if constexpr (!zv_bind::is_sized_item<T>) {
            // The common case: a list or tuple, sized from its lengths (no memory reading while
            // the copy stays small) and read by index.
            if (PyList_CheckExact(src.ptr()) || PyTuple_CheckExact(src.ptr())) {
                zv_bind::require_list_memory<Vector>(src);
                return load_listed(src, convert);
            }
        }
        if (PySequence_Check(src.ptr()) == 1 && zv_bind::checked_length(src) < 0)
            return false;
        if constexpr (zv_bind::is_sized_item<T>)
            return zv_bind::load_matrix_list(src, convert, this->value, zv_bind::nothing_beyond, zv_bind::no_subject);
        zv_bind::require_list_memory<Vector>(src);
        // An array's length is its first extent, whatever a subclass's __len__ says.
        if (zv_bind::is_ndarray(src)) {
            if constexpr (std::is_same_v<T, double> || std::is_same_v<T, std::complex<double>>)
                if (load_native(src, convert))
                    return true;
            return load_items(src, zv_bind::checked_length(src), convert);
        }
        // Any other sequence, read as the binding library reads it (text and bytes are none here).
        if (PySequence_Check(src.ptr()) != 1 || PyBytes_Check(src.ptr()) || PyUnicode_Check(src.ptr()))
            return false;
        return load_items(src, zv_bind::checked_length(src), convert);
    }

private:
    // A one-dimensional ndarray (not a subclass) of booleans, integers or floats (complex ones too
    // for complex entries), in either byte order: its entries read from its memory, the values its
    // items would give one by one (NumPy's float() and complex() of a scalar are the C conversion
    // of its value; a float x converts to x + 0i) without a Python object for each. Without
    // conversion only exactly T's own type is read, as only its items would pass. Other types
    // (half and extended precision, complex for real entries, objects, ...) are refused here and
    // read item by item.
    [[gnu::noinline, gnu::cold]] bool load_native(handle src, bool convert)
    {
        if (Py_TYPE(src.ptr()) != npy_api::get().PyArray_Type_)
            return false;
        const auto* proxy = array_proxy(src.ptr());
        if (proxy->nd != 1)
            return false;
        // Told from the descriptor's fields: a dtype object per test cost more than the copy.
        constexpr bool complex_entries = std::is_same_v<T, std::complex<double>>;
        constexpr char native = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? '<' : '>';
        const auto* descr = array_descriptor_proxy(proxy->descr);
        if (!convert && descr->type_num != (complex_entries ? npy_api::NPY_CDOUBLE_ : npy_api::NPY_DOUBLE_))
            return false;
        const char order = descr->byteorder;
        if (order != '=' && order != '|' && order != '<' && order != '>')
            return false;
        const bool swapped = order == (native == '<' ? '>' : '<');
        switch (descr->type_num) {
        case npy_api::NPY_BOOL_: return read_as<unsigned char, true>(proxy, swapped);
        case npy_api::NPY_BYTE_: return read_as<signed char>(proxy, swapped);
        case npy_api::NPY_UBYTE_: return read_as<unsigned char>(proxy, swapped);
        case npy_api::NPY_SHORT_: return read_as<short>(proxy, swapped);
        case npy_api::NPY_USHORT_: return read_as<unsigned short>(proxy, swapped);
        case npy_api::NPY_INT_: return read_as<int>(proxy, swapped);
        case npy_api::NPY_UINT_: return read_as<unsigned int>(proxy, swapped);
        case npy_api::NPY_LONG_: return read_as<long>(proxy, swapped);
        case npy_api::NPY_ULONG_: return read_as<unsigned long>(proxy, swapped);
        case npy_api::NPY_LONGLONG_: return read_as<long long>(proxy, swapped);
        case npy_api::NPY_ULONGLONG_: return read_as<unsigned long long>(proxy, swapped);
        case npy_api::NPY_FLOAT_: return read_as<float>(proxy, swapped);
        case npy_api::NPY_DOUBLE_: return read_as<double>(proxy, swapped);
        case npy_api::NPY_CFLOAT_:
            if constexpr (complex_entries)
                return read_as<std::complex<float>>(proxy, swapped);
            return false;
        case npy_api::NPY_CDOUBLE_:
            if constexpr (complex_entries)
                return read_as<std::complex<double>>(proxy, swapped);
            return false;
        default: return false;
        }
    }

    // Entries of type From (a complex one's parts are swapped each on its own) converted to T;
    // `truth`: bytes of booleans, any nonzero one true (as NumPy reads them).
    template <class From, bool truth = false>
    bool read_as(const PyArray_Proxy* proxy, bool swapped)
    {
        using Part = typename part_of<From>::type;
        constexpr std::size_t parts = sizeof(From) / sizeof(Part);
        const Py_ssize_t n = proxy->dimensions[0], step = proxy->strides[0];
        const char* at = proxy->data;
        this->value.resize(std::size_t(n));
        for (Py_ssize_t i = 0; i < n; ++i, at += step) {
            From x;
            if (swapped) {
                char bytes[sizeof(From)];
                for (std::size_t p = 0; p < parts; ++p)
                    for (std::size_t b = 0; b < sizeof(Part); ++b)
                        bytes[p * sizeof(Part) + b] = at[p * sizeof(Part) + sizeof(Part) - 1 - b];
                std::memcpy(&x, bytes, sizeof x);
            } else {
                std::memcpy(&x, at, sizeof x);
            }
            if constexpr (truth)
                this->value[std::size_t(i)] = T(x != 0 ? 1.0 : 0.0);
            else if constexpr (part_of<From>::complex)
                this->value[std::size_t(i)] = T(double(x.real()), double(x.imag()));
            else
                this->value[std::size_t(i)] = T(double(x));
        }
        return true;
    }

    template <class X>
    struct part_of {
        using type = X;
        static constexpr bool complex = false;
    };
    template <class X>
    struct part_of<std::complex<X>> {
        using type = X;
        static constexpr bool complex = true;
    };

    // A list or tuple (exactly those types). Its leading items that are floats, complex numbers
    // (for complex entries) or ints up to 2**53 in size (where converting), exactly those types,
    // are read straight from them, the values their conversion gives (no Python code runs, so the
    // list cannot change meanwhile); the rest convert one by one.
    bool load_listed(handle src, bool convert)
    {
        const Py_ssize_t n = Py_SIZE(src.ptr());
        this->value.clear();
        this->value.reserve(std::size_t(n));
        Py_ssize_t i = 0;
        if constexpr (std::is_same_v<T, double> || std::is_same_v<T, std::complex<double>>) {
            PyObject* const* items = PySequence_Fast_ITEMS(src.ptr());
            while (i < n && take_plain(items[i], convert))
                ++i;
        }
        return load_from(src, i, n, convert);
    }

    // Appends the value of `item` when it is one of those plain numbers; false otherwise.
    bool take_plain(PyObject* item, bool convert)
    {
        constexpr bool complex_entries = std::is_same_v<T, std::complex<double>>;
        if (PyFloat_CheckExact(item)) {
            if (complex_entries && !convert)
                return false;
            this->value.emplace_back(PyFloat_AS_DOUBLE(item));
            return true;
        }
        if constexpr (complex_entries)
            if (PyComplex_CheckExact(item)) {
                const Py_complex z = reinterpret_cast<PyComplexObject*>(item)->cval;
                this->value.emplace_back(z.real, z.imag);
                return true;
            }
        if (convert && PyLong_CheckExact(item)) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
            constexpr long long exact = 1LL << 53;
            if (overflow != 0 || v > exact || v < -exact)
                return false;
            this->value.emplace_back(double(v));
            return true;
        }
        return false;
    }

    // Items 0 to n - 1 converted in turn, as the binding library does through the sequence
    // protocol, each held while it converts: a sequence that loses items while its items convert
    // (which may run Python code) ends the call with a TypeError naming the argument.
    bool load_items(handle src, Py_ssize_t n, bool convert)
    {
        this->value.clear();
        this->value.reserve(std::size_t(n));
        return load_from(src, 0, n, convert);
    }

    bool load_from(handle src, Py_ssize_t first, Py_ssize_t n, bool convert)
    {
        for (Py_ssize_t i = first; i < n; ++i) {
            const object item = zv_bind::converted_item(src, i, n);
            make_caster<T> conv;
            if (!conv.load(item, convert))
                return false;
            this->value.push_back(cast_op<T&&>(std::move(conv)));
        }
        return true;
    }
};

} // namespace detail
} // namespace pybind11
