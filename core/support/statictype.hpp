// Types written in C++ (the method descriptor, the SPICE reader's iterators), made one way: each
// is allocated statically, so immortal like the interpreter's own static types, holds no Python
// object, serves every load of its module, and is made ready on first use.
#pragma once

#include "support/errors.hpp"

namespace vantrel {

// The type that `fill` describes, setting name, size, flags and slots on a zeroed type. Each
// `Fill` (a lambda per call site) has its own type.
template <class Fill>
PyTypeObject* static_type(Fill fill) {
    static PyTypeObject type = [&] {
        PyTypeObject t{};
        t.ob_base = PyVarObject{PyObject_HEAD_INIT(nullptr) 0};
        fill(t);
        return t;
    }();
    if (!PyType_HasFeature(&type, Py_TPFLAGS_READY)) throw_if_error(PyType_Ready(&type) < 0);
    return &type;
}

}  // namespace vantrel
