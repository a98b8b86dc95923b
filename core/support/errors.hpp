// Raising Python exceptions from C++ and turning escaped C++ exceptions back into
// pending Python errors at the interpreter boundary.
#pragma once

#include <pybind11/pybind11.h>

#include <new>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace vantrel {

// Sets `type` with the printf-style text and unwinds to the boundary.
template <class... A>
[[noreturn]] void raise(PyObject* type, const char* format, A... args) {
    PyErr_Format(type, format, args...);
    throw py::error_already_set();
}

[[noreturn]] inline void raise_text(PyObject* type, py::handle text) {
    PyErr_SetObject(type, text.ptr());
    throw py::error_already_set();
}

// Raises the pending Python error when a C API call reported failure.
inline void throw_if_error(bool failed) {
    if (failed) throw py::error_already_set();
}

// The new reference a C API call returned, raising its pending error when it returned none.
inline py::object steal(PyObject* result) {
    throw_if_error(!result);
    return py::reinterpret_steal<py::object>(result);
}

// Called inside a catch handler: leaves the escaping exception as the pending Python error.
inline void restore_python_error() noexcept {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

// Whether a fallback or a clean-up may take the place of an error: an `Exception`, but never
// MemoryError, which like an interrupt must reach the caller.
inline bool recoverable(const py::error_already_set& error) {
    return error.matches(PyExc_Exception) && !error.matches(PyExc_MemoryError);
}

// The same for the pending error.
inline bool recoverable_pending() {
    return PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError);
}

// The short name of an object's type, as Python prints it ("NoneType", "int").
inline std::string type_name(py::handle obj) {
    PyObject* name = PyType_GetName(Py_TYPE(obj.ptr()));
    if (!name) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(name).cast<std::string>();
}

}  // namespace vantrel
