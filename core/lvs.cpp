// vantrel.core.lvs: compares a layout cell with its schematic by the kernel's port-based
// netlists and writes the differences, with marker arrows, into a KLayout report database.
#include "support/files.hpp"
#include "support/support.hpp"

#include "lvs/markers.hpp"
#include "lvs/report.hpp"

#include <vector>

namespace {

using namespace vantrel;
using namespace vantrel::lvs;

// `field` must be one of the keywords given to `lvs_categories` in `exec_lvs`; "unknown_nets", for
// example, yields "Unknown Connections or Links".
py::object category_name(py::handle module, const char* field) {
    return global(module, "lvs_categories").attr(field);
}

// ---- marker arrows --------------------------------------------------------------------------

template <std::size_t N>
py::object polygon(py::handle module, const std::array<Point, N>& points) {
    py::object kdb = global(module, "pmx").attr("kdb");
    py::object make_point = kdb.attr("DPoint");
    // The list is created at its final size with empty slots, so every slot has to be filled
    // before the list reaches Python.
    py::list vertices(N);
    for (std::size_t i = 0; i < N; ++i) vertices[i] = make_point(points[i].x, points[i].y);
    return kdb.attr("DPolygon")(vertices);
}

// Registered through `add_cached`, so callers share the polygon. They place it with `transformed`,
// which returns a new polygon, and must not change the shared one.
py::object double_arrow(py::handle module, const Args&) { return polygon(module, double_arrow_points); }

py::object standard_arrow(py::handle module, const Args& a) {
    return polygon(module, standard_arrow_points(a["length"].cast<double>()));
}

// ---- instance comparison --------------------------------------------------------------------

// The values of a netlist's `instances`, as a list taken before anything is written.
py::list instance_values(py::handle instances) {
    // Only an exact dict takes the direct route. A subclass or another mapping may define its own
    // `values`, which is then called.
    if (PyDict_CheckExact(instances.ptr())) {
        PyObject* values = PyDict_Values(instances.ptr());
        throw_if_error(!values);
        return py::reinterpret_steal<py::list>(values);
    }
    return items_of(instances.attr("values")());
}

// `instances.get(name) is None`.
bool lacks(py::handle instances, py::handle name) {
    if (PyDict_CheckExact(instances.ptr())) {
        // A null result means either an absent key or a failed look-up, and only the error
        // indicator tells them apart. The reference is borrowed and must not be released.
        PyObject* found = PyDict_GetItemWithError(instances.ptr(), name.ptr());
        throw_if_error(!found && PyErr_Occurred());
        return !found || found == Py_None;
    }
    return call_method(instances, "get", name).is_none();
}

// Reports every instance of `walked` whose name `looked_up` lacks; `unknown` adds the
// instance's box from the layout cell.
void compare_instances(py::handle module, const Args& a, const char* field, const char* walked,
                       const char* looked_up, bool unknown) {
    const py::object& rdb = a["rdb"];
    const py::object& cell = a["cell"];
    // The category and the cell entry are created before the loop, so they appear in the report
    // even when no instance differs.
    py::object category = find_or_create_category(rdb, category_name(module, field));
    Report report(rdb, find_or_create_cell(rdb, attr(cell, "name")), category);
    py::object others = attr(a[looked_up], "instances");
    for (py::handle inst : instance_values(attr(a[walked], "instances"))) {
        py::object name = attr(inst, "name");
        if (!lacks(others, name)) continue;
        if (unknown) {
            // Only the unknown case has a box to draw, since a missing instance does not exist in
            // the layout. The look-up is by name, which is why `optical_lvs` writes a name on
            // every instance of its copy first.
            py::object box = call_method(attr(cell, "insts")[name], "dbbox");
            py::object item = report.item();
            report.add(item, box);
            // `%R` inserts the name's repr, so wg_1 is reported as 'wg_1', with quotes.
            report.add(item, py::reinterpret_steal<py::object>(PyUnicode_FromFormat(
                                 "Instance %R is not present in the reference netlist", name.ptr())));
        } else {
            report.add(report.item(), py::reinterpret_steal<py::object>(
                                          PyUnicode_FromFormat("Instance %R not found in the netlist", name.ptr())));
        }
    }
}

// The two instance checks are one comparison with the sides swapped. With a and b in the layout
// and b and c in the reference, this one reports a and `find_missing_instances` reports c.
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
    // `PySet_New` copies the nets, so the discarding below leaves the netlist itself untouched for
    // the comparisons that follow.
    PyObject* made = PySet_New(attr(of, "nets").ptr());
    throw_if_error(!made);
    py::set nets = py::reinterpret_steal<py::set>(made);
    call_method(nets, "difference_update", attr(minus, "nets"));
    return nets;
}

void compare_nets(py::handle module, const Args& a, const char* field, const char* of, const char* minus,
                  bool missing) {
    const py::object& rdb = a["rdb"];
    py::object category = find_or_create_category(rdb, category_name(module, field));
    py::set nets = net_difference(a[of], a[minus]);
    // Passed by keyword, so these names have to agree with the parameters declared in
    // `add_net_items_fn`. The call is made even for an empty set, which adds no items.
    global(module, "_add_net_items")(py::arg("cell") = a["cell"], py::arg("rdb") = rdb, py::arg("nets") = nets,
                                     py::arg("cat") = category, py::arg("missing") = missing);
}

// Unknown nets are those of the layout that the reference lacks; `find_missing_nets` swaps the two
// sides and the wording of the message.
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
    py::str blank{" "};
    // The vectorcall protocol wants keyword names as a tuple of strings, separate from their
    // values. One tuple serves every arrow.
    py::tuple length_keyword = py::make_tuple(py::handle(interned("length")));
    py::object port_ref, port_array_ref;
    py::object make_point, make_trans;
    py::object arctan2, rad2deg;
    py::object double_arrow, standard_arrow;

    explicit NetTools(py::handle module) {
        py::object netlist = global(module, "pmnet");
        // These two classes are enough to resolve entries; the other members stay null until
        // `load_geometry` fills them.
        port_ref = attr(netlist, "PortRef");
        port_array_ref = attr(netlist, "PortArrayRef");
    }

    // Markers only: a net whose entries do not all resolve never needs KLayout or numpy.
    void load_geometry(py::handle module) {
        // `make_point` doubles as the loaded flag, so only the first net that needs markers does
        // the look-ups.
        if (make_point) return;
        py::object kdb = attr(global(module, "pmx"), "kdb");
        make_point = attr(kdb, "DPoint");
        make_trans = attr(kdb, "DCplxTrans");
        py::object np = global(module, "np");
        arctan2 = attr(np, "arctan2");
        rad2deg = attr(np, "rad2deg");
        // Fetched from the module so that the calls go through the cached versions.
        double_arrow = global(module, "double_arrow");
        standard_arrow = global(module, "standard_arrow");
    }

    // `standard_arrow(length=length)`: by name, as the cache keys it.
    py::object arrow_of_length(py::handle length) const {
        // The first slot is spare: the offset flag lets the callee overwrite it for the length of
        // the call. The count of 0 says there are no positional arguments, so the value that
        // follows belongs to the keyword. `functools.cache` stores `f(5.0)` and `f(length=5.0)` as
        // separate entries, so a positional call here would miss those made by name.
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
    return call_method(py::str(separator), "join", items);
}

// The displacement is a vector, not a point, which is why `add_markers` later converts it with
// `to_p`.
py::object position(py::handle port) { return attr(attr(port, "dcplx_trans"), "disp"); }

double coordinate(py::handle point, const char* axis) {
    double value = PyFloat_AsDouble(attr(point, axis).ptr());
    // -1.0 is the error return but also a valid coordinate, so the error indicator decides.
    throw_if_error(value == -1.0 && PyErr_Occurred());
    return value;
}

// Resolves one entry of a net into `ports`, its text into `text`; a failed look-up is the
// caller's to report.
void resolve_entry(const NetTools& tools, py::handle cell, py::handle entry, py::object& text, py::list& ports) {
    if (is_instance(entry, tools.port_ref)) {
        // The text is set before any look-up in the layout. If a look-up then throws,
        // `add_net_items` can still name the entry; if the text were set later, the error would
        // end the whole comparison.
        text = py::str(entry);
        py::object inst = attr(cell, "insts")[attr(entry, "instance")];
        // PortArrayRef is tested inside the PortRef branch because it needs the two array indices
        // as well as the port name.
        py::object port = is_instance(entry, tools.port_array_ref)
                              ? inst[py::make_tuple(attr(entry, "port"), attr(entry, "ia"), attr(entry, "ib"))]
                              : inst[attr(entry, "port")];
        ports.append(port);
    } else {
        py::object name = attr(entry, "name");
        // An entry that is not a PortRef is a port of the cell itself; port o1 of cell top reads
        // top['o1']. As above, the text comes before the look-up that may fail.
        text = py::str(attr(cell, "name")) + py::str("[") + py::repr(name) + py::str("]");
        ports.append(attr(cell, "ports")[name]);
    }
}

void add_markers(py::handle module, NetTools& tools, const Report& report, py::handle item, const py::list& ports,
                 Py_ssize_t entries) {
    // A net without entries gets no marker, which also keeps the division by `entries` below away
    // from zero. Callers come here only when every entry resolved, so `entries` equals the number
    // of ports.
    if (ports.empty()) return;
    tools.load_geometry(module);
    // Two ports at the same place have no distance between them to draw, so the pair is marked
    // with one double arrow laid on the first port. Every other net gets one arrow per port,
    // placed from the centroid.
    if (entries == 2) {
        py::object first = attr(ports[0], "dcplx_trans");
        if (equals(attr(first, "disp"), position(ports[1]))) {
            report.add(item, call_method(call(tools.double_arrow), "transformed", first));
            return;
        }
    }
    // KLayout's own point arithmetic, so the centroid is the one its operators give.
    std::vector<py::object> positions;
    positions.reserve(ports.size());
    // A default DPoint is the origin, and adding vectors to it keeps it a point. Ports at (0, 0)
    // and (10, 0) add up to (10, 0), and dividing by 2 gives the centre (5, 0).
    py::object center = call(tools.make_point);
    for (py::handle port : ports) {
        positions.push_back(position(port));
        PyObject* sum = PyNumber_InPlaceAdd(center.ptr(), positions.back().ptr());
        throw_if_error(!sum);
        // The operator returns a new reference even when it worked in place; taking it over here
        // releases the previous sum.
        center = py::reinterpret_steal<py::object>(sum);
    }
    PyObject* mean = PyNumber_InPlaceTrueDivide(center.ptr(), py::int_(entries).ptr());
    throw_if_error(!mean);
    center = py::reinterpret_steal<py::object>(mean);
    double cx = coordinate(center, "x"), cy = coordinate(center, "y");
    // The transformation takes its displacement as a vector, while the centre is a point.
    py::object shift = call_method(center, "to_v");
    py::float_ unit(1.0);
    py::bool_ no(false);
    for (const py::object& v : positions) {
        // The angle runs from the centre to the port. With the centre at (5, 0), the port at (10,
        // 0) gives dy 0 and dx 5, so 0 degrees, and the port at (0, 0) gives dx -5, so 180
        // degrees.
        py::float_ dy(coordinate(v, "y") - cy);
        py::float_ dx(coordinate(v, "x") - cx);
        py::object angle = call(tools.rad2deg, call(tools.arctan2, dy, dx));
        // In that example both distances are 5, so the two arrows share one cached polygon and
        // differ only in their transformation.
        py::object length = call_method(call_method(v, "to_p"), "distance", center);
        // Positional, the same constructor as (mag, rot, mirrx, u) by name at half the cost.
        py::object trans = call(tools.make_trans, unit, angle, no, shift);
        // The arrow is built at its true length, so the transformation has magnitude 1 and only
        // turns and moves it.
        report.add(item, call_method(tools.arrow_of_length(length), "transformed", trans));
    }
}

// Writes one report item per net: first a line naming all its entries, then either markers or, if
// some entry could not be resolved, an error text.
py::object add_net_items(py::handle module, const Args& a) {
    const py::object& cell = a["cell"];
    const py::object& rdb = a["rdb"];
    bool missing = a["missing"].cast<bool>();
    NetTools tools(module);
    Report report(rdb, find_or_create_cell(rdb, attr(cell, "name")), a["cat"]);
    py::str prefix(missing ? "Missing net: " : "Unknown net found: ");

    for (py::handle net : items_of(a["nets"])) {
        py::list root = items_of(attr(net, "root"));
        // The pieces are the prefix and then each entry followed by a blank. They are joined once,
        // after the loop.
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
                // The loop goes on after a failed entry, so the report names all the entries that
                // could not be resolved, not just the first. Errors outside Python's Exception,
                // such as KeyboardInterrupt, have already been passed on.
                not_found.push_back(text);
            }
            texts.push_back(text);
            texts.push_back(tools.blank);
        }
        py::str joined = join("", texts);
        // Cuts the last blank: "Missing net: a b " becomes "Missing net: a b". With no entries it
        // cuts the prefix's own blank, so the length is never below zero.
        PyObject* net_string = PyUnicode_Substring(joined.ptr(), 0, PyUnicode_GET_LENGTH(joined.ptr()) - 1);
        throw_if_error(!net_string);

        py::object item = report.item();
        report.add(item, py::reinterpret_steal<py::object>(net_string));
        if (!not_found.empty()) {
            std::vector<py::object> members;
            // The members are read from the net itself, while the text above uses the entries of
            // its `root`.
            for (py::handle member : items_of(net)) members.push_back(py::str(member));
            report.add(item, py::str("ERROR: Could not find all instances or ports for net ") + join(", ", members) +
                                 py::str(". Unknown layout instance ports: ") + join(", ", not_found));
            // No markers are drawn for this net: a centroid of only some of its ports would point
            // to the wrong place.
            continue;
        }
        add_markers(module, tools, report, item, ports, static_cast<Py_ssize_t>(root.size()));
    }
    return py::none();
}

// ---- reference and layout netlists ---------------------------------------------------------

// Cell-hierarchy pass: the equivalent ports of `cell` and every cell below it, by cell name; a
// cell's own value wins over its factory's, a later cell over an earlier one of the same name.
void add_hierarchy_ports(py::handle cell, py::dict& mapping) {
    py::list indices;
    // `called_cells` leaves out the cell itself, so its own index is added by hand, and first.
    indices.append(cell.attr("cell_index")());
    for (py::handle index : items_of(cell.attr("called_cells")())) indices.append(index);
    py::object layout = attr(cell, "kernel_layout");
    for (py::handle index : indices) {
        py::object c = layout[index];
        py::object ports = attr(c, "lvs_equivalent_ports");
        if (!ports.is_none()) {
            // Writes into the caller's dict, so a value found here replaces one already stored
            // under the same name. `optical_lvs` relies on this to put cell values over its
            // factory defaults.
            mapping[c.attr("name")] = ports;
        } else if (truth(c.attr("has_factory_name")())) {
            // The factory is looked up only for a cell that has no value of its own but does have
            // a factory name. If the factory has no value either, the cell gets no entry.
            py::object factory = attr(attr(c, "kernel_layout"), "factories")[attr(c, "factory_name")];
            py::object factory_ports = attr(factory, "lvs_equivalent_ports");
            if (!factory_ports.is_none()) mapping[c.attr("name")] = factory_ports;
        }
    }
}

// Validates the YAML as a schema, adds the connections from its `nets` list one by one, and turns
// the result into a netlist in which equivalent ports are merged for comparison.
py::object load_ref_netlist(py::handle module, const Args& a) {
    const py::object& cell = a["cell"];
    py::object path = global(module, "Path")(a["ref"]).attr("resolve")();
    py::object document = global(module, "yaml").attr("safe_load")(path.attr("read_text")());
    py::object schema = global(module, "pmx").attr("DSchema").attr("model_validate")(document);
    py::object port_ref = global(module, "pmnet").attr("PortRef");
    // The connections are read from the raw document, not from the validated schema. A document
    // without `nets` adds none.
    for (py::handle entry : items_of(document.attr("get")("nets", py::list()))) {
        py::object ends[2];
        for (int i = 0; i < 2; ++i) {
            // Each end is written as instance and port with a comma between: "mzi,o1" gives
            // instance mzi and port o1.
            auto [instance, port] = unpack_pair(entry[i == 0 ? "p1" : "p2"].attr("split")(","));
            ends[i] = port_ref(py::arg("instance") = instance, py::arg("port") = port);
        }
        schema.attr("create_connection")(ends[0], ends[1]);
    }
    py::object mapping = a["equivalent_ports"];
    // Only None starts the search through the hierarchy; an empty dict counts as given and is used
    // as it is.
    if (mapping.is_none()) {
        py::dict collected;
        add_hierarchy_ports(cell, collected);
        mapping = collected;
    }
    return schema.attr("netlist")().attr("lvs_equivalent")(cell.attr("name"), py::arg("equivalent_ports") = mapping);
}

py::object extract_lvs_netlist(py::handle module, const Args& a) {
    const py::object& cell = a["cell"];
    py::list connectivity;
    // Without electrical layers the list stays empty, and that empty list is what the extraction
    // receives.
    if (truth(a["electrical_layers"])) {
        py::object layout = cell.attr("kernel_layout");
        py::object get_layer = global(module, "obx").attr("get_layer");
        for (py::handle layer_set : items_of(a["electrical_layers"])) {
            py::list infos;
            // Goes from a layer name to the layout's layer index and from there to the layer info.
            // Each set of layers becomes one tuple of infos.
            for (py::handle name : items_of(layer_set)) infos.append(layout.attr("get_info")(get_layer(name)));
            connectivity.append(py::tuple(infos));
        }
    }
    // Instances without a name are left out of the netlist, so callers have to name those they
    // want compared.
    py::object netlists = cell.attr("netlist")(py::arg("connectivity") = connectivity,
                                               py::arg("equivalent_ports") = a["equivalent_ports"],
                                               py::arg("ignore_unnamed") = true);
    // The extraction returns netlists by cell name; only the one of the cell itself is compared.
    return netlists[cell.attr("name")];
}

// ---- optical LVS ----------------------------------------------------------------------------

py::object optical_lvs(py::handle module, const Args& a) {
    const py::object& cell = a["cell"];
    const py::object& ref = a["ref"];
    py::object rdb = global(module, "krdb").attr("ReportDatabase")(py::str("LVS Diff - ") + py::str(cell.attr("name")));
    py::object pdk = global(module, "get_pdk")();
    // Work continues on a duplicate, so the names written below do not change the caller's cell.
    py::object copy = cell.attr("dup")();
    // The extraction leaves unnamed instances out, so every instance of the copy gets its name.
    for (py::handle inst : items_of(copy.attr("insts"))) inst.attr("name") = inst.attr("name");

    py::object mapping = a["equivalent_ports"];
    // A mapping from the caller is used alone. Otherwise it is collected in two steps: factory
    // defaults from the default layout first, then the values of the cells in this hierarchy.
    // Later writes win, so the order matters.
    if (mapping.is_none()) {
        py::dict collected;
        py::object factories = global(module, "obx").attr("default_layout").attr("factories");
        for (py::handle pair : items_of(factories.attr("items")())) {
            py::object ports = pair[py::int_(1)].attr("lvs_equivalent_ports");
            if (!ports.is_none()) collected[pair[py::int_(0)]] = ports;
        }
        add_hierarchy_ports(copy, collected);
        mapping = collected;
    }

    py::object ref_netlist;
    // A reference path takes priority over a schematic attached to the cell. With neither there is
    // nothing to compare with, and the call stops with a ValueError.
    if (!ref.is_none()) {
        ref_netlist = global(module, "load_ref_netlist")(ref, copy, py::arg("equivalent_ports") = mapping);
    } else {
        py::object schematic = copy.attr("schematic");
        if (schematic.is_none()) {
            raise_text(PyExc_ValueError,
                       py::str("Cell used for LVS cell=") + py::str(copy.attr("name")) +
                           py::str(" does not have an attached schematic. Either a reference schematic must be "
                                   "provided or a schematic must be attached to the cell."));
        }
        ref_netlist = schematic.attr("netlist")().attr("lvs_equivalent")(copy.attr("name"),
                                                                         py::arg("equivalent_ports") = mapping);
    }
    // The same mapping goes to both netlists. If ports were merged on one side only, equal
    // connections would show up as differences.
    py::object lvs_netlist = global(module, "extract_lvs_netlist")(
        copy, py::arg("electrical_layers") = pdk.attr("connectivity"), py::arg("equivalent_ports") = mapping);

    // Each function is called by position, so its parameters must stay in the order of
    // `comparison_params`. This order is also the one in which the categories are first requested
    // from the report.
    for (const char* comparison : {"find_unknown_nets", "find_missing_nets", "find_missing_instances",
                                   "find_unknown_instances"})
        global(module, comparison)(rdb, copy, ref_netlist, lvs_netlist);
    return rdb;
}

// ---- external engine ------------------------------------------------------------------------

py::object load_schematic(py::handle module, py::handle path) {
    py::object loaded = global(module, "yaml").attr("safe_load")(path.attr("read_text")());
    // An empty YAML file loads as None; an empty dict lets callers use `get` on the result without
    // a test.
    return truth(loaded) ? loaded : py::dict();
}

// `removesuffix` returns the text unchanged when it does not end in the suffix, so calls can be
// chained without checks.
py::object without_suffix(py::handle text, const char* suffix) {
    return text.attr("removesuffix")(suffix);
}

// Starts from the reference file and follows the component names of its instances, loading each
// schematic found under the PICs directory. The result maps component names to their loaded
// documents.
py::object build_recursive_netlist(py::handle module, const Args& a) {
    py::object get_pics_dir = py::module_::import("vantrel.settings").attr("get_pics_dir");
    py::object ref = global(module, "Path")(a["ref"]).attr("resolve")();
    // For mzi_frozen.pic.yml the stem is mzi_frozen.pic, which loses .pic and then _frozen to give
    // mzi. In the other order _frozen would not be at the end and would stay.
    py::object top_name = without_suffix(without_suffix(ref.attr("stem"), ".pic"), "_frozen");
    py::object pics_dir = get_pics_dir();

    py::str frozen_suffix("_frozen.pic.yml"), plain_suffix(".pic.yml");
    // Two tables, so that a plain file wins over a frozen one of the same name in whatever order
    // the search finds them.
    py::dict pic_index, frozen_index;
    for (py::handle found : items_of(global(module, "Path")(pics_dir).attr("rglob")("*.pic.yml"))) {
        py::object name = found.attr("name");
        // A frozen file also ends in .pic.yml, so the longer suffix has to be tested first.
        bool frozen = truth(name.attr("endswith")(frozen_suffix));
        py::dict& index = frozen ? frozen_index : pic_index;
        // `setdefault` keeps the first file found for a name and ignores later ones in other
        // folders.
        index.attr("setdefault")(without_suffix(name, frozen ? "_frozen.pic.yml" : ".pic.yml"), found);
    }

    py::dict recursive;
    py::set visited;
    // Marked before the walk, so a schematic that refers back to the top cell does not load it
    // again.
    visited.add(top_name);
    py::object top = load_schematic(module, ref);
    recursive[top_name] = top;
    py::list queue;
    queue.append(top);
    py::str instances_key("instances"), component_key("component");
    // Breadth first: every component of one level is looked up before any of the next.
    for (std::size_t next = 0; next < queue.size(); ++next) {
        // The key may be absent or hold null; both are treated as no instances.
        py::object instances = queue[next].attr("get")(instances_key);
        if (!truth(instances)) instances = py::dict();
        for (py::handle instance : items_of(instances.attr("values")())) {
            py::object component = instance.attr("get")(component_key);
            if (!truth(component) || contains(visited, component)) continue;
            // Marked before its file is looked up, so a component without a file is also searched
            // for only once, and schematics that refer to each other cannot loop forever.
            visited.add(component);
            py::object path = pic_index.attr("get")(component);
            if (path.is_none()) path = frozen_index.attr("get")(component);
            // A component with no schematic file is left out of the result, and the walk does not
            // go below it.
            if (path.is_none()) continue;
            py::object schematic = load_schematic(module, path);
            recursive[component] = schematic;
            // Appending lengthens the list being walked; the loop reads its size again on each
            // pass and so reaches the new entry.
            queue.append(schematic);
        }
    }
    return recursive;
}

py::object pdk_connectivity_to_ostrand(py::handle module, const Args& a) {
    const py::object& connectivity = a["connectivity"];
    py::list short_layers, connected;
    // Without connectivity both lists are empty, and `run_ostrand_lvs` turns them into None.
    if (!truth(connectivity)) return py::make_tuple(short_layers, connected);
    py::object layout = a["cell"].attr("kernel_layout");
    py::object get_layer = global(module, "obx").attr("get_layer");
    // A layer may occur in several specs; the set lists it once. The order of the resulting list
    // is that of the set and carries no meaning.
    py::set pairs;
    for (py::handle spec : items_of(connectivity)) {
        py::list layer_tuples;
        for (py::handle name : items_of(spec)) {
            py::object info = layout.attr("get_info")(get_layer(name));
            py::tuple pair = py::make_tuple(info.attr("layer"), info.attr("datatype"));
            layer_tuples.append(pair);
            pairs.add(pair);
        }
        // Each layer is joined to its neighbour: a spec of three layers A, B, C gives (A, B) and
        // (B, C). A single layer gives no pair but still counts among the short layers. Writing `i
        // + 1 < size` keeps an empty spec from wrapping below zero.
        for (std::size_t i = 0; i + 1 < layer_tuples.size(); ++i)
            connected.append(py::make_tuple(layer_tuples[i], layer_tuples[i + 1]));
    }
    return py::make_tuple(items_of(pairs), connected);
}

py::object run_ostrand_lvs(py::handle module, const Args& a) {
    const py::object& cell = a["cell"];
    py::object engine;
    try {
        // Imported here, so the package is needed only when this engine is chosen.
        engine = py::module_::import("ostrand");
    } catch (py::error_already_set& error) {
        // Only a failed import is turned into the installation hint; any other error raised while
        // loading the package passes through.
        if (!error.matches(PyExc_ImportError)) throw;
        py::object replacement = py::reinterpret_borrow<py::object>(PyExc_ImportError)(
            "The 'ostrand' LVS engine is selected but the 'ostrand' package is not installed. Install it with: "
            "pip install ostrand");
        raise_from(replacement, error.value());
    }
    // The netlist and the layers are prepared before the temporary directory is made, so an error
    // in them leaves nothing on disk.
    py::object netlist = global(module, "_build_recursive_netlist")(a["ref"]);
    py::object pdk = global(module, "get_pdk")();
    auto [short_layers, connected_layers] =
        unpack_pair(global(module, "_pdk_connectivity_to_ostrand")(cell, pdk.attr("connectivity")));
    py::object directory = global(module, "Path")(py::module_::import("tempfile").attr("mkdtemp")());
    py::object gds = directory / py::str("lvs.gds");
    py::str gds_text(gds);
    // An empty list is handed over as None.
    auto or_none = [](py::handle list) { return truth(list) ? py::reinterpret_borrow<py::object>(list) : py::none(); };
    return try_finally(
        [&] {
            cell.attr("write")(gds_text);
            // The written file is checked before the engine reads it; the order of write, check
            // and run has to stay.
            check_layout_file(gds_text);
            return engine.attr("lvs_rdb")(gds_text, netlist, py::arg("top_cell") = cell.attr("name"),
                                          py::arg("short_layers") = or_none(short_layers),
                                          py::arg("connected_layers") = or_none(connected_layers));
        },
        [&] { gds.attr("unlink")(py::arg("missing_ok") = true); });
}

// ---- engine choice --------------------------------------------------------------------------

py::object run_lvs(py::handle module, const Args& a) {
    const py::object& cell = a["cell"];
    const py::object& ref = a["ref"];
    py::object engine = a["engine"];
    // An engine named by the caller wins; the settings are read only when none is given.
    if (engine.is_none()) {
        py::object settings = py::module_::import("vantrel.settings").attr("get_settings")();
        engine = expect(Type::str, settings[py::str("lvs")][py::str("engine")], true);
    }
    // Only the name "ostrand" selects that engine. Any other name, or None, leads to `optical_lvs`
    // below.
    if (!engine.is_none() && equals(engine, py::str("ostrand"))) {
        // This engine works from a file, so a schematic attached to the cell does not replace the
        // path here as it does in `optical_lvs`.
        if (ref.is_none()) raise(PyExc_ValueError, "The 'ostrand' engine requires a reference netlist path.");
        return global(module, "_run_ostrand_lvs")(py::arg("cell") = cell, py::arg("ref") = ref);
    }
    return global(module, "optical_lvs")(py::arg("cell") = cell, py::arg("ref") = ref,
                                         py::arg("equivalent_ports") = a["equivalent_ports"]);
}

// ---- definitions ----------------------------------------------------------------------------

const std::vector<Param> comparison_params{arg("rdb"), arg("cell"), arg("ref_netlist"), arg("lvs_netlist")};

const Function double_arrow_fn{{"double_arrow", {}}, nullptr, double_arrow};
// The default applies to calls from Python without a length; `NetTools` passes one each time.
const Function standard_arrow_fn{{"standard_arrow", {arg("length", Type::float_).optional(defaults::real(1.0))}},
                                 nullptr, standard_arrow};
const Function find_unknown_instances_fn{{"find_unknown_instances", comparison_params},
                                         "Add unknown instances to report database.", find_unknown_instances};
const Function find_missing_instances_fn{{"find_missing_instances", comparison_params},
                                         "Add missing instances to report database.", find_missing_instances};
const Function find_unknown_nets_fn{{"find_unknown_nets", comparison_params}, nullptr, find_unknown_nets};
const Function find_missing_nets_fn{{"find_missing_nets", comparison_params}, nullptr, find_missing_nets};
// `nets` is declared as a set, the type that `net_difference` returns.
const Function add_net_items_fn{
    {"_add_net_items",
     {arg("cell"), arg("rdb"), arg("nets", Type::set), arg("cat"), arg("missing", Type::bool_)}},
    nullptr, add_net_items};

const Function load_ref_netlist_fn{
    {"load_ref_netlist",
     {arg("ref", Type::str), arg("cell"), arg("equivalent_ports", Type::dict).optional(defaults::none)}},
    "Load reference netlist.", load_ref_netlist};
const Function extract_lvs_netlist_fn{
    {"extract_lvs_netlist",
     {arg("cell"), arg("electrical_layers").optional(defaults::none),
      arg("equivalent_ports", Type::dict).optional(defaults::none)}},
    nullptr, extract_lvs_netlist};
const Function optical_lvs_fn{
    {"optical_lvs",
     {arg("cell"), arg("ref", Type::str).optional(defaults::none),
      arg("equivalent_ports", Type::dict).optional(defaults::none)}},
    "Perform optical lvs on a cell.", optical_lvs};
const Function build_recursive_netlist_fn{{"_build_recursive_netlist", {arg("ref", Type::str)}},
                                          "Build a recursive netlist by discovering sub-component schematics.",
                                          build_recursive_netlist};
const Function pdk_connectivity_to_ostrand_fn{
    {"_pdk_connectivity_to_ostrand", {arg("cell"), arg("connectivity")}},
    "Convert PDK connectivity specs to ostrand short_layers and connected_layers.", pdk_connectivity_to_ostrand};
const Function run_ostrand_lvs_fn{{"_run_ostrand_lvs", {arg("cell"), arg("ref", Type::str)}},
                                  "Run LVS using the ostrand engine.", run_ostrand_lvs};
const Function run_lvs_fn{{"run_lvs",
                           {arg("cell"), arg("ref", Type::str).optional(defaults::none),
                            arg("equivalent_ports", Type::dict).optional(defaults::none),
                            arg("engine", Type::str).optional(defaults::none)}},
                          "Run LVS using the configured engine.", run_lvs};

void exec_lvs(py::module_ m) {
    bind_from(m, "enum", {"IntEnum"});
    bind_from(m, "functools", {"cache"});
    bind_from(m, "pathlib", {"Path"});
    bind_from(m, "types", {"SimpleNamespace"});
    bind_from(m, "typing", {"TYPE_CHECKING", "Any"});
    bind_from(m, "vantrel.core.lazy", {"lazy_import"});

    // The libraries below are bound as handles from `vantrel.core.lazy`, so loading this module
    // does not import them; each is imported at its first use.
    py::object lazy_import = global(m, "lazy_import");
    static const char* const handles[][2] = {{"obx", "orbisk"},          {"pmx", "pallumet"},
                                             {"pmnet", "pallumet.netlist"}, {"krdb", "klayout.rdbcore"},
                                             {"np", "numpy"},               {"yaml", "yaml"}};
    for (const auto& [name, source] : handles) m.attr(name) = lazy_import(source);
    // With a function name added, the handle is a callable that resolves `get_pdk` when it is
    // first called.
    m.attr("get_pdk") = lazy_import("vantrel.core.pdk", "get_pdk");

    // Empty, so a star import of this module brings in no names.
    m.attr("__all__") = py::list();
    m.attr("lvs_categories") = global(m, "SimpleNamespace")(
        py::arg("unknown_instances") = "Unknown Instances", py::arg("missing_instances") = "Missing Instances",
        py::arg("missing_nets") = "Missing Connections or Links",
        py::arg("unknown_nets") = "Unknown Connections or Links");
    // The functional form of IntEnum takes (name, value) pairs: NAME is 0 and PURPOSE is 1.
    // Passing the module name lets pickling find the class again.
    py::object propid = global(m, "IntEnum")("PROPID", py::make_tuple(py::make_tuple("NAME", 0), py::make_tuple("PURPOSE", 1)),
                                             py::arg("module") = m.attr("__name__"));
    propid.attr("__doc__") = "Mapping for GDS properties.";
    m.attr("PROPID") = propid;

    // The arrows are registered as cached functions, and equal lengths then reuse one polygon
    // across nets and runs.
    add_cached<double_arrow_fn>(m);
    add_cached<standard_arrow_fn>(m);
    // The functions find each other by name when they are called, not here, so their order does
    // not matter, but each name used with `global` must be registered, including those with a
    // leading underscore.
    add_function<find_unknown_instances_fn>(m);
    add_function<find_missing_instances_fn>(m);
    add_function<find_unknown_nets_fn>(m);
    add_function<find_missing_nets_fn>(m);
    add_function<add_net_items_fn>(m);
    add_function<load_ref_netlist_fn>(m);
    add_function<extract_lvs_netlist_fn>(m);
    add_function<optical_lvs_fn>(m);
    add_function<build_recursive_netlist_fn>(m);
    add_function<pdk_connectivity_to_ostrand_fn>(m);
    add_function<run_ostrand_lvs_fn>(m);
    add_function<run_lvs_fn>(m);
}

}  // namespace

VANTREL_MODULE(lvs, "Layout versus schematic checks.", exec_lvs)
