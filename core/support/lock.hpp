// `with lock:` over a Python lock object, and module locks that a forked child gets anew.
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

// Binds `name` in the module to a lock made by `make()`, and binds a fresh one in each child of
// fork, as the standard logging module renews its locks: only the forking thread lives on in the
// child, so a lock that another thread held would stay held for ever. A frame of the forking
// thread that holds the old lock releases the old one.
inline void add_lock(py::handle module, const char* name, py::object make) {
    set_attr(module, name, make());
    py::object home = py::weakref(module);
    py::object renew = py::cpp_function([home, name, make] {
        py::object owner = home();
        if (!owner.is_none()) set_attr(owner, name, make());
    });
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") = renew);
}

}  // namespace vantrel
