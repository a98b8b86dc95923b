// vantrel.core.pdk: finds, memoises and activates the project's PDK, keeps a frozen copy of
// the PDK as its package defines it, writes the layer-properties file, and registers the
// project's cells with the PDK and the factory database.
#include "support/lock.hpp"
#include "support/support.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

using namespace vantrel;

// One debug line through the module's logger handle `log`.
void debug(py::handle module, py::handle text) { log(module, "debug", text, "log"); }

// ---- lookup and activation ------------------------------------------------------------------

// The module's lock over the two memo slots, a `threading.RLock`: a first look-up and the base
// PDK's reload run in one thread at a time, so no thread memoises as live a PDK that another is
// freezing. It is taken and released in C, so an interrupt lands before or after it, never inside.
// Its waits are unseen by the import system's deadlock check, so a look-up never waits for it
// while the PDK package's first import is still to come: that import runs first, outside the
// lock, where a thread that meets another's import of the package waits on the import system's
// own module lock, which finds a cycle (a module that calls get_pdk() while the package imports
// it) and raises. Under the lock the package is then in place: the memo, the reload for the base
// PDK, the freeze and the activation.
HeldLock lookup_lock(py::handle module) { return HeldLock(global(module, "_pdk_lock")); }

// Whether get_pdk() has seen both memo slots filled, until clear_caches(): later calls skip the
// import ahead of the lock and read no settings. A slot emptied some other way only costs the
// look-up that import, which it then makes under the lock. Kept in the module object's state, so
// a fresh load of the module starts anew.
bool looked_up(py::handle module) { return held(module, "looked_up") == Py_True; }
void set_looked_up(py::handle module, bool done) { hold(module, "looked_up", done ? Py_True : Py_False); }

// The module that an import ahead of the lock brought in for the first time, until the first step
// under the lock that looks up the live PDK: that look-up takes it as its own import instead of
// executing it again; any later one executes it again. Shared by the threads, since two first
// callers may each have seen it missing; changed with the GIL held.
PyObject* first_import(py::handle module) { return held(module, "first_import"); }
void set_first_import(py::handle module, py::handle imported) {
    hold(module, "first_import", imported ? imported : py::handle(Py_None));
}

// The module that the look-up imports: the layout library's generic PDK module or the PDK package.
struct LookupTarget {
    py::object name;
    bool generic;
};

LookupTarget lookup_target(py::handle module) {
    py::object settings = global(module, "settings");
    py::object pdk_name = settings.attr("get_pdk_name")();
    py::object project_name = settings.attr("get_project_name")();
    py::tuple generic_names = py::make_tuple("generic", "genpdk");
    if (!contains(generic_names, pdk_name.attr("lower")()) || contains(generic_names, project_name.attr("lower")()))
        return {pdk_name, false};
    bool generic_tech = pdk_name.attr("lower")().equal(py::str("generic"));
    return {py::str(generic_tech ? "orbisk.generic_tech" : "orbisk.genpdk"), true};
}

// Whether a ModuleNotFoundError is about the PDK package itself (or a package above it), not
// about a module that the package's own code imports.
bool misses_package(py::handle error, py::handle pdk_name) {
    py::object missing = attr(error, "name");
    if (!PyUnicode_Check(missing.ptr())) return false;
    return equals(pdk_name, missing) || truth(pdk_name.attr("startswith")(missing + py::str(".")));
}

// The look-up's module, imported. The import system's error stays as it is; for a PDK package
// that is not found, its note tells which setting named the package.
py::object import_target(py::handle module, const LookupTarget& target) {
    try {
        return global(module, "importlib").attr("import_module")(target.name);
    } catch (py::error_already_set& error) {
        if (target.generic || !error.matches(PyExc_ModuleNotFoundError) || !misses_package(error.value(), target.name))
            throw;
        py::object file = global(module, "settings").attr("get_project_dir")() / py::str("pyproject.toml");
        py::str note("The PDK package '{}' is named by `[tool.vantrel] pdk.name` in {}: it must be installed, "
                     "or the directory that holds it must be on sys.path.");
        call_method(error.value(), "add_note", note.format(target.name, file));
        throw;
    }
}

// The look-up's module, imported, or else (when it was loaded before) executed again; with
// whether it was executed again.
std::pair<py::object, bool> import_or_reload(py::handle module, const LookupTarget& target) {
    bool loaded = contains(global(module, "sys").attr("modules"), target.name);
    py::object imported = import_target(module, target);
    if (imported.ptr() == first_import(module)) {
        set_first_import(module, nullptr);
        return {imported, false};
    }
    if (!loaded) return {imported, false};
    return {global(module, "importlib").attr("reload")(imported), true};
}

// The import ahead of the lock.
void import_before_lock(py::handle module) {
    LookupTarget target = lookup_target(module);
    bool loaded = contains(global(module, "sys").attr("modules"), target.name);
    try {
        py::object imported = import_target(module, target);
        if (!loaded) set_first_import(module, imported);
    } catch (py::error_already_set& error) {
        // Waiting for another thread's import of the package, which waits for one of ours.
        if (!loaded || !error.matches(py::module_::import("importlib._bootstrap").attr("_DeadlockError"))) throw;
        raise_from(py::handle(PyExc_RuntimeError)(
                       "The PDK look-up in another thread waits for a module that this thread is importing: "
                       "waiting for it would never end."),
                   error.value());
    }
}

py::object get_pdk(py::handle module, const Args&) {
    if (!looked_up(module)) import_before_lock(module);
    py::object pdk;
    {
        // A second first caller waits here, then takes the two memo hits.
        HeldLock held = lookup_lock(module);
        call_global(module, "get_base_pdk");
        pdk = call_global(module, "_get_pdk");
        set_first_import(module, nullptr);
        call_method(pdk, "activate");
        set_looked_up(module, true);
    }
    debug(module, steal(PyUnicode_FromFormat("Activated PDK: %S", attr(pdk, "name").ptr())));
    return pdk;
}

py::object lookup_generic(py::handle module, const LookupTarget& target) {
    py::object generic = import_or_reload(module, target).first;
    return generic.attr("get_generic_pdk").attr("__wrapped__")();
}

py::object lookup_package(py::handle module, const LookupTarget& target) {
    const py::object& pdk_name = target.name;
    auto [package, reloaded] = import_or_reload(module, target);
    py::object submodule;
    if (reloaded) {
        // Read the table again: the package's own code may have loaded or dropped `.pdk`.
        py::object modules = global(module, "sys").attr("modules");
        py::object sub_name = py::str("{}.pdk").format(pdk_name);
        if (contains(modules, sub_name)) submodule = global(module, "importlib").attr("reload")(modules[sub_name]);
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
    LookupTarget target = lookup_target(module);
    return target.generic ? lookup_generic(module, target) : lookup_package(module, target);
}

py::object clear_caches(py::handle module, const Args&) {
    HeldLock held = lookup_lock(module);
    global(module, "_get_pdk").attr("cache_clear")();
    global(module, "get_base_pdk").attr("cache_clear")();
    set_looked_up(module, false);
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

// Gives `pdk` the class FrozenPdk, one level deep: the containers are replaced, what they hold
// is shared.
void freeze(py::handle module, py::handle pdk) {
    py::object fields = pdk.attr("__dict__");
    py::dict frozen;
    for (auto item : fields.attr("items")()) {
        auto [name, value] = unpack_pair(item);
        if (PyDict_Check(value.ptr())) {
            value = global(module, "frozendict")(value);
        } else if (PyList_Check(value.ptr())) {
            PyObject* items = PySequence_Tuple(value.ptr());
            throw_if_error(!items);
            value = py::reinterpret_steal<py::object>(items);
        }
        frozen[name] = value;
    }
    fields.attr("update")(frozen);
    pdk.attr("__class__") = global(module, "FrozenPdk");
}

py::object get_base_pdk(py::handle module, const Args&) {
    import_before_lock(module);
    py::object base;
    {
        HeldLock held = lookup_lock(module);
        py::object live = call_global(module, "_get_pdk");
        set_first_import(module, nullptr);
        if (truth(global(module, "settings").attr("is_a_pdk")())) return live;

        base = global(module, "_get_pdk").attr("__wrapped__")();
        // The live PDK itself must never be frozen.
        if (base.is(live)) base = global(module, "copy")(live);
        freeze(module, base);
        live.attr("activate")();
    }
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

    make_dirs(path.attr("parent"));
    // What a failed write left would be handed out as good by every later call.
    try {
        layer_views.attr("to_lyp")(py::arg("filepath") = path);
    } catch (py::error_already_set&) {
        rethrow_after([&] { suppress(PyExc_OSError, [&] { path.attr("unlink")(py::arg("missing_ok") = true); }); },
                      false);
    }
    return path;
}

// ---- cell registration ----------------------------------------------------------------------

// The absolute sources met during one registration, by source text, shared by its steps; set
// only while `register_cells` runs in this thread.
thread_local py::dict* registration_sources = nullptr;

// `record.absolute_source()` once per distinct source text within one step (or one registration):
// the records of one file share it, and resolving a path costs file-system calls.
// bench_registration "register_cells(), whole project of 500 cells": 1.48x of plain importlib with it, 3.12x without it, the stat probe and realpath.
class AbsoluteSources {
public:
    AbsoluteSources() : known_(registration_sources ? *registration_sources : own_) {}

    py::object operator()(py::handle record) {
        return remembered(known_, record.attr("source"), [&] { return record.attr("absolute_source")(); });
    }

private:
    py::dict own_;
    py::dict& known_;
};

// The sources shared by the steps of one registration.
class RegistrationScope {
public:
    RegistrationScope() : previous_(registration_sources) { registration_sources = &sources_; }
    ~RegistrationScope() { registration_sources = previous_; }
    RegistrationScope(const RegistrationScope&) = delete;
    RegistrationScope& operator=(const RegistrationScope&) = delete;

private:
    py::dict sources_;
    py::dict* previous_;
};

py::object call_private(py::handle module, const char* name, py::handle first, py::handle second) {
    return global(module, name)(first, second);
}

// The files of this registration (all the project's, or those of `paths`) whose raw analysis
// holds errors: the analyser gave them no functions, so their cells leave the register without
// ever failing an import. Each is named once, with its first error; files the project ignores
// are left out, as registration leaves them out.
void warn_unanalysed_files(py::handle module, py::handle cg, const py::list& paths) {
    py::object graph_data = cg.attr("get_graph_data")();
    py::object modules = mapping_get(graph_data, "modules");
    if (modules.is_none()) return;
    py::object settings = global(module, "settings");
    py::object path_class = global(module, "Path");
    py::object get_errors = cg.attr("_get_errors");
    // Asked for at the first file with errors: nearly every run has none.
    py::object project_path, ignored;
    py::set given, named;
    for_each_item(modules, [&](const py::object& name, const py::object& record) {
        py::object errors = get_errors(graph_data, name);
        if (errors.is_none() || !truth(errors)) return;
        py::object source = mapping_get(record, "path");
        if (source.is_none()) return;
        if (!project_path) {
            project_path = settings.attr("get_project_dir")() / settings.attr("get_project_name")();
            ignored = settings.attr("ignored_paths")();
            for (py::handle item : paths) given.add(resolve_path(path_class, item));
        }
        py::object path = resolve_path(path_class, source);
        if (contains(named, path) || !text_within(path, project_path) || contains(ignored, path)) return;
        if (truth(paths) && !contains(given, path)) return;
        named.add(path);
        py::str text("Could not analyse {}; its cells are not registered: {}");
        log(module, "warning", text.format(path, errors[py::int_(0)]), "log");
    });
}

py::object register_cells(py::handle module, const Args& a) {
    py::list paths = items_of(a["paths"]);
    bool reload = truth(a["reload"]);
    RegistrationScope scope;

    py::object pdk = call_global(module, "get_pdk");
    py::object base_pdk = call_global(module, "get_base_pdk");
    py::object cg = global(module, "cg");
    py::object graph = cg.attr("create_depgraph")();
    warn_unanalysed_files(module, cg, paths);
    py::object static_records = cg.attr("get_static_records")(graph, py::arg("paths") = paths);
    if (!truth(global(module, "settings").attr("is_a_pdk")()))
        static_records = call_private(module, "_filter_records_for_non_pdk_project", static_records, base_pdk);

    py::tuple imported = global(module, "_import_modules")(static_records, paths, py::arg("reload") = reload);
    py::object modules = imported[0], errors = imported[1];
    py::tuple handled = call_private(module, "_handle_import_errors", static_records, errors);
    py::object error_cells = handled[0], error_records = handled[1];
    static_records.attr("update")(error_records);

    py::object found = call_private(module, "_find_cells", static_records, modules);
    found.attr("update")(error_cells);
    py::dict new_cells;
    for (py::handle name : found) {
        if (contains(static_records, name)) new_cells[name] = found[name];
    }
    py::object cells = pdk.attr("cells");
    cells.attr("update")(new_cells);

    py::object db = global(module, "db");
    py::object present_records;
    if (truth(paths)) {
        present_records = truth(static_records) ? db.attr("get_factories_by_name")(*py::tuple(py::list(static_records)))
                                                : py::object(py::dict());
        py::object source_names_map = db.attr("get_factories_by_source")(*paths);
        py::list extra_names;
        for (py::handle names : source_names_map.attr("values")()) {
            for (py::handle name : names)
                if (!contains(present_records, name)) extra_names.append(name);
        }
        if (truth(extra_names)) present_records.attr("update")(db.attr("get_factories_by_name")(*extra_names));
    } else {
        present_records = db.attr("get_all_factories")();
    }

    py::tuple updates = global(module, "_get_database_updates")(static_records, present_records, paths);
    py::object add = updates[0], remove = updates[1];
    db.attr("update_factories")(py::arg("add") = add, py::arg("remove") = remove);
    for (py::handle name : remove) {
        if (contains(cells, name)) throw_if_error(PyObject_DelItem(cells.ptr(), name.ptr()) < 0);
    }
    py::list added;
    for (py::handle record : add) added.append(record.attr("name"));
    if (reload) global(module, "register_models")(graph, py::arg("reload") = true);
    global(module, "_clean_containers_also_in_cells")(pdk);
    return py::make_tuple(added, remove);
}

// Files with fewer path components first, then shorter path texts, then by text.
py::object sort_paths(py::handle module, const Args& a) {
    py::object path_class = global(module, "Path");
    py::list sorted;
    // Paths this registration has just resolved (its records' sources) are taken as they are.
    std::unordered_set<PyObject*> known;
    if (registration_sources)
        for (auto item : *registration_sources) known.insert(item.second.ptr());
    for (py::handle item : a["paths"]) {
        bool fresh = known.count(item.ptr()) && is_instance(item, path_class);
        sorted.append(fresh ? py::reinterpret_borrow<py::object>(item) : resolve_path(path_class, item));
    }
    sort_by_key(sorted, [](py::handle p) {
        py::str text(p);
        return py::make_tuple(py::len(p.attr("parts")), py::len(text), text);
    });
    return sorted;
}

// An error cell raises the one exception object it was made with, at every call.
py::object error_cell_call(py::handle, const Args& a) {
    py::object error = a["self"].attr("_error");
    if (!PyExceptionInstance_Check(error.ptr())) raise(PyExc_TypeError, "exceptions must derive from BaseException");
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

const Function error_cell_call_fn{{"__call__", {arg("self"), star("args"), starstar("kwargs")}, true}, nullptr,
                                  error_cell_call};

py::object error_cell(py::handle module, const Args& a) {
    py::object error = a["error"];
    if (PyUnicode_Check(error.ptr())) error = py::handle(PyExc_RuntimeError)(error);
    py::object inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::list parameters;
    parameters.append(parameter("args", parameter.attr("VAR_POSITIONAL"), py::arg("annotation") = "Any"));
    parameters.append(parameter("kwargs", parameter.attr("VAR_KEYWORD"), py::arg("annotation") = "Any"));
    py::object signature = inspect.attr("Signature")(parameters, py::arg("return_annotation") = "obx.Component");
    py::object cls = build_class(module, "ErrorCell", "A cell whose module failed to load; it raises that error.",
                                 {{"__slots__", py::make_tuple("__dict__", "__weakref__", "_error")},
                                  {"__call__", method<error_cell_call_fn>(module)},
                                  {"__signature__", signature}});
    py::object cell = cls();
    cell.attr("_error") = error;
    cell.attr("__name__") = a["funcname"];
    cell.attr("__qualname__") = a["funcname"];
    cell.attr("__module__") = a["modname"];
    py::dict annotations;
    annotations["args"] = "Any";
    annotations["kwargs"] = "Any";
    annotations["return"] = "obx.Component";
    cell.attr("__annotations__") = annotations;
    return cell;
}

py::object import_modules(py::handle module, const Args& a) {
    py::dict static_records = a["static_records"];
    const py::object& paths = a["paths"];
    py::dict unique;  // insertion-ordered set of the records' files
    AbsoluteSources absolute;
    for_each_item(static_records, [&](const py::object&, const py::object& record) { unique[absolute(record)] = py::none(); });
    py::list files;
    bool select = truth(paths);
    for (auto item : unique)
        if (!select || contains(paths, item.first)) files.append(item.first);

    // With no files an empty list would scan the whole cell package; an iterator that yields
    // nothing imports nothing and still has the scan check the cell package directory.
    py::object to_scan = files.empty() ? py::iter(py::tuple()) : global(module, "_sort_paths")(files);
    py::tuple scanned = global(module, "imports")
                            .attr("import_modules")(py::arg("paths") = to_scan, py::arg("reload") = a["reload"],
                                                    py::arg("from_project") = false);
    py::dict modules, failures;
    py::dict imported = scanned[0], failed = scanned[1];
    for (py::handle file : files) {
        if (imported.contains(file)) modules[file] = imported[file];
        if (failed.contains(file)) failures[file] = failed[file];
    }
    return py::make_tuple(modules, failures);
}

py::object handle_import_errors(py::handle module, const Args& a) {
    py::dict static_records = a["static_records"];
    py::dict errors = a["errors"];
    py::dict error_cells, error_records;
    py::dict by_path;
    AbsoluteSources absolute;
    // Only failures need the records grouped by file.
    if (!errors.empty()) {
        for_each_item(static_records, [&](const py::object&, const py::object& record) {
            py::object path = absolute(record);
            if (!by_path.contains(path)) by_path[path] = py::list();
            by_path[path].cast<py::list>().append(record);
        });
    }
    py::object make_cell = global(module, "_error_cell");
    py::object imports = global(module, "imports");
    for (auto item : errors) {
        py::handle path = item.first;
        auto [modname, error] = unpack_pair(item.second);
        py::str message(error);
        log(module, "warning", py::str(path.attr("name")) + py::str(": ") + message, "log");

        py::dict names;  // insertion-ordered set
        try_except([&] { for (py::handle name : imports.attr("get_cells_from_regex")(path)) names[name] = py::none(); },
                   [&](py::handle) { names.clear(); });
        if (by_path.contains(path))
            for (py::handle record : by_path[path]) names[record.attr("name")] = py::none();

        for (auto entry : names) {
            py::handle name = entry.first;
            // A decorator line whose def follows later gives no name: nothing to stand in for.
            if (!truth(name)) continue;
            error_cells[name] = make_cell(name, modname, error);
            py::object record;
            if (!static_records.contains(name)) {
                record = global(module, "m").attr("FactoryRecord")(
                    py::arg("name") = name, py::arg("source") = py::str(path), py::arg("status") = "ERROR",
                    py::arg("message") = message);
            } else {
                record = global(module, "deepcopy")(static_records[name]);
                record.attr("status") = "ERROR";
                record.attr("message") = message;
            }
            error_records[name] = record;
        }
    }
    return py::make_tuple(error_cells, error_records);
}

py::object find_cells(py::handle module, const Args& a) {
    py::dict static_records = a["static_records"];
    py::dict modules = a["modules"];
    py::dict new_cells;
    py::str unknown("UNKNOWN"), failed("ERROR");
    auto fail = [&](py::handle name, py::handle record, py::handle path, py::str message, PyObject* kind) {
        record.attr("status") = failed;
        record.attr("message") = message;
        log(module, "warning", message, "log");
        new_cells[name] = global(module, "_error_cell")(name, path.attr("name"), py::handle(kind)(message));
    };
    AbsoluteSources absolute;
    Py_ssize_t size = PyDict_GET_SIZE(static_records.ptr());
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(static_records.ptr(), &position, &key, &value)) {
        py::object name = py::reinterpret_borrow<py::object>(key);
        py::object record = py::reinterpret_borrow<py::object>(value);
        if (PyDict_GET_SIZE(static_records.ptr()) != size)
            raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        if (!equals(record.attr("status"), unknown)) continue;
        py::object path = absolute(record);
        py::object mod = mapping_get(modules, path);
        if (mod.is_none()) {
            py::list one;
            one.append(path);
            py::tuple scanned = global(module, "imports").attr("import_modules")(
                py::arg("paths") = one, py::arg("reload") = false, py::arg("from_project") = false);
            py::object imported = scanned[0];
            modules.attr("update")(imported);
            mod = mapping_get(imported, path);
            if (mod.is_none()) {
                fail(name, record, path,
                     py::str("Module for cell '{}' with path {} not found.").format(record.attr("name"), path),
                     PyExc_ModuleNotFoundError);
                continue;
            }
        }
        py::object cell = optional_attr(mod, name);
        if (!cell || cell.is_none()) {
            fail(name, record, path, py::str("Cell '{}' not found in '{}'.").format(record.attr("name"), path),
                 PyExc_ImportError);
            continue;
        }
        new_cells[name] = cell;
    }
    if (PyDict_GET_SIZE(static_records.ptr()) != size)
        raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    return new_cells;
}

py::str sorted_names_text(py::list names) {
    throw_if_error(PyList_Sort(names.ptr()) < 0);
    return py::repr(names);
}

py::object get_database_updates(py::handle module, const Args& a) {
    py::dict static_records = a["static_records"];
    py::dict present_records = a["present_records"];
    const py::object& paths = a["paths"];
    py::str failed("ERROR");

    py::list new_names, add;
    for_each_item(static_records, [&](const py::object& name, const py::object& record) {
        if (!present_records.contains(name)) {
            new_names.append(name);
            add.append(record);
        }
    });
    log(module, "info", py::str("new factories: ") + sorted_names_text(new_names), "log");

    py::list updated_names;
    bool paths_given = truth(paths);
    AbsoluteSources absolute;
    for_each_item(static_records, [&](const py::object& name, const py::object& s) {
        if (!present_records.contains(name)) return;
        py::object p = present_records[name];
        bool updated = false;
        if (differs(s.attr("source"), p.attr("source")) || (paths_given && contains(paths, absolute(s)))) {
            updated = true;
        } else {
            // A failure found by this registration is newer than what the database holds.
            if (!equals(s.attr("status"), failed)) {
                s.attr("status") = p.attr("status");
                s.attr("message") = p.attr("message");
            }
            updated = differs(s, p);
        }
        if (updated) {
            updated_names.append(s.attr("name"));
            add.append(s);
        }
    });
    log(module, "info", py::str("updated factories: ") + sorted_names_text(updated_names), "log");

    py::list remove;
    for_each_item(present_records, [&](const py::object& name, const py::object&) {
        if (!static_records.contains(name)) remove.append(name);
    });
    log(module, "info", py::str("removed factories: ") + sorted_names_text(remove), "log");

    sort_by_key(add, [](py::handle record) { return record.attr("name"); });
    return py::make_tuple(add, remove);
}

py::object filter_records_for_non_pdk_project(py::handle module, const Args& a) {
    py::dict static_records = a["static_records"];
    py::object settings = global(module, "settings");
    py::object project_dir = settings.attr("get_project_dir")();
    py::object project_path = project_dir / settings.attr("get_project_name")();
    // `path.relative_to(project_path)` succeeds exactly when the path is the package directory or
    // lies below it, component by component; compared as texts, which is the same for these paths.
    py::str package(project_path);
    py::object pure_path = global(module, "Path");
    auto is_project_source = [&](py::handle path) {
        if (!is_instance(path, pure_path)) {
            try {
                path.attr("relative_to")(project_path);
                return true;
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ValueError)) throw;
                return false;
            }
        }
        return text_within(path, package);
    };
    AbsoluteSources absolute;
    py::object base_cells = a["base_pdk"].attr("cells");
    py::dict filtered;
    // The records of one file share its path object: each path is judged once.
    std::unordered_map<PyObject*, bool> judged;
    std::vector<py::object> held;  // keeps the judged paths alive, so their addresses stay theirs
    auto is_project_path = [&](py::object path) {
        if (!is_instance(path, pure_path)) return is_project_source(path);
        auto found = judged.find(path.ptr());
        if (found != judged.end()) return found->second;
        bool inside = is_project_source(path);
        judged.emplace(path.ptr(), inside);
        held.push_back(std::move(path));
        return inside;
    };
    for_each_item(static_records, [&](const py::object& name, const py::object& record) {
        bool is_project_cell = is_project_path(absolute(record));
        bool is_base_pdk_cell = contains(base_cells, name);
        if (is_project_cell || is_base_pdk_cell) {
            filtered[name] = record;
            return;
        }
        for (py::handle alternative : record.attr("absolute_ignored_sources_list")()) {
            if (!is_project_source(alternative)) continue;
            py::str new_source(alternative.attr("relative_to")(project_dir, py::arg("walk_up") = true));
            py::list remaining;
            for (py::handle text : record.attr("ignored_sources_list")())
                if (!equals(text, new_source)) remaining.append(text);
            py::dict update;
            update["source"] = new_source;
            update["ignored_sources"] = global(module, "json").attr("dumps")(remaining);
            update["pdk_type"] = "pdk";
            filtered[name] = record.attr("model_copy")(py::arg("update") = update);
            break;
        }
    });
    return filtered;
}

py::object module_name_of(py::handle obj) {
    py::object name = optional_attr(obj, "__module__");
    return name ? name : py::str("");
}

py::object clean_containers_also_in_cells(py::handle module, const Args& a) {
    py::object pdk = a["pdk"];
    py::str prefix = py::str(global(module, "settings").attr("get_project_name")()) + py::str(".");
    py::object cells = pdk.attr("cells"), containers = pdk.attr("containers");
    auto drop = [](py::handle map, py::handle name) { throw_if_error(PyObject_DelItem(map.ptr(), name.ptr()) < 0); };
    py::list names(containers);
    for (py::handle name : names) {
        if (!contains(cells, name)) continue;
        py::object container = containers[name], cell = cells[name];
        py::object container_module = module_name_of(container), cell_module = module_name_of(cell);
        auto empty = [](py::handle text) { return text.is_none() || !truth(text); };
        auto project_owned = [&](py::handle text) { return truth(text.attr("startswith")(prefix)); };
        if (container.is(cell)) drop(cells, name);
        else if (empty(container_module)) drop(containers, name);
        else if (empty(cell_module)) drop(cells, name);
        else if (project_owned(container_module)) drop(cells, name);
        else if (project_owned(cell_module)) drop(containers, name);
        else drop(containers, name);
    }
    return py::none();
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

const Function register_cells_fn{
    {"register_cells",
     {arg("paths").keyword_only().optional(defaults::empty_tuple),
      arg("reload", Type::bool_).keyword_only().optional(defaults::yes)}},
    "Register PDK cells.\n"
    "\n"
    "Args:\n"
    "    paths: Files whose cells are registered again; empty for the whole project.\n"
    "    reload: Reload modules that are already imported, and register the models.\n"
    "\n"
    "Returns:\n"
    "    The names of the factories written to the database and of those removed, each sorted.",
    register_cells};
const Function sort_paths_fn{{"_sort_paths", {arg("paths")}}, nullptr, sort_paths};
const Function error_cell_fn{{"_error_cell", {arg("funcname", Type::str), arg("modname", Type::str), arg("error")}},
                             nullptr, error_cell};
const Function import_modules_fn{{"_import_modules",
                                  {arg("static_records", Type::dict), arg("paths", Type::list),
                                   arg("reload", Type::bool_).keyword_only().optional(defaults::yes)}},
                                 nullptr, import_modules};
const Function handle_import_errors_fn{
    {"_handle_import_errors", {arg("static_records", Type::dict), arg("errors", Type::dict)}}, nullptr,
    handle_import_errors};
const Function find_cells_fn{{"_find_cells", {arg("static_records", Type::dict), arg("modules", Type::dict)}},
                             nullptr, find_cells};
const Function get_database_updates_fn{
    {"_get_database_updates",
     {arg("static_records", Type::dict), arg("present_records", Type::dict), arg("paths", Type::list)}},
    nullptr, get_database_updates};
const Function filter_records_fn{
    {"_filter_records_for_non_pdk_project", {arg("static_records", Type::dict), arg("base_pdk")}}, nullptr,
    filter_records_for_non_pdk_project};
const Function clean_containers_fn{{"_clean_containers_also_in_cells", {arg("pdk")}}, nullptr,
                                   clean_containers_also_in_cells};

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
    add_function<register_cells_fn>(m);
    add_function<activate_pdk_by_name_fn>(m);
    // The first use of `obx`: loading this module imports the layout library.
    make_class(m, "FrozenPdk", "A frozen PDK that prevents modification of its attributes.",
               {{"__setattr__", method<frozen_setattr_fn>(m)}, {"__delattr__", method<frozen_delattr_fn>(m)}},
               py::make_tuple(global(m, "obx").attr("Pdk")));
    add_cached<lookup_pdk_fn>(m);
    add_function<sort_paths_fn>(m);
    add_function<error_cell_fn>(m);
    add_function<import_modules_fn>(m);
    add_function<handle_import_errors_fn>(m);
    add_function<find_cells_fn>(m);
    add_function<get_database_updates_fn>(m);
    add_function<filter_records_fn>(m);
    add_function<clean_containers_fn>(m);
    add_lock(m, "_pdk_lock", py::module_::import("threading").attr("RLock"));
}

}  // namespace

VANTREL_MODULE(pdk, "PDK Utilties.", exec_pdk)
