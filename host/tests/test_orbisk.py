"""The layout library stand-in: decorator, PDKs, technology files, schematics and GDS exchange."""

import copy
import hashlib
import importlib
import inspect
import json
import textwrap

import klayout.db as kdb
import pallumet
import pytest
import yaml

import orbisk
from host_testing.fixtures import run_snippet
from orbisk import pdk as pdk_module
from orbisk._cell import cell, cell_with_module_name
from orbisk.component import Component
from orbisk.generic_tech import LAYER
from orbisk.technology import Color, LayerView, LayerViews


@pytest.fixture
def layout(clean_default_layout):
    """The default layout, emptied of cells before and after the test."""
    return clean_default_layout


def name_suffix(items):
    """The name suffix a cell gets for these keyword arguments."""
    return hashlib.md5(repr(sorted(items)).encode()).hexdigest()[:8]


@pytest.fixture
def no_pdk(monkeypatch):
    monkeypatch.setattr(pdk_module, "_active", None)


@pytest.fixture
def generic(no_pdk):
    pdk = orbisk.generic_tech.get_generic_pdk.__wrapped__()
    pdk.activate()
    return pdk


def test_package_load_imports_neither_kernel_nor_klayout():
    result = run_snippet(
        textwrap.dedent(
            """
            import json, sys
            import orbisk, orbisk.config
            loaded = sorted(m for m in sys.modules if m.split(".")[0] in ("pallumet", "klayout", "pydantic", "yaml"))
            conf = orbisk.config.CONF
            print(json.dumps([loaded, orbisk.__version__, conf.on_collision, conf.on_placer_error]))
            """
        )
    )
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == [[], "10.0.0", "error", "error"]


def test_lazy_top_level_names(layout):
    assert orbisk.cell is cell
    assert orbisk.Component is Component
    assert orbisk.pmx is pallumet
    assert orbisk.typings is importlib.import_module("orbisk.typings")
    assert isinstance(orbisk.default_layout, pallumet.KernelLayout)
    assert orbisk.default_layout.name == "DEFAULT"
    assert orbisk.default_layout.layout.dbu == pytest.approx(0.001)
    with pytest.raises(AttributeError):
        orbisk.no_such_name


# --- the cell decorator ---------------------------------------------------------------------------


def test_cell_registers_factory_and_keeps_function_identity(layout):
    def ring(radius: float = 5.0, gap: float = 0.2) -> Component:
        """A ring."""
        return Component()

    ring.__module__ = "demo_lib.rings"
    wrapped = cell(lvs_equivalent_ports=[["o1", "o2"]])(ring)
    bare = cell(ring)

    assert wrapped.__wrapped__ is ring and bare.__wrapped__ is ring
    assert (bare.__name__, bare.__module__, bare.__doc__) == ("ring", "demo_lib.rings", "A ring.")
    assert list(inspect.signature(bare).parameters) == ["radius", "gap"]
    factory = layout.factories["ring"]
    assert isinstance(factory, pallumet.Factory)
    # re-decorating replaces the entry, as re-executing a module does
    assert factory.func is bare and factory.lvs_equivalent_ports is None


def test_cell_names_caches_and_locks_results(layout):
    @cell
    def block(width: float = 1.0, layer: int = 1) -> Component:
        c = Component()
        c.shapes(c.kernel_layout.layer(layer, 0)).insert(kdb.DBox(0, 0, width, width))
        return c

    plain = block()
    wide = block(width=2.0)
    assert plain.name == "block"
    assert wide.name == "block_" + name_suffix([("width", 2.0)])
    assert block(2.0) is wide, "positional arguments are bound to their names"
    assert block() is plain
    assert (wide.factory_name, wide.settings) == ("block", {"width": 2.0})
    assert wide.kernel_layout.layout.cell(wide.cell_index()).locked

    layout.tkcells.pop(wide.cell_index())
    rebuilt = block(width=2.0)
    assert rebuilt is not wide and rebuilt.name == wide.name


def test_cell_with_module_name_prefixes_cell_name_only(layout):
    def taper(length: float = 3.0) -> Component:
        return Component()

    taper.__module__ = "demo_lib.parts.tapers"
    factory = cell_with_module_name(taper)
    assert factory().name == "tapers_taper"
    assert factory(length=1.0).name == "tapers_taper_" + name_suffix([("length", 1.0)])
    assert factory().factory_name == "taper"
    assert "taper" in layout.factories


def test_cell_accepts_a_function_like_callable(layout):
    class NativeCallable:
        """Stands for a compiled factory: writable metadata, no Python function underneath."""

        def __call__(self, **kwargs):
            return Component()

    native = NativeCallable()
    native.__name__ = "schematic_cell"
    native.__qualname__ = "schematic_cell"
    native.__module__ = "demo_proj.pics"
    native.__doc__ = "From a schematic."
    wrapped = cell(native)
    assert (wrapped.__name__, wrapped.__module__, wrapped.__doc__) == (
        "schematic_cell",
        "demo_proj.pics",
        "From a schematic.",
    )
    assert wrapped(n=2).name == "schematic_cell_" + name_suffix([("n", 2)])
    assert layout.factories["schematic_cell"].func is wrapped


def test_cell_failures(layout):
    @cell
    def not_a_component():
        return "text"

    @cell
    def broken():
        Component()
        raise RuntimeError("boom")

    with pytest.raises(TypeError, match="must return a Component"):
        not_a_component()
    with pytest.raises(RuntimeError, match="boom"):
        broken()
    left = [c.name for c in layout.layout.each_cell()]
    assert any(name.startswith("Unnamed_") for name in left)


def test_components_have_ports_on_wg(layout):
    expected = {
        orbisk.components.straight: ["o1", "o2"],
        orbisk.components.bend: ["o1", "o2"],
        orbisk.components.splitter: ["o1", "o2", "o3"],
    }
    wg = layout.layer(1, 0)
    for factory, ports in expected.items():
        c = factory()
        assert [p.name for p in c.ports] == ports
        assert {p.layer for p in c.ports} == {wg}
        assert not c.bbox_per_layer(wg).empty()
        assert factory.__module__.startswith("orbisk.components.")


# --- PDKs ---------------------------------------------------------------------------------------


def test_active_pdk_and_get_component(layout, no_pdk):
    with pytest.raises(RuntimeError, match="No active PDK."):
        orbisk.get_active_pdk()
    assert pdk_module.get_layer_views() is None and pdk_module.get_layer_stack() is None

    first = orbisk.Pdk(name="first", cells={"straight": orbisk.components.straight})
    second = orbisk.Pdk(name="second")
    first.activate()
    second.activate()
    assert orbisk.get_active_pdk() is second
    first.activate()

    built = orbisk.get_component("straight", length=4.0)
    assert built.settings == {"length": 4.0}
    assert first.get_component(built) is built
    assert first.get_component(orbisk.components.bend).name == "bend"
    with pytest.raises(ValueError, match="'taper' is not a cell of PDK 'first'"):
        first.get_component("taper")


def test_pdk_model_rules(no_pdk):
    with pytest.raises(ValueError):
        orbisk.Pdk(name="x", unknown_field=1)
    pdk = orbisk.Pdk(name="live", layer_views="views.lyp")
    assert "name" in pdk.__dict__
    assert copy.copy(pdk).layer_views == "views.lyp"

    class Frozen(orbisk.Pdk):
        def __setattr__(self, name, value):
            raise AttributeError("Frozen PDK cannot be modified.")

        def __delattr__(self, name):
            raise AttributeError("Frozen PDK cannot be modified.")

    frozen = copy.copy(pdk)
    frozen.__class__ = Frozen
    with pytest.raises(AttributeError, match="Frozen"):
        frozen.name = "other"
    frozen.activate()
    assert orbisk.get_active_pdk().name == "live"


def test_generic_pdks_are_memoised_and_rebuildable():
    from orbisk import generic_tech, genpdk

    assert generic_tech.get_generic_pdk() is generic_tech.get_generic_pdk()
    fresh = generic_tech.get_generic_pdk.__wrapped__()
    assert fresh is not generic_tech.get_generic_pdk()
    assert (fresh.name, genpdk.get_generic_pdk().name) == ("generic", "genpdk")
    assert set(fresh.cells) == {"straight", "bend", "splitter", "straight_wide"}
    assert fresh.connectivity == [("M1", "VIA1", "M2")]
    assert fresh.models["splitter"]()[("o1", "o3")] == pytest.approx(2**-0.5)
    assert fresh.layer_views.get_from_tuple((66, 0)).fill_color is None
    importlib.reload(genpdk)
    assert genpdk.get_generic_pdk().name == "genpdk"


@pytest.mark.parametrize(
    ("spec", "pair"),
    [
        ("M1", (41, 0)),
        (LAYER.VIA1, (44, 0)),
        ((45, 0), (45, 0)),
        ([7, 3], (7, 3)),
    ],
)
def test_get_layer_specs(generic, spec, pair):
    index = orbisk.get_layer(spec)
    info = orbisk.default_layout.layout.get_info(index)
    assert (info.layer, info.datatype) == pair
    assert orbisk.get_layer(index) == index


def test_get_layer_with_entry_list_and_errors(no_pdk):
    class Entry:
        def __init__(self, name, layer, datatype):
            self.name, self.layer, self.datatype = name, layer, datatype

    with pytest.raises(ValueError, match="Layer 'M1' not found in the active PDK"):
        orbisk.get_layer("M1")
    orbisk.Pdk(name="bare").activate()
    with pytest.raises(ValueError, match="not found"):
        orbisk.get_layer("M1")
    orbisk.Pdk(name="listed", layers=[Entry("HEATER", 47, 0), Entry("HEATER", 48, 0)]).activate()
    info = orbisk.default_layout.layout.get_info(orbisk.get_layer("HEATER"))
    assert (info.layer, info.datatype) == (47, 0)
    with pytest.raises(ValueError, match="not found"):
        orbisk.get_layer("WG")
    with pytest.raises(ValueError):
        orbisk.get_layer(10_000)
    for bad in (1.5, None, (1, 2, 3)):
        with pytest.raises(TypeError):
            orbisk.get_layer(bad)


# --- technology -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("value", "text"),
    [("#F0a", "#ff00aa"), ("#12AbEf", "#12abef"), ((255, 0, 16), "#ff0010")],
)
def test_color_forms(value, text):
    assert Color(value).as_hex() == text


@pytest.mark.parametrize("bad", ["red", "#12345", (1, 2), (0, 0, 256)])
def test_color_rejects(bad):
    with pytest.raises(ValueError):
        Color(bad)


def test_layer_views_lookup_and_lyp_loads_in_klayout(tmp_path):
    import klayout.lay as lay

    views = LayerViews(
        layer_views={
            "WG": LayerView(name="WG", layer=LAYER.WG, fill_color="#ff0000"),
            "M1 & pads": LayerView(name="M1 & pads", layer=(41, 0), fill_color=(0, 0, 255), visible=False),
            "TEXT": LayerView(name="TEXT", layer=(66, 0)),
        }
    )
    assert views.get_from_tuple((41, 0)).name == "M1 & pads"
    with pytest.raises(ValueError):
        views.get_from_tuple((9, 9))

    target = tmp_path / "views.lyp"
    target.write_text("stale")
    assert views.to_lyp(str(target)) == target

    view = lay.LayoutView()
    view.load_layer_props(str(target))
    loaded = []
    it = view.begin_layers()
    while not it.at_end():
        node = it.current()
        loaded.append((node.name, node.source, node.fill_color & 0xFFFFFF, node.visible))
        it.next()
    assert loaded[:2] == [("WG", "1/0@1", 0xFF0000, True), ("M1 & pads", "41/0@1", 0x0000FF, False)]
    assert [entry[:2] for entry in loaded[2:]] == [("TEXT", "66/0@1")]


def test_write_tech_gives_connectivity_stack(tmp_path):
    tech_file = orbisk.generic_tech.get_generic_pdk().klayout_technology.write_tech(tmp_path / "tech")
    assert tech_file == tmp_path / "tech" / "tech.lyt"
    tech = kdb.Technology()
    tech.load(str(tech_file))
    assert tech.dbu == pytest.approx(0.001)
    (stack,) = list(tech.component("connectivity").each())
    conn = [(c.layer_a(), c.via_layer(), c.layer_b()) for c in stack.each_connection()]
    assert conn == [("M1", "VIA1", "M2")]
    assert {s.symbol(): s.expression() for s in stack.each_symbol()} == {
        "M1": "41/0",
        "VIA1": "44/0",
        "M2": "45/0",
    }


def test_derived_layers_drawn_on_scratch_copy(layout):
    pdk = orbisk.generic_tech.get_generic_pdk.__wrapped__()
    c = Component("base")
    c.shapes(layout.layer(1, 0)).insert(kdb.DBox(0, 0, 10, 1))
    c.shapes(layout.layer(2, 0)).insert(kdb.DBox(0, 0, 4, 1))
    c.create_port("o1", (0, 0.5), 180, layer=(1, 0))
    cells_before = layout.layout.cells()

    derived = pdk.layer_stack.get_component_with_derived_layers(c)

    assert layout.layout.cells() == cells_before
    assert derived.kernel_layout is not layout
    assert [p.name for p in derived.ports] == ["o1"]
    shallow = kdb.Region(derived.begin_shapes_rec(derived.kernel_layout.layer(3, 0)))
    assert shallow.area() == 6_000 * 1_000
    assert c.bbox_per_layer(layout.layer(3, 0)).empty()


# --- schematics -----------------------------------------------------------------------------


SCHEMATIC = """
instances:
  s1: straight
  s2:
    component: straight
    settings: {length: 5.0}
placements:
  s2: {x: 10.0, y: 0.0}
ports:
  in: s1,o1
  out: s2,o2
nets:
  - {p1: "s1,o2", p2: "s2,o1"}
"""


def test_from_yaml_builds_component(tmp_path, layout, generic):
    path = tmp_path / "chain.pic.yml"
    path.write_text(SCHEMATIC)
    c = orbisk.read.from_yaml(path)
    assert c.name.startswith("Unnamed_")
    assert {inst.name: inst.cell.name for inst in c.insts} == {
        "s1": "straight",
        "s2": "straight_" + name_suffix([("length", 5.0)]),
    }
    out = c.ports["out"]
    assert (out.dcplx_trans.disp.x, out.dcplx_trans.disp.y) == pytest.approx((15.0, 0.0))
    assert [p.name for p in c.ports] == ["in", "out"]


def test_from_yaml_attaches_schematic(tmp_path, layout, generic):
    netlist = pytest.importorskip("pallumet.netlist")
    path = tmp_path / "chain.pic.yml"
    path.write_text(SCHEMATIC + "connections:\n  s1,o1: s2,o2\n")
    schematic = orbisk.read.from_yaml(path).schematic
    assert isinstance(schematic, netlist.DSchema)
    nets = {frozenset(map(str, net)) for net in schematic.netlist().nets}
    assert {frozenset({"s1,o2", "s2,o1"}), frozenset({"s1,o1", "s2,o2"})} <= nets


@pytest.mark.parametrize(
    ("text", "error"),
    [
        ("!!python/object/apply:os.system ['true']\n", yaml.constructor.ConstructorError),
        ("instances: !custom {a: b}\n", yaml.constructor.ConstructorError),
        ("- just\n- a list\n", ValueError),
    ],
)
def test_from_yaml_refuses(tmp_path, generic, text, error):
    path = tmp_path / "bad.pic.yml"
    path.write_text(text)
    with pytest.raises(error):
        orbisk.read.from_yaml(path)


# --- layout files ----------------------------------------------------------------------------


def test_import_gds_and_get_layer_share_the_default_layout(tmp_path, layout, generic):
    source = Component("marker")
    source.shapes(orbisk.get_layer("M2")).insert(kdb.DBox(0, 0, 2, 2))
    source.create_port("e1", (1, 1), 90, layer=LAYER.M2, port_type="electrical")
    gds = source.write_gds(tmp_path / "marker.gds")

    imported = orbisk.import_gds(gds)

    assert isinstance(imported, Component)
    assert imported.kernel_layout is orbisk.default_layout
    assert imported.name == "marker$1" and source.name == "marker"
    m2 = orbisk.get_layer((45, 0))
    assert imported.dbbox_per_layer(m2) == kdb.DBox(0, 0, 2, 2)
    assert [(p.name, p.layer, p.port_type) for p in imported.ports] == [("e1", m2, "electrical")]
    assert isinstance(layout[imported.cell_index()], Component)


def test_import_gds_picks_cells(tmp_path, layout):
    kl = pallumet.KernelLayout("file")
    for name in ("top_b", "top_a"):
        kl.create_cell(name)
    child = kl.create_cell("leaf")
    kl["top_a"].create_inst(child)
    path = tmp_path / "two_tops.oas"
    kl.write(path)

    picked = orbisk.import_gds(path)
    assert picked.name in {"top_a", "top_b"} and picked.is_top()
    assert orbisk.import_gds(path, cellname="leaf").name == "leaf$1"
    with pytest.raises(ValueError):
        orbisk.import_gds(path, cellname="absent")
    with pytest.raises(FileNotFoundError):
        orbisk.import_gds(tmp_path / "missing.gds")


def test_write_gds_is_gds_whatever_the_extension(tmp_path, layout):
    built = orbisk.components.straight(length=3.0)
    with_meta = built.write_gds(str(tmp_path / "a.oas"))
    without = built.write_gds(tmp_path / "b.gds", with_metadata=False)
    for path in (with_meta, without):
        assert path.read_bytes()[:4] == b"\x00\x06\x00\x02"  # GDS HEADER record
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.oas", "b.gds"]

    assert [p.name for p in orbisk.import_gds(with_meta).ports] == ["o1", "o2"]
    bare = orbisk.import_gds(without)
    assert len(bare.ports) == 0 and not bare.has_factory_name()
    with pytest.raises(OSError):
        built.write_gds(tmp_path / "no_dir" / "c.gds")
