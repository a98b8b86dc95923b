// Functions whose defaults are Python objects fixed when their module loads (settings read at
// load, tuples): the defaults of one module object live in a small class that the function
// object carries (a METH_METHOD function's defining class), so every fresh load has its own,
// and the text signature shows them.
#pragma once

#include "support/define.hpp"
#include "support/objects.hpp"

#include <memory>
#include <string>
#include <vector>

namespace vantrel {

namespace detail {

struct LateEntry {
    std::string doc;
    PyMethodDef def{};
};

// Method definitions must outlive their functions; they hold no Python object.
inline std::vector<std::unique_ptr<LateEntry>>& late_entries() {
    static std::vector<std::unique_ptr<LateEntry>> entries;
    return entries;
}

template <const Function& F>
PyObject* late_call(PyObject* module, PyTypeObject* holder, PyObject* const* args, size_t nargsf,
                    PyObject* kwnames) noexcept {
    try {
        Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        PyObject* defaults = PyDict_GetItemString(holder->tp_dict, "defaults");
        std::vector<PyObject*> all(args, args + nargs + nkw);
        py::list names;
        for (Py_ssize_t k = 0; k < nkw; ++k) names.append(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(kwnames, k)));
        Py_ssize_t position = 0;
        for (const Param& p : F.sig.params) {
            bool positional = p.positional();
            Py_ssize_t index = positional ? position++ : -1;
            PyObject* fallback = PyDict_GetItemString(defaults, p.name);
            if (!fallback || (positional && index < nargs)) continue;
            py::str key(p.name);
            if (contains(names, key)) continue;
            names.append(key);
            all.push_back(fallback);
        }
        PyObject* as_tuple = PyList_AsTuple(names.ptr());
        throw_if_error(!as_tuple);
        py::tuple keywords = py::reinterpret_steal<py::tuple>(as_tuple);
        Args bound(F.sig);
        if (!parse(F.sig, all.data(), nargs, PyTuple_GET_SIZE(keywords.ptr()) ? keywords.ptr() : nullptr, bound))
            return nullptr;
        return F.body(module, bound).release().ptr();
    } catch (...) {
        restore_python_error();
        return nullptr;
    }
}

}  // namespace detail

// Binds F in the module with the defaults in `defaults` (name -> value) for its parameters that
// the static signature leaves required.
template <const Function& F>
void add_late_function(py::module_ m, py::dict defaults) {
    auto entry = std::make_unique<detail::LateEntry>();
    std::string text = std::string(F.sig.name) + "(";
    bool first = true, star = false;
    for (const Param& p : F.sig.params) {
        if (!first) text += ", ";
        first = false;
        if (p.kind == Kind::keyword_only && !star) {
            text += "*, ";
            star = true;
        }
        text += p.name;
        py::str key(p.name);
        if (defaults.contains(key)) {
            text += '=';
            text += py::repr(defaults[key]).cast<std::string>();
        } else if (!p.required()) {
            text += '=';
            text += py::repr(p.fallback.make()).cast<std::string>();
        }
    }
    entry->doc = text + ")\n--\n\n" + (F.doc ? F.doc : "");
    entry->def = {F.sig.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::late_call<F>)),
                  METH_METHOD | METH_FASTCALL | METH_KEYWORDS, entry->doc.c_str()};
    py::dict ns;
    ns["defaults"] = defaults;
    py::object holder = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
        py::str("_{}_defaults").format(F.sig.name), py::tuple(), ns);
    py::object name = m.attr("__name__");
    PyObject* fn = PyCMethod_New(&entry->def, m.ptr(), name.ptr(), reinterpret_cast<PyTypeObject*>(holder.ptr()));
    throw_if_error(!fn);
    detail::late_entries().push_back(std::move(entry));
    m.attr(F.sig.name) = py::reinterpret_steal<py::object>(fn);
}

}  // namespace vantrel
