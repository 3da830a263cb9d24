#include "core/IndexArgument.hpp"

#include <string>

#include <fmt/format.h>
#include <pybind11/numpy.h>

#include "Core/Platform/MemoryCheck.hpp"
#include "common/ArgumentSize.hpp"

namespace py = pybind11;

namespace zv_bind {
namespace {

// The Python int of an int-like value (int, bool, NumPy integer, 0-d integer array), or null for
// anything else.
py::object as_int(py::handle value)
{
    if (!value || PyFloat_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
        return py::object();
    py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!number)
        PyErr_Clear();
    return number;
}

// What was passed, cut short so a huge argument does not make a huge message. NumPy integers and
// floats show as the Python int or float they stand for, so an entry reads the same from a list
// and from an array.
std::string shown(py::handle value)
{
    std::string text;
    try {
        py::object plain = as_int(value);
        if (!plain && PyFloat_Check(value.ptr()))
            plain = py::float_(PyFloat_AsDouble(value.ptr()));
        // Other NumPy scalars (float32, complex, bool_) as their Python value.
        if (!plain && !py::isinstance<py::array>(value) && py::hasattr(value, "dtype") && py::hasattr(value, "item"))
            plain = value.attr("item")();
        text = py::repr(plain ? py::handle(plain) : value).cast<std::string>();
    } catch (const py::error_already_set&) {
        text = "<" + std::string(Py_TYPE(value.ptr())->tp_name) + ">";
    }
    constexpr size_t kShown = 60;
    if (text.size() > kShown)
        text = text.substr(0, kShown) + "...";
    return text;
}

[[noreturn]] void refuse(const std::string& argument, const char* function, const std::string& range,
                         py::handle value)
{
    throw py::type_error(fmt::format("{}(): {} must be {}, got {}", function, argument, range, shown(value)));
}

// Item `i` of a sequence of indices; one that lost items while it was read is named as the
// function names the argument.
py::object index_item(py::handle list, size_t i, size_t n, const char* function, const std::string& argument)
{
    try {
        return converted_item(list, py::ssize_t(i), py::ssize_t(n));
    } catch (py::error_already_set&) {
        CallArrays* call = CallArrays::current();
        if (call == nullptr || !call->changed)
            throw;
        const std::string text = failed_message(*call, function, argument);
        call->changed = py::object();
        call->unreadable.clear();
        throw py::type_error(text);
    }
}

std::string index_range(std::uint64_t high) { return fmt::format("an int from 0 to {}", high); }

std::string sequence_range(std::uint64_t high) { return fmt::format("a sequence of ints from 0 to {}", high); }

// Index conversion of an int-like value; false when it is not one or lies outside [low, high].
template <class T>
bool convert_int(py::handle value, T low, T high, T& out)
{
    const py::object number = as_int(value);
    if (!number)
        return false;
    int overflow = 0;
    if constexpr (std::is_signed_v<T>) {
        const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        out = T(v);
    } else {
        // Negative values and values past 64 bits both fail here.
        const unsigned long long v = PyLong_AsUnsignedLongLong(number.ptr());
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        out = T(v);
    }
    return out >= low && out <= high;
}

// The length of a sequence argument, with room for its converted list checked first.
size_t sequence_length(py::handle list, const char* function, const char* argument, size_t bytes_per_entry)
{
    // An array's length is its first extent, a list's or tuple's the items it holds, whatever a
    // subclass's __len__ says.
    const bool contents = zv_bind::is_ndarray(list) || PyList_Check(list.ptr()) || PyTuple_Check(list.ptr());
    const Py_ssize_t n = contents ? zv_bind::checked_length(list) : PySequence_Size(list.ptr());
    if (n < 0)
        throw py::error_already_set();
    Zorvath::require_memory(Zorvath::saturating_bytes(std::uint64_t(n), bytes_per_entry), [&] {
        return fmt::format("{} : a list of {} entries for {}", function, n, argument);
    });
    return size_t(n);
}

// A NumPy integer array of one dimension read in place of its elements one by one; false
// (and nothing read) when it is another kind of array or holds a value out of range, which the
// element-wise path then names.
bool read_integer_array(py::handle list, std::uint64_t high, std::vector<size_t>& out)
{
    if (!py::isinstance<py::array>(list))
        return false;
    const py::array a = py::reinterpret_borrow<py::array>(list);
    const char kind = a.dtype().kind();
    if (a.ndim() != 1 || (kind != 'i' && kind != 'u'))
        return false;
    if (kind == 'i') {
        const auto v = py::array_t<std::int64_t, py::array::forcecast>::ensure(a);
        if (!v)
            throw py::error_already_set();
        const auto r = v.unchecked<1>();
        for (py::ssize_t i = 0; i < r.shape(0); ++i)
            if (r(i) < 0 || std::uint64_t(r(i)) > high)
                return false;
        for (py::ssize_t i = 0; i < r.shape(0); ++i)
            out.push_back(size_t(r(i)));
    } else {
        const auto v = py::array_t<std::uint64_t, py::array::forcecast>::ensure(a);
        if (!v)
            throw py::error_already_set();
        const auto r = v.unchecked<1>();
        for (py::ssize_t i = 0; i < r.shape(0); ++i)
            if (r(i) > high)
                return false;
        for (py::ssize_t i = 0; i < r.shape(0); ++i)
            out.push_back(size_t(r(i)));
    }
    return true;
}

} // namespace

bool is_int_like(py::handle value)
{
    if (!value || PyFloat_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
        return false;
    return !py::isinstance<py::array>(value) || py::reinterpret_borrow<py::array>(value).ndim() == 0;
}

bool is_index_sequence(py::handle value)
{
    if (!value || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()))
        return false;
    if (py::isinstance<py::array>(value))
        return py::reinterpret_borrow<py::array>(value).ndim() > 0;
    // An array-like is the array NumPy makes of it (made once per call).
    if (reads_as_array(value)) {
        const py::object made = call_array(value);
        return made && ndarray_ndim(made) > 0;
    }
    // A memoryview Python cannot read item by item (several dimensions, complex entries) is none.
    if (const Py_buffer* view = memoryview_buffer(value))
        return memoryview_items_readable(*view);
    return PySequence_Check(value.ptr()) == 1; // mappings are not sequences
}

std::uint64_t index_value(py::handle value, const char* function, const char* argument, std::uint64_t high)
{
    std::uint64_t out = 0;
    if (!convert_int<std::uint64_t>(value, 0, high, out))
        refuse(argument, function, index_range(high), value);
    return out;
}

std::int64_t int_value(py::handle value, const char* function, const char* argument, std::int64_t low,
                       std::int64_t high)
{
    std::int64_t out = 0;
    if (!convert_int<std::int64_t>(value, low, high, out))
        refuse(argument, function, fmt::format("an int from {} to {}", low, high), value);
    return out;
}

std::vector<size_t> index_list(py::handle given, const char* function, const char* argument, std::uint64_t high)
{
    if (!is_index_sequence(given))
        refuse(argument, function, sequence_range(high), given);
    const ReadingArgument reading(given);
    py::object made;
    const py::handle list = as_read(given, made);
    // Null when NumPy refused the array-like this time (a call outside any CallArrays scope).
    if (!list)
        refuse(argument, function, sequence_range(high), given);
    const size_t n = sequence_length(list, function, argument, sizeof(size_t));
    std::vector<size_t> out;
    out.reserve(n);
    if (read_integer_array(list, high, out))
        return out;
    out.clear();
    for (size_t i = 0; i < n; ++i) {
        std::uint64_t q = 0;
        const py::object item = index_item(list, i, n, function, argument);
        if (!convert_int<std::uint64_t>(item, 0, high, q))
            refuse(fmt::format("{}[{}]", argument, i), function, index_range(high), item);
        out.push_back(size_t(q));
    }
    return out;
}

std::vector<std::vector<size_t>> qubit_sites(py::handle given, const char* function, const char* argument)
{
    if (!is_index_sequence(given))
        refuse(argument, function, "a sequence of qubits or of sequences of qubits", given);
    const ReadingArgument reading(given);
    py::object made;
    const py::handle list = as_read(given, made);
    if (!list)
        refuse(argument, function, "a sequence of qubits or of sequences of qubits", given);
    const size_t n = sequence_length(list, function, argument, sizeof(std::vector<size_t>));
    std::vector<std::vector<size_t>> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const py::object item = index_item(list, i, n, function, argument);
        const std::string name = fmt::format("{}[{}]", argument, i);
        if (is_index_sequence(item)) {
            out.push_back(qubit_list(item, function, name.c_str()));
            continue;
        }
        std::uint64_t q = 0;
        if (!convert_int<std::uint64_t>(item, 0, kMaxQubit, q))
            refuse(name, function, index_range(kMaxQubit) + " or a list of such ints", item);
        out.push_back({size_t(q)});
    }
    return out;
}

} // namespace zv_bind
