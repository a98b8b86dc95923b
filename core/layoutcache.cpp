// vantrel.core.layoutcache: saves the default layout to the build directory's cache file, loads
// it back, and deletes cached cells by factory or cell name with every cell that places them.
#include "support/files.hpp"
#include "support/lock.hpp"
#include "support/support.hpp"

#include <cmath>
#include <vector>

namespace {

using namespace vantrel;

py::object default_layout(py::handle module) { return global(module, "obx").attr("default_layout"); }

// Load, save and deletion each replace the library or the file under this lock, so none of them
// meets another half done; a build takes no part in it.
HeldLock cache_lock(py::handle module) { return HeldLock(global(module, "_layoutcache_lock")); }

py::object pop_registry_entry(py::handle tkcells, py::handle index) {
    return tkcells.attr("pop")(index, py::none());
}

bool is_runtime_error(const py::error_already_set& error) { return error.matches(PyExc_RuntimeError); }

// ---- replacing the library on a load --------------------------------------------------------------

// The layer table a load keeps: every layer at its index with its info.
struct LayerTable {
    py::list indexes, infos;
};

LayerTable layer_table_of(py::handle layout) {
    LayerTable table{layout.attr("layer_indexes")(), layout.attr("layer_infos")()};
    if (table.indexes.size() != table.infos.size())
        raise(PyExc_ValueError, "layer indexes and layer infos differ in length");
    return table;
}

void insert_layers(py::handle layout, const LayerTable& table) {
    for (std::size_t i = 0; i < table.indexes.size(); ++i)
        layout.attr("insert_layer_at")(table.indexes[i], table.infos[i]);
}

// A zero unit reads without complaint, and then every later build fails inside the kernel.
void check_dbu(py::handle layout) {
    py::object dbu = layout.attr("dbu");
    double value = PyFloat_AsDouble(dbu.ptr());
    throw_if_error(value == -1.0 && PyErr_Occurred());
    if (!(std::isfinite(value) && value > 0.0))
        raise(PyExc_ValueError, "database unit %R is not a positive finite number", dbu.ptr());
}

void read_cache(py::handle kl, py::handle path) {
    kl.attr("read")(path, py::arg("metadata") = "overwrite", py::arg("register_cells") = true,
                    py::arg("test_merge") = false);
}

// What the library holds: its KLayout layout and its registry.
struct Content {
    py::object layout, registry;
};

// Puts `content` in the library with no Python code run, so nothing can land between the two.
// Both attributes exist already: nothing is allocated.
void install(py::handle kl, const Content& content) {
    throw_if_error(PyObject_GenericSetAttr(kl.ptr(), interned("layout"), content.layout.ptr()) < 0);
    throw_if_error(PyObject_GenericSetAttr(kl.ptr(), interned("tkcells"), content.registry.ptr()) < 0);
}

// An empty layout and registry as the kernel makes them, with the library's layers and unit,
// which is what a clear keeping the layer table leaves.
Content emptied(py::handle kl, const LayerTable& layers, py::handle dbu) {
    py::object blank = py::type::of(kl)(py::str("layoutcache load"));
    Content content{blank.attr("layout"), blank.attr("tkcells")};
    content.layout.attr("dbu") = dbu;
    insert_layers(content.layout, layers);
    return content;
}

// Each registry entry gets its own cell object, as a clear binds them: an entry kept elsewhere
// then sees its cell go with the old layout, never a new cell at its index.
void pin_entries(py::handle kl) {
    for (py::handle view : kl.attr("kcells").attr("values")()) (void)view;
}

// The old layout goes as a clear would take it: every cell object made from it sees its cell
// destroyed. The registry stays the dict it was; should even that copy find no memory, the
// library keeps the read's own dict, as full.
void retire(py::handle kl, const Content& old, const Content& fresh) {
    PyDict_Clear(old.registry.ptr());
    if (PyDict_Update(old.registry.ptr(), fresh.registry.ptr()) == 0)
        throw_if_error(PyObject_GenericSetAttr(kl.ptr(), interned("tkcells"), old.registry.ptr()) < 0);
    else
        PyErr_Clear();
    PyObject* cleared = PyObject_CallMethodNoArgs(old.layout.ptr(), interned("clear"));
    if (!cleared) PyErr_WriteUnraisable(old.layout.ptr());
    Py_XDECREF(cleared);
}

// The file is read into an empty layout and registry put in the library's place; the library's
// own stay whole beside them until the read and the unit check have passed, and come back by two
// assignments, which no interrupt or failed allocation can split, when anything fails.
void replace_library(py::handle module, py::handle kl) {
    Content old{kl.attr("layout"), kl.attr("tkcells")};
    LayerTable layers = layer_table_of(old.layout);
    pin_entries(kl);
    Content fresh = emptied(kl, layers, old.layout.attr("dbu"));
    try {
        install(kl, fresh);
        read_cache(kl, call_global(module, "_layoutcache_path"));
        check_dbu(fresh.layout);
    } catch (...) {
        install(kl, old);
        throw;
    }
    retire(kl, old, fresh);
}

// KLayout's reader errors name the file already; any other failure is reported as the cache's.
bool names_file(const py::error_already_set& error, py::handle path) {
    return error.matches(PyExc_RuntimeError) && contains(py::str(error.value()), py::str(path));
}

// ---- paths, load and save ------------------------------------------------------------------------

py::object cache_path(py::handle module, const char* file_name) {
    py::object build_dir = global(module, "settings").attr("get_build_dir")();
    return build_dir.attr("__truediv__")(py::str(file_name));
}

py::object layoutcache_path(py::handle module, const Args&) { return cache_path(module, "layoutcache.oas"); }

py::object temp_layoutcache_path(py::handle module, const Args&) {
    return cache_path(module, "layoutcache.temp.gds");
}

py::object load_layoutcache(py::handle module, const Args&) {
    HeldLock held = cache_lock(module);
    py::object path = call_global(module, "_layoutcache_path");
    py::object kl = default_layout(module);
    if (!truth(path.attr("exists")())) {
        log(module, "info", py::str("Creating new LAYOUTCACHE."), "log");
        return kl;
    }
    log(module, "info", py::str("Loading LAYOUTCACHE from file."), "log");
    try {
        replace_library(module, kl);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception) || names_file(error, path)) throw;
        py::str message = py::str("Cannot load the layout cache {}: {}").format(path, error.value());
        raise_from(py::handle(PyExc_RuntimeError)(message), error.value());
    }
    return kl;
}

// `path.resolve()`; for a pathlib path, as the C library resolves it (see resolve_path).
py::object resolved(py::handle path) {
    py::object path_class = py::module_::import("pathlib").attr("Path");
    return is_instance(path, path_class) ? resolve_path(py::type::of(path), path) : path.attr("resolve")();
}

// The temporary file lies beside the cache's real place, so that the rename never crosses a file
// system and a cache the user linked elsewhere stays a link. Only its name is taken: a link at the
// temporary path is removed as any file there, never followed.
py::object save_layoutcache(py::handle module, const Args&) {
    HeldLock held = cache_lock(module);
    py::object kl = default_layout(module);
    call_global(module, "_remove_duplicate_cell_names", kl);
    py::object path = resolved(call_global(module, "_layoutcache_path"));
    py::object temp = call_global(module, "_temp_layoutcache_path");
    make_dirs(temp.attr("parent"));
    temp = path.attr("parent") / temp.attr("name");
    ClaimedFile claim(fs_bytes(temp), path);
    if (claim.busy()) {
        log(module, "info", py::str("LAYOUTCACHE not saved: another save is writing {}").format(temp), "log");
        return kl;
    }
    write_for_target(claim.path(), path, [&] { kl.attr("write")(temp, py::arg("convert_external_cells") = true); });
    claim.commit_layout_to(fs_bytes(path), path);
    return kl;
}

// ---- deletion ---------------------------------------------------------------------------------------

py::object maybe_get_factory_name(py::handle, const Args& a) {
    py::object name;
    try {
        name = a["kcell"].attr("factory_name");
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_ValueError) || error.matches(PyExc_AttributeError)) return py::none();
        throw;
    }
    return expect(Type::str, name, true);
}

py::object factory_name_to_cell_idxs(py::handle module, const Args& a) {
    py::dict kcells = py::module_::import("builtins").attr("dict")(a["layout"].attr("kcells"));
    py::object maybe = global(module, "_maybe_get_factory_name");
    py::dict result;
    for (auto [index, kcell] : kcells) {
        py::object name = maybe(kcell);
        if (name.is_none() || !truth(name)) continue;
        py::object key = kcell.attr("factory_name");
        if (!result.contains(key)) result[key] = py::list();
        py::list(result[key]).append(index);
    }
    return result;
}

py::list sorted_list(py::handle values) { return py::module_::import("builtins").attr("sorted")(values); }

py::object all_cell_idxs_to_delete(py::handle, const Args& a) {
    const py::object& layout = a["layout"];
    py::object kdb_layout = layout.attr("layout");
    py::object tkcells = layout.attr("tkcells");
    py::list stack = sorted_list(py::set(a["cell_idxs"]));
    py::set to_delete;
    while (!stack.empty()) {
        py::object index = stack.attr("pop")();
        if (to_delete.contains(index)) continue;
        py::object cell;
        try {
            cell = kdb_layout.attr("cell")(index);
        } catch (py::error_already_set& error) {
            if (!is_runtime_error(error)) throw;
            pop_registry_entry(tkcells, index);
            continue;
        }
        if (truth(cell.attr("_destroyed")())) {
            pop_registry_entry(tkcells, index);
            continue;
        }
        to_delete.add(index);
        stack.attr("extend")(cell.attr("each_parent_cell")());
    }
    return sorted_list(to_delete);
}

// A cell taken out of the registry for deletion, with what a failed deletion puts back.
struct TakenCell {
    py::object index, cell, entry;
    bool was_locked;
};

// Unlocks the cell of `index` and takes its entry out of the registry; false when it has no
// live cell, whose entry then goes for good.
bool take_cell(py::handle kdb_layout, py::handle tkcells, const py::object& index, std::vector<TakenCell>& taken) {
    try {
        py::object cell = kdb_layout.attr("cell")(index);
        if (truth(cell.attr("_destroyed")())) {
            pop_registry_entry(tkcells, index);
            return false;
        }
        bool was_locked = truth(cell.attr("locked"));
        cell.attr("locked") = false;
        taken.push_back({index, cell, py::none(), was_locked});
        taken.back().entry = pop_registry_entry(tkcells, index);
        return true;
    } catch (py::error_already_set& error) {
        if (!is_runtime_error(error)) throw;
        pop_registry_entry(tkcells, index);
        return false;
    }
}

// A build may place a cell and lock the new parent after the cells were chosen: KLayout would
// refuse that parent only after emptying some of the cells, so the deletion stops before it.
void refuse_locked_placers(py::handle kdb_layout, const py::list& deletable) {
    py::set doomed(deletable);
    for (auto index : deletable) {
        py::object cell = kdb_layout.attr("cell")(index);
        for (auto parent : items_of(cell.attr("each_parent_cell")())) {
            if (doomed.contains(parent)) continue;
            py::object placer = kdb_layout.attr("cell")(parent);
            if (truth(placer.attr("locked")))
                raise(PyExc_RuntimeError, "Cell %R cannot be modified as it is locked: it places %R, which is deleted",
                      placer.attr("name").ptr(), cell.attr("name").ptr());
        }
    }
}

// Undoes take_cell for every cell still alive, so a failed deletion loses no registry entry. The
// entry taken wins over one a build registered meanwhile: only it holds the cell's kernel data.
void put_back(py::handle tkcells, const std::vector<TakenCell>& taken) {
    for (const TakenCell& cell : taken) {
        if (truth(cell.cell.attr("_destroyed")())) continue;
        cell.cell.attr("locked") = py::bool_(cell.was_locked);
        if (!cell.entry.is_none()) tkcells[cell.index] = cell.entry;
    }
}

// Whose records a deletion sets back to "UNKNOWN": every factory whose cells go, or only those
// left with no cell, as when older copies of a name go and the newest, just built, stays.
enum class Reset { every_factory, factories_left_without_cells };

// The names of the factories that still have a cell once the cells of `doomed` are gone.
py::set factories_keeping_cells(py::handle module, py::handle layout, const py::list& doomed) {
    py::set gone(doomed);
    py::set keeping;
    py::dict by_factory = call_global(module, "_factory_name_to_cell_idxs", layout);
    for (auto [name, indices] : by_factory) {
        for (auto index : items_of(indices)) {
            if (gone.contains(index)) continue;
            keeping.add(name);
            break;
        }
    }
    return keeping;
}

py::list delete_cells_resetting(py::handle module, py::handle layout, py::handle cell_idxs, Reset reset) {
    py::list indices = call_global(module, "_all_cell_idxs_to_delete", layout, cell_idxs);
    py::object db = global(module, "db");
    py::list records(db.attr("get_factories_by_idxs")(*py::tuple(indices)).attr("values")());
    py::set keeping = reset == Reset::every_factory || records.empty()
                          ? py::set()
                          : factories_keeping_cells(module, layout, indices);
    py::list changed, names;
    for (auto record : records) {
        py::object name = record.attr("name");
        names.append(name);
        if (keeping.contains(name)) continue;
        record.attr("status") = py::str("UNKNOWN");
        changed.append(record);
    }
    db.attr("add_factories")(*py::tuple(changed));
    db.attr("remove_components_by_factories")(*py::tuple(names));

    py::object kdb_layout = layout.attr("layout");
    py::object tkcells = layout.attr("tkcells");
    std::vector<TakenCell> taken;
    py::list deletable;
    try {
        for (auto index : indices) {
            if (take_cell(kdb_layout, tkcells, py::reinterpret_borrow<py::object>(index), taken))
                deletable.append(index);
        }
        refuse_locked_placers(kdb_layout, deletable);
        if (!deletable.empty()) kdb_layout.attr("delete_cells")(deletable);
    } catch (py::error_already_set&) {
        put_back(tkcells, taken);
        throw;
    }
    return deletable;
}

py::object delete_cells(py::handle module, const Args& a) {
    return delete_cells_resetting(module, a["layout"], a["cell_idxs"], Reset::every_factory);
}

// Before a save, every name borne by several cells keeps only its newest cell.
py::object remove_duplicate_cell_names(py::handle module, const Args& a) {
    const py::object& layout = a["layout"];
    // Walked over a copy, as reading a name may run code; a save walks thousands of entries.
    py::object tkcells = attr(layout, "tkcells");
    PyObject* copy = PyDict_CheckExact(tkcells.ptr()) ? PyDict_Copy(tkcells.ptr())
                                                      : PyDict_New();
    throw_if_error(!copy);
    py::dict registry = py::reinterpret_steal<py::dict>(copy);
    if (!PyDict_CheckExact(tkcells.ptr())) throw_if_error(PyDict_MergeFromSeq2(copy, call_method(tkcells, "items").ptr(), 1) < 0);
    // Index sets are made only for names that come twice: most names are borne once.
    py::dict first_index, by_name;
    Py_ssize_t pos = 0;
    PyObject *index = nullptr, *base = nullptr;
    while (PyDict_Next(registry.ptr(), &pos, &index, &base)) {
        py::object name = attr(base, "name");
        PyObject* first = PyDict_SetDefault(first_index.ptr(), name.ptr(), index);
        throw_if_error(!first);
        if (first == index) continue;  // keys differ, so only this entry's own index is identical
        PyObject* indices = PyDict_GetItemWithError(by_name.ptr(), name.ptr());
        if (!indices) {
            throw_if_error(PyErr_Occurred());
            py::set fresh;
            fresh.add(py::handle(first));
            by_name[name] = fresh;
            indices = fresh.ptr();
        }
        throw_if_error(PySet_Add(indices, index) < 0);
    }
    py::set doomed;
    py::object max = py::module_::import("builtins").attr("max");
    for (auto [name, entry] : by_name) {
        py::object highest = max(entry);
        for (auto index : py::reinterpret_borrow<py::set>(entry))
            if (!equals(index, highest)) doomed.add(index);
    }
    return delete_cells_resetting(module, layout, doomed, Reset::factories_left_without_cells);
}

py::object delete_cell(py::handle module, const Args& a) {
    py::list one;
    one.append(a["cell_idx"]);
    return call_global(module, "_delete_cells", a["layout"], one);
}

py::object get_top_cell_idxs(py::handle, const Args& a) {
    py::list result;
    for (auto cell : py::reinterpret_borrow<py::iterable>(a["layout"].attr("layout").attr("top_cells")()))
        result.append(cell.attr("cell_index")());
    return result;
}

py::object get_unnamed_top_cell_idxs(py::handle module, const Args& a) {
    const py::object& layout = a["layout"];
    py::object tkcells = layout.attr("tkcells");
    py::str unnamed("unnamed");
    py::list result;
    for (auto index : py::reinterpret_borrow<py::iterable>(call_global(module, "_get_top_cell_idxs", layout))) {
        py::object entry = tkcells.attr("get")(index, py::none());
        if (entry.is_none()) continue;
        if (contains(entry.attr("name").attr("lower")(), unnamed)) result.append(index);
    }
    return result;
}

py::object delete_unnamed_top_cells(py::handle module, const Args& a) {
    const py::object& layout = a["layout"];
    py::list result;
    py::list pass = call_global(module, "_get_unnamed_top_cell_idxs", layout);
    while (!pass.empty()) {
        call_global(module, "_delete_cells", layout, pass);
        for (auto index : pass) result.append(index);
        pass = call_global(module, "_get_unnamed_top_cell_idxs", layout);
    }
    return result;
}

py::object clear_cells_from_cache(py::handle module, const Args& a) {
    HeldLock held = cache_lock(module);
    py::object kl = default_layout(module);
    py::dict by_factory = call_global(module, "_factory_name_to_cell_idxs", kl);
    py::dict by_name;
    for (auto item : py::reinterpret_borrow<py::iterable>(kl.attr("tkcells").attr("items")())) {
        auto [index, cell] = unpack_pair(item);
        by_name[cell.attr("name")] = index;
    }
    py::list to_delete;
    for (auto name : a.var_positional()) {
        if (by_factory.contains(name)) {
            for (auto index : py::list(by_factory[name])) to_delete.append(index);
        } else if (by_name.contains(name)) {
            to_delete.append(by_name[name]);
        }
    }
    py::list result = call_global(module, "_delete_cells", kl, to_delete);
    if (truth(a["remove_unnamed"])) {
        for (auto index : py::reinterpret_borrow<py::iterable>(call_global(module, "_delete_unnamed_top_cells", kl)))
            result.append(index);
    }
    return result;
}

// ---- definitions -----------------------------------------------------------------------------------

const Param layout_param = arg("layout");

const Function load_layoutcache_fn{{"load_layoutcache", {}},
                                   "Load the layout cache file into the default layout.", load_layoutcache};
const Function save_layoutcache_fn{{"save_layoutcache", {}}, "Save the default layout to the layout cache file.",
                                   save_layoutcache};
const Function layoutcache_path_fn{{"_layoutcache_path", {}}, nullptr, layoutcache_path};
const Function temp_layoutcache_path_fn{{"_temp_layoutcache_path", {}}, nullptr, temp_layoutcache_path};
const Function remove_duplicate_cell_names_fn{{"_remove_duplicate_cell_names", {layout_param}}, nullptr,
                                              remove_duplicate_cell_names};
const Function clear_cells_from_cache_fn{
    {"clear_cells_from_cache",
     {star("factory_names"), arg("remove_unnamed", Type::bool_).keyword_only().optional(defaults::yes)}},
    "Delete cells from the layout cache by factory or cell name, with every cell that places them.",
    clear_cells_from_cache};
const Function delete_cells_fn{{"_delete_cells", {layout_param, arg("cell_idxs")}}, nullptr, delete_cells};
const Function delete_cell_fn{{"_delete_cell", {layout_param, arg("cell_idx", Type::int_)}}, nullptr, delete_cell};
const Function all_cell_idxs_to_delete_fn{{"_all_cell_idxs_to_delete", {layout_param, arg("cell_idxs")}}, nullptr,
                                          all_cell_idxs_to_delete};
const Function factory_name_to_cell_idxs_fn{{"_factory_name_to_cell_idxs", {layout_param}}, nullptr,
                                            factory_name_to_cell_idxs};
const Function maybe_get_factory_name_fn{{"_maybe_get_factory_name", {arg("kcell")}}, nullptr,
                                         maybe_get_factory_name};
const Function get_top_cell_idxs_fn{{"_get_top_cell_idxs", {layout_param}}, nullptr, get_top_cell_idxs};
const Function get_unnamed_top_cell_idxs_fn{{"_get_unnamed_top_cell_idxs", {layout_param}}, nullptr,
                                            get_unnamed_top_cell_idxs};
const Function delete_unnamed_top_cells_fn{{"_delete_unnamed_top_cells", {layout_param}}, nullptr,
                                           delete_unnamed_top_cells};

void exec_layoutcache(py::module_ m) {
    bind_from(m, "vantrel.core.lazy", {"lazy_import"});
    py::object lazy_import = global(m, "lazy_import");
    m.attr("obx") = lazy_import("orbisk");
    m.attr("log") = lazy_import("vantrel.logger", "get_logger");
    m.attr("settings") = lazy_import("vantrel.settings");
    m.attr("db") = lazy_import("vantrel.core.database");
    // Re-entrant: code the module calls back (a log handler, the database) may save or load again
    // in the same thread, which a plain lock would leave waiting for itself.
    add_lock(m, "_layoutcache_lock", py::module_::import("threading").attr("RLock"));
    py::list all;
    all.append("clear_cells_from_cache");
    m.attr("__all__") = all;

    add_function<load_layoutcache_fn>(m);
    add_function<save_layoutcache_fn>(m);
    add_function<layoutcache_path_fn>(m);
    add_function<temp_layoutcache_path_fn>(m);
    add_function<remove_duplicate_cell_names_fn>(m);
    add_function<clear_cells_from_cache_fn>(m);
    add_function<delete_cells_fn>(m);
    add_function<delete_cell_fn>(m);
    add_function<all_cell_idxs_to_delete_fn>(m);
    add_function<factory_name_to_cell_idxs_fn>(m);
    add_function<maybe_get_factory_name_fn>(m);
    add_function<get_top_cell_idxs_fn>(m);
    add_function<get_unnamed_top_cell_idxs_fn>(m);
    add_function<delete_unnamed_top_cells_fn>(m);
}

}  // namespace

VANTREL_MODULE(layoutcache, "Save, load and prune the cached cell library of the default layout.", exec_layoutcache)
