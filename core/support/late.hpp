// Functions whose defaults are Python objects fixed when their module loads (settings read at
// load, tuples, an enum member): each module object keeps their values in its state, so every
// fresh load has its own, and the signature shows them.
#pragma once

#include "support/define.hpp"
#include "support/objects.hpp"

#include <cmath>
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

// The values of F's `at_load` defaults, from `defaults` (name -> value), one item per parameter.
inline py::tuple fixed_values(const Signature& sig, py::dict defaults) {
    py::tuple fixed(sig.params.size());
    for (std::size_t i = 0; i < sig.params.size(); ++i) {
        const Param& p = sig.params[i];
        py::str key(p.name);
        bool at_load = p.fallback.tag == Default::Tag::at_load;
        if (at_load != defaults.contains(key))
            throw std::logic_error(std::string(sig.name) + "(): default of " + p.name + " fixed at load or not");
        fixed[i] = at_load ? py::object(defaults[key]) : py::object(py::none());
    }
    return fixed;
}

// Whether a text signature can show `value`: `inspect` reads back only literals.
inline bool shows_as_literal(py::handle value) {
    PyObject* v = value.ptr();
    if (PyFloat_CheckExact(v)) return std::isfinite(PyFloat_AS_DOUBLE(v));
    if (PyTuple_CheckExact(v)) {
        for (py::handle item : py::reinterpret_borrow<py::tuple>(value))
            if (!shows_as_literal(item)) return false;
        return true;
    }
    return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyUnicode_CheckExact(v) || PyBytes_CheckExact(v);
}

// `fn` as the module binds it: itself, or, where a default is no literal (an enum member), a
// wrapper whose `__signature__` shows the real default where the text signature shows None.
inline py::object with_shown_defaults(py::handle fn, const Signature& sig, py::tuple fixed) {
    std::vector<std::size_t> hidden;
    for (std::size_t i = 0; i < sig.params.size(); ++i)
        if (sig.params[i].fallback.tag == Default::Tag::at_load && !shows_as_literal(PyTuple_GET_ITEM(fixed.ptr(), i)))
            hidden.push_back(i);
    if (hidden.empty()) return py::reinterpret_borrow<py::object>(fn);
    py::module_ functools = py::module_::import("functools");
    py::object wrapper = functools.attr("update_wrapper")(functools.attr("partial")(fn), fn);
    py::object shown = py::module_::import("inspect").attr("signature")(fn);
    py::list params = items_of(shown.attr("parameters").attr("values")());
    for (std::size_t i : hidden)
        params[i] = params[i].attr("replace")(py::arg("default") = fixed[i]);
    wrapper.attr("__signature__") = shown.attr("replace")(py::arg("parameters") = params);
    return wrapper;
}

}  // namespace detail

// Binds F in the module with the values in `defaults` (name -> value) for its parameters whose
// default is fixed at load.
template <const Function& F>
py::object add_late_function(py::module_ m, py::dict defaults) {
    F.sig.prepare();
    py::tuple fixed = detail::fixed_values(F.sig, defaults);
    detail::ModuleState& state = detail::module_state(m.ptr());
    if (!state.fixed_defaults) throw_if_error(!(state.fixed_defaults = PyDict_New()));
    throw_if_error(PyDict_SetItem(state.fixed_defaults, interned(F.sig.name), fixed.ptr()) < 0);

    py::tuple shown(fixed.size());
    for (std::size_t i = 0; i < fixed.size(); ++i) {
        py::object value = fixed[i];
        shown[i] = detail::shows_as_literal(value) ? value : py::object(py::none());
    }
    auto entry = std::make_unique<detail::LateEntry>();
    entry->doc = detail::text_signature_doc(F, shown.ptr());
    entry->def = {F.sig.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::call_function<F>)),
                  METH_FASTCALL | METH_KEYWORDS, entry->doc.c_str()};
    py::object name = m.attr("__name__");
    PyObject* fn = PyCFunction_NewEx(&entry->def, m.ptr(), name.ptr());
    throw_if_error(!fn);
    detail::late_entries().push_back(std::move(entry));
    py::object bound = detail::with_shown_defaults(py::reinterpret_steal<py::object>(fn), F.sig, fixed);
    m.attr(F.sig.name) = bound;
    return bound;
}

}  // namespace vantrel
