// vantrel.core.lvs: compares a layout cell with its schematic by the kernel's port-based
// netlists and writes the differences, with marker arrows, into a KLayout report database.
#include "support/support.hpp"

#include "lvs/markers.hpp"
#include "lvs/report.hpp"

#include <vector>

namespace {

using namespace vantrel;
using namespace vantrel::lvs;

py::object category_name(py::handle module, const char* field) {
    return global(module, "lvs_categories").attr(field);
}

// ---- marker arrows --------------------------------------------------------------------------

template <std::size_t N>
py::object polygon(py::handle module, const std::array<Point, N>& points) {
    py::object kdb = global(module, "pmx").attr("kdb");
    py::object make_point = kdb.attr("DPoint");
    py::list vertices(N);
    for (std::size_t i = 0; i < N; ++i) vertices[i] = make_point(points[i].x, points[i].y);
    return kdb.attr("DPolygon")(vertices);
}

py::object double_arrow(py::handle module, const Args&) { return polygon(module, double_arrow_points); }

py::object standard_arrow(py::handle module, const Args& a) {
    return polygon(module, standard_arrow_points(a["length"].cast<double>()));
}

// ---- instance comparison --------------------------------------------------------------------

// The values of a netlist's `instances`, as a list taken before anything is written.
py::list instance_values(py::handle instances) {
    if (PyDict_CheckExact(instances.ptr())) return py::reinterpret_steal<py::list>(PyDict_Values(instances.ptr()));
    return items_of(instances.attr("values")());
}

// `instances.get(name) is None`.
bool lacks(py::handle instances, py::handle get, py::handle name) {
    if (PyDict_CheckExact(instances.ptr())) {
        PyObject* found = PyDict_GetItemWithError(instances.ptr(), name.ptr());
        throw_if_error(!found && PyErr_Occurred());
        return !found || found == Py_None;
    }
    return instances.attr(get)(name).is_none();
}

// Reports every instance of `walked` whose name `looked_up` lacks; `unknown` adds the
// instance's box from the layout cell.
void compare_instances(py::handle module, const Args& a, const char* field, const char* walked,
                       const char* looked_up, bool unknown) {
    const py::object& rdb = a["rdb"];
    const py::object& cell = a["cell"];
    py::str name_attr = interned("name"), instances_attr = interned("instances"), get = interned("get");
    py::str insts_attr = interned("insts"), dbbox = interned("dbbox");
    py::object category = find_or_create_category(rdb, category_name(module, field));
    Report report(rdb, find_or_create_cell(rdb, cell.attr(name_attr)), category);
    py::object others = a[looked_up].attr(instances_attr);
    for (py::handle inst : instance_values(a[walked].attr(instances_attr))) {
        py::object name = inst.attr(name_attr);
        if (!lacks(others, get, name)) continue;
        if (unknown) {
            py::object box = cell.attr(insts_attr)[name].attr(dbbox)();
            py::object add = report.item();
            add(box);
            add(py::reinterpret_steal<py::object>(
                PyUnicode_FromFormat("Instance %R is not present in the reference netlist", name.ptr())));
        } else {
            report.item()(py::reinterpret_steal<py::object>(
                PyUnicode_FromFormat("Instance %R not found in the netlist", name.ptr())));
        }
    }
}

py::object find_unknown_instances(py::handle module, const Args& a) {
    compare_instances(module, a, "unknown_instances", "lvs_netlist", "ref_netlist", true);
    return py::none();
}

py::object find_missing_instances(py::handle module, const Args& a) {
    compare_instances(module, a, "missing_instances", "ref_netlist", "lvs_netlist", false);
    return py::none();
}

// ---- net comparison -------------------------------------------------------------------------

// The nets of `of` that no net of `minus` equals, by the nets' own hash and equality. Each
// net is hashed once: a set of `of`, from which `minus` is discarded entry by entry.
py::set net_difference(py::handle of, py::handle minus) {
    py::str nets_attr = interned("nets");
    PyObject* made = PySet_New(of.attr(nets_attr).ptr());
    throw_if_error(!made);
    py::set nets = py::reinterpret_steal<py::set>(made);
    nets.attr(interned("difference_update"))(minus.attr(nets_attr));
    return nets;
}

void compare_nets(py::handle module, const Args& a, const char* field, const char* of, const char* minus,
                  bool missing) {
    const py::object& rdb = a["rdb"];
    py::object category = find_or_create_category(rdb, category_name(module, field));
    py::set nets = net_difference(a[of], a[minus]);
    global(module, "_add_net_items")(py::arg("cell") = a["cell"], py::arg("rdb") = rdb, py::arg("nets") = nets,
                                     py::arg("cat") = category, py::arg("missing") = missing);
}

py::object find_unknown_nets(py::handle module, const Args& a) {
    compare_nets(module, a, "unknown_nets", "lvs_netlist", "ref_netlist", false);
    return py::none();
}

py::object find_missing_nets(py::handle module, const Args& a) {
    compare_nets(module, a, "missing_nets", "ref_netlist", "lvs_netlist", true);
    return py::none();
}

// What one call of `_add_net_items` needs of the outside world, fetched once.
struct NetTools {
    py::str name = interned("name"), root = interned("root"), instance = interned("instance"),
            port = interned("port"), ia = interned("ia"), ib = interned("ib"), insts = interned("insts"),
            ports = interned("ports"), dcplx_trans = interned("dcplx_trans"), disp = interned("disp"),
            x = interned("x"), y = interned("y"), to_p = interned("to_p"), to_v = interned("to_v"),
            distance = interned("distance"), transformed = interned("transformed");
    py::str blank{" "};
    py::tuple length_keyword = py::make_tuple(interned("length"));
    py::object port_ref, port_array_ref;
    py::object make_point, make_trans;
    py::object arctan2, rad2deg;
    py::object double_arrow, standard_arrow;

    explicit NetTools(py::handle module) {
        py::object netlist = global(module, "pmnet");
        port_ref = netlist.attr("PortRef");
        port_array_ref = netlist.attr("PortArrayRef");
    }

    // Markers only: a net whose entries do not all resolve never needs KLayout or numpy.
    void load_geometry(py::handle module) {
        if (make_point) return;
        py::object kdb = global(module, "pmx").attr("kdb");
        make_point = kdb.attr("DPoint");
        make_trans = kdb.attr("DCplxTrans");
        py::object np = global(module, "np");
        arctan2 = np.attr("arctan2");
        rad2deg = np.attr("rad2deg");
        double_arrow = global(module, "double_arrow");
        standard_arrow = global(module, "standard_arrow");
    }

    // `standard_arrow(length=length)`: by name, as the cache keys it.
    py::object arrow_of_length(py::handle length) const {
        PyObject* args[] = {nullptr, length.ptr()};
        PyObject* arrow = PyObject_Vectorcall(standard_arrow.ptr(), args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                              length_keyword.ptr());
        throw_if_error(!arrow);
        return py::reinterpret_steal<py::object>(arrow);
    }
};

py::str join(const char* separator, const std::vector<py::object>& parts) {
    py::list items(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) items[i] = parts[i];
    return py::str(separator).attr("join")(items);
}

py::object position(const NetTools& tools, py::handle port) { return port.attr(tools.dcplx_trans).attr(tools.disp); }

double coordinate(py::handle point, py::handle axis) {
    double value = PyFloat_AsDouble(point.attr(axis).ptr());
    throw_if_error(value == -1.0 && PyErr_Occurred());
    return value;
}

// Resolves one entry of a net into `ports`, its text into `text`; a failed look-up is the
// caller's to report.
void resolve_entry(const NetTools& tools, py::handle cell, py::handle entry, py::object& text, py::list& ports) {
    if (is_instance(entry, tools.port_ref)) {
        text = py::str(entry);
        py::object inst = cell.attr(tools.insts)[entry.attr(tools.instance)];
        py::object port = is_instance(entry, tools.port_array_ref)
                              ? inst[py::make_tuple(entry.attr(tools.port), entry.attr(tools.ia), entry.attr(tools.ib))]
                              : inst[entry.attr(tools.port)];
        ports.append(port);
    } else {
        py::object name = entry.attr(tools.name);
        text = py::str(cell.attr(tools.name)) + py::str("[") + py::repr(name) + py::str("]");
        ports.append(cell.attr(tools.ports)[name]);
    }
}

void add_markers(py::handle module, NetTools& tools, py::handle add, const py::list& ports, Py_ssize_t entries) {
    if (ports.empty()) return;
    tools.load_geometry(module);
    if (entries == 2) {
        py::object first = ports[0].attr(tools.dcplx_trans);
        if (equals(first.attr(tools.disp), position(tools, ports[1]))) {
            add(tools.double_arrow().attr(tools.transformed)(first));
            return;
        }
    }
    // KLayout's own point arithmetic, so the centroid is the one its operators give.
    std::vector<py::object> positions;
    positions.reserve(ports.size());
    py::object center = tools.make_point();
    for (py::handle port : ports) {
        positions.push_back(position(tools, port));
        PyObject* sum = PyNumber_InPlaceAdd(center.ptr(), positions.back().ptr());
        throw_if_error(!sum);
        center = py::reinterpret_steal<py::object>(sum);
    }
    PyObject* mean = PyNumber_InPlaceTrueDivide(center.ptr(), py::int_(entries).ptr());
    throw_if_error(!mean);
    center = py::reinterpret_steal<py::object>(mean);
    double cx = coordinate(center, tools.x), cy = coordinate(center, tools.y);
    py::object shift = center.attr(tools.to_v)();
    py::float_ unit(1.0);
    py::bool_ no(false);
    for (const py::object& v : positions) {
        double dy = coordinate(v, tools.y) - cy;
        double dx = coordinate(v, tools.x) - cx;
        py::object angle = tools.rad2deg(tools.arctan2(dy, dx));
        py::object length = v.attr(tools.to_p)().attr(tools.distance)(center);
        // Positional, the same constructor as (mag, rot, mirrx, u) by name at half the cost.
        py::object trans = tools.make_trans(unit, angle, no, shift);
        add(tools.arrow_of_length(length).attr(tools.transformed)(trans));
    }
}

py::object add_net_items(py::handle module, const Args& a) {
    const py::object& cell = a["cell"];
    const py::object& rdb = a["rdb"];
    bool missing = a["missing"].cast<bool>();
    NetTools tools(module);
    Report report(rdb, find_or_create_cell(rdb, cell.attr(tools.name)), a["cat"]);
    py::str prefix(missing ? "Missing net: " : "Unknown net found: ");

    for (py::handle net : items_of(a["nets"])) {
        py::list root = items_of(net.attr(tools.root));
        std::vector<py::object> texts{prefix};
        std::vector<py::object> not_found;
        py::list ports;
        for (py::handle entry : root) {
            py::object text;
            try {
                resolve_entry(tools, cell, entry, text, ports);
            } catch (py::error_already_set& error) {
                // An entry whose very text fails is no finding: there is nothing to name it by.
                if (!error.matches(PyExc_Exception) || !text) throw;
                not_found.push_back(text);
            }
            texts.push_back(text);
            texts.push_back(tools.blank);
        }
        py::str joined = join("", texts);
        PyObject* net_string = PyUnicode_Substring(joined.ptr(), 0, PyUnicode_GET_LENGTH(joined.ptr()) - 1);
        throw_if_error(!net_string);

        py::object add = report.item();
        add(py::reinterpret_steal<py::object>(net_string));
        if (!not_found.empty()) {
            std::vector<py::object> members;
            for (py::handle member : items_of(net)) members.push_back(py::str(member));
            add(py::str("ERROR: Could not find all instances or ports for net ") + join(", ", members) +
                py::str(". Unknown layout instance ports: ") + join(", ", not_found));
            continue;
        }
        add_markers(module, tools, add, ports, static_cast<Py_ssize_t>(root.size()));
    }
    return py::none();
}

// ---- definitions ----------------------------------------------------------------------------

const std::vector<Param> comparison_params{arg("rdb"), arg("cell"), arg("ref_netlist"), arg("lvs_netlist")};

const Function double_arrow_fn{{"double_arrow", {}}, nullptr, double_arrow};
const Function standard_arrow_fn{{"standard_arrow", {arg("length", Type::float_).optional(defaults::real(1.0))}},
                                 nullptr, standard_arrow};
const Function find_unknown_instances_fn{{"find_unknown_instances", comparison_params},
                                         "Add unknown instances to report database.", find_unknown_instances};
const Function find_missing_instances_fn{{"find_missing_instances", comparison_params},
                                         "Add missing instances to report database.", find_missing_instances};
const Function find_unknown_nets_fn{{"find_unknown_nets", comparison_params}, nullptr, find_unknown_nets};
const Function find_missing_nets_fn{{"find_missing_nets", comparison_params}, nullptr, find_missing_nets};
const Function add_net_items_fn{
    {"_add_net_items",
     {arg("cell"), arg("rdb"), arg("nets", Type::set), arg("cat"), arg("missing", Type::bool_)}},
    nullptr, add_net_items};

void exec_lvs(py::module_ m) {
    bind_from(m, "enum", {"IntEnum"});
    bind_from(m, "functools", {"cache"});
    bind_from(m, "pathlib", {"Path"});
    bind_from(m, "types", {"SimpleNamespace"});
    bind_from(m, "typing", {"TYPE_CHECKING", "Any"});
    bind_from(m, "vantrel.core.lazy", {"lazy_import"});

    py::object lazy_import = global(m, "lazy_import");
    static const char* const handles[][2] = {{"obx", "orbisk"},          {"pmx", "pallumet"},
                                             {"pmnet", "pallumet.netlist"}, {"krdb", "klayout.rdbcore"},
                                             {"np", "numpy"},               {"yaml", "yaml"}};
    for (const auto& [name, source] : handles) m.attr(name) = lazy_import(source);
    m.attr("get_pdk") = lazy_import("vantrel.core.pdk", "get_pdk");

    m.attr("__all__") = py::list();
    m.attr("lvs_categories") = global(m, "SimpleNamespace")(
        py::arg("unknown_instances") = "Unknown Instances", py::arg("missing_instances") = "Missing Instances",
        py::arg("missing_nets") = "Missing Connections or Links",
        py::arg("unknown_nets") = "Unknown Connections or Links");
    py::object propid = global(m, "IntEnum")("PROPID", py::make_tuple(py::make_tuple("NAME", 0), py::make_tuple("PURPOSE", 1)),
                                             py::arg("module") = m.attr("__name__"));
    propid.attr("__doc__") = "Mapping for GDS properties.";
    m.attr("PROPID") = propid;

    add_cached<double_arrow_fn>(m);
    add_cached<standard_arrow_fn>(m);
    add_function<find_unknown_instances_fn>(m);
    add_function<find_missing_instances_fn>(m);
    add_function<find_unknown_nets_fn>(m);
    add_function<find_missing_nets_fn>(m);
    add_function<add_net_items_fn>(m);
}

}  // namespace

VANTREL_MODULE(lvs, "Layout versus schematic checks.", exec_lvs)
