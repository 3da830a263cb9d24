#pragma once
// The room a converted copy of a Python argument takes, read from the argument's shape before
// the copy is made: a NumPy array by its dimensions, any other sequence by its length (and, for
// rows, the rows' lengths). A copy that cannot be held is answered with the project's
// MemoryError, which names the bytes, instead of a bare std::bad_alloc or a C++ library's text.
// NumPy arrays are recognised by type name and their dimensions read from the array object (a
// subclass may redefine its Python attributes), so NumPy is never imported here.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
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

// Dimensions of a NumPy array (or subclass instance), from the array object itself.
inline int ndarray_ndim(pybind11::handle src)
{
    return pybind11::detail::array_proxy(src.ptr())->nd;
}
inline const Py_intptr_t* ndarray_shape(pybind11::handle src)
{
    return pybind11::detail::array_proxy(src.ptr())->dimensions;
}

// Product of `nd` extents.
inline std::uint64_t shape_entries(const Py_intptr_t* shape, int nd)
{
    std::uint64_t entries = 1;
    for (int i = 0; i < nd; ++i)
        entries = Zorvath::saturating_bytes(entries, std::uint64_t(shape[i]));
    return entries;
}

// Entries of a NumPy array.
inline std::uint64_t ndarray_entries(pybind11::handle src)
{
    return shape_entries(ndarray_shape(src), ndarray_ndim(src));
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

// Item `i` of a sequence that is being converted: the sequence's own error (an IndexError past
// its real end, a KeyboardInterrupt, a StopIteration, ...) ends the call as it is. A list's or
// tuple's item is taken from it directly.
inline pybind11::object converted_item(pybind11::handle src, Py_ssize_t i)
{
    PyObject* seq = src.ptr();
    if ((PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) && i >= 0 && i < Py_SIZE(seq))
        return pybind11::reinterpret_borrow<pybind11::object>(PySequence_Fast_GET_ITEM(seq, i));
    pybind11::object item = pybind11::reinterpret_steal<pybind11::object>(PySequence_GetItem(src.ptr(), i));
    if (!item)
        throw pybind11::error_already_set();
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

// A converted copy: entries of its innermost type, the bytes of its own block (the slots of its
// items), and bytes in all (that block and what its items hold).
struct CopySize {
    std::uint64_t entries = 0;
    std::uint64_t block = 0;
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

// Bytes an item of type T of a list holds besides its slot: for a nested vector, its own block
// as the allocator takes it and what its items hold.
inline std::uint64_t held_bytes(const CopySize& inner)
{
    return Zorvath::saturating_sum(Zorvath::heap_block_bytes(inner.block), inner.bytes - inner.block);
}

// The std::vector copy (type List) of a NumPy array of `nd` dimensions `shape`, read as the
// binding library reads it: a slot for each item along the first axis, then each item (an
// array of the remaining axes) converted. Items of a dimension the item type cannot take fail
// their conversion: they cost their slots only.
template <class List>
CopySize ndarray_list_copy_size(const Py_intptr_t* shape, int nd)
{
    using Item = typename List::value_type;
    if (nd < 1)
        return {};
    const auto n = std::uint64_t(shape[0]);
    CopySize size{n, Zorvath::saturating_bytes(n, sizeof(Item)), 0};
    size.bytes = size.block;
    if constexpr (is_std_vector<Item>::value) {
        if (nd >= 2) {
            const CopySize one = ndarray_list_copy_size<Item>(shape + 1, nd - 1);
            size.entries = Zorvath::saturating_bytes(n, one.entries);
            size.bytes = Zorvath::saturating_sum(size.bytes, Zorvath::saturating_bytes(n, held_bytes(one)));
        }
    } else if constexpr (is_dense_matrix<Item>::value) {
        if (nd == 2 || nd == 3) {
            const std::uint64_t each = shape_entries(shape + 1, nd - 1);
            const std::uint64_t copy =
                Zorvath::heap_block_bytes(Zorvath::saturating_bytes(each, sizeof(typename Item::Scalar)));
            size.entries = Zorvath::saturating_bytes(n, each);
            size.bytes = Zorvath::saturating_sum(size.bytes, Zorvath::saturating_bytes(n, copy));
        }
    }
    return size;
}

// The copy of one item converted to T besides its slot. An item that has no entries where a
// list or matrix is expected holds nothing: its conversion fails anyway.
template <class T>
CopySize item_copy_size(pybind11::handle item)
{
    if constexpr (is_std_vector<T>::value) {
        if (has_entries(item)) {
            const CopySize inner = list_copy_size<T>(item);
            return {inner.entries, 0, held_bytes(inner)};
        }
    } else if constexpr (is_dense_matrix<T>::value) {
        if (has_entries(item))
            return {argument_entries(item), 0,
                    Zorvath::heap_block_bytes(Zorvath::saturating_bytes(argument_entries(item),
                                                                        sizeof(typename T::Scalar)))};
    }
    return {1, 0, 0};
}

// True for the values list_copy_size reads no further: numbers, booleans and None (no entries
// where a row is expected; their conversion to a row fails).
inline bool is_plain_scalar(PyObject* item)
{
    return PyLong_CheckExact(item) || PyFloat_CheckExact(item) || PyComplex_CheckExact(item) || PyBool_Check(item) ||
           item == Py_None;
}

// The std::vector copy (type List) of a list or tuple (exactly those types) told from lengths
// alone, the same size list_copy_size finds by reading the items: its slots, and for a list of
// rows of numbers each row that is a list or tuple. False when an item must be read to be sized
// (a row of another kind, deeper nesting, matrices).
template <class List>
bool listed_copy_size(PyObject* src, CopySize& size)
{
    using Item = typename List::value_type;
    const Py_ssize_t n = Py_SIZE(src);
    if (n == 0) {
        size = {};
        return true;
    }
    const std::uint64_t block = Zorvath::saturating_bytes(std::uint64_t(n), sizeof(Item));
    if constexpr (is_dense_matrix<Item>::value) {
        return false;
    } else if constexpr (is_std_vector<Item>::value) {
        using Entry = typename Item::value_type;
        if constexpr (is_std_vector<Entry>::value || is_dense_matrix<Entry>::value) {
            return false;
        } else {
            CopySize rows{0, block, block};
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject* row = PySequence_Fast_GET_ITEM(src, i);
                if (PyList_CheckExact(row) || PyTuple_CheckExact(row)) {
                    const auto length = std::uint64_t(Py_SIZE(row));
                    rows.entries = Zorvath::saturating_sum(rows.entries, length);
                    rows.bytes = Zorvath::saturating_sum(
                        rows.bytes, Zorvath::heap_block_bytes(Zorvath::saturating_bytes(length, sizeof(Entry))));
                } else if (is_plain_scalar(row)) {
                    size = {std::uint64_t(n), block, block};
                    return true;
                } else {
                    return false;
                }
            }
            size = rows;
            return true;
        }
    } else {
        size = {std::uint64_t(n), block, block};
        return true;
    }
}

// The std::vector copy (type List) of a sequence or array. An array by its dimensions. A
// sequence: the binding library reserves a slot for each item before converting any, then
// converts them; rows of a list or tuple (which exist already and may differ in length) are
// sized one by one, other items from the first one (a sequence that makes its items on demand
// is not walked). A sequence whose items have no entries where rows are expected
// (range(10**18) for rows) costs its slots.
template <class List>
CopySize list_copy_size(pybind11::handle src)
{
    using Item = typename List::value_type;
    if (PyList_CheckExact(src.ptr()) || PyTuple_CheckExact(src.ptr())) {
        CopySize size;
        if (listed_copy_size<List>(src.ptr(), size))
            return size;
    }
    if (is_ndarray(src))
        return ndarray_list_copy_size<List>(ndarray_shape(src), ndarray_ndim(src));
    const Py_ssize_t n = sequence_length(src);
    if (n <= 0)
        return {};
    const std::uint64_t block = Zorvath::saturating_bytes(std::uint64_t(n), sizeof(Item));
    const CopySize slots{std::uint64_t(n), block, block};
    const bool nested = is_std_vector<Item>::value || is_dense_matrix<Item>::value;
    const pybind11::object first = sequence_item(src, 0);
    if (!first || (nested && !has_entries(first)))
        return slots;
    if (nested && (PyList_Check(src.ptr()) || PyTuple_Check(src.ptr()))) {
        CopySize size{0, block, block};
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
    return {Zorvath::saturating_bytes(std::uint64_t(n), one.entries), block,
            Zorvath::saturating_sum(block, Zorvath::saturating_bytes(std::uint64_t(n), one.bytes))};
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

// Types whose objects say what their copy allocates (the library's matrices).
template <class T, class = void>
struct has_heap_bytes : std::false_type {};
template <class T>
struct has_heap_bytes<T, std::void_t<decltype(std::declval<const T&>().heap_bytes())>> : std::true_type {};

// Items a list conversion sizes one by one as it converts them: dense matrices, from the Python
// item before it is copied, and objects that know their size, from the object once found.
template <class T>
inline constexpr bool is_sized_item = is_dense_matrix<T>::value || has_heap_bytes<T>::value;

// True when `item` may convert to T (a dense matrix or a library matrix), told without copying.
template <class T>
bool may_convert(pybind11::handle item, bool convert)
{
    namespace py = pybind11;
    if constexpr (is_dense_matrix<T>::value) {
        // Without conversion the caster takes an array of the entry type only.
        if (!convert && !py::isinstance<py::array_t<typename T::Scalar>>(item))
            return false;
        return is_ndarray(item) ? ndarray_ndim(item) >= 1 && ndarray_ndim(item) <= 2 : has_entries(item);
    } else {
        py::detail::make_caster<T> conv;
        return conv.load(item, convert);
    }
}

// What converting one item of a list of matrices takes: its entries, the bytes it keeps and the
// bytes it needs only while it is made (the NumPy array the binding library makes of a value
// that is not yet one). A dense matrix from the Python item, a library matrix from the object.
struct ItemCost {
    std::uint64_t entries = 0;
    std::uint64_t rows = 0;
    std::uint64_t kept = 0;
    std::uint64_t passing = 0;
};

template <class T>
ItemCost dense_item_cost(pybind11::handle item)
{
    if (is_ndarray(item)) {
        const int nd = ndarray_ndim(item);
        const Py_intptr_t* shape = ndarray_shape(item);
        const std::uint64_t entries = shape_entries(shape, nd);
        const std::uint64_t copy = Zorvath::saturating_bytes(entries, sizeof(typename T::Scalar));
        return {entries, nd >= 1 ? std::uint64_t(shape[0]) : 1, Zorvath::heap_block_bytes(copy), 0};
    }
    // Not yet an array: the binding library makes one of it first.
    const std::uint64_t entries = argument_entries(item);
    const std::uint64_t copy = Zorvath::saturating_bytes(entries, sizeof(typename T::Scalar));
    const Py_ssize_t length = sequence_length(item);
    return {entries, std::uint64_t(length > 0 ? length : 1), Zorvath::heap_block_bytes(copy), copy};
}

template <class T>
ItemCost object_item_cost(const T& loaded)
{
    return {Zorvath::saturating_bytes(loaded.row_total(), loaded.col_total()), loaded.row_total(), loaded.heap_bytes(),
            0};
}

// Lists of at least this many items that exist already (a list or tuple) are sized whole before
// any item is copied, so that a list that cannot be held is answered at once.
inline constexpr Py_ssize_t kSizedWholeItems = 1024;

// The conversion of a sequence or array `src` into `out`, a list of dense matrices or of the
// library's matrices, each item sized before it is copied. The slots of all items are refused at
// once when they cannot be held, before any item is read (with `kind_first`, once the first item
// was found of the item kind, `accept` and `may_convert`, so that an overload of another item kind
// is tried instead; nothing is reserved when it is not); then the least the list takes, from its
// first item (`later(cost)`: the bytes the callee adds for an item of that cost; refused as
// `least_subject(items, entries)` names it); a long list or
// tuple is then sized whole; then each item is refused as soon as the running total passes what the
// process had (a sequence that makes its items on demand is read once, and no further than the
// memory). `subject(entries)` names the copy in a refusal. `beyond(items, first, least)` may
// refuse, from the same first item, what the callee needs once the list is held.
template <class List, class Accept, class Subject, class Later, class LeastSubject, class Beyond>
bool load_sized_items(pybind11::handle src, bool convert, List& out, bool kind_first, Accept&& accept,
                      Subject&& subject, Later&& later, LeastSubject&& least_subject, Beyond&& beyond)
{
    namespace py = pybind11;
    using Item = typename List::value_type;
    using Caster = py::detail::make_caster<Item>;
    static_assert(is_sized_item<Item>);
    const Py_ssize_t n = sequence_length(src);
    if (n < 0)
        return false;
    out.clear();
    if (n == 0)
        return true;
    const std::uint64_t slots = Zorvath::saturating_bytes(std::uint64_t(n), sizeof(Item));
    const auto require_slots = [&] { Zorvath::require_memory(slots, [&] { return subject(std::uint64_t(n)); }); };
    if (!kind_first)
        require_slots();
    py::object item = converted_item(src, 0);
    if (!accept(item))
        return false;
    // A library matrix is found once: the first item's caster serves its conversion too.
    Caster first_conv;
    if constexpr (is_dense_matrix<Item>::value) {
        if (!may_convert<Item>(item, convert))
            return false;
    } else {
        if (!first_conv.load(item, convert))
            return false;
    }
    if (kind_first)
        require_slots();
    // The items of one list of operators share a shape: the least the list takes is the slots
    // and, for each item, what the first one takes and what `later` says the callee makes of it.
    // Refused before a second item is read (an array's items are all the first one's size).
    {
        ItemCost first;
        if constexpr (is_dense_matrix<Item>::value)
            first = dense_item_cost<Item>(item);
        else
            first = object_item_cost(py::detail::cast_op<const Item&>(first_conv));
        const std::uint64_t each = Zorvath::saturating_sum(first.kept, later(first));
        const std::uint64_t least = Zorvath::saturating_sum(
            Zorvath::saturating_sum(slots, Zorvath::saturating_bytes(std::uint64_t(n), each)), first.passing);
        Zorvath::require_memory(least, [&] {
            return least_subject(std::uint64_t(n), Zorvath::saturating_bytes(std::uint64_t(n), first.entries));
        });
        beyond(std::uint64_t(n), first, least);
    }
    std::uint64_t entries = 0;
    const auto named = [&] { return subject(entries); };
    if (n >= kSizedWholeItems && (PyList_Check(src.ptr()) || PyTuple_Check(src.ptr()))) {
        Zorvath::RunningRoom whole;
        whole.add(slots, 0, named);
        for (Py_ssize_t i = 0; i < n; ++i) {
            const py::object each = converted_item(src, i);
            ItemCost cost;
            if constexpr (is_dense_matrix<Item>::value) {
                if (!may_convert<Item>(each, convert))
                    break; // the conversion fails there
                cost = dense_item_cost<Item>(each);
            } else {
                Caster conv;
                if (!conv.load(each, convert))
                    break;
                cost = object_item_cost(py::detail::cast_op<const Item&>(conv));
            }
            entries = Zorvath::saturating_sum(entries, cost.entries);
            whole.add(cost.kept, cost.passing, named);
        }
        entries = 0;
    }
    out.reserve(std::size_t(n));
    Zorvath::RunningRoom room(slots);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i > 0) {
            item = converted_item(src, i);
            if (!accept(item))
                return false;
        }
        Caster conv;
        ItemCost cost;
        if constexpr (is_dense_matrix<Item>::value) {
            if (!may_convert<Item>(item, convert))
                return false;
            cost = dense_item_cost<Item>(item);
            entries = Zorvath::saturating_sum(entries, cost.entries);
            room.add(cost.kept, cost.passing, named);
            if (!conv.load(item, convert))
                return false;
        } else {
            if (i > 0 && !conv.load(item, convert))
                return false;
            Caster& found = i > 0 ? conv : first_conv;
            cost = object_item_cost(py::detail::cast_op<const Item&>(found));
            entries = Zorvath::saturating_sum(entries, cost.entries);
            room.add(cost.kept, cost.passing, named);
            if (i == 0) {
                out.push_back(py::detail::cast_op<Item&&>(std::move(first_conv)));
                continue;
            }
        }
        out.push_back(py::detail::cast_op<Item&&>(std::move(conv)));
    }
    return true;
}

// The std::vector copy of a list of matrices given for a plain list argument: named as a list
// copy, each item sized as it is converted; `beyond` as for load_sized_items.
template <class List, class Beyond>
bool load_matrix_list(pybind11::handle src, bool convert, List& out, Beyond&& beyond)
{
    const auto subject = [](std::uint64_t entries) {
        return "argument conversion : a list copy of " + std::to_string(entries) + " entries";
    };
    return load_sized_items(
        src, convert, out, false, [](pybind11::handle) { return true; }, subject,
        [](const ItemCost&) { return std::uint64_t(0); },
        [&](std::uint64_t, std::uint64_t entries) { return subject(entries); }, beyond);
}

} // namespace zv_bind
