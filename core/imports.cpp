// vantrel.core.imports: imports a project's cell modules and schematic files by path, under
// names that follow the package tree, and finds cell names and partial definitions in sources.
#include "support/support.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using namespace vantrel;

// Small helpers

py::object path_of(py::handle module, py::handle value) { return global(module, "Path")(value); }

// While one scan runs (an `import_modules` or `import_path` call), each path text is resolved
// and each directory probed for a package marker once: a scan meets the same few paths many
// times over (each file, its package chain, the modules already loaded), and every resolution
// costs a system call per path component.
// bench_registration "register_cells(), whole project": 1.42-1.45x of plain importlib, 1.71x without.
struct ScanMemo {
    py::dict paths;          // text -> resolved path of the plain path type
    py::dict package_inits;  // package directory text -> its "__init__.py" path
    py::handle path_class;   // the module's `Path` when the scan began
    py::handle path_type;    // the type it makes
    std::unordered_map<std::string, bool> inits;
};

thread_local ScanMemo* scan_memo = nullptr;

class ScanScope {
public:
    explicit ScanScope(py::handle module) {
        if (scan_memo) return;
        path_class_ = global(module, "Path");
        plain_ = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(path_class_(py::str("/")).ptr())));
        memo_.path_class = path_class_;
        memo_.path_type = plain_;
        scan_memo = &memo_;
        owner_ = true;
    }
    ~ScanScope() {
        if (owner_) scan_memo = nullptr;
    }
    ScanScope(const ScanScope&) = delete;
    ScanScope& operator=(const ScanScope&) = delete;

private:
    ScanMemo memo_;
    py::object path_class_, plain_;
    bool owner_ = false;
};

py::object text_of(py::handle path) {
    py::object text = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
    throw_if_error(!text);
    return text;
}

// Records an already resolved path of the plain type under its own text.
void remember_resolved(py::handle path) {
    if (!scan_memo || Py_TYPE(path.ptr()) != reinterpret_cast<PyTypeObject*>(scan_memo->path_type.ptr())) return;
    py::object text = text_of(path);
    if (PyUnicode_CheckExact(text.ptr())) throw_if_error(PyDict_SetItem(scan_memo->paths.ptr(), text.ptr(), path.ptr()) < 0);
}

// The resolved path of the plain type already met under `text` in this scan, else empty.
py::object known_resolved(py::handle text) {
    if (!scan_memo) return py::object();
    PyObject* hit = PyDict_GetItemWithError(scan_memo->paths.ptr(), text.ptr());
    throw_if_error(!hit && PyErr_Occurred());
    return hit ? py::reinterpret_borrow<py::object>(hit) : py::object();
}

py::object resolved(py::handle module, py::handle value) {
    py::object path_class = global(module, "Path");
    ScanMemo* memo = scan_memo;
    // While `Path` is the scan's own, what it resolves is of the scan's path type.
    bool plain = memo && path_class.is(memo->path_class) &&
                 (PyUnicode_CheckExact(value.ptr()) ||
                  Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject*>(memo->path_type.ptr()));
    if (!plain) return resolve_path(path_class, value);
    py::object key = PyUnicode_CheckExact(value.ptr()) ? py::reinterpret_borrow<py::object>(value) : text_of(value);
    return remembered(memo->paths, key, [&] {
        py::object path = resolve_path(path_class, value);
        remember_resolved(path);
        return path;
    });
}

py::dict sys_modules(py::handle module) { return global(module, "sys").attr("modules"); }

void debug(py::handle module, py::handle text) { log(module, "debug", text, "log"); }

// Package chain and module names

struct Chain {
    py::object start;
    py::list entries;  // outermost package directory first, the start path last
    py::list names;    // the dotted name of each entry, in the same order
};

// Path texts here are absolute and normalised (they come from a resolved path), so the package
// chain is worked out with the C library's stat, as pathlib would but without its per-call
// Python cost. It runs on the OS bytes of the path, so names that are not UTF-8 round-trip
// to the same lone surrogates.
std::string parent_text(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return path;
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// `Path(path, "__init__.py").exists()`; errors other than "not there" are left to pathlib.
// bench_registration "register_cells(), whole project of 500 cells": 1.48x of plain importlib with it, 3.12x without it, the source memo and realpath.
bool probe_init(py::handle module, const std::string& dir) {
    std::string file = dir == "/" ? "/__init__.py" : dir + "/__init__.py";
    struct stat info;
    if (::stat(file.c_str(), &info) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR || errno == EBADF || errno == ELOOP) return false;
    return truth(path_of(module, fs_text(file)).attr("exists")());
}

bool holds_init(py::handle module, const std::string& dir) {
    if (!scan_memo) return probe_init(module, dir);
    auto found = scan_memo->inits.find(dir);
    if (found != scan_memo->inits.end()) return found->second;
    bool holds = probe_init(module, dir);
    scan_memo->inits.emplace(dir, holds);
    return holds;
}

// PurePath's stem of one name: without its last suffix.
std::string stem_of(const std::string& name) {
    std::size_t dot = name.rfind('.');
    return dot != std::string::npos && dot > 0 && dot + 1 < name.size() ? name.substr(0, dot) : name;
}

std::string entry_name(const std::string& base, const std::string& entry) {
    std::string relative = entry.substr(base == "/" ? 1 : base.size() + 1);
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t slash; (slash = relative.find('/', from)) != std::string::npos; from = slash + 1)
        parts.push_back(relative.substr(from, slash - from));
    std::string last = relative.substr(from);
    std::string stem = stem_of(last);
    const std::string schematic = ".pic.yml";
    if (relative.size() >= schematic.size() &&
        relative.compare(relative.size() - schematic.size(), schematic.size(), schematic) == 0)
        stem = stem_of(stem) + "_picyml";
    parts.push_back(stem);
    if (parts.back() == "__init__" || parts.back() == "__main__") parts.pop_back();
    std::string name;
    for (std::size_t i = 0; i < parts.size(); ++i) name += (i ? "." : "") + parts[i];
    return name;
}

Chain package_chain(py::handle module, py::handle path) {
    Chain chain{resolved(module, path), py::list(), py::list()};
    py::object text = py::reinterpret_steal<py::object>(PyOS_FSPath(chain.start.ptr()));
    throw_if_error(!text);
    std::vector<std::string> walked;  // start path first
    std::string current = fs_bytes(text);
    for (;;) {
        std::string parent = parent_text(current);
        walked.push_back(current);
        // The root is its own parent: stop there even when it holds an "__init__.py".
        if (parent == current || !holds_init(module, parent)) break;
        current = parent;
    }
    std::string base = parent_text(walked.back());
    py::handle path_class = reinterpret_cast<PyObject*>(Py_TYPE(chain.start.ptr()));
    for (std::size_t i = walked.size(); i-- > 0;) {
        py::object entry;
        if (i == 0) {
            entry = chain.start;
        } else {
            // Every file of a package shares its directories: one path object each per scan.
            py::str text = fs_text(walked[i]);
            bool plain = scan_memo && path_class.is(scan_memo->path_type);
            if (plain) entry = known_resolved(text);
            if (!entry) entry = py::reinterpret_borrow<py::object>(path_class)(text);
        }
        // A directory above a resolved path is resolved too.
        if (i) remember_resolved(entry);
        chain.entries.append(entry);
        chain.names.append(fs_text(entry_name(base, walked[i])));
    }
    return chain;
}

// Project module scan

py::object import_modules(py::handle module, const Args& a) {
    py::object pics_dir = global(module, "settings").attr("get_pics_dir")();
    if (!truth(pics_dir.attr("is_dir")()))
        raise_text(PyExc_NotADirectoryError, py::str("Given path should be a directory. Got: '{}'.").format(pics_dir));

    ScanScope scope(module);
    bool from_project = truth(a["from_project"]);
    py::object reload = a["reload"];
    py::list imported;
    py::dict errors;
    py::object paths = a["paths"];
    if (!truth(paths))
        paths = global(module, "chain")(pics_dir.attr("rglob")("*.py"), pics_dir.attr("rglob")("*.pic.yml"));

    for (py::handle item : paths) {
        py::object path = resolved(module, item);
        if (from_project) {
            py::object relative;
            try {
                relative = py::str(path.attr("relative_to")(pics_dir));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ValueError)) throw;
                continue;
            }
            py::object ignore = global(module, "settings").attr("get_settings")()["ignore"];
            if (contains(ignore, relative)) {
                debug(module, py::str("Skipping ignored path: {}").format(path));
                continue;
            }
        }
        try_except(
            [&] {
                py::object loaded = global(module, "import_path")(path, py::arg("reload") = reload);
                debug(module, py::str("Imported module '{}' from {}").format(loaded.attr("__name__"), path));
                imported.append(loaded);
            },
            [&](py::handle error) {
                debug(module, py::str("Failed to import module from {}").format(path));
                errors[path] = py::make_tuple(global(module, "resolve_modname")(path), error);
            });
    }

    // Project package first, then by top-level name, depth and name length; the sort is stable.
    py::object project_stem = pics_dir.attr("stem");
    sort_by_key(imported, [&](py::handle m) {
        py::object name = m.attr("__name__");
        py::list parts = name.attr("split")(".");
        py::object first = parts[0];
        return py::make_tuple(equals(first, project_stem) ? 0 : 1, first, parts.size(), py::len(name));
    });

    py::dict modules;
    for (py::handle m : imported) modules[resolved(module, m.attr("__file__"))] = m;
    return py::make_tuple(modules, errors);
}

// Import by path

py::object import_path(py::handle module, const Args& a) {
    ScanScope scope(module);
    Chain chain = package_chain(module, a["path"]);
    py::object step = global(module, "_import_path_with_name");
    py::object last = py::none();
    std::size_t count = chain.entries.size();
    for (std::size_t i = 0; i < count; ++i) {
        py::object reload = i + 1 == count ? a["reload"] : py::bool_(false);
        last = step(chain.names[i], chain.entries[i], py::arg("reload") = reload);
    }
    if (last.is_none()) raise_text(PyExc_ImportError, py::str("Could not import path {!r}").format(chain.start));
    return last;
}

py::object resolve_modname(py::handle module, const Args& a) {
    Chain chain = package_chain(module, a["path"]);
    return chain.names[chain.names.size() - 1];
}

py::object is_non_reloadable_module(py::handle module, const Args& a) {
    py::object name = a["module_name"];
    if (!truth(name.attr("startswith")(py::make_tuple("orbisk", "vantrel")))) return py::bool_(false);
    for (py::handle package : global(module, "_RELOADABLE_OBX_SUBPACKAGES")) {
        if (equals(name, package) || truth(name.attr("startswith")(py::str(package) + py::str("."))))
            return py::bool_(false);
    }
    return py::bool_(true);
}

// `directory.joinpath("__init__.py")`, made once per directory in a scan for the plain path type.
py::object package_init(py::handle directory) {
    auto make = [&] { return directory.attr("joinpath")("__init__.py"); };
    bool plain = scan_memo && Py_TYPE(directory.ptr()) == reinterpret_cast<PyTypeObject*>(scan_memo->path_type.ptr());
    if (!plain) return make();
    return remembered(scan_memo->package_inits, text_of(directory), make);
}

py::object import_path_with_name(py::handle module, const Args& a) {
    const py::object& module_name = a["module_name"];
    bool reload = truth(a["reload"]);
    ScanScope scope(module);
    py::object path = resolved(module, a["path"]);
    if (truth(path.attr("is_dir")())) path = package_init(path);
    if (truth(py::str(path).attr("endswith")(".pic.yml")))
        return global(module, "import_picyml")(path, py::arg("module_name") = module_name,
                                                py::arg("reload") = a["reload"]);

    py::dict modules = sys_modules(module);
    if (modules.contains(module_name)) {
        py::object existing = modules[module_name];
        py::object existing_path = resolved(module, py::str(existing.attr("__file__")));
        if (!reload && equals(existing_path, path)) return existing;
        if (reload && truth(global(module, "_is_non_reloadable_module")(module_name))) return existing;
    }

    py::object util = global(module, "importlib").attr("util");
    py::object spec = util.attr("spec_from_file_location")(module_name, path);
    if (spec.is_none())
        raise_text(PyExc_ImportError, py::str("Could not find a module specification for {!r} at {!r}")
                                          .format(module_name, path));
    py::object loader = spec.attr("loader");
    if (loader.is_none())
        raise_text(PyExc_ModuleNotFoundError, py::str("Could not find a loader specification for {!r} at {!r}")
                                                  .format(module_name, path));
    py::object loaded = util.attr("module_from_spec")(spec);
    loader.attr("exec_module")(loaded);
    // Entered only once its code ran, so a failing module never shadows an older one.
    loaded.attr("__spec__") = spec;
    loaded.attr("__loader__") = spec.attr("loader");
    loaded.attr("__file__") = py::str(path);
    loaded.attr("__package__") = spec.attr("parent");
    sys_modules(module)[module_name] = loaded;
    return loaded;
}

// Cell names by pattern. The two patterns, `^\s*@.*cell.*` and `^def\s+(\w+)`, are matched by hand
// with the interpreter's own character classes, so they agree with `re` on any text.

struct Text {
    int kind;
    const void* data;
    Py_ssize_t size;

    explicit Text(py::handle s)
        : kind(PyUnicode_KIND(s.ptr())), data(PyUnicode_DATA(s.ptr())), size(PyUnicode_GET_LENGTH(s.ptr())) {}
    Py_UCS4 operator[](Py_ssize_t i) const { return PyUnicode_READ(kind, data, i); }
};

bool is_space(Py_UCS4 c) { return Py_UNICODE_ISSPACE(c); }
bool is_word(Py_UCS4 c) { return Py_UNICODE_ISALNUM(c) || c == '_'; }

bool is_decorator_line(py::handle line) {
    Text t(line);
    Py_ssize_t i = 0;
    while (i < t.size && is_space(t[i])) ++i;
    if (i == t.size || t[i] != '@') return false;
    for (Py_ssize_t j = i + 1; j + 4 <= t.size; ++j)
        if (t[j] == 'c' && t[j + 1] == 'e' && t[j + 2] == 'l' && t[j + 3] == 'l') return true;
    return false;
}

// Group 1 of the definition pattern, or the empty text.
py::str function_name(py::handle line) {
    Text t(line);
    if (t.size < 3 || t[0] != 'd' || t[1] != 'e' || t[2] != 'f') return py::str("");
    Py_ssize_t start = 3;
    while (start < t.size && is_space(t[start])) ++start;
    if (start == 3) return py::str("");
    Py_ssize_t end = start;
    while (end < t.size && is_word(t[end])) ++end;
    if (end == start) return py::str("");
    PyObject* name = PyUnicode_Substring(line.ptr(), start, end);
    throw_if_error(!name);
    return py::reinterpret_steal<py::str>(name);
}

py::list read_lines(py::handle path) { return path.attr("read_text")().attr("splitlines")(); }

py::object get_cells_from_regex(py::handle module, const Args& a) {
    const py::object& path = a["path"];
    if (differs(path.attr("suffix"), py::str(".py")))
        raise_text(PyExc_ValueError, py::str("Expected a Python file, got {!r}").format(path));
    py::object numbers = global(module, "_find_decorator_lines")(path);
    py::list lines = read_lines(path);
    py::object extract = global(module, "_extract_function_name");
    py::list names;
    // A 1-based line number used as a 0-based index is the line after the decorator.
    for (py::handle number : numbers) {
        PyObject* line = PyObject_GetItem(lines.ptr(), number.ptr());
        throw_if_error(!line);
        names.append(extract(py::reinterpret_steal<py::object>(line)));
    }
    debug(module, py::str("{}: found cells with regex: {}").format(path.attr("name"), names));
    return names;
}

// A line that is not text is left to `re`, which raises for it as the pattern's own match would.
bool matches_decorator(py::handle module, py::handle line) {
    if (PyUnicode_Check(line.ptr())) return is_decorator_line(line);
    return truth(global(module, "re").attr("compile")(R"(^\s*@.*cell.*)").attr("match")(line));
}

py::object find_decorator_lines(py::handle module, const Args& a) {
    py::list numbers;
    py::list lines = read_lines(a["path"]);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        py::object line = lines[i];
        if (matches_decorator(module, line)) numbers.append(i + 1);
    }
    return numbers;
}

py::object extract_function_name(py::handle, const Args& a) { return function_name(a["def_line"]); }

// Schematic import

// Runs the schematic's reader; a YAML constructor error (an unsafe tag) becomes a SyntaxError.
py::object schematic_call(py::handle module, const Args& a) {
    py::object path = a["self"].attr("_path");
    try {
        return global(module, "obx").attr("read").attr("from_yaml")(path);
    } catch (py::error_already_set& error) {
        py::object constructor_error;
        try {
            constructor_error = global(module, "yaml").attr("constructor").attr("ConstructorError");
        } catch (py::error_already_set& lookup) {
            PyException_SetContext(lookup.value().ptr(), Py_NewRef(error.value().ptr()));
            throw;
        }
        if (!error.matches(constructor_error)) throw;
        raise_from(py::handle(PyExc_SyntaxError)("Syntax error in YAML netlist."), error.value());
    }
}

const Function schematic_call_fn{{"__call__", {arg("self")}, true}, nullptr, schematic_call};

// The schematic's cell factory: a function-like object (settable names and docstring, a signature
// that inspect reads) that holds the file's path.
py::object make_schematic_factory(py::handle module, py::handle path) {
    py::object signature = py::module_::import("inspect").attr("Signature")(
        py::arg("return_annotation") = "obx.Component");
    py::object cls = build_class(module, "SchematicFactory", "The cell factory of one schematic file.",
                                   {{"__slots__", py::make_tuple("__dict__", "__weakref__", "_path")},
                                    {"__call__", method<schematic_call_fn>(module)},
                                    {"__signature__", signature}});
    py::object factory = cls();
    factory.attr("_path") = path;
    return factory;
}

py::object import_picyml(py::handle module, const Args& a) {
    py::object path = resolved(module, a["path"]);
    py::object name = path_of(module, path.attr("stem")).attr("stem");
    const py::object& given = a["module_name"];
    py::object module_name = truth(given) ? given : py::object(py::str(name) + py::str("_picyml"));
    py::dict modules = sys_modules(module);
    if (!truth(a["reload"]) && modules.contains(module_name)) return modules[module_name];

    py::object text = path.attr("read_text")();
    py::object schematic = global(module, "ModuleType")(module_name, text);
    schematic.attr("__file__") = py::str(path);
    py::object factory = make_schematic_factory(module, path);
    factory.attr("__module__") = schematic.attr("__name__");
    factory.attr("__doc__") = text;
    factory.attr("__name__") = name;
    factory.attr("__qualname__") = name;
    py::dict annotations;
    annotations["return"] = "obx.Component";
    factory.attr("__annotations__") = annotations;
    py::setattr(schematic, name, global(module, "obx").attr("cell")(factory));
    sys_modules(module)[schematic.attr("__name__")] = schematic;
    return schematic;
}

// Partial-definition lookup

py::object find_partial_definition(py::handle module, const Args& a) {
    py::object found = global(module, "_find_partial_definition_in_base_pdk")(a["partial_name"]);
    if (!found.is_none()) return found;
    return global(module, "_find_partial_definition_in_project")(a["partial_name"]);
}

py::object find_in_base_pdk(py::handle module, const Args& a) {
    py::object pdk_name = global(module, "settings").attr("get_pdk_name")();
    py::dict modules = sys_modules(module);
    if (!contains(modules, pdk_name)) return py::none();
    py::object file = modules[pdk_name].attr("__file__");
    if (!truth(file)) return py::none();
    py::object directory = resolved(module, file).attr("parent");
    return global(module, "_find_partial_definition")(a["partial_name"], directory.attr("rglob")("*.py"));
}

py::object find_in_project(py::handle module, const Args& a) {
    py::object pics_dir = global(module, "settings").attr("get_pics_dir")().attr("resolve")();
    return global(module, "_find_partial_definition")(a["partial_name"], pics_dir.attr("rglob")("*.py"));
}

// The first module-level plain assignment of the tree, breadth first, that defines the name.
bool tree_defines(py::handle module, py::handle tree, py::handle partial_name) {
    py::object ast = global(module, "ast");
    py::object node_type = ast.attr("AST"), assign_type = ast.attr("Assign");
    py::object is_global = global(module, "_is_global_assignment");
    py::object defines = global(module, "_contains_partial_call");
    std::deque<py::object> queue{py::reinterpret_borrow<py::object>(tree)};
    while (!queue.empty()) {
        py::object node = std::move(queue.front());
        queue.pop_front();
        for (py::handle field : node.attr("_fields")) {
            py::object value = optional_attr(node, field);
            if (!value) continue;
            if (is_instance(value, node_type)) {
                queue.push_back(value);
            } else if (PyList_Check(value.ptr())) {
                for (py::handle item : value)
                    if (is_instance(item, node_type)) queue.push_back(py::reinterpret_borrow<py::object>(item));
            }
        }
        if (!is_instance(node, assign_type) || !optional_attr(node, py::str("lineno"))) continue;
        if (truth(is_global(tree, node)) && truth(defines(node, partial_name))) return true;
    }
    return false;
}

py::object find_partial_definition_in(py::handle module, const Args& a) {
    for (py::handle path : a["glob"]) {
        try {
            py::object tree = global(module, "ast").attr("parse")(path.attr("read_text")());
            if (tree_defines(module, tree, a["partial_name"])) return py::reinterpret_borrow<py::object>(path);
        } catch (py::error_already_set& e) {
            // Unreadable, undecodable or unparsable files are skipped.
            if (!e.matches(PyExc_UnicodeDecodeError) && !e.matches(PyExc_OSError) && !e.matches(PyExc_SyntaxError))
                throw;
        }
    }
    return py::none();
}

// Module level means a statement directly in the module's body; an else branch is not.
py::object is_global_assignment(py::handle, const Args& a) {
    py::object body = optional_attr(a["tree"], py::str("body"));
    if (!body || !PyList_Check(body.ptr())) return py::bool_(false);
    for (py::handle statement : body)
        if (statement.is(a["node"])) return py::bool_(true);
    return py::bool_(false);
}

// A call of `partial` by name or as an attribute (functools.partial, ft.partial).
bool is_partial_call(py::handle ast, py::handle value) {
    if (!is_instance(value, ast.attr("Call"))) return false;
    py::object callee = value.attr("func");
    if (is_instance(callee, ast.attr("Name"))) return equals(callee.attr("id"), py::str("partial"));
    if (is_instance(callee, ast.attr("Attribute"))) return equals(callee.attr("attr"), py::str("partial"));
    return false;
}

bool is_sequence_node(py::handle ast, py::handle node) {
    if (!is_instance(node, ast.attr("Tuple")) && !is_instance(node, ast.attr("List"))) return false;
    for (py::handle element : node.attr("elts"))
        if (is_instance(element, ast.attr("Starred"))) return false;
    return true;
}

// Whether `target = value` binds the name to a partial; tuple targets pair up with a literal tuple.
// Pairs are taken depth first, left to right, from a work list: targets may nest without bound.
bool binds_partial(py::handle ast, py::handle target, py::handle value, py::handle partial_name) {
    std::vector<std::pair<py::object, py::object>> pending;
    pending.emplace_back(py::reinterpret_borrow<py::object>(target), py::reinterpret_borrow<py::object>(value));
    while (!pending.empty()) {
        auto [t, v] = std::move(pending.back());
        pending.pop_back();
        if (is_instance(t, ast.attr("Name"))) {
            if (equals(t.attr("id"), partial_name) && is_partial_call(ast, v)) return true;
            continue;
        }
        if (!is_sequence_node(ast, t) || !is_sequence_node(ast, v)) continue;
        py::list targets(t.attr("elts")), values(v.attr("elts"));
        if (targets.size() != values.size()) continue;
        for (std::size_t i = targets.size(); i-- > 0;) pending.emplace_back(targets[i], values[i]);
    }
    return false;
}

py::object contains_partial_call(py::handle module, const Args& a) {
    py::object ast = global(module, "ast");
    const py::object& node = a["node"];
    py::object value = node.attr("value");
    for (py::handle target : node.attr("targets"))
        if (binds_partial(ast, target, value, a["partial_name"])) return py::bool_(true);
    return py::bool_(false);
}

const char* const find_partial_definition_doc =
    "Find a partial function definition.\n"
    "\n"
    "Args:\n"
    "    partial_name: Name of the partial function to find.\n"
    "\n"
    "Returns:\n"
    "    Path to the file containing the partial definition, or None if not found.";

const Function import_modules_fn{{"import_modules",
                                  {arg("reload", Type::bool_).keyword_only().optional(defaults::no),
                                   arg("paths").keyword_only().optional(defaults::empty_tuple),
                                   arg("from_project", Type::bool_).keyword_only().optional(defaults::yes)}},
                                 nullptr, import_modules};
const Function import_path_fn{
    {"import_path", {arg("path"), arg("reload", Type::bool_).keyword_only().optional(defaults::no)}}, nullptr,
    import_path};
const Function resolve_modname_fn{{"resolve_modname", {arg("path")}}, nullptr, resolve_modname};
const Function is_non_reloadable_module_fn{{"_is_non_reloadable_module", {arg("module_name", Type::str)}}, nullptr,
                                           is_non_reloadable_module};
const Function import_path_with_name_fn{
    {"_import_path_with_name",
     {arg("module_name", Type::str), arg("path"), arg("reload", Type::bool_).keyword_only().optional(defaults::no)}},
    nullptr, import_path_with_name};
const Function get_cells_from_regex_fn{{"get_cells_from_regex", {arg("path")}},
                                       "Find all cells in a python file decorated with @cell using a regex.",
                                       get_cells_from_regex};
const Function find_decorator_lines_fn{{"_find_decorator_lines", {arg("path")}}, nullptr, find_decorator_lines};
const Function extract_function_name_fn{{"_extract_function_name", {arg("def_line", Type::str)}}, nullptr,
                                        extract_function_name};
const Function import_picyml_fn{{"import_picyml",
                                 {arg("path"), arg("module_name", Type::str).optional(defaults::none),
                                  arg("reload", Type::bool_).keyword_only().optional(defaults::no)}},
                                "Import a yaml file as a module.", import_picyml};
const Function find_partial_definition_fn{{"find_partial_definition", {arg("partial_name", Type::str)}},
                                          find_partial_definition_doc, find_partial_definition};
const Function find_in_base_pdk_fn{{"_find_partial_definition_in_base_pdk", {arg("partial_name", Type::str)}},
                                   nullptr, find_in_base_pdk};
const Function find_in_project_fn{{"_find_partial_definition_in_project", {arg("partial_name", Type::str)}}, nullptr,
                                  find_in_project};
const Function find_partial_definition_in_fn{
    {"_find_partial_definition", {arg("partial_name", Type::str), arg("glob")}}, nullptr,
    find_partial_definition_in};
const Function is_global_assignment_fn{{"_is_global_assignment", {arg("tree"), arg("node")}}, nullptr,
                                       is_global_assignment};
const Function contains_partial_call_fn{{"_contains_partial_call", {arg("node"), arg("partial_name", Type::str)}},
                                        nullptr, contains_partial_call};

void exec_imports(py::module_ m) {
    m.attr("ast") = py::module_::import("ast");
    py::module_::import("importlib.util");
    m.attr("importlib") = py::module_::import("importlib");
    m.attr("re") = py::module_::import("re");
    m.attr("sys") = py::module_::import("sys");
    bind_from(m, "collections.abc", {"Iterable"});
    bind_from(m, "functools", {"cache"});
    bind_from(m, "itertools", {"chain"});
    bind_from(m, "pathlib", {"Path"});
    bind_from(m, "types", {"ModuleType"});
    bind_from(m, "typing", {"TYPE_CHECKING"});
    bind_from(m, "vantrel.core.lazy", {"lazy_import"});

    py::object lazy_import = m.attr("lazy_import");
    m.attr("yaml") = lazy_import("yaml");
    m.attr("obx") = lazy_import("orbisk");
    m.attr("log") = lazy_import("vantrel.logger", "get_logger");
    m.attr("settings") = lazy_import("vantrel.settings");

    add_function<import_modules_fn>(m);
    add_function<import_path_fn>(m);
    add_function<resolve_modname_fn>(m);
    m.attr("_RELOADABLE_OBX_SUBPACKAGES") = py::make_tuple("orbisk.components", "orbisk.containers");
    add_function<is_non_reloadable_module_fn>(m);
    add_function<import_path_with_name_fn>(m);
    add_function<get_cells_from_regex_fn>(m);
    add_function<find_decorator_lines_fn>(m);
    add_function<extract_function_name_fn>(m);
    add_function<import_picyml_fn>(m);
    add_function<find_partial_definition_fn>(m);
    add_cached<find_in_base_pdk_fn>(m);
    add_function<find_in_project_fn>(m);
    add_function<find_partial_definition_in_fn>(m);
    add_function<is_global_assignment_fn>(m);
    add_function<contains_partial_call_fn>(m);
}

}  // namespace

VANTREL_MODULE(imports, "Utility functions for importing modules from file paths.", exec_imports)
