#pragma once
// Dict arguments of the Python modules, read from a snapshot of their items. Converting a key or a
// value may run the caller's code (__float__, __complex__, __index__), which may change the dict
// or empty it; the binding library walks the dict with borrowed keys and values, so a key or
// value that only the dict held was used after it was freed. Here the (key, value) pairs are
// taken, held, before anything is converted, and the conversion reads those: the dict as it was
// when the call first read it. Within a call (a CallArrays scope) the snapshot is taken once and
// held by the scope until the call returns, so every overload tried reads the same items.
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
        PyObject* dict = src.ptr();
        CallArrays* call = CallArrays::current();
        if (call != nullptr) {
            if (const CallArrays::HeldItems* read = call->find_dict(dict)) {
                refs_ = read->refs;
                n_ = read->n;
                return;
            }
        }
        // Room for the items is allocated by C++ (no garbage collection, no Python code runs), and
        // taking them runs no Python code either: the dict cannot change between its size read
        // here and its last item taken.
        const Py_ssize_t n = PyDict_GET_SIZE(dict);
        if (call != nullptr) {
            CallArrays::HeldItems& held = call->hold_dict(dict, n);
            held.n = take(dict, held.refs, n);
            refs_ = held.refs;
            n_ = held.n;
            return;
        }
        // Outside a call, the snapshot holds the items itself.
        if (n > kLocal) {
            own_.reset(new PyObject*[2 * std::size_t(n)]);
            refs_ = own_.get();
        } else {
            refs_ = local_;
        }
        n_ = take(dict, refs_, n);
        owner_ = true;
    }
    ~DictItems()
    {
        if (owner_)
            for (Py_ssize_t i = 0; i < 2 * n_; ++i)
                Py_DECREF(refs_[i]);
    }
    DictItems(const DictItems&) = delete;
    DictItems& operator=(const DictItems&) = delete;

    Py_ssize_t size() const { return n_; }
    // Key and value of item `i`, held by the snapshot while it lives.
    pybind11::handle key(Py_ssize_t i) const { return refs_[2 * i]; }
    pybind11::handle value(Py_ssize_t i) const { return refs_[2 * i + 1]; }

private:
    // Puts owned references to the first `n` (key, value) pairs of `dict` in `refs`; returns the
    // pairs put there.
    static Py_ssize_t take(PyObject* dict, PyObject** refs, Py_ssize_t n)
    {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        Py_ssize_t i = 0;
        while (i < n && PyDict_Next(dict, &pos, &key, &value)) {
            Py_INCREF(key);
            Py_INCREF(value);
            refs[2 * i] = key;
            refs[2 * i + 1] = value;
            ++i;
        }
        return i;
    }

    static constexpr Py_ssize_t kLocal = 4;
    PyObject** refs_ = nullptr;
    Py_ssize_t n_ = 0;
    bool owner_ = false;
    PyObject* local_[2 * kLocal];
    std::unique_ptr<PyObject*[]> own_;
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
