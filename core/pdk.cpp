// vantrel.core.pdk: finds, memoises and activates the project's PDK, keeps a frozen copy of
// the PDK as its package defines it, and writes the layer-properties file.
#include "support/support.hpp"

#include <string>

namespace {

using namespace vantrel;

// One debug line through the module's logger handle `log`.
void debug(py::handle module, py::handle text) { log(module, "debug", text, "log"); }

py::object call_global(py::handle module, const char* name) { return global(module, name)(); }

// ---- lookup and activation ------------------------------------------------------------------

py::object get_pdk(py::handle module, const Args&) {
    call_global(module, "get_base_pdk");
    py::object pdk = call_global(module, "_get_pdk");
    pdk.attr("activate")();
    debug(module, py::str("Activated PDK: ") + py::str(pdk.attr("name")));
    return pdk;
}

py::object lookup_generic(py::handle module, py::handle pdk_name) {
    const char* module_name =
        pdk_name.attr("lower")().equal(py::str("generic")) ? "orbisk.generic_tech" : "orbisk.genpdk";
    py::object importlib = global(module, "importlib");
    py::str name(module_name);
    bool loaded = contains(global(module, "sys").attr("modules"), name);
    py::object generic = importlib.attr("import_module")(name);
    if (loaded) generic = importlib.attr("reload")(generic);
    return generic.attr("get_generic_pdk").attr("__wrapped__")();
}

py::object lookup_package(py::handle module, py::handle pdk_name) {
    py::object importlib = global(module, "importlib");
    bool loaded = contains(global(module, "sys").attr("modules"), pdk_name);
    py::object package = importlib.attr("import_module")(pdk_name);
    py::object submodule;
    if (loaded) {
        package = importlib.attr("reload")(package);
        // Read the table again: the package's own code may have loaded or dropped `.pdk`.
        py::object modules = global(module, "sys").attr("modules");
        py::object sub_name = py::str("{}.pdk").format(pdk_name);
        if (contains(modules, sub_name)) submodule = importlib.attr("reload")(modules[sub_name]);
    }
    if (submodule) {
        if (py::object pdk = optional_attr(submodule, "PDK")) return pdk;
    }
    py::object pdk = optional_attr(package, "PDK");
    if (!pdk) {
        raise_text(PyExc_ImportError,
                   py::str("Module '{}' does not expose a PDK in its __init__.py.").format(py::str(pdk_name)));
    }
    return pdk;
}

py::object lookup_pdk(py::handle module, const Args&) {
    py::object settings = global(module, "settings");
    py::object pdk_name = settings.attr("get_pdk_name")();
    py::object project_name = settings.attr("get_project_name")();
    py::tuple generic_names = py::make_tuple("generic", "genpdk");
    if (contains(generic_names, pdk_name.attr("lower")()) && !contains(generic_names, project_name.attr("lower")()))
        return lookup_generic(module, pdk_name);
    return lookup_package(module, pdk_name);
}

py::object clear_caches(py::handle module, const Args&) {
    global(module, "_get_pdk").attr("cache_clear")();
    global(module, "get_base_pdk").attr("cache_clear")();
    return py::none();
}

py::object activate_pdk_by_name(py::handle module, const Args& a) {
    const py::object& name = a["name"];
    py::object configured = global(module, "settings").attr("get_pdk_name")();
    py::str extra("");
    if (!configured.equal(name)) {
        extra = py::str("The given 'name' argument '{}' will be ignored. Using '{}' instead (as configured in "
                        "'pyproject.toml').")
                    .format(name, configured);
    }
    // Level 1 from C is the caller's line, as stacklevel 2 is from Python.
    warn(PyExc_DeprecationWarning, py::str("activate_pdk_by_name is deprecated, use get_pdk() instead. ") + extra);
    return call_global(module, "get_pdk");
}

// ---- frozen base PDK ------------------------------------------------------------------------

py::object get_base_pdk(py::handle module, const Args&) {
    py::object live = call_global(module, "_get_pdk");
    if (truth(global(module, "settings").attr("is_a_pdk")())) return live;

    py::object base = global(module, "_get_pdk").attr("__wrapped__")();
    // The live PDK itself must never be frozen.
    if (base.is(live)) base = global(module, "copy")(live);

    // One level deep: the containers are replaced, what they hold is shared.
    py::object fields = base.attr("__dict__");
    py::dict frozen;
    for (auto item : fields.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object value = pair[1];
        if (PyDict_Check(value.ptr())) {
            value = global(module, "frozendict")(value);
        } else if (PyList_Check(value.ptr())) {
            PyObject* items = PySequence_Tuple(value.ptr());
            throw_if_error(!items);
            value = py::reinterpret_steal<py::object>(items);
        }
        frozen[pair[0]] = value;
    }
    fields.attr("update")(frozen);
    base.attr("__class__") = global(module, "FrozenPdk");

    live.attr("activate")();
    debug(module, py::str("Froze base PDK: ") + py::str(base.attr("name")));
    return base;
}

[[noreturn]] void refuse_change() { raise(PyExc_AttributeError, "Frozen PDK cannot be modified."); }

py::object frozen_setattr(py::handle, const Args&) { refuse_change(); }
py::object frozen_delattr(py::handle, const Args&) { refuse_change(); }

// ---- layer-properties file ------------------------------------------------------------------

py::object get_layer_properties(py::handle module, const Args& a) {
    py::object settings = global(module, "settings");
    py::object build_dir = settings.attr("get_build_dir")();
    py::str pdk_name(settings.attr("get_pdk_name")());
    check_file_name(pdk_name, "PDK name");
    py::object path = build_dir / py::str("lyp") / (pdk_name + py::str(".lyp"));

    if (!truth(a["regen"]) && truth(path.attr("is_file")())) return path;

    py::object layer_views = call_global(module, "get_pdk").attr("layer_views");
    if (layer_views.is_none()) return path;

    py::object path_class = global(module, "Path");
    py::tuple path_kinds = py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)), path_class);
    if (is_instance(layer_views, path_kinds)) return path_class(layer_views).attr("resolve")();

    path.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    layer_views.attr("to_lyp")(py::arg("filepath") = path);
    return path;
}

// ---- definitions ----------------------------------------------------------------------------

const Function get_pdk_fn{{"get_pdk", {}},
                          "Import a PDK by name.\n"
                          "\n"
                          "Raises:\n"
                          "    ImportError: If the PDK cannot be found.",
                          get_pdk};
const Function clear_caches_fn{{"clear_caches", {}}, "Clear cached PDK objects so they are reloaded on next access.",
                               clear_caches};
const Function get_layer_properties_fn{
    {"get_layer_properties", {arg("regen", Type::bool_).keyword_only().optional(defaults::no)}},
    "Get the LYP layer properties file for the active PDK, generating if needed.\n"
    "\n"
    "Returns:\n"
    "    Path to the LYP file.",
    get_layer_properties};
const Function get_base_pdk_fn{{"get_base_pdk", {}}, "Get the base PDK, which is the generic PDK.", get_base_pdk};
const Function activate_pdk_by_name_fn{{"activate_pdk_by_name", {arg("name", Type::str)}},
                                       "Activate a PDK by name (deprecated).\n"
                                       "\n"
                                       "Args:\n"
                                       "    name: Name of the PDK to activate. (deprecated, will be ignored)",
                                       activate_pdk_by_name};
const Function frozen_setattr_fn{{"__setattr__", {arg("self"), arg("name", Type::str), arg("value")}, true}, nullptr,
                                 frozen_setattr};
const Function frozen_delattr_fn{{"__delattr__", {arg("self"), arg("name", Type::str)}, true}, nullptr,
                                 frozen_delattr};
const Function lookup_pdk_fn{{"_get_pdk", {}}, nullptr, lookup_pdk};

void exec_pdk(py::module_ m) {
    for (const char* name : {"importlib", "json", "sys", "warnings"}) m.attr(name) = py::module_::import(name);
    bind_from(m, "collections", {"defaultdict"});
    bind_from(m, "collections.abc", {"Callable", "Iterable"});
    bind_from(m, "copy", {"copy", "deepcopy"});
    bind_from(m, "functools", {"cache"});
    bind_from(m, "pathlib", {"Path"});
    bind_from(m, "types", {"ModuleType"});
    bind_from(m, "typing", {"TYPE_CHECKING", "Any", "cast"});
    bind_from(m, "vantrel.core.lazy", {"lazy_import"});

    static const char* const handles[][3] = {
        {"m", "vantrel.models", nullptr},
        {"cg", "vantrel.core.depgraph", nullptr},
        {"obx", "orbisk", nullptr},
        {"log", "vantrel.logger", "get_logger"},
        {"settings", "vantrel.settings", nullptr},
        {"frozendict", "frozendict", "frozendict"},
        {"imports", "vantrel.core.imports", nullptr},
        {"db", "vantrel.core.database", nullptr},
        {"register_models", "vantrel.core.models", "register_models"},
    };
    py::object lazy_import = global(m, "lazy_import");
    for (const auto& [name, source, attribute] : handles)
        m.attr(name) = attribute ? lazy_import(source, attribute) : lazy_import(source);

    add_function<get_pdk_fn>(m);
    add_function<clear_caches_fn>(m);
    add_function<get_layer_properties_fn>(m);
    add_cached<get_base_pdk_fn>(m);
    add_function<activate_pdk_by_name_fn>(m);
    // The first use of `obx`: loading this module imports the layout library.
    make_class(m, "FrozenPdk", "A frozen PDK that prevents modification of its attributes.",
               {{"__setattr__", method<frozen_setattr_fn>(m)}, {"__delattr__", method<frozen_delattr_fn>(m)}},
               py::make_tuple(global(m, "obx").attr("Pdk")));
    add_cached<lookup_pdk_fn>(m);
}

}  // namespace

VANTREL_MODULE(pdk, "PDK Utilties.", exec_pdk)
