#pragma once
// The arrays NumPy made of the array-like arguments of the call in progress. The binding library
// tries a call's overloads in turn (each twice: without and with conversions), and every caster
// that meets an array-like object makes its array; an object whose __array__ answers differently
// each time would then be sized from one array and copied from another. Each function of the
// modules therefore runs inside a CallArrays scope (installed by scope_calls at module set-up):
// the first caster to need an object's array makes it, later ones of the same call get that
// array. So are the items of a list of operators or of a dict, read once per call. The scope
// holds each object and what was made of it until the call returns, so none can be freed while
// the call reads it.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zv_bind {

class CallArrays {
public:
    CallArrays() : outer_(current()) { current() = this; }
    ~CallArrays()
    {
        current() = outer_;
        for (std::size_t i = 0; i < noted_; ++i)
            Py_DECREF(lists_[i].seq);
        for (const Noted& l : more_lists_)
            Py_DECREF(l.seq);
        if (dicts_ != 0)
            release_dicts();
    }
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
    // The first few are kept in the scope itself (no allocation on the common path).
    const pybind11::object* find_items(PyObject* seq) const
    {
        for (std::size_t i = 0; i < read_inline_; ++i)
            if (read_first_[i].source.ptr() == seq)
                return &read_first_[i].array;
        for (const Made& m : read_)
            if (m.source.ptr() == seq)
                return &m.array;
        return nullptr;
    }

    void add_items(pybind11::handle seq, pybind11::object items)
    {
        Made made{pybind11::reinterpret_borrow<pybind11::object>(seq), std::move(items)};
        if (read_inline_ < kInlineRead)
            read_first_[read_inline_++] = std::move(made);
        else
            read_.push_back(std::move(made));
    }

    // The items of a dict argument as this call read them (see DictItems): `n` (key, value) pairs
    // of references the scope holds, with the dict, until the call returns.
    struct HeldItems {
        PyObject* dict;
        PyObject** refs;
        Py_ssize_t n;
    };

    // The items of `dict` this call holds, or nullptr when it has not read them yet.
    const HeldItems* find_dict(PyObject* dict) const
    {
        for (std::size_t i = 0; i < dicts_; ++i)
            if (dict_first_[i].dict == dict)
                return &dict_first_[i];
        if (more_dicts_)
            for (const HeldItems& d : more_dicts_->held)
                if (d.dict == dict)
                    return &d;
        return nullptr;
    }

    // Room for the items of `dict`, up to `n` pairs, held by the scope: the caller puts owned
    // references in `refs` and sets `n` to the pairs it put there, before the next call here (a
    // later one may move the record, never the room). The first few dicts and references are kept
    // in the scope itself, the rest allocated by C++ (which runs no Python code).
    HeldItems& hold_dict(PyObject* dict, Py_ssize_t n)
    {
        const std::size_t want = 2 * std::size_t(n);
        PyObject** refs = refs_first_ + refs_used_;
        if (want <= kInlineRefs - refs_used_) {
            refs_used_ += want;
        } else {
            std::unique_ptr<PyObject*[]> room(new PyObject*[want]);
            refs = room.get();
            more_dicts().rooms.push_back(std::move(room));
        }
        HeldItems* held = dicts_ < kInlineDicts ? &dict_first_[dicts_++] : &more_dicts().held.emplace_back();
        Py_INCREF(dict);
        *held = {dict, refs, 0};
        return *held;
    }

    // False when list `seq`, an argument, has a length other than the one it had when this call
    // first read it (an item's conversion in an overload tried before may have changed it); the
    // first time, its length is noted and the list held until the call ends. The first few lists
    // are noted in the scope itself (no allocation on the common path).
    bool same_length(PyObject* seq)
    {
        const Py_ssize_t n = Py_SIZE(seq);
        for (std::size_t i = 0; i < noted_; ++i)
            if (lists_[i].seq == seq)
                return lists_[i].length == n;
        for (const Noted& l : more_lists_)
            if (l.seq == seq)
                return l.length == n;
        Py_INCREF(seq);
        if (noted_ < kInline)
            lists_[noted_++] = {seq, n};
        else
            more_lists_.push_back({seq, n});
        return true;
    }

    // The argument whose conversion is running (the outermost sequence or array being read), and
    // the one found changed while it was read, or that could not be read (null while none was);
    // for the latter, what failed (empty for a change).
    PyObject* reading = nullptr;
    pybind11::object changed;
    std::string unreadable;
    pybind11::object unreadable_cause;

private:
    static constexpr std::size_t kLinear = 16;
    static constexpr std::size_t kInline = 6;
    static constexpr std::size_t kInlineRead = 4;
    static constexpr std::size_t kInlineDicts = 4;
    static constexpr std::size_t kInlineRefs = 16;
    struct Made {
        pybind11::object source;
        pybind11::object array;
    };
    struct Noted {
        PyObject* seq;
        Py_ssize_t length;
    };
    struct MoreDicts {
        std::vector<HeldItems> held;
        std::vector<std::unique_ptr<PyObject*[]>> rooms;
    };
    MoreDicts& more_dicts()
    {
        if (!more_dicts_)
            more_dicts_.reset(new MoreDicts);
        return *more_dicts_;
    }
    // Out of line: the scope of a call without dict arguments stays small enough to be inlined.
    [[gnu::noinline]] void release_dicts()
    {
        const auto release = [](const HeldItems& d) {
            for (Py_ssize_t i = 0; i < 2 * d.n; ++i)
                Py_DECREF(d.refs[i]);
            Py_DECREF(d.dict);
        };
        for (std::size_t i = 0; i < dicts_; ++i)
            release(dict_first_[i]);
        if (more_dicts_)
            for (const HeldItems& d : more_dicts_->held)
                release(d);
    }
    CallArrays* outer_;
    std::size_t noted_ = 0;
    Noted lists_[kInline];
    std::vector<Noted> more_lists_;
    std::vector<Made> made_;
    std::unordered_map<PyObject*, std::size_t> index_;
    std::size_t read_inline_ = 0;
    Made read_first_[kInlineRead];
    std::vector<Made> read_;
    std::size_t dicts_ = 0;
    HeldItems dict_first_[kInlineDicts];
    std::size_t refs_used_ = 0;
    PyObject* refs_first_[kInlineRefs];
    std::unique_ptr<MoreDicts> more_dicts_;
};

[[noreturn]] inline void sequence_changed(pybind11::handle seq);

// Marks `src` as the argument being read while it lives, unless an outer conversion of the same
// call is reading one already (`src` is then an item of it).
class ReadingArgument {
public:
    explicit ReadingArgument(pybind11::handle src) : call_(CallArrays::current())
    {
        if (call_ != nullptr && call_->reading == nullptr) {
            // A list argument read again in the same call (by a later overload, or by the function
            // itself) must have the length it had when the call first read it, unless the call
            // holds the items it read (a list subclass's own __getitem__ may change it).
            if (PyList_Check(src.ptr()) && !call_->same_length(src.ptr()) && call_->find_items(src.ptr()) == nullptr)
                sequence_changed(src);
            call_->reading = src.ptr();
            outer_ = true;
        }
    }
    ~ReadingArgument()
    {
        if (outer_)
            call_->reading = nullptr;
    }
    ReadingArgument(const ReadingArgument&) = delete;
    ReadingArgument& operator=(const ReadingArgument&) = delete;

private:
    CallArrays* call_;
    bool outer_ = false;
};

// The text of the TypeError of an argument whose length changed while it was read.
inline std::string changed_message(const std::string& function, const std::string& argument)
{
    return function + "(): " + argument +
           " changed while it was read (a sequence must keep its length while its items are converted)";
}

// The text of the TypeError of an argument that could not be read: `what` failed, e.g. "looking
// up __array_interface__ raised RuntimeError" (that exception is the TypeError's cause).
inline std::string unreadable_message(const std::string& function, const std::string& argument,
                                      const std::string& what)
{
    return function + "(): " + argument + " could not be read (" + what + ")";
}

// The text of the TypeError of the argument the call found changed or unreadable.
inline std::string failed_message(const CallArrays& call, const std::string& function, const std::string& argument)
{
    return call.unreadable.empty() ? changed_message(function, argument)
                                   : unreadable_message(function, argument, call.unreadable);
}

// Ends the call: a sequence (`seq`, or the argument that holds it) changed its length while the
// call read it. The call's dispatcher names the function and the argument in the TypeError.
[[noreturn]] inline void sequence_changed(pybind11::handle seq)
{
    if (CallArrays* call = CallArrays::current()) {
        call->changed = pybind11::reinterpret_borrow<pybind11::object>(call->reading != nullptr ? call->reading
                                                                                                : seq.ptr());
        call->unreadable.clear();
    }
    PyErr_SetString(PyExc_TypeError, "a sequence argument changed while it was read");
    throw pybind11::error_already_set();
}

// Sets a TypeError of text `text` whose cause is the exception `cause` (none when null).
inline void set_type_error(const std::string& text, pybind11::handle cause)
{
    PyErr_SetString(PyExc_TypeError, text.c_str());
    if (!cause)
        return;
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    if (value != nullptr) {
        PyException_SetContext(value, cause.inc_ref().ptr());
        PyException_SetCause(value, cause.inc_ref().ptr());
    }
    PyErr_Restore(type, value, trace);
}

// Ends the call: looking `name` up on `src` (the argument, or an item of the argument being read)
// raised the exception now set. An Exception ends the call in a TypeError that the call's
// dispatcher makes name the function and the argument, with that exception as its cause; anything
// else (KeyboardInterrupt) reaches the caller as itself.
[[noreturn]] inline void lookup_failed(pybind11::handle src, const char* name)
{
    if (PyErr_ExceptionMatches(PyExc_Exception) == 0)
        throw pybind11::error_already_set();
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    if (value != nullptr && trace != nullptr)
        PyException_SetTraceback(value, trace);
    const pybind11::object cause = pybind11::reinterpret_steal<pybind11::object>(value);
    const std::string what = std::string("looking up ") + name + " raised " + Py_TYPE(cause.ptr())->tp_name;
    Py_XDECREF(type);
    Py_XDECREF(trace);
    if (CallArrays* call = CallArrays::current()) {
        call->changed = pybind11::reinterpret_borrow<pybind11::object>(call->reading != nullptr ? call->reading
                                                                                                : src.ptr());
        call->unreadable = what;
        call->unreadable_cause = cause;
    }
    set_type_error(unreadable_message("argument conversion", "an argument", what), cause);
    throw pybind11::error_already_set();
}

namespace detail {

// The binding library's dispatcher of overloaded calls.
struct Dispatcher : pybind11::cpp_function {
    using pybind11::cpp_function::dispatcher;
};

// "f" or "Class.f" (a constructor by its class's name), as the modules name functions in errors.
inline std::string function_name(const pybind11::detail::function_record* rec)
{
    std::string name = rec->name != nullptr ? rec->name : "";
    if (!rec->is_method || !rec->scope)
        return name;
    PyObject* owner = PyObject_GetAttrString(rec->scope.ptr(), "__name__");
    const char* text = owner != nullptr && PyUnicode_Check(owner) ? PyUnicode_AsUTF8(owner) : nullptr;
    if (text != nullptr)
        name = name == "__init__" ? std::string(text) : std::string(text) + "." + name;
    PyErr_Clear();
    Py_XDECREF(owner);
    return name;
}

// The TypeError of a call that found an argument changed while it read it, naming the function
// and the argument (by its name where the function gives one).
inline void name_changed_argument(PyObject* self, PyObject* args, PyObject* kwargs, PyObject* changed)
{
    namespace py = pybind11;
    const auto* rec = reinterpret_cast<const py::detail::function_record*>(
        PyCapsule_GetPointer(self, py::detail::get_function_record_capsule_name()));
    if (rec == nullptr) {
        PyErr_Clear();
        return;
    }
    std::string argument = "an argument";
    const Py_ssize_t n = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyTuple_GET_ITEM(args, i) == changed) {
            // By its name where every overload names it alike; else by its place and its names.
            std::vector<std::string> names;
            for (const auto* r = rec; r != nullptr; r = r->next) {
                const std::size_t at = std::size_t(i);
                if (at < r->args.size() && r->args[at].name != nullptr &&
                    std::find(names.begin(), names.end(), r->args[at].name) == names.end())
                    names.emplace_back(r->args[at].name);
            }
            argument = "argument " + std::to_string(rec->is_method ? i : i + 1);
            if (names.size() == 1) {
                argument = names[0];
            } else if (!names.empty()) {
                argument += " (";
                for (std::size_t k = 0; k < names.size(); ++k)
                    argument += (k == 0 ? "" : ", ") + names[k];
                argument += ")";
            }
        }
    if (kwargs != nullptr) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value))
            if (value == changed && PyUnicode_Check(key)) {
                const char* text = PyUnicode_AsUTF8(key);
                if (text != nullptr)
                    argument = text;
                PyErr_Clear();
            }
    }
    PyErr_Clear();
    const CallArrays* call = CallArrays::current();
    if (call == nullptr) {
        set_type_error(changed_message(function_name(rec), argument), pybind11::handle());
        return;
    }
    // A lookup's exception stays the cause of the TypeError that names the argument.
    set_type_error(failed_message(*call, function_name(rec), argument), call->unreadable_cause);
}

inline PyObject* scoped_dispatcher(PyObject* self, PyObject* args, PyObject* kwargs)
{
    CallArrays scope;
    PyObject* result = Dispatcher::dispatcher(self, args, kwargs);
    if (result == nullptr && scope.changed && PyErr_ExceptionMatches(PyExc_TypeError) != 0)
        name_changed_argument(self, args, kwargs, scope.changed.ptr());
    return result;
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
