// Functions whose defaults are Python objects fixed when their module loads (settings read at
// load, tuples): each module object keeps their values in its state, so every fresh load has
// its own, and the text signature shows them.
#pragma once

#include "support/define.hpp"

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

}  // namespace detail

// Binds F in the module with the values in `defaults` (name -> value) for its parameters whose
// default is fixed at load.
template <const Function& F>
void add_late_function(py::module_ m, py::dict defaults) {
    F.sig.prepare();
    py::tuple fixed = detail::fixed_values(F.sig, defaults);
    detail::ModuleState& state = detail::module_state(m.ptr());
    if (!state.fixed_defaults) throw_if_error(!(state.fixed_defaults = PyDict_New()));
    throw_if_error(PyDict_SetItem(state.fixed_defaults, interned(F.sig.name), fixed.ptr()) < 0);

    auto entry = std::make_unique<detail::LateEntry>();
    entry->doc = detail::text_signature_doc(F, fixed.ptr());
    entry->def = {F.sig.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::call_function<F>)),
                  METH_FASTCALL | METH_KEYWORDS, entry->doc.c_str()};
    py::object name = m.attr("__name__");
    PyObject* fn = PyCFunction_NewEx(&entry->def, m.ptr(), name.ptr());
    throw_if_error(!fn);
    detail::late_entries().push_back(std::move(entry));
    m.attr(F.sig.name) = py::reinterpret_steal<py::object>(fn);
}

}  // namespace vantrel
