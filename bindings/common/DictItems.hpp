#pragma once
// Dict arguments of the Python modules, read from a snapshot of their items. Converting a key or a
// value may run the caller's code (__float__, __complex__, __index__), which may change the dict
// or empty it; the binding library walks the dict with borrowed keys and values, so a key or
// value that only the dict held was used after it was freed. Here the (key, value) pairs are
// taken, held, before anything is converted, and the conversion reads those: the dict as it was
// when the call first read it. Within a call (a CallArrays scope) the snapshot is taken once and
// held until the call returns, so every overload tried reads the same items.
//
// The casters below, more specialised than the binding library's for std::map and
// std::unordered_map with the standard comparison, hash and allocator, load from that snapshot;
// otherwise they convert as the library does (a dict or a subclass of one, each key and value by
// its own caster, the first of keys that convert alike kept).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>

#include "common/CallArrays.hpp"

namespace zv_bind {

class DictItems {
public:
    // `src` is a dict (or a subclass of one): its items as stored, whatever its methods say.
    explicit DictItems(pybind11::handle src)
    {
        namespace py = pybind11;
        CallArrays* call = CallArrays::current();
        if (call != nullptr)
            if (const py::object* read = call->find_items(src.ptr())) {
                held_ = *read;
                n_ = PyTuple_GET_SIZE(held_.ptr()) / 2;
                return;
            }
        // Allocating the snapshot may run a garbage collection, and with it the caller's code (a
        // finalizer, a gc callback) that changes the dict: it is sized again for the dict as it is
        // then. Taking the items runs no Python code: the dict cannot change meanwhile.
        Py_ssize_t n = PyDict_GET_SIZE(src.ptr());
        for (;;) {
            held_ = py::reinterpret_steal<py::object>(PyTuple_New(2 * n));
            if (!held_)
                throw py::error_already_set();
            const Py_ssize_t now = PyDict_GET_SIZE(src.ptr());
            if (now == n)
                break;
            n = now;
        }
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        Py_ssize_t i = 0;
        while (i < n && PyDict_Next(src.ptr(), &pos, &key, &value)) {
            Py_INCREF(key);
            Py_INCREF(value);
            PyTuple_SET_ITEM(held_.ptr(), 2 * i, key);
            PyTuple_SET_ITEM(held_.ptr(), 2 * i + 1, value);
            ++i;
        }
        n_ = i;
        if (call != nullptr)
            call->add_items(src, held_);
    }

    Py_ssize_t size() const { return n_; }
    // Key and value of item `i`, held by the snapshot while it lives.
    pybind11::handle key(Py_ssize_t i) const { return PyTuple_GET_ITEM(held_.ptr(), 2 * i); }
    pybind11::handle value(Py_ssize_t i) const { return PyTuple_GET_ITEM(held_.ptr(), 2 * i + 1); }

private:
    pybind11::object held_;
    Py_ssize_t n_ = 0;
};

// A map of Key to Value loaded from a dict argument's snapshot.
template <class Map, class Key, class Value>
struct snapshot_map_caster : pybind11::detail::map_caster<Map, Key, Value> {
    bool load(pybind11::handle src, bool convert)
    {
        namespace py = pybind11;
        if (!src || !PyDict_Check(src.ptr()))
            return false;
        const DictItems items(src);
        this->value.clear();
        if constexpr (std::is_same_v<Map, std::unordered_map<Key, Value>>)
            this->value.reserve(std::size_t(items.size()));
        for (Py_ssize_t i = 0; i < items.size(); ++i) {
            py::detail::make_caster<Key> kconv;
            py::detail::make_caster<Value> vconv;
            if (!kconv.load(items.key(i), convert) || !vconv.load(items.value(i), convert))
                return false;
            this->value.emplace(py::detail::cast_op<Key&&>(std::move(kconv)),
                                py::detail::cast_op<Value&&>(std::move(vconv)));
        }
        return true;
    }
};

} // namespace zv_bind

namespace pybind11 {
namespace detail {

template <typename Key, typename Value>
struct type_caster<std::map<Key, Value, std::less<Key>, std::allocator<std::pair<const Key, Value>>>>
    : zv_bind::snapshot_map_caster<std::map<Key, Value>, Key, Value> {};

template <typename Key, typename Value>
struct type_caster<std::unordered_map<Key, Value, std::hash<Key>, std::equal_to<Key>,
                                      std::allocator<std::pair<const Key, Value>>>>
    : zv_bind::snapshot_map_caster<std::unordered_map<Key, Value>, Key, Value> {};

} // namespace detail
} // namespace pybind11
