// vantrel.core.solidview: turns a component or GDS file into an instanced 3D scene for the IDE's
// viewer: each cell polygon is stored once and every placement travels as a matrix.
#include "support/support.hpp"

#include "solidview/outline.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace vantrel;

// ---- small helpers ------------------------------------------------------------------------------

py::object call_method(py::handle obj, const char* name) { return obj.attr(name)(); }

py::object new_of(py::handle module, const char* cls) { return global(module, cls); }

py::object list_item(py::handle list, Py_ssize_t i) {
    return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), i));
}

// Guards one level of a recursive walk, so a pathologically deep tree raises RecursionError.
struct Depth {
    explicit Depth(const char* where) { throw_if_error(Py_EnterRecursiveCall(where) != 0); }
    ~Depth() { Py_LeaveRecursiveCall(); }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
};

// ---- PdkLayer text form -------------------------------------------------------------------------

py::object pdk_layer_repr(py::handle, const Args& a) {
    py::handle self = a["self"];
    std::string out = type_name(self) + "(";
    bool first = true;
    for (auto [key, value] : py::dict(self.attr("__dict__"))) {
        if (!first) out += ", ";
        first = false;
        out += py::str(key).cast<std::string>() + "=";
        if (PyFloat_Check(value.ptr())) {
            py::str spec("5.3");
            PyObject* text = PyObject_Format(value.ptr(), spec.ptr());
            throw_if_error(!text);
            out += py::reinterpret_steal<py::str>(text).cast<std::string>();
        } else {
            out += py::repr(value).cast<std::string>();
        }
    }
    return py::str(out + ")");
}

py::object pdk_layer_str(py::handle, const Args& a) { return call_method(a["self"], "__repr__"); }

// ---- KTrans -------------------------------------------------------------------------------------

py::object ktrans_init(py::handle, const Args& a) {
    a["self"].attr("trans") = a["trans"];
    return py::none();
}

py::object ktrans_to_dict(py::handle, const Args& a) {
    py::object trans = a["self"].attr("trans");
    py::dict d;
    d["mirror"] = call_method(trans, "is_mirror");
    py::list angles;
    for (int degrees : {0, 90, 180, 270}) angles.append(py::int_(degrees));
    PyObject* angle = PyObject_GetItem(angles.ptr(), trans.attr("angle").ptr());
    throw_if_error(!angle);
    d["angle"] = py::reinterpret_steal<py::object>(angle);
    py::object disp = trans.attr("disp");
    py::list displacement;
    for (const char* axis : {"x", "y"}) {
        PyObject* value = PyNumber_Float(disp.attr(axis).ptr());
        throw_if_error(!value);
        displacement.append(py::float_(PyFloat_AS_DOUBLE(value) / 1000.0));
        Py_DECREF(value);
    }
    d["displacement"] = displacement;
    return d;
}

py::object ktrans_trans_matrix(py::handle module, const Args& a) {
    py::object d = call_method(a["self"], "to_dict");
    PyObject* ratio = PyNumber_TrueDivide(py::object(d["angle"]).ptr(), py::int_(180).ptr());
    throw_if_error(!ratio);
    py::object turns = py::reinterpret_steal<py::object>(ratio);
    double theta = turns.cast<double>() * global(module, "math").attr("pi").cast<double>();
    double s = std::sin(theta);
    double c = std::cos(theta);
    py::object displacement = d["displacement"];
    py::object x = displacement[py::int_(0)];
    py::object y = displacement[py::int_(1)];
    double r = truth(d["mirror"]) ? -1.0 : 1.0;
    double m = 1.0;
    // Left to right, as written: (-r) * s * m keeps the sign of a zero sine.
    return py::make_tuple(py::make_tuple(c * m, (-r) * s * m, x), py::make_tuple(s * m, r * c * m, y));
}

// A value that is a KTrans counts as one placement; anything else is iterated.
py::list placements(py::handle ktrans, py::handle value) {
    if (is_instance(value, ktrans)) {
        py::list one;
        one.append(value);
        return one;
    }
    return py::list(py::reinterpret_borrow<py::iterable>(value));
}

// Wraps without running a subclass's __init__ twice: the plain class is what the products are.
py::object wrap_trans(py::handle ktrans, py::handle trans) { return ktrans(trans); }

py::object multiply_impl(py::handle module, py::handle parent_trans, py::handle trans) {
    bool no_parent = parent_trans.is_none(), no_child = trans.is_none();
    if (no_parent && no_child) raise(PyExc_ValueError, "Either parent_trans or trans must be provided");
    if (no_parent || no_child) {
        py::handle given = no_parent ? trans : parent_trans;
        if (PyList_Check(given.ptr()) || PyTuple_Check(given.ptr())) return py::reinterpret_borrow<py::object>(given);
        py::list one;
        one.append(given);
        return one;
    }
    py::object ktrans = new_of(module, "KTrans");
    py::list children = placements(ktrans, trans);
    py::list result;
    for (py::handle child : children) {
        py::object child_trans = child.attr("trans");
        // The parent sequence is walked afresh for every child, as an iterable may be a one-shot.
        py::list parent_list = placements(ktrans, parent_trans);
        for (py::handle parent : parent_list) {
            PyObject* product = PyNumber_Multiply(parent.attr("trans").ptr(), child_trans.ptr());
            throw_if_error(!product);
            result.append(wrap_trans(ktrans, py::reinterpret_steal<py::object>(product)));
        }
    }
    return result;
}

py::object ktrans_multiply(py::handle module, const Args& a) {
    return multiply_impl(module, a["parent_trans"], a["trans"]);
}

// ---- ParseGDS: set-up and look-ups --------------------------------------------------------------

const Param z_scale_param = arg("z_scale", Type::float_);
const Param curve_tolerance_param = arg("curve_tolerance", Type::float_).or_none();
const Param layers_param = arg("layers", Type::dict);
const Param exclude_layers_param = arg("exclude_layers", Type::list).or_none();

py::object parse_init(py::handle, const Args& a) {
    py::handle self = a["self"];
    // Conversions first, then the type tests, in the order the reader documents.
    py::object z_scale = detail::check_declared(z_scale_param, a["z_scale"]);
    py::object curve_tolerance = a["curve_tolerance"];
    if (!curve_tolerance.is_none()) {
        py::object converted = coerce(Type::float_, curve_tolerance);
        if (converted) curve_tolerance = converted;
    }
    py::object layers = detail::check_declared(layers_param, a["layers"]);
    curve_tolerance = detail::check_declared(curve_tolerance_param, curve_tolerance);
    py::object exclude_layers = detail::check_declared(exclude_layers_param, a["exclude_layers"]);

    self.attr("layout") = a["layout"];
    self.attr("layers") = layers;
    self.attr("z_scale") = z_scale;
    self.attr("curve_tolerance") = curve_tolerance;
    self.attr("exclude_layers") = exclude_layers.is_none() ? py::object(py::list()) : exclude_layers;
    self.attr("instances") = py::list();
    self.attr("instance_index") = py::int_(0);
    self.attr("instance_mapping") = py::dict();
    self.attr("parsed_cells") = py::none();
    self.attr("parsed_layers") = py::none();
    self.attr("cell_combined") = py::bool_(false);
    self.attr("layer_combined") = py::bool_(false);
    self.attr("layer_map") = py::dict();
    self.attr("reverse_layer_map") = py::dict();
    call_method(self, "extract_layers");
    py::dict cells;
    py::object layout = self.attr("layout");
    py::object each_cell = call_method(layout, "each_cell");
    solid::each(each_cell, [&](py::handle cell) { cells[call_method(cell, "cell_index")] = cell; });
    self.attr("cell_index_map") = cells;
    return py::none();
}

py::object parse_extract_layers(py::handle, const Args& a) {
    py::handle self = a["self"];
    py::object layout = self.attr("layout");
    py::object layers = self.attr("layers");
    py::dict layer_map;
    solid::each(call_method(layout, "layer_indices"), [&](py::handle index) {
        py::object info = layout.attr("get_info")(index);
        py::tuple spec = py::make_tuple(info.attr("layer"), info.attr("datatype"));
        if (contains(layers, spec)) layer_map[index] = spec;
    });
    self.attr("layer_map") = layer_map;
    py::dict reverse;
    for (auto [index, spec] : layer_map) reverse[spec] = index;
    self.attr("reverse_layer_map") = reverse;
    return py::none();
}

// The table's record of `spec`, or an empty object for a spec it does not hold.
py::object layer_record(py::handle self, py::handle spec) {
    py::object layers = self.attr("layers");
    if (!contains(layers, spec)) return py::object();
    return layers[spec];
}

py::object parse_get_name(py::handle, const Args& a) {
    py::handle spec = a["layer_spec"];
    py::object record = layer_record(a["self"], spec);
    if (!record) return py::str(spec);
    return py::str(record.attr("name")) + py::str(" ") + py::str(spec);
}

py::object times(py::handle left, py::handle right) {
    PyObject* product = PyNumber_Multiply(left.ptr(), right.ptr());
    throw_if_error(!product);
    return py::reinterpret_steal<py::object>(product);
}

py::object parse_get_zmin(py::handle, const Args& a) {
    py::object record = layer_record(a["self"], a["layer_spec"]);
    py::object z_scale = a["self"].attr("z_scale");
    if (!record) {
        PyObject* negated = PyNumber_Negative(z_scale.ptr());
        throw_if_error(!negated);
        return py::reinterpret_steal<py::object>(negated);
    }
    return times(z_scale, record.attr("zmin"));
}

py::object parse_get_height(py::handle, const Args& a) {
    py::object record = layer_record(a["self"], a["layer_spec"]);
    py::object z_scale = a["self"].attr("z_scale");
    return times(z_scale, record ? record.attr("thickness") : py::object(py::float_(0.05)));
}

py::object parse_get_color(py::handle, const Args& a) {
    py::object record = layer_record(a["self"], a["layer_spec"]);
    return record ? record.attr("color") : py::object(py::str("#000000"));
}

// ---- ParseGDS: polygon outlines -----------------------------------------------------------------

// One outline the way a single shapely geometry gives it; the reference behaviour the batched
// path must match, and the path that raises where a batch cannot say which polygon failed.
py::object single_outline(py::handle module, py::handle self, py::handle polygon) {
    solid::Hulls hull;
    solid::hull_from_points(polygon, hull);
    py::list points = solid::plain_outline(hull, 0, hull.counts[0]);
    if (self.attr("curve_tolerance").is_none()) return points;

    py::object sg = global(module, "sg");
    py::object simple = sg.attr("Polygon")(points).attr("simplify")(py::arg("tolerance") = 0.01,
                                                                    py::arg("preserve_topology") = true);
    assert_true(is_instance(simple, sg.attr("Polygon")));
    py::list result;
    solid::each(simple.attr("exterior").attr("coords"),
                [&](py::handle xy) { result.append(py::tuple(py::reinterpret_borrow<py::object>(xy))); });
    // An empty outline (a polygon with no area) has no closing point to drop.
    Py_ssize_t n = PyList_GET_SIZE(result.ptr());
    if (n > 0 && equals(list_item(result, 0), list_item(result, n - 1)))
        throw_if_error(PySequence_DelItem(result.ptr(), n - 1) < 0);
    return result;
}

py::object parse_extract_dpolygon(py::handle module, const Args& a) {
    return single_outline(module, a["self"], a["polygon"]);
}

// Polygons met during one walk whose outlines are made together at its end. Their indices are
// handed out at once (in walk order), so the tree is built with the final numbers.
struct Pending {
    std::vector<py::object> keys;
    std::vector<py::object> polygons;
    solid::Hulls hulls;
    Py_ssize_t first = 0;  // index of the first pending instance
};

struct Walk {
    py::handle module;
    py::handle self;
    py::object instances;
    py::object mapping;
    py::list layer_ids;   // layer index objects, in layer_map order
    py::list layer_texts; // their decimal texts
    py::dict cell_index_map;
    py::object cell_cls, reference_cls, ktrans;
    bool batched = true;  // false when a subclass makes its own outlines
    Pending pending;
    Py_ssize_t next_index = 0;
};

// Stores one instance at once, as a sequential reader would.
Py_ssize_t store_now(Walk& w, py::handle key, py::handle outline) {
    Py_ssize_t index = w.next_index;
    throw_if_error(PyList_Append(w.instances.ptr(), outline.ptr()) < 0);
    w.mapping[key] = py::int_(index);
    w.next_index = index + 1;
    w.self.attr("instance_index") = py::int_(w.next_index);
    return index;
}

// Makes the pending outlines and puts them in place. When the batch fails, the polygons are redone
// one at a time: those before the failing one stay, the rest are taken back, and the error is the
// one a single call raises.
void settle(Walk& w) {
    Pending& p = w.pending;
    if (p.keys.empty()) return;
    std::size_t count = p.keys.size();
    std::vector<py::list> outlines;
    bool done = false;
    if (w.self.attr("curve_tolerance").is_none()) {
        std::size_t at = 0;
        for (std::size_t i = 0; i < count; ++i) {
            outlines.push_back(solid::plain_outline(p.hulls, at, p.hulls.counts[i]));
            at += static_cast<std::size_t>(p.hulls.counts[i]);
        }
        done = true;
    } else {
        try {
            if (auto made = solid::simplified_outlines(p.hulls, 0.01)) {
                outlines = std::move(*made);
                done = outlines.size() == count;
            }
        } catch (py::error_already_set&) {
            done = false;
        }
    }
    if (done) {
        for (std::size_t i = 0; i < count; ++i)
            throw_if_error(PyList_SetItem(w.instances.ptr(), p.first + static_cast<Py_ssize_t>(i),
                                          outlines[i].release().ptr()) < 0);
        p = Pending{};
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        try {
            py::object outline = single_outline(w.module, w.self, p.polygons[i]);
            throw_if_error(PyList_SetItem(w.instances.ptr(), p.first + static_cast<Py_ssize_t>(i),
                                          outline.release().ptr()) < 0);
        } catch (...) {
            Py_ssize_t keep = p.first + static_cast<Py_ssize_t>(i);
            throw_if_error(PyList_SetSlice(w.instances.ptr(), keep, PyList_GET_SIZE(w.instances.ptr()), nullptr) < 0);
            for (std::size_t j = i; j < count; ++j) throw_if_error(PyObject_DelItem(w.mapping.ptr(), p.keys[j].ptr()) < 0);
            w.next_index = keep;
            w.self.attr("instance_index") = py::int_(keep);
            p = Pending{};
            throw;
        }
    }
    p = Pending{};
}

Py_ssize_t new_instance(Walk& w, py::handle key, py::handle polygon) {
    if (!w.batched) return store_now(w, key, w.self.attr("extract_dpolygon")(polygon));
    Pending& p = w.pending;
    if (p.keys.empty()) p.first = w.next_index;
    solid::read_hull(polygon, p.hulls);
    p.keys.push_back(py::reinterpret_borrow<py::object>(key));
    p.polygons.push_back(py::reinterpret_borrow<py::object>(polygon));
    Py_ssize_t index = w.next_index;
    throw_if_error(PyList_Append(w.instances.ptr(), Py_None) < 0);
    w.mapping[key] = py::int_(index);
    w.next_index = index + 1;
    return index;
}

py::object walk_cell(Walk& w, py::handle cell, py::set& visited, bool is_ref) {
    Depth depth(" while parsing a cell tree");
    py::object cell_index = call_method(cell, "cell_index");
    py::object name = cell.attr("name");
    py::object record = (is_ref ? w.reference_cls : w.cell_cls)(cell_index, name);
    py::dict polygons = record.attr("polygons");
    for (std::size_t l = 0; l < w.layer_ids.size(); ++l) {
        py::object layer = w.layer_ids[l];
        py::object shapes = cell.attr("shapes")(layer);
        py::list refs;
        bool any = false;
        long position = 0;
        solid::each(call_method(shapes, "each"), [&](py::handle shape) {
            long here = position++;
            if (truth(call_method(shape, "is_text"))) return;
            py::tuple key = py::make_tuple(cell_index, layer, py::int_(here));
            PyObject* known = PyDict_GetItemWithError(w.mapping.ptr(), key.ptr());
            if (!known && PyErr_Occurred()) throw py::error_already_set();
            if (known && known != Py_None) {
                throw_if_error(PyList_Append(refs.ptr(), known) < 0);
            } else {
                Py_ssize_t index = new_instance(w, key, shape.attr("polygon"));
                refs.append(py::int_(index));
            }
            any = true;
        });
        if (any) polygons[w.layer_texts[l]] = refs;
    }
    visited.add(cell_index);
    py::list references = record.attr("references");
    solid::each(call_method(cell, "each_inst"), [&](py::handle inst) {
        py::object child = w.cell_index_map[inst.attr("cell_index")];
        if (contains(visited, call_method(child, "cell_index"))) return;
        py::object child_record = walk_cell(w, child, visited, true);
        py::list trans;
        solid::each(call_method(inst.attr("cell_inst"), "each_trans"),
                    [&](py::handle t) { trans.append(wrap_trans(w.ktrans, t)); });
        child_record.attr("trans_count") = py::int_(py::len(trans));
        child_record.attr("trans") = trans;
        references.append(child_record);
    });
    throw_if_error(PySet_Discard(visited.ptr(), cell_index.ptr()) < 0);
    return record;
}

// A subclass that makes its own outlines gets them called once per polygon.
bool own_outlines(py::handle module, py::handle self) {
    py::handle cls = reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()));
    return cls.attr("extract_dpolygon").is(global(module, "ParseGDS").attr("extract_dpolygon"));
}

py::object parse_parse_cells(py::handle module, const Args& a) {
    py::handle self = a["self"];
    Walk w;
    w.module = module;
    w.self = self;
    w.instances = self.attr("instances");
    w.mapping = self.attr("instance_mapping");
    w.cell_index_map = self.attr("cell_index_map");
    for (auto [layer, spec] : py::dict(self.attr("layer_map"))) {
        w.layer_ids.append(layer);
        w.layer_texts.append(py::str(layer));
    }
    w.cell_cls = global(module, "Cell");
    w.reference_cls = global(module, "Reference");
    w.ktrans = global(module, "KTrans");
    w.batched = own_outlines(module, self) && PyList_CheckExact(w.instances.ptr()) && PyDict_CheckExact(w.mapping.ptr());
    w.next_index = py::int_(self.attr("instance_index")).cast<Py_ssize_t>();
    py::set visited;
    py::object root;
    try {
        root = walk_cell(w, a["cell"], visited, false);
    } catch (py::error_already_set&) {
        // Outlines of polygons met before the failure are made as a sequential walk would have
        // made them; a failure among them came first and wins.
        settle(w);
        self.attr("instance_index") = py::int_(w.next_index);
        throw;
    }
    settle(w);
    self.attr("instance_index") = py::int_(w.next_index);
    return root;
}

// ---- ParseGDS: exports --------------------------------------------------------------------------

py::object output_member(py::handle module, const char* name) { return global(module, "Output").attr(name); }

py::object parse_export_cells(py::handle module, const Args& a) {
    py::handle self = a["self"];
    py::list trees;
    solid::each(call_method(self.attr("layout"), "top_cells"),
                [&](py::handle top) { trees.append(self.attr("parse_cells")(top)); });
    self.attr("parsed_cells") =
        global(module, "ParsedCells")(self.attr("instances"), self.attr("layer_map"), trees);
    // The flag describes the result stored now, so an earlier combined result cannot leave it set.
    self.attr("cell_combined") = py::bool_(false);
    if (truth(a["combine"])) self.attr("combine_references")(output_member(module, "CELL"));
    return self.attr("parsed_cells");
}

py::object filter_by_layer(py::handle reference_cls, py::handle cell, py::handle layer_id) {
    Depth depth(" while filtering a cell tree");
    py::object found;
    py::object polygons = cell.attr("polygons");
    if (contains(polygons, layer_id)) found = polygons[layer_id];
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(cell.ptr())));
    py::dict kwargs;
    kwargs["cell_index"] = cell.attr("cell_index");
    kwargs["name"] = cell.attr("name");
    if (found) {
        py::dict only;
        only[layer_id] = found;
        kwargs["polygons"] = only;
    }
    py::object record = cls(**kwargs);
    if (is_instance(cell, reference_cls)) {
        py::object trans = cell.attr("trans");
        record.attr("trans_count") = py::int_(py::len(trans));
        record.attr("trans") = trans;
    }
    py::list kept = record.attr("references");
    solid::each(cell.attr("references"), [&](py::handle child) {
        py::object filtered = filter_by_layer(reference_cls, child, layer_id);
        if (truth(filtered.attr("polygons")) || truth(filtered.attr("references"))) kept.append(filtered);
    });
    return record;
}

py::object parse_export_layers(py::handle module, const Args& a) {
    py::handle self = a["self"];
    if (self.attr("parsed_cells").is_none() || truth(self.attr("cell_combined")))
        self.attr("export_cells")(py::arg("combine") = false);
    py::object parsed_cells = self.attr("parsed_cells");
    assert_true(!parsed_cells.is_none());
    py::list layer_ids;
    for (py::handle index : self.attr("layer_map")) layer_ids.append(py::str(index));
    py::object reference_cls = global(module, "Reference");
    py::list layers;
    solid::each(parsed_cells.attr("cells"), [&](py::handle top) {
        py::dict by_layer;
        for (py::handle layer_id : layer_ids) {
            py::object filtered = filter_by_layer(reference_cls, top, layer_id);
            if (truth(filtered.attr("polygons")) || truth(filtered.attr("references"))) by_layer[layer_id] = filtered;
        }
        layers.append(by_layer);
    });
    self.attr("parsed_layers") =
        global(module, "ParsedLayers")(self.attr("instances"), self.attr("layer_map"), layers);
    self.attr("layer_combined") = py::bool_(false);
    if (truth(a["combine"])) self.attr("combine_references")(output_member(module, "LAYER"));
    return self.attr("parsed_layers");
}

// ---- ParseGDS: reference combining --------------------------------------------------------------

const Param references_param = arg("references", Type::list);

py::list combine_level(py::handle module, py::handle references, py::handle parent_trans) {
    Depth depth(" while combining references");
    detail::check_declared(references_param, references);
    // Groups by cell index in order of first appearance; the first member represents the group.
    py::dict groups;
    py::list order;
    solid::each(references, [&](py::handle ref) {
        py::object index = ref.attr("cell_index");
        if (!contains(groups, index)) {
            groups[index] = py::list();
            order.append(index);
        }
        groups[index].cast<py::list>().append(ref);
    });
    py::list result;
    for (py::handle index : order) {
        py::list members = groups[index];
        py::object representative = members[0];
        py::list trans;
        for (py::handle member : members) {
            py::object products = multiply_impl(module, parent_trans, member.attr("trans"));
            assert_true(!products.is_none());
            solid::each(products, [&](py::handle t) { trans.append(t); });
        }
        py::object nested = representative.attr("references");
        if (truth(nested)) representative.attr("references") = combine_level(module, nested, trans);
        representative.attr("trans_count") = py::int_(py::len(trans));
        representative.attr("trans") = trans;
        result.append(representative);
    }
    return result;
}

void combine_top(py::handle module, py::handle cell) {
    py::object references = cell.attr("references");
    if (truth(references)) cell.attr("references") = combine_level(module, references, py::none());
}

py::object parse_combine_references(py::handle module, const Args& a) {
    py::handle self = a["self"];
    py::handle output = a["output"];
    if (equals(output, output_member(module, "CELL"))) {
        py::object parsed = self.attr("parsed_cells");
        assert_true(!parsed.is_none());
        solid::each(parsed.attr("cells"), [&](py::handle cell) { combine_top(module, cell); });
        self.attr("cell_combined") = py::bool_(true);
        return self.attr("parsed_cells");
    }
    if (equals(output, output_member(module, "LAYER"))) {
        py::object parsed = self.attr("parsed_layers");
        assert_true(!parsed.is_none());
        solid::each(parsed.attr("layers"), [&](py::handle by_layer) {
            solid::each(by_layer.attr("values")(), [&](py::handle cell) { combine_top(module, cell); });
        });
        self.attr("layer_combined") = py::bool_(true);
        return self.attr("parsed_layers");
    }
    return py::none();
}

// ---- definitions --------------------------------------------------------------------------------

const Param self_param = arg("self");

const Function pdk_layer_repr_fn{{"__repr__", {self_param}, true}, nullptr, pdk_layer_repr};
const Function pdk_layer_str_fn{{"__str__", {self_param}, true}, nullptr, pdk_layer_str};

const Function ktrans_init_fn{{"__init__", {self_param, arg("trans")}, true}, nullptr, ktrans_init};
const Function ktrans_to_dict_fn{{"to_dict", {self_param}, true}, nullptr, ktrans_to_dict};
const Function ktrans_trans_matrix_fn{{"trans_matrix", {self_param}, true}, nullptr, ktrans_trans_matrix};
const Function ktrans_multiply_fn{{"multiply", {arg("parent_trans"), arg("trans")}}, nullptr, ktrans_multiply};

const Function parse_init_fn{{"__init__",
                              {self_param, arg("layout"), arg("layers"), arg("z_scale").optional(defaults::real(1.0)),
                               arg("curve_tolerance").optional(defaults::real(0.01)),
                               arg("exclude_layers").optional(defaults::none)},
                              true},
                             nullptr, parse_init};
const Function parse_get_name_fn{{"get_name", {self_param, arg("layer_spec")}, true}, nullptr, parse_get_name};
const Function parse_get_zmin_fn{{"get_zmin", {self_param, arg("layer_spec")}, true}, nullptr, parse_get_zmin};
const Function parse_get_height_fn{{"get_height", {self_param, arg("layer_spec")}, true}, nullptr, parse_get_height};
const Function parse_get_color_fn{{"get_color", {self_param, arg("layer_spec")}, true}, nullptr, parse_get_color};
const Function parse_extract_layers_fn{{"extract_layers", {self_param}, true}, nullptr, parse_extract_layers};
const Function parse_export_cells_fn{
    {"export_cells", {self_param, arg("combine", Type::bool_).keyword_only().optional(defaults::yes)}, true},
    nullptr, parse_export_cells};
const Function parse_export_layers_fn{
    {"export_layers", {self_param, arg("combine", Type::bool_).keyword_only().optional(defaults::yes)}, true},
    nullptr, parse_export_layers};
const Function parse_extract_dpolygon_fn{{"extract_dpolygon", {self_param, arg("polygon")}, true}, nullptr,
                                         parse_extract_dpolygon};
const Function parse_parse_cells_fn{{"parse_cells", {self_param, arg("cell")}, true}, nullptr, parse_parse_cells};
const Function parse_combine_references_fn{{"combine_references", {self_param, arg("output")}, true}, nullptr,
                                           parse_combine_references};

// ---- module body --------------------------------------------------------------------------------

py::object subscript(py::handle base, py::handle item) {
    PyObject* result = PyObject_GetItem(base.ptr(), item.ptr());
    throw_if_error(!result);
    return py::reinterpret_steal<py::object>(result);
}

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

struct FieldSpec {
    const char* name;
    const char* type;
    enum { plain, factory, value } kind = plain;
    py::object default_value{};
    bool kw_only = false;
};

py::object make_data_class(py::module_ m, const char* name, const std::vector<FieldSpec>& specs,
                           py::tuple bases = py::tuple(), py::dict ns = py::dict()) {
    py::object field = global(m, "field");
    py::list fields;
    for (const FieldSpec& s : specs) {
        py::dict options;
        if (s.kind == FieldSpec::factory) options["default_factory"] = s.default_value;
        if (s.kind == FieldSpec::value) options["default"] = s.default_value;
        if (s.kw_only) options["kw_only"] = true;
        fields.append(py::make_tuple(s.name, builtin("object"), field(**options)));
    }
    py::object cls = py::module_::import("dataclasses").attr("make_dataclass")(
        name, fields, py::arg("bases") = bases, py::arg("namespace") = ns, py::arg("module") = m.attr("__name__"));
    // The declared types are recorded as texts only now: with texts, the data-class machinery
    // looks the module up in sys.modules, where a module loaded outside the import system is not.
    py::dict own = cls.attr("__dataclass_fields__");
    py::dict annotations = cls.attr("__annotations__");
    py::dict init_annotations = cls.attr("__init__").attr("__annotations__");
    for (const FieldSpec& s : specs) {
        py::str text(s.type);
        own[s.name].attr("type") = text;
        annotations[s.name] = text;
        init_annotations[s.name] = text;
    }
    m.attr(name) = cls;
    return cls;
}

void define_aliases(py::module_ m) {
    py::object tuple_t = builtin("tuple"), list_t = builtin("list"), dict_t = builtin("dict");
    py::object float_t = builtin("float"), int_t = builtin("int"), str_t = builtin("str");
    auto alias = [&](const char* name, py::object value) {
        m.attr(name) = value;
        return value;
    };
    py::object point = alias("Point", subscript(tuple_t, py::make_tuple(float_t, float_t)));
    py::object polygon = alias("Polygon", subscript(list_t, point));
    alias("Polygons", subscript(list_t, polygon));
    alias("Instances", subscript(list_t, polygon));
    alias("PolygonRef", subscript(list_t, int_t));
    py::object layer_spec = alias("LayerSpec", subscript(tuple_t, py::make_tuple(int_t, int_t)));
    alias("LayerMap", subscript(dict_t, py::make_tuple(int_t, layer_spec)));
    alias("ReverseLayerMap", subscript(dict_t, py::make_tuple(layer_spec, int_t)));
    py::object layer_id = alias("LayerId", str_t);
    alias("LayerPolygons", subscript(dict_t, py::make_tuple(layer_id, global(m, "PolygonRef"))));
    alias("WebColor", str_t);
    py::object row = subscript(tuple_t, py::make_tuple(float_t, float_t, float_t));
    alias("TransMatrix", subscript(tuple_t, py::make_tuple(row, row)));
    // The first use of `npt` and `np`: loading imports numpy, for this alias.
    alias("FlattenedTransMatrices", subscript(global(m, "npt").attr("NDArray"), global(m, "np").attr("float32")));
}

void define_data_classes(py::module_ m) {
    using F = FieldSpec;
    py::object dict_t = builtin("dict"), list_t = builtin("list"), tuple_t = builtin("tuple");
    py::object float_t = builtin("float");
    py::object cell = make_data_class(m, "Cell",
                                      {{"cell_index", "int"},
                                       {"name", "str"},
                                       {"polygons", "LayerPolygons", F::factory, dict_t},
                                       {"references", "References", F::factory, list_t}});
    m.attr("Cells") = subscript(list_t, cell);
    py::object reference = make_data_class(
        m, "Reference",
        {{"trans_count", "int", F::value, py::int_(0)}, {"trans", "list[KTrans]", F::factory, list_t}},
        py::make_tuple(cell));
    m.attr("References") = subscript(list_t, reference);
    make_data_class(m, "ParsedCells", {{"instances", "Instances"}, {"layer_map", "LayerMap"}, {"cells", "Cells"}});
    make_data_class(m, "ParsedLayers",
                    {{"instances", "Instances"},
                     {"layer_map", "LayerMap"},
                     {"layers", "list[dict[str, Cell | Reference]]"}});
    py::dict layer_ns;
    layer_ns["__repr__"] = method<pdk_layer_repr_fn>(m);
    layer_ns["__str__"] = method<pdk_layer_str_fn>(m);
    make_data_class(m, "PdkLayer", {{"name", "str"}, {"thickness", "float"}, {"zmin", "float"}, {"color", "str"}},
                    py::tuple(), layer_ns);
    m.attr("Position") = subscript(tuple_t, py::make_tuple(float_t, float_t, float_t));
    m.attr("Quaternion") = subscript(tuple_t, py::make_tuple(float_t, float_t, float_t, float_t));
    py::tuple origin = py::make_tuple(py::make_tuple(0.0, 0.0, 0.0), py::make_tuple(0.0, 0.0, 0.0, 1.0));
    py::object part_base = make_data_class(m, "PartBase",
                                           {{"name", "str"},
                                            {"id", "str"},
                                            {"version", "str", F::value, global(m, "VERSION")},
                                            {"loc", "tuple[Position, Quaternion]", F::value, origin}});
    py::object np = global(m, "np");
    py::object empty_matrices =
        py::module_::import("functools").attr("partial")(np.attr("zeros"), 0, py::arg("dtype") = "float32");
    make_data_class(m, "Shape",
                    {{"refs", "list[int]"},
                     {"height", "float"},
                     {"matrices", "FlattenedTransMatrices", F::factory, empty_matrices}});
    make_data_class(m, "Part",
                    {{"shape", "Shape", F::plain, {}, true},
                     {"color", "str", F::plain, {}, true},
                     {"renderback", "bool", F::value, py::bool_(false), true},
                     {"state", "tuple[int, int]", F::value, py::make_tuple(1, 1), true},
                     {"type", "str", F::value, py::str("polygon"), true},
                     {"subtype", "str", F::value, py::str("solid"), true}},
                    py::make_tuple(part_base));
    py::object parts = make_data_class(m, "Parts", {{"parts", "list[Part | Parts]", F::factory, list_t, true}},
                                       py::make_tuple(part_base));
    make_data_class(m, "ViewerData",
                    {{"format", "str", F::value, global(m, "FORMAT"), true},
                     {"instances", "list[npt.NDArray[np.float32]]", F::factory, list_t, true}},
                    py::make_tuple(parts));
}

void exec_solidview(py::module_ m) {
    for (const char* name : {"base64", "math", "tempfile"}) m.attr(name) = py::module_::import(name);
    bind_from(m, "dataclasses", {"dataclass", "field", "fields", "is_dataclass"});
    bind_from(m, "enum", {"Enum", "auto"});
    bind_from(m, "fnmatch", {"fnmatch"});
    bind_from(m, "typing", {"TYPE_CHECKING", "Any", "TypeAlias", "cast"});
    bind_from(m, "vantrel.core.lazy", {"lazy_import"});

    static const char* const handles[][2] = {
        {"npt", "numpy.typing"}, {"obx_pdk", "orbisk.pdk"},  {"obxt", "orbisk.technology"},
        {"pmx", "pallumet"},     {"pya", "klayout.db"},      {"kdb", "klayout.dbcore"},
        {"np", "numpy"},         {"orjson", "orjson"},       {"sg", "shapely.geometry"},
        {"vtl_pdk", "vantrel.core.pdk"}, {"comms", "vantrel.core.communication"},
        {"m", "vantrel.models"}, {"shared", "vantrel.core.shared"},
    };
    py::object lazy_import = global(m, "lazy_import");
    for (const auto& [name, source] : handles) m.attr(name) = lazy_import(source);

    m.attr("__all__") = py::list(py::make_tuple("solidview"));
    m.attr("FORMAT") = "GDS";
    m.attr("VERSION") = "3";
    define_aliases(m);
    define_data_classes(m);

    PyObject* multiply = PyStaticMethod_New(make_function<ktrans_multiply_fn>(m).ptr());
    throw_if_error(!multiply);
    make_class(m, "KTrans", nullptr,
               {{"__init__", method<ktrans_init_fn>(m)},
                {"to_dict", method<ktrans_to_dict_fn>(m)},
                {"trans_matrix", method<ktrans_trans_matrix_fn>(m)},
                {"multiply", py::reinterpret_steal<py::object>(multiply)}});

    m.attr("Output") = global(m, "Enum")("Output", py::make_tuple("CELL", "LAYER"), py::arg("module") = m.attr("__name__"));

    make_class(m, "ParseGDS", nullptr,
               {{"__init__", method<parse_init_fn>(m)},
                {"get_name", method<parse_get_name_fn>(m)},
                {"get_zmin", method<parse_get_zmin_fn>(m)},
                {"get_height", method<parse_get_height_fn>(m)},
                {"get_color", method<parse_get_color_fn>(m)},
                {"extract_layers", method<parse_extract_layers_fn>(m)},
                {"export_cells", method<parse_export_cells_fn>(m)},
                {"export_layers", method<parse_export_layers_fn>(m)},
                {"extract_dpolygon", method<parse_extract_dpolygon_fn>(m)},
                {"parse_cells", method<parse_parse_cells_fn>(m)},
                {"combine_references", method<parse_combine_references_fn>(m)}});
}

}  // namespace

VANTREL_MODULE(solidview, nullptr, exec_solidview)
