// Defining modules, functions and classes: multi-phase init, fast-call method definitions
// with exact docstrings and text signatures, plain classes whose methods are our functions.
#pragma once

#include "support/args.hpp"
#include "support/method.hpp"

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vantrel {

// One Python-callable function: its signature, its docstring (nullptr for none) and its body.
// `module` is the defining module, whose dict holds the globals the body reads.
struct Function {
    Signature sig;
    const char* doc;
    py::object (*body)(py::handle module, const Args& args);
};

namespace detail {

// What each module object keeps outside its dict: per function with defaults fixed at load,
// their values (name -> tuple, one item per parameter); the objects that guards of fast paths
// compare with, captured when the module loads, and call paths' own state (name -> object); and where this library counts
// the names its interned-name table could not place (read by the binding layer's tests).
struct ModuleState {
    PyObject* fixed_defaults;
    PyObject* held;
    const std::size_t* name_overflows;
};

inline ModuleState& module_state(PyObject* module) { return *static_cast<ModuleState*>(PyModule_GetState(module)); }

inline int module_traverse(PyObject* module, visitproc visit, void* arg) {
    Py_VISIT(module_state(module).fixed_defaults);
    Py_VISIT(module_state(module).held);
    return 0;
}

inline int module_clear(PyObject* module) {
    Py_CLEAR(module_state(module).fixed_defaults);
    Py_CLEAR(module_state(module).held);
    return 0;
}

inline void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

inline PyObject* fixed_defaults(PyObject* module, const char* name) {
    PyObject* table = module_state(module).fixed_defaults;
    PyObject* fixed = table ? PyDict_GetItemWithError(table, interned(name)) : nullptr;
    throw_if_error(!fixed && PyErr_Occurred());
    return fixed;
}

// "name(params)\n--\n\n" followed by the docstring: CPython splits it into
// __text_signature__ and __doc__.
inline std::string text_signature_doc(const Function& f, PyObject* fixed = nullptr) {
    std::string doc = f.sig.name;
    doc += f.sig.text(fixed);
    doc += "\n--\n\n";
    if (f.doc) doc += f.doc;
    return doc;
}

template <const Function& F>
PyObject* call_function(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    try {
        Args bound(F.sig);
        if (F.sig.layout.fixed_at_load) bound.use_fixed_defaults(fixed_defaults(module, F.sig.name));
        if (!parse(F.sig, args, PyVectorcall_NARGS(nargs), kwnames, bound)) return nullptr;
        return F.body(module, bound).release().ptr();
    } catch (...) {
        restore_python_error();
        return nullptr;
    }
}

// Built once per process on first use; holds no Python object.
template <const Function& F>
PyMethodDef* method_def() {
    static const std::string doc = text_signature_doc(F);
    F.sig.prepare();
    static PyMethodDef def{F.sig.name,
                           reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_function<F>)),
                           METH_FASTCALL | METH_KEYWORDS, doc.c_str()};
    return &def;
}

using ExecBody = void (*)(py::module_ module);

template <ExecBody Body>
int exec_slot(PyObject* module) noexcept {
    try {
        // pybind11 makes its internals on first use, which may otherwise be the destruction of a
        // RecursionError at the limit: making them there fails again and recurses until the C
        // stack overflows.
        py::detail::get_internals();
        py::detail::get_local_internals();
        module_state(module).name_overflows = &name_overflows;
        Body(py::reinterpret_borrow<py::module_>(module));
        return 0;
    } catch (...) {
        restore_python_error();
        return -1;
    }
}

}  // namespace detail

// A function object bound to `module` (so `__module__` is the module's name).
template <const Function& F>
py::object make_function(py::handle module) {
    py::object name = py::reinterpret_steal<py::object>(PyModule_GetNameObject(module.ptr()));
    throw_if_error(!name);
    PyObject* fn = PyCFunction_NewEx(detail::method_def<F>(), module.ptr(), name.ptr());
    throw_if_error(!fn);
    return py::reinterpret_steal<py::object>(fn);
}

template <const Function& F>
py::object add_function(py::handle module) {
    py::object fn = make_function<F>(module);
    module.attr(F.sig.name) = fn;
    return fn;
}

// A class attribute that binds like a Python function: `obj.method` passes `obj` as `self`.
template <const Function& F>
py::object method(py::handle module) {
    return detail::new_method(make_function<F>(module), &detail::call_function<F>);
}

// Whether `fn`, read from the module dict, is still the function `make_function<F>` made for
// `module`: calling F's body directly is then the same call.
template <const Function& F>
bool is_own_function(py::handle module, py::handle fn) {
    return PyCFunction_Check(fn.ptr()) &&
           PyCFunction_GET_FUNCTION(fn.ptr()) ==
               reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::call_function<F>)) &&
           PyCFunction_GET_SELF(fn.ptr()) == module.ptr();
}

// Whether `type.name` still finds the method that `method<F>` made, on the class or a base.
template <const Function& F>
bool type_has_own_method(PyTypeObject* type, const char* name) {
    // Private: the interpreter's method cache; a walk of the MRO makes a lazy handle's call ~10 ns slower.
    PyObject* found = _PyType_Lookup(type, interned(name));
    return found && Py_IS_TYPE(found, detail::method_type()) &&
           detail::as_method(found)->call == &detail::call_function<F>;
}

// Whether `obj.name` still finds the method that `method<F>` made: not replaced on the class, not
// overridden by a subclass and not shadowed on the instance. Calling F's body directly is then
// the same call.
template <const Function& F>
bool has_own_method(py::handle obj, const char* name) {
    if (!type_has_own_method<F>(Py_TYPE(obj.ptr()), name)) return false;
    PyObject* key = interned(name);
    // Private: the dict slot in place; PyObject_GenericGetDict costs a handle's call ~8 ns more.
    PyObject** dict = _PyObject_GetDictPtr(obj.ptr());
    return !dict || !*dict || !PyDict_GetItemWithError(*dict, key);
}

// A memoised function, as `functools.cache` would wrap it (keeps cache_clear and __wrapped__).
template <const Function& F>
py::object add_cached(py::handle module) {
    py::object fn = py::module_::import("functools").attr("cache")(make_function<F>(module));
    module.attr(F.sig.name) = fn;
    return fn;
}

using Members = std::vector<std::pair<const char*, py::object>>;

// An ordinary class, made by the metaclass of its first base as a class statement would;
// no bases means `object` alone. It is not bound in the module (see make_class).
inline py::object build_class(py::handle module, const char* name, const char* doc, const Members& members,
                              py::tuple bases = py::tuple()) {
    if (bases.empty()) bases = py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    py::dict ns;
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = name;
    ns["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
    for (const auto& [key, value] : members) ns[key] = value;
    py::handle meta = reinterpret_cast<PyObject*>(Py_TYPE(bases[0].ptr()));
    return meta(name, bases, ns);
}

// A class statement at module level: the class is bound under its name.
inline py::object make_class(py::handle module, const char* name, const char* doc, const Members& members,
                             py::tuple bases = py::tuple()) {
    py::object cls = build_class(module, name, doc, members, bases);
    module.attr(name) = cls;
    return cls;
}

// The module's global `name`, read at call time so monkeypatching is seen.
inline py::object global(py::handle module, const char* name) {
    PyObject* value = dict_lookup(PyModule_GetDict(module.ptr()), name);
    if (!value) {
        throw_if_error(PyErr_Occurred() != nullptr);
        raise(PyExc_NameError, "name '%s' is not defined", name);
    }
    return py::reinterpret_borrow<py::object>(value);
}

// Keeps `value` in the module object's state under `name`: what a guard compares with, captured
// when the module loads, so neither a later patch of the library nor a fresh load changes it; or
// state of a call path that must stay out of the module's dict and start anew with a fresh load.
inline void hold(py::handle module, const char* name, py::handle value) {
    detail::ModuleState& state = detail::module_state(module.ptr());
    if (!state.held) throw_if_error(!(state.held = PyDict_New()));
    throw_if_error(PyDict_SetItem(state.held, interned(name), value.ptr()) < 0);
}

// What `hold` kept under `name`, borrowed; null when nothing was.
inline PyObject* held(py::handle module, const char* name) {
    PyObject* table = detail::module_state(module.ptr()).held;
    PyObject* value = table ? PyDict_GetItemWithError(table, interned(name)) : nullptr;
    throw_if_error(!value && PyErr_Occurred());
    return value;
}

// `obj.name(*args)`, without making a bound method where the attribute is a method descriptor.
template <class... A>
py::object call_method(py::handle obj, const char* name, const A&... args) {
    PyObject* stack[] = {obj.ptr(), py::handle(args).ptr()...};
    PyObject* result = PyObject_VectorcallMethod(interned(name), stack,
                                                 (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    throw_if_error(!result);
    return py::reinterpret_steal<py::object>(result);
}

// `f(*args)` through vectorcall: no argument tuple is made.
template <class... A>
py::object call(py::handle f, const A&... args) {
    PyObject* stack[] = {nullptr, py::handle(args).ptr()...};
    return steal(PyObject_Vectorcall(f.ptr(), stack + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// `name(*args)` for the module's global `name`, read at call time (tests replace steps).
template <class... A>
py::object call_global(py::handle module, const char* name, const A&... args) {
    return call(global(module, name), args...);
}

// `f(*args, **kwargs)`.
inline py::object call_star(py::handle f, py::handle args, py::handle kwargs) {
    return steal(PyObject_Call(f.ptr(), args.ptr(), kwargs.ptr()));
}

// `f(*args, **keywords)` through vectorcall (no keywords: `{}`), the keyword names interned
// (orjson, for one, knows its keywords by identity).
inline py::object call_kw(py::handle f, std::initializer_list<py::handle> args,
                          std::initializer_list<std::pair<const char*, py::handle>> keywords) {
    constexpr std::size_t inline_slots = 8;
    PyObject* small[inline_slots];
    std::vector<PyObject*> large;
    std::size_t total = args.size() + keywords.size();
    PyObject** stack = small;
    if (total > inline_slots) {
        large.resize(total);
        stack = large.data();
    }
    std::size_t k = 0;
    for (py::handle value : args) stack[k++] = value.ptr();
    py::tuple names(keywords.size());
    std::size_t i = 0;
    for (const auto& [name, value] : keywords) {
        stack[k++] = value.ptr();
        PyTuple_SET_ITEM(names.ptr(), i++, Py_NewRef(interned(name)));
    }
    return steal(PyObject_Vectorcall(f.ptr(), stack, args.size(), keywords.size() ? names.ptr() : nullptr));
}

// `obj.name`, through the interned name.
inline py::object attr(py::handle obj, const char* name) {
    PyObject* value = PyObject_GetAttr(obj.ptr(), interned(name));
    throw_if_error(!value);
    return py::reinterpret_steal<py::object>(value);
}

inline void set_attr(py::handle obj, const char* name, py::handle value) {
    throw_if_error(PyObject_SetAttr(obj.ptr(), interned(name), value.ptr()) < 0);
}

}  // namespace vantrel

// Defines PyInit_<name>, returning the definition of `vantrel.core.<name>` whose body `exec` runs
// in the exec slot.
#define VANTREL_MODULE(name, doc, exec)                                                                 \
    static PyModuleDef_Slot vantrel_module_slots[] = {                                                  \
        {Py_mod_exec, reinterpret_cast<void*>(&vantrel::detail::exec_slot<exec>)},                      \
        {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},                     \
        {0, nullptr}};                                                                                  \
    static PyModuleDef vantrel_module_def = {                                                           \
        PyModuleDef_HEAD_INIT, "vantrel.core." #name, doc,                                              \
        sizeof(vantrel::detail::ModuleState), nullptr, vantrel_module_slots,                            \
        vantrel::detail::module_traverse, vantrel::detail::module_clear, vantrel::detail::module_free}; \
    PyMODINIT_FUNC PyInit_##name(void) { return PyModuleDef_Init(&vantrel_module_def); }
