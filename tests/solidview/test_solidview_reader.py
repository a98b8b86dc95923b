"""3D viewer export, reading side: the scene's data model, placements and the layout reader."""

import dataclasses
import decimal
import inspect
import os
import random
import struct
import subprocess
import sys
import types

import klayout.db as kdb
import numpy as np
import pytest
import shapely.geometry
from svlayouts import M1, WG, FakeLayout, box, flat, nested, polygon, table

import vantrel.core.solidview as sv
from host_testing.fixtures import run_snippet

# ---- module frame -------------------------------------------------------------------------------

FRAME_SNIPPET = """
import sys
before = set(sys.modules)
import vantrel.core.solidview as sv
new = set(sys.modules) - before
names = [n for n in vars(sv) if not n.startswith("__")]
handles = {n: (type(getattr(sv, n)).__name__, getattr(sv, n).module_name) for n in
           ("npt", "obx_pdk", "obxt", "pmx", "pya", "kdb", "np", "orjson", "sg", "vtl_pdk", "comms", "m", "shared")}
heavy = sorted(n for n in new if n.split(".")[0] in ("klayout", "shapely", "orjson", "orbisk", "pallumet")
               or n in ("vantrel.models", "vantrel.core.pdk", "vantrel.core.communication", "vantrel.core.shared"))
print(repr((names, handles, heavy, "numpy" in new, "numpy.typing" in new, sv.__all__, sv.Output.CELL.value)))
"""


def test_module_frame_and_load_footprint():
    done = run_snippet(FRAME_SNIPPET)
    assert done.returncode == 0, done.stderr
    names, handles, heavy, numpy_loaded, typing_loaded, all_, cell_value = eval(done.stdout)
    assert names[:28] == [
        "base64", "math", "tempfile", "dataclass", "field", "fields", "is_dataclass", "Enum", "auto", "fnmatch",
        "TYPE_CHECKING", "Any", "TypeAlias", "cast", "lazy_import", "npt", "obx_pdk", "obxt", "pmx", "pya", "kdb",
        "np", "orjson", "sg", "vtl_pdk", "comms", "m", "shared"]
    assert names[28:58] == [
        "FORMAT", "VERSION", "Point", "Polygon", "Polygons", "Instances", "PolygonRef", "LayerSpec", "LayerMap",
        "ReverseLayerMap", "LayerId", "LayerPolygons", "WebColor", "TransMatrix", "FlattenedTransMatrices", "Cell",
        "Cells", "Reference", "References", "ParsedCells", "ParsedLayers", "PdkLayer", "Position", "Quaternion",
        "PartBase", "Shape", "Part", "Parts", "ViewerData", "KTrans"]
    assert names[58:60] == ["Output", "ParseGDS"]
    assert handles == {name: ("LazyModule", target) for name, target in [
        ("npt", "numpy.typing"), ("obx_pdk", "orbisk.pdk"), ("obxt", "orbisk.technology"), ("pmx", "pallumet"),
        ("pya", "klayout.db"), ("kdb", "klayout.dbcore"), ("np", "numpy"), ("orjson", "orjson"),
        ("sg", "shapely.geometry"), ("vtl_pdk", "vantrel.core.pdk"), ("comms", "vantrel.core.communication"),
        ("m", "vantrel.models"), ("shared", "vantrel.core.shared")]}
    assert heavy == []
    assert numpy_loaded and typing_loaded
    assert (all_, cell_value) == (["solidview"], 1)


def test_constants_aliases_and_output():
    assert (sv.FORMAT, sv.VERSION) == ("GDS", "3")
    assert sv.Point == tuple[float, float] and sv.Polygon == list[tuple[float, float]]
    assert sv.LayerMap == dict[int, tuple[int, int]] and sv.LayerId is str
    assert sv.FlattenedTransMatrices == np.typing.NDArray[np.float32]
    assert sv.Cells == list[sv.Cell] and sv.References == list[sv.Reference]
    assert [(o.name, o.value) for o in sv.Output] == [("CELL", 1), ("LAYER", 2)]
    assert issubclass(sv.Output, sv.Enum) and str(sv.Output.LAYER) == "Output.LAYER"


# ---- data classes -------------------------------------------------------------------------------

FIELDS = {
    "Cell": [("cell_index", "int"), ("name", "str"), ("polygons", "LayerPolygons"), ("references", "References")],
    "Reference": [("cell_index", "int"), ("name", "str"), ("polygons", "LayerPolygons"),
                  ("references", "References"), ("trans_count", "int"), ("trans", "list[KTrans]")],
    "ParsedCells": [("instances", "Instances"), ("layer_map", "LayerMap"), ("cells", "Cells")],
    "ParsedLayers": [("instances", "Instances"), ("layer_map", "LayerMap"),
                     ("layers", "list[dict[str, Cell | Reference]]")],
    "PdkLayer": [("name", "str"), ("thickness", "float"), ("zmin", "float"), ("color", "str")],
    "PartBase": [("name", "str"), ("id", "str"), ("version", "str"), ("loc", "tuple[Position, Quaternion]")],
    "Shape": [("refs", "list[int]"), ("height", "float"), ("matrices", "FlattenedTransMatrices")],
    "Part": [("name", "str"), ("id", "str"), ("version", "str"), ("loc", "tuple[Position, Quaternion]"),
             ("shape", "Shape"), ("color", "str"), ("renderback", "bool"), ("state", "tuple[int, int]"),
             ("type", "str"), ("subtype", "str")],
    "Parts": [("name", "str"), ("id", "str"), ("version", "str"), ("loc", "tuple[Position, Quaternion]"),
              ("parts", "list[Part | Parts]")],
    "ViewerData": [("name", "str"), ("id", "str"), ("version", "str"), ("loc", "tuple[Position, Quaternion]"),
                   ("parts", "list[Part | Parts]"), ("format", "str"), ("instances", "list[npt.NDArray[np.float32]]")],
}


@pytest.mark.parametrize("name", FIELDS)
def test_data_class_fields_and_declared_types(name):
    cls = getattr(sv, name)
    assert dataclasses.is_dataclass(cls) and cls.__module__ == "vantrel.core.solidview"
    assert [(f.name, f.type) for f in dataclasses.fields(cls)] == FIELDS[name]
    keyword_only = [f.name for f in dataclasses.fields(cls) if f.kw_only]
    assert keyword_only == {"Part": ["shape", "color", "renderback", "state", "type", "subtype"],
                            "Parts": ["parts"], "ViewerData": ["parts", "format", "instances"]}.get(name, [])


def test_data_class_defaults_are_new_per_instance():
    a, b = sv.Cell(1, "a"), sv.Cell(1, "a")
    assert a == b and a.polygons is not b.polygons and a.references is not b.references
    with pytest.raises(TypeError):
        {a}
    r1, r2 = sv.Reference(2, "r"), sv.Reference(2, "r")
    assert (r1.trans_count, r1.trans) == (0, []) and r1.trans is not r2.trans
    s1, s2 = sv.Shape([0], 1.0), sv.Shape([0], 1.0)
    assert s1.matrices.dtype == np.float32 and s1.matrices.shape == (0,) and s1.matrices is not s2.matrices
    base = sv.PartBase("n", "/n")
    assert (base.version, base.loc) == ("3", ((0.0, 0.0, 0.0), (0.0, 0.0, 0.0, 1.0)))
    part = sv.Part("n", "/n", shape=s1, color="#fff")
    assert (part.renderback, part.state, part.type, part.subtype) == (False, (1, 1), "polygon", "solid")
    with pytest.raises(TypeError):
        sv.Part("n", "/n", "3", base.loc, s1, "#fff")
    assert sv.Parts("p", "/p").parts is not sv.Parts("p", "/p").parts
    root = sv.ViewerData("v", "/v")
    assert (root.format, root.parts, root.instances) == ("GDS", [], [])
    assert root.instances is not sv.ViewerData("v", "/v").instances
    # Stored as given: the declared types are declarations only.
    assert sv.Cell("x", 3).cell_index == "x"


@pytest.mark.parametrize("value, text", [
    (0.22, " 0.22"), (0.0, "  0.0"), (1.0, "  1.0"), (-1.0, " -1.0"), (12.345, " 12.3"), (10.0, " 10.0"),
    (0.0001, "0.0001"), (100.0, "1e+02"), (99.96, "1e+02"), (1234.5, "1.23e+03"), (0.00001, "1e-05"),
    (np.float64(0.5), "  0.5"), (2, "2"), ("0.5", "'0.5'"),
])
def test_pdk_layer_text_form(value, text):
    layer = sv.PdkLayer("WG", value, 0.0, "#ff0000")
    expected = f"PdkLayer(name='WG', thickness={text}, zmin=  0.0, color='#ff0000')"
    assert repr(layer) == expected and str(layer) == expected


def test_pdk_layer_text_form_follows_the_instance():
    layer = type("Sub", (sv.PdkLayer,), {})("WG", 0.22, 0.0, "#ff0000")
    layer.extra = 1.5
    assert repr(layer) == "Sub(name='WG', thickness= 0.22, zmin=  0.0, color='#ff0000', extra=  1.5)"
    # Any attribute name and any repr() text are kept whole.
    setattr(layer, "caf\udce9\x00", type("Odd", (), {"__repr__": lambda self: "\udce9\x00!"})())
    assert repr(layer).endswith(", extra=  1.5, caf\udce9\x00=\udce9\x00!)")


def test_pdk_layer_text_form_of_a_value_that_removes_attributes():
    layer = sv.PdkLayer("WG", 0.22, 0.0, "#ff0000")

    class Removing:
        def __repr__(self):
            del layer.__dict__["".join(["vani", "shing"])], layer.color
            return "gone"
    setattr(layer, "".join(["vani", "shing"]), Removing())
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        repr(layer)


# ---- placements ---------------------------------------------------------------------------------

@pytest.mark.parametrize("rot, mirror, matrix", [
    (0, False, ((1.0, -0.0, 1.0), (0.0, 1.0, -2.0))),
    (0, True, ((1.0, 0.0, 1.0), (0.0, -1.0, -2.0))),
    (1, False, ((6.123233995736766e-17, -1.0, 1.0), (1.0, 6.123233995736766e-17, -2.0))),
    (2, False, ((-1.0, -1.2246467991473532e-16, 1.0), (1.2246467991473532e-16, -1.0, -2.0))),
    (3, False, ((-1.8369701987210297e-16, 1.0, 1.0), (-1.0, -1.8369701987210297e-16, -2.0))),
])
def test_trans_matrix(rot, mirror, matrix):
    k = sv.KTrans(kdb.Trans(rot, mirror, 1000, -2000))
    assert k.to_dict() == {"mirror": mirror, "angle": rot * 90, "displacement": [1.0, -2.0]}
    got = k.trans_matrix()
    assert got == matrix
    assert [str(v) for row in got for v in row] == [str(v) for row in matrix for v in row]  # signed zeros


def test_ktrans_details_and_errors():
    assert sv.KTrans(trans=kdb.Trans(0, False, 1, 0)).to_dict()["displacement"] == [0.001, 0.0]
    fake = type("T", (), {"is_mirror": lambda self: False, "angle": 4, "disp": kdb.Vector(0, 0)})()
    with pytest.raises(IndexError):
        sv.KTrans(fake).trans_matrix()
    fake.angle = 90.0
    with pytest.raises(TypeError):
        sv.KTrans(fake).to_dict()
    assert isinstance(inspect.getattr_static(sv.KTrans, "multiply"), staticmethod)


@pytest.mark.parametrize("angle", [90 + 0j, decimal.Decimal(90)])
def test_trans_matrix_of_an_odd_angle_raises_as_python_arithmetic_does(angle):
    class Odd(sv.KTrans):
        def to_dict(self):
            return {"mirror": False, "angle": angle, "displacement": [0.0, 0.0]}

    with pytest.raises(TypeError):
        Odd(kdb.Trans()).trans_matrix()


def test_multiply_walks_a_list_that_changes_under_it_as_a_for_loop_does():
    parent = sv.KTrans(kdb.Trans(0, False, 1000, 0))
    children = []

    class Adding:
        @property
        def trans(self):
            children.append(sv.KTrans(kdb.Trans(0, False, 0, 5)))  # seen next, as by a for loop
            return kdb.Trans()
    children.append(Adding())
    assert [k.to_dict()["displacement"] for k in sv.KTrans.multiply([parent], children)] == [[1.0, 0.0], [1.0, 0.005]]

    class Replacing:
        @property
        def trans(self):
            children[:] = [object() for _ in range(1000)]
            return kdb.Trans()
    children[:] = [Replacing(), Replacing()]
    with pytest.raises(AttributeError, match="^'object' object has no attribute 'trans'$"):
        sv.KTrans.multiply([parent], children)


def test_multiply():
    p0, p1 = sv.KTrans(kdb.Trans(0, False, 1000, 0)), sv.KTrans(kdb.Trans(1, False, 0, 0))
    c0, c1, c2 = (sv.KTrans(kdb.Trans(0, False, 0, v)) for v in (10, 20, 30))
    got = sv.KTrans.multiply([p0, p1], [c0, c1, c2])
    assert [k.trans for k in got] == [p.trans * c.trans for c in (c0, c1, c2) for p in (p0, p1)]
    assert [k.trans for k in p0.multiply(p0, (c0, c1))] == [p0.trans * c0.trans, p0.trans * c1.trans]
    assert [k.trans for k in sv.KTrans.multiply(p1, c1)] == [p1.trans * c1.trans]
    given = [c0, c1]
    assert sv.KTrans.multiply(None, given) is given and sv.KTrans.multiply(given, None) is given
    assert sv.KTrans.multiply(None, c0) == [c0]
    assert sv.KTrans.multiply([], [c0]) == [] and sv.KTrans.multiply([p0], []) == []
    assert p0.trans == kdb.Trans(0, False, 1000, 0)  # arguments unchanged
    with pytest.raises(ValueError, match="^Either parent_trans or trans must be provided$"):
        sv.KTrans.multiply(None, None)


# ---- reader set-up and look-ups -----------------------------------------------------------------

@pytest.mark.parametrize("kwargs, message", [
    ({"layers": []}, "Argument 'layers' has incorrect type (expected dict, got list)"),
    ({"layers": type("D", (dict,), {})()}, "Argument 'layers' has incorrect type (expected dict, got D)"),
    ({"exclude_layers": ("wg",)}, "Argument 'exclude_layers' has incorrect type (expected list, got tuple)"),
    ({"z_scale": "1"}, "Argument 'z_scale' has incorrect type (expected float, got str)"),
    ({"curve_tolerance": "0.1"}, "Argument 'curve_tolerance' has incorrect type (expected float, got str)"),
])
def test_construction_refuses_declared_types(kwargs, message):
    with pytest.raises(TypeError) as info:
        sv.ParseGDS(kdb.Layout(), **({"layers": {}} | kwargs))
    assert str(info.value) == message


def test_construction_sets_up_the_reader():
    layout = kdb.Layout()
    layout.create_cell("a"), layout.create_cell("b")
    one, slab, m1, again = (layout.layer(*spec) for spec in (WG, (2, 0), M1, WG))
    layout.insert_layer(kdb.LayerInfo(1, 0))
    layers, exclude = table(WG, M1), ["wg*"]
    reader = sv.ParseGDS(layout, layers, 2, 1, exclude)
    assert reader.layout is layout and reader.layers is layers and reader.exclude_layers is exclude
    assert (reader.z_scale, reader.curve_tolerance) == (2.0, 1.0) and type(reader.curve_tolerance) is float
    assert (reader.instances, reader.instance_index, reader.instance_mapping) == ([], 0, {})
    assert (reader.parsed_cells, reader.parsed_layers, reader.cell_combined, reader.layer_combined) == (
        None, None, False, False)
    dup = max(layout.layer_indices())
    assert reader.layer_map == {one: WG, m1: M1, dup: WG} and list(reader.layer_map) == [one, m1, dup]
    assert reader.reverse_layer_map == {WG: dup, M1: m1}
    assert list(reader.cell_index_map) == [0, 1] and reader.cell_index_map[1].name == "b"
    assert sv.ParseGDS(layout, {}).exclude_layers == [] and sv.ParseGDS(layout, {}).layer_map == {}
    assert sv.ParseGDS(layout, {}, curve_tolerance=None).curve_tolerance is None


def test_extract_layers_is_called_through_the_instance():
    class Reader(sv.ParseGDS):
        def extract_layers(self):
            self.layer_map = {"mine": (9, 9)}

    assert Reader(nested(), table()).layer_map == {"mine": (9, 9)}


def test_look_ups():
    reader = sv.ParseGDS(kdb.Layout(), {WG: sv.PdkLayer("WG", 0.22, 0.5, "#ff0000")}, z_scale=10)
    assert [reader.get_name(WG), reader.get_zmin(WG), reader.get_height(WG), reader.get_color(WG)] == [
        "WG (1, 0)", 5.0, 10.0 * 0.22, "#ff0000"]
    assert [reader.get_name((99, 0)), reader.get_name("(7, 7)"), reader.get_zmin((99, 0)),
            reader.get_height((99, 0)), reader.get_color((99, 0))] == ["(99, 0)", "(7, 7)", -10.0, 0.5, "#000000"]
    reader.z_scale = 2.0
    assert (reader.get_zmin((99, 0)), reader.get_height((99, 0))) == (-2.0, 0.1)
    with pytest.raises(TypeError):
        reader.get_name([1, 0])


# ---- cell trees and polygon instances ------------------------------------------------------------

def one_cell(*shapes, layer=WG):
    layout = kdb.Layout()
    cell = layout.create_cell("top")
    index = layout.layer(*layer)
    for shape in shapes:
        cell.shapes(index).insert(shape)
    return layout, cell


@pytest.mark.parametrize("tolerance", [None, 0.01, 0.0, 5.0])
def test_outline_of_a_box(tolerance):
    layout, cell = one_cell(box(0, 0, 1000, 2000))
    reader = sv.ParseGDS(layout, table(), curve_tolerance=tolerance)
    tree = reader.parse_cells(cell)
    assert tree == sv.Cell(cell.cell_index(), "top", {"0": [0]}, [])
    assert reader.instances == [[(0.0, 0.0), (0.0, 2.0), (1.0, 2.0), (1.0, 0.0)]]
    assert (reader.instance_index, reader.instance_mapping) == (1, {(0, 0, 0): 0})


@pytest.mark.parametrize("index, error", [(10**30, OverflowError), ("1", TypeError), (1.5, TypeError)])
def test_instance_index_that_is_no_index(index, error):
    layout, cell = one_cell(box(0, 0, 1000, 2000))
    reader = sv.ParseGDS(layout, table())
    reader.instance_index = index
    with pytest.raises(error):
        reader.parse_cells(cell)


@pytest.mark.parametrize("instances, index", [([], 5), (["a", "b", "c"], 1)])
def test_instance_index_apart_from_the_list_length_appends_and_numbers_as_told(instances, index):
    layout, cell = one_cell(box(0, 0, 1000, 2000))
    reader = sv.ParseGDS(layout, table())
    reader.instances, reader.instance_index = list(instances), index
    reader.parse_cells(cell)
    assert reader.instances[:-1] == instances and len(reader.instances[-1]) == 4
    assert (reader.instance_mapping, reader.instance_index) == ({(0, 0, 0): index}, index + 1)


@pytest.mark.parametrize("offset, kept", [(5, False), (500, True)])
def test_simplification_tolerance_is_fixed(offset, kept):
    layout, cell = one_cell(polygon((0, 0), (1000, 0), (1000, 1000), (500, 1000 + offset), (0, 1000)))
    outline = sv.ParseGDS(layout, table(), curve_tolerance=5.0).export_cells().instances[0]
    assert ((0.5, 1 + offset / 1000) in outline) is kept
    unsimplified = sv.ParseGDS(layout, table(), curve_tolerance=None).export_cells().instances[0]
    assert len(unsimplified) == 5


def test_texts_use_up_a_shape_position_and_unmapped_layers_are_ignored():
    layout = kdb.Layout()
    cell = layout.create_cell("top")
    wg, other = layout.layer(*WG), layout.layer(7, 0)
    cell.shapes(wg).insert(kdb.Text("label", 0, 0))
    cell.shapes(wg).insert(box(0, 0, 10, 10))
    cell.shapes(other).insert(box(0, 0, 10, 10))
    cell.shapes(wg).insert(polygon((0, 0), (5, 9), (9, 0)))
    reader = sv.ParseGDS(layout, table())
    assert reader.parse_cells(cell).polygons == {str(wg): [0, 1]}
    # Positions count every shape in KLayout's order, texts included.
    positions = [i for i, shape in enumerate(cell.shapes(wg).each()) if not shape.is_text()]
    assert list(reader.instance_mapping) == [(cell.cell_index(), wg, i) for i in positions]
    assert len(reader.instances) == 2


def test_placements_share_polygons_and_arrays_keep_klayout_order():
    layout = nested()
    top, sub = layout.cell("top"), layout.cell("sub")
    twin = layout.create_cell("twin")
    twin.shapes(layout.layer(*WG)).insert(box(0, 0, 500, 500))
    top.insert(kdb.CellInstArray(twin.cell_index(), kdb.Trans(), kdb.Vector(100, 0), kdb.Vector(0, 100), 2, 3))
    reader = sv.ParseGDS(layout, table())
    tree = reader.parse_cells(top)
    first, second, array = tree.references
    assert (first.name, second.name, array.name) == ("sub", "sub", "twin")
    assert first.polygons == second.polygons == {"0": [1], "1": [2]}
    assert array.polygons == {"0": [3]} and len(reader.instances) == 4  # identical twin polygon is its own
    assert [k.trans for k in first.trans] == [kdb.Trans(0, False, 5000, 0)] and first.trans_count == 1
    assert array.trans_count == 6
    assert [str(k.trans) for k in array.trans] == [
        "r0 0,0", "r0 100,0", "r0 0,100", "r0 100,100", "r0 0,200", "r0 100,200"]
    assert isinstance(tree, sv.Cell) and type(first) is sv.Reference
    mapping, instances = dict(reader.instance_mapping), list(reader.instances)
    again = reader.parse_cells(top)

    def shape_of(t):
        return [(r.name, r.polygons, [k.trans for k in r.trans]) for r in t.references], t.polygons

    assert again is not tree and shape_of(again) == shape_of(tree)
    assert reader.instance_mapping == mapping and reader.instances == instances and reader.instance_index == 4


def test_a_cycle_is_cut_where_it_closes():
    layout = FakeLayout("a", "b", "leaf")
    a, b, leaf = layout.cells
    a.placed = [b]
    b.placed = [a, leaf, leaf]  # the first closes the cycle
    tree = sv.ParseGDS(layout, {}).parse_cells(a)
    (child,) = tree.references
    assert child.name == "b" and [r.name for r in child.references] == ["leaf", "leaf"]


def test_deep_hierarchy_raises_recursion_error():
    layout = FakeLayout(*(f"c{i}" for i in range(5000)))
    for parent, child in zip(layout.cells, layout.cells[1:]):
        parent.placed = [child]
    with pytest.raises(RecursionError):
        sv.ParseGDS(layout, {}).parse_cells(layout.cells[0])


@pytest.mark.parametrize("result, outline", [
    (shapely.geometry.Polygon(), []),
    (shapely.geometry.Polygon([(0, 0), (1, 0), (1, 1)]), [(0.0, 0.0), (1.0, 0.0), (1.0, 1.0)]),
    (shapely.geometry.LineString([(0, 0), (1, 0)]), AssertionError),
])
def test_simplified_outline_forms(monkeypatch, result, outline):
    monkeypatch.setattr(shapely.geometry.Polygon, "simplify", lambda self, **kwargs: result)
    reader = sv.ParseGDS(kdb.Layout(), {})
    if outline is AssertionError:
        with pytest.raises(AssertionError):
            reader.extract_dpolygon(kdb.Polygon(box(0, 0, 10, 10)))
    else:
        # An empty outline has no first point to compare: it stays an empty instance.
        assert reader.extract_dpolygon(kdb.Polygon(box(0, 0, 10, 10))) == outline


def test_failing_polygon_keeps_the_instances_made_before_it():
    layout, cell = one_cell(box(0, 0, 10, 10))
    cell.shapes(layout.layer(*WG)).insert(kdb.Polygon([kdb.Point(0, 0), kdb.Point(1000, 0)], True))
    reader = sv.ParseGDS(layout, table())
    with pytest.raises(ValueError):
        reader.parse_cells(cell)
    assert len(reader.instances) == len(reader.instance_mapping) == reader.instance_index
    assert all(reader.instances)
    with pytest.raises(ValueError):
        reader.parse_cells(cell)  # the same polygon fails again; nothing was half stored


@pytest.mark.parametrize("error", [KeyboardInterrupt, MemoryError])
def test_an_interrupt_in_the_batched_outlines_reaches_the_caller(monkeypatch, error):
    import shapely

    def interrupted(*args, **kwargs):
        raise error("in shapely")

    layout = flat(30)
    reader = sv.ParseGDS(layout, table(WG, M1, (45, 0)))
    monkeypatch.setattr(shapely, "get_num_coordinates", interrupted)
    with pytest.raises(error, match="in shapely"):
        reader.export_cells()
    # Nothing of the interrupted walk stays: a walk afterwards gives what a fresh reader gives.
    assert reader.instances == [] and reader.instance_mapping == {} and reader.instance_index == 0
    monkeypatch.undo()
    assert reader.export_cells() == sv.ParseGDS(layout, table(WG, M1, (45, 0))).export_cells()


def odd_shapes(layout, seed):
    """Holes, paths, far and negative coordinates, tiny and spiky outlines, texts between them."""
    rnd = random.Random(seed)
    cell = layout.top_cell()
    wg = layout.layer(*WG)
    for _ in range(200):
        x, y = rnd.randrange(-2**30, 2**30), rnd.randrange(-2**30, 2**30)
        kind = rnd.randrange(4)
        if kind == 0:
            holed = kdb.Polygon(box(x, y, x + 10000, y + 10000))
            holed.insert_hole(box(x + 100, y + 100, x + 200 + rnd.randrange(5000), y + 300))
            cell.shapes(wg).insert(holed)
        elif kind == 1:
            points = [kdb.Point(x + rnd.randrange(-3000, 3000), y + rnd.randrange(-3000, 3000)) for _ in range(4)]
            cell.shapes(wg).insert(kdb.Path(points, rnd.randrange(2, 400)))
        elif kind == 2:
            cell.shapes(wg).insert(polygon(*[(x + rnd.randrange(-9, 9), y + rnd.randrange(-9, 9)) for _ in range(6)]))
        else:
            cell.shapes(wg).insert(kdb.Text("t", x, y))


def test_batched_outlines_match_one_geometry_per_polygon():
    seed = random.randrange(1 << 30)
    layout = flat(600, seed=seed)
    odd_shapes(layout, seed)
    for tolerance in (0.01, None):
        reader = sv.ParseGDS(layout, table(WG, M1, (45, 0)), curve_tolerance=tolerance)
        instances = reader.export_cells().instances
        top = layout.top_cell()
        single = [reader.extract_dpolygon(s.polygon) for i in reader.layer_map for s in top.shapes(i).each()
                  if not s.is_text()]
        assert instances == single, seed


def test_polygon_byte_form_is_the_one_the_outline_reader_reads():
    """The reader takes hull points from a polygon's byte form and falls back to reading them
    point by point, which gives the same outlines slower: a changed form must fail here."""
    polygon = kdb.Polygon([kdb.Point(0, 0), kdb.Point(-7, 500), kdb.Point(1000, 700), kdb.Point(1000, 0)])
    polygon.insert_hole(kdb.Box(100, 100, 200, 200))
    contours = [list(polygon.each_point_hull()), list(polygon.each_point_hole(0))]
    expected = bytes([1, 0]) + struct.pack("<Q", len(contours))
    for points in contours:
        expected += struct.pack("<Q", len(points)) + b"".join(struct.pack("<qq", p.x, p.y) for p in points)
    assert polygon.to_bytes() == expected


def test_a_subclass_makes_its_own_outlines():
    class Reader(sv.ParseGDS):
        def extract_dpolygon(self, polygon):
            return [("mine", polygon.num_points_hull())]

    reader = Reader(nested(), table())
    assert reader.export_cells().instances == [[("mine", 4)]] * 3


def mine(self, polygon):
    return [("mine", polygon.num_points_hull())]


@pytest.mark.parametrize("where", ["class", "instance"])
def test_a_replaced_extract_dpolygon_makes_the_outlines(monkeypatch, where):
    reader = sv.ParseGDS(nested(), table())
    if where == "class":
        monkeypatch.setattr(sv.ParseGDS, "extract_dpolygon", mine)
    else:
        reader.extract_dpolygon = mine.__get__(reader)
    assert reader.export_cells().instances == [[("mine", 4)]] * 3


def test_a_replaced_sg_handle_simplifies_the_outlines(monkeypatch):
    made = []

    class Polygon:
        def __init__(self, points):
            made.append(points)
            self.exterior = types.SimpleNamespace(coords=[*points, points[0]])

        def simplify(self, tolerance, preserve_topology):
            return self

    monkeypatch.setattr(sv, "sg", types.SimpleNamespace(Polygon=Polygon))
    instances = sv.ParseGDS(nested(), table()).export_cells().instances
    assert len(made) == 3 and instances == made


# Shapely's polygon class, replaced in the library itself: counts the polygons made through it.
PATCHED_POLYGON = """
import shapely.geometry

made = []
real = shapely.geometry.Polygon


class CountingMeta(type):
    def __instancecheck__(cls, obj):
        return isinstance(obj, real)


class Counting(metaclass=CountingMeta):
    def __new__(cls, points):
        made.append(points)
        return real(points)
"""


def counting_polygon():
    space = {}
    exec(PATCHED_POLYGON, space)
    return space["Counting"], space["made"]


def test_patched_library_polygon_and_array_take_effect(monkeypatch):
    expected = sv.ParseGDS(nested(), table()).export_cells().instances
    counting, made = counting_polygon()
    arrays = []

    def array(values, *args, **kwargs):
        arrays.append(values)
        return real_array(values, *args, **kwargs)

    real_array = np.array
    monkeypatch.setattr(shapely.geometry, "Polygon", counting)
    monkeypatch.setattr(np, "array", array)
    reader = sv.ParseGDS(nested(), table())
    assert reader.export_cells().instances == expected and len(made) == len(expected) == 3
    reader.to_viewer(sv.Output.CELL)
    assert all(any(values is outline for values in arrays) for outline in reader.instances)


# Loaded before shapely: the class is taken when the module's own handle imports shapely afresh.
LOADED_FIRST = """
import sys
sys.path.insert(0, {tests!r})
import vantrel.core.solidview as sv
from svlayouts import nested, table
assert "shapely" not in sys.modules
sv.ParseGDS(nested(), table()).export_cells()
space = {{}}
exec({patch!r}, space)
space["shapely"].geometry.Polygon = space["Counting"]
sv.ParseGDS(nested(), table()).export_cells()
print(len(space["made"]))
"""


def test_a_module_loaded_before_shapely_sees_a_later_patch():
    done = run_snippet(LOADED_FIRST.format(tests=os.path.dirname(__file__), patch=PATCHED_POLYGON))
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["3"]


def test_layout_errors_propagate():
    layout = nested()
    reader = sv.ParseGDS(layout, table())
    late = layout.create_cell("late")
    layout.cell("top").insert(kdb.CellInstArray(late.cell_index(), kdb.Trans()))
    with pytest.raises(KeyError):
        reader.export_cells()
    assert reader.parsed_cells is None and len(reader.instances) == 3


# ---- exports ------------------------------------------------------------------------------------

def test_export_cells_and_layers():
    layout = nested()
    other = layout.create_cell("other")  # a second top cell
    other.shapes(layout.layer(*WG)).insert(box(0, 0, 1, 1))
    reader = sv.ParseGDS(layout, table())
    cells = reader.export_cells(combine=False)
    assert reader.parsed_cells is cells and cells.instances is reader.instances
    assert cells.layer_map is reader.layer_map
    assert [c.name for c in cells.cells] == [c.name for c in layout.top_cells()] == ["top", "other"]
    assert [len(r.trans) for r in cells.cells[0].references] == [1, 1]
    layers = reader.export_layers(combine=False)
    assert (reader.cell_combined, reader.layer_combined) == (False, False)
    reader.export_cells(combine=None)
    reader.export_layers(combine=None)
    assert (reader.cell_combined, reader.layer_combined) == (False, False)
    assert layers.instances is reader.instances and list(layers.layers[1]) == ["0"]
    wg_tree, m1_tree = layers.layers[0]["0"], layers.layers[0]["1"]
    source = cells.cells[0]
    assert wg_tree.polygons == {"0": [0]} and wg_tree.polygons["0"] is source.polygons["0"]
    assert m1_tree.polygons == {} and [r.polygons for r in m1_tree.references] == [{"1": [2]}] * 2
    for filtered, original in zip(m1_tree.references, source.references):
        assert filtered.trans is original.trans and filtered.trans_count == 1
        assert filtered.polygons["1"] is original.polygons["1"]


def test_layer_export_on_a_new_reader_combines_only_layers():
    reader = sv.ParseGDS(nested(), table())
    layers = reader.export_layers()
    assert (reader.cell_combined, reader.layer_combined) == (False, True)
    assert [len(r.references) for r in reader.parsed_cells.cells] == [2]
    (sub,) = layers.layers[0]["0"].references
    assert sub.trans_count == 2


def test_export_flags_describe_the_stored_result():
    reader = sv.ParseGDS(nested(), table())
    reader.export_cells()
    assert reader.cell_combined
    reader.export_layers()
    # The layer export parsed the cells again, uncombined, and says so.
    assert (reader.cell_combined, reader.layer_combined) == (False, True)
    assert [len(r.trans) for r in reader.parsed_cells.cells[0].references] == [1, 1]
    reader.export_layers(combine=False)
    assert reader.layer_combined is False


def test_exports_of_empty_layouts():
    layout = kdb.Layout()
    assert sv.ParseGDS(layout, table()).export_layers().layers == []
    assert sv.ParseGDS(layout, table()).export_cells().cells == []
    layout.create_cell("empty").shapes(layout.layer(7, 0)).insert(box(0, 0, 1, 1))
    reader = sv.ParseGDS(layout, table())
    assert reader.export_cells().cells == [sv.Cell(0, "empty")]
    assert reader.export_layers().layers == [{}]


# ---- reference combining ------------------------------------------------------------------------

def k(x):
    return sv.KTrans(kdb.Trans(0, False, x, 0))


def worked_example():
    c = sv.Reference(9, "C", trans_count=2, trans=[k(1), k(2)])
    a1 = sv.Reference(5, "A", trans_count=1, trans=[k(10)], references=[c])
    b = sv.Reference(7, "B", trans_count=1, trans=[k(20)])
    a2 = sv.Reference(5, "A", trans_count=2, trans=[k(30), k(40)],
                      references=[sv.Reference(11, "other", trans=[k(3)])])
    return sv.Cell(0, "top", references=[a1, b, a2]), a1, b, c


def test_combining_the_worked_example():
    top, a1, b, c = worked_example()
    reader = sv.ParseGDS(kdb.Layout(), {})
    reader.parsed_cells = sv.ParsedCells([], {}, [top, sv.Cell(1, "lonely")])
    old_c_trans = c.trans
    assert reader.combine_references(sv.Output.CELL) is reader.parsed_cells and reader.cell_combined
    assert top.references == [a1, b]
    assert [t.trans.disp.x for t in a1.trans] == [10, 30, 40] and a1.trans_count == 3
    assert a1.references == [c] and c.trans_count == 6
    assert [t.trans.disp.x for t in c.trans] == [11, 31, 41, 12, 32, 42]
    assert [t.trans.disp.x for t in old_c_trans] == [1, 2]  # new lists, the old one unchanged
    assert (b.trans_count, [t.trans.disp.x for t in b.trans]) == (1, [20])


def test_combining_calls_multiply_as_the_class_holds_it(monkeypatch):
    top, a1, b, c = worked_example()
    a2 = top.references[2]
    a1_trans, c_trans = a1.trans, c.trans
    calls = []
    multiply = sv.KTrans.multiply

    def recording(parent_trans, trans):
        calls.append((parent_trans, trans))
        return multiply(parent_trans, trans)

    monkeypatch.setattr(sv.KTrans, "multiply", staticmethod(recording))
    reader = sv.ParseGDS(kdb.Layout(), {})
    reader.parsed_cells = sv.ParsedCells([], {}, [top])
    reader.combine_references(sv.Output.CELL)
    # A's two members, then C below A's three combined placements, then B.
    assert [trans for _, trans in calls] == [a1_trans, a2.trans, c_trans, b.trans]
    assert [parent is None for parent, _ in calls] == [True, True, False, True] and calls[2][0] is a1.trans
    assert [t.trans.disp.x for t in c.trans] == [11, 31, 41, 12, 32, 42]


def test_combining_layers_leaves_the_cell_trees_alone():
    reader = sv.ParseGDS(nested(), table())
    reader.export_layers(combine=False)
    cell_trans = [r.trans for r in reader.parsed_cells.cells[0].references]
    snapshot = [list(t) for t in cell_trans]
    reader.combine_references(sv.Output.LAYER)
    assert [list(t) for t in cell_trans] == snapshot and reader.layer_combined
    for tree in reader.parsed_layers.layers[0].values():
        assert all(r.trans_count == len(r.trans) == 2 for r in tree.references)


def test_combining_edge_cases_and_errors():
    reader = sv.ParseGDS(kdb.Layout(), {})
    for output in (sv.Output.CELL, sv.Output.LAYER):
        with pytest.raises(AssertionError) as info:
            reader.combine_references(output)
        assert str(info.value) == ""
    assert reader.combine_references("cell") is None
    empty = sv.Reference(5, "e", references=[sv.Reference(6, "n", trans=[k(1)])])
    reader.parsed_cells = sv.ParsedCells([], {}, [sv.Cell(0, "t", references=[empty])])
    reader.combine_references(sv.Output.CELL)
    assert (empty.trans_count, empty.references[0].trans) == (0, [])
    reader.parsed_cells = sv.ParsedCells([], {}, [sv.Cell(0, "t", references=[sv.Reference(5, "x", trans=None)])])
    with pytest.raises(ValueError, match="Either parent_trans"):
        reader.combine_references(sv.Output.CELL)
    nested_tuple = sv.Reference(5, "x", trans=[k(1)], references=(sv.Reference(6, "y"),))
    reader.parsed_cells = sv.ParsedCells([], {}, [sv.Cell(0, "t", references=[nested_tuple])])
    with pytest.raises(TypeError) as info:
        reader.combine_references(sv.Output.CELL)
    assert str(info.value) == "Argument 'references' has incorrect type (expected list, got tuple)"


def test_combining_checks_are_assertions():
    code = ("import vantrel.core.solidview as sv, klayout.db as k\n"
            "r = sv.ParseGDS(k.Layout(), {})\n"
            "try:\n    r.combine_references(sv.Output.CELL)\nexcept AttributeError as e:\n    print(e)")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-O", "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert done.stdout == "'NoneType' object has no attribute 'cells'\n", done.stderr
