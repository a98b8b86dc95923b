// vantrel.core.build: builds components by name into GDS files (and schematics' schema files),
// keeps each factory's status in the factory database, reports failures and tells the IDE.
#include "support/files.hpp"
#include "support/support.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace vantrel;

// Works through a list of cell names one at a time and turns each failure into data instead of
// ending the run. build_by_names marks the names busy, calls _build_by_name for each and gathers
// the results: an ERROR record for a failed cell whose factory is known, otherwise None. Inside
// _build_by_name two checks come before three steps (make the component, save it, write a schema),
// and the first failure ends that cell. Failures go through _handle_build_error, and their records
// reach the database together after the loop. The cancel event is shared by the module:
// cancel_build sets it and the loop reads it between cells.
const char* const separator = "==================================================";

// Asks for the PDK again at every use and keeps no copy, so two calls within one build can see
// different PDKs if the active one changes in between.
py::object active_pdk(py::handle module) { return call_method(global(module, "pdk"), "get_pdk"); }

// `pdk.get_pdk().cells.get(name)`.
py::object cell_function(py::handle module, py::handle name) {
    // Callers must be ready for None here: build_by_name skips the default-argument check for it
    // and leaves get_component to deal with the name.
    return call_method(attr(active_pdk(module), "cells"), "get", name);
}

void send(py::handle module, py::handle message) { call_method(global(module, "comms"), "send_message", message); }

void send_reload_factories(py::handle module) { send(module, call_method(global(module, "m"), "ReloadFactoriesMessage")); }

// `db.set_factories_status_by_names(*names, status=status)`.
void set_status(py::handle module, std::initializer_list<py::handle> names, const char* status) {
    call_kw(attr(global(module, "db"), "set_factories_status_by_names"), names, {{"status", interned(status)}});
}

py::object type_name_of(py::handle obj) { return py::type::handle_of(obj).attr("__name__"); }

// Tests the real type, subclasses included. KeyboardInterrupt and SystemExit derive from
// BaseException only, so they do not pass.
bool is_exception(py::handle obj) { return PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_Exception)); }

// The signatures below declare `exception` without a type, so the functions that take one must
// call this themselves before they use it.
void require_exception(const char* param, py::handle value) {
    if (!is_exception(value)) raise_incorrect_type(param, "Exception", value);
}

// `getattr(obj, "__module__", "")`.
py::object module_name_of(py::handle obj) {
    py::object value = optional_attr(obj, "__module__");
    return value ? value : py::str("");
}

// The end of the module's name alone decides: a function from `demo.ring_picyml` is a schematic,
// one from `demo.ring` is not. The file on disk is looked at later, by the callers.
bool is_schematic_function(py::handle cell_func) {
    return truth(call_method(module_name_of(cell_func), "endswith", interned("_picyml")));
}

// `directory / part`.
py::object joined(py::handle directory, py::handle part) { return steal(PyNumber_TrueDivide(directory.ptr(), part.ptr())); }

// `f"{name}{suffix}"`.
py::object with_suffix(py::handle name, const char* suffix) {
    return steal(PyUnicode_FromFormat("%S%s", name.ptr(), suffix));
}

// The name becomes part of a file path. Joined to a directory, a name such as `../x` would place
// the file outside it, so this must run before a path made from the name is written to.
void check_cell_name(py::handle name) {
    py::str text = py::str(name);
    if (!stays_in_directory(text)) raise_text(PyExc_ValueError, py::str("Invalid cell name: {!r}").format(text));
}

// Runs `body` with `exception` as the exception being handled, as inside its `except` block,
// so that traceback.format_exc() in the called code sees it.
template <class Body>
py::object while_handling(py::handle exception, Body&& body) {
    // This call hands over a reference of its own, or null when nothing is being handled. The
    // setter takes its own reference, so `restore` must both put the old exception back and
    // release this one.
    PyObject* previous = PyErr_GetHandledException();
    PyErr_SetHandledException(exception.ptr());
    auto restore = [&] {
        PyErr_SetHandledException(previous);
        Py_XDECREF(previous);
    };
    // The previous exception must come back on both ways out. Otherwise later code on this thread
    // would still see `exception` as the one being handled, and a traceback printed there would
    // show the wrong error.
    try {
        py::object result = body();
        restore();
        return result;
    } catch (...) {
        restore();
        throw;
    }
}

// One step of a build: `try: return body() except Exception as e: return on_error(e)`, with `e`
// handled meanwhile.
template <class Body, class OnError>
py::object try_step(Body&& body, OnError&& on_error) {
    // A step answers with a null object when it succeeds and with the result of `on_error` when it
    // fails. That result may be Python's None, which is not null, so callers test the object
    // itself and not its Python truth.
    try {
        return body();
    } catch (py::error_already_set& error) {
        // KeyboardInterrupt and SystemExit are not turned into a build failure; they leave the
        // step and end the whole run.
        if (!error.matches(PyExc_Exception)) throw;
        py::object e = error.value();
        return while_handling(e, [&] { return on_error(e); });
    }
}

// ---- cancel and the exception classes ------------------------------------------------------------

py::object cancel_build(py::handle module, const Args&) {
    // Only raises the flag. A cell that is already being built runs to its end, because
    // build_by_names looks at the flag just before it starts the next one.
    call_method(global(module, "_cancel_event"), "set");
    return py::none();
}

// ---- checks before a build -------------------------------------------------------------------------

using Defaults = std::vector<std::pair<py::object, py::object>>;

// What `inspect.signature(func)` gives as `(name, default)` pairs; none where it raises
// ValueError or TypeError.
std::optional<Defaults> defaults_of(py::handle module, py::handle func) {
    py::object inspect = global(module, "inspect");
    py::object signature;
    try {
        signature = inspect.attr("signature")(func);
    } catch (py::error_already_set& error) {
        // Some callables, such as certain built-ins, have no signature to read. They give no
        // answer instead of an error, and the caller treats that like a function without defaults.
        if (error.matches(PyExc_ValueError) || error.matches(PyExc_TypeError)) return std::nullopt;
        throw;
    }
    py::object empty = inspect.attr("Parameter").attr("empty");
    Defaults found;
    for (auto item : signature.attr("parameters").attr("items")()) {
        auto [name, parameter] = unpack_pair(item);
        py::object fallback = parameter.attr("default");
        // Compared by identity with the marker `inspect` uses for "no default". A default of None
        // therefore still counts as a default, and no comparison code of the default value itself
        // is run.
        if (!fallback.is(empty)) found.emplace_back(name, fallback);
    }
    return found;
}

// Returns the text of an error, or None when there is nothing to report. Nothing is raised here;
// build_by_name wraps the text in ComponentAsDefaultArgError.
py::object check_component_default_args(py::handle module, const Args& a) {
    const py::object& name = a["name"];
    const py::object& cell_func = a["cell_func"];
    py::object tkcell = py::module_::import("pallumet.kcell").attr("TKCell");
    auto defaults = defaults_of(module, cell_func);
    if (!defaults || defaults->empty()) return py::none();
    py::list collected;
    for (const auto& [param, fallback] : *defaults) {
        // A default is caught through its `base` attribute, which must be a TKCell. Numbers,
        // strings and None have no such attribute and are passed over.
        py::object base = optional_attr(fallback, "base");
        if (base && is_instance(base, tkcell)) collected.append(param);
    }
    if (collected.empty()) return py::none();

    py::object inspect = global(module, "inspect");
    // For a decorated function the location should point at the function that was written, not at
    // the wrapper, so one level of `__wrapped__` is followed when present.
    py::object target = optional_attr(cell_func, "__wrapped__");
    if (!target) target = cell_func;
    py::str location("");
    try {
        py::object file = inspect.attr("getfile")(target);
        // `getsourcelines` returns the lines and the number of the first one; index 1 takes the
        // number. With `ring.py` and 12 the location becomes ` (ring.py:12)`.
        py::object line = inspect.attr("getsourcelines")(target)[py::int_(1)];
        py::object file_name = global(module, "Path")(file).attr("name");
        location = py::str(" ({}:{})").format(file_name, line);
    } catch (py::error_already_set& error) {
        // The location is an extra. A function without readable source, for example one typed at a
        // prompt, leaves it empty and the message is still returned.
        if (!error.matches(PyExc_OSError) && !error.matches(PyExc_TypeError)) throw;
    }
    py::list quoted;
    for (auto param : collected) quoted.append(py::str("'{}'").format(param));
    return py::str(
               "Cell '{}' has Component instance(s) as default argument(s): {}. This causes caching issues. "
               "Consider passing the cell name as string and calling obx.get_component(name) inside the "
               "function instead.{}")
        .format(name, py::str(", ").attr("join")(quoted), location);
}

// Gives the parsed netlist with its path, or None as soon as one condition is not met: not a
// schematic, no database record, no source file, or content that is not a mapping.
py::object get_schematic_netlist(py::handle module, const Args& a) {
    const py::object& name = a["name"];
    py::object cell_func = cell_function(module, name);
    if (!is_schematic_function(cell_func)) return py::none();
    py::object record = call_method(call_method(global(module, "db"), "get_factories_by_name", name), "get", name);
    if (record.is_none()) return py::none();
    py::object path = record.attr("absolute_source")();
    if (path.is_none() || !truth(path.attr("is_file")())) return py::none();
    py::object netlist;
    try {
        netlist = global(module, "yaml").attr("safe_load")(path.attr("read_text")());
    } catch (py::error_already_set& error) {
        // A file that cannot be read or parsed counts as no netlist here. If the build gets as far
        // as the schema step, that step loads the file again and reports the failure there.
        if (!error.matches(PyExc_Exception)) throw;
        return py::none();
    }
    if (!PyDict_Check(netlist.ptr())) return py::none();
    return py::make_tuple(netlist, path);
}

py::object check_self_referencing_schematic(py::handle module, const Args& a) {
    const py::object& name = a["name"];
    py::object found = global(module, "_get_schematic_netlist")(name);
    if (found.is_none()) return py::none();
    py::object netlist = found[py::int_(0)];
    py::object path = found[py::int_(1)];
    py::object instances = netlist.attr("get")("instances", py::dict());
    // YAML reads a bare `instances:` key as None, so the default passed to `get` does not cover
    // it. This test does, and also stops a list from reaching `items`.
    if (!PyDict_Check(instances.ptr())) return py::none();
    for (auto item : instances.attr("items")()) {
        auto [instance_name, instance] = unpack_pair(item);
        // An instance is either the component's name itself or a mapping with a `component` key.
        // In the schematic `ring`, both `r1: ring` and `r1: {component: ring}` match and are
        // reported as instance `r1`.
        py::object component =
            PyUnicode_Check(instance.ptr()) ? instance : instance.attr("get")("component", py::str(""));
        if (equals(component, name)) {
            return py::str(
                       "Schematic '{}' references itself as instance '{}'. This would cause infinite recursion. "
                       "Remove the self-referencing instance from {}.")
                .format(name, py::str(instance_name), path.attr("name"));
        }
    }
    return py::none();
}

// ---- the run -----------------------------------------------------------------------------------------

py::object build_by_names(py::handle module, const Args& a) {
    py::tuple names = a.var_positional();
    py::object with_metadata = a["with_metadata"];
    // A cancel left over from an earlier run would otherwise stop this one before its first cell.
    call_method(global(module, "_cancel_event"), "clear");
    // Natural order puts `ring2` before `ring10`. A repeated name stays in the list and is built
    // each time it occurs.
    py::list sorted_names = py::module_::import("builtins").attr("list")(global(module, "natsorted")(names));
    py::set built;
    py::list error_records;
    bool stored = false;
    auto db = [&] { return global(module, "db"); };
    // A None in the list means a cell that was built, or a failed one without a known factory
    // record. Neither has anything to store, so only real records are kept.
    auto failed_records = [&] {
        py::list filtered;
        for (auto record : error_records)
            if (!record.is_none()) filtered.append(record);
        return filtered;
    };

    auto protected_section = [&] {
        // All names turn busy before the first build, and the message after it lets the IDE show
        // that at once. From here on `cleanup` has to take every name that was not reached out of
        // this state.
        db().attr("set_factories_status_by_names")(*names, py::arg("status") = "BUSY");
        send_reload_factories(module);
        for (auto name : sorted_names) {
            // With `a1`, `a2` and `a10`, a cancel during `a2` lets `a2` finish. The loop then
            // stops, the results so far are stored as usual, and `cleanup` sets `a10` to UNKNOWN.
            if (truth(call_method(global(module, "_cancel_event"), "is_set"))) {
                log(module, "info", py::str("Build cancelled by user."), "log");
                break;
            }
            error_records.append(call_kw(global(module, "_build_by_name"), {name}, {{"with_metadata", with_metadata}}));
            // Added only after the call has returned. A name whose build was broken off by an
            // interrupt is therefore not in the set and is reset by `cleanup` with those never
            // started.
            built.add(name);
            send_reload_factories(module);
        }
        // The sync comes before the failed records are stored, so it cannot overwrite their ERROR
        // status in this run.
        db().attr("sync_from_layoutcache")();
        py::list filtered = failed_records();
        log(module, "debug", py::str("Updated factories {} status to ERROR in database").format(py::str(filtered)),
            "log");
        db().attr("add_factories")(*filtered);
        // Set last, so that it stays false if the sync or the store fails, and `cleanup` then
        // tries to store the records once more.
        stored = true;
    };

    auto cleanup = [&] {
        if (!stored) {
            // Failures collected before the run broke off would otherwise stay "BUSY"; an ordinary
            // failure here must not hide the one that ended the run.
            try {
                db().attr("add_factories")(*failed_records());
            } catch (py::error_already_set& error) {
                if (!recoverable(error)) throw;
            }
        }
        // A failed cell counts as built here, because its call returned. Its ERROR status is
        // therefore not replaced by UNKNOWN.
        py::list remaining;
        for (auto name : sorted_names)
            if (!built.contains(name)) remaining.append(name);
        if (!remaining.empty()) db().attr("set_factories_status_by_names")(*remaining, py::arg("status") = "UNKNOWN");
        send_reload_factories(module);
    };

    return try_finally(
        [&] {
            protected_section();
            return py::none();
        },
        cleanup);
}

// ---- one component ---------------------------------------------------------------------------------

py::object handle_error(py::handle module, py::handle name, py::handle text, py::handle exception) {
    return global(module, "_handle_build_error")(name, text, exception);
}

// Returns None, or what _handle_build_error made of the first failure. The steps depend on their
// order: saving needs the component of the first step, and the schema is written only after the
// GDS file is in place.
py::object build_by_name(py::handle module, const Args& a) {
    const py::object& name = a["name"];
    bool with_metadata = truth(a["with_metadata"]);

    py::object cell_func = cell_function(module, name);
    if (!cell_func.is_none()) {
        py::object error = global(module, "_check_component_default_args")(name, cell_func);
        if (!error.is_none())
            return handle_error(module, name, error, global(module, "ComponentAsDefaultArgError")(error));
    }
    // Must come before get_component: a schematic that contains itself would recurse without end
    // while it is being made, and no later step could catch that.
    py::object error = global(module, "_check_self_referencing_schematic")(name);
    if (!error.is_none()) return handle_error(module, name, error, global(module, "SelfReferenceError")(error));

    py::object component;
    py::object failed = try_step(
        [&]() -> py::object {
            component = call_method(active_pdk(module), "get_component", name);
            // The status is set once the component exists, before it is saved. If a later step
            // fails, the ERROR record it returns is stored by build_by_names after the loop.
            set_status(module, {name}, "SUCCESS");
            return py::object();
        },
        [&](py::handle e) -> py::object {
            py::str text = py::str("Failed to build component {}: {}: {}").format(name, type_name_of(e), py::str(e));
            return handle_error(module, name, text, e);
        });
    // Tests for a null object, as a failure may also return None. Beyond this line `component` is
    // set.
    if (failed) return failed;

    failed = try_step(
        [&]() -> py::object {
            check_cell_name(name);
            py::object dst_dir = call_global(module, "get_gds_dir");
            // Files without metadata get a directory of their own, so `ring.gds` there does not
            // replace the full `ring.gds` one level up.
            if (!with_metadata) dst_dir = joined(dst_dir, py::str("no-meta"));
            make_dirs(dst_dir);
            py::object dst = joined(dst_dir, with_suffix(name, ".gds"));
            // Proven, not flushed: build outputs are made again at will, and a flush per component
            // (about 2 ms here) would cost more than the whole build's bench row allows.
            replace_layout_file(dst, false, [&](py::str temp) {
                call_kw(attr(component, "write_gds"), {global(module, "Path")(temp)},
                        {{"with_metadata", py::bool_(with_metadata)}});
            });
            log(module, "info", steal(PyUnicode_FromFormat("Successfully built component %S to %S", name.ptr(), dst.ptr())),
                "log");
            return py::object();
        },
        [&](py::handle e) -> py::object {
            py::str text = py::str("Failed to save component {}: {} [with_metadata={}]")
                               .format(name, py::str(e), with_metadata ? "True" : "False");
            return handle_error(module, name, text, e);
        });
    if (failed) return failed;

    // Stays false when there is no schema to write, so _handle_build_success is called only for a
    // cell whose schema file has been written. Other cells end here without that message.
    bool complete = false;
    failed = try_step(
        [&]() -> py::object {
            py::object func = cell_function(module, name);
            if (!is_schematic_function(func)) return py::object();
            py::object record = call_method(call_method(global(module, "db"), "get_factories_by_name", name), "get", name);
            if (record.is_none()) return py::object();
            py::object path = record.attr("absolute_source")();
            if (path.is_none()) return py::object();
            // Read again instead of reusing the netlist from the self-reference check, which hides
            // read errors. Here they reach the handler below and fail the cell.
            py::object netlist = global(module, "yaml").attr("safe_load")(path.attr("read_text")());
            py::object schema = global(module, "netextract_schema")(netlist);
            check_cell_name(name);
            py::object dst = joined(joined(call_global(module, "get_build_dir"), py::str("schemas")), with_suffix(name, ".json"));
            make_dirs(dst.attr("parent"));
            py::object orjson = global(module, "orjson");
            // orjson tells its keywords apart by identity, so they must be the interned names.
            py::dict options;
            options[interned("option")] = orjson.attr("OPT_INDENT_2");
            options[interned("default")] = global(module, "shared").attr("none");
            py::object data = orjson.attr("dumps")(schema, **options);
            replace_file_bytes(dst, data, false);
            complete = true;
            return py::object();
        },
        [&](py::handle e) -> py::object {
            py::str text = py::str("Failed to write schema for component {}: {}").format(name, py::str(e));
            return handle_error(module, name, text, e);
        });
    if (failed) return failed;
    if (complete) global(module, "_handle_build_success")(name);
    return py::none();
}

py::object handle_build_success(py::handle module, const Args& a) {
    const py::object& name = a["factory_name"];
    log(module, "info", py::str("Successfully built factory ") + name, "log");
    send(module, call_kw(attr(global(module, "m"), "ReloadLayoutMessage"), {}, {{"cell", name}}));
    return py::none();
}

// ---- failure handling ------------------------------------------------------------------------------

py::object format_error_with_location(py::handle module, const Args& a) {
    const py::object& exception = a["exception"];
    require_exception("exception", exception);
    py::object tb = exception.attr("__traceback__");
    // The two check errors in build_by_name are created but not raised, so they carry no traceback
    // and their text is used alone.
    if (tb.is_none()) return py::str(exception);
    for (py::object next = tb.attr("tb_next"); !next.is_none(); next = tb.attr("tb_next")) tb = next;
    py::object file_name = global(module, "Path")(tb.attr("tb_frame").attr("f_code").attr("co_filename")).attr("name");
    return py::str("{} ({}:{})").format(py::str(exception), file_name, tb.attr("tb_lineno"));
}

void write_report(py::handle path, py::handle name, py::handle message, py::handle exception,
                  py::handle trace) {
    // Comes before the file is opened, since opening for writing already creates or empties the
    // file at `path`, which the caller made from this name.
    check_cell_name(name);
    py::object file = py::module_::import("builtins").attr("open")(path, "w");
    try {
        py::object write = file.attr("write");
        write(py::str("Build Error for {}\n").format(name));
        write(py::str("{}\n").format(separator));
        write(py::str("Error Message: {}\n").format(message));
        write(py::str("{}: {}\n").format(type_name_of(exception), py::str(exception)));
        write(py::str("{}\n").format(separator));
        write(py::str("Full Stack Trace:\n"));
        write(trace);
    } catch (...) {
        rethrow_after([&] { file.attr("close")(); }, true);
    }
    // Outside the `try`, so the file is not closed twice. Buffered text may be written only now,
    // and a failure to do so reaches the caller like any other.
    file.attr("close")();
}

py::object handle_build_error(py::handle module, const Args& a) {
    const py::object& name = a["factory_name"];
    const py::object& message = a["error_message"];
    const py::object& exception = a["exception"];
    require_exception("exception", exception);
    log(module, "error", message, "log");
    // Reads the exception being handled, not the argument. The steps of build_by_name provide it
    // through while_handling; called outside of that, this would not give the trace of
    // `exception`.
    py::object trace = global(module, "traceback").attr("format_exc")(py::arg("limit") = py::none());
    py::object path = global(module, "get_log_dir")().attr("__truediv__")(py::str(name) + py::str(".log"));
    // A report that cannot be written is only logged as a warning. The cell's ERROR record and the
    // message to the IDE do not depend on it.
    try_except(
        [&] {
            write_report(path, name, message, exception, trace);
            log(module, "debug", py::str("Stack trace written to ") + py::str(path), "log");
        },
        [&](py::handle e) {
            log(module, "warning", py::str("Failed to write stack trace to {}: {}").format(py::str(path), py::str(e)),
                "log");
        });
    py::object text = global(module, "_format_error_with_location")(exception);
    return global(module, "_update_factory_error_status")(name, text);
}

py::object update_factory_error_status(py::handle module, const Args& a) {
    const py::object& name = a["factory_name"];
    const py::object& message = a["error_message"];
    py::object records = global(module, "db").attr("get_factories_by_name")(name);
    // The static records stand in for a factory the database does not hold. If neither knows the
    // name, None is returned and no message is sent, so the failure shows only in the log and the
    // report.
    if (!contains(records, name)) records = global(module, "cg").attr("get_static_records")();
    if (!contains(records, name)) return py::none();
    // The changes go to a copy, so the record in the collection it came from keeps its status.
    // Nothing is stored here; that is left to build_by_names.
    py::object copy = records[name].attr("model_copy")();
    copy.attr("name") = name;
    copy.attr("status") = py::str("ERROR");
    copy.attr("message") = message;
    send(module, call_kw(attr(global(module, "m"), "BuildErrorMessage"), {}, {{"cell", name}, {"message", message}}));
    return copy;
}

// ---- definitions -----------------------------------------------------------------------------------

const Param name_param = arg("name", Type::str);
// Keyword-only, because build_by_names takes any number of names by position and a flag among them
// would be read as one more name.
const Param metadata_param = arg("with_metadata", Type::bool_).keyword_only().optional(defaults::yes);

const Function cancel_build_fn{{"cancel_build", {}},
                               "Signal the current build loop to stop after the current component.", cancel_build};
const Function check_component_default_args_fn{
    {"_check_component_default_args", {name_param, arg("cell_func")}}, nullptr, check_component_default_args};
const Function get_schematic_netlist_fn{{"_get_schematic_netlist", {name_param}}, nullptr, get_schematic_netlist};
const Function check_self_referencing_schematic_fn{
    {"_check_self_referencing_schematic", {name_param}}, nullptr, check_self_referencing_schematic};
const Function build_by_names_fn{{"build_by_names", {star("names"), metadata_param}},
                                 "Build multiple GDS cells by names.\n"
                                 "\n"
                                 "Args:\n"
                                 "    names: List of cell names to build.\n"
                                 "    with_metadata: Whether to include metadata in the GDS files.",
                                 build_by_names};
const Function build_by_name_fn{{"_build_by_name", {name_param, metadata_param}},
                                "Build a single component by name with proper error handling.", build_by_name};
const Function format_error_with_location_fn{
    {"_format_error_with_location", {arg("exception")}}, nullptr, format_error_with_location};
const Function handle_build_success_fn{{"_handle_build_success", {arg("factory_name", Type::str)}},
                                       "Handle successful builds by logging the event.", handle_build_success};
const Function handle_build_error_fn{
    {"_handle_build_error", {arg("factory_name", Type::str), arg("error_message", Type::str), arg("exception")}},
    nullptr, handle_build_error};
const Function update_factory_error_status_fn{
    {"_update_factory_error_status", {arg("factory_name", Type::str), arg("error_message", Type::str)}}, nullptr,
    update_factory_error_status};

void exec_build(py::module_ m) {
    for (const char* name : {"inspect", "threading", "traceback"}) m.attr(name) = py::module_::import(name);
    bind_from(m, "collections.abc", {"Callable"});
    bind_from(m, "pathlib", {"Path"});
    bind_from(m, "vantrel.settings", {"get_build_dir"});
    bind_from(m, "vantrel.core.lazy", {"lazy_import"});

    // Each row is the global's name, the module it comes from and the attribute to take. A null
    // attribute binds the module itself, so `yaml` is the module but `log` is the function
    // `get_logger`.
    static const char* const handles[][3] = {
        {"m", "vantrel.models", nullptr},
        {"comms", "vantrel.core.communication", nullptr},
        {"natsorted", "natsort", "natsorted"},
        {"yaml", "yaml", nullptr},
        {"orjson", "orjson", nullptr},
        {"cg", "vantrel.core.depgraph", nullptr},
        {"pdk", "vantrel.core.pdk", nullptr},
        {"log", "vantrel.logger", "get_logger"},
        {"get_gds_dir", "vantrel.settings", "get_gds_dir"},
        {"get_log_dir", "vantrel.settings", "get_log_dir"},
        {"db", "vantrel.core.database", nullptr},
        {"netextract_schema", "vantrel.core.schema", "netextract_schema"},
        {"shared", "vantrel.core.shared", nullptr},
    };
    py::object lazy_import = global(m, "lazy_import");
    for (const auto& [name, source, attribute] : handles)
        m.attr(name) = attribute ? lazy_import(source, attribute) : lazy_import(source);

    // Made once when the module is loaded. Runs and cancel calls must share this one object, or a
    // cancel would not reach the loop.
    m.attr("_cancel_event") = global(m, "threading").attr("Event")();

    add_function<cancel_build_fn>(m);
    // Both classes must derive from Exception, or _handle_build_error would reject them as an
    // incorrect type.
    py::handle base = PyExc_Exception;
    add_exception(m, "ComponentAsDefaultArgError", base,
                  "Raised when a cell function has a Component instance as a default argument.");
    add_exception(m, "SelfReferenceError", base, "Raised when a schematic references itself as an instance.");
    add_function<check_component_default_args_fn>(m);
    add_function<get_schematic_netlist_fn>(m);
    add_function<check_self_referencing_schematic_fn>(m);
    add_function<build_by_names_fn>(m);
    add_function<build_by_name_fn>(m);
    add_function<format_error_with_location_fn>(m);
    add_function<handle_build_success_fn>(m);
    add_function<handle_build_error_fn>(m);
    add_function<update_factory_error_status_fn>(m);
}

}  // namespace

VANTREL_MODULE(build, "Build GDS files for components by their names.", exec_build)
