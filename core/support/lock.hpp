// `with lock:` over a Python lock object.
#pragma once

#include "support/define.hpp"

#include <utility>

namespace vantrel {

// Holds a Python lock (anything with acquire() and release()) for one scope, released however the
// scope ends, with an error already pending kept. The lock's own acquire() lets go of the GIL
// while it waits, so a thread holding the lock can always get on.
class HeldLock {
public:
    explicit HeldLock(py::object lock) : lock_(std::move(lock)) { call_method(lock_, "acquire"); }
    ~HeldLock() {
        PyObject* raised = PyErr_GetRaisedException();
        PyObject* self = lock_.ptr();
        PyObject* done =
            PyObject_VectorcallMethod(interned("release"), &self, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (!done) PyErr_WriteUnraisable(lock_.ptr());
        Py_XDECREF(done);
        PyErr_SetRaisedException(raised);
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    py::object lock_;
};

}  // namespace vantrel
