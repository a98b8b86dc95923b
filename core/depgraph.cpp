// vantrel.core.depgraph: the libraries to analyse, the analyser's cached raw data, the graph of
// cell factories with priority rules for duplicate names, factory records children first, and
// the plot of the graph.
#include "support/support.hpp"

#include <array>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

using namespace vantrel;

void debug(py::handle module, py::handle text) { log(module, "debug", text, "log"); }

// `text.split(".")[-1]` and everything before it, for the dotted names of the raw data.
struct Dotted {
    py::object head;  // "" when there is no dot
    py::object last;
};

// Cuts at the last dot: "lib.cells.mzi" gives head "lib.cells" and last "mzi". A name such as
// "mzi" gives head "" and is itself returned as last.
Dotted split_last(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) {
        // Whatever the interpreter makes of a non-text name, errors included.
        py::list parts = name.attr("split")(".");
        // The last part has to be read before pop() drops it, since the join below covers what
        // then remains.
        py::object last = parts[parts.size() - 1];
        parts.attr("pop")();
        return {py::str(".").attr("join")(parts), last};
    }
    Py_ssize_t size = PyUnicode_GET_LENGTH(name.ptr());
    // Direction -1 searches from the end, so the hit is the last dot. The call reports -1 for no
    // dot and -2 for an error, which is why the two are told apart before any slicing.
    Py_ssize_t dot = PyUnicode_FindChar(name.ptr(), '.', 0, size, -1);
    throw_if_error(dot == -2);
    if (dot < 0) return {py::str(""), py::reinterpret_borrow<py::object>(name)};
    auto piece = [&](Py_ssize_t from, Py_ssize_t to) {
        PyObject* s = PyUnicode_Substring(name.ptr(), from, to);
        throw_if_error(!s);
        return py::reinterpret_steal<py::object>(s);
    };
    return {piece(0, dot), piece(dot + 1, size)};
}

bool starts_with(py::handle text, py::handle prefix) {
    if (!PyUnicode_Check(text.ptr()) || !PyUnicode_Check(prefix.ptr()))
        return truth(text.attr("startswith")(prefix));
    // A direction of -1 asks for a prefix match and the huge end index is clipped to the text. The
    // result is 1, 0, or -1 with an exception set.
    Py_ssize_t hit = PyUnicode_Tailmatch(text.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    throw_if_error(hit < 0);
    return hit == 1;
}

// ---- library paths --------------------------------------------------------------------------

py::object find_lib_root(py::handle, const Args& a) {
    const py::object& lib_path = a["lib_path"];
    // For a file the search starts in its directory, while a directory is its own starting point.
    py::object current = truth(lib_path.attr("is_dir")()) ? lib_path : lib_path.attr("parent");
    py::object name = current.attr("stem");
    auto holds_init = [](py::handle dir) { return truth(dir.attr("joinpath")("__init__.py").attr("exists")()); };
    // A directory without "__init__.py" is no package and is returned as it is, so the climb below
    // starts inside a package.
    if (!holds_init(current)) return current;
    // Climbs until the directory no longer holds "__init__.py". For /src/lib/cells, with the file
    // in lib and cells but not in src, the loop ends with current at /src and name "lib", and the
    // result is /src/lib.
    while (holds_init(current)) {
        // The name is taken before the step up, so at the end it belongs to the topmost package
        // and not to the directory above it.
        name = current.attr("stem");
        py::object parent = current.attr("parent");
        // The root is its own parent: an "__init__.py" there must not loop forever.
        if (equals(parent, current)) break;
        current = parent;
    }
    return current.attr("joinpath")(name);
}

py::object find_lib_name(py::handle module, const Args& a) {
    const py::object& lib_path = a["lib_path"];
    py::object lib_root = global(module, "_find_lib_root")(lib_path);
    // Joining the stem to the resolved parent drops a file's suffix, so that "mzi.py" contributes
    // "mzi" to the name.
    py::object path = lib_path.attr("parent").attr("resolve")().attr("joinpath")(lib_path.attr("stem"));
    py::list parts;
    parts.append(lib_root.attr("name"));
    // relative_to raises ValueError unless the root is a leading part of the path. For the root
    // itself it yields no parts, and the name is the root's name alone.
    py::object relative = path.attr("relative_to")(lib_root);
    py::object relative_parts = relative.attr("parts");
    for (py::handle part : relative_parts) parts.append(part);
    return py::str(".").attr("join")(parts);
}

// The module-name tree, its nodes in one table (the root first), children in the order their
// parts were first inserted. Flat, so that a name of any depth is built, walked and freed without
// native recursion.
class NameTree {
public:
    // Slot 0 is the root. Its part stays empty and is not used in a name, since branch_points
    // starts from the root's children.
    NameTree() : nodes_(1) {}

    // Walks from the root and reuses nodes for a shared beginning: a.b.c followed by a.b.d adds a,
    // b, c and then d alone. Inserting the same parts again adds nothing.
    void insert(py::handle parts) {
        std::size_t at = 0;
        for (py::handle part : parts) at = child(at, py::str(py::reinterpret_borrow<py::object>(part)));
    }

    // Each top-level part not holding `skip`, followed down while the tree does not branch: the
    // dotted name of the node where it branches or ends.
    py::list branch_points(py::handle skip) const {
        py::list names;
        py::str dot(".");
        for (std::size_t top : nodes_[0].children) {
            // The test is made on top-level parts alone; a deeper part holding the skipped text
            // stays in the name.
            if (contains(nodes_[top].part, skip)) continue;
            py::list parts;
            parts.append(nodes_[top].part);
            std::size_t at = top;
            while (nodes_[at].children.size() == 1) {
                at = nodes_[at].children.front();
                parts.append(nodes_[at].part);
            }
            // One join per name keeps deep names linear.
            if (parts.size() == 1)
                names.append(nodes_[top].part);
            else
                names.append(dot.attr("join")(parts));
        }
        return names;
    }

private:
    struct Node {
        py::str part;
        // Indices into nodes_, not pointers, because the table may move in memory when it grows.
        std::vector<std::size_t> children;
    };

    // Finds the child of a node by its text or appends a new one. The scan is linear in the number
    // of siblings, and keeps them in first-insertion order.
    std::size_t child(std::size_t at, const py::str& part) {
        for (std::size_t known : nodes_[at].children)
            if (equals(nodes_[known].part, part)) return known;
        // push_back may reallocate the table, so the parent is indexed afresh on the next line; a
        // reference to it taken before this point would dangle.
        nodes_.push_back({part, {}});
        nodes_[at].children.push_back(nodes_.size() - 1);
        return nodes_.size() - 1;
    }

    // Nodes are appended and not removed or reordered, which keeps stored indices valid for the
    // life of the tree.
    std::vector<Node> nodes_;
};

py::object extract_module_names(py::handle, const Args& a) {
    NameTree tree;
    py::str empty("");
    for (py::handle function : a["pdk"].attr("cells").attr("values")()) {
        // A cell without the attribute is treated like one with an empty name, and both are passed
        // over below together with None.
        py::object name = optional_attr(function, "__module__");
        if (!name) name = empty;
        if (name.is_none() || !truth(name)) continue;
        tree.insert(name.attr("split")("."));
    }
    // A functools.partial object can report "functools", the module of its class, as its own; that
    // is not a library of cells and is left out.
    return tree.branch_points(py::str("functools"));
}

// A module counts as a submodule of itself. The dot added to the parent keeps "libfoo" from being
// taken for a part of "lib", while "lib.foo" matches.
bool is_submodule(py::handle name, py::handle parent) {
    return equals(name, parent) || starts_with(name, py::str(parent) + py::str("."));
}

py::object is_submodule_of(py::handle, const Args& a) {
    return py::bool_(is_submodule(a["module_name"], a["parent_name"]));
}

// The map stores a module under `__name__`; a name already stored keeps its place.
void store_module_path(py::handle module, py::dict& lib_paths, py::handle loaded, bool package_dir) {
    py::object file = loaded.attr("__file__");
    py::object name = loaded.attr("__name__");
    // A namespace package, for one, has no file; such a module is left out of the map without an
    // error.
    if (file.is_none() || name.is_none()) return;
    py::object path = global(module, "Path")(file).attr("resolve")();
    // A library is stored as a directory when it is a package and as a file when it is a single
    // module: /x/lib/__init__.py becomes /x/lib, /x/lib.py stays. With package_dir set the parent
    // is taken whatever the file is called.
    if (package_dir)
        path = path.attr("parent");
    else if (equals(path.attr("name"), py::str("__init__.py")))
        path = path.attr("parent");
    lib_paths[name] = path;
}

// Builds the map from library name to path. Its order carries meaning, because create_depgraph
// settles duplicate factory names in favour of the earlier library.
py::object default_lib_paths(py::handle module, const Args&) {
    py::object settings = global(module, "settings");
    py::dict lib_paths;
    py::object pics_dir = global(module, "Path")(settings.attr("get_pics_dir")()).attr("resolve")();
    py::object pics_mod_name = global(module, "_find_lib_name")(pics_dir);
    debug(module, py::str("pics_mod_name: ") + py::str(pics_mod_name));
    py::object pdk_name = settings.attr("get_pdk_name")();
    py::object base_modules = global(module, "_extract_module_names")(call_global(module, "get_base_pdk"));

    py::list extra_modules;
    // The PDK goes in ahead of the base modules and so ranks above them.
    extra_modules.append(pdk_name);
    for (py::handle name : base_modules)
        if (!is_submodule(pdk_name, name)) extra_modules.append(name);
    debug(module, py::str("extra_modules: ") + py::str(extra_modules));

    py::object importlib = global(module, "importlib");
    py::str cells_suffix(".cells");
    py::object is_submodule_of = global(module, "_is_submodule_of");
    for (py::handle listed : extra_modules) {
        // Modules at or below the project's own module are covered by the entry for pics_dir,
        // which is added after the loop.
        if (truth(is_submodule_of(listed, pics_mod_name))) continue;
        py::object name = py::reinterpret_borrow<py::object>(listed);
        // The library is the package around its cells: "lib.cells" is imported and stored as
        // "lib".
        if (truth(name.attr("endswith")(cells_suffix))) name = name.attr("removesuffix")(cells_suffix);
        py::object loaded;
        try {
            loaded = importlib.attr("import_module")(name);
        } catch (py::error_already_set& e) {
            // An import that fails with ImportError or a subclass costs just that library, with a
            // warning. Any other exception raised while the module runs is passed on.
            if (!e.matches(PyExc_ImportError)) throw;
            log(module, "warning", py::str("Could not import module ") + py::str(name) + py::str(". Skipping."), "log");
            continue;
        }
        store_module_path(module, lib_paths, loaded, false);
    }

    // A project that is itself a PDK comes first and wins duplicates over the libraries; otherwise
    // it is appended and ranks below them. A dict keeps insertion order, so putting the entry in
    // front takes a new dict.
    if (truth(settings.attr("is_a_pdk")())) {
        py::dict reordered;
        reordered[pics_mod_name] = pics_dir;
        for (auto [key, value] : lib_paths) reordered[key] = value;
        lib_paths = reordered;
    } else {
        lib_paths[pics_mod_name] = pics_dir;
    }

    // The layout library is stored after the others, which gives it the lowest rank unless its
    // name was already in the map.
    py::object obx = global(module, "obx");
    if (!obx.attr("__file__").is_none() && !obx.attr("__name__").is_none())
        store_module_path(module, lib_paths, obx, true);
    debug(module, py::str("lib_paths: ") + py::str(lib_paths));
    return lib_paths;
}

// ---- raw analysis data ----------------------------------------------------------------------

py::object get_graph_data(py::handle module, const Args& a) {
    // The cache is not keyed by lib_paths: once it is filled, a call with a different map still
    // gets the first result until invalidate_graph_cache runs.
    py::object cached = global(module, "_cached_graph_data");
    if (!cached.is_none()) return expect(Type::dict, cached, true);
    py::object lib_paths = a["lib_paths"];
    if (lib_paths.is_none() || !truth(lib_paths)) lib_paths = call_global(module, "default_lib_paths");
    py::dict texts;
    // The analyser is handed texts, so path objects are turned into str here; the caller's map is
    // left unchanged.
    for_each_item(lib_paths, [&](py::handle key, py::handle value) { texts[key] = py::str(value); });
    py::object data = global(module, "generate_call_graph")(texts);
    // The result is kept as a module attribute, so it is visible to Python code and can be
    // replaced there. A stored None reads as "not analysed yet".
    module.attr("_cached_graph_data") = data;
    return expect(Type::dict, data, true);
}

py::object invalidate_graph_cache(py::handle module, const Args&) {
    // Clears the raw data alone. The function default_lib_paths is registered through add_cached
    // and its result is not touched here.
    module.attr("_cached_graph_data") = py::none();
    return py::none();
}

py::object get_errors(py::handle, const Args& a) {
    py::object record;
    try {
        record = a["graph_data"]["modules"][a["module"]];
    } catch (py::error_already_set& e) {
        // Data without "modules", or without this module, means no errors to report and gives an
        // empty list; other failures are passed on.
        if (!e.matches(PyExc_KeyError)) throw;
        return py::list();
    }
    py::object errors;
    try {
        errors = record.attr("get")("errors", py::list());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        return py::list();
    }
    return expect(Type::list, errors, true);
}

// ---- graph construction ---------------------------------------------------------------------

const char* const accepted_decorators[] = {
    "yaml",
    "pdk_device",
    "orbisk.cell",
    "orbisk._cell.cell",
    "orbisk._cell.cell_with_module_name",
    "orbisk.cell(...)",
    "orbisk._cell.cell(...)",
    "orbisk._cell.cell_with_module_name(...)",
};

// The accepted names as texts, made once per call of whoever tests many records.
struct Accepted {
    // Members are initialised in declaration order and the initialiser of set reads names, so
    // names has to stay declared ahead of it.
    std::vector<py::str> names{std::begin(accepted_decorators), std::end(accepted_decorators)};
    py::frozenset set{[this] {
        py::list listed;
        for (const py::str& name : names) listed.append(name);
        return py::frozenset(listed);
    }()};
    py::str decorators{"decorators"};
    py::str resolved{"resolved_decorators"};
    py::tuple none{0};  // stands in for a missing list: nothing is in it
};

// Whether every item of `list` is a plain text, and one of them an accepted name: then `in` on
// the list, which compares plain texts by value alone, answers as one set lookup per item.
// Anything else is left to `in`, whose comparisons may run code.
std::optional<bool> plain_texts_accepted(const Accepted& accepted, py::handle list) {
    if (list.is(accepted.none)) return false;
    if (!PyList_CheckExact(list.ptr())) return std::nullopt;
    bool found = false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
        PyObject* item = PyList_GET_ITEM(list.ptr(), i);
        // Checked for the items after a hit as well, since one item that is not a plain text makes
        // the shortcut invalid for the whole list. A subclass of str is refused too, as it may
        // define its own equality.
        if (!PyUnicode_CheckExact(item)) return std::nullopt;
        if (!found) {
            int hit = PySet_Contains(accepted.set.ptr(), item);
            throw_if_error(hit < 0);
            found = hit != 0;
        }
    }
    return found;
}

// A record is a factory when an accepted name is in either decorator list. For example,
// {"decorators": ["pdk_device"]} passes through the first list, with the absent second one
// counting as "no".
bool valid_node(const Accepted& accepted, py::handle func_info) {
    declared(arg("func_info", Type::dict), func_info);
    py::object written = mapping_get(func_info, accepted.decorators, accepted.none);
    py::object resolved = mapping_get(func_info, accepted.resolved, accepted.none);
    std::optional<bool> in_written = plain_texts_accepted(accepted, written);
    std::optional<bool> in_resolved = plain_texts_accepted(accepted, resolved);
    // The quick answer is used when both lists could be judged. If one of them could not, both are
    // searched again below.
    if (in_written && in_resolved) return *in_written || *in_resolved;
    // The slow route goes name by name and asks the resolved list before the written one. This
    // order is observable when a comparison runs code.
    for (const py::str& name : accepted.names) {
        if (contains(resolved, name) || contains(written, name)) return true;
    }
    return false;
}

py::object is_valid_node(py::handle, const Args& a) { return py::bool_(valid_node(Accepted(), a["func_info"])); }

// ValidNode uses this object as a template argument well ahead of its definition near the end,
// which needs a declaration at this point.
extern const Function is_valid_node_fn;

// `_is_valid_node` as the module holds it, run directly while it is still ours.
class ValidNode {
public:
    // The check for ownership is made once, at construction. A replacement put into the module
    // later is not noticed by this object.
    explicit ValidNode(py::handle module)
        : fn_(global(module, "_is_valid_node")), own_(is_own_function<is_valid_node_fn>(module, fn_)) {}

    // Our own function is bypassed and valid_node reuses the prepared texts; a replaced one is
    // called and its result is read as a truth value.
    bool operator()(py::handle func_info) const { return own_ ? valid_node(accepted_, func_info) : truth(fn_(func_info)); }

private:
    py::object fn_;
    bool own_;
    Accepted accepted_;
};

// One definition of a factory while the graph is built.
struct Definition {
    // For "lib.cells.mzi" short_name is "mzi" and module is "lib.cells", while package is the key
    // of the library map that the function was matched to.
    py::object full_name, short_name, source, module, package;
    py::object default_settings, is_partial, pdk_type, tags;
    std::vector<py::object> children;  // qualified until the winners are chosen
    // Left unset while definitions are collected and filled in for a winner alone, so a Definition
    // must not reach NodeAdder before that.
    py::object other_sources;
};

// `Path(text).resolve()`, once per distinct text in one call while the module's `Path` is the
// one it bound at load: a replaced `Path` is called for every path, as plain code would.
// bench_depgraph "graph + records, N=1000": 0.08-0.11x of plain Python with the memo, 0.22x without.
class Resolver {
public:
    explicit Resolver(py::handle module)
        : path_(global(module, "Path")), memo_(path_.ptr() == held(module, "Path")) {}

    py::object path(py::handle text) {
        if (!memo_) return resolve_path(path_, text);
        return remembered(paths_, text, [&] { return resolve_path(path_, text); });
    }

private:
    py::object path_;
    bool memo_;
    py::dict paths_;
};

// Whether `path` is `dir` or lies below it, on whole components, as `is_relative_to` decides.
bool inside(py::handle module, py::handle path, py::handle dir) {
    // A directory of another type, such as a text, is first made a Path so that both sides are
    // written in the same way before the texts are compared.
    py::object dir_path = Py_TYPE(dir.ptr()) == Py_TYPE(path.ptr())
                              ? py::reinterpret_borrow<py::object>(dir)
                              : global(module, "Path")(dir);
    return text_within(py::str(path), py::str(dir_path));
}

// `graph.add_node(short_name, full_name=..., ...)`, the keyword names made once per graph. A
// keyword call, unlike `add_nodes_from` with (node, attributes) pairs, costs networkx no failed
// hash and no copy of the attributes per node.
class NodeAdder {
public:
    explicit NodeAdder(py::handle graph) : add_node_(graph.attr("add_node")), names_(names().size()) {
        for (std::size_t i = 0; i < names().size(); ++i)
            PyTuple_SET_ITEM(names_.ptr(), i, Py_NewRef(interned(names()[i])));
    }

    void operator()(const Definition& def) const {
        // Slot 0 is spare room that PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee use. Then come
        // the node key as the one positional argument and the 11 keyword values, in the order of
        // names(). Short_name therefore appears twice: as the key and as an attribute.
        PyObject* stack[] = {nullptr,
                             def.short_name.ptr(),
                             def.full_name.ptr(),
                             def.short_name.ptr(),
                             def.source.ptr(),
                             def.module.ptr(),
                             def.package.ptr(),
                             Py_False,
                             def.default_settings.ptr(),
                             def.is_partial.ptr(),
                             def.pdk_type.ptr(),
                             def.tags.ptr(),
                             def.other_sources.ptr()};
        // The count passed is 1 because it covers positional arguments; the number of keyword
        // values is taken from the names tuple.
        steal(PyObject_Vectorcall(add_node_.ptr(), stack + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, names_.ptr()));
    }

private:
    // The order here must match the value order in operator(). An attribute added or moved in one
    // place needs the same change in the other, or values end up under wrong names.
    static const std::array<const char*, 11>& names() {
        static const std::array<const char*, 11> attributes{"full_name", "short_name", "source",   "module",
                                                            "package",   "has_model",  "default_settings",
                                                            "is_partial", "pdk_type", "tags",     "other_sources"};
        return attributes;
    }

    py::object add_node_;
    py::tuple names_;
};

py::object create_depgraph(py::handle module, const Args& a) {
    py::object graph_data = a["graph_data"];
    py::object lib_paths = a["lib_paths"];
    if (lib_paths.is_none() || !truth(lib_paths)) lib_paths = call_global(module, "default_lib_paths");
    // Reached with an empty map when the default has nothing to offer either.
    if (!truth(lib_paths)) raise(PyExc_ValueError, "No library paths given to create depgraph from.");
    if (graph_data.is_none() || !truth(graph_data)) graph_data = global(module, "get_graph_data")(lib_paths);

    // The keys are copied once, in map order; this order decides both which library a function
    // belongs to and which duplicate wins.
    std::vector<py::object> keys;
    for (py::handle key : lib_paths) keys.push_back(py::reinterpret_borrow<py::object>(key));
    if (graph_data.is_none() || !truth(graph_data)) {
        py::list listed;
        for (const auto& key : keys) listed.append(key);
        raise_text(PyExc_ValueError,
                   py::str("Could not parse any static call graph data from given lib paths:\n") + py::repr(listed) +
                       py::str("."));
    }
    py::str layout_library("orbisk");
    std::vector<py::object> order;
    // With three or more libraries the layout library is left out of the order, so its functions
    // do not enter the graph at all. With one or two it stays in.
    for (const auto& key : keys)
        if (keys.size() <= 2 || !equals(key, layout_library)) order.push_back(key);
    auto in_order = [&](py::handle package) {
        for (const auto& key : order)
            if (key.is(package) || equals(key, package)) return true;
        return false;
    };

    py::object functions = graph_data["functions"];
    py::object modules;  // read at the first function that needs it
    // Looked up once per call; each function that gets this far asks them anew.
    py::object settings = global(module, "settings");
    py::object ignored_paths = settings.attr("ignored_paths"), get_pics_dir = settings.attr("get_pics_dir");
    ValidNode is_valid_node(module);
    Resolver resolver(module);
    py::str samples("orbisk.samples"), path_key("path"), rpd_key("resolved_parameter_defaults"),
        pd_key("parameter_defaults"), calls_key("resolved_calls"), gets_key("resolved_component_gets"),
        partial_key("is_partial"), tags_key("tags"), pdk("pdk"), base_pdk("base_pdk");
    py::dict empty_record;
    std::vector<py::object> short_names;  // first-seen order
    py::dict function_slots;  // short name -> index into `all_functions`
    std::vector<std::vector<Definition>> all_functions;

    for_each_item(functions, [&](py::handle q, py::handle record) {
        if (starts_with(q, samples)) return;
        if (!is_valid_node(record)) return;
        py::object package;
        // The first key in map order that begins the qualified name owns the function: with "a"
        // ahead of "a.b", the function a.b.f belongs to "a". All keys are tried, not just those in
        // order, so a function of the left-out layout library is matched to it and then dropped.
        for (const auto& key : keys) {
            if (starts_with(q, key)) {
                package = key;
                break;
            }
        }
        if (!package || !in_order(package)) return;
        Dotted dotted = split_last(q);
        if (!modules) modules = graph_data["modules"];
        // Without a module entry there is no source path, so the function is logged and skipped
        // and the rest of the graph is still built.
        if (!contains(modules, dotted.head)) {
            debug(module, py::str("Module {} not found in graph data for function {}.").format(dotted.head, q));
            return;
        }
        py::object source = modules[dotted.head][path_key];
        py::object resolved_source = resolver.path(source);
        // The resolved path is compared, so an ignored file is recognised however the raw data
        // spells its path.
        if (contains(ignored_paths(), resolved_source)) return;

        py::object written = record[pd_key];
        py::object resolved_defaults = record[rpd_key];
        // A set, because the same factory may be named as a call, as a component get and as a
        // default.
        py::set children;
        for (py::handle call : record[calls_key]) children.add(call);
        for (py::handle get : record[gets_key]) children.add(get);
        for_each_item(resolved_defaults, [&](py::handle name, py::handle value) {
            py::object as_written = written[name];
            // A text default that resolution changed is a reference: written "straight" and
            // resolved "lib.straight" makes lib.straight a child. Where the two are equal, as with
            // a plain "strip", it is an ordinary value and stays out.
            if (differs(value, as_written) && PyUnicode_Check(value.ptr())) children.add(value);
        });
        py::list sorted_children(children);
        // The iteration order of a set of texts can differ between runs, so sorting is what makes
        // the order of children, and with it that of the edges, repeatable.
        throw_if_error(PyList_Sort(sorted_children.ptr()) < 0);

        Definition def;
        def.full_name = py::reinterpret_borrow<py::object>(q);
        def.short_name = dotted.last;
        def.source = source;
        for (py::handle child : sorted_children) {
            // A child unknown to the raw data gets the empty record, which has no decorators and
            // so fails our own check; this removes calls to ordinary functions.
            if (is_valid_node(mapping_get(functions, child, empty_record)))
                def.children.push_back(py::reinterpret_borrow<py::object>(child));
        }
        def.module = dotted.head;
        def.package = package;
        // The node carries the defaults as written in the source; the resolved ones serve to find
        // children.
        def.default_settings = written;
        def.is_partial = record[partial_key];
        // The type depends on where the source lies and not on the library name: below the
        // project's directory it is "pdk", elsewhere "base_pdk".
        def.pdk_type = inside(module, resolved_source, get_pics_dir()) ? pdk : base_pdk;
        def.tags = record[tags_key];

        // A borrowed reference, or null both for a missing key and for an error, which the check
        // below tells apart.
        PyObject* slot = PyDict_GetItemWithError(function_slots.ptr(), def.short_name.ptr());
        if (!slot) {
            throw_if_error(PyErr_Occurred() != nullptr);
            // The index is the size before the new group is appended, and short_names grows in
            // step, so slot i stands for the same name in both. The name must be stored ahead of
            // the move of def, which empties it.
            function_slots[def.short_name] = py::int_(all_functions.size());
            short_names.push_back(def.short_name);
            all_functions.emplace_back();
            all_functions.back().push_back(std::move(def));
        } else {
            all_functions[PyLong_AsSize_t(slot)].push_back(std::move(def));
        }
    });

    // One definition per short name: the earliest library in priority order, then the first seen.
    std::vector<Definition> winners;
    winners.reserve(short_names.size());
    py::set node_names;
    for (std::size_t slot = 0; slot < short_names.size(); ++slot) {
        auto& candidates = all_functions[slot];
        // The size of the list, one past the last index, stands for "none chosen yet".
        std::size_t chosen = candidates.size();
        if (candidates.size() == 1) {
            chosen = 0;
        } else {
            for (const auto& library : order) {
                // The search goes library by library and then by position: with the order A, B and
                // candidates from B, A, A, the second is chosen although B's was seen first.
                for (std::size_t i = 0; i < candidates.size() && chosen == candidates.size(); ++i)
                    if (equals(candidates[i].package, library)) chosen = i;
                if (chosen < candidates.size()) break;
            }
        }
        if (chosen == candidates.size()) continue;
        py::list others;
        // The sources of the losers are kept on the node, so that get_static_records also finds
        // the factory when it is given the file of an overridden definition.
        for (std::size_t i = 0; i < candidates.size(); ++i)
            if (i != chosen) others.append(candidates[i].source);
        Definition winner = std::move(candidates[chosen]);
        winner.other_sources = others;
        node_names.add(short_names[slot]);
        winners.push_back(std::move(winner));
    }

    py::object graph = global(module, "nx").attr("DiGraph")();
    NodeAdder add_node(graph);
    // Nodes go in ahead of all edges, so the graph lists them in first-seen order and with their
    // attributes.
    for (const auto& def : winners) add_node(def);
    py::object add_edges_from = graph.attr("add_edges_from");
    for (const auto& def : winners) {
        py::list edges;
        for (const auto& child : def.children) {
            // Edges join short names, so a child leads to the winner of its name even when the
            // code named another definition: a call to b.straight points to the node "straight"
            // taken from library a.
            py::object name = split_last(child).last;
            // A factory that wraps an overridden one of the same name would get an edge to itself,
            // a cycle on which the topological sort in get_static_records fails.
            if (equals(name, def.short_name)) continue;
            // add_edges_from creates missing nodes without attributes, so children that were
            // filtered out, such as those from ignored files, must not be passed on.
            if (!contains(node_names, name)) continue;
            edges.append(py::make_tuple(def.short_name, name));
        }
        // A call with no edges would add nothing.
        if (!edges.empty()) add_edges_from(edges);
    }
    return graph;
}

// ---- factory records ------------------------------------------------------------------------

py::object get_static_records(py::handle module, const Args& a) {
    py::object graph = a["G"];
    if (graph.is_none()) graph = call_global(module, "create_depgraph");
    const py::object& paths = a["paths"];
    // Empty paths, the default, mean no filter, so the graph is recorded whole.
    bool paths_given = truth(paths);
    Resolver resolver(module);
    py::set given;
    // Both sides are resolved and compared as text, so a relative path matches the absolute source
    // in the graph.
    for (py::handle path : paths) given.add(py::str(resolver.path(path)));

    py::object nx = global(module, "nx");
    py::object from_depgraph = global(module, "m").attr("FactoryRecord").attr("from_depgraph");
    py::object nodes = graph.attr("nodes");
    py::str source_key("source"), others_key("other_sources");
    py::dict records;
    // Lazily, as networkx yields them: records are made while the sort goes on.
    for (py::handle key : nx.attr("topological_sort")(nx.attr("reverse_view")(graph))) {
        if (paths_given) {
            py::object node = nodes[key];
            bool hit = contains(given, py::str(resolver.path(node[source_key])));
            for (py::handle other : node[others_key])
                hit = contains(given, py::str(resolver.path(other))) || hit;
            if (!hit) continue;
        }
        records[key] = from_depgraph(graph, key);
    }
    return records;
}

// ---- plot -----------------------------------------------------------------------------------

long long digit_value(py::handle c) {
    PyObject* value = PyLong_FromUnicodeObject(c.ptr(), 10);
    if (value) {
        long long result = PyLong_AsLongLong(value);
        Py_DECREF(value);
        // PyLong_AsLongLong uses -1 for errors as well as for the number, so the pending exception
        // decides.
        if (result != -1 || !PyErr_Occurred()) return result;
    }
    if (!recoverable_pending()) throw py::error_already_set();
    PyErr_Clear();
    return PyUnicode_READ_CHAR(c.ptr(), 0);
}

// Replaces the text by the sum of its character values until one character is left: "ab" gives 97
// + 98 = 195, then 1 + 9 + 5 = 15, then 6. The loop ends because the digit sum of a number with
// two or more digits is smaller than the number.
py::object int_hash(py::handle, const Args& a) {
    py::object s = a["s"];
    while (PyUnicode_GET_LENGTH(s.ptr()) > 1) {
        long long sum = 0;
        Py_ssize_t size = PyUnicode_GET_LENGTH(s.ptr());
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject* c = PyUnicode_Substring(s.ptr(), i, i + 1);
            throw_if_error(!c);
            sum += digit_value(py::reinterpret_steal<py::object>(c));
        }
        s = py::str(std::to_string(sum));
    }
    // A text of length one or zero skips the loop, so "a" or "" reaches this conversion directly
    // and raises ValueError.
    PyObject* value = PyLong_FromUnicodeObject(s.ptr(), 10);
    throw_if_error(!value);
    return py::reinterpret_steal<py::object>(value);
}

py::str color_name(long long number) {
    std::string name("C");
    name += std::to_string(number);
    return py::str(name);
}

// Gives each package a matplotlib cycle colour, "C" and a number, from its hash. This keeps a
// package's colour the same from graph to graph as long as no other package claims the same
// number.
py::object color_map(py::handle module, const Args& a) {
    const py::object& graph = a["G"];
    py::object hash = global(module, "_int_hash");
    py::object nodes = graph.attr("nodes");
    py::dict temp;
    py::int_ ten(10);
    for (py::handle node : nodes) {
        py::object package = nodes[node]["package"];
        py::object number = hash(package);
        if (temp.contains(package)) continue;
        temp[package] = py::str("C") + py::str(number.attr("__mod__")(ten));
    }
    // From ten packages on the hashed colours are returned as they are, and packages may share
    // one.
    if (py::len(temp) > 9) return temp;
    py::dict colors;
    std::unordered_set<long long> used;
    // Packages are taken in the order met. A number in use is raised to the next free one: two
    // packages hashed to 6 get C6 and C7.
    for (auto [package, color] : temp) {
        // Drops the leading "C" to get the number back.
        py::object digits = py::str(color)[py::slice(1, {}, {})];
        long long number = PyLong_AsLongLong(py::int_(digits).ptr());
        throw_if_error(number == -1 && PyErr_Occurred());
        while (used.count(number)) ++number;
        used.insert(number);
        colors[package] = color_name(number);
    }
    return colors;
}

py::object plot_depgraph(py::handle module, const Args& a) {
    const py::object& graph = a["G"];
    py::dict colors = global(module, "_color_map")(graph);
    py::list node_colors;
    py::object nodes = graph.attr("nodes");
    // networkx pairs this list with the nodes by position, so it has to follow the graph's own
    // node order.
    for (py::handle node : nodes) node_colors.append(colors[nodes[node]["package"]]);
    py::object nx = global(module, "nx");
    // This layout needs pydot and an installed Graphviz, whose program named by prog computes the
    // positions.
    py::object pos = nx.attr("nx_pydot").attr("graphviz_layout")(graph, py::arg("prog") = a["prog"]);
    py::object labels = nx.attr("get_node_attributes")(graph, "short_name");
    // Labels are switched off here because the next call draws them from short_name in a smaller
    // font.
    nx.attr("draw")(graph, pos, py::arg("with_labels") = false, py::arg("node_size") = 100,
                    py::arg("node_color") = node_colors, py::arg("alpha") = 0.3);
    nx.attr("draw_networkx_labels")(graph, pos, labels, py::arg("font_size") = 5);
    py::object plt = global(module, "plt");
    // Empty scatter plots add no points but leave one legend entry per library, in the colour of
    // its nodes.
    for_each_item(colors, [&](const py::object& package, const py::object& color) {
        plt.attr("scatter")(py::list(), py::list(), py::arg("color") = color, py::arg("label") = package,
                            py::arg("alpha") = 0.3);
    });
    plt.attr("legend")();
    if (truth(a["show"])) plt.attr("show")();
    return py::none();
}

// ---- definitions ----------------------------------------------------------------------------

const Function default_lib_paths_fn{{"default_lib_paths", {}},
                                    "The library map to analyse: PDK, base-PDK libraries, cells, layout library.",
                                    default_lib_paths};
const Function get_graph_data_fn{{"get_graph_data", {arg("lib_paths", Type::dict).optional(defaults::none)}},
                                 "Raw static analysis of the libraries, kept until invalidate_graph_cache().",
                                 get_graph_data};
const Function invalidate_graph_cache_fn{{"invalidate_graph_cache", {}},
                                         "Forget the raw analysis; call after source files change.",
                                         invalidate_graph_cache};
// The graph data can be passed by position alone and the library map by keyword alone, so the two
// dicts cannot be swapped by accident.
const Function create_depgraph_fn{
    {"create_depgraph",
     {arg("graph_data", Type::dict).positional_only().optional(defaults::none),
      arg("lib_paths", Type::dict).keyword_only().optional(defaults::none)}},
    "The directed graph of cell factories, from each factory to those it uses.", create_depgraph};
// The empty tuple as default for paths is what get_static_records reads as "no filter".
const Function get_static_records_fn{
    {"get_static_records", {arg("G").positional_only().optional(defaults::none),
                            arg("paths").keyword_only().optional(defaults::empty_tuple)}},
    "Factory records, children first; with paths, only the factories of those files.", get_static_records};
const Function plot_depgraph_fn{
    {"plot_depgraph", {arg("G").positional_only(), arg("prog", Type::str).keyword_only().optional(defaults::text("neato")),
                       arg("show", Type::bool_).keyword_only().optional(defaults::yes)}},
    "Draw the dependency graph, coloured by library.", plot_depgraph};
const Function get_errors_fn{{"_get_errors", {arg("graph_data", Type::dict), arg("module", Type::str)}}, nullptr,
                             get_errors};
// The definition for the extern declaration above ValidNode; the two must keep the same name and
// type.
const Function is_valid_node_fn{{"_is_valid_node", {arg("func_info", Type::dict)}}, nullptr, is_valid_node};
const Function color_map_fn{{"_color_map", {arg("G")}}, nullptr, color_map};
const Function int_hash_fn{{"_int_hash", {arg("s", Type::str)}}, nullptr, int_hash};
const Function find_lib_root_fn{{"_find_lib_root", {arg("lib_path")}}, nullptr, find_lib_root};
const Function find_lib_name_fn{{"_find_lib_name", {arg("lib_path")}}, nullptr, find_lib_name};
const Function extract_module_names_fn{{"_extract_module_names", {arg("pdk")}}, nullptr, extract_module_names};
const Function is_submodule_of_fn{
    {"_is_submodule_of", {arg("module_name", Type::str), arg("parent_name", Type::str)}}, nullptr, is_submodule_of};

void exec_depgraph(py::module_ m) {
    m.attr("importlib") = py::module_::import("importlib");
    bind_from(m, "collections.abc", {"Iterable"});
    bind_from(m, "functools", {"cache"});
    bind_from(m, "pathlib", {"Path"});
    bind_from(m, "vantrel.core.lazy", {"lazy_import"});
    // The path memo's guard compares with what the module held at load.
    hold(m, "Path", global(m, "Path"));

    // Columns are the name in this module, the source module and the attribute to take from it;
    // nullptr asks for the module itself. The functions above fetch these by the first column
    // through global(), so renaming one here means changing its lookups too.
    static const char* const handles[][3] = {
        {"get_base_pdk", "vantrel.core.pdk", "get_base_pdk"},
        {"obx", "orbisk", nullptr},
        {"m", "vantrel.models", nullptr},
        {"log", "vantrel.logger", "get_logger"},
        {"settings", "vantrel.settings", nullptr},
        {"nx", "networkx", nullptr},
        {"plt", "matplotlib.pyplot", nullptr},
        {"generate_call_graph", "vantrel.vantrel", "generate_call_graph"},
    };
    py::object lazy_import = global(m, "lazy_import");
    for (const auto& [name, source, attribute] : handles)
        m.attr(name) = attribute ? lazy_import(source, attribute) : lazy_import(source);

    add_cached<default_lib_paths_fn>(m);
    // get_graph_data reads this attribute before it has stored anything, so it must exist from
    // load on.
    m.attr("_cached_graph_data") = py::none();
    add_function<get_graph_data_fn>(m);
    add_function<invalidate_graph_cache_fn>(m);
    add_function<create_depgraph_fn>(m);
    add_function<get_static_records_fn>(m);
    add_function<plot_depgraph_fn>(m);
    add_function<get_errors_fn>(m);
    add_function<is_valid_node_fn>(m);
    add_function<color_map_fn>(m);
    add_function<int_hash_fn>(m);
    add_function<find_lib_root_fn>(m);
    add_function<find_lib_name_fn>(m);
    add_function<extract_module_names_fn>(m);
    add_function<is_submodule_of_fn>(m);
}

}  // namespace

VANTREL_MODULE(depgraph, "Static dependency graph of cell factories.", exec_depgraph)
