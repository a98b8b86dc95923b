// vantrel.core.solidview: turns a component or GDS file into an instanced 3D scene for the IDE's
// viewer: each cell polygon is stored once and every placement travels as a matrix.
#include "support/files.hpp"
#include "support/late.hpp"
#include "support/support.hpp"

#include "solidview/buffer.hpp"
#include "solidview/outline.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace vantrel;

// ---- small helpers ------------------------------------------------------------------------------

py::object list_item(py::handle list, Py_ssize_t i) {
    // `PyList_GET_ITEM` checks neither the type nor the index and returns a borrowed reference.
    // The caller must pass a real list and an index within it; the returned object then holds a
    // reference of its own.
    return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), i));
}

// Guards one level of a recursive walk, so a pathologically deep tree raises RecursionError.
struct Depth {
    // When the interpreter refuses another level, the constructor throws, so the destructor does
    // not run and `Py_LeaveRecursiveCall` is called just for levels that were entered.
    explicit Depth(const char* where) { throw_if_error(Py_EnterRecursiveCall(where) != 0); }
    ~Depth() { Py_LeaveRecursiveCall(); }
    // A copy would leave the same level twice and upset the interpreter's recursion count.
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
};

// ---- PdkLayer text form -------------------------------------------------------------------------

py::object pdk_layer_repr(py::handle, const Args& a) {
    // Takes the fields from the instance's `__dict__`, so they appear in the order they were set,
    // including attributes added after construction.
    py::handle self = a["self"];
    py::list fields;
    // A format without a type letter: at least 5 characters wide, 3 significant digits. 0.22 gives
    // " 0.22", 2.0 gives "  2.0" and 1234.5 gives "1.23e+03".
    py::str spec("5.3");
    for_each_item(py::dict(self.attr("__dict__")), [&](const py::object& key, const py::object& value) {
        // `PyFloat_Check` also accepts float subclasses, such as numpy's float64. An int fails the
        // test and is shown by its plain repr.
        py::object shown = PyFloat_Check(value.ptr()) ? steal(PyObject_Format(value.ptr(), spec.ptr()))
                                                      : py::object(py::repr(value));
        fields.append(py::str(key) + py::str("=") + shown);
    });
    return py::str(type_name(self)) + py::str("(") + py::str(", ").attr("join")(fields) + py::str(")");
}

// Calls `__repr__` by name, so a subclass that replaces it changes its `str()` as well.
py::object pdk_layer_str(py::handle, const Args& a) { return call_method(a["self"], "__repr__"); }

// ---- KTrans -------------------------------------------------------------------------------------

py::object ktrans_init(py::handle, const Args& a) {
    // The transformation is kept as given and is not examined here. `to_dict` later needs its
    // `is_mirror`, `angle` and `disp`, so an unsuitable object fails there.
    a["self"].attr("trans") = a["trans"];
    return py::none();
}

// Turns the stored transformation into plain values. A mirror-free one with angle 1 and
// displacement (1500, 0) gives mirror false, angle 90 and displacement [1.5, 0.0].
py::object ktrans_to_dict(py::handle, const Args& a) {
    py::object trans = a["self"].attr("trans");
    py::dict d;
    d["mirror"] = call_method(trans, "is_mirror");
    py::list angles;
    for (int degrees : {0, 90, 180, 270}) angles.append(py::int_(degrees));
    // The transformation's angle is an index into this list, not a number of degrees: 1 gives 90
    // and 3 gives 270. Python's indexing rules apply, so 4 raises IndexError and -1 would give
    // 270.
    PyObject* angle = PyObject_GetItem(angles.ptr(), trans.attr("angle").ptr());
    throw_if_error(!angle);
    d["angle"] = py::reinterpret_steal<py::object>(angle);
    py::object disp = trans.attr("disp");
    py::list displacement;
    for (const char* axis : {"x", "y"}) {
        // `PyNumber_Float` accepts whatever Python's `float()` takes apart from text parsing
        // details, and returns a new reference. That reference is dropped below, once its double
        // has been read.
        PyObject* value = PyNumber_Float(disp.attr(axis).ptr());
        throw_if_error(!value);
        displacement.append(py::float_(PyFloat_AS_DOUBLE(value) / 1000.0));
        Py_DECREF(value);
    }
    d["displacement"] = displacement;
    return d;
}

// Builds the two rows of a 2x3 matrix: a rotation with an optional mirror in the first two
// columns, the displacement in the third. The values come through `to_dict`, looked up by name.
// Angle 90, no mirror and displacement (1.5, 0) give about ((0, -1, 1.5), (1, 0, 0)).
py::object ktrans_trans_matrix(py::handle module, const Args& a) {
    py::object d = call_method(a["self"], "to_dict");
    py::object turns = steal(PyNumber_TrueDivide(py::object(d["angle"]).ptr(), py::int_(180).ptr()));
    py::object pi = global(module, "math").attr("pi");
    // The interpreter's arithmetic and math.sin's conversion: an odd angle raises what Python raises.
    double theta = PyFloat_AsDouble(steal(PyNumber_Multiply(turns.ptr(), pi.ptr())).ptr());
    // -1.0 is also a valid angle in radians, so it counts as a failed conversion just when an
    // exception is pending.
    throw_if_error(theta == -1.0 && PyErr_Occurred());
    double s = std::sin(theta);
    double c = std::cos(theta);
    py::object displacement = d["displacement"];
    py::object x = displacement[py::int_(0)];
    py::object y = displacement[py::int_(1)];
    // `r` multiplies the second column alone: mirrored, the rows become (c, s, x) and (s, -c, y),
    // which is a flip of y followed by the rotation.
    double r = truth(d["mirror"]) ? -1.0 : 1.0;
    double m = 1.0;
    // Left to right, as written: (-r) * s * m keeps the sign of a zero sine.
    return py::make_tuple(py::make_tuple(c * m, (-r) * s * m, x), py::make_tuple(s * m, r * c * m, y));
}

// A value that is a KTrans counts as one placement; anything else is iterated, live, as a for
// loop would: the walk may run code that changes a given list.
py::object placements(py::handle ktrans, py::handle value) {
    if (is_instance(value, ktrans)) {
        // Wrapping the single placement in a list lets both loops of `multiply_impl` treat one and
        // many alike.
        py::list one;
        one.append(value);
        return one;
    }
    return py::reinterpret_borrow<py::object>(value);
}

py::object wrap_trans(py::handle ktrans, py::handle trans) { return ktrans(trans); }

// Combines every parent placement with every child placement. The child is the outer loop, so
// parents p1, p2 and children c1, c2 give p1*c1, p2*c1, p1*c2, p2*c2. When one side is None, the
// other is returned without multiplying; both None raises ValueError.
py::object multiply_impl(py::handle module, py::handle parent_trans, py::handle trans) {
    bool no_parent = parent_trans.is_none(), no_child = trans.is_none();
    if (no_parent && no_child) raise(PyExc_ValueError, "Either parent_trans or trans must be provided");
    if (no_parent || no_child) {
        py::handle given = no_parent ? trans : parent_trans;
        // The given list itself comes back here, not a copy, so a caller that wants to change the
        // result must copy it first, as `combine_level` does. A lone KTrans becomes a list of one.
        if (PyList_Check(given.ptr()) || PyTuple_Check(given.ptr())) return py::reinterpret_borrow<py::object>(given);
        py::list one;
        one.append(given);
        return one;
    }
    py::object ktrans = global(module, "KTrans");
    py::list result;
    each(placements(ktrans, trans), [&](const py::object& child) {
        // Read once per child and kept alive across the inner loop, so all products of this child
        // use the same object even if the attribute is replaced meanwhile.
        py::object child_trans = child.attr("trans");
        // Walked afresh per child: a one-shot iterator then yields nothing after the first child.
        each(placements(ktrans, parent_trans), [&](const py::object& parent) {
            // The parent stands on the left: for layout transformations the product applies the
            // child first and the parent to its result. Swapping the operands would misplace
            // children under rotated parents.
            PyObject* product = PyNumber_Multiply(parent.attr("trans").ptr(), child_trans.ptr());
            throw_if_error(!product);
            result.append(wrap_trans(ktrans, py::reinterpret_steal<py::object>(product)));
        });
    });
    return result;
}

py::object ktrans_multiply(py::handle module, const Args& a) {
    return multiply_impl(module, a["parent_trans"], a["trans"]);
}

// ---- ParseGDS: set-up and look-ups --------------------------------------------------------------

const Param z_scale_param = arg("z_scale", Type::float_);
// These declarations are applied by hand in `parse_init`, whose own signature leaves the arguments
// untyped so that conversions can come before the type tests.
const Param curve_tolerance_param = arg("curve_tolerance", Type::float_).or_none();
const Param layers_param = arg("layers", Type::dict);
const Param exclude_layers_param = arg("exclude_layers", Type::list).or_none();

// Sets up the whole state of a reader: the outline store (`instances`, `instance_index`,
// `instance_mapping`), the results of the exports with their flags, and the look-up tables that
// the cell walk uses.
py::object parse_init(py::handle, const Args& a) {
    py::handle self = a["self"];
    // Conversions first, then the type tests, in the order the reader documents.
    py::object z_scale = declared(z_scale_param, a["z_scale"]);
    py::object curve_tolerance = a["curve_tolerance"];
    if (!curve_tolerance.is_none()) {
        py::object converted = coerce(Type::float_, curve_tolerance);
        // An empty result means that the value could not be converted. The original is then kept,
        // and the `declared` call below judges it, so the type test sees what the caller passed.
        if (converted) curve_tolerance = converted;
    }
    py::object layers = declared(layers_param, a["layers"]);
    curve_tolerance = declared(curve_tolerance_param, curve_tolerance);
    py::object exclude_layers = declared(exclude_layers_param, a["exclude_layers"]);

    // Attributes are written after all the arguments have passed, so a rejected argument leaves
    // none of them set.
    self.attr("layout") = a["layout"];
    self.attr("layers") = layers;
    self.attr("z_scale") = z_scale;
    self.attr("curve_tolerance") = curve_tolerance;
    // None becomes a fresh list per reader, so `to_viewer` can walk the patterns without testing
    // for None.
    self.attr("exclude_layers") = exclude_layers.is_none() ? py::object(py::list()) : exclude_layers;
    // These three belong together: `instances` holds the outlines, `instance_index` is the number
    // of the next one, and `instance_mapping` leads from (cell index, layer index, shape position)
    // to the number already given. Changing one alone makes stored references point at the wrong
    // outline.
    self.attr("instances") = py::list();
    self.attr("instance_index") = py::int_(0);
    self.attr("instance_mapping") = py::dict();
    // None marks an export that has not run. `export_layers` uses it to decide whether the cells
    // must be exported first, and the combining and viewer steps assert against it.
    self.attr("parsed_cells") = py::none();
    self.attr("parsed_layers") = py::none();
    self.attr("cell_combined") = py::bool_(false);
    self.attr("layer_combined") = py::bool_(false);
    self.attr("layer_map") = py::dict();
    self.attr("reverse_layer_map") = py::dict();
    // Needs `layout` and `layers`, set above, and replaces the two empty layer maps. It is called
    // by name, so a subclass can choose its layers differently.
    call_method(self, "extract_layers");
    py::dict cells;
    py::object layout = self.attr("layout");
    py::object each_cell = call_method(layout, "each_cell");
    // A snapshot taken at construction, through which `walk_cell` finds the cell behind an
    // instance. A cell added to the layout afterwards is not in it.
    each(each_cell, [&](py::handle cell) { cells[call_method(cell, "cell_index")] = cell; });
    self.attr("cell_index_map") = cells;
    return py::none();
}

// Keeps the layout layers that the property table knows. `layer_map` leads from layer index to
// (layer, datatype) and `reverse_layer_map` leads back; both are replaced as a whole.
py::object parse_extract_layers(py::handle, const Args& a) {
    py::handle self = a["self"];
    py::object layout = self.attr("layout");
    py::object layers = self.attr("layers");
    py::dict layer_map;
    each(call_method(layout, "layer_indices"), [&](py::handle index) {
        py::object info = layout.attr("get_info")(index);
        py::tuple spec = py::make_tuple(info.attr("layer"), info.attr("datatype"));
        // A layer missing from the table is dropped here, and the cell walk then never asks for
        // its shapes. With a table holding just (1, 0), a layout layer (2, 0) does not reach the
        // scene.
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
    // Testing first keeps an unknown spec from raising KeyError. Callers test for the empty object
    // and use their own fallbacks, so it must not be handed on to Python.
    if (!contains(layers, spec)) return py::object();
    return layers[spec];
}

// The display text of a layer, such as "core (1, 0)" for a record named core, or just "(1, 0)" for
// an unknown spec. `to_viewer` uses this text for part names, for ids and as the text that the
// exclude patterns are matched against.
py::object parse_get_name(py::handle, const Args& a) {
    py::handle spec = a["layer_spec"];
    py::object record = layer_record(a["self"], spec);
    if (!record) return py::str(spec);
    return py::str(record.attr("name")) + py::str(" ") + py::str(spec);
}

// Multiplies as Python objects, so the operands' own types decide the result and its errors, with
// `left` asked first as in a Python expression.
py::object times(py::handle left, py::handle right) {
    PyObject* product = PyNumber_Multiply(left.ptr(), right.ptr());
    throw_if_error(!product);
    return py::reinterpret_steal<py::object>(product);
}

// The scaled bottom of a layer: zmin 0.5 at a scale of 2 gives 1.0. An unknown spec gets the
// negated scale, as if its zmin were -1, so -2 at the same scale.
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
    // The fallback thickness is scaled like a real one: at a scale of 2 an unknown spec is 0.1
    // high.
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
    // The hull store can hold many polygons. It is new here, so `counts[0]` is the number of
    // points of this one and its points start at offset 0.
    solid::read_hull(polygon, hull);
    py::list points = solid::plain_outline(hull, 0, hull.counts[0]);
    // Without a curve tolerance the hull points are the outline, and shapely is not touched.
    if (self.attr("curve_tolerance").is_none()) return points;

    py::object sg = global(module, "sg");
    // The 0.01 must stay equal to the one that `settle` passes to the batch. Otherwise the same
    // polygon would get a different outline depending on which path made it.
    py::object simple = sg.attr("Polygon")(points).attr("simplify")(py::arg("tolerance") = 0.01,
                                                                    py::arg("preserve_topology") = true);
    // The exterior ring read below belongs to a polygon, so another kind of geometry has to stop
    // here.
    assert_true(is_instance(simple, sg.attr("Polygon")));
    py::list result;
    each(simple.attr("exterior").attr("coords"),
                [&](py::handle xy) { result.append(py::tuple(py::reinterpret_borrow<py::object>(xy))); });
    // An empty outline (a polygon with no area) has no closing point to drop.
    Py_ssize_t n = PyList_GET_SIZE(result.ptr());
    // Shapely repeats the first point at the end of a ring, while stored outlines are open. A
    // square comes back as 5 points and is stored as 4.
    if (n > 0 && equals(list_item(result, 0), list_item(result, n - 1)))
        throw_if_error(PySequence_DelItem(result.ptr(), n - 1) < 0);
    return result;
}

// The method that Python code can replace. `batched_outlines` compares the reader's method with
// this one to decide whether outlines may be made in bulk.
py::object parse_extract_dpolygon(py::handle module, const Args& a) {
    return single_outline(module, a["self"], a["polygon"]);
}

// Polygons met during one walk whose outlines are made together at its end. Their indices are
// handed out at once (in walk order), so the tree is built with the final numbers.
struct Pending {
    // `keys`, `polygons` and `hulls.counts` run in parallel: entry i of each describes the
    // instance numbered `first` + i. The pending instances are therefore one unbroken run at the
    // end of the list.
    std::vector<py::object> keys;
    std::vector<py::object> polygons;
    // The points of all pending polygons lie one after another; `counts` tells them apart.
    solid::Hulls hulls;
    Py_ssize_t first = 0;  // index of the first pending instance
};

// The state of one `parse_cells` call, shared by the recursive walk and the functions that store
// outlines. Its handles are borrowed, so it must not outlive that call.
struct Walk {
    py::handle module;
    py::handle self;
    py::object instances;
    py::object mapping;
    py::list layer_ids;   // layer index objects, in layer_map order
    // Worked out once per walk and used as keys of each record's `polygons`. Position l here must
    // match position l in `layer_ids`.
    py::list layer_texts; // their decimal texts
    py::dict cell_index_map;
    py::object cell_cls, reference_cls, ktrans;
    bool batched = true;  // false when outlines come from a replaced extract_dpolygon or sg
    bool simplify = true;
    Pending pending;
    // The running copy of the reader's `instance_index`. A batched walk writes it back at the end,
    // whereas `store_now` does so after each outline.
    Py_ssize_t next_index = 0;
};

// Stores one instance at once, as a sequential reader would.
Py_ssize_t store_now(Walk& w, py::handle key, py::handle outline) {
    // The outline was made before this call, so a failure to make it leaves no trace in the list
    // or the mapping. Updating the reader's counter each time lets a replaced `extract_dpolygon`
    // see the current number.
    Py_ssize_t index = w.next_index;
    w.instances.attr("append")(outline);
    w.mapping[key] = py::int_(index);
    w.next_index = index + 1;
    w.self.attr("instance_index") = py::int_(w.next_index);
    return index;
}

// Takes back the pending instances from the `from`-th on, as if they had never been met.
void take_back(Walk& w, std::size_t from) {
    // With `first` 10, five pending and `from` 2, the list is cut to 12 entries, the keys of the
    // last three are deleted and the next index becomes 12. Entries 10 and 11 stay, so their
    // outlines must already be in place.
    Pending& p = w.pending;
    Py_ssize_t keep = p.first + static_cast<Py_ssize_t>(from);
    // Assigning a null slice deletes it, here from `keep` to the end of the list.
    throw_if_error(PyList_SetSlice(w.instances.ptr(), keep, PyList_GET_SIZE(w.instances.ptr()), nullptr) < 0);
    for (std::size_t j = from; j < p.keys.size(); ++j) throw_if_error(PyObject_DelItem(w.mapping.ptr(), p.keys[j].ptr()) < 0);
    w.next_index = keep;
    w.self.attr("instance_index") = py::int_(keep);
    // Forgets the kept entries too: they are finished, and a later `settle` must not make them
    // again.
    p = Pending{};
}

// Makes the pending outlines and puts them in place. When the batch fails, the polygons are redone
// one at a time: those before the failing one stay, the rest are taken back, and the error is the
// one a single call raises. An interrupt or MemoryError in the batch takes them all back and
// reaches the caller.
void settle(Walk& w) {
    Pending& p = w.pending;
    // Also the way out for an unbatched walk, which never fills the pending lists.
    if (p.keys.empty()) return;
    std::size_t count = p.keys.size();
    std::vector<py::list> outlines;
    bool done = false;
    if (!w.simplify) {
        // `at` is the offset of polygon i in the joined points: counts of 4, 3 and 5 give the
        // offsets 0, 4 and 7.
        std::size_t at = 0;
        for (std::size_t i = 0; i < count; ++i) {
            outlines.push_back(solid::plain_outline(p.hulls, at, p.hulls.counts[i]));
            at += static_cast<std::size_t>(p.hulls.counts[i]);
        }
        done = true;
    } else {
        try {
            // An empty result, or one with the wrong number of outlines, leaves `done` false. The
            // polygons then go through the loop at the end one by one.
            if (auto made = solid::simplified_outlines(p.hulls, 0.01)) {
                outlines = std::move(*made);
                done = outlines.size() == count;
            }
        } catch (py::error_already_set& error) {
            // A recoverable error is dropped on purpose: the one-by-one loop meets it again at the
            // polygon that causes it. Other errors must not be retried, so they undo the batch and
            // go on.
            if (!recoverable(error)) rethrow_after([&] { take_back(w, 0); }, false);
        }
    }
    if (done) {
        // Replaces the None placeholders. `PyList_SetItem` takes over the reference, even when it
        // fails, hence `release()`.
        for (std::size_t i = 0; i < count; ++i)
            throw_if_error(PyList_SetItem(w.instances.ptr(), p.first + static_cast<Py_ssize_t>(i),
                                          outlines[i].release().ptr()) < 0);
        p = Pending{};
        return;
    }
    // Here the outlines go into the list one at a time, so when polygon i fails, those before it
    // are already in place and `take_back` can cut exactly at i. With five pending and a failure
    // at the third, the first two stay.
    for (std::size_t i = 0; i < count; ++i) {
        try {
            py::object outline = single_outline(w.module, w.self, p.polygons[i]);
            throw_if_error(PyList_SetItem(w.instances.ptr(), p.first + static_cast<Py_ssize_t>(i),
                                          outline.release().ptr()) < 0);
        } catch (...) {
            rethrow_after([&] { take_back(w, i); }, false);
        }
    }
    p = Pending{};
}

// Gives a polygon its number at once, while a batched outline follows later in `settle`. The
// returned index is final unless the settling fails, so the tree can store it straight away.
Py_ssize_t new_instance(Walk& w, py::handle key, py::handle polygon) {
    // Looked up on the reader, so a method replaced on the class or the object is called for each
    // polygon.
    if (!w.batched) return store_now(w, key, w.self.attr("extract_dpolygon")(polygon));
    Pending& p = w.pending;
    // An empty batch starts at the current end of the list; `settle` and `take_back` compute slots
    // from this number.
    if (p.keys.empty()) p.first = w.next_index;
    // Reading comes before any bookkeeping: if it throws, this polygon has no key, placeholder or
    // mapping entry.
    solid::read_hull(polygon, p.hulls);
    p.keys.push_back(py::reinterpret_borrow<py::object>(key));
    p.polygons.push_back(py::reinterpret_borrow<py::object>(polygon));
    Py_ssize_t index = w.next_index;
    // The placeholder keeps the length of the list equal to `next_index`, the condition under
    // which `batched_outlines` allowed this path. It is appended before the mapping may lead to
    // it.
    throw_if_error(PyList_Append(w.instances.ptr(), Py_None) < 0);
    w.mapping[key] = py::int_(index);
    w.next_index = index + 1;
    return index;
}

// Builds the record of one cell: outline numbers grouped by layer text, then one child record per
// instance with its placements. The root becomes a Cell and every cell below it a Reference. A
// cell placed in several spots is walked for each, but its outlines are stored once.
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
        each(call_method(shapes, "each"), [&](py::handle shape) {
            // The position counts text shapes too, so the key is the shape's place in the layer:
            // for a box, a text and a polygon, the keys end in 0 and 2.
            long here = position++;
            if (truth(call_method(shape, "is_text"))) return;
            py::tuple key = py::make_tuple(cell_index, layer, py::int_(here));
            // A hit means that this cell was walked before, under another instance or in an
            // earlier `parse_cells` of the same reader. The old number is used again and no
            // outline is made.
            py::object known = mapping_get(w.mapping, key);
            if (!known.is_none()) {
                refs.append(known);
            } else {
                Py_ssize_t index = new_instance(w, key, shape.attr("polygon"));
                refs.append(py::int_(index));
            }
            any = true;
        });
        // A layer without shapes, or with nothing but texts, gets no entry. The exports rely on
        // this when they drop empty branches.
        if (any) polygons[w.layer_texts[l]] = refs;
    }
    // `visited` holds the cells on the path from the root to here, not all the cells seen. It
    // stops a cell from being entered below itself, while the same cell may still appear in other
    // branches.
    visited.add(cell_index);
    py::list references = record.attr("references");
    each(call_method(cell, "each_inst"), [&](py::handle inst) {
        py::object child = w.cell_index_map[inst.attr("cell_index")];
        if (contains(visited, call_method(child, "cell_index"))) return;
        py::object child_record = walk_cell(w, child, visited, true);
        py::list trans;
        // An instance may be an array and then yields one placement per element: 2 by 3 gives six
        // KTrans objects under one child record.
        each(call_method(inst.attr("cell_inst"), "each_trans"),
                    [&](py::handle t) { trans.append(wrap_trans(w.ktrans, t)); });
        // `trans_count` repeats the length of `trans`. Code that replaces the list must write
        // both, as `combine_level` and `filter_by_layer` do.
        child_record.attr("trans_count") = py::int_(py::len(trans));
        child_record.attr("trans") = trans;
        references.append(child_record);
    });
    // Leaving the cell takes it off the path, so a sibling branch can enter it again. After an
    // exception this is skipped, which does no harm since the set belongs to one walk.
    throw_if_error(PySet_Discard(visited.ptr(), cell_index.ptr()) < 0);
    return record;
}

// Declared ahead because `batched_outlines` names it as a template argument, while its definition
// near the end of the file needs the handler above.
extern const Function parse_extract_dpolygon_fn;

// `sys.modules.get(name)`, borrowed; null when absent.
PyObject* imported(const char* name) {
    PyObject* found = PyDict_GetItemWithError(PyImport_GetModuleDict(), interned(name));
    // A null alone means that the module is absent. Just a pending exception tells a failed
    // look-up from that.
    throw_if_error(!found && PyErr_Occurred());
    return found;
}

// The guarded objects as the module finds them when it loads: numpy's array(), and shapely's
// polygon class where shapely is already imported (loading imports no more than numpy, and leaves
// the handle `sg` untouched).
void hold_guarded(py::module_ m) {
    hold(m, "numpy.array", global(m, "np").attr("array"));
    if (PyObject* geometry = imported("shapely.geometry"))
        hold(m, "shapely.geometry.Polygon", attr(geometry, "Polygon"));
}

// Shapely's polygon class as held from load or, where shapely came later, as this module's handle
// `sg` found it when it imported shapely itself: a module not yet imported cannot have been
// patched. Null when shapely was imported by someone else after the load; the batched outlines
// then stay off, as nothing says whether its class is still shapely's own.
PyObject* shapely_polygon(py::handle module) {
    if (PyObject* own = held(module, "shapely.geometry.Polygon")) return own;
    if (imported("shapely.geometry")) return nullptr;
    // The first use of `sg` in this branch is what imports shapely. Once the class is held, later
    // calls return at the top of the function.
    hold(module, "shapely.geometry.Polygon", global(module, "sg").attr("Polygon"));
    return held(module, "shapely.geometry.Polygon");
}

// Outlines are made many at a time only while the reader's extract_dpolygon is ours and `sg` still
// gives shapely's own polygons; otherwise what the reader and the module hold is called per polygon.
// bench_solidview "export_cells, flat, 10000 polygons": 0.21x of shapely per polygon with it, 1.29x without.
bool batched_outlines(const Walk& w) {
    // Called at the start of a walk, after the list, mapping, counter and `simplify` have been
    // filled in. A false answer changes how outlines are made, not which numbers they get.
    if (!has_own_method<parse_extract_dpolygon_fn>(w.self, "extract_dpolygon")) return false;
    // Batches write with the list functions of the C API, which would pass by the overridden
    // methods of a list subclass. Exact types are therefore required.
    if (!PyList_CheckExact(w.instances.ptr()) || !PyDict_CheckExact(w.mapping.ptr())) return false;
    // Batches fill the slots they append; an index that has drifted from the list's length is
    // left to the sequential walk, which appends and numbers as told.
    if (w.next_index != PyList_GET_SIZE(w.instances.ptr())) return false;
    // Without simplification the outlines need no shapely, so its class is neither checked nor
    // imported.
    if (!w.simplify) return true;
    PyObject* own = shapely_polygon(w.module);
    // An identity test: a replacement put on `sg`, even one that behaves the same, turns batching
    // off and is called for each polygon.
    return own && global(w.module, "sg").attr("Polygon").ptr() == own;
}

// Runs one walk from the given cell and returns its root record. It adds to the outlines the
// reader already has, so several top cells can share them.
py::object parse_parse_cells(py::handle module, const Args& a) {
    py::handle self = a["self"];
    Walk w;
    w.module = module;
    w.self = self;
    w.instances = self.attr("instances");
    w.mapping = self.attr("instance_mapping");
    w.cell_index_map = self.attr("cell_index_map");
    // The layer map is read once, before the walk, so all cells of this tree are searched for the
    // same layers in the same order.
    for (auto [layer, spec] : py::dict(self.attr("layer_map"))) {
        w.layer_ids.append(layer);
        w.layer_texts.append(py::str(layer));
    }
    w.cell_cls = global(module, "Cell");
    w.reference_cls = global(module, "Reference");
    w.ktrans = global(module, "KTrans");
    w.simplify = !self.attr("curve_tolerance").is_none();
    w.next_index = PyNumber_AsSsize_t(py::object(self.attr("instance_index")).ptr(), PyExc_OverflowError);
    // -1 is both the error value and a possible index, so the pending exception decides.
    throw_if_error(w.next_index == -1 && PyErr_Occurred());
    // Must come last in the set-up: the decision reads the fields filled in above.
    w.batched = batched_outlines(w);
    py::set visited;
    py::object root;
    try {
        root = walk_cell(w, a["cell"], visited, false);
    } catch (...) {
        // Outlines of polygons met before the failure are made as a sequential walk would have
        // made them; a failure among them came first and wins.
        rethrow_after(
            [&] {
                // `settle` can itself throw out of this callback. It has then already reset the
                // reader's counter through `take_back`, so the line after it is not needed in that
                // case.
                settle(w);
                self.attr("instance_index") = py::int_(w.next_index);
            },
            false);
    }
    // Until this returns, `instances` may still contain None placeholders, so the tree must not be
    // handed out earlier.
    settle(w);
    self.attr("instance_index") = py::int_(w.next_index);
    return root;
}

// ---- ParseGDS: exports --------------------------------------------------------------------------

py::object output_member(py::handle module, const char* name) { return global(module, "Output").attr(name); }

// Parses each top cell with the one outline store of the reader: a cell below two top cells is
// outlined once and referred to from both trees.
py::object parse_export_cells(py::handle module, const Args& a) {
    py::handle self = a["self"];
    py::list trees;
    each(call_method(self.attr("layout"), "top_cells"),
                [&](py::handle top) { trees.append(self.attr("parse_cells")(top)); });
    // The result holds the reader's own list and layer map, not copies, so outlines added by a
    // later parse show up in it too. The numbers in the trees stay valid because new outlines are
    // appended.
    self.attr("parsed_cells") =
        global(module, "ParsedCells")(self.attr("instances"), self.attr("layer_map"), trees);
    // The flag describes the result stored now, so an earlier combined result cannot leave it set.
    self.attr("cell_combined") = py::bool_(false);
    if (truth(a["combine"])) self.attr("combine_references")(output_member(module, "CELL"));
    return self.attr("parsed_cells");
}

// Copies a cell tree down to a single layer. Child branches without that layer are left out; the
// root record is returned even when it ends up empty, and the caller drops it. The source tree is
// not changed.
py::object filter_by_layer(py::handle reference_cls, py::handle cell, py::handle layer_id) {
    Depth depth(" while filtering a cell tree");
    py::object found;
    py::object polygons = cell.attr("polygons");
    if (contains(polygons, layer_id)) found = polygons[layer_id];
    // Uses the type of the source record, so a Cell stays a Cell and a Reference stays a
    // Reference.
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(cell.ptr())));
    py::dict kwargs;
    kwargs["cell_index"] = cell.attr("cell_index");
    kwargs["name"] = cell.attr("name");
    // Without the layer no `polygons` argument is passed, and the class's own default supplies an
    // empty dict.
    if (found) {
        py::dict only;
        only[layer_id] = found;
        kwargs["polygons"] = only;
    }
    py::object record = cls(**kwargs);
    if (is_instance(cell, reference_cls)) {
        // The placement list is shared between the source and the copies for all layers. That
        // holds as long as combining assigns a new list to `trans` and does not change the old
        // one.
        py::object trans = cell.attr("trans");
        record.attr("trans_count") = py::int_(py::len(trans));
        record.attr("trans") = trans;
    }
    py::list kept = record.attr("references");
    each(cell.attr("references"), [&](py::handle child) {
        py::object filtered = filter_by_layer(reference_cls, child, layer_id);
        // A child without polygons of its own is kept when something below it has some, because
        // its placements are needed to position what lies beneath.
        if (truth(filtered.attr("polygons")) || truth(filtered.attr("references"))) kept.append(filtered);
    });
    return record;
}

// Derives one tree per top cell and layer from the cell trees, leaving the polygons unread unless
// the cells have to be exported again.
py::object parse_export_layers(py::handle module, const Args& a) {
    py::handle self = a["self"];
    // The layer trees must start from uncombined cells. Combined placements already include their
    // parents, and combining them once more per layer would apply the parents twice. A repeated
    // export finds its outlines through `instance_mapping`.
    if (self.attr("parsed_cells").is_none() || truth(self.attr("cell_combined")))
        self.attr("export_cells")(py::arg("combine") = false);
    py::object parsed_cells = self.attr("parsed_cells");
    assert_true(!parsed_cells.is_none());
    py::list layer_ids;
    // The records key their polygons by the layer index as text, so layer 3 is looked up as "3".
    for (py::handle index : self.attr("layer_map")) layer_ids.append(py::str(index));
    py::object reference_cls = global(module, "Reference");
    py::list layers;
    each(parsed_cells.attr("cells"), [&](py::handle top) {
        py::dict by_layer;
        for (py::handle layer_id : layer_ids) {
            py::object filtered = filter_by_layer(reference_cls, top, layer_id);
            // Layers that this top cell does not use anywhere get no entry, so the dicts of two
            // top cells may differ in their keys.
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

// Declared ahead for the template argument in `Multiply`; the definition is near the end of the
// file.
extern const Function ktrans_multiply_fn;

// `KTrans.multiply` as the module holds it, run directly while it is still ours.
class Multiply {
public:
    // Looks the function up once per combining run. A replacement made while the run is under way
    // is not noticed.
    explicit Multiply(py::handle module)
        : module_(module), fn_(global(module, "KTrans").attr("multiply")),
          own_(is_own_function<ktrans_multiply_fn>(module, fn_)) {}

    py::object operator()(py::handle parent_trans, py::handle trans) const {
        // Both branches take the same arguments, but a replaced function may return anything,
        // which is why `combine_level` tests its result for None.
        return own_ ? multiply_impl(module_, parent_trans, trans) : fn_(parent_trans, trans);
    }

private:
    py::handle module_;
    py::object fn_;
    bool own_;
};

// Merges siblings of the same cell and makes their placements absolute by multiplying in those of
// the parent. Two records of one cell with 2 and 3 placements under 4 parent placements become one
// record with 20. The records are changed in place, so running it twice would multiply the parents
// in twice.
py::list combine_level(const Multiply& multiply, py::handle references, py::handle parent_trans) {
    Depth depth(" while combining references");
    declared(references_param, references);
    // Groups by cell index in order of first appearance; the first member represents the group.
    py::dict groups;
    py::list order;
    each(references, [&](py::handle ref) {
        py::object index = ref.attr("cell_index");
        if (!contains(groups, index)) {
            groups[index] = py::list();
            order.append(index);
        }
        // The cast gives another handle to the list stored in the dict, so the append is seen
        // there.
        groups[index].cast<py::list>().append(ref);
    });
    py::list result;
    for (py::handle index : order) {
        py::list members = groups[index];
        // Records of one cell under the same parent carry the same outline numbers and the same
        // subtree. Dropping the others therefore loses nothing but their placements, which are
        // collected next.
        py::object representative = members[0];
        py::list trans;
        for (py::handle member : members) {
            // On the top level the parent is None and `multiply` may return the member's own list.
            // Copying its entries into a new list leaves the old one, which the layer trees may
            // share, as it was.
            py::object products = multiply(parent_trans, member.attr("trans"));
            assert_true(!products.is_none());
            each(products, [&](py::handle t) { trans.append(t); });
        }
        py::object nested = representative.attr("references");
        // The children receive the placements just computed, so each level passes on absolute
        // positions and the depth of the tree no longer matters to the viewer.
        if (truth(nested)) representative.attr("references") = combine_level(multiply, nested, trans);
        representative.attr("trans_count") = py::int_(py::len(trans));
        representative.attr("trans") = trans;
        result.append(representative);
    }
    return result;
}

// A top cell has no placements, so None is passed down and its direct children keep theirs as they
// are.
void combine_top(const Multiply& multiply, py::handle cell) {
    py::object references = cell.attr("references");
    if (truth(references)) cell.attr("references") = combine_level(multiply, references, py::none());
}

// Combines the stored export for the chosen output and returns it; the export must have run first.
// A value that is neither CELL nor LAYER changes nothing and returns None.
py::object parse_combine_references(py::handle module, const Args& a) {
    py::handle self = a["self"];
    py::handle output = a["output"];
    if (equals(output, output_member(module, "CELL"))) {
        py::object parsed = self.attr("parsed_cells");
        assert_true(!parsed.is_none());
        Multiply multiply(module);
        each(parsed.attr("cells"), [&](py::handle cell) { combine_top(multiply, cell); });
        // Set after all the trees are done. `to_viewer` reads it to avoid combining twice, and
        // `export_layers` reads it to know that it must export the cells afresh.
        self.attr("cell_combined") = py::bool_(true);
        return self.attr("parsed_cells");
    }
    if (equals(output, output_member(module, "LAYER"))) {
        py::object parsed = self.attr("parsed_layers");
        assert_true(!parsed.is_none());
        Multiply multiply(module);
        each(parsed.attr("layers"), [&](py::handle by_layer) {
            // The layer trees consist of their own records, made by `filter_by_layer`, so
            // combining them leaves the cell trees uncombined.
            each(by_layer.attr("values")(), [&](py::handle cell) { combine_top(multiply, cell); });
        });
        self.attr("layer_combined") = py::bool_(true);
        return self.attr("parsed_layers");
    }
    return py::none();
}

// ---- layer property table -----------------------------------------------------------------------

py::object get_layer_properties(py::handle module, const Args& a) {
    // Builds the table that a reader takes as `layers`: (layer, datatype) leads to name,
    // thickness, zmin and color. Levels without a usable logical layer, enum member, view or fill
    // color are left out, and such layers then do not reach the scene.
    py::object obxt = global(module, "obxt");
    py::object derived_cls = obxt.attr("DerivedLayer"), logical_cls = obxt.attr("LogicalLayer");
    py::object layer_enum = global(module, "pmx").attr("LayerEnum");
    py::object pdk_layer = global(module, "PdkLayer");
    py::handle views = a["layer_views"];
    py::dict table;
    each(a["layer_stack"].attr("layers").attr("values")(), [&](py::handle level) {
        py::object kind = level.attr("layer");
        py::object logical;
        if (is_instance(kind, derived_cls)) {
            // A derived layer has no number of its own in the stack; the level's `derived_layer`
            // names the one its result is written to. Without it there is nothing to look up.
            logical = level.attr("derived_layer");
            if (logical.is_none()) return;
        } else if (is_instance(kind, logical_cls)) {
            logical = kind;
        } else {
            raise_text(PyExc_TypeError, py::str("Unknown type ") + py::str(py::type::of(kind)));
        }
        // `derived_layer` has not been tested yet, so this guards the read of `layer` below.
        if (!is_instance(logical, logical_cls)) return;
        py::object member = logical.attr("layer");
        if (!is_instance(member, layer_enum)) return;
        py::tuple key = py::make_tuple(member.attr("layer"), member.attr("datatype"));
        py::object view;
        bool found = true;
        // A failed look-up that `try_except` passes to the second callback costs this level alone,
        // not the whole table.
        try_except([&] { view = views.attr("get_from_tuple")(key); }, [&](py::handle) { found = false; });
        if (!found) return;
        py::object fill = view.attr("fill_color");
        if (fill.is_none()) return;
        // A member without a name falls back to the text of its key, such as "(1, 0)".
        py::object name = optional_attr(member, "name");
        if (!name) name = py::str(key);
        table[key] = pdk_layer(py::arg("name") = name, py::arg("thickness") = level.attr("thickness"),
                               py::arg("zmin") = level.attr("zmin"), py::arg("color") = call_method(fill, "as_hex"));
    });
    return table;
}

// ---- ParseGDS: viewer scene ---------------------------------------------------------------------

struct Scene {
    // Builds the viewer tree from combined records. The classes and functions are fetched once per
    // scene, and both conversions share the helpers for groups, leaves and layer exclusion.
    py::handle self;
    py::object parts_cls, part_cls, shape_cls, reference_cls, np, fnmatch;
    py::list patterns;

    // Matches shell patterns without regard to case, against the whole display text. For "Core (1,
    // 0)" the pattern "core*" matches, while "core" alone does not.
    bool exclude(py::handle layer_name) {
        py::object lowered = py::str(layer_name).attr("lower")();
        for (py::handle pattern : patterns)
            if (truth(fnmatch(lowered, pattern.attr("lower")()))) return true;
        return false;
    }

    // Ids are paths: parent "/Cells" and name "top" give "/Cells/top". Children take this id as
    // their parent, so the path grows with the depth.
    py::object group(py::handle parent, py::handle name) {
        return parts_cls(py::arg("name") = name, py::arg("id") = py::str(parent) + py::str("/") + py::str(name));
    }

    // Lays the placements out as one flat float32 array, row by row, with six numbers per
    // placement: three placements give 18 numbers.
    py::object matrices(py::handle cell) {
        py::list rows;
        each(cell.attr("trans"), [&](py::handle k) { rows.append(call_method(k, "trans_matrix")); });
        return np.attr("array")(rows, py::arg("dtype") = "float32").attr("flatten")();
    }

    // One drawable part: the outline numbers of a cell on one layer, extruded by the layer's
    // height. Its location lifts it to the layer's zmin and has the unit quaternion, as rotation
    // is left to the matrices.
    py::object leaf(py::handle cell, py::handle layer, py::handle refs, py::handle name, py::handle id) {
        py::object shape = shape_cls(py::arg("refs") = refs, py::arg("height") = self.attr("get_height")(layer));
        // A top cell stands where it is and has no `trans`, so its shape keeps the empty default
        // array.
        if (is_instance(cell, reference_cls)) shape.attr("matrices") = matrices(cell);
        py::tuple loc = py::make_tuple(py::make_tuple(0, 0, self.attr("get_zmin")(layer)), py::make_tuple(0, 0, 0, 1));
        return part_cls(py::arg("name") = name, py::arg("id") = id, py::arg("loc") = loc, py::arg("shape") = shape,
                        py::arg("color") = self.attr("get_color")(layer));
    }

    // One group per cell, holding a part per visible layer followed by the groups of its children.
    // Cells left with nothing to show are dropped.
    py::list convert_cells(py::handle cells, py::handle parent, py::handle layer_map) {
        Depth depth(" while building the scene");
        py::list result;
        each(cells, [&](py::handle cell) {
            py::object name = cell.attr("name");
            py::object node = group(parent, name);
            py::list parts = node.attr("parts");
            // Walks a copy, because the methods called through the reader below may run code that
            // changes the record's dict.
            for (auto [layer_id, refs] : py::dict(cell.attr("polygons").attr("copy")())) {
                // From text back to spec: "3" becomes 3, which `layer_map` leads to a spec such as
                // (1, 0). The tuple form is needed because the spec serves as a dict key in the
                // look-ups.
                py::object layer = py::tuple(layer_map[py::int_(py::reinterpret_borrow<py::object>(layer_id))]);
                py::object display = self.attr("get_name")(layer);
                if (exclude(display)) continue;
                py::str id = py::str(parent) + py::str("/") + py::str(name) + py::str("/") + py::str(display);
                parts.append(leaf(cell, layer, refs, display, id));
            }
            py::object references = cell.attr("references");
            // Runs even when all of this cell's own layers were excluded, since a child may still
            // have visible ones. The children go into the same list as the layer parts.
            if (truth(references)) parts.attr("extend")(convert_cells(references, node.attr("id"), layer_map));
            if (truth(parts)) result.append(node);
        });
        return result;
    }

    // Converts a tree that was already filtered to one layer. It holds at most one part per cell,
    // named "components", and children need no test for emptiness because `filter_by_layer`
    // removed the empty ones.
    py::object convert_layer(py::handle layer, py::handle cell, py::handle parent) {
        Depth depth(" while building the scene");
        py::object name = cell.attr("name");
        py::object node = group(parent, name);
        py::list parts = node.attr("parts");
        py::object polygons = cell.attr("polygons");
        if (truth(polygons)) {
            // The tree's key is found the other way round: spec (1, 0) leads to layer index 3,
            // say, and then to the text "3".
            py::object refs = polygons[py::str(self.attr("reverse_layer_map")[layer])];
            py::str id = py::str(parent) + py::str("/") + py::str(name) + py::str("/components");
            parts.append(leaf(cell, layer, refs, py::str("components"), id));
        }
        py::object id = node.attr("id");
        each(cell.attr("references"), [&](py::handle child) { parts.append(convert_layer(layer, child, id)); });
        return node;
    }
};

// Turns a stored export into the viewer's root object. `export_cells` or `export_layers` must have
// run for the chosen output; the references are combined here if that has not been done.
py::object parse_to_viewer(py::handle module, const Args& a) {
    py::handle self = a["self"];
    py::handle output = a["output"];
    Scene scene;
    scene.self = self;
    scene.parts_cls = global(module, "Parts");
    scene.part_cls = global(module, "Part");
    scene.shape_cls = global(module, "Shape");
    scene.reference_cls = global(module, "Reference");
    scene.np = global(module, "np");
    scene.fnmatch = global(module, "fnmatch");
    each(self.attr("exclude_layers"), [&](py::handle p) { scene.patterns.append(p); });
    py::object viewer_data = global(module, "ViewerData");
    py::object root, polygons;
    if (equals(output, output_member(module, "CELL"))) {
        py::object parsed = self.attr("parsed_cells");
        assert_true(!parsed.is_none());
        // The groups carry no placement of their own, so the matrices must already be absolute.
        // Skipping this would draw nested cells relative to their parent.
        if (!truth(self.attr("cell_combined"))) self.attr("combine_references")(output_member(module, "CELL"));
        // Read again after the combining, which is called by name and may have stored another
        // object.
        parsed = self.attr("parsed_cells");
        root = viewer_data(py::arg("name") = "Cells", py::arg("id") = "/Cells");
        root.attr("parts") = scene.convert_cells(parsed.attr("cells"), py::str("/Cells"), parsed.attr("layer_map"));
        polygons = parsed.attr("instances");
    } else if (equals(output, output_member(module, "LAYER"))) {
        if (!truth(self.attr("layer_combined"))) self.attr("combine_references")(output_member(module, "LAYER"));
        root = viewer_data(py::arg("name") = "Layers", py::arg("id") = "/Layers");
        py::object parsed = self.attr("parsed_layers");
        assert_true(!parsed.is_none());
        py::object layer_map = self.attr("layer_map");
        py::list groups = root.attr("parts");
        each(parsed.attr("layers"), [&](py::handle by_layer) {
            each(by_layer.attr("items")(), [&](py::handle item) {
                py::object layer_id = item[py::int_(0)], tree = item[py::int_(1)];
                // The keys of the layer trees are texts, while `layer_map` is keyed by number.
                py::int_ index(layer_id);
                if (!contains(layer_map, index)) return;
                py::object layer = layer_map[index];
                py::object display = self.attr("get_name")(layer);
                // Excluding a layer drops its whole tree here, so `convert_layer` does not test
                // the patterns again.
                if (scene.exclude(display)) return;
                py::object node = scene.group(py::str("/Layers"), display);
                node.attr("parts").attr("append")(scene.convert_layer(layer, tree, node.attr("id")));
                groups.append(node);
            });
        });
        polygons = parsed.attr("instances");
    } else {
        raise_text(PyExc_ValueError, py::str("Unknown output ") + py::str(output));
    }
    // The parts refer to outlines by number, so the arrays must be appended in the order of
    // `polygons`, with none left out.
    py::list arrays = root.attr("instances");
    py::object to_array;
    bool native = false;  // plain polygons skip numpy while `np` still gives numpy's array() of load
    each(polygons, [&](py::handle polygon) {
        // Fetched at the first polygon, so a scene without outlines does not look up `array` at
        // all.
        if (!to_array) {
            to_array = scene.np.attr("array");
            native = to_array.ptr() == held(module, "numpy.array");
        }
        // An empty result means that the quick conversion does not apply, and numpy takes over.
        // Either way the points (0, 0), (1, 0), (1, 1) become the six numbers 0, 0, 1, 0, 1, 1.
        py::object flat = native ? solid::flat_float32(polygon) : py::object();
        if (!flat) flat = to_array(polygon, py::arg("dtype") = "float32").attr("flatten")();
        arrays.append(flat);
    });
    return root;
}

// ---- ParseGDS: plain data and JSON --------------------------------------------------------------

bool plain_value(py::handle obj) {
    // Exact types are required because a subclass of float, int or str could have its own
    // `to_dict`. A bool cannot be subclassed.
    PyObject* o = obj.ptr();
    return o == Py_None || PyFloat_CheckExact(o) || PyLong_CheckExact(o) || PyUnicode_CheckExact(o) ||
           PyBool_Check(o);
}

// Converts a scene to dicts, lists and leaf values. Where the reader's `asdict` is replaced,
// nested values go back through it, so the replacement sees each level.
struct Plain {
    py::handle self;
    py::object is_dataclass, fields, ndarray;
    bool own = true;  // false when a subclass converts with its own asdict

    py::object child(py::handle obj) { return own ? convert(obj) : self.attr("asdict")(obj); }

    py::object convert(py::handle obj) {
        // Values that can be neither data classes nor carry to_dict: the bulk of a scene.
        if (plain_value(obj) || Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(ndarray.ptr()))
            return py::reinterpret_borrow<py::object>(obj);
        Depth depth(" while converting to plain data");
        // The order of the tests matters: data classes first, then objects with `to_dict` such as
        // KTrans, then lists, tuples and dicts. A dict subclass that has `to_dict` is thus
        // converted by its own method.
        if (truth(is_dataclass(obj))) {
            py::dict out;
            each(fields(obj), [&](py::handle f) {
                py::object name = f.attr("name");
                py::object value = obj.attr(name);
                PyObject* v = value.ptr();
                if (PyList_Check(v) || PyTuple_Check(v) || PyDict_Check(v)) {
                    Py_ssize_t size = PyObject_Length(v);
                    throw_if_error(size < 0);
                    // Empty lists, tuples and dicts are left out of a data class's result, so a
                    // reader of the data must take a missing key as empty. An empty array is none
                    // of these and stays.
                    if (size == 0) return;
                }
                out[name] = child(value);
            });
            return out;
        }
        if (py::object to_dict = optional_attr(obj, "to_dict")) return to_dict();
        if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
            // Tuples come out as lists too: a location ((0, 0, 0.5), (0, 0, 0, 1)) becomes [[0, 0,
            // 0.5], [0, 0, 0, 1]].
            py::list out;
            each(obj, [&](py::handle item) { out.append(child(item)); });
            return out;
        }
        if (PyDict_Check(obj.ptr())) {
            py::dict out;
            each(obj.attr("items")(), [&](py::handle item) {
                // Keys are passed on unconverted, so a layer map keeps its int keys; `create_json`
                // has an option for those.
                out[py::object(item[py::int_(0)])] = child(item[py::int_(1)]);
            });
            return out;
        }
        return py::reinterpret_borrow<py::object>(obj);
    }
};

extern const Function parse_asdict_fn;

py::object parse_asdict(py::handle module, const Args& a) {
    py::handle self = a["self"];
    Plain plain{self, global(module, "is_dataclass"), global(module, "fields"), global(module, "np").attr("ndarray")};
    // An asdict of a subclass, or one replaced on the class or the reader, receives every nested
    // value, as a recursive call through self would.
    plain.own = has_own_method<parse_asdict_fn>(self, "asdict");
    return plain.convert(a["obj"]);
}

// orjson matches keyword names by identity, so they must be the interned texts.
py::str interned_name(const char* text) { return py::reinterpret_borrow<py::str>(interned(text)); }

// `option` is left out of the call when the handle is null, which is how `solidview` calls it. The
// `default` callable is what orjson asks about values it cannot encode itself.
py::object orjson_dumps(py::handle module, py::handle value, py::handle option) {
    py::dict kwargs;
    kwargs[interned_name("default")] = global(module, "shared").attr("none");
    if (option) kwargs[interned_name("option")] = option;
    return global(module, "orjson").attr("dumps")(value, **kwargs);
}

py::object parse_create_json(py::handle module, const Args& a) {
    py::object data = a["self"].attr("asdict")(a["data"]);
    py::object orjson = global(module, "orjson");
    // `asdict` leaves arrays as they are and keeps the int keys of the layer maps; without the
    // last two options orjson would not encode them natively.
    py::object options = orjson.attr("OPT_INDENT_2") | orjson.attr("OPT_SERIALIZE_NUMPY") | orjson.attr("OPT_NON_STR_KEYS");
    return orjson_dumps(module, data, options).attr("decode")("utf-8");
}

// ---- module functions ---------------------------------------------------------------------------

py::object type_name_of(py::handle value) { return py::str(type_name(value)); }

// Runs the whole conversion: settle on views and stack, add the derived layers, write a temporary
// GDS file, read it back as a layout, export it and build the scene. `as_dict` decides between
// plain data and the viewer object.
py::object to_3d_viewer(py::handle module, const Args& a) {
    const py::object& output = a["output"];
    py::module_ obx = py::module_::import("orbisk");
    py::object obxt = global(module, "obxt");
    py::object layer_views = a["layer_views"];
    py::object layer_stack = a["layer_stack"];
    // Views and stack taken from the active PDK are tested for their class, so an unconfigured PDK
    // gives a clear message. Values passed by the caller are not tested here.
    if (layer_views.is_none()) {
        py::object found = global(module, "obx_pdk").attr("get_layer_views")();
        if (!is_instance(found, obxt.attr("LayerViews")))
            raise_text(PyExc_ValueError, py::str("PDK has no LayerViews configured (got {}). 3D viewer requires a PDK "
                                                 "with layer views.").format(type_name_of(found)));
        layer_views = found;
    }
    if (layer_stack.is_none()) {
        py::object found = global(module, "obx_pdk").attr("get_layer_stack")();
        if (!is_instance(found, obxt.attr("LayerStack")))
            raise_text(PyExc_ValueError, py::str("PDK has no LayerStack configured (got {}). 3D viewer requires a PDK "
                                                 "with a layer stack.").format(type_name_of(found)));
        layer_stack = found;
    }
    py::object component = a["component"];
    // A text is taken as something for `import_gds` to load; other values are used as the
    // component itself.
    if (PyUnicode_Check(component.ptr())) component = obx.attr("import_gds")(component);
    py::object with_booleans = layer_stack.attr("get_component_with_derived_layers")(component);
    py::object layers = global(module, "get_layer_properties")(layer_stack, layer_views);

    // The file outlives its handle on purpose: it is written and read by name, and some platforms
    // do not allow that while it is open. Since closing does not delete it, `remove` has to.
    py::object file = global(module, "tempfile").attr("NamedTemporaryFile")(py::arg("suffix") = ".gds",
                                                                            py::arg("delete") = false);
    py::object path = py::module_::import("pathlib").attr("Path")(file.attr("name"));
    // The file goes whatever happens, also when writing it fails; one that already vanished
    // must not replace the conversion's own result or error.
    auto remove = [&] { path.attr("unlink")(py::arg("missing_ok") = true); };
    py::object viewer_json;
    try {
        try {
            with_booleans.attr("write_gds")(path);
        } catch (...) {
            // The handle is closed before the outer handler removes the file, as Windows does not
            // delete a file that is still open.
            rethrow_after([&] { file.attr("close")(); }, false);
        }
        // Closed before the check and the read below, so both see the file with no handle left
        // open here.
        file.attr("close")();
        check_layout_file(path);
        py::object layout = global(module, "pya").attr("Layout")();
        layout.attr("read")(py::str(path));
        py::object parser = global(module, "ParseGDS")(layout, layers, py::arg("z_scale") = a["z_scale"],
                                                       py::arg("curve_tolerance") = a["curve_tolerance"],
                                                       py::arg("exclude_layers") = a["exclude_layers"]);
        if (equals(output, output_member(module, "CELL"))) {
            parser.attr("export_cells")(py::arg("combine") = true);
        } else if (equals(output, output_member(module, "LAYER"))) {
            parser.attr("export_layers")(py::arg("combine") = true);
        } else {
            // Raised inside the outer `try`, so an unknown output also removes the temporary file.
            raise(PyExc_ValueError, "Only Output.CELL and Output.LAYER are allowed");
        }
        // The export above has already combined the references and set the flag, so `to_viewer`
        // does not combine them again.
        viewer_json = parser.attr("to_viewer")(output);
        if (truth(a["as_dict"])) viewer_json = parser.attr("asdict")(viewer_json);
    } catch (...) {
        rethrow_after(remove, false);
    }
    remove();
    return viewer_json;
}

// Arrays become base64 buffer records; lists, tuples and dicts are walked.
struct BufferWalk {
    // Used for one encoding run. It returns new containers and leaves the given data as it was;
    // values that are neither arrays nor containers are passed through.
    explicit BufferWalk(py::handle m) : module(m), ndarray(global(m, "np").attr("ndarray")) {}

    py::handle module;
    py::object ndarray;
    mutable py::object b64encode;  // read at the first array

    // An array becomes its shape, dtype, base64 text and codec name. Twelve float32 values give
    // shape (12,), dtype "float32" and 64 characters for their 48 bytes.
    py::object record(py::handle obj) const {
        py::object flat = py::reinterpret_borrow<py::object>(obj);
        py::dict record;
        // A plain float32 array is already its own flat contiguous copy; its shape and dtype are known.
        bool exact = Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(ndarray.ptr());
        // -1 stands for an array without a short cut. Subclasses are excluded since they may
        // override the attributes that the short cut does not read.
        Py_ssize_t count = exact ? solid::float32_count(obj) : -1;
        if (count >= 0) {
            record["shape"] = py::make_tuple(count);
            record["dtype"] = "float32";
        } else {
            // Base64 encodes the bytes in memory order, so a sliced or transposed array is first
            // copied into row order. The array is then flattened, and the recorded shape is the
            // flat one: (6,) for a 2 by 3 array.
            if (!truth(flat.attr("flags")["C_CONTIGUOUS"])) flat = global(module, "np").attr("ascontiguousarray")(flat);
            flat = flat.attr("ravel")();
            record["shape"] = flat.attr("shape");
            record["dtype"] = py::str(flat.attr("dtype"));
        }
        // A view lets the encoder read the array's memory directly, without an extra bytes copy.
        py::object memory = py::reinterpret_steal<py::object>(PyMemoryView_FromObject(flat.ptr()));
        throw_if_error(!memory);
        if (!b64encode) b64encode = global(module, "base64").attr("b64encode");
        record["buffer"] = b64encode(memory).attr("decode")();
        record["codec"] = "b64";
        return record;
    }

    py::object operator()(py::handle obj) const {
        Depth depth(" while encoding arrays");
        if (is_instance(obj, ndarray)) return record(obj);
        // Arrays were dealt with above, so this meets real lists and tuples; both come out as
        // lists.
        if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
            py::list out;
            each(obj, [&](py::handle item) { out.append((*this)(item)); });
            return out;
        }
        if (PyDict_Check(obj.ptr())) {
            py::dict out;
            each(obj.attr("items")(), [&](py::handle item) {
                out[py::object(item[py::int_(0)])] = (*this)(item[py::int_(1)]);
            });
            return out;
        }
        return py::reinterpret_borrow<py::object>(obj);
    }
};

py::object numpy_to_buffer_json(py::handle module, const Args& a) {
    // The walk's result is held against the dict type: a dict or a lone array yields a dict, while
    // a list would yield a list.
    return expect(Type::dict, BufferWalk(module)(a["value"]), true);
}

// The viewer settings sent along with each scene. A new dict is made per call, so changing one
// payload cannot affect the next.
py::dict viewer_config() {
    py::dict c;
    c["_splash"] = false;
    c["ambient_intensity"] = 1;
    c["angular_tolerance"] = 0.2;
    c["axes"] = false;
    c["axes0"] = true;
    c["black_edges"] = false;
    c["center_grid"] = false;
    c["collapse"] = 3;
    c["control"] = "trackball";
    c["default_color"] = "#e8b024";
    c["default_edgecolor"] = "#707070";
    c["default_facecolor"] = "Violet";
    c["default_opacity"] = 0.5;
    c["default_thickedgecolor"] = "MediumOrchid";
    c["default_vertexcolor"] = "MediumOrchid";
    c["direct_intensity"] = 1.1;
    c["explode"] = false;
    c["glass"] = true;
    c["grid"] = py::list(py::make_tuple(false, false, false));
    c["helper_scale"] = 10;
    c["metalness"] = 0.3;
    // Maps the viewer's modifier names to the property names that browser key and mouse events
    // use.
    py::dict keys;
    keys["shift"] = "shiftKey";
    keys["ctrl"] = "ctrlKey";
    keys["meta"] = "metaKey";
    keys["alt"] = "altKey";
    c["modifier_keys"] = keys;
    c["new_tree_behavior"] = true;
    c["ortho"] = true;
    c["pan_speed"] = 1;
    c["render_edges"] = true;
    c["render_joints"] = false;
    c["render_mates"] = false;
    c["render_normals"] = false;
    c["reset_camera"] = "reset";
    c["rotate_speed"] = 1;
    c["roughness"] = 0.65;
    c["show_parent"] = false;
    c["show_sketch_local"] = true;
    c["ticks"] = 10;
    c["timeit"] = false;
    c["tools"] = true;
    c["transparent"] = false;
    c["up"] = "Z";
    c["zoom_speed"] = 1;
    c["normal_len"] = 0;
    return c;
}

// Shows a component: takes stack and views from the active PDK, converts the component to plain
// data, encodes the arrays and sends everything as one JSON message.
py::object solidview(py::handle module, const Args& a) {
    py::object pdk = global(module, "vtl_pdk").attr("get_pdk")();
    py::object layer_stack = pdk.attr("layer_stack");
    py::object layer_views = pdk.attr("layer_views");
    py::object obxt = global(module, "obxt");
    assert_true(is_instance(layer_stack, obxt.attr("LayerStack")));
    assert_true(is_instance(layer_views, obxt.attr("LayerViews")));
    // Called through the module's global, so a replaced `to_3D_viewer` is used. Stack and views
    // are passed on, which leaves its own PDK look-ups unused.
    py::object data = global(module, "to_3D_viewer")(
        a["component"], a["output"], py::arg("layer_stack") = layer_stack, py::arg("layer_views") = layer_views,
        py::arg("z_scale") = a["z_scale"], py::arg("curve_tolerance") = a["curve_tolerance"],
        py::arg("exclude_layers") = a["exclude_layers"], py::arg("as_dict") = true);
    py::dict config = viewer_config();
    py::dict payload;
    payload["type"] = "data";
    // `as_dict` leaves numpy arrays inside the data. They are turned into text records here, which
    // is why the JSON step below needs no numpy option.
    payload["data"] = global(module, "numpy_to_buffer_json")(data);
    payload["config"] = config;
    py::object text = orjson_dumps(module, payload, py::handle()).attr("decode")("utf-8");
    py::object message = global(module, "m").attr("SolidviewMessage")(py::arg("content") = text);
    global(module, "comms").attr("send_message")(message);
    return py::none();
}

// ---- definitions --------------------------------------------------------------------------------

const Param self_param = arg("self");

// These definitions rely on their order in the file: `self_param` is initialized before the
// functions that copy it. The `true` after the parameters stands on exactly the functions that
// take `self`.
const Function pdk_layer_repr_fn{{"__repr__", {self_param}, true}, nullptr, pdk_layer_repr};
const Function pdk_layer_str_fn{{"__str__", {self_param}, true}, nullptr, pdk_layer_str};

const Function ktrans_init_fn{{"__init__", {self_param, arg("trans")}, true}, nullptr, ktrans_init};
const Function ktrans_to_dict_fn{{"to_dict", {self_param}, true}, nullptr, ktrans_to_dict};
const Function ktrans_trans_matrix_fn{{"trans_matrix", {self_param}, true}, nullptr, ktrans_trans_matrix};
// Has no `self`: `exec_solidview` wraps it as a static method.
const Function ktrans_multiply_fn{{"multiply", {arg("parent_trans"), arg("trans")}}, nullptr, ktrans_multiply};

// The arguments have no types here because `parse_init` converts them before it applies its own
// declarations.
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
// `combine` can be given by keyword alone and is on by default; `export_layers` passes false when
// it needs the raw cell trees.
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
const Function parse_to_viewer_fn{{"to_viewer", {self_param, arg("output")}, true}, nullptr, parse_to_viewer};
const Function parse_asdict_fn{{"asdict", {self_param, arg("obj")}, true}, nullptr, parse_asdict};
const Function parse_create_json_fn{{"create_json", {self_param, arg("data")}, true}, nullptr, parse_create_json};

const Function get_layer_properties_fn{{"get_layer_properties", {arg("layer_stack"), arg("layer_views")}}, nullptr,
                                       get_layer_properties};
const Function numpy_to_buffer_json_fn{{"numpy_to_buffer_json", {arg("value")}}, nullptr, numpy_to_buffer_json};
// `curve_tolerance` may be None, which turns simplification off; leaving it out means 0.01, which
// keeps it on.
const Function solidview_fn{{"solidview",
                             {arg("component"), arg("output"), arg("z_scale", Type::float_).optional(defaults::real(1.0)),
                              arg("curve_tolerance", Type::float_).optional(defaults::real(0.01)).or_none(),
                              arg("exclude_layers", Type::list).optional(defaults::none)}},
                            "Show component in 3D viewer.", solidview};

// The default of `output`, an enum member, is fixed at load.
const Function to_3d_viewer_fn{
    {"to_3D_viewer",
     {arg("component"), arg("output").optional(defaults::at_load), arg("layer_views").optional(defaults::none),
      arg("layer_stack").optional(defaults::none), arg("z_scale", Type::float_).optional(defaults::real(1.0)),
      arg("curve_tolerance", Type::float_).optional(defaults::real(0.01)).or_none(),
      arg("exclude_layers", Type::list).optional(defaults::none),
      arg("as_dict", Type::bool_).keyword_only().optional(defaults::no)}},
    "Convert component to 3D viewer format.",
    to_3d_viewer};

// ---- module body --------------------------------------------------------------------------------

py::object subscript(py::handle base, py::handle item) {
    // `base[item]` as Python evaluates it. With `tuple` and (float, float) it gives the generic
    // type `tuple[float, float]`.
    PyObject* result = PyObject_GetItem(base.ptr(), item.ptr());
    throw_if_error(!result);
    return py::reinterpret_steal<py::object>(result);
}

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// Describes one data-class field. `default_value` is read for the kinds `factory` and `value`; a
// `plain` field has no default and must be passed by the caller.
struct FieldSpec {
    const char* name;
    const char* type;
    // A mutable default has to be a `factory`, which runs for each new object. A `value` is one
    // object shared by all instances, so it should be immutable.
    enum { plain, factory, value } kind = plain;
    py::object default_value{};
    bool kw_only = false;
};

// Creates a data class, writes the declared types into it as texts and stores it on the module.
// Bases must exist already, and `ns` can supply methods.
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
    // Covers the fields listed for this class. Inherited ones share the Field objects of the base,
    // which were rewritten when the base was made.
    for (const FieldSpec& s : specs) {
        py::str text(s.type);
        own[s.name].attr("type") = text;
        annotations[s.name] = text;
        init_annotations[s.name] = text;
    }
    m.attr(name) = cls;
    return cls;
}

// Later aliases are built from earlier ones, so the order counts: `LayerPolygons`, for instance,
// reads `PolygonRef` back from the module.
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
    // Three numbers in each of two rows, the form that `ktrans_trans_matrix` returns.
    py::object row = subscript(tuple_t, py::make_tuple(float_t, float_t, float_t));
    alias("TransMatrix", subscript(tuple_t, py::make_tuple(row, row)));
    // The first use of `npt` and `np`: loading imports numpy, for this alias.
    alias("FlattenedTransMatrices", subscript(global(m, "npt").attr("NDArray"), global(m, "np").attr("float32")));
}

// Bases come before the classes derived from them, and `VERSION` and `FORMAT` must already be on
// the module because they are read here as default values.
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
    // Its fields need defaults because the inherited `polygons` and `references` have them. This
    // also lets `walk_cell` create a Cell and a Reference with the same two arguments.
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
    // The data-class machinery does not overwrite a `__repr__` already present in the class
    // namespace, so this form wins over the generated one.
    layer_ns["__repr__"] = method<pdk_layer_repr_fn>(m);
    layer_ns["__str__"] = method<pdk_layer_str_fn>(m);
    make_data_class(m, "PdkLayer", {{"name", "str"}, {"thickness", "float"}, {"zmin", "float"}, {"color", "str"}},
                    py::tuple(), layer_ns);
    m.attr("Position") = subscript(tuple_t, py::make_tuple(float_t, float_t, float_t));
    m.attr("Quaternion") = subscript(tuple_t, py::make_tuple(float_t, float_t, float_t, float_t));
    // Made of nested tuples, so a single origin can serve as the shared default of all parts.
    py::tuple origin = py::make_tuple(py::make_tuple(0.0, 0.0, 0.0), py::make_tuple(0.0, 0.0, 0.0, 1.0));
    py::object part_base = make_data_class(m, "PartBase",
                                           {{"name", "str"},
                                            {"id", "str"},
                                            {"version", "str", F::value, global(m, "VERSION")},
                                            {"loc", "tuple[Position, Quaternion]", F::value, origin}});
    py::object np = global(m, "np");
    // A factory that gives each shape its own empty float32 array, the value that shapes of top
    // cells keep.
    py::object empty_matrices =
        py::module_::import("functools").attr("partial")(np.attr("zeros"), 0, py::arg("dtype") = "float32");
    make_data_class(m, "Shape",
                    {{"refs", "list[int]"},
                     {"height", "float"},
                     {"matrices", "FlattenedTransMatrices", F::factory, empty_matrices}});
    // `shape` and `color` have no defaults but follow inherited fields that do. Python accepts
    // this since they are keyword-only, so callers must name them.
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
    // The root of a scene is itself a group of parts, extended by the format and the arrays that
    // the part numbers refer to.
    make_data_class(m, "ViewerData",
                    {{"format", "str", F::value, global(m, "FORMAT"), true},
                     {"instances", "list[npt.NDArray[np.float32]]", F::factory, list_t, true}},
                    py::make_tuple(parts));
}

// Fills the module in dependency order: imports and handles, then constants, aliases and data
// classes, then classes and functions.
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
    // Both constants must be set before `define_data_classes`, which stores them in the defaults
    // of the viewer classes.
    m.attr("FORMAT") = "GDS";
    m.attr("VERSION") = "3";
    define_aliases(m);
    hold_guarded(m);
    define_data_classes(m);

    // Without the static wrapper, calling `multiply` on a KTrans object could pass the object
    // itself as `parent_trans`. The new reference is handed to the class table below.
    PyObject* multiply = PyStaticMethod_New(make_function<ktrans_multiply_fn>(m).ptr());
    throw_if_error(!multiply);
    make_class(m, "KTrans", nullptr,
               {{"__init__", method<ktrans_init_fn>(m)},
                {"to_dict", method<ktrans_to_dict_fn>(m)},
                {"trans_matrix", method<ktrans_trans_matrix_fn>(m)},
                {"multiply", py::reinterpret_steal<py::object>(multiply)}});

    // Passing the module name makes the enum report this module as its home, which pickling by
    // name depends on.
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
                {"combine_references", method<parse_combine_references_fn>(m)},
                {"to_viewer", method<parse_to_viewer_fn>(m)},
                {"asdict", method<parse_asdict_fn>(m)},
                {"create_json", method<parse_create_json_fn>(m)}});

    add_function<get_layer_properties_fn>(m);
    py::dict to_3d_viewer_defaults;
    // Needs the `Output` enum created above, which is why this default cannot stand in the static
    // definition.
    to_3d_viewer_defaults["output"] = output_member(m, "LAYER");
    add_late_function<to_3d_viewer_fn>(m, to_3d_viewer_defaults);
    add_function<numpy_to_buffer_json_fn>(m);
    add_function<solidview_fn>(m);
}

}  // namespace

VANTREL_MODULE(solidview, nullptr, exec_solidview)
