// vantrel.core.cellview: the kernel library's show hook. The kernel's own show runs first;
// then the cell is written where the IDE reads it and the IDE is told to show it.
#include "support/files.hpp"
#include "support/reports.hpp"
#include "support/support.hpp"

namespace {

using namespace vantrel;

// The options the kernel's own show receives, in its parameter order.
py::dict show_options(const Args& a) {
    // Everything is passed by keyword, the cell under the kernel's own name for it, `layout`.
    py::dict options;
    options["layout"] = a["cell"];
    for (const char* name : {"lyrdb", "l2n", "keep_position", "save_options", "use_libraries",
                             "library_save_options"})
        options[name] = a[name];
    for (auto [key, value] : a.var_keyword()) options[key] = value;
    // Left out when it is None, so the kernel applies its own default instead of receiving None as
    // a value.
    if (!a["technology"].is_none()) options["technology"] = a["technology"];
    return options;
}

// The two halves treat failure differently. An error from the kernel's show goes to the caller,
// and nothing is written or sent. After that, an exception while writing the files or sending the
// message becomes a warning, since the cell has already been shown.
py::object cellview(py::handle module, const Args& a) {
    // The call needs a tuple for positional arguments even when there are none. Its result is of
    // no use here and is released below, once the check for failure has passed.
    PyObject* shown = PyObject_Call(global(module, "_original_show_function").ptr(), py::tuple().ptr(),
                                    show_options(a).ptr());
    throw_if_error(!shown);
    Py_DECREF(shown);
    try_except(
        [&] {
            py::object message = global(module, "_show_gds_message")(a["cell"], a["lyrdb"]);
            global(module, "comms").attr("send_message")(message);
        },
        [](py::handle error) { warn(PyExc_UserWarning, py::str(error)); });
    return py::none();
}

// The GDS file to show: a kernel cell is written below `<gds dir>/show`; a path is taken as is.
py::object gds_path_of(py::handle module, py::handle cell, py::handle gds_dir) {
    py::object pmx = global(module, "pmx");
    // Anything but a kernel cell is taken as a path. It is made absolute, because the reader of
    // the message may run in another working directory, and the file is neither copied nor checked
    // for existence.
    if (!is_instance(cell, pmx.attr("ProtoTKCell"))) return global(module, "Path")(cell).attr("resolve")();
    py::str name = py::str(cell.attr("name"));
    // The cell's name turns into a file name, so it is checked before the path is built. A cell
    // `ring` gives `show/ring.gds`, and showing another cell of that name replaces it.
    check_file_name(name, "Cell name");
    py::object path = gds_dir.attr("__truediv__")("show").attr("__truediv__")(name + py::str(".gds"));
    make_dirs(path.attr("parent"));
    replace_layout_file(path, true, [&](py::str temp) { cell.attr("write")(global(module, "Path")(temp)); });
    return path;
}

// A report given as a path is loaded only when the file exists; anything else but a
// report database means no report.
py::object report_database(py::handle module, py::handle lyrdb) {
    py::object path_type = global(module, "Path");
    // Only text and Path objects are resolved and loaded. Other values, None included, come back
    // as they are, and show_gds_message sorts out those that are no report database.
    if (!is_instance(lyrdb, py::make_tuple(py::type::of(py::str()), path_type))) return py::reinterpret_borrow<py::object>(lyrdb);
    py::object resolved = path_type(lyrdb).attr("resolve")();
    if (!truth(resolved.attr("exists")())) return py::none();
    py::object database = global(module, "pmx").attr("rdb").attr("ReportDatabase")("temp");
    database.attr("load")(py::arg("filename") = py::str(resolved));
    return database;
}

// The layout is handled first because the report takes its name from it: `ring.gds` goes with
// `build/lyrdb/temp/ring.lyrdb` in the project directory. The message carries only the two paths,
// so both files must be complete before it is returned.
py::object show_gds_message(py::handle module, const Args& a) {
    py::object project_dir = global(module, "get_project_dir")();
    py::object gds_dir = global(module, "get_gds_dir")();
    py::object temp_dir = project_dir.attr("__truediv__")("build").attr("__truediv__")("lyrdb").attr("__truediv__")("temp");
    py::object gds_path = gds_path_of(module, a["cell"], gds_dir);
    py::object stem = gds_path.attr("stem");

    py::object lyrdb = report_database(module, a["lyrdb"]);
    py::object report_type = global(module, "pmx").attr("rdb").attr("ReportDatabase");
    py::str report_text("");
    if (py::isinstance(lyrdb, report_type)) {
        py::object report_path = temp_dir.attr("__truediv__")(stem + py::str(".lyrdb"));
        make_dirs(report_path.attr("parent"));
        // The path goes into the message only when replace_report_file answers true. Otherwise the
        // text stays empty and the layout is shown without a report.
        if (replace_report_file(report_path, [&](py::str temp) { lyrdb.attr("save")(py::arg("filename") = temp); }))
            report_text = py::str(report_path);
    }
    return global(module, "m").attr("ShowGdsMessage")(py::arg("gds") = py::str(gds_path),
                                                       py::arg("lyrdb") = report_text);
}

// The defaults are always passed on to the kernel's show, apart from a `technology` of None. Extra
// keywords are collected in `kwargs` and reach the kernel too, but not the message to the IDE.
const Function cellview_fn{{"cellview",
                            {arg("cell"), arg("lyrdb").optional(defaults::none), arg("l2n").optional(defaults::none),
                             arg("keep_position", Type::bool_).optional(defaults::yes),
                             arg("save_options").optional(defaults::none),
                             arg("use_libraries", Type::bool_).optional(defaults::yes),
                             arg("library_save_options").optional(defaults::none),
                             arg("technology", Type::str).optional(defaults::none), starstar("kwargs")}},
                           nullptr, cellview};
const Function show_gds_message_fn{
    {"_show_gds_message", {arg("cell"), arg("lyrdb").optional(defaults::none)}}, nullptr, show_gds_message};

void exec_cellview(py::module_ m) {
    m.attr("warnings") = py::module_::import("warnings");
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    py::module_ typing = py::module_::import("typing");
    m.attr("TYPE_CHECKING") = typing.attr("TYPE_CHECKING");
    m.attr("Any") = typing.attr("Any");
    py::object lazy_import = py::module_::import("vantrel.core.lazy").attr("lazy_import");
    m.attr("lazy_import") = lazy_import;
    m.attr("pmx") = lazy_import("pallumet");
    m.attr("_original_show_function") = lazy_import("pallumet.kcell", "show");
    m.attr("comms") = lazy_import("vantrel.core.communication");
    m.attr("m") = lazy_import("vantrel.models");
    m.attr("get_gds_dir") = lazy_import("vantrel.settings", "get_gds_dir");
    m.attr("get_project_dir") = lazy_import("vantrel.settings", "get_project_dir");
    // A star import brings in `cellview` alone. _show_gds_message is still bound as a global
    // below, which cellview needs, as it looks the function up by that name at each call.
    m.attr("__all__") = py::list(py::make_tuple("cellview"));
    add_function<cellview_fn>(m);
    add_function<show_gds_message_fn>(m);
}

}  // namespace

VANTREL_MODULE(cellview, nullptr, exec_cellview)
