// vantrel.core.freeze: a cell of the active PDK, built by its cell function, as a netlist
// dictionary (flat schematic or recursive), with the layout library's warnings logged.
#include "support/support.hpp"

namespace {

using namespace vantrel;

// The netlist options follow the layout library's version: 9.34.0 and later take them.
bool takes_options(py::handle module) {
    // The version goes through the module's own function, which gives (0, 0, 0) when the version
    // text can't be parsed; the options are then withheld.
    py::object version = global(module, "_get_orbisk_version")();
    // Integer tuples compare element by element, so (9, 4, 2) ranks below (9, 34, 0), where a
    // comparison of the texts would put it above.
    int at_least = PyObject_RichCompareBool(version.ptr(), py::make_tuple(9, 34, 0).ptr(), Py_GE);
    throw_if_error(at_least < 0);
    return at_least == 1;
}

// Steps shared by both operations: the PDK's cell function called with the keywords.
py::object build_cell(py::handle module, const Args& a, const char* yaml_message) {
    py::object pdk = global(module, "get_pdk")();
    const py::object& cell_name = a["cell_name"];
    py::object cells = pdk.attr("cells");
    // Testing membership first gives an unknown name its own error, with the PDK named, before the
    // lookup below.
    if (!contains(cells, cell_name)) {
        raise_text(PyExc_FileNotFoundError,
                   py::str("Cell {} not found in PDK {}").format(cell_name, py::str(pdk.attr("name"))));
    }
    py::object func = cells[cell_name];
    // Modules made from schematic files get the "_picyml" suffix by default, so such a cell is
    // refused before it is ever called.
    if (truth(func.attr("__module__").attr("endswith")("_picyml")))
        raise_text(PyExc_RuntimeError, py::str(yaml_message).format(cell_name));
    // The call gives a new reference, or null with a Python error set, so the null check must come
    // before the reference is taken over.
    PyObject* built = PyObject_Call(func.ptr(), py::tuple().ptr(), a.var_keyword().ptr());
    throw_if_error(!built);
    return py::reinterpret_steal<py::object>(built);
}

// Every warning line is made before the first is logged.
void log_warnings(py::handle module, py::handle netlist) {
    py::object warnings = netlist.attr("get")("warnings", py::dict());
    // Nested keys are joined with a space: {"a": {"b": 1}} is logged as "a b: 1".
    py::object flat = global(module, "sax").attr("flatten_dict")(warnings, py::arg("sep") = " ");
    py::list lines;
    for (py::handle item : flat.attr("items")()) {
        auto [key, value] = unpack_pair(item);
        lines.append(py::str(key) + py::str(": ") + py::str(value));
    }
    for (py::handle line : lines) log(module, "warning", line, "log");
}

py::object freeze(py::handle module, const Args& a) {
    py::object cell = build_cell(module, a, "Cell {} is alreay a YAML cell.");
    py::dict options;
    // Below 9.34.0 the dictionary stays empty and netextract is called with no keywords.
    if (takes_options(module)) options["on_multi_connect"] = "ignore";
    PyObject* made = PyObject_Call(cell.attr("netextract").ptr(), py::tuple().ptr(), options.ptr());
    throw_if_error(!made);
    py::object netlist = py::reinterpret_steal<py::object>(made);

    // The result holds just these six keys; one that the netlist lacks becomes an empty
    // dictionary, and other keys, "warnings" among them, are dropped.
    py::dict schematic;
    for (const char* key : {"instances", "connections", "ports", "placements", "routes", "nets"})
        schematic[key] = netlist.attr("get")(key, py::dict());
    // This runs before the logging, so a cell without instances raises and its warnings are not
    // logged.
    if (!truth(schematic["instances"]))
        raise_text(PyExc_RuntimeError, py::str("Cell {} has no instances.").format(a["cell_name"]));
    // Takes the full netlist, since the schematic no longer carries the warnings.
    log_warnings(module, netlist);
    return schematic;
}

// Unlike the flat form, this hands back the extracted dictionary whole, with no choice of keys and
// no check for instances.
py::object freeze_recursive(py::handle module, const Args& a) {
    py::object cell = build_cell(module, a, "Cell {} is already a YAML cell.");
    py::dict options;
    // Passed whatever the version; only the two options below depend on it.
    options["recursive"] = true;
    if (takes_options(module)) {
        options["on_multi_connect"] = "ignore";
        options["on_dangling_port"] = "ignore";
    }
    PyObject* made = PyObject_Call(cell.attr("netextract").ptr(), py::tuple().ptr(), options.ptr());
    throw_if_error(!made);
    py::object netlist = py::reinterpret_steal<py::object>(made);
    log_warnings(module, netlist);
    return expect(Type::dict, netlist);
}

py::object get_orbisk_version(py::handle, const Args&) {
    try {
        py::object text = py::module_::import("orbisk").attr("__version__");
        py::list parts = text.attr("split")(".");
        py::object integer = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type));
        py::object major = integer(parts[0]);
        // Missing parts count as zero: "9" gives (9, 0, 0) and "9.34" gives (9, 34, 0).
        py::object minor = parts.size() >= 2 ? integer(parts[1]) : py::int_(0);
        py::object patch = integer(py::str("0"));
        if (parts.size() >= 3) {
            // Cuts a build or pre-release tail: "1+local" and "1-rc" both give 1. A tail with no
            // separator, as in "0rc1", fails the integer conversion and ends in the handler below.
            py::list plus = parts[2].attr("split")("+");
            py::list minus = plus[0].attr("split")("-");
            patch = integer(minus[0]);
        }
        return py::make_tuple(major, minor, patch);
    } catch (py::error_already_set& e) {
        // An import error is not in this list, so a missing orbisk still raises instead of passing
        // for version 0.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_IndexError) && !e.matches(PyExc_AttributeError)) throw;
        return py::make_tuple(0, 0, 0);
    }
}

// These objects are template arguments of add_function below, so they must keep static storage.
const Function freeze_fn{{"freeze", {arg("cell_name", Type::str), starstar("kwargs")}},
                         "Freeze a python cell as schematic netlist.\n"
                         "\n"
                         "Args:\n"
                         "    cell_name: name of the cell to freeze.\n"
                         "    **kwargs: the keyword arguments to create the cell with.",
                         freeze};
const Function freeze_recursive_fn{{"freeze_recursive", {arg("cell_name", Type::str), starstar("kwargs")}},
                                   "Freeze a python cell as a recursive (hierarchical) netlist.\n"
                                   "\n"
                                   "Args:\n"
                                   "    cell_name: name of the cell to freeze.\n"
                                   "    **kwargs: the keyword arguments to create the cell with.",
                                   freeze_recursive};
// takes_options looks the function up by this exact name, so the two must change together.
const Function get_orbisk_version_fn{{"_get_orbisk_version", {}},
                                     "Get the orbisk version as a tuple (major, minor, patch).",
                                     get_orbisk_version};

void exec_freeze(py::module_ m) {
    bind_from(m, "typing", {"TYPE_CHECKING", "Any"});
    bind_from(m, "vantrel.core.lazy", {"lazy_import"});
    // Must follow the binding above, which puts lazy_import in the module. The names set next are
    // the ones the functions fetch through global at each call.
    py::object lazy_import = global(m, "lazy_import");
    m.attr("sax") = lazy_import("sax");
    m.attr("get_pdk") = lazy_import("vantrel.core.pdk", "get_pdk");
    m.attr("log") = lazy_import("vantrel.logger", "get_logger");
    add_function<freeze_fn>(m);
    add_function<freeze_recursive_fn>(m);
    add_function<get_orbisk_version_fn>(m);
}

}  // namespace

VANTREL_MODULE(freeze, "Freeze a python cell as schematic netlist.", exec_freeze)
