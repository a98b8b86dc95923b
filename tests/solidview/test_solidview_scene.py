"""3D viewer export, scene side: layer table, viewer scene tree, plain data, conversion and message."""

import base64
import inspect
import json
import os
import pathlib
import subprocess
import sys
import types

import klayout.db as kdb
import numpy as np
import orbisk
import pytest
from orbisk.generic_tech import LAYER, get_generic_pdk
from orbisk.pdk import Pdk
from orbisk.technology import (Color, DerivedLayer, LayerLevel, LayerStack, LayerView, LayerViews,
                               LogicalLayer)
from svlayouts import WG, box, nested, table

import vantrel.core.pdk as vtl_pdk
import vantrel.core.solidview as sv
import vantrel.vantrel as native

CELL, LAYERS = sv.Output.CELL, sv.Output.LAYER


def nodes(root):
    """id -> node of every node of a scene tree."""
    found = {root.id: root}
    for part in getattr(root, "parts", []):
        found.update(nodes(part))
    return found


def matrices_of(*trans):
    return np.array([sv.KTrans(t).trans_matrix() for t in trans], dtype="float32").flatten()


# ---- layer property table -----------------------------------------------------------------------

def test_layer_table_of_the_generic_pdk():
    pdk = get_generic_pdk()
    got = sv.get_layer_properties(pdk.layer_stack, layer_views=pdk.layer_views)
    assert type(got) is dict and list(got) == [(1, 0), (2, 0), (3, 0), (41, 0), (44, 0), (45, 0)]
    assert got[(1, 0)] == sv.PdkLayer("WG", 0.22, 0.0, "#ff0000")
    assert got[(3, 0)] == sv.PdkLayer("SHALLOW", 0.13, 0.09, "#ffc0c0")  # the derived level


def level(layer, thickness=1.0, zmin=0.0, derived=None):
    return LayerLevel(layer=layer, thickness=thickness, zmin=zmin, derived_layer=derived)


VIEWS = LayerViews(layer_views={
    "WG": LayerView(name="WG", layer=(1, 0), fill_color=Color("#ff0000")),
    "M1": LayerView(name="M1", layer=(41, 0), fill_color=Color("#0000ff")),
    "TEXT": LayerView(name="TEXT", layer=(66, 0)),
})


@pytest.mark.parametrize("levels, expected", [
    ({}, {}),
    ({"derived": level(DerivedLayer(layer1=LogicalLayer(layer=LAYER.WG), layer2=LogicalLayer(layer=LAYER.M1),
                                    operation="and"))}, {}),
    ({"derived": level(DerivedLayer(layer1=LogicalLayer(layer=LAYER.WG), layer2=LogicalLayer(layer=LAYER.M1),
                                    operation="and"), derived=LogicalLayer(layer=LAYER.M1))},
     {(41, 0): sv.PdkLayer("M1", 1.0, 0.0, "#0000ff")}),
    ({"pair": level(LogicalLayer(layer=(1, 0)))}, {}),
    ({"unknown": level(LogicalLayer(layer=LAYER.SLAB)), "no fill": level(LogicalLayer(layer=LAYER.TEXT))}, {}),
    ({"a": level(LogicalLayer(layer=LAYER.WG), 1.0), "m": level(LogicalLayer(layer=LAYER.M1)),
      "b": level(LogicalLayer(layer=LAYER.WG), 2.0, 0.5)},
     {(1, 0): sv.PdkLayer("WG", 2.0, 0.5, "#ff0000"), (41, 0): sv.PdkLayer("M1", 1.0, 0.0, "#0000ff")}),
])
def test_layer_table_levels(levels, expected):
    got = sv.get_layer_properties(LayerStack(layers=levels), VIEWS)
    assert got == expected and list(got) == list(expected)


def test_layer_table_errors():
    stack = LayerStack(layers={"ok": level(LogicalLayer(layer=LAYER.WG)), "bad": level(None)})
    with pytest.raises(TypeError, match=r"^Unknown type <class 'NoneType'>$"):
        sv.get_layer_properties(stack, VIEWS)
    with pytest.raises(AttributeError):
        sv.get_layer_properties(LayerStack(layers=None), VIEWS)


# ---- scene tree ---------------------------------------------------------------------------------

def test_cell_scene_of_the_worked_example():
    reader = sv.ParseGDS(nested(), table())
    reader.export_cells(combine=False)
    root = reader.to_viewer(CELL)
    assert reader.cell_combined
    by_id = nodes(root)
    assert list(by_id) == ["/Cells", "/Cells/top", "/Cells/top/WG (1, 0)", "/Cells/top/sub",
                           "/Cells/top/sub/WG (1, 0)", "/Cells/top/sub/M1 (41, 0)"]
    assert (root.name, root.format, by_id["/Cells/top"].name) == ("Cells", "GDS", "top")
    top_leaf, sub_m1 = by_id["/Cells/top/WG (1, 0)"], by_id["/Cells/top/sub/M1 (41, 0)"]
    assert top_leaf.shape.refs == [0] and top_leaf.shape.matrices.dtype == np.float32
    assert top_leaf.shape.matrices.shape == (0,)
    assert (sub_m1.name, sub_m1.color, sub_m1.shape.refs, sub_m1.shape.height) == ("M1 (41, 0)", "#0000ff", [2], 0.5)
    assert sub_m1.loc == ((0, 0, 1.5), (0, 0, 0, 1)) and type(sub_m1.loc[0][0]) is int
    placed = matrices_of(kdb.Trans(0, False, 5000, 0), kdb.Trans(1, False, 0, 7000))
    for leaf in ("/Cells/top/sub/WG (1, 0)", "/Cells/top/sub/M1 (41, 0)"):
        assert by_id[leaf].shape.matrices.dtype == np.float32 and by_id[leaf].shape.matrices.tolist() == placed.tolist()
    assert by_id["/Cells/top/sub"].loc == ((0.0, 0.0, 0.0), (0.0, 0.0, 0.0, 1.0))
    assert root.instances[0].tolist() == [0, 0, 0, 2, 1, 2, 1, 0]
    assert [a.tolist() for a in root.instances] == [
        np.array(p, dtype="float32").flatten().tolist() for p in reader.instances]
    assert all(a.dtype == np.float32 and a.ndim == 1 for a in root.instances)
    assert top_leaf.shape.refs is reader.parsed_cells.cells[0].polygons["0"]
    again = reader.to_viewer(CELL)
    assert reader.asdict(again).keys() == reader.asdict(root).keys() and len(nodes(again)) == 6


def test_layer_scene_of_the_worked_example():
    reader = sv.ParseGDS(nested(), table())
    reader.export_layers()
    root = reader.to_viewer(LAYERS)
    by_id = nodes(root)
    assert list(by_id) == [
        "/Layers", "/Layers/WG (1, 0)", "/Layers/WG (1, 0)/top", "/Layers/WG (1, 0)/top/components",
        "/Layers/WG (1, 0)/top/sub", "/Layers/WG (1, 0)/top/sub/components",
        "/Layers/M1 (41, 0)", "/Layers/M1 (41, 0)/top", "/Layers/M1 (41, 0)/top/sub",
        "/Layers/M1 (41, 0)/top/sub/components"]
    assert by_id["/Layers/M1 (41, 0)"].name == "M1 (41, 0)" and by_id["/Layers/WG (1, 0)/top/components"].name == (
        "components")
    assert [p.id for p in by_id["/Layers/M1 (41, 0)/top"].parts] == ["/Layers/M1 (41, 0)/top/sub"]
    leaf = by_id["/Layers/M1 (41, 0)/top/sub/components"]
    assert leaf.shape.refs == [2] and len(leaf.shape.matrices) == 12 and leaf.color == "#0000ff"


def test_cell_scene_after_a_layer_export_keeps_nested_placements():
    reader = sv.ParseGDS(nested(3), table())
    reader.export_cells()
    reader.export_layers()
    leaf = nodes(reader.to_viewer(CELL))["/Cells/top/sub/leaf/M1 (41, 0)"]
    parents = [kdb.Trans(0, False, 5000, 0), kdb.Trans(1, False, 0, 7000)]
    children = [kdb.Trans(0, False, 100, 0), kdb.Trans(0, True, 0, 300)]
    assert leaf.shape.matrices.tolist() == matrices_of(*(p * c for c in children for p in parents)).tolist()


@pytest.mark.parametrize("patterns, cell_leaves, layer_groups", [
    ([], 3, ["/Layers/WG (1, 0)", "/Layers/M1 (41, 0)"]),
    (["wg*"], 1, ["/Layers/M1 (41, 0)"]),
    (["WG"], 3, ["/Layers/WG (1, 0)", "/Layers/M1 (41, 0)"]),
    (["*(41, 0)"], 2, ["/Layers/WG (1, 0)"]),
    (["[mw][1g]*"], 0, []),
])
def test_excluded_layers(patterns, cell_leaves, layer_groups):
    reader = sv.ParseGDS(nested(), table(), exclude_layers=patterns)
    reader.export_cells()
    cells = reader.to_viewer(CELL)
    leaves = [n for n in nodes(cells).values() if isinstance(n, sv.Part)]
    assert len(leaves) == cell_leaves and len(cells.instances) == 3
    reader.export_layers()
    layers = reader.to_viewer(LAYERS)
    assert [g.id for g in layers.parts] == layer_groups and len(layers.instances) == 3
    if not cell_leaves:
        assert "parts" not in reader.asdict(cells) and "parts" not in reader.asdict(layers)


def test_excluded_child_is_dropped_and_two_tops_repeat_layer_groups():
    layout = nested()
    other = layout.create_cell("other")
    other.shapes(layout.layer(*WG)).insert(box(0, 0, 1, 1))
    reader = sv.ParseGDS(layout, table(), exclude_layers=["M1*"])
    reader.export_cells()
    assert [p.id for p in nodes(reader.to_viewer(CELL))["/Cells/top/sub"].parts] == ["/Cells/top/sub/WG (1, 0)"]
    reader.exclude_layers = []
    reader.export_layers()
    assert [g.id for g in reader.to_viewer(LAYERS).parts] == [
        "/Layers/WG (1, 0)", "/Layers/M1 (41, 0)", "/Layers/WG (1, 0)"]


def test_scene_errors():
    reader = sv.ParseGDS(nested(), table())
    for output in (CELL, LAYERS):
        with pytest.raises(AssertionError):
            reader.to_viewer(output)
    with pytest.raises(ValueError, match=r"^Unknown output cell$"):
        reader.to_viewer("cell")
    reader.export_cells()
    with pytest.raises(ValueError, match=r"^Unknown output 1$"):
        reader.to_viewer(1)


def test_scene_arrays_come_from_the_module_np(monkeypatch):
    reader = sv.ParseGDS(nested(), table())
    reader.export_cells()
    made = []

    def array(values, dtype):
        made.append(values)
        return np.array(values, dtype=dtype)

    monkeypatch.setattr(sv, "np", types.SimpleNamespace(array=array))
    root = reader.to_viewer(CELL)
    assert all(any(made_from is outline for made_from in made) for outline in reader.instances)
    assert [len(a) for a in root.instances] == [8, 8, 8]


def test_empty_cell_gives_a_root_without_parts_and_instances():
    layout = kdb.Layout()
    layout.create_cell("empty")
    reader = sv.ParseGDS(layout, table())
    reader.export_cells()
    assert reader.asdict(reader.to_viewer(CELL)) == {
        "name": "Cells", "id": "/Cells", "version": "3", "loc": [[0.0, 0.0, 0.0], [0.0, 0.0, 0.0, 1.0]],
        "format": "GDS"}


# ---- plain data and JSON ------------------------------------------------------------------------

def test_plain_data_of_a_scene():
    reader = sv.ParseGDS(nested(), table())
    reader.export_cells()
    data = reader.asdict(reader.to_viewer(CELL))
    assert list(data) == ["name", "id", "version", "loc", "parts", "format", "instances"]
    group = data["parts"][0]
    assert list(group) == ["name", "id", "version", "loc", "parts"]
    leaf = group["parts"][0]
    assert list(leaf) == ["name", "id", "version", "loc", "shape", "color", "renderback", "state", "type", "subtype"]
    assert leaf["loc"] == [[0, 0, 0.0], [0, 0, 0, 1]] and leaf["state"] == [1, 1]
    assert list(leaf["shape"]) == ["refs", "height", "matrices"] and leaf["shape"]["matrices"].shape == (0,)
    assert isinstance(data["instances"][0], np.ndarray)


def test_asdict_rules():
    reader = sv.ParseGDS(kdb.Layout(), {})
    k = sv.KTrans(kdb.Trans(1, False, 1000, 0))
    shaped = sv.Shape([], 1.0)
    assert reader.asdict([shaped, [], (1, ()), {}, sv.Parts("p", "/p")]) == [
        {"height": 1.0, "matrices": shaped.matrices}, [], [1, []], {}, {
            "name": "p", "id": "/p", "version": "3", "loc": [[0.0, 0.0, 0.0], [0.0, 0.0, 0.0, 1.0]]}]
    assert reader.asdict({2: k, "o": CELL, "n": None}) == {2: {"mirror": False, "angle": 90,
                                                              "displacement": [1.0, 0.0]}, "o": CELL, "n": None}
    tagged = sv.Cell(1, "c")
    tagged.to_dict = lambda: "not used"
    assert reader.asdict(tagged) == {"cell_index": 1, "name": "c"}

    class Reader(sv.ParseGDS):
        def asdict(self, obj):
            return "leaf" if isinstance(obj, int) else super().asdict(obj)

    assert Reader(kdb.Layout(), {}).asdict({"a": [1, 2], "b": "x"}) == {"a": ["leaf", "leaf"], "b": "x"}


@pytest.mark.parametrize("where", ["class", "instance"])
def test_a_replaced_asdict_receives_the_nested_values(monkeypatch, where):
    own = sv.ParseGDS.asdict

    def asdict(self, obj):
        return "leaf" if isinstance(obj, int) else own(self, obj)

    reader = sv.ParseGDS(kdb.Layout(), {})
    if where == "class":
        monkeypatch.setattr(sv.ParseGDS, "asdict", asdict)
    else:
        reader.asdict = asdict.__get__(reader)
    assert reader.asdict({"a": [1, 2], "b": "x"}) == {"a": ["leaf", "leaf"], "b": "x"}


def test_create_json():
    reader = sv.ParseGDS(kdb.Layout(), {})
    text = reader.create_json(sv.ViewerData("v", "/v"))
    assert json.loads(text) == {"name": "v", "id": "/v", "version": "3",
                                "loc": [[0.0, 0.0, 0.0], [0.0, 0.0, 0.0, 1.0]], "format": "GDS"}
    assert text.startswith('{\n  "name": "v",')
    assert json.loads(reader.create_json({1: np.array([0.5, 1.5], dtype="float32"), "s": np.float32(2.5)})) == {
        "1": [0.5, 1.5], "s": 2.5}


# ---- array buffers ------------------------------------------------------------------------------

def decode(record):
    return np.frombuffer(base64.b64decode(record["buffer"]), dtype=record["dtype"])


def test_buffer_records():
    data = np.arange(6, dtype="float32").reshape(3, 2)
    record = sv.numpy_to_buffer_json({"a": data})["a"]
    assert list(record) == ["shape", "dtype", "buffer", "codec"]
    assert (record["shape"], record["dtype"], record["codec"]) == ((6,), "float32", "b64")
    assert len(base64.b64decode(record["buffer"])) == 24 and decode(record).tolist() == [0, 1, 2, 3, 4, 5]
    transposed = sv.numpy_to_buffer_json({"a": data.T})["a"]
    assert decode(transposed).tolist() == [0, 2, 4, 1, 3, 5]
    empty = sv.numpy_to_buffer_json({"e": np.zeros(0, dtype="float32")})["e"]
    assert (empty["shape"], empty["buffer"]) == ((0,), "")
    ints = sv.numpy_to_buffer_json(np.array([[1, 2]], dtype="int64"))
    assert ints["dtype"] == "int64" and decode(ints).tolist() == [1, 2]
    with pytest.raises(TypeError, match="^Expected dict, got float32$"):
        sv.numpy_to_buffer_json(np.float32(3))


@pytest.mark.parametrize("size", [0, 1, 2, 3, 4, 5, 31])
def test_buffer_encoding_matches_the_standard_library(size):
    data = np.random.default_rng(size).random(size).astype("float32")
    assert sv.numpy_to_buffer_json({"a": data})["a"]["buffer"] == base64.b64encode(data.tobytes()).decode()


def test_buffer_records_encode_through_the_module_base64(monkeypatch):
    encoded = []

    def b64encode(data):
        encoded.append(bytes(data))
        return b"ENC"

    monkeypatch.setattr(sv, "base64", types.SimpleNamespace(b64encode=b64encode))
    data = np.arange(2, dtype="float32")
    assert sv.numpy_to_buffer_json({"a": data})["a"]["buffer"] == "ENC"
    assert encoded == [data.tobytes()]


def test_buffer_walk_copies_containers():
    text, number = "t", 1.5
    source = type("D", (dict,), {})(a=(1, 2), b=[text, number])
    got = sv.numpy_to_buffer_json(source)
    assert type(got) is dict and got == {"a": [1, 2], "b": ["t", 1.5]}
    assert got["b"] is not source["b"] and got["b"][0] is text
    assert sv.numpy_to_buffer_json(None) is None
    for value, kind in (([1], "list"), (3, "int"), ("x", "str")):
        with pytest.raises(TypeError, match=rf"^Expected dict, got {kind}$"):
            sv.numpy_to_buffer_json(value)


# ---- conversion entry ---------------------------------------------------------------------------

@pytest.fixture
def temp_dir(private_tempdir):
    """The temporary area, watched: every test leaves it as it found it."""
    yield private_tempdir
    assert list(private_tempdir.iterdir()) == []


@pytest.fixture
def generic_pdk():
    pdk = get_generic_pdk()
    pdk.activate()
    return pdk


def test_to_3d_viewer_signature_and_docs():
    sig = inspect.signature(sv.to_3D_viewer)
    assert str(sig) == ("(component, output=<Output.LAYER: 2>, layer_views=None, layer_stack=None, z_scale=1.0, "
                        "curve_tolerance=0.01, exclude_layers=None, *, as_dict=False)")
    assert sig.parameters["output"].default is sv.Output.LAYER
    assert sv.to_3D_viewer.__doc__ == "Convert component to 3D viewer format."
    assert sv.solidview.__doc__ == "Show component in 3D viewer."
    assert str(inspect.signature(sv.solidview)) == (
        "(component, output, z_scale=1.0, curve_tolerance=0.01, exclude_layers=None)")


def test_to_3d_viewer_on_a_component(temp_dir, generic_pdk):
    component = orbisk.components.straight()
    scene = sv.to_3D_viewer(component)
    assert isinstance(scene, sv.ViewerData) and scene.id == "/Layers"
    # The stack's derived level (WG not SLAB) is drawn onto its own layer.
    assert [g.id for g in scene.parts] == ["/Layers/WG (1, 0)", "/Layers/SHALLOW (3, 0)"]
    cells = sv.to_3D_viewer(component, CELL, None, None, 2, None, ["m*"], as_dict=True)
    assert cells["id"] == "/Cells" and cells["parts"][0]["parts"][0]["shape"]["height"] == 0.44
    with pytest.raises(TypeError):
        sv.to_3D_viewer(component, CELL, None, None, 1.0, 0.01, None, True)


def test_to_3d_viewer_reads_gds_paths_as_text_only(temp_dir, generic_pdk, tmp_path):
    path = tmp_path / "part.gds"
    orbisk.components.straight(length=3.0).write_gds(path)
    assert sv.to_3D_viewer(str(path), CELL).parts[0].name.startswith("straight")
    with pytest.raises(AttributeError):
        sv.to_3D_viewer(path)  # a path object is handed on as a component
    with pytest.raises(FileNotFoundError):
        sv.to_3D_viewer(str(tmp_path / "missing.gds"))


def test_to_3d_viewer_without_views_or_stack(temp_dir, generic_pdk):
    Pdk(name="bare").activate()
    component = orbisk.components.straight()
    with pytest.raises(ValueError) as info:
        sv.to_3D_viewer(component)
    assert str(info.value) == ("PDK has no LayerViews configured (got NoneType). 3D viewer requires a PDK with "
                               "layer views.")
    with pytest.raises(ValueError) as info:
        sv.to_3D_viewer(component, layer_views=generic_pdk.layer_views)
    assert str(info.value) == ("PDK has no LayerStack configured (got NoneType). 3D viewer requires a PDK with "
                               "a layer stack.")


def test_to_3d_viewer_removes_its_file_whatever_happens(temp_dir, generic_pdk, monkeypatch):
    component = orbisk.components.straight()
    with pytest.raises(ValueError, match="^Only Output.CELL and Output.LAYER are allowed$"):
        sv.to_3D_viewer(component, "cell")

    def write_then_fail(self, path, *args, **kwargs):
        pathlib.Path(path).write_bytes(b"partial")
        raise OSError("disk full")

    with monkeypatch.context() as patch:
        patch.setattr(type(component), "write_gds", write_then_fail)
        with pytest.raises(OSError, match="disk full"):
            sv.to_3D_viewer(component)

    real_read = kdb.Layout.read

    def read_then_vanish(layout, path, *args):
        result = real_read(layout, path, *args)
        os.remove(path)
        return result

    monkeypatch.setattr(kdb.Layout, "read", read_then_vanish)
    assert sv.to_3D_viewer(component).id == "/Layers"


# ---- message ------------------------------------------------------------------------------------

@pytest.fixture
def fresh_pdk():
    vtl_pdk.clear_caches()
    yield
    vtl_pdk.clear_caches()


def test_solidview_sends_the_scene(ide_server, fresh_pdk, temp_dir):
    c = orbisk.components.straight()
    assert sv.solidview(c, CELL, 2) is None
    (text,) = ide_server.wait_for(1)
    message = json.loads(text)
    assert list(message) == ["kind", "content"] and message["kind"] == "solidview"
    content = message["content"]
    assert content.startswith('{"type":"data","data":{"name":"Cells","id":"/Cells",')
    assert content.endswith('"up":"Z","zoom_speed":1,"normal_len":0}}')
    payload = json.loads(content)
    assert list(payload) == ["type", "data", "config"]
    config = payload["config"]
    assert len(config) == 41 and list(config)[:3] == ["_splash", "ambient_intensity", "angular_tolerance"]
    assert '"ambient_intensity":1,"angular_tolerance":0.2,' in content
    assert config["modifier_keys"] == {"shift": "shiftKey", "ctrl": "ctrlKey", "meta": "metaKey", "alt": "altKey"}
    assert config["grid"] == [False, False, False] and config["default_opacity"] == 0.5

    records = []

    def collect(value):
        if isinstance(value, dict):
            if "codec" in value:
                records.append(value)
            else:
                for v in value.values():
                    collect(v)
        elif isinstance(value, list):
            for v in value:
                collect(v)

    collect(payload["data"])
    assert records and all(list(r) == ["shape", "dtype", "buffer", "codec"] and r["dtype"] == "float32"
                           and decode(r).size == r["shape"][0] for r in records)
    leaf = payload["data"]["parts"][0]["parts"][0]
    assert leaf["shape"]["height"] == 0.44 and leaf["loc"] == [[0, 0, 0.0], [0, 0, 0, 1]]


def test_a_view_of_several_megabytes_arrives_whole(ide_server, fresh_pdk, temp_dir):
    c = orbisk.Component("many_boxes")
    wg = c.kernel_layout.layer(*WG)
    for k in range(10000):
        # Sizes differ so that no two boxes share one mesh.
        x, y = k % 100 * 3000, k // 100 * 3000
        c.shapes(wg).insert(box(x, y, x + 1000 + k % 997, y + 1000 + k % 991))
    sv.solidview(c, CELL)
    (sent,) = native.sent_texts()
    assert len(sent) > 2 * 2**20
    assert ide_server.wait_for(1) == [sent]


def test_solidview_of_an_empty_cell_still_sends(host_project, fresh_pdk, temp_dir):
    assert sv.solidview(orbisk.Component("nothing_here"), LAYERS) is None
    (text,) = native.sent_texts()
    data = json.loads(json.loads(text)["content"])["data"]
    assert "parts" not in data and "instances" not in data


def test_solidview_refusals_send_nothing(host_project, fresh_pdk, temp_dir, monkeypatch):
    c = orbisk.components.straight()
    with pytest.raises(ValueError, match="^Only Output.CELL and Output.LAYER are allowed$"):
        sv.solidview(c, None)
    with pytest.raises(TypeError, match="incorrect type"):
        sv.solidview(c, CELL, exclude_layers="wg")
    bare = Pdk(name="bare", layer_views=get_generic_pdk().layer_views)
    monkeypatch.setattr(sv, "vtl_pdk", types.SimpleNamespace(get_pdk=lambda: bare))
    with pytest.raises(AssertionError):
        sv.solidview(c, CELL)
    assert native.sent_texts() == []


def test_solidview_checks_are_assertions(tmp_path):
    code = """
import types, orbisk
import vantrel.core.solidview as sv
from orbisk.generic_tech import get_generic_pdk
from orbisk.pdk import Pdk
bare = Pdk(name="bare", layer_views=get_generic_pdk().layer_views)
bare.activate()
sv.vtl_pdk = types.SimpleNamespace(get_pdk=lambda: bare)
try:
    sv.solidview(orbisk.components.straight(), sv.Output.CELL)
except ValueError as error:
    print(error)
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), TMPDIR=str(tmp_path))
    done = subprocess.run([sys.executable, "-O", "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert done.stdout.startswith("PDK has no LayerStack configured (got NoneType)."), done.stderr
