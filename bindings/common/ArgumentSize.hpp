#pragma once
// The room a converted copy of a Python argument takes, read from the argument's shape before
// the copy is made: a NumPy array by its dimensions, any other sequence by its length (and, for
// rows, the rows' lengths). A copy that cannot be held is answered with the project's
// MemoryError, which names the bytes, instead of a bare std::bad_alloc or a C++ library's text.
// NumPy arrays are recognised by their type (NumPy's own check, once NumPy was imported by the
// caller: before that no object can be an array, and NumPy is not imported here) and their
// dimensions read from the array object (a subclass may redefine its Python attributes). An
// error that the caller's own object raises while it is sized (its __len__ or __getitem__)
// ends the call as it is.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Core/Platform/MemoryCheck.hpp"
#include "common/CallArrays.hpp"

namespace zv_bind {

// True once NumPy is imported (it stays so: the binding library holds its array type).
inline bool numpy_loaded()
{
    static bool loaded = false;
    if (!loaded) {
        PyObject* module = PyDict_GetItemString(PyImport_GetModuleDict(), "numpy");
        loaded = module != nullptr && module != Py_None;
    }
    return loaded;
}

// True for a NumPy array or an instance of a subclass of it, told by its type.
inline bool is_ndarray(pybind11::handle src)
{
    return src && numpy_loaded() && pybind11::isinstance<pybind11::array>(src);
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

// Bytes of one entry of a NumPy array.
inline std::uint64_t ndarray_item_bytes(pybind11::handle src)
{
    return std::uint64_t(pybind11::reinterpret_borrow<pybind11::array>(src).itemsize());
}

// The buffer of a memoryview, null for anything else.
inline const Py_buffer* memoryview_buffer(pybind11::handle src)
{
    return PyMemoryView_Check(src.ptr()) ? PyMemoryView_GET_BUFFER(src.ptr()) : nullptr;
}

// True for a NumPy scalar (np.float64(1), np.int32(2), ...), which NumPy converts as a number.
inline bool is_numpy_scalar(PyObject* o)
{
    if (!numpy_loaded())
        return false;
    static PyObject* generic = [] {
        PyObject* numpy = PyDict_GetItemString(PyImport_GetModuleDict(), "numpy");
        PyObject* type = numpy != nullptr ? PyObject_GetAttrString(numpy, "generic") : nullptr;
        if (type == nullptr || !PyType_Check(type)) {
            PyErr_Clear();
            Py_XDECREF(type);
            return static_cast<PyObject*>(nullptr);
        }
        return type; // kept for the life of the process
    }();
    return generic != nullptr && PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(generic));
}

// True for an object that NumPy turns into an array through an array protocol (a buffer,
// __array__, __array_interface__ or __array_struct__) rather than item by item: a pandas frame, a
// labelled container, an array.array, a memoryview of any dimensions. Not NumPy arrays, lists,
// tuples, text, bytes, numbers or NumPy scalars, which have paths of their own. Where an array is expected such an
// object reaches NumPy's conversion as it is and is sized from the array made of it: its length
// and items mean what its own type says (labels, say), not what the conversion reads.
namespace detail {

// What `o`'s type alone says of it (see is_array_like): -1 not array-like, 1 array-like, 0
// array-like only where the object's own attributes hold an array interface, 2 an instance of a
// subclass of NumPy's array (np.matrix, say: no array-like, but read as the plain array where a
// list is taken, see reads_as_array).
inline int array_like_by_type(PyObject* o)
{
    if (is_ndarray(o))
        return Py_TYPE(o) == pybind11::detail::npy_api::get().PyArray_Type_ ? -1 : 2;
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o) || PyUnicode_Check(o) || PyBytes_Check(o) ||
        PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyComplex_CheckExact(o) || PyBool_Check(o) || o == Py_None ||
        is_numpy_scalar(o))
        return -1;
    if (PyObject_CheckBuffer(o))
        return 1;
    static PyObject* const array_method = PyUnicode_InternFromString("__array__");
    static PyObject* const interface = PyUnicode_InternFromString("__array_interface__");
    static PyObject* const structure = PyUnicode_InternFromString("__array_struct__");
    // __array__ is looked up on the type, the other two on the object (its type, then its own
    // attributes), as NumPy does; no lookup runs the object's code or raises.
    PyTypeObject* type = Py_TYPE(o);
    if (_PyType_Lookup(type, array_method) != nullptr || _PyType_Lookup(type, interface) != nullptr ||
        _PyType_Lookup(type, structure) != nullptr)
        return 1;
    return 0;
}

// array_like_by_type, kept for the last few types asked about (the items of a list of operators
// ask again and again) while each type's version tag holds: Python gives a type a new tag
// whenever it or a base class changes, so an __array__ added later is seen. Calls hold the GIL.
inline int cached_array_like_by_type(PyObject* o)
{
    struct Verdict {
        PyTypeObject* type = nullptr;
        unsigned int tag = 0;
        int verdict = 0;
    };
    static Verdict kept[4];
    static unsigned next = 0;
    PyTypeObject* type = Py_TYPE(o);
    // Before NumPy is imported nothing is an array yet: nothing is kept.
    const auto tagged = [&] { return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) && numpy_loaded(); };
    const bool was_tagged = tagged();
    const unsigned int tag = type->tp_version_tag;
    if (was_tagged)
        for (const Verdict& v : kept)
            if (v.type == type && v.tag == tag)
                return v.verdict;
    const int verdict = array_like_by_type(o);
    // Kept only under the tag the type had before it was asked: a lookup may run a class-dict
    // key's __eq__, which can change the class, and the tag it gets then must not vouch for an
    // answer read before the change. (A type first tagged by these lookups is kept next time.)
    if (was_tagged && tagged() && type->tp_version_tag == tag)
        kept[next++ % 4] = Verdict{type, tag, verdict};
    return verdict;
}

} // namespace detail

namespace detail {

// The names of NumPy's array interfaces as an object's own attributes give them, in the order
// NumPy asks for them.
enum class Interface { structure, interface, method };
inline PyObject* interface_name(Interface kind)
{
    static PyObject* const names[] = {PyUnicode_InternFromString("__array_struct__"),
                                      PyUnicode_InternFromString("__array_interface__"),
                                      PyUnicode_InternFromString("__array__")};
    return names[int(kind)];
}

// True when `answer`, found on an object as interface `kind`, is an array interface NumPy can use:
// a capsule for __array_struct__, a dict for __array_interface__, something callable for
// __array__. Anything else (the None a proxy's __getattr__ gives for every name) is no interface.
inline bool is_interface(Interface kind, PyObject* answer)
{
    switch (kind) {
    case Interface::structure:
        return PyCapsule_CheckExact(answer);
    case Interface::interface:
        return PyDict_Check(answer);
    default:
        return PyCallable_Check(answer) != 0;
    }
}

// True when `o`'s own attributes (its dict, or a __getattr__ of its type) hold an array interface,
// looked up as NumPy looks it up on the object. A lookup that raises (a key of the object's dict
// whose __eq__ raises, a __getattr__ that raises other than AttributeError) ends the call
// (lookup_failed).
inline bool array_like_by_attributes(PyObject* o)
{
    constexpr Interface kinds[] = {Interface::structure, Interface::interface, Interface::method};
    PyObject** dict = _PyObject_GetDictPtr(o);
    if (dict != nullptr && *dict != nullptr && PyDict_GET_SIZE(*dict) != 0) {
        // The dict is held: a key's __eq__ may replace it.
        const pybind11::object held = pybind11::reinterpret_borrow<pybind11::object>(*dict);
        for (const Interface kind : kinds) {
            PyObject* found = PyDict_GetItemWithError(held.ptr(), interface_name(kind));
            if (found == nullptr && PyErr_Occurred() != nullptr)
                lookup_failed(o, PyUnicode_AsUTF8(interface_name(kind)));
            if (found != nullptr && is_interface(kind, found))
                return true;
        }
    }
    // An object whose attribute lookup is its own (a __getattr__) may supply an interface there:
    // NumPy asks it as getattr does.
    if (Py_TYPE(o)->tp_getattro == PyObject_GenericGetAttr)
        return false;
    for (const Interface kind : kinds) {
        const pybind11::object found =
            pybind11::reinterpret_steal<pybind11::object>(PyObject_GetAttr(o, interface_name(kind)));
        if (found && is_interface(kind, found.ptr()))
            return true;
        if (!found) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError) == 0)
                lookup_failed(o, PyUnicode_AsUTF8(interface_name(kind)));
            PyErr_Clear();
        }
    }
    return false;
}

} // namespace detail

inline bool is_array_like(pybind11::handle src)
{
    PyObject* o = src.ptr();
    if (o == nullptr || PyList_CheckExact(o) || PyTuple_CheckExact(o) || PyFloat_CheckExact(o) || PyLong_CheckExact(o))
        return false;
    const int verdict = detail::cached_array_like_by_type(o);
    if (verdict != 0)
        return verdict == 1;
    return detail::array_like_by_attributes(o);
}

// The NumPy array an array-like object converts to, made as the binding library's array
// conversion makes it; null (no error set) when NumPy refuses the object. A MemoryError (NumPy's,
// or the object's own while it makes its array) ends the call as it is.
inline pybind11::object array_of(pybind11::handle src)
{
    auto& api = pybind11::detail::npy_api::get();
    PyObject* made = api.PyArray_FromAny_(src.ptr(), nullptr, 0, 0, pybind11::detail::npy_api::NPY_ARRAY_ENSUREARRAY_,
                                          nullptr);
    if (made == nullptr && PyErr_Occurred() != nullptr) {
        // Not only a MemoryError: an exception that is no Exception (KeyboardInterrupt,
        // SystemExit) raised while the array is made is the caller's, not a refusal.
        if (PyErr_ExceptionMatches(PyExc_MemoryError) != 0 || PyErr_ExceptionMatches(PyExc_Exception) == 0)
            throw pybind11::error_already_set();
        PyErr_Clear();
    }
    return pybind11::reinterpret_steal<pybind11::object>(made);
}

// The array NumPy makes of an array-like argument, made once per call: later casters of the same
// call (other overloads, the copy after the sizing) get the same array (null when NumPy refused
// the object).
inline pybind11::object call_array(pybind11::handle src)
{
    CallArrays* call = CallArrays::current();
    if (call == nullptr)
        return array_of(src);
    if (const pybind11::object* made = call->find(src.ptr()))
        return *made;
    pybind11::object made = array_of(src);
    call->add(src, made);
    return made;
}

// True for an argument that is read as the array NumPy makes of it wherever it is given, a list
// position included: an array-like that is no list or tuple (their subclasses stay sequences,
// read item by item), and an instance of an array subclass (np.matrix, whose items are matrices
// again), read as the plain array np.asarray gives.
inline bool reads_as_array(pybind11::handle src)
{
    PyObject* o = src.ptr();
    if (PyList_Check(o) || PyTuple_Check(o) || PyFloat_CheckExact(o) || PyLong_CheckExact(o))
        return false;
    const int verdict = detail::cached_array_like_by_type(o);
    if (verdict != 0)
        return verdict > 0;
    return detail::array_like_by_attributes(o);
}

// The argument as a conversion reads it: the array NumPy makes of an array-like (reads_as_array),
// otherwise `src` itself; null when NumPy refuses the array-like. `made` holds what was made.
inline pybind11::handle as_read(pybind11::handle src, pybind11::object& made)
{
    if (!reads_as_array(src))
        return src;
    made = call_array(src);
    return made;
}

// True when NumPy reads `o` without running Python code that could change it: numbers, text,
// NumPy arrays and scalars, and lists and tuples (exactly those types) of them.
inline bool inert_for_numpy(PyObject* o, int depth = 0)
{
    if (PyFloat_CheckExact(o) || PyLong_CheckExact(o) || PyComplex_CheckExact(o) || PyBool_Check(o) ||
        o == Py_None || PyUnicode_CheckExact(o) || PyBytes_CheckExact(o) || is_ndarray(o) || is_numpy_scalar(o))
        return true;
    if ((!PyList_CheckExact(o) && !PyTuple_CheckExact(o)) || depth >= 64)
        return false;
    for (Py_ssize_t i = 0; i < Py_SIZE(o); ++i)
        if (!inert_for_numpy(PySequence_Fast_GET_ITEM(o, i), depth + 1))
            return false;
    return true;
}

// True for an object NumPy reads as one value or as a buffer, never item by item: numbers (of any
// subclass), text, bytes, memoryviews, NumPy arrays and scalars.
inline bool numpy_reads_whole(PyObject* o)
{
    return PyFloat_Check(o) || PyLong_Check(o) || PyComplex_Check(o) || o == Py_None || PyUnicode_Check(o) ||
           PyBytes_Check(o) || PyMemoryView_Check(o) || is_ndarray(o) || is_numpy_scalar(o);
}

// `src` as NumPy may safely be given it to make an array. NumPy reads a list's items in place
// while it calls their __array__, which may change or free that very list: a nested sequence that
// holds such items (a list, a subclass of one, or any other sequence, which NumPy turns into a list
// and reads the same way) is handed over as tuples of its items, held, with each array-like
// replaced by the array made of it in this call (NumPy would have called its __array__ the same
// way). A sequence is read as NumPy reads it: its items those list() finds, and one whose len()
// fails is a single value. Null when NumPy refused one of those array-likes, or when reading a
// sequence failed as it fails in NumPy.
inline pybind11::object numpy_safe(pybind11::handle src, int depth = 0)
{
    namespace py = pybind11;
    PyObject* o = src.ptr();
    if (depth == 0 && inert_for_numpy(o))
        return py::reinterpret_borrow<py::object>(src);
    if (!PyList_CheckExact(o) && !PyTuple_CheckExact(o) && is_array_like(src))
        return call_array(src);
    if (depth >= 64 || numpy_reads_whole(o))
        return py::reinterpret_borrow<py::object>(src);
    py::object items;
    if (PyList_Check(o) || PyTuple_Check(o)) {
        // The items as the list holds them now (NumPy reads a subclass's items in place too).
        items = py::reinterpret_steal<py::object>(PyList_Check(o) ? PyList_AsTuple(o)
                                                                  : PyTuple_GetSlice(o, 0, PY_SSIZE_T_MAX));
        if (!items)
            throw py::error_already_set();
    } else {
        if (PySequence_Check(o) != 1)
            return py::reinterpret_borrow<py::object>(src);
        if (PySequence_Size(o) < 0) {
            // A value, as NumPy takes it, unless the failure is the caller's own to see.
            if (PyErr_ExceptionMatches(PyExc_MemoryError) != 0 || PyErr_ExceptionMatches(PyExc_Exception) == 0)
                throw py::error_already_set();
            PyErr_Clear();
            return py::reinterpret_borrow<py::object>(src);
        }
        py::object listed = py::reinterpret_steal<py::object>(PySequence_Fast(o, "not a sequence"));
        if (!listed) {
            if (PyErr_ExceptionMatches(PyExc_MemoryError) != 0 || PyErr_ExceptionMatches(PyExc_Exception) == 0)
                throw py::error_already_set();
            // A mapping-like object whose items are keys is one value to NumPy; any other failure
            // refuses the argument.
            const bool value = PyErr_ExceptionMatches(PyExc_KeyError) != 0;
            PyErr_Clear();
            return value ? py::reinterpret_borrow<py::object>(src) : py::object();
        }
        items = py::reinterpret_steal<py::object>(PySequence_Tuple(listed.ptr()));
        if (!items)
            throw py::error_already_set();
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    py::object out = py::reinterpret_steal<py::object>(PyTuple_New(n));
    if (!out)
        throw py::error_already_set();
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object item = numpy_safe(PyTuple_GET_ITEM(items.ptr(), i), depth + 1);
        if (!item)
            return {};
        PyTuple_SET_ITEM(out.ptr(), i, item.release().ptr());
    }
    return out;
}

// True for a memoryview that Python can read item by item: one dimension of a native format of
// one character (complex entries and struct layouts cannot be read that way).
inline bool memoryview_items_readable(const Py_buffer& view)
{
    if (view.ndim != 1)
        return false;
    const char* f = view.format != nullptr ? view.format : "B";
    if (f[0] == '@')
        ++f;
    return f[0] != '\0' && f[1] == '\0' && std::strchr("cbB?hHiIlLqQnNfdP", f[0]) != nullptr;
}

// Length of a sequence: an array's first extent (-1 for a 0-d array, which has none), -1 for an
// object without a length, PY_SSIZE_T_MAX when len() is too large for an index (its copy cannot
// be held either). Any other error of len() is the caller's object's own and ends the call.
inline Py_ssize_t checked_length(pybind11::handle src)
{
    if (is_ndarray(src))
        return ndarray_ndim(src) >= 1 ? Py_ssize_t(ndarray_shape(src)[0]) : -1;
    // A list's or tuple's length is the items it holds, whatever a subclass's __len__ says (as
    // NumPy reads it).
    if (PyList_Check(src.ptr()) || PyTuple_Check(src.ptr()))
        return Py_SIZE(src.ptr());
    // A memoryview of several dimensions or of complex entries cannot be read item by item
    // (Python's own limit, no fault of the caller): it is no list here, and converts as a buffer.
    if (const Py_buffer* view = memoryview_buffer(src))
        if (!memoryview_items_readable(*view))
            return -1;
    const PySequenceMethods* methods = Py_TYPE(src.ptr())->tp_as_sequence;
    if (methods == nullptr || methods->sq_length == nullptr)
        return -1;
    const Py_ssize_t n = PySequence_Size(src.ptr());
    if (n >= 0)
        return n;
    if (PyErr_ExceptionMatches(PyExc_OverflowError) != 0) {
        PyErr_Clear();
        return PY_SSIZE_T_MAX;
    }
    if (PyErr_ExceptionMatches(PyExc_TypeError) != 0) {
        // An array-like object whose len() is a TypeError is unsized, as a 0-d array is.
        pybind11::error_already_set error;
        if (is_array_like(src))
            return -1;
        throw error;
    }
    throw pybind11::error_already_set();
}

// Length of a sequence other than text or bytes, as checked_length; -1 for anything else.
inline Py_ssize_t sequence_length(pybind11::handle src)
{
    if (!src || PyUnicode_Check(src.ptr()) || PyBytes_Check(src.ptr()) || PySequence_Check(src.ptr()) != 1)
        return -1;
    return checked_length(src);
}

// Item `i` of a sequence that is being sized or converted: the sequence's own error (an
// IndexError past its real end, a KeyboardInterrupt, a StopIteration, ...) ends the call as it
// is. A list's or tuple's item is taken from it directly. `length`: the sequence's length when
// its reading began, where the caller knows it.
inline pybind11::object converted_item(pybind11::handle src, Py_ssize_t i, Py_ssize_t length = -1)
{
    PyObject* seq = src.ptr();
    if ((PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) && i >= 0 && i < Py_SIZE(seq))
        return pybind11::reinterpret_borrow<pybind11::object>(PySequence_Fast_GET_ITEM(seq, i));
    pybind11::object item = pybind11::reinterpret_steal<pybind11::object>(PySequence_GetItem(src.ptr(), i));
    if (!item) {
        if (PyErr_ExceptionMatches(PyExc_IndexError) == 0)
            throw pybind11::error_already_set();
        // Past the end of a sequence that had more items when it was sized, or whose length is not
        // what it was: it changed while it was read (which its items' conversion may do). A
        // sequence whose len() is steadily more than it holds ends the call with its own error.
        pybind11::error_already_set own;
        const Py_ssize_t now = PyList_Check(seq) || PyTuple_Check(seq) ? Py_SIZE(seq) : PySequence_Size(seq);
        if (now < 0)
            PyErr_Clear();
        else if (now <= i || (length >= 0 && now != length))
            sequence_changed(src);
        throw own;
    }
    return item;
}

// The items of a sequence, each read once. A list or tuple (or a subclass of one), whose items
// exist already, is read whole, once per call (every overload tried gets the same items), and its
// items held until the call ends: the list may change while its items convert (which can run
// Python code), but the conversion reads what the list held (a subclass's own __len__ and
// __getitem__ run once per call, and their errors end the call as they are). Another sequence,
// which may make its items on demand, is read item by item as asked (each index once).
class SequenceItems {
public:
    // `subject` names the room for the snapshot of a subclass's items in a refusal. size() is -1
    // for an object without a length.
    SequenceItems(pybind11::handle src, const char* subject) : src_(src)
    {
        namespace py = pybind11;
        PyObject* o = src.ptr();
        existing_ = PyList_Check(o) || PyTuple_Check(o);
        CallArrays* call = existing_ ? CallArrays::current() : nullptr;
        if (call != nullptr)
            if (const py::object* read = call->find_items(o)) {
                held_ = *read;
                n_ = Py_SIZE(held_.ptr());
                return;
            }
        n_ = sequence_length(src);
        if (!existing_ || n_ < 0)
            return;
        if (PyTuple_CheckExact(o)) {
            held_ = py::reinterpret_borrow<py::object>(src);
        } else if (PyList_CheckExact(o)) {
            held_ = py::reinterpret_steal<py::object>(PyList_GetSlice(o, 0, PY_SSIZE_T_MAX));
            if (!held_)
                throw py::error_already_set();
        } else {
            Zorvath::require_memory(Zorvath::saturating_bytes(std::uint64_t(n_), sizeof(PyObject*)),
                                    [&] { return std::string(subject) + std::to_string(n_) + " entries"; });
            held_ = py::reinterpret_steal<py::object>(PyList_New(n_));
            if (!held_)
                throw py::error_already_set();
            for (Py_ssize_t i = 0; i < n_; ++i) {
                PyList_SET_ITEM(held_.ptr(), i, converted_item(src, i, n_).release().ptr());
            }
        }
        n_ = Py_SIZE(held_.ptr());
        if (call != nullptr)
            call->add_items(src, held_);
    }

    Py_ssize_t size() const { return n_; }
    // True when the items are held (a list or tuple, or a subclass of one).
    bool existing() const { return existing_; }
    // Item `i`, held by the snapshot (never freed while the conversion runs) or read now.
    pybind11::object get(Py_ssize_t i) const
    {
        if (existing_)
            return pybind11::reinterpret_borrow<pybind11::object>(PySequence_Fast_GET_ITEM(held_.ptr(), i));
        return converted_item(src_, i, n_);
    }
    // Item `i` of a held snapshot, borrowed from it; null for a sequence read item by item.
    PyObject* held(Py_ssize_t i) const { return existing_ ? PySequence_Fast_GET_ITEM(held_.ptr(), i) : nullptr; }

private:
    pybind11::handle src_;
    Py_ssize_t n_ = -1;
    bool existing_ = false;
    pybind11::object held_;
};

// Entries of an array-like object: those of the array NumPy makes of it (0 when it makes none).
inline std::uint64_t array_like_entries(pybind11::handle src)
{
    const pybind11::object made = call_array(src);
    return made ? ndarray_entries(made) : 0;
}

// Entries of a one- or two-dimensional argument as a conversion reads it: a NumPy array's size
// (an array-like's, of the array made of it); for a sequence (numbers or rows), its length times
// its first item's length (or entries, for a row that is array-like). 0 when neither.
inline std::uint64_t argument_entries(pybind11::handle src)
{
    if (is_ndarray(src))
        return ndarray_entries(src);
    if (const Py_buffer* view = memoryview_buffer(src))
        return shape_entries(view->shape, view->ndim);
    if (is_array_like(src))
        return array_like_entries(src);
    const Py_ssize_t rows = sequence_length(src);
    if (rows <= 0)
        return 0;
    const pybind11::object first = converted_item(src, 0, rows);
    if (is_array_like(first))
        return Zorvath::saturating_bytes(std::uint64_t(rows), std::max<std::uint64_t>(array_like_entries(first), 1));
    const Py_ssize_t cols = sequence_length(first);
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
    return is_ndarray(item) || memoryview_buffer(item) != nullptr || is_array_like(item) || sequence_length(item) >= 0;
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
    // Items that are numbers hold nothing besides their slots: none is read.
    const bool nested = is_std_vector<Item>::value || is_dense_matrix<Item>::value;
    if (!nested)
        return slots;
    const pybind11::object first = converted_item(src, 0, n);
    if (!has_entries(first))
        return slots;
    if (PyList_Check(src.ptr()) || PyTuple_Check(src.ptr())) {
        CopySize size{0, block, block};
        for (Py_ssize_t i = 0; i < n; ++i) {
            const pybind11::object item = converted_item(src, i, n);
            if (!has_entries(item))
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

// What a list of matrices takes at its peak, told before any item is copied: the slots, what each
// item keeps and what the callee makes of it (`later`), the most any item needs while it is made,
// and apart what the callee makes once the list is held (`extra`).
struct ListNeeds {
    std::uint64_t entries = 0;
    std::uint64_t least = 0;
    std::uint64_t extra = 0;
    std::uint64_t passing = 0;

    // `count` items of the cost `cost`.
    template <class Later, class Extra>
    void add(const ItemCost& cost, std::uint64_t count, Later&& later, Extra&& extra_of)
    {
        const auto times = [count](std::uint64_t bytes) { return Zorvath::saturating_bytes(count, bytes); };
        entries = Zorvath::saturating_sum(entries, times(cost.entries));
        least = Zorvath::saturating_sum(least, times(Zorvath::saturating_sum(cost.kept, later(cost))));
        extra = Zorvath::saturating_sum(extra, times(extra_of(cost)));
        passing = std::max(passing, cost.passing);
    }
};

// The conversion of a sequence or array `src` into `out`, a list of dense matrices or of the
// library's matrices. The slots of all items are refused at once when they cannot be held, before
// any item is read (with `kind_first`, once the first item was found of the item kind, `accept`
// and `may_convert`, so that an overload of another item kind is tried instead; nothing is
// reserved when it is not). Then what the list takes at its peak (ListNeeds, with `later(cost)` and
// `extra(cost)` the bytes the callee adds for an item of that cost) is refused before a second
// item is copied, as `least_subject(items, entries)` and `extra_subject(items)` name it: a list or
// tuple, whose items exist already, is sized item by item, so that its items of other sizes get
// the answer their content deserves; an array's items all have the first one's size; for a
// sequence that makes its items on demand (read once) the first item's size stands for each.
// Each item is read once (`seq`); the library matrices found while sizing a list are copied as
// found (each loaded once); the array NumPy makes of an array-like item is made once per call and
// held until the call ends (counted as kept). Each item is refused as soon as the running total
// passes what the process had. `subject(entries)` names the copy in that refusal.
template <class List, class Accept, class Subject, class Later, class LeastSubject, class Extra, class ExtraSubject>
bool load_sized_items(const SequenceItems& seq, bool convert, List& out, bool kind_first, Accept&& accept,
                      Subject&& subject, Later&& later, LeastSubject&& least_subject, Extra&& extra,
                      ExtraSubject&& extra_subject)
{
    namespace py = pybind11;
    using Item = typename List::value_type;
    using Caster = py::detail::make_caster<Item>;
    static_assert(is_sized_item<Item>);
    constexpr bool dense = is_dense_matrix<Item>::value;
    const Py_ssize_t n = seq.size();
    out.clear();
    if (n == 0)
        return true;
    const std::uint64_t slots = Zorvath::saturating_bytes(std::uint64_t(n), sizeof(Item));
    const auto require_slots = [&] { Zorvath::require_memory(slots, [&] { return subject(std::uint64_t(n)); }); };
    if (!kind_first)
        require_slots();

    // Casters start as copies of this one: making one looks its type up by name.
    const Caster blank;
    // An item found: the object it converts from (held, so that a list subclass that makes its
    // items on demand cannot free it: for an array-like, the array NumPy made of it), for a library
    // matrix the matrix it holds, what copying it takes, and how many items in a row it stands for.
    struct Found {
        py::object source;
        const Item* value = nullptr;
        ItemCost cost;
        std::uint64_t run = 1;
    };
    // The item found, or false when it does not convert (nor does the list). `checked`: an item of
    // a list found before, read again to be copied (only its source and cost are needed).
    const auto find = [&](py::handle each, Found& found, bool checked = false) {
        if (!checked && !accept(each))
            return false;
        if constexpr (dense) {
            if (!checked && !convert && !py::isinstance<py::array_t<typename Item::Scalar>>(each))
                return false;
            // An array-like item is its array; a nested list is read by NumPy from items that
            // cannot change meanwhile.
            const bool made = reads_as_array(each);
            found.source = made ? call_array(each) : numpy_safe(each);
            if (!found.source || (!checked && !may_convert<Item>(found.source, convert)))
                return false;
            found.cost = dense_item_cost<Item>(found.source);
            // An array NumPy made for this call lives until the call ends.
            if (made && py::reinterpret_borrow<py::array>(found.source).owndata())
                found.cost.kept = Zorvath::saturating_sum(
                    found.cost.kept, Zorvath::saturating_bytes(found.cost.entries, ndarray_item_bytes(found.source)));
        } else {
            Caster conv = blank;
            if (!conv.load(each, convert))
                return false;
            found.source = py::reinterpret_borrow<py::object>(each);
            found.value = &py::detail::cast_op<const Item&>(conv);
            found.cost = object_item_cost(*found.value);
        }
        return true;
    };

    const py::object head = seq.get(0);
    Found first;
    if (!find(head, first))
        return false;
    if (kind_first)
        require_slots();
    // A list or tuple is found whole; items that repeat the one before them (as in [op] * n) cost
    // what it did, counted as a run. Library matrices found after the first are held in `more`.
    const bool existing = seq.existing();
    std::vector<Found> more;
    ListNeeds needs;
    // Items of one cost in a row (the operators of one list mostly share a shape) are counted
    // together.
    ItemCost counted = first.cost;
    std::uint64_t count = 0;
    const auto count_items = [&](const ItemCost& cost, std::uint64_t items) {
        if (count != 0 && (cost.entries != counted.entries || cost.rows != counted.rows ||
                           cost.kept != counted.kept || cost.passing != counted.passing)) {
            needs.add(counted, count, later, extra);
            count = 0;
        }
        counted = cost;
        count += items;
    };
    if (existing) {
        Found latest; // a dense item found after the first, kept until its run ends
        Found* current = &first;
        py::object item = head;
        for (Py_ssize_t i = 1; i < n; ++i) {
            if (seq.held(i) == item.ptr()) {
                ++current->run;
                continue;
            }
            py::object each = seq.get(i);
            count_items(current->cost, current->run);
            if constexpr (dense) {
                latest = Found{};
                current = &latest;
            } else {
                if (more.size() == more.capacity()) {
                    // Room for the matrices found, refused as the list when it cannot be held (the
                    // old block and the new one exist together while they move).
                    const std::size_t room =
                        more.empty() ? std::size_t(std::min<Py_ssize_t>(n - 1, 256)) : 2 * more.capacity();
                    Zorvath::require_memory(
                        Zorvath::saturating_sum(slots,
                                                Zorvath::saturating_bytes(room + more.capacity(), sizeof(Found))),
                        [&] { return subject(std::uint64_t(n)); });
                    more.reserve(room);
                }
                current = &more.emplace_back();
            }
            if (!find(each, *current))
                return false;
            item = std::move(each);
        }
        count_items(current->cost, current->run);
    } else {
        count_items(first.cost, std::uint64_t(n));
    }
    needs.add(counted, count, later, extra);
    // The matrices found after the first are held while the list is copied.
    const std::uint64_t found_bytes =
        more.empty() ? 0 : Zorvath::heap_block_bytes(Zorvath::saturating_bytes(more.capacity(), sizeof(Found)));
    const std::uint64_t least = Zorvath::saturating_sum(
        Zorvath::saturating_sum(Zorvath::saturating_sum(slots, found_bytes), needs.least), needs.passing);
    Zorvath::require_memory(least, [&] { return least_subject(std::uint64_t(n), needs.entries); });
    if (needs.extra != 0)
        Zorvath::require_memory(Zorvath::saturating_sum(least, needs.extra),
                                [&] { return extra_subject(std::uint64_t(n)); });

    std::uint64_t entries = 0;
    const auto named = [&] { return subject(entries); };
    out.reserve(std::size_t(n));
    Zorvath::RunningRoom room(Zorvath::saturating_sum(slots, found_bytes));
    // Copies `count` items of what `found` stands for, each counted before it is made.
    const auto copy = [&](const Found& found, std::uint64_t count) {
        Caster conv = blank;
        for (std::uint64_t k = 0; k < count; ++k) {
            entries = Zorvath::saturating_sum(entries, found.cost.entries);
            room.add(found.cost.kept, k == 0 ? found.cost.passing : 0, named);
            if constexpr (dense) {
                if (k == 0 && !conv.load(found.source, convert))
                    return false;
                if (k + 1 < count)
                    out.push_back(py::detail::cast_op<const Item&>(conv));
                else
                    out.push_back(py::detail::cast_op<Item&&>(std::move(conv)));
            } else {
                out.push_back(*found.value);
            }
        }
        return true;
    };
    if constexpr (!dense) {
        if (existing) {
            if (!copy(first, first.run))
                return false;
            for (const Found& found : more)
                if (!copy(found, found.run))
                    return false;
            return true;
        }
    }
    // Dense items (and the items of a sequence that makes them on demand) are read in turn; an item
    // that is the object before it is that object's run.
    if (!copy(first, 1))
        return false;
    py::object item = head;
    Found current;
    const Found* last = &first;
    for (Py_ssize_t i = 1; i < n; ++i) {
        py::object each = seq.get(i);
        if (each.is(item)) {
            entries = Zorvath::saturating_sum(entries, last->cost.entries);
            room.add(last->cost.kept, 0, named);
            out.push_back(out.back());
            continue;
        }
        current = Found{};
        if (!find(each, current, existing) || !copy(current, 1))
            return false;
        last = &current;
        item = std::move(each);
    }
    return true;
}

// The std::vector copy of a list of matrices given for a plain list argument: named as a list
// copy, each item sized as it is converted; `extra` and `extra_subject` as for load_sized_items.
template <class List, class Extra, class ExtraSubject>
bool load_matrix_list(pybind11::handle src, bool convert, List& out, Extra&& extra, ExtraSubject&& extra_subject)
{
    const auto subject = [](std::uint64_t entries) {
        return "argument conversion : a list copy of " + std::to_string(entries) + " entries";
    };
    const ReadingArgument reading(src);
    pybind11::object made;
    const pybind11::handle from = as_read(src, made);
    if (!from)
        return false;
    const SequenceItems seq(from, "argument conversion : a list copy of ");
    if (seq.size() < 0)
        return false;
    return load_sized_items(
        seq, convert, out, false, [](pybind11::handle) { return true; }, subject,
        [](const ItemCost&) { return std::uint64_t(0); },
        [&](std::uint64_t, std::uint64_t entries) { return subject(entries); }, extra, extra_subject);
}

// No bytes beyond the list: for load_matrix_list and load_sized_items.
inline std::uint64_t nothing_beyond(const ItemCost&) { return 0; }
inline std::string no_subject(std::uint64_t) { return {}; }

} // namespace zv_bind
