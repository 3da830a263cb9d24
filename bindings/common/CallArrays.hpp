#pragma once
// The arrays NumPy made of the array-like arguments of the call in progress. The binding library
// tries a call's overloads in turn (each twice: without and with conversions), and every caster
// that meets an array-like object makes its array; an object whose __array__ answers differently
// each time would then be sized from one array and copied from another. Each function of the
// modules therefore runs inside a CallArrays scope (installed by scope_calls at module set-up):
// the first caster to need an object's array makes it, later ones of the same call get that
// array. So are the items of a list of operators, read once per call. The scope holds each object
// and what was made of it until the call returns, so none can be freed while the call reads it.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zv_bind {

class CallArrays {
public:
    CallArrays() : outer_(current()) { current() = this; }
    ~CallArrays() { current() = outer_; }
    CallArrays(const CallArrays&) = delete;
    CallArrays& operator=(const CallArrays&) = delete;

    // The scope of the innermost call on this thread, null outside any call.
    static CallArrays*& current()
    {
        thread_local CallArrays* scope = nullptr;
        return scope;
    }

    // The array made of `source` in this call (null when NumPy refused it), or nullptr when none
    // was made yet.
    const pybind11::object* find(PyObject* source) const
    {
        if (!index_.empty()) {
            const auto it = index_.find(source);
            return it == index_.end() ? nullptr : &made_[it->second].array;
        }
        for (const Made& m : made_)
            if (m.source.ptr() == source)
                return &m.array;
        return nullptr;
    }

    void add(pybind11::handle source, pybind11::object array)
    {
        made_.push_back({pybind11::reinterpret_borrow<pybind11::object>(source), std::move(array)});
        // Long lists of array-likes are looked up by hash.
        if (made_.size() == kLinear + 1)
            for (std::size_t i = 0; i < made_.size(); ++i)
                index_.emplace(made_[i].source.ptr(), i);
        else if (made_.size() > kLinear + 1)
            index_.emplace(source.ptr(), made_.size() - 1);
    }

    // The items of list `seq` as this call read them (a list of them), or nullptr when it has not
    // read them yet: every overload tried reads the same items, however the list changed since.
    const pybind11::object* find_items(PyObject* seq) const
    {
        for (const Made& m : read_)
            if (m.source.ptr() == seq)
                return &m.array;
        return nullptr;
    }

    void add_items(pybind11::handle seq, pybind11::object items)
    {
        read_.push_back({pybind11::reinterpret_borrow<pybind11::object>(seq), std::move(items)});
    }

private:
    static constexpr std::size_t kLinear = 16;
    struct Made {
        pybind11::object source;
        pybind11::object array;
    };
    CallArrays* outer_;
    std::vector<Made> made_;
    std::unordered_map<PyObject*, std::size_t> index_;
    std::vector<Made> read_;
};

namespace detail {

// The binding library's dispatcher of overloaded calls.
struct Dispatcher : pybind11::cpp_function {
    using pybind11::cpp_function::dispatcher;
};

inline PyObject* scoped_dispatcher(PyObject* self, PyObject* args, PyObject* kwargs)
{
    CallArrays scope;
    return Dispatcher::dispatcher(self, args, kwargs);
}

// Runs the binding library's function `f` (a plain, bound or static method) inside a scope.
inline void scope_function(PyObject* f)
{
    if (PyInstanceMethod_Check(f))
        f = PyInstanceMethod_GET_FUNCTION(f);
    if (!PyCFunction_Check(f))
        return;
    PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(f)->m_ml;
    const auto plain = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Dispatcher::dispatcher));
    if (def != nullptr && def->ml_meth == plain)
        def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scoped_dispatcher));
}

} // namespace detail

// Every function of module `m` and every method and property accessor of its classes runs inside a
// CallArrays scope.
// Called once the module's functions and classes are registered.
inline void scope_calls(pybind11::module_& m)
{
    namespace py = pybind11;
    for (const auto item : py::reinterpret_borrow<py::dict>(m.attr("__dict__"))) {
        PyObject* value = item.second.ptr();
        if (PyType_Check(value)) {
            // Only the classes this module registered.
            if (!py::hasattr(item.second, "__module__") || !item.second.attr("__module__").equal(m.attr("__name__")))
                continue;
            const py::dict methods = py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(value)->tp_dict);
            for (const auto method : methods) {
                PyObject* f = method.second.ptr();
                if (Py_IS_TYPE(f, &PyStaticMethod_Type)) {
                    const py::object inner = py::reinterpret_borrow<py::object>(method.second).attr("__func__");
                    detail::scope_function(inner.ptr());
                } else if (PyObject_TypeCheck(f, &PyProperty_Type)) {
                    // A property's accessors are calls too (a setter may take an array-like).
                    const py::handle property = method.second;
                    for (const char* accessor : {"fget", "fset", "fdel"})
                        detail::scope_function(property.attr(accessor).ptr());
                } else {
                    detail::scope_function(f);
                }
            }
        } else {
            detail::scope_function(value);
        }
    }
}

} // namespace zv_bind
