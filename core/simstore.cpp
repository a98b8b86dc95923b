// vantrel.core.simstore: simulation results as JSON files named by an ID derived from the
// simulation's inputs, with lookup by ID or identity, filtered listings and deletion.
#include "support/files.hpp"
#include "support/support.hpp"

#include <cerrno>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace vantrel;

// ---- names that become paths ----------------------------------------------------------------

// `os.sep`; POSIX has no `os.altsep`.
bool holds_separator(py::handle text) {
    // PyUnicode_FindChar answers -1 when the character is absent and -2 when it fails with a
    // Python exception set, so the two are kept apart: -1 gives false, -2 is thrown.
    Py_ssize_t at = PyUnicode_FindChar(text.ptr(), '/', 0, PY_SSIZE_T_MAX, 1);
    throw_if_error(at == -2);
    return at >= 0;
}

// Only what would lead out of the store root: "." is the root itself, and a backslash is a plain
// character on POSIX.
void refuse_type(py::handle simulation_type) {
    if (holds_separator(simulation_type) || equals(simulation_type, py::str("..")))
        raise(PyExc_ValueError, "simulation_type must not hold a path separator or be '..': %R",
              simulation_type.ptr());
}

// `what` is the parameter name put in front of the message, so the caller of the Python function
// can tell which argument was refused.
void refuse_separator(py::handle text, const char* what) {
    if (holds_separator(text)) raise(PyExc_ValueError, "%s must not hold a path separator: %R", what, text.ptr());
}

// ---- file system, with the GIL released --------------------------------------------------------

// bench_simstore list/save rows: 0.73x/1.02x of plain Python here, 1.4-1.6x/1.26-1.33x through os and pathlib.

std::string child(const std::string& dir, const std::string& name) {
    // A directory that already ends in a slash gets no second one: "/" and "a" give "/a", while
    // "/x" and "a" give "/x/a".
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// The size test comes first because the subtraction is unsigned and would wrap for a text shorter
// than the suffix. An empty suffix matches any name, which type_dirs relies on to get a full
// listing.
bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A directory's own entries whose names end in `suffix`, in the order the file system
// lists them; `error` is the errno of a directory that cannot be listed.
struct Entries {
    // 0 means the listing ran to its end. After a failure part way through, `names` still holds
    // what was read before it.
    int error = 0;
    std::vector<std::string> names;
};

// Touches no Python object, so callers may run it with the GIL released. Failures come back as a
// number because raising needs the GIL.
Entries list_dir(const std::string& dir, const std::string& suffix) {
    Entries out;
    DIR* stream = opendir(dir.c_str());
    if (!stream) {
        out.error = errno;
        return out;
    }
    for (;;) {
        // readdir returns null both at the end of the directory and on failure, and leaves errno
        // alone at the end. Clearing it before each call makes a nonzero value afterwards mean a
        // real failure.
        errno = 0;
        dirent* entry = readdir(stream);
        if (!entry) {
            out.error = errno;
            break;
        }
        // The name is copied at once, since the entry belongs to the stream and the next readdir
        // may overwrite it.
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (ends_with(name, suffix)) out.names.push_back(std::move(name));
    }
    closedir(stream);
    return out;
}

// `Path.is_dir()`: follows links; a missing or looping target is simply not a directory.
bool is_dir(const std::string& path, int& error) {
    // `error` is written only for failures other than the listed ones, so the caller must set it
    // to 0 first. An entry removed between the listing and this call gives ENOENT and counts as no
    // directory.
    struct stat info;
    if (stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
    if (errno != ENOENT && errno != ENOTDIR && errno != EBADF && errno != ELOOP) error = errno;
    return false;
}

// The type directories of the store root, as `iterdir()` plus `is_dir()` finds them.
struct TypeDirs {
    int error = 0;
    // The path `error` belongs to: the root when it could not be listed, otherwise the entry whose
    // stat failed.
    std::string error_path;
    std::vector<std::string> names;
};

// The first failing entry ends the walk, so callers must look at `error` before using `names`,
// which may then be incomplete. Plain files in the root are dropped without an error.
TypeDirs type_dirs(const std::string& root) {
    TypeDirs out;
    Entries entries = list_dir(root, "");
    if (entries.error) {
        out.error = entries.error;
        out.error_path = root;
        return out;
    }
    for (auto& name : entries.names) {
        std::string path = child(root, name);
        int error = 0;
        bool dir = is_dir(path, error);
        if (error) {
            out.error = error;
            out.error_path = path;
            return out;
        }
        if (dir) out.names.push_back(std::move(name));
    }
    return out;
}

// Reads a whole file; 0 or the errno of the failing call.
int read_file(const std::string& path, std::string& data) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    // Clearing keeps the capacity, so a caller that passes the same string for many files spares
    // most of the allocations.
    data.clear();
    struct stat info;
    // The size is a hint for reserving memory and nothing more. The loop below reads until end of
    // file, so a failed fstat or a file that changes length does not decide how much is returned.
    if (fstat(fd, &info) == 0 && info.st_size > 0) data.reserve(static_cast<std::size_t>(info.st_size));
    char chunk[1 << 16];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0) {
            // A signal that interrupts the read before any data arrived is not a failure, so the
            // same read is tried again.
            if (errno == EINTR) continue;
            // errno is saved before close, which may overwrite it. `data` can hold a partial file
            // on this path and must not be used when the result is nonzero.
            int error = errno;
            close(fd);
            return error;
        }
        if (got == 0) break;
        data.append(chunk, static_cast<std::size_t>(got));
    }
    close(fd);
    return 0;
}

// ---- log lines ------------------------------------------------------------------------------

void log_line(py::handle module, const char* level, const char* prefix, py::handle value) {
    // Both parts go through str(), so `value` may be a Path as well as a string.
    log(module, level, py::str(prefix) + py::str(value), "log");
}

// ---- identity and single results ----------------------------------------------------------------

py::object compute_simulation_id(py::handle module, const Args& a) {
    // The key names and the set of fields are part of the hashed text. Changing either gives every
    // simulation a new ID, and results already on disk are no longer found by identity.
    // Wavelengths and the PDK version are not among the fields, so they do not influence the ID.
    py::dict identity;
    identity["component_name"] = a["component_name"];
    identity["factory_name"] = a["factory_name"];
    identity["component_settings"] = a["component_settings"];
    identity["model_parameters"] = a["model_parameters"];
    // The hyperparameters are dumped to plain values first, because json.dumps cannot serialize a
    // model object.
    identity["hyperparameters"] = call_method(a["hyperparameters"], "model_dump");
    identity["simulation_type"] = a["simulation_type"];
    // Sorted keys make the text independent of insertion order at each nesting level: {"b": 1,
    // "a": 2} and {"a": 2, "b": 1} hash alike. The default separators are hashed too, so another
    // JSON writer or other options would change the IDs.
    py::object text = call_kw(attr(global(module, "json"), "dumps"), {identity}, {{"sort_keys", Py_True}});
    PyObject* encoded = PyUnicode_AsUTF8String(text.ptr());
    // The encoder returns null with an exception set on failure, so this check has to come before
    // the wrapper below takes over the new reference.
    throw_if_error(!encoded);
    py::bytes utf8 = py::reinterpret_steal<py::bytes>(encoded);
    py::object digest = call_method(call_method(global(module, "hashlib"), "sha256", utf8), "digest");
    // Eight of the 32 digest bytes are kept, and two hex digits per byte give the 16 characters
    // seen in file names.
    return call_method(digest[py::slice(0, 8, 1)], "hex");
}

// The checks run before make_dirs, so a refused name leaves no new directory behind. Component
// "mmi" with ID "0a1b" becomes "mmi_0a1b.json" inside the type's directory; the search by ID
// depends on this underscore and ending.
py::object get_simulation_file_path(py::handle module, const Args& a) {
    refuse_type(a["simulation_type"]);
    refuse_separator(a["component_name"], "component_name");
    refuse_separator(a["simulation_id"], "simulation_id");
    py::object type_dir = global(module, "get_simulations_dir")() / a["simulation_type"];
    make_dirs(type_dir);
    py::str name = py::str(a["component_name"]) + py::str("_") + py::str(a["simulation_id"]) + py::str(".json");
    return type_dir / name;
}

// The first type directory's first entry named "*_<id>.json", compared literally.
py::object find_simulation_file(py::handle module, const Args& a) {
    py::handle simulation_id = a["simulation_id"];
    // No file name holds a separator, so such an ID cannot match; nothing is looked at.
    if (holds_separator(simulation_id)) return py::none();
    py::object root = global(module, "get_simulations_dir")();
    if (!truth(root.attr("exists")())) return py::none();

    std::string suffix;
    {
        py::str wanted = py::str("_") + py::str(simulation_id) + py::str(".json");
        // File names are compared as bytes, so the wanted ending is encoded the way Python encodes
        // paths.
        PyObject* raw = PyUnicode_EncodeFSDefault(wanted.ptr());
        // An ID the file system cannot spell matches no name.
        if (!raw) {
            // Errors that recoverable_pending() does not accept are passed on instead of being
            // turned into "not found".
            if (!recoverable_pending()) throw py::error_already_set();
            PyErr_Clear();
            return py::none();
        }
        // The bytes are copied with their explicit length before the reference is dropped, since
        // the buffer dies with the Python object.
        suffix.assign(PyBytes_AS_STRING(raw), static_cast<std::size_t>(PyBytes_GET_SIZE(raw)));
        Py_DECREF(raw);
    }

    // The conversion needs the GIL, so it happens before the unlocked block, which works on C++
    // values alone.
    std::string root_bytes = fs_bytes(root);
    // Declared outside the unlocked block so that the outcome survives it: errors are raised and
    // paths are built after the GIL is held again.
    TypeDirs dirs;
    std::string dir_name, file_name;
    {
        py::gil_scoped_release unlocked;
        dirs = type_dirs(root_bytes);
        if (!dirs.error) {
            for (const auto& name : dirs.names) {
                // A type directory that cannot be listed holds no match, as for glob.
                Entries matches = list_dir(child(root_bytes, name), suffix);
                if (!matches.names.empty()) {
                    dir_name = name;
                    // With several matches the winner depends on the order in which the file
                    // system lists names, which is not sorted. Both "mmi_0a1b.json" and
                    // "ring_0a1b.json" end in "_0a1b.json", and whichever comes first is taken.
                    file_name = matches.names.front();
                    break;
                }
            }
        }
    }
    if (dirs.error) raise_os_error(dirs.error, fs_text(dirs.error_path));
    // A match ends in the nonempty suffix and so cannot be empty itself, which lets an empty name
    // stand for no match.
    if (file_name.empty()) return py::none();
    return root / fs_text(dir_name) / fs_text(file_name);
}

// The ID of the six identity arguments of `a`, through the module's `_compute_simulation_id`.
py::object identity_id(py::handle module, const Args& a) {
    // Saving and finding both get their ID here. The same six fields must feed both, or a saved
    // result would not be found again.
    return call_kw(global(module, "_compute_simulation_id"), {},
                   {{"component_name", a["component_name"]},
                    {"factory_name", a["factory_name"]},
                    {"component_settings", a["component_settings"]},
                    {"model_parameters", a["model_parameters"]},
                    {"hyperparameters", a["hyperparameters"]},
                    {"simulation_type", a["simulation_type"]}});
}

py::object read_record(py::handle module, py::handle data) {
    // Raises when the bytes are not JSON or do not fit the model. Listing turns that into a
    // warning and goes on; loading by ID lets it reach the caller.
    py::object decoded = call_method(global(module, "orjson"), "loads", data);
    return call_method(global(module, "StoredSimulationResult"), "model_validate", decoded);
}

// Whether a save would replace an earlier file, which must then be on disk before it goes: an
// unflushed file swapped in can be empty after a crash, the earlier one gone, and results take
// hours to make again. A first save has nothing to lose, and many of them pay no flush each.
bool replaces_a_result(const std::string& path) {
    struct stat earlier;
    // lstat looks at the name itself, so a symbolic link counts as an earlier file even when its
    // target is gone.
    return lstat(path.c_str(), &earlier) == 0;
}

// The file is replaced as the last step before logging. If computing the ID, building the record
// or encoding it raises, an earlier result under the same name is still untouched.
py::object save_simulation_result(py::handle module, const Args& a) {
    py::object simulation_id = identity_id(module, a);
    refuse_type(a["simulation_type"]);
    refuse_separator(a["component_name"], "component_name");
    py::object file_path =
        global(module, "get_simulation_file_path")(a["simulation_type"], a["component_name"], simulation_id);

    py::object pdk_name = global(module, "get_pdk_name")();
    // Taken in UTC, so dates saved in different time zones carry the same offset when listings are
    // sorted by simulation_date.
    py::object date = call_method(call_method(global(module, "datetime"), "now", global(module, "UTC")), "isoformat");
    py::object version = attr(py::module_::import("vantrel"), "__version__");
    py::object record = call_kw(global(module, "StoredSimulationResult"), {},
                                {{"component_name", a["component_name"]},
                                 {"factory_name", a["factory_name"]},
                                 {"component_settings", a["component_settings"]},
                                 {"model_parameters", a["model_parameters"]},
                                 {"hyperparameters", a["hyperparameters"]},
                                 {"simulation_type", a["simulation_type"]},
                                 {"simulation_id", simulation_id},
                                 {"pdk_name", pdk_name},
                                 {"pdk_version", a["pdk_version"]},
                                 {"simulation_date", date},
                                 {"vantrel_version", version},
                                 {"result", a["result"]},
                                 {"wavelengths", a["wavelengths"]},
                                 {"execution_time_seconds", a["execution_time_seconds"]},
                                 {"status", a["status"]},
                                 {"error_message", a["error_message"]}});

    py::object orjson = global(module, "orjson");
    py::object data = call_kw(attr(orjson, "dumps"), {call_method(record, "model_dump")},
                              {{"option", attr(orjson, "OPT_INDENT_2")}});
    // The temporary file's name ends in ".tmp": no listing or search by ID can meet it.
    replace_file_bytes(file_path, data, replaces_a_result(fs_bytes(file_path)));
    log_line(module, "debug", "Saved simulation result: ", file_path);
    return record;
}

py::object load_simulation_result(py::handle module, const Args& a) {
    // The ID does not tell which type directory holds the file, so loading goes through the search
    // over all of them.
    py::object file_path = global(module, "_find_simulation_file")(a["simulation_id"]);
    if (file_path.is_none()) return py::none();
    // The file may have been removed since the search saw it. That case is logged and answered
    // with None, like an ID that was never stored.
    if (!truth(file_path.attr("exists")())) {
        log_line(module, "warning", "Simulation file not found: ", file_path);
        return py::none();
    }
    return read_record(module, file_path.attr("read_bytes")());
}

py::object find_simulation_result(py::handle module, const Args& a) {
    // Only the identity decides. A hit may have been saved with other wavelengths or another PDK
    // version than the caller has in mind, since those fields are not hashed.
    py::object simulation_id = identity_id(module, a);
    return global(module, "load_simulation_result")(simulation_id);
}

// ---- queries --------------------------------------------------------------------------------

py::object matches_filters(py::handle, const Args& a) {
    py::handle result = a["result"];
    for (const char* field : {"component_name", "factory_name", "pdk_name", "status"}) {
        const py::object& wanted = a[field];
        // A filter of None accepts anything, and the others must all hold. With component_name
        // "mmi" and status None, a failed "mmi" result passes and a "ring" result stops at the
        // first field. Values come from the record's content, not from its file name.
        if (!wanted.is_none() && differs(result.attr(field), wanted)) return py::bool_(false);
    }
    return py::bool_(true);
}

py::object list_simulation_results(py::handle module, const Args& a) {
    py::handle type_filter = a["simulation_type"];
    // The filter becomes a path component below, so it is checked before the root is even looked
    // up.
    if (!type_filter.is_none()) refuse_type(type_filter);
    py::list listing;
    py::object root = global(module, "get_simulations_dir")();
    if (!truth(root.attr("exists")())) return listing;

    py::list dirs;
    if (!type_filter.is_none()) {
        // The directory is added without asking whether it exists; the loop below skips it if this
        // type was never saved. The type filter works through the directory alone and is not
        // compared with the record's own field.
        dirs.append(root / type_filter);
    } else {
        std::string root_bytes = fs_bytes(root);
        TypeDirs found;
        {
            py::gil_scoped_release unlocked;
            found = type_dirs(root_bytes);
        }
        if (found.error) raise_os_error(found.error, fs_text(found.error_path));
        for (const auto& name : found.names) dirs.append(root / fs_text(name));
    }

    py::object matches = global(module, "_matches_filters");
    for (py::handle dir : dirs) {
        // A directory can also disappear between the scan of the root and this point, which then
        // contributes nothing.
        if (!truth(dir.attr("exists")())) continue;
        std::string dir_bytes = fs_bytes(dir);
        Entries files;
        {
            py::gil_scoped_release unlocked;
            // The error of this listing is not raised: as in the search by ID, a directory that
            // cannot be opened simply yields no names.
            files = list_dir(dir_bytes, ".json");
        }
        // One buffer serves all files of the directory. read_file empties it each time, and the
        // bytes object made below copies the content before the next round.
        std::string data;
        for (const auto& name : files.names) {
            // Set with the GIL released and raised later inside try_except, so an unreadable file
            // is handled the same way as one that does not parse.
            int error;
            {
                py::gil_scoped_release unlocked;
                error = read_file(child(dir_bytes, name), data);
            }
            // Reading, decoding and filtering of one file share this guard, so a damaged file
            // costs a warning and its own entry, not the whole listing.
            try_except(
                [&] {
                    if (error) raise_os_error(error, dir / fs_text(name));
                    py::object record = read_record(
                        module, py::bytes(data.data(), static_cast<py::ssize_t>(data.size())));
                    // The filters are passed by position and must keep the parameter order
                    // declared for _matches_filters: component, factory, PDK, status.
                    if (truth(matches(record, a["component_name"], a["factory_name"], a["pdk_name"], a["status"])))
                        listing.append(record);
                },
                [&](py::handle) {
                    log_line(module, "warning", "Failed to parse simulation file: ", dir / fs_text(name));
                });
        }
    }
    // Python's own sort: stable, and reverse keeps equal dates in reading order.
    listing.attr("sort")(py::arg("key") = py::module_::import("operator").attr("attrgetter")("simulation_date"),
                         py::arg("reverse") = true);
    return listing;
}

py::object delete_simulation_result(py::handle module, const Args& a) {
    py::object file_path = global(module, "_find_simulation_file")(a["simulation_id"]);
    // An unknown ID is an ordinary outcome: deleting the same single file twice gives True and
    // then False.
    if (file_path.is_none() || !truth(file_path.attr("exists")())) return py::bool_(false);
    file_path.attr("unlink")();
    log_line(module, "debug", "Deleted simulation file: ", file_path);
    return py::bool_(true);
}

py::object clear_simulation_results(py::handle module, const Args& a) {
    if (!a["simulation_type"].is_none()) refuse_type(a["simulation_type"]);
    // The records are all collected before the first deletion, so no directory is being read while
    // its files are removed. No status is passed, so failed results are cleared along with
    // successful ones. Files that could not be parsed are not in the listing and stay on disk.
    py::list listing = call_kw(global(module, "list_simulation_results"), {},
                               {{"component_name", a["component_name"]},
                                {"factory_name", a["factory_name"]},
                                {"simulation_type", a["simulation_type"]},
                                {"pdk_name", a["pdk_name"]}});
    if (listing.empty()) return py::int_(0);
    long deleted = 0;
    for (py::handle record : listing) {
        // Counts what was really removed: if three records are listed and one file has vanished
        // meanwhile, the result is 2.
        if (truth(global(module, "delete_simulation_result")(record.attr("simulation_id")))) ++deleted;
    }
    log(module, "debug", py::str("Cleared {} simulation result(s)").format(deleted), "log");
    return py::int_(deleted);
}

// ---- definitions ----------------------------------------------------------------------------

constexpr Param text(const char* name) { return arg(name, Type::str); }
constexpr Param mapping(const char* name) { return arg(name, Type::dict); }
// Keyword-only with a default of None, which the filters read as "do not restrict".
constexpr Param optional_text(const char* name) {
    return arg(name, Type::str).keyword_only().optional(defaults::none);
}

// The parameter names here are the keys the implementation reads through `a[...]`, so a rename has
// to be made in both places.
const Function compute_simulation_id_fn{
    {"_compute_simulation_id",
     {text("component_name"), text("factory_name"), mapping("component_settings"), mapping("model_parameters"),
      arg("hyperparameters"), text("simulation_type")}},
    "Compute a deterministic hash-based ID for a simulation.\n"
    "\n"
    "Returns:\n"
    "    The first 8 bytes of the SHA-256 digest of the sorted JSON identity, as 16 hex digits.",
    compute_simulation_id};
// save_simulation_result calls this by position, so the order type, component, ID must stay as it
// is.
const Function get_simulation_file_path_fn{
    {"get_simulation_file_path", {text("simulation_type"), text("component_name"), text("simulation_id")}},
    "Get the file path for a simulation result.\n"
    "\n"
    "Creates the simulation type's directory when it is missing.",
    get_simulation_file_path};
const Function find_simulation_file_fn{{"_find_simulation_file", {text("simulation_id")}},
                                       "Find a simulation result file by its ID.",
                                       find_simulation_file};
// simulation_type, result and status are declared without a Type, unlike the text fields beside
// them. What they may hold is left to the ID computation, the path checks and the record's model.
const Function save_simulation_result_fn{
    {"save_simulation_result",
     {text("component_name").keyword_only(), text("factory_name").keyword_only(),
      mapping("component_settings").keyword_only(), mapping("model_parameters").keyword_only(),
      arg("hyperparameters").keyword_only(), arg("simulation_type").keyword_only(), arg("result").keyword_only(),
      arg("wavelengths", Type::list).keyword_only(), arg("execution_time_seconds", Type::float_).keyword_only(),
      arg("status").keyword_only().optional(defaults::text("success")),
      text("error_message").keyword_only().optional(defaults::text("")),
      text("pdk_version").keyword_only().optional(defaults::text(""))}},
    "Save a simulation result to file.\n"
    "\n"
    "Saving the same identity again replaces the earlier file.\n"
    "\n"
    "Returns:\n"
    "    The stored record.",
    save_simulation_result};
const Function load_simulation_result_fn{{"load_simulation_result", {text("simulation_id")}},
                                         "Load a simulation result by its ID.\n"
                                         "\n"
                                         "Returns:\n"
                                         "    The stored record, or None when no file carries the ID.",
                                         load_simulation_result};
const Function find_simulation_result_fn{
    {"find_simulation_result",
     {text("component_name").keyword_only(), text("factory_name").keyword_only(),
      mapping("component_settings").keyword_only(), mapping("model_parameters").keyword_only(),
      arg("hyperparameters").keyword_only(), arg("simulation_type").keyword_only()}},
    "Find a cached simulation result by its identity fields.\n"
    "\n"
    "Returns:\n"
    "    The stored record, or None when this simulation has not been saved.",
    find_simulation_result};
// These filters accept None but have no default, so the caller passes all of them, as
// list_simulation_results does.
const Function matches_filters_fn{
    {"_matches_filters",
     {arg("result"), text("component_name").or_none(), text("factory_name").or_none(), text("pdk_name").or_none(),
      text("status").or_none()}},
    "Check if a result matches the given filters.",
    matches_filters};
const Function list_simulation_results_fn{
    {"list_simulation_results",
     {optional_text("component_name"), optional_text("factory_name"), optional_text("simulation_type"),
      optional_text("pdk_name"), optional_text("status")}},
    "List simulation results with optional filters.\n"
    "\n"
    "Returns:\n"
    "    The matching records, newest first.",
    list_simulation_results};
const Function delete_simulation_result_fn{{"delete_simulation_result", {text("simulation_id")}},
                                           "Delete a simulation result by its ID.\n"
                                           "\n"
                                           "Returns:\n"
                                           "    True if a file was deleted, else False.",
                                           delete_simulation_result};
const Function clear_simulation_results_fn{
    {"clear_simulation_results",
     {optional_text("component_name"), optional_text("factory_name"), optional_text("simulation_type"),
      optional_text("pdk_name")}},
    "Clear simulation results with optional filters.\n"
    "\n"
    "Returns:\n"
    "    The number of results deleted.",
    clear_simulation_results};

// Fills the module's namespace with the names that global() looks up when the functions run.
// Removing or renaming an attribute here therefore shows up as a failing call later, not as a
// build error.
void exec_simstore(py::module_ m) {
    m.attr("hashlib") = py::module_::import("hashlib");
    m.attr("json") = py::module_::import("json");
    // Binds the datetime class, not the module of that name, which is why saving can call now() on
    // it directly.
    bind_from(m, "datetime", {"UTC", "datetime"});
    bind_from(m, "pathlib", {"Path"});
    m.attr("typing") = py::module_::import("typing");
    bind_from(m, "vantrel.models", {"SimulationHyperparameters", "SimulationStatus", "StoredSimulationResult"});
    bind_from(m, "vantrel.core.lazy", {"lazy_import"});
    // Has to follow the binding of lazy_import above and precede its uses below.
    py::object lazy_import = global(m, "lazy_import");
    m.attr("orjson") = lazy_import("orjson");
    m.attr("log") = lazy_import("vantrel.logger", "get_logger");
    m.attr("get_pdk_name") = lazy_import("vantrel.settings", "get_pdk_name");
    m.attr("get_simulations_dir") = lazy_import("vantrel.settings", "get_simulations_dir");

    // The registered names matter inside this module too: saving, loading, finding and clearing
    // reach their helpers through them.
    add_function<compute_simulation_id_fn>(m);
    add_function<get_simulation_file_path_fn>(m);
    add_function<find_simulation_file_fn>(m);
    add_function<save_simulation_result_fn>(m);
    add_function<load_simulation_result_fn>(m);
    add_function<find_simulation_result_fn>(m);
    add_function<matches_filters_fn>(m);
    add_function<list_simulation_results_fn>(m);
    add_function<delete_simulation_result_fn>(m);
    add_function<clear_simulation_results_fn>(m);
}

}  // namespace

VANTREL_MODULE(simstore, nullptr, exec_simstore)
