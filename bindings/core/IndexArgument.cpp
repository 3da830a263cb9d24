#include "core/IndexArgument.hpp"

#include <limits>
#include <string>

#include <fmt/format.h>

namespace py = pybind11;

namespace zv_bind {
namespace {

// The repr of what was passed, cut short so a huge argument does not make a huge message.
std::string shown(py::handle value)
{
    std::string text;
    try {
        text = py::repr(value).cast<std::string>();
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

const std::string& index_range()
{
    static const std::string text =
        "an int from 0 to " + std::to_string(std::numeric_limits<std::uint64_t>::max());
    return text;
}

// The Python int of an int-like value (int, bool, NumPy integer), or null for anything else.
py::object as_int(py::handle value)
{
    if (!value || PyFloat_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
        return py::object();
    py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!number)
        PyErr_Clear();
    return number;
}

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

} // namespace

std::uint64_t index_value(py::handle value, const char* function, const char* argument)
{
    std::uint64_t out = 0;
    if (!convert_int<std::uint64_t>(value, 0, std::numeric_limits<std::uint64_t>::max(), out))
        refuse(argument, function, index_range(), value);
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

bool int_below(py::handle value, std::int64_t bound)
{
    const py::object number = as_int(value);
    if (!number)
        return false;
    const int below = PyObject_RichCompareBool(number.ptr(), py::int_(bound).ptr(), Py_LT);
    if (below < 0)
        PyErr_Clear();
    return below == 1;
}

std::vector<size_t> index_list(py::handle list, const char* function, const char* argument)
{
    const py::sequence items = py::reinterpret_borrow<py::sequence>(list);
    std::vector<size_t> out;
    out.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        std::uint64_t q = 0;
        const py::object item = items[i];
        if (!convert_int<std::uint64_t>(item, 0, std::numeric_limits<std::uint64_t>::max(), q))
            refuse(fmt::format("{}[{}]", argument, i), function, index_range(), item);
        out.push_back(size_t(q));
    }
    return out;
}

std::vector<std::vector<size_t>> index_sites(py::handle list, const char* function, const char* argument)
{
    const py::sequence items = py::reinterpret_borrow<py::sequence>(list);
    std::vector<std::vector<size_t>> out;
    out.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        const py::object item = items[i];
        const std::string name = fmt::format("{}[{}]", argument, i);
        if (PyList_Check(item.ptr()) || PyTuple_Check(item.ptr())) {
            out.push_back(index_list(item, function, name.c_str()));
            continue;
        }
        std::uint64_t q = 0;
        if (!convert_int<std::uint64_t>(item, 0, std::numeric_limits<std::uint64_t>::max(), q))
            refuse(name, function, index_range() + " or a list of such ints", item);
        out.push_back({size_t(q)});
    }
    return out;
}

} // namespace zv_bind
