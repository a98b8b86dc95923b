"""LVS drivers: reference and layout netlists, the built-in check, the external engine and the engine choice."""

import inspect
import os
import pathlib

import klayout.db as kdb
import orbisk
import pallumet
import pydantic
import pytest
import yaml
from pallumet.netlist import Net, PortRef

import vantrel.core.lvs as lvs
from vantrel import settings
from vantrel.core.pdk import get_pdk

CATEGORIES = [
    "Unknown Connections or Links",
    "Missing Connections or Links",
    "Missing Instances",
    "Unknown Instances",
]

CHAIN = """\
instances:
  s1: straight
  s2:
    component: straight
    settings: {length: 5.0}
placements:
  s2: {x: 10.0}
ports:
  in: s1,o1
  out: s2,o2
nets:
  - {p1: "s1,o2", p2: "s2,o1"}
"""


@pytest.fixture
def generic(host_project, clean_default_layout):
    """The project's generic PDK, active, on an emptied default layout."""
    get_pdk()
    return host_project


@pytest.fixture
def chain(generic, tmp_path):
    """A cell built from the chain schematic (schematic attached) and the path of that schematic."""
    path = tmp_path / "chain.pic.yml"
    path.write_text(CHAIN)
    return orbisk.read.from_yaml(path), str(path)


def report(rdb):
    names = {c.rdb_id(): c.name() for c in rdb.each_category()}
    return (
        [c.name() for c in rdb.each_category()],
        [c.qname() for c in rdb.each_cell()],
        # texts as they are, geometry by kind (its placement is the comparisons' own test)
        [(names[i.category_id()], tuple(v.string() if v.is_string() else v.to_s().split(":")[0]
                                        for v in i.each_value())) for i in rdb.each_item()],
    )


class Spy:
    """Wraps a module function, recording the keyword `equivalent_ports` it gets."""

    def __init__(self, monkeypatch, name):
        self.real = getattr(lvs, name)
        self.seen = []
        monkeypatch.setattr(lvs, name, self)

    def __call__(self, *args, **kwargs):
        self.seen.append(kwargs.get("equivalent_ports"))
        return self.real(*args, **kwargs)


# ---- signatures and docstrings -----------------------------------------------------------------


def test_signatures_and_docstrings():
    expected = {
        "run_lvs": ("(cell, ref=None, equivalent_ports=None, engine=None)", "Run LVS using the configured engine."),
        "optical_lvs": ("(cell, ref=None, equivalent_ports=None)", "Perform optical lvs on a cell."),
        "load_ref_netlist": ("(ref, cell, equivalent_ports=None)", "Load reference netlist."),
        "extract_lvs_netlist": ("(cell, electrical_layers=None, equivalent_ports=None)", None),
        "_run_ostrand_lvs": ("(cell, ref)", "Run LVS using the ostrand engine."),
        "_pdk_connectivity_to_ostrand": (
            "(cell, connectivity)",
            "Convert PDK connectivity specs to ostrand short_layers and connected_layers.",
        ),
        "_build_recursive_netlist": ("(ref)", "Build a recursive netlist by discovering sub-component schematics."),
    }
    for name, (signature, doc) in expected.items():
        fn = getattr(lvs, name)
        assert (str(inspect.signature(fn)), fn.__doc__) == (signature, doc), name


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda c: lvs.run_lvs(c, ref=pathlib.Path("x.yml")),
         "Argument 'ref' has incorrect type (expected str, got PosixPath)"),
        (lambda c: lvs.run_lvs(c, equivalent_ports=[]),
         "Argument 'equivalent_ports' has incorrect type (expected dict, got list)"),
        (lambda c: lvs.run_lvs(c, engine=1), "Argument 'engine' has incorrect type (expected str, got int)"),
        (lambda c: lvs.optical_lvs(c, ref=b"x"), "Argument 'ref' has incorrect type (expected str, got bytes)"),
        (lambda c: lvs.load_ref_netlist(None, c), "Argument 'ref' has incorrect type (expected str, got NoneType)"),
        (lambda c: lvs.extract_lvs_netlist(c, equivalent_ports=()),
         "Argument 'equivalent_ports' has incorrect type (expected dict, got tuple)"),
        (lambda c: lvs._run_ostrand_lvs(c, None), "Argument 'ref' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_declared_types(call, message):
    with pytest.raises(TypeError) as raised:
        call(None)
    assert str(raised.value) == message


# ---- the built-in check ------------------------------------------------------------------------


def test_matching_cell_gives_frame_without_items(chain):
    cell, path = chain
    for rdb in (lvs.run_lvs(cell, engine="pallumet"), lvs.optical_lvs(cell, ref=path)):
        categories, cells, items = report(rdb)
        assert rdb.name() == f"LVS Diff - {cell.name}"
        assert categories == CATEGORIES and items == []
        (copy,) = cells
        assert copy != cell.name and copy.startswith(cell.name + "$")


def test_differences_are_reported_on_the_copy(chain, tmp_path):
    cell, _ = chain
    loose = orbisk.components.straight(length=2.0)
    cell.create_inst(loose, kdb.DCplxTrans(0, 30))  # unnamed: reported under its default name
    reference = tmp_path / "ref.yml"
    reference.write_text(CHAIN.replace("s2,o1", "s9,o1") + "  - {p1: 's1,o1', p2: 's2,o2'}\n")

    categories, (copy,), items = report(lvs.optical_lvs(cell, ref=str(reference)))

    assert categories == CATEGORIES
    assert sorted(items) == [
        ("Missing Connections or Links", ("Missing net: s1,o1 s2,o2", "polygon", "polygon")),
        ("Missing Connections or Links", (
            "Missing net: s1,o2 s9,o1",
            "ERROR: Could not find all instances or ports for net s1,o2, s9,o1. "
            "Unknown layout instance ports: s9,o1",
        )),
        ("Unknown Connections or Links", ("Unknown net found: s1,o2 s2,o1", "polygon")),
        ("Unknown Instances", ("box", f"Instance '{loose.name}_0_30000' is not present in the reference netlist")),
    ]
    assert copy.startswith(cell.name + "$")
    assert all(not inst.has_name() or inst.name in ("s1", "s2") for inst in cell.insts), "the given cell is untouched"


def test_no_reference_and_no_schematic_fails_before_extraction(generic, monkeypatch):
    extract = Spy(monkeypatch, "extract_lvs_netlist")
    bare = orbisk.Component("bare")
    with pytest.raises(ValueError) as raised:
        lvs.run_lvs(bare, engine="pallumet")
    assert str(raised.value) == (
        "Cell used for LVS cell=bare$1 does not have an attached schematic. Either a reference schematic must be "
        "provided or a schematic must be attached to the cell."
    )
    assert extract.seen == []


def test_equivalent_ports_mapping_reaches_both_netlists(chain, monkeypatch):
    cell, path = chain
    load, extract = Spy(monkeypatch, "load_ref_netlist"), Spy(monkeypatch, "extract_lvs_netlist")
    given = {}
    lvs.optical_lvs(cell, ref=path, equivalent_ports=given)
    assert load.seen[0] is given and extract.seen[0] is given and given == {}


def test_collected_mapping_cell_value_replaces_factory_value(chain, monkeypatch):
    cell, _ = chain
    extract = Spy(monkeypatch, "extract_lvs_netlist")
    monkeypatch.setattr(orbisk.default_layout.factories["straight"], "lvs_equivalent_ports", [["o1", "o2"]])
    named_like_factory = cell.insts["s1"].cell
    other = cell.insts["s2"].cell
    assert (named_like_factory.name, other.has_factory_name()) == ("straight", True)
    named_like_factory.lvs_equivalent_ports = [["o2", "o1"]]
    lvs.optical_lvs(cell)
    mapping = extract.seen[0]
    assert mapping["straight"] == [["o2", "o1"]]  # the cell's own entry replaces the factory's
    assert mapping[other.name] == [["o1", "o2"]]  # no value of its own: its factory's


# ---- reference netlists ------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("text", "error"),
    [
        (None, FileNotFoundError),
        ("instances: [unclosed\n", yaml.YAMLError),
        ("", pydantic.ValidationError),
        ("nets:\n  - {p1: 's1o2', p2: 's2,o1'}\n", ValueError),
        ("nets:\n  - {p1: 's1,o2', p2: 's2,o1'}\n  - {p1: 's1,o1', p2: 's2,o2,x'}\n", ValueError),
        ("nets:\n  - {p1: 's1,o2'}\n", KeyError),
        ("nets:\n", TypeError),
    ],
)
def test_load_ref_netlist_failures(generic, tmp_path, text, error):
    path = tmp_path / "ref.yml"
    if text is not None:
        path.write_text(text)
    with pytest.raises(error):
        lvs.load_ref_netlist(str(path), orbisk.Component("c"), equivalent_ports={})


def test_load_ref_netlist_keeps_blanks_and_applies_mapping(generic, tmp_path, monkeypatch):
    path = tmp_path / "ref.yml"
    path.write_text("instances: {a: straight, b: straight}\nnets:\n  - {p1: 'a, o2', p2: 'b,o1'}\n")
    monkeypatch.chdir(tmp_path)
    plain = lvs.load_ref_netlist("ref.yml", orbisk.Component("c"))
    assert plain.nets == [Net([PortRef(instance="a", port=" o2"), PortRef(instance="b", port="o1")])]

    path.write_text("instances: {a: straight, b: straight}\nnets:\n  - {p1: 'a,o2', p2: 'b,o2'}\n")
    merged = lvs.load_ref_netlist(str(path), orbisk.Component("c"), equivalent_ports={"straight": [["o1", "o2"]]})
    assert merged.nets == [Net([PortRef(instance="a", port="o1"), PortRef(instance="b", port="o1")])]


def test_hierarchy_pass_of_reference_loading(generic, tmp_path, monkeypatch):
    captured = []
    real = pallumet.netlist.Netlist.lvs_equivalent
    monkeypatch.setattr(
        pallumet.netlist.Netlist,
        "lvs_equivalent",
        lambda self, name, /, equivalent_ports=None: captured.append((name, equivalent_ports))
        or real(self, name, equivalent_ports=equivalent_ports),
    )
    straight = orbisk.default_layout.factories["straight"]
    monkeypatch.setattr(straight, "lvs_equivalent_ports", [["o1", "o2"]])
    top = orbisk.Component("top")
    child = orbisk.components.straight(length=3.0)  # no value of its own: the factory's
    plain = orbisk.Component("plain")  # neither: no entry
    top.create_inst(child, name="a")
    top.create_inst(plain, name="b")
    top.lvs_equivalent_ports = [["in", "out"]]
    path = tmp_path / "ref.yml"
    path.write_text("instances: {a: straight}\n")
    lvs.load_ref_netlist(str(path), top)
    assert captured == [("top", {"top": [["in", "out"]], child.name: [["o1", "o2"]]})]


# ---- layout netlists ---------------------------------------------------------------------------


class CellDouble:
    """Records the kernel call; its layout is the default layout."""

    name = "me"

    def __init__(self):
        self.kernel_layout = orbisk.default_layout
        self.calls = []

    def netlist(self, **kwargs):
        self.calls.append(kwargs)
        return {"me": "mine", "child": "theirs"}


@pytest.mark.parametrize(
    ("layers", "pairs"),
    [
        (None, []),
        ([], []),
        ([("M1", "VIA1", "M2"), ("WG",)], [((41, 0), (44, 0), (45, 0)), ((1, 0),)]),
    ],
)
def test_extract_lvs_netlist_converts_layer_sets(generic, layers, pairs):
    cell = CellDouble()
    assert lvs.extract_lvs_netlist(cell, electrical_layers=layers) == "mine"
    (call,) = cell.calls
    infos = call.pop("connectivity")
    assert call == {"equivalent_ports": None, "ignore_unnamed": True}
    assert [tuple((i.layer, i.datatype) for i in t) for t in infos] == pairs
    assert all(isinstance(t, tuple) for t in infos)


def test_extract_lvs_netlist_real_cell(chain):
    cell, _ = chain
    netlist = lvs.extract_lvs_netlist(cell, [("M1",)], {})
    assert {frozenset(map(str, n)) for n in netlist.nets} == {
        frozenset({"in", "s1,o1"}), frozenset({"s1,o2", "s2,o1"}), frozenset({"out", "s2,o2"})
    }
    with pytest.raises(ValueError, match="not found"):
        lvs.extract_lvs_netlist(cell, [("M1", "NOPE")])


# ---- recursive schematic netlist ---------------------------------------------------------------


def schematic(*components):
    return yaml.safe_dump({"instances": {f"i{n}": {"component": c} for n, c in enumerate(components)}})


def test_recursive_netlist_is_breadth_first_and_ends_cycles(generic):
    project = generic
    files = {
        "a.pic.yml": schematic("c", "top", "a"),
        "sub/b.pic.yml": schematic("d", "a"),
        "c.pic.yml": schematic("pdk_cell"),
        "d_frozen.pic.yml": schematic("b"),
        "d.pic.yml": schematic(),
        "e_frozen.pic.yml": "",
        "top.pic.yml": "never read: the reference names top",
    }
    for relative, text in files.items():
        project.write(f"{project.name}/{relative}", text)
    ref = project.write("elsewhere/top_frozen.pic.yml", schematic("a", "b", "", "e") + "name: top\n")

    recursive = lvs._build_recursive_netlist(str(ref))

    assert list(recursive) == ["top", "a", "b", "e", "c", "d"]
    assert recursive["top"]["name"] == "top"
    assert recursive["d"] == {"instances": {}}  # the plain schematic wins over the frozen one
    assert recursive["e"] == {}  # an empty document


def test_recursive_netlist_edge_documents(generic, tmp_path):
    empty = tmp_path / "solo.yml"
    empty.write_text("")
    assert lvs._build_recursive_netlist(str(empty)) == {"solo": {}}
    bare = tmp_path / "bare.pic.yml"
    bare.write_text("instances:\n  s1: straight\n")
    with pytest.raises(AttributeError):
        lvs._build_recursive_netlist(str(bare))
    with pytest.raises(FileNotFoundError):
        lvs._build_recursive_netlist(str(tmp_path / "missing.pic.yml"))


# ---- external engine ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("connectivity", "short", "connected"),
    [
        (None, [], []),
        ([], [], []),
        ([("M1", "VIA1", "M2")], [(41, 0), (44, 0), (45, 0)], [((41, 0), (44, 0)), ((44, 0), (45, 0))]),
        ([("M1", "VIA1"), ("VIA1", "M2")], [(41, 0), (44, 0), (45, 0)], [((41, 0), (44, 0)), ((44, 0), (45, 0))]),
        ([("M1",), ("M1", "M1")], [(41, 0)], [((41, 0), (41, 0))]),
    ],
)
def test_pdk_connectivity_to_ostrand(generic, connectivity, short, connected):
    got_short, got_connected = lvs._pdk_connectivity_to_ostrand(orbisk.Component("c"), connectivity)
    assert sorted(got_short) == short and got_connected == connected
    assert isinstance(got_short, list)


@pytest.fixture
def recursive_ref(generic):
    project = generic
    project.write(f"{project.name}/leaf.pic.yml", schematic())
    return str(project.write("top.pic.yml", schematic("leaf", "straight")))


def test_engine_gets_file_netlist_and_layers(chain, recursive_ref, ostrand_engine, private_tempdir):
    cell, _ = chain
    result = lvs.run_lvs(cell, ref=recursive_ref, equivalent_ports={"x": [["a", "b"]]}, engine="ostrand")
    (call,) = ostrand_engine.calls
    assert result.name() == f"LVS report - {cell.name}"
    gds = pathlib.Path(call.pop("gds_path"))
    assert isinstance(call.pop("netlist"), dict)
    assert sorted(call.pop("short_layers")) == [(41, 0), (44, 0), (45, 0)]
    assert call == {
        "top_cell": cell.name,
        "connected_layers": [((41, 0), (44, 0)), ((44, 0), (45, 0))],
        "existed": True,
        "top_cells": [cell.name],
    }
    assert gds.name == "lvs.gds" and gds.parent.parent == private_tempdir
    assert list(private_tempdir.iterdir()) == [gds.parent] and list(gds.parent.iterdir()) == []


def test_engine_gets_recursive_netlist_and_none_for_empty_layers(chain, recursive_ref, ostrand_engine, private_tempdir,
                                                                 monkeypatch):
    cell, _ = chain
    monkeypatch.setattr(get_pdk(), "connectivity", None)
    ostrand_engine.result = sentinel = object()
    assert lvs._run_ostrand_lvs(cell=cell, ref=recursive_ref) is sentinel
    (call,) = ostrand_engine.calls
    assert list(call["netlist"]) == ["top", "leaf"]
    assert (call["short_layers"], call["connected_layers"]) == (None, None)


@pytest.mark.parametrize("failing", ["write", "engine"])
def test_engine_failures_remove_the_file(chain, recursive_ref, ostrand_engine, private_tempdir, monkeypatch, failing):
    cell, _ = chain
    error = RuntimeError("boom")
    if failing == "write":
        def write(path):
            pathlib.Path(path).write_bytes(b"partial")
            raise error

        monkeypatch.setattr(cell, "write", write)
    else:
        ostrand_engine.error = error
    with pytest.raises(RuntimeError) as raised:
        lvs.run_lvs(cell, ref=recursive_ref, engine="ostrand")
    assert raised.value is error
    (directory,) = private_tempdir.iterdir()
    assert list(directory.iterdir()) == []


def test_a_file_written_short_never_reaches_the_engine(chain, recursive_ref, ostrand_engine, private_tempdir, monkeypatch):
    cell, _ = chain
    write = cell.write

    def short(path):
        write(path)
        os.truncate(path, os.path.getsize(path) // 2)

    monkeypatch.setattr(cell, "write", short)
    with pytest.raises(OSError, match=r"^\[Errno 5\] Layout file written short \(.*\): '.*/lvs\.gds'$"):
        lvs.run_lvs(cell, ref=recursive_ref, engine="ostrand")
    assert ostrand_engine.calls == []
    (directory,) = private_tempdir.iterdir()
    assert list(directory.iterdir()) == []


def test_a_failed_removal_keeps_the_engine_error_as_context(chain, recursive_ref, ostrand_engine, private_tempdir,
                                                             monkeypatch):
    cell, _ = chain
    error = RuntimeError("boom")

    def leave_a_directory(gds_path, netlist, /, **options):
        pathlib.Path(gds_path).unlink()
        pathlib.Path(gds_path).mkdir()
        raise error

    # A directory where the file was: the engine fails, then removing "lvs.gds" fails.
    monkeypatch.setattr(ostrand_engine, "lvs_rdb", leave_a_directory)
    with pytest.raises(IsADirectoryError) as raised:
        lvs.run_lvs(cell, ref=recursive_ref, engine="ostrand")
    assert raised.value.__context__ is error and error.__context__ is None


def test_bad_reference_fails_before_any_directory(chain, ostrand_engine, private_tempdir, tmp_path):
    cell, _ = chain
    with pytest.raises(FileNotFoundError):
        lvs.run_lvs(cell, ref=str(tmp_path / "missing.pic.yml"), engine="ostrand")
    assert list(private_tempdir.iterdir()) == [] and ostrand_engine.calls == []


def test_engine_not_installed(chain):
    cell, _ = chain
    with pytest.raises(ImportError) as raised:
        lvs.run_lvs(cell, ref="/no/such/file.pic.yml", engine="ostrand")
    assert str(raised.value) == (
        "The 'ostrand' LVS engine is selected but the 'ostrand' package is not installed. "
        "Install it with: pip install ostrand"
    )
    assert isinstance(raised.value.__cause__, ModuleNotFoundError)
    with pytest.raises(ValueError, match="^The 'ostrand' engine requires a reference netlist path.$"):
        lvs.run_lvs(cell, engine="ostrand")


# ---- engine choice -----------------------------------------------------------------------------


@pytest.fixture
def engines(monkeypatch):
    """Both engines replaced by recorders; returns the list of (engine, keywords)."""
    seen = []
    monkeypatch.setattr(lvs, "optical_lvs", lambda **kw: seen.append(("optical", kw)) or "optical")
    monkeypatch.setattr(lvs, "_run_ostrand_lvs", lambda **kw: seen.append(("ostrand", kw)) or "ostrand")
    return seen


@pytest.mark.parametrize(
    ("engine", "chosen"),
    [("ostrand", "ostrand"), ("Ostrand", "optical"), (" ostrand", "optical"), ("", "optical"),
     ("pallumet", "optical")],
)
def test_only_the_exact_name_selects_the_engine(host_project, engines, engine, chosen):
    settings.configure(project_dir=host_project.project_dir, get_settings_error=RuntimeError("not read"))
    assert lvs.run_lvs("cell", ref="r.yml", equivalent_ports={"k": []}, engine=engine) == chosen
    expected = {"cell": "cell", "ref": "r.yml"}
    if chosen == "optical":
        expected["equivalent_ports"] = {"k": []}
    assert engines == [(chosen, expected)]


@pytest.mark.parametrize(
    ("configured", "outcome"),
    [
        ({"lvs": {"engine": "ostrand"}}, "ostrand"),
        ({"lvs": {"engine": None}}, "optical"),
        ({"lvs": {"engine": 3}}, TypeError("Expected str, got int")),
        ({"pdk": {"name": "generic"}}, KeyError("lvs")),
    ],
)
def test_engine_from_settings(host_project, engines, configured, outcome):
    settings.configure(project_dir=host_project.project_dir, settings=configured)
    if isinstance(outcome, Exception):
        with pytest.raises(type(outcome)) as raised:
            lvs.run_lvs("cell", ref="r.yml")
        assert str(raised.value) == str(outcome)
    else:
        assert lvs.run_lvs("cell", ref="r.yml") == outcome


def test_settings_engine_without_reference(host_project, engines):
    settings.configure(project_dir=host_project.project_dir, overrides={"lvs": {"engine": "ostrand"}})
    with pytest.raises(ValueError, match="requires a reference netlist path"):
        lvs.run_lvs("cell")
    assert engines == []


def test_reference_files_fuzz(generic, tmp_path):
    """Mangled reference files give a netlist or a plain error of the documented kinds, never anything else."""
    import random

    rng = random.Random(1729)
    alphabet = ",:{}[]-'\"\n #!&*|>?%@`\t\\" + "abcnetsp12o"
    source = CHAIN + "  - {p1: 's1,o1', p2: 's2,o2'}\n"
    path = tmp_path / "fuzz.pic.yml"
    cell = orbisk.Component("fuzz")
    expected = (yaml.YAMLError, pydantic.ValidationError, ValueError, KeyError, TypeError, AttributeError,
                UnicodeDecodeError)
    outcomes = set()
    for _ in range(150):
        text = list(source)
        for _ in range(rng.randint(1, 6)):
            at = rng.randrange(len(text) + 1)
            choice = rng.random()
            if choice < 0.4:
                text.insert(at, rng.choice(alphabet))
            elif choice < 0.8 and at < len(text):
                del text[at]
            elif at < len(text):
                text[at] = rng.choice(alphabet)
        path.write_text("".join(text))
        for call in (lambda: lvs.load_ref_netlist(str(path), cell, equivalent_ports={}),
                     lambda: lvs._build_recursive_netlist(str(path))):
            try:
                call()
                outcomes.add("ok")
            except expected as error:
                outcomes.add(type(error).__name__)
    assert "ok" in outcomes and len(outcomes) > 2
