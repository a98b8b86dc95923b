// The class attribute behind `method()`: it binds like a Python function (a bound method through
// an instance, itself through the class), and, being a method descriptor, lets
// `obj.name(...)` and special-method slots call it with `self` first and no bound object made.
#pragma once

#include "support/names.hpp"
#include "support/statictype.hpp"

#include <cstddef>

namespace vantrel::detail {

using FastCall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

struct MethodObject {
    PyObject_HEAD
    PyObject* func;  // the module-bound function: introspection and binding
    FastCall call;   // its body, called directly
    vectorcallfunc vectorcall;
};

inline MethodObject* as_method(PyObject* self) { return reinterpret_cast<MethodObject*>(self); }

inline PyObject* method_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    MethodObject* m = as_method(self);
    // Slots such as __getattr__ reach us directly, so guard the C stack as a function call would.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject* result = m->call(PyCFunction_GET_SELF(m->func), args, static_cast<Py_ssize_t>(nargsf), kwnames);
    Py_LeaveRecursiveCall();
    return result;
}

// Through the class, the descriptor itself (so `inspect` reads a class's signature from its
// `__init__`); through an instance, a bound method whose `__func__` is this descriptor.
inline PyObject* method_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    return obj ? PyMethod_New(self, obj) : Py_NewRef(self);
}

// Unknown attributes come from the function, so `__doc__`, `__name__` and the signature read through.
inline PyObject* method_getattro(PyObject* self, PyObject* name) {
    PyObject* found = PyObject_GenericGetAttr(self, name);
    if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
    PyErr_Clear();
    return PyObject_GetAttr(as_method(self)->func, name);
}

inline PyObject* method_doc(PyObject* self, void*) { return PyObject_GetAttrString(as_method(self)->func, "__doc__"); }

inline int method_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_method(self)->func);
    return 0;
}

inline int method_clear(PyObject* self) {
    Py_CLEAR(as_method(self)->func);
    return 0;
}

inline void method_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    method_clear(self);
    PyObject_GC_Del(self);
}

inline PyObject* method_repr(PyObject* self) {
    return PyUnicode_FromFormat("<method %R>", as_method(self)->func);
}

inline PyMemberDef method_members[] = {
    {"__func__", Py_T_OBJECT_EX, offsetof(MethodObject, func), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

inline PyGetSetDef method_getset[] = {
    {"__doc__", method_doc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyTypeObject* method_type() {
    return static_type([](PyTypeObject& t) {
        t.tp_name = "vantrel.core.method";
        t.tp_basicsize = sizeof(MethodObject);
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
        t.tp_vectorcall_offset = offsetof(MethodObject, vectorcall);
        t.tp_call = PyVectorcall_Call;
        t.tp_descr_get = method_descr_get;
        t.tp_getattro = method_getattro;
        t.tp_traverse = method_traverse;
        t.tp_clear = method_clear;
        t.tp_dealloc = method_dealloc;
        t.tp_repr = method_repr;
        t.tp_members = method_members;
        t.tp_getset = method_getset;
    });
}

inline py::object new_method(py::object func, FastCall call) {
    MethodObject* m = PyObject_GC_New(MethodObject, method_type());
    throw_if_error(!m);
    m->func = func.release().ptr();
    m->call = call;
    m->vectorcall = method_vectorcall;
    PyObject_GC_Track(m);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(m));
}

}  // namespace vantrel::detail
