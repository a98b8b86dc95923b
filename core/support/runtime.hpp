// What module bodies share at run time: logging through the product logger, warnings,
// assertions and exception classes.
#pragma once

#include "support/define.hpp"

namespace vantrel {

// One formatted line at `level` ("debug", "info", "warning", "error"); the logger is fetched
// anew per message through the module's handle of the logger factory, `factory`.
inline void log(py::handle module, const char* level, py::handle text, const char* factory = "get_logger") {
    call_method(call(global(module, factory)), level, text);
}

// `level` counts as PyErr_WarnEx does: 1 is the caller of the C function. The text goes in as
// the str object itself, so lone surrogates and NUL reach the warning unchanged.
inline void warn(py::handle category, py::handle text, int level = 1) {
    py::str message(text);
    throw_if_error(PyErr_WarnFormat(category.ptr(), level, "%U", message.ptr()) < 0);
}

// `try: body() except Exception as e: handler(e)`; errors outside Exception propagate.
template <class Body, class Handler>
void try_except(Body&& body, Handler&& handler) {
    try {
        body();
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        handler(error.value());
    }
}

// Makes `caught` the `__context__` of `failed`, as Python does for an error raised while another
// is handled.
inline void chain(const py::error_already_set& failed, const py::error_already_set& caught) {
    if (!failed.value().is(caught.value()))
        PyException_SetContext(failed.value().ptr(), Py_NewRef(caught.value().ptr()));
}

// Called inside a catch handler: runs `cleanup` while the caught error is on its way out, then
// raises that error again. A failing clean-up raises in its place, chained to it; with `quiet`, a
// recoverable failure gives way to the caught error instead.
template <class Cleanup>
[[noreturn]] void rethrow_after(Cleanup&& cleanup, bool quiet) {
    restore_python_error();
    py::error_already_set caught;
    try {
        cleanup();
    } catch (py::error_already_set& failed) {
        if (quiet && recoverable(failed)) throw caught;
        chain(failed, caught);
        throw;
    }
    throw caught;
}

// `try: return body() finally: cleanup()`: a failing clean-up replaces the body's error and
// keeps it as its `__context__`, as Python chains them.
template <class Body, class Cleanup>
py::object try_finally(Body&& body, Cleanup&& cleanup) {
    py::object result;
    try {
        result = body();
    } catch (...) {
        rethrow_after(cleanup, false);
    }
    cleanup();
    return result;
}

// `with manager as entered: body(entered)`: the exit sees the body's error and may swallow it.
template <class Body>
void with_context(py::handle manager, Body&& body) {
    py::object exit = attr(manager, "__exit__");
    py::object entered = call_method(manager, "__enter__");
    try {
        body(entered);
    } catch (...) {
        restore_python_error();
        py::error_already_set error;
        py::handle trace = error.trace() ? error.trace() : py::none();  // none for errors raised in C
        bool swallowed = false;
        try {
            swallowed = truth(exit(error.type(), error.value(), trace));
        } catch (py::error_already_set& failed) {
            chain(failed, error);
            throw;
        }
        if (!swallowed) throw error;
        return;
    }
    exit(py::none(), py::none(), py::none());
}

// `with contextlib.suppress(type): body()`.
template <class Body>
void suppress(PyObject* type, Body&& body) {
    try {
        body();
    } catch (py::error_already_set& error) {
        if (!error.matches(type)) throw;
    }
}

// Whether a name, used whole as a file name, stays in its directory: "." and "..", and names
// holding a path separator of either kind or NUL, do not. "a..b" does.
inline bool stays_in_directory(const py::str& name) {
    PyObject* raw = name.ptr();
    if (PyUnicode_CompareWithASCIIString(raw, ".") == 0 || PyUnicode_CompareWithASCIIString(raw, "..") == 0)
        return false;
    Py_ssize_t length = PyUnicode_GET_LENGTH(raw);
    for (Py_UCS4 refused : {Py_UCS4('/'), Py_UCS4('\\'), Py_UCS4(0)}) {
        Py_ssize_t at = PyUnicode_FindChar(raw, refused, 0, length, 1);
        throw_if_error(at == -2);
        if (at >= 0) return false;
    }
    return true;
}

// Refused before anything is written.
inline void check_file_name(py::handle name, const char* what) {
    py::str text = py::str(name);
    if (!stays_in_directory(text)) raise(PyExc_ValueError, "%s %R cannot be used as a file name.", what, text.ptr());
}

inline bool optimized() {
    py::handle flags = PySys_GetObject("flags");
    return flags && flags.attr("optimize").cast<long>() > 0;
}

// An `assert` statement: a bare AssertionError, skipped under -O.
inline void assert_true(bool condition) {
    if (condition || optimized()) return;
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

// A new exception class named `<module>.<name>`, bound in the module.
inline py::object add_exception(py::handle module, const char* name, py::handle base, const char* doc) {
    std::string qualified = module.attr("__name__").cast<std::string>() + "." + name;
    PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base.ptr(), nullptr);
    throw_if_error(!cls);
    py::object result = py::reinterpret_steal<py::object>(cls);
    module.attr(name) = result;
    return result;
}

}  // namespace vantrel
