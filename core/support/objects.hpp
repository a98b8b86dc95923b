// Python operators with the interpreter's own semantics, raising on error (pybind11's
// accessors either shortcut them or need matching accessor types).
#pragma once

#include "support/errors.hpp"
#include "support/names.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace vantrel {

// `bool(value)`.
inline bool truth(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    throw_if_error(result < 0);
    return result != 0;
}

// `item in container`, with the interpreter's fallbacks (iteration when there is no __contains__).
inline bool contains(py::handle container, py::handle item) {
    int result = PySequence_Contains(container.ptr(), item.ptr());
    throw_if_error(result < 0);
    return result != 0;
}

// `a == b` and `a != b`, with no shortcut for identical objects.
inline bool equals(py::handle a, py::handle b) {
    return truth(py::reinterpret_steal<py::object>(
        [&] { PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ); throw_if_error(!r); return r; }()));
}

inline bool differs(py::handle a, py::handle b) {
    return truth(py::reinterpret_steal<py::object>(
        [&] { PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE); throw_if_error(!r); return r; }()));
}

namespace detail {

// Builtin values whose `__class__` is always their own type, so a failed subtype test is final.
inline bool plain_builtin(PyObject* obj) {
    return PyUnicode_CheckExact(obj) || PyLong_CheckExact(obj) || PyFloat_CheckExact(obj) || obj == Py_None ||
           PyBool_Check(obj) || PyTuple_CheckExact(obj) || PyList_CheckExact(obj) || PyDict_CheckExact(obj) ||
           PyBytes_CheckExact(obj);
}

}  // namespace detail

// `mapping.get(key, fallback)`, or `mapping.get(key)` when no fallback is given (None when
// missing). A plain dict is read in place; any other mapping answers through its own `get`.
inline py::object mapping_get(py::handle mapping, py::handle key, py::handle fallback = py::handle()) {
    if (!PyDict_CheckExact(mapping.ptr())) {
        PyObject* get = PyObject_GetAttr(mapping.ptr(), interned("get"));
        throw_if_error(!get);
        py::object method = py::reinterpret_steal<py::object>(get);
        PyObject* args[] = {nullptr, key.ptr(), fallback.ptr()};
        return steal(PyObject_Vectorcall(get, args + 1, (fallback ? 2 : 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    throw_if_error(!found && PyErr_Occurred());
    return py::reinterpret_borrow<py::object>(found ? found : fallback ? fallback.ptr() : Py_None);
}

inline py::object mapping_get(py::handle mapping, const char* key, py::handle fallback = py::handle()) {
    return mapping_get(mapping, interned(key), fallback);
}

// `isinstance(obj, kinds)`; `kinds` may be a class or a tuple of classes.
inline bool is_instance(py::handle obj, py::handle kinds) {
    // A class made by `type` itself answers by the type alone, unless `__class__` may say otherwise.
    if (PyType_CheckExact(kinds.ptr())) {
        if (PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(kinds.ptr()))) return true;
        if (detail::plain_builtin(obj.ptr())) return false;
    }
    int result = PyObject_IsInstance(obj.ptr(), kinds.ptr());
    throw_if_error(result < 0);
    return result != 0;
}

// `getattr(obj, name)`, with an empty object where `hasattr` would say False; other errors propagate.
// No AttributeError is made for a missing attribute where the type's own lookup can say so.
inline py::object optional_attr(py::handle obj, py::handle name) {
    PyObject* value = nullptr;
    // 3.12 has the call only under its private name; 3.13 made it public as is.
#if PY_VERSION_HEX >= 0x030D0000
    int found = PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &value);
#else
    int found = _PyObject_LookupAttr(obj.ptr(), name.ptr(), &value);
#endif
    throw_if_error(found < 0);
    return found ? py::reinterpret_steal<py::object>(value) : py::object();
}

inline py::object optional_attr(py::handle obj, const char* name) { return optional_attr(obj, py::str(name)); }

// `raise error from cause`, inside the handler of `cause`.
[[noreturn]] inline void raise_from(py::object error, py::handle cause) {
    PyException_SetCause(error.ptr(), Py_NewRef(cause.ptr()));
    PyException_SetContext(error.ptr(), Py_NewRef(cause.ptr()));
    PyErr_SetRaisedException(error.release().ptr());
    throw py::error_already_set();
}

// `items.sort(key=key)`: a stable sort by keys that Python's `<` orders, made once per item.
template <class Key>
void sort_by_key(py::list items, Key key) {
    std::vector<std::pair<py::object, py::object>> keyed;
    for (py::handle item : items) keyed.emplace_back(key(item), py::reinterpret_borrow<py::object>(item));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        int less = PyObject_RichCompareBool(a.first.ptr(), b.first.ptr(), Py_LT);
        throw_if_error(less < 0);
        return less == 1;
    });
    for (std::size_t i = 0; i < keyed.size(); ++i) items[i] = keyed[i].second;
}

// `list(iterable)`, in one pass of `next` calls. A range-for over a pybind11 object asks an exhausted
// iterator once more, which KLayout's iterators answer with an assertion or a crash.
inline py::list items_of(py::handle iterable) {
    PyObject* items = PySequence_List(iterable.ptr());
    throw_if_error(!items);
    return py::reinterpret_steal<py::list>(items);
}

// `for item in iterable: body(item)`, stopping at the first exhaustion (see items_of).
template <class Body>
void each(py::handle iterable, Body&& body) {
    PyObject* it = PyObject_GetIter(iterable.ptr());
    throw_if_error(!it);
    py::object iterator = py::reinterpret_steal<py::object>(it);
    while (PyObject* item = PyIter_Next(it)) body(py::reinterpret_steal<py::object>(item));
    throw_if_error(PyErr_Occurred() != nullptr);
}

// The interpreter's error for `expected` targets given `got` values (any count past `expected`
// reads "too many"). Fast paths that count without building the sequence raise it too.
[[noreturn]] inline void raise_unpack_error(std::size_t expected, std::size_t got) {
    if (got > expected) raise(PyExc_ValueError, "too many values to unpack (expected %zu)", expected);
    raise(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", expected, got);
}

// `targets[0], ..., targets[n - 1] = value`, as the interpreter unpacks: a list or tuple by its
// length, anything else by iteration that stops one item past `n`.
inline void unpack_into(py::handle value, py::object* targets, std::size_t n) {
    PyObject* v = value.ptr();
    if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) {
        auto size = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(v));
        if (size != n) raise_unpack_error(n, size);
        PyObject** items = PySequence_Fast_ITEMS(v);
        for (std::size_t i = 0; i < n; ++i) targets[i] = py::reinterpret_borrow<py::object>(items[i]);
        return;
    }
    PyObject* it = PyObject_GetIter(v);
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(v)->tp_iter && !PySequence_Check(v)) {
            PyErr_Clear();
            raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v)->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iterator = py::reinterpret_steal<py::object>(it);
    for (std::size_t i = 0; i <= n; ++i) {
        PyObject* item = PyIter_Next(it);
        if (!item) {
            throw_if_error(PyErr_Occurred() != nullptr);
            if (i < n) raise_unpack_error(n, i);
            return;
        }
        if (i == n) {
            Py_DECREF(item);
            raise_unpack_error(n, n + 1);
        }
        targets[i] = py::reinterpret_steal<py::object>(item);
    }
}

// `a, b = value`.
inline std::pair<py::object, py::object> unpack_pair(py::handle value) {
    py::object items[2];
    unpack_into(value, items, 2);
    return {std::move(items[0]), std::move(items[1])};
}

// `for key, value in mapping.items(): body(key, value)`. A plain dict is read in place, each pair
// held while the body runs, since the body may run code that changes the dict; a change of size
// raises as the interpreter's iterator does. Any other mapping answers through its own items().
template <class Body>
void for_each_item(py::handle mapping, Body&& body) {
    if (!PyDict_CheckExact(mapping.ptr())) {
        each(mapping.attr("items")(), [&](py::object item) {
            auto [key, value] = unpack_pair(item);
            body(key, value);
        });
        return;
    }
    py::object dict = py::reinterpret_borrow<py::object>(mapping);
    Py_ssize_t size = PyDict_GET_SIZE(dict.ptr()), position = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(dict.ptr(), &position, &key, &value)) {
        body(py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(value));
        if (PyDict_GET_SIZE(dict.ptr()) != size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
}

// `from source import a, b` into the module's globals.
inline void bind_from(py::handle module, const char* source, std::initializer_list<const char*> names) {
    py::module_ imported = py::module_::import(source);
    for (const char* name : names) module.attr(name) = imported.attr(name);
}

// The path's bytes as the interpreter passes them to the OS (`os.fsencode`, "surrogateescape");
// an embedded NUL raises ValueError as `open` does.
inline std::string fs_bytes(py::handle path) {
    PyObject* raw = nullptr;
    throw_if_error(!PyUnicode_FSConverter(path.ptr(), &raw));
    py::bytes owned = py::reinterpret_steal<py::bytes>(raw);
    return std::string(PyBytes_AS_STRING(owned.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(owned.ptr())));
}

// `os.fsdecode` of OS bytes: what is not UTF-8 comes back as lone surrogates.
inline py::str fs_text(std::string_view name) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    throw_if_error(!text);
    return py::reinterpret_steal<py::str>(text);
}

// Whether the path text `path` is `dir` or lies below it, on whole components, as
// `is_relative_to` decides for normalised paths.
inline bool text_within(py::handle path, py::handle dir) {
    py::str p(path), d(dir);
    Py_ssize_t np = PyUnicode_GET_LENGTH(p.ptr()), nd = PyUnicode_GET_LENGTH(d.ptr());
    if (np < nd) return false;
    Py_ssize_t head = PyUnicode_Tailmatch(p.ptr(), d.ptr(), 0, nd, -1);
    throw_if_error(head < 0);
    if (!head) return false;
    if (np == nd) return true;
    return (nd > 0 && PyUnicode_READ_CHAR(d.ptr(), nd - 1) == '/') || PyUnicode_READ_CHAR(p.ptr(), nd) == '/';
}

// `memo[text]`, made by `make()` at the first call for that text: what one call (or one scan)
// works out per path text, once. Only an exact str is a key, whose hash and equality nothing
// can change; anything else is made anew each time.
template <class Make>
py::object remembered(py::handle memo, py::handle text, Make&& make) {
    if (!PyUnicode_CheckExact(text.ptr())) return make();
    PyObject* hit = PyDict_GetItemWithError(memo.ptr(), text.ptr());
    if (hit) return py::reinterpret_borrow<py::object>(hit);
    throw_if_error(PyErr_Occurred() != nullptr);
    py::object made = make();
    throw_if_error(PyDict_SetItem(memo.ptr(), text.ptr(), made.ptr()) < 0);
    return made;
}

// `path.mkdir(parents=True, exist_ok=True)`.
inline void make_dirs(py::handle path) {
    py::dict options;
    options["parents"] = py::bool_(true);
    options["exist_ok"] = py::bool_(true);
    steal(PyObject_Call(path.attr("mkdir").ptr(), py::tuple().ptr(), options.ptr()));
}

namespace detail {

// What pathlib's non-strict resolve makes of `path` ("" when the C library cannot say): the
// C library's realpath where the path exists, and where only its last component is missing, the
// real path of its directory with that name appended.
inline std::string real_path(const char* path) {
    char buffer[PATH_MAX];
    if (::realpath(path, buffer)) return buffer;
    struct stat info;
    if (errno != ENOENT || lstat(path, &info) == 0 || errno != ENOENT) return {};
    std::string_view text(path);
    std::size_t slash = text.rfind('/');
    std::string name(slash == std::string_view::npos ? text : text.substr(slash + 1));
    if (name.empty() || name == "." || name == "..") return {};
    std::string dir(slash == std::string_view::npos ? "." : slash == 0 ? "/" : text.substr(0, slash));
    if (!::realpath(dir.c_str(), buffer)) return {};
    std::string real = buffer;
    return real == "/" ? real + name : real + "/" + name;
}

}  // namespace detail

// `path_class(value).resolve()`, through the C library where it gives the same absolute,
// link-free path as pathlib's non-strict resolve, without its per-component Python loop; any
// other path is left to pathlib.
// bench_registration "register_cells(), whole project of 500 cells": 1.48x of plain importlib with it, 3.12x without it, the stat probe and the source memo.
inline py::object resolve_path(py::handle path_class, py::handle value) {
    py::object path = is_instance(value, path_class) ? py::reinterpret_borrow<py::object>(value)
                                                     : py::reinterpret_borrow<py::object>(path_class)(value);
    PyObject* encoded = nullptr;
    py::object text = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
    throw_if_error(!text);
    if (PyUnicode_Check(text.ptr()) && PyUnicode_FSConverter(text.ptr(), &encoded)) {
        py::object bytes = py::reinterpret_steal<py::object>(encoded);
        std::string real = detail::real_path(PyBytes_AS_STRING(bytes.ptr()));
        if (!real.empty()) {
            // A path that is already resolved is its own answer (paths are immutable).
            if (real == PyBytes_AS_STRING(bytes.ptr())) return path;
            py::object decoded = py::reinterpret_steal<py::object>(
                PyUnicode_DecodeFSDefaultAndSize(real.data(), static_cast<Py_ssize_t>(real.size())));
            throw_if_error(!decoded);
            return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(path.ptr())))(decoded);
        }
    }
    PyErr_Clear();
    return path.attr("resolve")();
}

}  // namespace vantrel
