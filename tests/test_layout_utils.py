"""Layout utilities: netlist extraction, cell freezing and bounding-box abstracts."""

import hashlib
import inspect
import logging
import os
import tempfile
import textwrap
import types
from pathlib import Path

import klayout.db as kdb
import pytest

import orbisk
import vantrel.core.bbox as bbox_module
import vantrel.core.freeze as freeze_module
import vantrel.core.netextract as netextract_module
from host_testing.fixtures import run_snippet
from vantrel.core.bbox import bbox
from vantrel.core.freeze import freeze, freeze_recursive
from vantrel.core.netextract import get_l2n, netextract

M1, VIA1, M2, TEXT = (41, 0), (44, 0), (45, 0), (66, 0)


def write_layout(path, shapes, texts=(), child=None):
    """A GDS file with a top cell "TOP" holding boxes {(layer, datatype): [(x1, y1, x2, y2) in µm]}."""
    layout = kdb.Layout()
    layout.dbu = 0.001
    top = layout.create_cell("TOP")
    for pair, boxes in shapes.items():
        for box in boxes:
            top.shapes(layout.layer(*pair)).insert(kdb.DBox(*box))
    for pair, text, x, y in texts:
        top.shapes(layout.layer(*pair)).insert(kdb.DText(text, x, y))
    if child is not None:
        sub = layout.create_cell("SUB")
        for pair, boxes in child.items():
            for box in boxes:
                sub.shapes(layout.layer(*pair)).insert(kdb.DBox(*box))
        top.insert(kdb.DCellInstArray(sub.cell_index(), kdb.DTrans(kdb.DVector(100, 100))))
    layout.write(str(path))
    return path


@pytest.fixture
def generic_pdk():
    pdk = orbisk.generic_tech.get_generic_pdk.__wrapped__()
    pdk.activate()
    return pdk


@pytest.fixture
def two_pairs(tmp_path):
    """Two overlapping M1/M2 pairs, one joined by a VIA1 shape, labels on M1, and a layer no PDK knows."""
    return write_layout(tmp_path / "pairs.gds", {
        M1: [(0, 0, 5, 1), (10, 0, 15, 1)],
        M2: [(0, 0, 5, 1), (10, 0, 15, 1)],
        VIA1: [(0.1, 0.1, 0.9, 0.9)],
        (77, 0): [(20, 0, 21, 1)],
    }, texts=[(M1, "a", 1, 0.5)])


def tech_dir(path):
    key = hashlib.md5(os.fsencode(Path(path).resolve())).hexdigest()[:8]
    return Path(tempfile.gettempdir()).resolve() / key / "klayout"


def net_count(netlist):
    return sum(1 for circuit in netlist.each_circuit() for _ in circuit.each_net())


# ---- module frames ----------------------------------------------------------------------------

def test_module_frames_and_load_footprint():
    assert netextract_module.__doc__ == "Get netlist from GDS using KLayout."
    assert freeze_module.__doc__ == "Freeze a python cell as schematic netlist."
    assert bbox_module.__doc__ == "Generate cell bbox."
    assert netextract_module.__all__ == [] and bbox_module.__all__ == ["bbox"]
    assert not hasattr(freeze_module, "__all__")
    assert str(inspect.signature(get_l2n)) == "(gdspath, klayout_tech_path=None, *, include_labels=True)"
    assert str(inspect.signature(netextract)) == "(gdspath, **kwargs)"
    assert str(inspect.signature(freeze)) == "(cell_name, **kwargs)"
    assert str(inspect.signature(bbox)) == (
        "(path, outpath='', layers_to_keep=(), bbox_layer=(99, 0), *, ignore_ports=False)")
    assert bbox.__doc__.startswith("Generate cell bbox.\n\nArgs:\n")
    with pytest.raises(TypeError, match=r"^bbox\(\) takes at least 1 positional argument \(0 given\)$"):
        bbox()
    assert freeze.__doc__.startswith("Freeze a python cell as schematic netlist.\n")
    assert freeze_recursive.__doc__.startswith("Freeze a python cell as a recursive (hierarchical) netlist.")
    assert get_l2n.__doc__.startswith("Get the layout to netlist object from a given GDS and klayout technology file.")
    assert netextract.__doc__.startswith("Returns the SPICE netlist from a given GDS and klayout technology file.")
    code = (
        "import sys\n"
        "import vantrel.core.netextract as a, vantrel.core.freeze as b, vantrel.core.bbox as c\n"
        "from vantrel.core.lazy import LazyModule, LazyCallable\n"
        "print(sorted(m for m in ('pallumet', 'klayout', 'klayout.db', 'orbisk', 'sax') if m in sys.modules))\n"
        "print(all(isinstance(h, LazyModule) for h in (a.pmx, a.kdb, a.obx, a.obxt, b.sax, c.obx, c.pmx)))\n"
        "print(isinstance(b.get_pdk, LazyCallable), isinstance(b.log, LazyCallable))\n"
    )
    done = run_snippet(code)
    assert done.stdout.splitlines() == ["[]", "True", "True True"], done.stderr


# ---- netlist extraction -----------------------------------------------------------------------

def test_netextract_two_pairs(two_pairs, generic_pdk, monkeypatch):
    netlist = netextract(two_pairs, include_labels=False)
    assert net_count(netlist) == 3
    import pallumet
    monkeypatch.setattr(pallumet.config, "n_threads", 3)
    l2n = get_l2n(str(two_pairs))
    assert l2n.threads == 3
    names = l2n.layer_names()
    assert {"M1", "M1_LABELS", "VIA1_LABELS", "M2", "M2_LABELS"} <= set(names)
    assert not any(name.startswith("77") for name in names)
    assert not any(name.endswith("_LABELS") for name in get_l2n(two_pairs, include_labels=False).layer_names())


def test_netextract_netlist_outlives_the_extractor(two_pairs, generic_pdk):
    netlist = netextract(gdspath=str(two_pairs), include_labels=False)
    import gc
    gc.collect()
    assert [c.name for c in netlist.each_circuit()] == ["TOP"] and net_count(netlist) == 3


def test_netextract_passes_keywords_to_get_l2n(two_pairs, generic_pdk):
    with pytest.raises(TypeError, match=r"^get_l2n\(\) got an unexpected keyword argument 'foo'$"):
        netextract(two_pairs, foo=1)
    with pytest.raises(TypeError):
        netextract()


def test_one_technology_file_per_gds_file(two_pairs, generic_pdk, monkeypatch, tmp_path):
    directory = tech_dir(two_pairs)
    link = tmp_path / "link.gds"
    link.symlink_to(two_pairs)
    monkeypatch.chdir(two_pairs.parent)
    written = []
    for spelling in ("pairs.gds", str(two_pairs), link):
        (directory / "tech.lyt").unlink(missing_ok=True)
        get_l2n(spelling, "", include_labels=False)
        written.append((directory / "tech.lyt").is_file())
    assert written == [True, True, True]
    assert os.stat(directory).st_mode & 0o777 == 0o700 and os.stat(directory.parent).st_mode & 0o777 == 0o700


def test_gds_name_that_is_not_utf8_reaches_the_layout_reader(two_pairs, generic_pdk):
    # The OS hands such a name to Python with lone surrogates; KLayout's reader is what refuses it.
    odd = two_pairs.with_name(os.fsdecode(b"caf\xe9.gds"))
    os.link(two_pairs, odd)
    with pytest.raises(RuntimeError, match=r"Layout\.read"):
        netextract(odd)
    assert (tech_dir(odd) / "tech.lyt").is_file()


def test_given_technology_is_used_and_nothing_is_written(two_pairs, generic_pdk, tmp_path):
    # A technology that connects nothing: every shape is its own net.
    tech = kdb.Technology()
    tech.component("connectivity").add(kdb.NetTracerConnectivity())
    path = tmp_path / "own.lyt"
    path.write_text(tech.to_xml())
    target = tech_dir(tmp_path / "other.gds")
    other = write_layout(tmp_path / "other.gds", {M1: [(0, 0, 1, 1)], M2: [(0, 0, 1, 1)], VIA1: [(0, 0, 1, 1)]})
    assert net_count(netextract(other, klayout_tech_path=path, include_labels=False)) == 3
    assert not target.exists()


def test_pdk_layer_names(tmp_path, monkeypatch):
    from types import SimpleNamespace as Entry
    from orbisk.technology import KLayoutTechnology

    layers = [Entry(name="METAL1", layer=41, datatype=0), Entry(name="M1", layer=41, datatype=0),
              Entry(name="VIA1", layer=44, datatype=0), Entry(name="M2", layer=45, datatype=0),
              Entry(name="A", layer=5, datatype=0), Entry(name="B", layer=5, datatype=0)]
    pdk = orbisk.Pdk(name="aliases", layers=layers,
                     klayout_technology=KLayoutTechnology(name="aliases", layers=layers,
                                                          connectivity=[("M1", "VIA1", "M2")]))
    pdk.activate()
    path = write_layout(tmp_path / "alias.gds", {M1: [(0, 0, 1, 1)], VIA1: [(0, 0, 1, 1)], M2: [(0, 0, 1, 1)],
                                                 (5, 0): [(3, 0, 4, 1)]})
    names = get_l2n(path, include_labels=False).layer_names()
    assert "M1" in names and "METAL1" not in names
    assert len({"A", "B"} & set(names)) == 1
    assert net_count(netextract(path, include_labels=False)) == 2


def test_pdk_layer_numbers_match_by_value(tmp_path):
    from types import SimpleNamespace as Entry
    from orbisk.technology import KLayoutTechnology

    # 41.0 and 41 are one pair, as equal dict keys are; 5.5 equals no integer and matches no layer.
    layers = [Entry(name="METAL1", layer=41, datatype=0), Entry(name="M1", layer=41.0, datatype=0.0),
              Entry(name="VIA1", layer=44.0, datatype=0), Entry(name="M2", layer=45, datatype=False),
              Entry(name="HALF", layer=5.5, datatype=0)]
    pdk = orbisk.Pdk(name="floats", layers=layers,
                     klayout_technology=KLayoutTechnology(name="floats", layers=layers,
                                                          connectivity=[("M1", "VIA1", "M2")]))
    pdk.activate()
    path = write_layout(tmp_path / "floats.gds", {M1: [(0, 0, 1, 1)], VIA1: [(0, 0, 1, 1)], M2: [(0, 0, 1, 1)],
                                                  (5, 0): [(3, 0, 4, 1)]})
    assert sorted(get_l2n(path, include_labels=False).layer_names()) == ["M1", "M2", "VIA1"]
    assert net_count(netextract(path, include_labels=False)) == 1


def test_connection_rules_with_missing_layers(tmp_path, generic_pdk):
    # The via meets M2 only: no M1 in the file, so the via still joins M2.
    path = write_layout(tmp_path / "via_m2.gds", {VIA1: [(0, 0, 1, 1)], M2: [(0, 0, 5, 1), (10, 0, 11, 1)]})
    assert net_count(netextract(path, include_labels=False)) == 2


def test_label_layers_carry_the_texts_of_layer_index_zero(tmp_path, generic_pdk):
    # Layer index 0 is M1 here: its text names the M2 label net too, as both share one collection.
    path = write_layout(tmp_path / "labels.gds", {M1: [(0, 0, 5, 1)], M2: [(20, 0, 25, 1)]},
                        texts=[(M1, "m1text", 1, 0.5), (M1, "far", 21, 0.5), (M2, "m2text", 22, 0.5)])
    l2n = get_l2n(path)
    label_nets = {l2n.layer_name(l2n.layer_by_name(n)) for n in ("M1_LABELS", "M2_LABELS")}
    assert label_nets == {"M1_LABELS", "M2_LABELS"}
    names = sorted(net.name for c in l2n.netlist().each_circuit() for net in c.each_net())
    assert "far" in names


def test_empty_cells_give_a_netlist_without_nets(tmp_path, generic_pdk):
    layout = kdb.Layout()
    layout.create_cell("EMPTY")
    path = tmp_path / "empty.gds"
    layout.write(str(path))
    assert net_count(netextract(path)) == 0


def test_netextract_errors_propagate(tmp_path, generic_pdk):
    with pytest.raises(FileNotFoundError):
        netextract(tmp_path / "missing.gds")


def test_only_the_first_connectivity_stack_counts(tmp_path, generic_pdk):
    tech = kdb.Technology()
    for via in ("", "VIA1"):
        stack = kdb.NetTracerConnectivity()
        stack.connection("M1", via, "M2")
        for name, expression in (("M1", "41/0"), ("VIA1", "44/0"), ("M2", "45/0")):
            stack.symbol(name, expression)
        tech.component("connectivity").add(stack)
    path = tmp_path / "two_stacks.lyt"
    path.write_text(tech.to_xml())
    gds = write_layout(tmp_path / "stacked.gds", {M1: [(0, 0, 1, 1)], VIA1: [(0, 0, 1, 1)], M2: [(0, 0, 1, 1)]})
    # The first stack's entry has no via: it connects nothing, and the second stack is not read.
    assert net_count(netextract(gds, klayout_tech_path=str(path), include_labels=False)) == 3


@pytest.mark.parametrize("plant", ["link", "file", "foreign"])
def test_unsafe_temporary_directory_is_refused(two_pairs, generic_pdk, tmp_path, plant, monkeypatch):
    root = tmp_path / "tmp"
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    key_dir = root / hashlib.md5(str(two_pairs.resolve()).encode()).hexdigest()[:8]
    if plant == "link":
        (tmp_path / "elsewhere").mkdir()
        key_dir.symlink_to(tmp_path / "elsewhere")
    elif plant == "file":
        key_dir.mkdir(mode=0o700)
        (key_dir / "klayout").write_text("x")
    else:
        if os.getuid() != 0:
            pytest.skip("needs root to give a directory to another user")
        key_dir.mkdir(mode=0o700)
        os.chown(key_dir, 12345, 12345)
    bad = key_dir if plant != "file" else key_dir / "klayout"
    with pytest.raises(PermissionError) as caught:
        get_l2n(two_pairs)
    assert str(caught.value) == f"Unsafe temporary directory: {bad}"
    assert not (tmp_path / "elsewhere" / "klayout").exists()


# ---- freezing ---------------------------------------------------------------------------------

@pytest.fixture
def pair_cell(host_project, clean_default_layout, monkeypatch):
    """The generic PDK with one more cell, "pair": two straights end to end."""
    from orbisk import Component, cell
    from orbisk.components import straight
    import vantrel.core.pdk as pdk_module

    @cell
    def pair(length: float = 5.0):
        c = Component()
        c.create_inst(straight(length=length), name="a")
        c.create_inst(straight(length=length), kdb.DCplxTrans(1, 0, False, length, 0), name="b")
        return c

    pdk_module.clear_caches()
    pdk = pdk_module.get_pdk()
    monkeypatch.setitem(pdk.cells, "pair", pair)
    yield pdk
    pdk_module.clear_caches()


def test_freeze(pair_cell, caplog):
    caplog.set_level(logging.DEBUG, logger="vantrel")
    netlist = freeze("pair", length=4.0)
    assert list(netlist) == ["instances", "connections", "ports", "placements", "routes", "nets"]
    assert netlist["connections"] == {"a,o2": "b,o1"}
    assert netlist["instances"]["a"]["settings"] == {"length": 4.0}
    assert netlist["placements"]["b"]["x"] == 4.0
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings == ["optical dangling_port: ['a,o1', 'b,o2']"]


def test_freeze_warnings_unpack_any_pair(pair_cell, caplog, monkeypatch):
    class Flat(dict):
        def items(self):
            return [["optical", "from a list"], iter(("electrical", "from an iterator"))]
    monkeypatch.setattr(freeze_module, "sax", types.SimpleNamespace(flatten_dict=lambda warnings, sep: Flat()))
    freeze("pair")
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == [
        "optical: from a list", "electrical: from an iterator"]


def test_freeze_returns_the_netlists_own_objects(pair_cell, monkeypatch):
    seen = {}
    original = orbisk.Component.netextract

    def recording(self, **options):
        seen["options"] = options
        seen["netlist"] = original(self, **options)
        return seen["netlist"]
    monkeypatch.setattr(orbisk.Component, "netextract", recording)
    netlist = freeze("pair")
    assert seen["options"] == {"on_multi_connect": "ignore"}
    assert netlist["instances"] is seen["netlist"]["instances"]
    recursive = freeze_recursive("pair")
    assert recursive is seen["netlist"]
    assert seen["options"] == {"recursive": True, "on_multi_connect": "ignore", "on_dangling_port": "ignore"}
    assert list(recursive) == ["pair"]


def test_freeze_refusals(pair_cell, caplog, monkeypatch):
    caplog.set_level(logging.DEBUG, logger="vantrel")
    with pytest.raises(FileNotFoundError, match=r"^Cell nope not found in PDK generic$"):
        freeze("nope")
    with pytest.raises(FileNotFoundError, match=r"^Cell nope not found in PDK generic$"):
        freeze_recursive("nope")
    with pytest.raises(RuntimeError, match=r"^Cell straight has no instances\.$"):
        freeze("straight")
    assert freeze_recursive("straight") == {"straight": freeze_recursive("straight")["straight"]}

    def from_yaml():
        pass
    from_yaml.__module__ = "proj.ring_picyml"
    monkeypatch.setitem(pair_cell.cells, "ring", from_yaml)
    with pytest.raises(RuntimeError, match=r"^Cell ring is alreay a YAML cell\.$"):
        freeze("ring")
    with pytest.raises(RuntimeError, match=r"^Cell ring is already a YAML cell\.$"):
        freeze_recursive("ring")
    assert not [r for r in caplog.records if r.levelno == logging.WARNING]
    with pytest.raises(TypeError, match=r"Argument 'cell_name' has incorrect type \(expected str, got int\)"):
        freeze(3)


def test_freeze_without_options_for_old_layout_library(pair_cell, monkeypatch):
    monkeypatch.setattr(orbisk, "__version__", "9.33.9")
    seen = []
    original = orbisk.Component.netextract
    monkeypatch.setattr(orbisk.Component, "netextract", lambda self, **o: seen.append(o) or original(self, **o))
    freeze("pair")
    freeze_recursive("pair")
    assert seen == [{}, {"recursive": True}]


@pytest.mark.parametrize("text, triple", [
    ("9.34.0", (9, 34, 0)), ("9.34", (9, 34, 0)), ("10", (10, 0, 0)), ("9.34.0+local", (9, 34, 0)),
    ("9.34.0-rc1", (9, 34, 0)), ("9.34.1+build.7", (9, 34, 1)), ("9.34.1.5", (9, 34, 1)),
    ("9.34.0rc1", (0, 0, 0)), ("9..0", (0, 0, 0)), ("9.34.", (0, 0, 0)), ("9a.1", (0, 0, 0)), ("", (0, 0, 0)),
    (None, (0, 0, 0)), (934, (0, 0, 0)),
])
def test_get_orbisk_version(monkeypatch, text, triple):
    if text is None:
        monkeypatch.delattr(orbisk, "__version__")
    else:
        monkeypatch.setattr(orbisk, "__version__", text)
    assert freeze_module._get_orbisk_version() == triple


# ---- bounding-box abstracts -------------------------------------------------------------------

@pytest.fixture
def chip(tmp_path, clean_default_layout, generic_pdk):
    return write_layout(tmp_path / "chip.gds", {M1: [(0, 0, 10, 2)], TEXT: [(0, 0, 1, 1)]},
                        texts=[(TEXT, "pin1", 1, 1), (TEXT, "pin2", 2, 1), (M1, "m1label", 0, 0)],
                        child={M2: [(0, 0, 5, 5)], TEXT: []})


def read(path):
    layout = kdb.Layout()
    layout.read(str(path))
    return layout


def contents(path):
    layout = read(path)
    (top,) = layout.top_cells()
    result = {}
    for index in layout.layer_indexes():
        info = layout.get_info(index)
        shapes = [s.dbox if s.is_box() else s.text_string if s.is_text() else s.to_s() for s in top.shapes(index).each()]
        if shapes:
            result[(info.layer, info.datatype)] = shapes
    return layout.cells(), result


def test_bbox_default_output(chip, monkeypatch):
    monkeypatch.chdir(chip.parent)
    assert bbox("chip.gds", layers_to_keep=[TEXT]) is None
    out = chip.parent / "chip-bbox.gds"
    cells, shapes = contents(out)
    assert cells == 1
    assert shapes == {(99, 0): [kdb.DBox(0, 0, 105, 105)], TEXT: ["pin1", "pin2"]}


@pytest.mark.parametrize("outpath, expected, fmt", [
    ("abs.oas", "abs.oas", "OASIS"),
    ("plain", "plain.gds", "GDS2"),
    ("deep/er/x.gds", "deep/er/x.gds", "GDS2"),
    # The temporary file's name is cut where a byte cut would split a character.
    ("a" + "\u00e9" * 70 + ".gds", "a" + "\u00e9" * 70 + ".gds", "GDS2"),
])
def test_bbox_output_paths(chip, monkeypatch, tmp_path, outpath, expected, fmt):
    elsewhere = tmp_path / "cwd"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    bbox(str(chip), outpath)
    written = elsewhere / expected
    assert contents(written)[0] == 1
    assert written.read_bytes()[:4] == (b"%SEM" if fmt == "OASIS" else b"\x00\x06\x00\x02")


def test_bbox_oasis_input_and_repeated_layers(tmp_path, clean_default_layout, generic_pdk):
    layout = read(write_layout(tmp_path / "in.gds", {M1: [(0, 0, 3, 3)]}, texts=[(TEXT, "t", 1, 1)]))
    layout.write(str(tmp_path / "in.oas"))
    bbox(str(tmp_path / "in.oas"), layers_to_keep=[TEXT], bbox_layer=(1, 5), ignore_ports=True)
    out = tmp_path / "in-bbox.oas"
    assert out.read_bytes()[:4] == b"%SEM"
    _, shapes = contents(out)
    assert shapes == {(1, 5): [kdb.DBox(0, 0, 3, 3)], TEXT: ["t"]}
    # A layer named twice (here by its pair and by its PDK name) has its labels put back twice.
    bbox(str(tmp_path / "in.oas"), str(tmp_path / "twice.gds"), [TEXT, "TEXT"])
    assert contents(tmp_path / "twice.gds")[1][TEXT] == ["t", "t"]


def test_bbox_over_its_input_on_a_short_disk_keeps_a_readable_file(tmp_path):
    labels = [(TEXT, f"pin{i}", i, 0) for i in range(400)]
    chip = write_layout(tmp_path / "chip.gds", {M1: [(0, 0, 500, 5)]}, texts=labels)
    done = run_snippet(textwrap.dedent(f"""
        import pathlib
        import orbisk
        from host_testing.fixtures import limit_file_size
        from vantrel.core.bbox import bbox
        orbisk.generic_tech.get_generic_pdk.__wrapped__().activate()
        chip = pathlib.Path({str(chip)!r})
        earlier = chip.read_bytes()
        probe = chip.parent / "probe.gds"
        bbox(str(chip), str(probe), [{TEXT!r}])
        limit_file_size(probe.stat().st_size - 4)
        probe.unlink()
        try:
            bbox(str(chip), str(chip), [{TEXT!r}])
        except OSError as error:
            print(error)
        print(chip.read_bytes() == earlier, sorted(p.name for p in chip.parent.iterdir()))
        limit_file_size(None)
        bbox(str(chip), str(chip), [{TEXT!r}])
    """))
    assert done.returncode == 0, done.stderr
    message, kept = done.stdout.splitlines()
    assert message.startswith("[Errno 27] File too large: layout file written short (it ends at byte ")
    assert message.endswith(f": {str(chip)!r}") and kept == "True ['chip.gds']"
    assert contents(chip)[1] == {(99, 0): [kdb.DBox(0, 0, 500, 5)], TEXT: [f"pin{i}" for i in range(400)]}


def test_bbox_context_information(tmp_path, clean_default_layout, generic_pdk):
    from orbisk.components import straight

    chip = straight(length=3.0).write_gds(tmp_path / "wg.gds")
    bbox(str(chip), str(tmp_path / "with.gds"))
    bbox(str(chip), str(tmp_path / "without.gds"), ignore_ports=True)
    assert b"$$$CONTEXT_INFO$$$" in (tmp_path / "with.gds").read_bytes()
    assert b"$$$CONTEXT_INFO$$$" not in (tmp_path / "without.gds").read_bytes()


def test_bbox_empty_component(tmp_path, clean_default_layout, generic_pdk):
    layout = kdb.Layout()
    layout.create_cell("NOTHING")
    path = tmp_path / "nothing.gds"
    layout.write(str(path))
    bbox(str(path), layers_to_keep=[TEXT])
    cells, shapes = contents(tmp_path / "nothing-bbox.gds")
    assert cells == 1 and shapes == {}


@pytest.mark.parametrize("call, error, message", [
    (lambda d: bbox("nope"), FileNotFoundError, "Gds with path 'nope.gds' does not exist."),
    (lambda d: bbox("chip.GDS"), FileNotFoundError, "Gds with path 'chip.GDS.gds' does not exist."),
    (lambda d: bbox(Path("chip.gds")), TypeError, "Argument 'path' has incorrect type (expected str, got PosixPath)"),
    (lambda d: bbox("chip.gds", bbox_layer=[99, 0]), TypeError,
     "Argument 'bbox_layer' has incorrect type (expected tuple, got list)"),
    (lambda d: bbox("chip.gds", None), TypeError, "Argument 'outpath' has incorrect type (expected str, got NoneType)"),
])
def test_bbox_refusals(chip, monkeypatch, call, error, message):
    monkeypatch.chdir(chip.parent)
    before = sorted(os.listdir(chip.parent))
    with pytest.raises(error) as caught:
        call(chip.parent)
    assert str(caught.value) == message
    assert sorted(os.listdir(chip.parent)) == before


def test_bbox_unknown_layer_writes_nothing(chip, tmp_path):
    with pytest.raises(ValueError, match="not found in the active PDK"):
        bbox(str(chip), str(tmp_path / "made" / "out.gds"), layers_to_keep=["NO_SUCH_LAYER"])
    assert (tmp_path / "made").is_dir() and not (tmp_path / "made" / "out.gds").exists()
    with pytest.raises(TypeError):
        bbox(str(chip), str(tmp_path / "made2" / "out.gds"), layers_to_keep=5)
    assert (tmp_path / "made2").is_dir()


def test_validate_args(chip, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    result = bbox_module._validate_args("chip.gds", "", "ab")
    assert result == (str(chip), str(tmp_path / "chip-bbox.gds"), ["a", "b"])
