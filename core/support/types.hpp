// Declared types of arguments, variables and results, and their checks.
#pragma once

#include "support/errors.hpp"

#include <cstdint>

namespace vantrel {

enum class Type : std::uint8_t { any, str, dict, list, set, tuple, int_, float_, bool_ };

inline const char* type_label(Type type) {
    switch (type) {
        case Type::str: return "str";
        case Type::dict: return "dict";
        case Type::list: return "list";
        case Type::set: return "set";
        case Type::tuple: return "tuple";
        case Type::int_: return "int";
        case Type::float_: return "float";
        case Type::bool_: return "bool";
        case Type::any: break;
    }
    return "object";
}

namespace detail {

inline bool is_exact(Type type, PyObject* obj) {
    switch (type) {
        case Type::str: return PyUnicode_CheckExact(obj);
        case Type::dict: return PyDict_CheckExact(obj);
        case Type::list: return PyList_CheckExact(obj);
        case Type::set: return PyAnySet_CheckExact(obj) && !PyFrozenSet_CheckExact(obj);
        case Type::tuple: return PyTuple_CheckExact(obj);
        default: return true;
    }
}

// Numbers convert to the declared number type (a float truncates to int); anything else
// yields an empty object so the caller reports it with its own message.
inline py::object convert_number(Type type, py::handle obj) {
    PyObject* o = obj.ptr();
    bool is_number = PyLong_Check(o) || PyFloat_Check(o) || PyIndex_Check(o) ||
                     (Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_float);
    if (!is_number || PyUnicode_Check(o)) return py::object();
    PyObject* converted = nullptr;
    if (type == Type::int_) {
        converted = PyLong_CheckExact(o) ? Py_NewRef(o)
                    : PyIndex_Check(o)   ? PyNumber_Index(o)
                                         : PyNumber_Long(o);
    } else {
        converted = PyFloat_CheckExact(o) ? Py_NewRef(o) : PyNumber_Float(o);
    }
    if (!converted) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(converted);
}

}  // namespace detail

// Checks or converts `value` against a declared type; an empty object means it does not fit.
inline py::object coerce(Type type, py::handle value) {
    switch (type) {
        case Type::any: return py::reinterpret_borrow<py::object>(value);
        case Type::bool_: {
            int truth = PyObject_IsTrue(value.ptr());
            throw_if_error(truth < 0);
            return py::bool_(truth != 0);
        }
        case Type::int_:
        case Type::float_: return detail::convert_number(type, value);
        default:
            if (detail::is_exact(type, value.ptr())) return py::reinterpret_borrow<py::object>(value);
            return py::object();
    }
}

// A declared result or variable: "Expected <type>, got <type>". `none_ok` admits None. Unlike an
// argument, a declared bool result must be a bool.
inline py::object expect(Type type, py::handle value, bool none_ok = false) {
    if (none_ok && value.is_none()) return py::reinterpret_borrow<py::object>(value);
    py::object result = type == Type::bool_ ? (PyBool_Check(value.ptr()) ? py::reinterpret_borrow<py::object>(value)
                                                                        : py::object())
                                            : coerce(type, value);
    if (!result) {
        std::string got = type_name(value);
        raise(PyExc_TypeError, "Expected %s, got %s", type_label(type), got.c_str());
    }
    return result;
}

}  // namespace vantrel
