// vantrel.core.lazy: handles that import a module or fetch an attribute on first use,
// shared per name, and attribute assignments deferred until a package is imported.
#include "support/support.hpp"

namespace {

using namespace vantrel;

// Sets the pending values recorded for `module_name` on the module just imported, in the
// order recorded; the entry goes only once all of them are set.
void apply_pending(py::handle module, py::handle module_name, py::handle imported) {
    // Keys are the top-level package names under which `lazy_setattr` files values; each entry is
    // a dict from a tuple of attribute names to the value to set.
    py::dict pending = global(module, "SETATTR_CACHE");
    if (!pending.contains(module_name)) return;
    py::dict values = pending[module_name];
    for_each_item(values, [&](const py::object& path, const py::object& value) {
        py::tuple names = py::reinterpret_borrow<py::tuple>(path);
        py::object target = py::reinterpret_borrow<py::object>(imported);
        // Walks to the owner of the last name: for ("sub", "attr") it fetches `sub`, then sets
        // `attr` on it. A one-name path skips the loop and sets on the module itself.
        // `lazy_setattr` never stores an empty path, so `names.size() - 1` cannot wrap.
        for (std::size_t i = 0; i + 1 < names.size(); ++i) target = target.attr(names[i]);
        target.attr(names[names.size() - 1]) = value;
    });
    throw_if_error(PyObject_DelItem(pending.ptr(), module_name.ptr()) < 0);
}

// `importlib.import_module` returns the innermost module of a dotted name, where a plain
// `__import__("a.b")` would return `a`.
py::object import_module(py::handle module, py::handle name) {
    return global(module, "importlib").attr("import_module")(name);
}

const Param self_param = arg("self");

// LazyModule

py::object module_init(py::handle, const Args& a) {
    // Nothing is imported here. None in `_module` marks a handle as not loaded, and both
    // `module_unlazy` and `target_of` test for it.
    set_attr(a["self"], "module_name", a["module_name"]);
    set_attr(a["self"], "_module", py::none());
    return py::none();
}

// Runs the import once per handle; later calls return at the first None test. A failed import
// leaves `_module` at None, so the next use tries again.
py::object module_unlazy(py::handle module, const Args& a) {
    py::handle self = a["self"];
    py::object loaded = attr(self, "_module");
    if (!loaded.is_none()) return loaded;
    py::object name = attr(self, "module_name");
    py::object imported = import_module(module, name);
    // The slot is filled before the pending values are applied, so code that touches this handle
    // while they are being set gets the loaded module instead of starting another import.
    set_attr(self, "_module", imported);
    // Replaces the handle in the shared table, so a later `lazy_module` call for this name returns
    // the real module.
    global(module, "CACHE")[name] = imported;
    apply_pending(module, name, imported);
    return attr(self, "_module");
}

const Function module_unlazy_fn{{"unlazy", {self_param}, true}, nullptr, module_unlazy};

// `self.unlazy()`, read straight from the handle's slot once loaded while `unlazy` is still ours.
template <const Function& Unlazy>
py::object target_of(py::handle self, const char* slot) {
    if (has_own_method<Unlazy>(self, "unlazy")) {
        py::object loaded = attr(self, slot);
        if (!loaded.is_none()) return loaded;
    }
    // Reached when the slot still holds None, or when `unlazy` has been replaced and the
    // replacement must decide what the handle stands for.
    return call_method(self, "unlazy");
}

// Python calls `__getattr__` only after the normal look-up fails, so `module_name`, `_module` and
// `unlazy` are answered by the handle itself, even if the module has attributes of those names.
py::object module_getattr(py::handle, const Args& a) {
    // The object from `target_of` is a temporary that lives to the end of this statement, which
    // keeps its pointer valid during the look-up.
    return steal(PyObject_GetAttr(target_of<module_unlazy_fn>(a["self"], "_module").ptr(), a["item"].ptr()));
}

// LazyCallable

py::object callable_init(py::handle, const Args& a) {
    set_attr(a["self"], "module_name", a["module_name"]);
    set_attr(a["self"], "function_name", a["function_name"]);
    // As in LazyModule, None means not resolved yet.
    set_attr(a["self"], "_func", py::none());
    return py::none();
}

// Works like `module_unlazy`, but also fetches the function from the module. The import goes
// straight through `import_module`, so no LazyModule handle is made.
py::object callable_unlazy(py::handle module, const Args& a) {
    py::handle self = a["self"];
    py::object loaded = attr(self, "_func");
    if (!loaded.is_none()) return loaded;
    py::object module_name = attr(self, "module_name");
    py::object function_name = attr(self, "function_name");
    py::object func = import_module(module, module_name).attr(function_name);
    set_attr(self, "_func", func);
    // The key is a (module, function) tuple, so it cannot clash with the plain string keys of
    // modules. It must match the key built in `lazy_callable`, or that function would keep handing
    // out the old handle.
    global(module, "CACHE")[py::make_tuple(module_name, function_name)] = func;
    return attr(self, "_func");
}

const Function callable_unlazy_fn{{"unlazy", {self_param}, true}, nullptr, callable_unlazy};

// The first call pays for the import; later ones read `_func` and call it.
py::object callable_call(py::handle, const Args& a) {
    return a.call_with_rest(target_of<callable_unlazy_fn>(a["self"], "_func"));
}

// Module functions

// The table's entry for `key`, made by `make` on the first request.
template <class Make>
py::object shared_entry(py::handle module, py::handle key, Make make) {
    // An entry is either a handle or, once that has been resolved, the real object. If `make`
    // throws, nothing is stored.
    py::dict cache = global(module, "CACHE");
    if (!cache.contains(key)) cache[key] = make();
    return cache[key];
}

py::object lazy_module(py::handle module, const Args& a) {
    return shared_entry(module, a["module_name"],
                        [&] { return global(module, "LazyModule")(a["module_name"]); });
}

py::object lazy_callable(py::handle module, const Args& a) {
    py::tuple key = py::make_tuple(a["module_name"], a["function_name"]);
    return shared_entry(module, key, [&] {
        return global(module, "LazyCallable")(a["module_name"], a["function_name"]);
    });
}

// The result's shape follows the number of names: `lazy_import("numpy")` gives a module handle,
// adding "sqrt" gives one callable, and adding "sqrt" and "exp" gives a list of two in that order.
py::object lazy_import(py::handle module, const Args& a) {
    py::tuple names = a.var_positional();
    if (names.empty()) return global(module, "lazy_module")(a["module_name"]);
    py::object callable = global(module, "lazy_callable");
    if (names.size() == 1) return callable(a["module_name"], names[0]);
    py::list handles;
    for (auto name : names) handles.append(callable(a["module_name"], name));
    return handles;
}

// Objects that are not handles come back unchanged, so callers need not know whether a value,
// perhaps taken from CACHE, has been resolved already.
py::object unlazy(py::handle module, const Args& a) {
    const py::object& obj = a["obj"];
    bool is_handle = is_instance(obj, global(module, "LazyModule")) || is_instance(obj, global(module, "LazyCallable"));
    return is_handle ? call_method(obj, "unlazy") : obj;
}

py::object lazy_setattr(py::handle module, const Args& a) {
    py::list parts = a["module_with_attrs"].attr("split")(".");
    // A string without a dot names no attribute, so the call does nothing.
    if (parts.size() < 2) return py::none();
    // For "pkg.sub.attr" the package is "pkg" and the path is ["sub", "attr"].
    py::object package = parts[0];
    py::list path = parts[py::slice(1, parts.size(), 1)];
    py::dict modules = global(module, "sys").attr("modules");
    // A package that is already imported gets the value at once; waiting would depend on a later
    // `unlazy`.
    if (modules.contains(package)) {
        py::object target = modules[package];
        for (std::size_t i = 0; i + 1 < path.size(); ++i) target = target.attr(path[i]);
        target.attr(path[path.size() - 1]) = a["value"];
        return py::none();
    }
    py::dict pending = global(module, "SETATTR_CACHE");
    if (!pending.contains(package)) pending[package] = py::dict();
    // The path becomes a tuple because a list cannot be a dict key. Setting the same path again
    // replaces the value but keeps its first place in the order.
    pending[package][py::tuple(path)] = a["value"];
    return py::none();
}

const Function module_init_fn{{"__init__", {self_param, arg("module_name", Type::str)}, true},
                              "Lazily imported module.", module_init};
const Function module_getattr_fn{{"__getattr__", {self_param, arg("item")}, true}, nullptr, module_getattr};

const Function callable_init_fn{
    {"__init__", {self_param, arg("module_name", Type::str), arg("function_name", Type::str)}, true},
    "Lazily callable function.", callable_init};
const Function callable_call_fn{{"__call__", {self_param, star("args"), starstar("kwargs")}, true},
                                "Call the lazily imported function.", callable_call};

const Function lazy_import_fn{{"lazy_import", {arg("module_name", Type::str), star("callables")}},
                              "Lazily import a module.", lazy_import};
const Function lazy_module_fn{{"lazy_module", {arg("module_name", Type::str)}}, "Lazily import a module.",
                              lazy_module};
const Function lazy_callable_fn{
    {"lazy_callable", {arg("module_name", Type::str), arg("function_name", Type::str)}},
    "Lazily import a function.", lazy_callable};
const Function unlazy_fn{{"unlazy", {arg("obj")}}, "Get the underlying object of a lazy import.", unlazy};
const Function lazy_setattr_fn{{"lazy_setattr", {arg("module_with_attrs", Type::str), arg("value")}},
                               "Lazily set an attribute on a LazyModule.", lazy_setattr};

// The functions above read these names from the module at call time, so the imported modules and
// both tables have to be attributes of it before any of them runs.
void exec_lazy(py::module_ m) {
    m.attr("importlib") = py::module_::import("importlib");
    m.attr("sys") = py::module_::import("sys");
    m.attr("__all__") = py::list(py::make_tuple("lazy_import", "lazy_setattr", "unlazy"));
    m.attr("CACHE") = py::dict();
    m.attr("SETATTR_CACHE") = py::dict();
    make_class(m, "LazyModule", "A class to lazily import modules.",
               {{"__init__", method<module_init_fn>(m)},
                {"unlazy", method<module_unlazy_fn>(m)},
                {"__getattr__", method<module_getattr_fn>(m)}});
    make_class(m, "LazyCallable", "A class to lazily call a function.",
               {{"__init__", method<callable_init_fn>(m)},
                {"unlazy", method<callable_unlazy_fn>(m)},
                {"__call__", method<callable_call_fn>(m)}});
    add_function<lazy_import_fn>(m);
    // `lazy_module` and `lazy_callable` are not in `__all__`, but `lazy_import` fetches them by
    // name, so they must stay registered.
    add_function<lazy_module_fn>(m);
    add_function<lazy_callable_fn>(m);
    add_function<unlazy_fn>(m);
    add_function<lazy_setattr_fn>(m);
}

}  // namespace

VANTREL_MODULE(lazy, "Lazy module imports.", exec_lazy)
