#pragma once
// The room a converted copy of a Python argument takes, read from the argument's shape before
// the copy is made: a NumPy array by its size, any other sequence by its length (and, for rows,
// the rows' lengths). A copy that cannot be held is answered with the project's MemoryError,
// which names the bytes, instead of a bare std::bad_alloc or a C++ library's text. NumPy arrays
// are recognised by type name, so NumPy is never imported here.
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "Core/Platform/MemoryCheck.hpp"

namespace zv_bind {

// True for a NumPy array or an instance of a subclass of it.
inline bool is_ndarray(pybind11::handle src)
{
    for (PyTypeObject* t = Py_TYPE(src.ptr()); t != nullptr; t = t->tp_base)
        if (std::strcmp(t->tp_name, "numpy.ndarray") == 0)
            return true;
    return false;
}

// Entries of a NumPy array.
inline std::uint64_t ndarray_entries(pybind11::handle src)
{
    return src.attr("size").cast<std::uint64_t>();
}

// Length of a sequence, no error left set: PY_SSIZE_T_MAX when len() is too large for an index
// (its copy cannot be held either), -1 when len() fails otherwise.
inline Py_ssize_t checked_length(pybind11::handle src)
{
    const Py_ssize_t n = PySequence_Size(src.ptr());
    if (n >= 0)
        return n;
    const bool too_long = PyErr_ExceptionMatches(PyExc_OverflowError) != 0;
    PyErr_Clear();
    return too_long ? PY_SSIZE_T_MAX : -1;
}

// Length of a sequence other than text or bytes, as checked_length; -1 for anything else.
inline Py_ssize_t sequence_length(pybind11::handle src)
{
    if (!src || PyUnicode_Check(src.ptr()) || PyBytes_Check(src.ptr()) || PySequence_Check(src.ptr()) != 1)
        return -1;
    return checked_length(src);
}

// Item `i` of a sequence, or null (no error set).
inline pybind11::object sequence_item(pybind11::handle src, Py_ssize_t i)
{
    pybind11::object item = pybind11::reinterpret_steal<pybind11::object>(PySequence_GetItem(src.ptr(), i));
    if (!item)
        PyErr_Clear();
    return item;
}

// Entries of a one- or two-dimensional argument as a conversion reads it: a NumPy array's size;
// for a sequence (numbers or rows), its length times its first item's length. 0 when neither.
inline std::uint64_t argument_entries(pybind11::handle src)
{
    if (is_ndarray(src))
        return ndarray_entries(src);
    const Py_ssize_t rows = sequence_length(src);
    if (rows <= 0)
        return 0;
    const pybind11::object first = sequence_item(src, 0);
    const Py_ssize_t cols = first ? sequence_length(first) : -1;
    return Zorvath::saturating_bytes(std::uint64_t(rows), std::uint64_t(cols < 0 ? 1 : cols));
}

// Eigen's dense types, told by their members so that Eigen need not be included.
template <class T, class = void>
struct is_dense_matrix : std::false_type {};
template <class T>
struct is_dense_matrix<T, std::void_t<typename T::Scalar, decltype(T::RowsAtCompileTime)>> : std::true_type {};

template <class T>
struct is_std_vector : std::false_type {};
template <class T, class A>
struct is_std_vector<std::vector<T, A>> : std::true_type {};

// Bytes of one entry of the innermost type of a (nested) vector or dense matrix.
template <class T>
constexpr std::uint64_t leaf_bytes()
{
    if constexpr (is_std_vector<T>::value)
        return leaf_bytes<typename T::value_type>();
    else if constexpr (is_dense_matrix<T>::value)
        return sizeof(typename T::Scalar);
    else
        return sizeof(T);
}

// A converted copy: entries of its innermost type, and bytes in all.
struct CopySize {
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
};

// Bytes of a dense matrix converted from `src`: the copy, and for a value that is not yet an
// array the NumPy array the binding library makes of it first.
inline std::uint64_t dense_conversion_bytes(pybind11::handle src, std::uint64_t entry_bytes)
{
    const std::uint64_t copy = Zorvath::saturating_bytes(argument_entries(src), entry_bytes);
    return is_ndarray(src) ? copy : Zorvath::saturating_sum(copy, copy);
}

// True when `item` can hold rows or entries (an array or a sequence other than text).
inline bool has_entries(pybind11::handle item)
{
    return is_ndarray(item) || sequence_length(item) >= 0;
}

template <class List>
CopySize list_copy_size(pybind11::handle src);

// The copy of one item converted to T, its slot in the list included. An item that has no
// entries where a list or matrix is expected counts its slot only: its conversion fails anyway.
template <class T>
CopySize item_copy_size(pybind11::handle item)
{
    CopySize size{1, 0};
    if constexpr (is_std_vector<T>::value) {
        if (has_entries(item))
            size = list_copy_size<T>(item);
    } else if constexpr (is_dense_matrix<T>::value) {
        // A matrix's few bytes of slot are left out beside its entries.
        if (has_entries(item))
            return {argument_entries(item), dense_conversion_bytes(item, sizeof(typename T::Scalar))};
    }
    size.bytes = Zorvath::saturating_sum(size.bytes, sizeof(T));
    return size;
}

// The std::vector copy (type List) of a sequence or array. An array by its size. A sequence:
// the binding library reserves a slot for each item before converting any, then converts them;
// dense matrices, and rows of a list or tuple, are sized item by item, other items from the
// first one (a sequence that makes its items on demand is not walked). A sequence whose items
// have no entries where rows or matrices are expected (range(10**18) for rows) costs its slots.
template <class List>
CopySize list_copy_size(pybind11::handle src)
{
    using Item = typename List::value_type;
    if (is_ndarray(src)) {
        const std::uint64_t entries = ndarray_entries(src);
        return {entries, Zorvath::saturating_bytes(entries, leaf_bytes<Item>())};
    }
    const Py_ssize_t n = sequence_length(src);
    if (n <= 0)
        return {};
    const CopySize slots{std::uint64_t(n), Zorvath::saturating_bytes(std::uint64_t(n), sizeof(Item))};
    const bool nested = is_std_vector<Item>::value || is_dense_matrix<Item>::value;
    const pybind11::object first = sequence_item(src, 0);
    if (!first || (nested && !has_entries(first)))
        return slots;
    // Rows of a list or tuple exist already and may differ in length: each is sized.
    const bool each = is_dense_matrix<Item>::value ||
                      (nested && (PyList_Check(src.ptr()) || PyTuple_Check(src.ptr())));
    if (each) {
        CopySize size;
        for (Py_ssize_t i = 0; i < n; ++i) {
            const pybind11::object item = sequence_item(src, i);
            if (!item || !has_entries(item))
                return slots;
            const CopySize one = item_copy_size<Item>(item);
            size.entries = Zorvath::saturating_sum(size.entries, one.entries);
            size.bytes = Zorvath::saturating_sum(size.bytes, one.bytes);
        }
        return size;
    }
    const CopySize one = item_copy_size<Item>(first);
    return {Zorvath::saturating_bytes(std::uint64_t(n), one.entries),
            Zorvath::saturating_bytes(std::uint64_t(n), one.bytes)};
}

// MemoryError when the std::vector copy (type List) of `src` cannot be held, e.g.
// "argument conversion : a list copy of 1000000000 entries needs 16000000000 bytes ...".
// `subject` replaces the default naming of the copy when given.
template <class List>
void require_list_memory(pybind11::handle src, const char* subject = nullptr)
{
    const CopySize size = list_copy_size<List>(src);
    Zorvath::require_memory(size.bytes, [&] {
        if (subject != nullptr)
            return std::string(subject);
        return "argument conversion : a list copy of " + std::to_string(size.entries) +
               (is_ndarray(src) ? " array entries" : " entries");
    });
}

} // namespace zv_bind
