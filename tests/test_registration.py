"""Cell registration: the project's factories in the live PDK and in the factory database."""

import importlib
import inspect
import logging
import os
import shutil
import sys
from pathlib import Path

import pytest

import vantrel.core.depgraph as dg
import vantrel.core.pdk as pdk
from vantrel import settings
from vantrel.models import FactoryRecord

FIXTURE = Path(__file__).parent / "registration_fixture"
PROJECT_CELLS = ["bad_a", "bad_b", "helper_taper", "mzi", "ring", "wg", "wg_pair"]
BASE_CELLS = ["pad", "straight"]
ALL_CELLS = sorted(PROJECT_CELLS + BASE_CELLS)


def forget(prefixes=("regproj", "regpdk")):
    for name in [n for n in sys.modules if n.split(".")[0] in prefixes]:
        del sys.modules[name]


# A directory name that is not UTF-8, as the OS hands it to Python.
CAFE = os.fsdecode(b"caf\xe9")


@pytest.fixture
def project(host_project, monkeypatch, request):
    """A copy of the fixture project "regproj" on its PDK "regpdk", with every cache emptied; in
    the directory "reg" unless a test names another."""
    root = host_project.project_dir / getattr(request, "param", "reg")
    shutil.copytree(FIXTURE / "regproj", root / "regproj")
    shutil.copy(FIXTURE / "pyproject.toml", root)
    monkeypatch.syspath_prepend(str(FIXTURE / "packages"))
    forget()
    settings.configure(project_dir=root)

    def clear():
        dg.invalidate_graph_cache()
        dg.default_lib_paths.cache_clear()
        pdk.clear_caches()

    clear()
    yield root
    clear()
    forget()


@pytest.fixture
def info_log(caplog):
    caplog.set_level(logging.INFO, logger="vantrel")
    return caplog


def stored(db):
    return {name: (r.status, r.message) for name, r in db.get_all_factories().items()}


def edit(path, old, new):
    path.write_text(path.read_text().replace(old, new))
    dg.invalidate_graph_cache()  # as a host does when sources change


# ---- the pipeline -------------------------------------------------------------------------------

def test_arguments_and_docstring():
    with pytest.raises(TypeError) as error:
        pdk.register_cells([])
    assert str(error.value) == "register_cells() takes exactly 0 positional arguments (1 given)"
    assert pdk.register_cells.__doc__.startswith("Register PDK cells.")
    assert str(inspect.signature(pdk.register_cells)) == "(*, paths=(), reload=True)"


@pytest.mark.parametrize("project", ["reg", CAFE], indirect=True)
def test_whole_project(project, factory_db, caplog):
    import vantrel.core.models as models

    added, removed = pdk.register_cells()
    assert (added, removed) == (ALL_CELLS, [])
    db = stored(factory_db)
    assert list(db) == ALL_CELLS
    assert db["bad_a"] == db["bad_b"] == ("ERROR", "broken on purpose")
    assert {db[n] for n in ALL_CELLS if not n.startswith("bad")} == {("UNKNOWN", "")}
    # The base library's helper lost to the project's definition of the same name.
    helper = factory_db.get_factories_by_name("helper_taper")["helper_taper"]
    assert (helper.source, helper.pdk_type) == ("regproj/rings.py", "pdk")

    cells = pdk.get_pdk().cells
    assert cells["ring"] is sys.modules["regproj.rings"].ring
    assert cells["mzi"].__module__ == "regproj.mzi_picyml"
    with pytest.raises(RuntimeError, match="broken on purpose") as first:
        cells["bad_a"]()
    with pytest.raises(RuntimeError) as second:
        cells["bad_b"](1, x=2)
    assert first.value is second.value
    assert "bend" not in cells  # a base library cell that the PDK does not register
    (graph, reload), = models.calls
    assert reload is True and set(graph) >= set(ALL_CELLS)
    assert [r.getMessage() for r in caplog.records if r.levelname == "WARNING"][-1] == "broken.py: broken on purpose"


def test_registering_again_after_edits(project, factory_db):
    pdk.register_cells()
    factory_db.set_factories_status_by_names("wg", "ring", "wg_pair", status="SUCCESS")
    assert pdk.register_cells() == ([], [])
    assert stored(factory_db)["wg"] == ("SUCCESS", "")

    edit(project / "regproj" / "waveguides.py", "@orbisk.cell\ndef wg_pair(", "def wg_pair(")
    edit(project / "regproj" / "rings.py", '"""A ring', 'raise ValueError("rings gone")\n"""A ring')
    added, removed = pdk.register_cells()
    assert removed == ["wg_pair"]
    assert "wg_pair" not in pdk.get_pdk().cells
    assert added == ["helper_taper", "ring"]
    db = stored(factory_db)
    assert "wg_pair" not in db
    # A stored SUCCESS gives way to the failure this registration found.
    assert db["ring"] == ("ERROR", "rings gone")
    assert db["wg"] == ("SUCCESS", "")


def test_given_files(project, factory_db):
    pdk.register_cells()
    factory_db.set_factories_status_by_names("wg", "wg_pair", "ring", status="SUCCESS")
    waveguides = project / "regproj" / "waveguides.py"
    factory_db.calls.clear()
    assert pdk.register_cells(paths=[waveguides]) == (["wg", "wg_pair"], [])
    assert [c[0] for c in factory_db.calls] == ["get_factories_by_name", "get_factories_by_source",
                                                "update_factories"]
    db = stored(factory_db)
    assert db["wg"] == db["wg_pair"] == ("UNKNOWN", "")
    assert db["ring"] == ("SUCCESS", "")

    edit(waveguides, "@orbisk.cell\n", "")
    factory_db.calls.clear()
    assert pdk.register_cells(paths=[waveguides]) == ([], ["wg", "wg_pair"])
    assert [c[:2] for c in factory_db.calls] == [
        ("get_factories_by_source", (waveguides,)), ("get_factories_by_name", ("wg", "wg_pair")),
        ("update_factories", ())]
    assert "wg" not in stored(factory_db) and "wg" not in pdk.get_pdk().cells


def test_given_file_that_fails(project, factory_db):
    pdk.register_cells()
    broken = project / "regproj" / "broken.py"
    edit(broken, "broken on purpose", "still broken")
    assert pdk.register_cells(paths=[broken]) == (["bad_a", "bad_b"], [])
    assert stored(factory_db)["bad_b"] == ("ERROR", "still broken")


def test_a_cell_file_that_does_not_parse_is_named(project, factory_db, caplog):
    pdk.register_cells()
    waveguides, rings = project / "regproj" / "waveguides.py", project / "regproj" / "rings.py"
    edit(waveguides, "def wg(length: float = 10.0) -> orbisk.Component:", "def wg(length: float = 10.0)")

    def named():
        found = [r.getMessage() for r in caplog.records if r.levelname == "WARNING" and "analyse" in r.getMessage()]
        caplog.clear()
        return found

    caplog.clear()
    # As before, the file's cells leave the register; now a warning says why.
    assert pdk.register_cells() == ([], ["wg", "wg_pair"])
    assert "wg" not in pdk.get_pdk().cells
    assert named() == [f"Could not analyse {waveguides}; its cells are not registered: "
                       "SyntaxError: expected ':' (waveguides.py, line 8)"]
    # Each run names it again, given as a Path or as text; a run over other files does not.
    pdk.register_cells(paths=[waveguides])
    assert len(named()) == 1
    pdk.register_cells(paths=[str(waveguides)])
    assert len(named()) == 1
    pdk.register_cells(paths=[rings])
    assert named() == []
    # A file the project ignores is not registered, so it is not named either.
    settings.configure(project_dir=project, overrides={"ignore": ["waveguides.py"]})
    pdk.register_cells()
    assert named() == []


def test_switching_projects_keeps_each_database_its_own(project):
    """Each project's registration writes only its own default database file."""
    import sqlite3

    import vantrel.core.database as database

    def stored_names(root):
        with sqlite3.connect(root / "build" / "factories.sqlite3") as raw:
            return [name for (name,) in raw.execute("SELECT name FROM factories ORDER BY name")]

    database.open_database()  # the project's own file, as the demo opens it
    pdk.register_cells()
    assert stored_names(project) == ALL_CELLS
    other = project.parent / "other"
    (other / "otherproj").mkdir(parents=True)
    (other / "pyproject.toml").write_text('[project]\nname = "otherproj"\n\n[tool.vantrel.pdk]\nname = "regpdk"\n')
    (other / "otherproj" / "__init__.py").write_text("")
    (other / "otherproj" / "shapes.py").write_text(
        "import orbisk\n\n\n@orbisk.cell\ndef blob() -> orbisk.Component:\n    return orbisk.Component()\n")
    try:
        # The calls the README gives for switching projects in one process.
        settings.configure(project_dir=other)
        pdk.clear_caches()
        dg.invalidate_graph_cache()
        dg.default_lib_paths.cache_clear()
        assert pdk.register_cells() == (sorted(BASE_CELLS + ["blob"]), [])
        assert stored_names(project) == ALL_CELLS
        assert stored_names(other) == sorted(BASE_CELLS + ["blob"])
    finally:
        forget(("otherproj",))


@pytest.mark.parametrize("pdk_name", ["bare_pdk", "generic"])
def test_a_misnamed_cell_package_is_named_whatever_the_pdk(project, factory_db, monkeypatch, pdk_name):
    # A PDK with no cells of its own leaves registration no file to import.
    bare = project.parent / "packages" / "bare_pdk"
    bare.mkdir(parents=True)
    (bare / "__init__.py").write_text('import orbisk\n\nPDK = orbisk.Pdk(name="bare_pdk")\n')
    monkeypatch.syspath_prepend(str(bare.parent))
    (project / "regproj").rename(project / "reg-proj")
    settings.configure(project_dir=project, overrides={"pdk": {"name": pdk_name}})
    try:
        with pytest.raises(NotADirectoryError) as error:
            pdk.register_cells()
    finally:
        forget(("bare_pdk",))
    assert str(error.value) == f"Given path should be a directory. Got: '{project / 'regproj'}'."
    assert stored(factory_db) == {}


def test_without_reload(project, factory_db):
    import vantrel.core.models as models

    pdk.register_cells()
    models.calls.clear()
    module = sys.modules["regproj.waveguides"]
    module.marker = True
    assert pdk.register_cells(reload=False) == ([], [])
    assert sys.modules["regproj.waveguides"].marker and models.calls == []
    pdk.register_cells()
    assert not hasattr(sys.modules["regproj.waveguides"], "marker") and len(models.calls) == 1


def test_project_that_is_a_pdk(project, factory_db):
    settings.configure(project_dir=project, is_a_pdk=True)
    added, _ = pdk.register_cells()
    # Nothing is filtered, and the project's own cells come first among equal names.
    assert {"bend", "helper_taper", "pad", "straight"} <= set(added)
    helper = factory_db.get_factories_by_name("helper_taper")["helper_taper"]
    assert helper.source == str(project / "regproj" / "rings.py")
    assert helper.ignored_sources_list()[0].endswith("regpdk/helpers.py")


def test_failures_before_the_write_leave_the_database(project, factory_db):
    pdk.register_cells()
    before = stored(factory_db)
    shutil.rmtree(project / "regproj" / "__pycache__", ignore_errors=True)
    (project / "regproj").rename(project / "moved")
    with pytest.raises(NotADirectoryError):
        pdk.register_cells()
    assert stored(factory_db) == before


@pytest.mark.parametrize("collecting", [True, False])
def test_garbage_collection_state_is_kept(project, factory_db, collecting):
    import gc

    (gc.enable if collecting else gc.disable)()
    try:
        pdk.register_cells()
        assert gc.isenabled() is collecting
        shutil.rmtree(project / "regproj")
        with pytest.raises(NotADirectoryError):
            pdk.register_cells()
        assert gc.isenabled() is collecting
    finally:
        gc.enable()


def test_the_collector_runs_while_other_code_runs(project, factory_db, monkeypatch):
    import gc

    seen = {}

    def watch(owner, name, wrap=lambda f: f):
        real = getattr(owner, name)

        def watched(*args, **kwargs):
            seen.setdefault(name, set()).add(gc.isenabled())
            return real(*args, **kwargs)

        monkeypatch.setattr(owner, name, wrap(watched))

    watch(dg, "generate_call_graph")
    watch(pdk.imports, "import_modules")
    watch(FactoryRecord, "from_depgraph", staticmethod)
    assert gc.isenabled()
    pdk.register_cells()
    assert seen == {"generate_call_graph": {True}, "import_modules": {True}, "from_depgraph": {True}}


# ---- the steps ----------------------------------------------------------------------------------

def record(name, source, status="UNKNOWN", message="", **fields):
    return FactoryRecord(name=name, source=str(source), status=status, message=message, **fields)


def test_sort_paths(tmp_path):
    w = tmp_path / "w" / "p"
    given = [w / "x" / "long_name.py", str(w / "b.py"), w / "a.py", w / "x" / "y.py"]
    assert pdk._sort_paths(given) == [w / "a.py", w / "b.py", w / "x" / "y.py", w / "x" / "long_name.py"]


def test_error_cell():
    error = KeyError("k")
    cell = pdk._error_cell("wg", "lib.wg", error)
    assert (cell.__name__, cell.__qualname__, cell.__module__) == ("wg", "wg", "lib.wg")
    assert str(inspect.signature(cell)) == "(*args: 'Any', **kwargs: 'Any') -> 'obx.Component'"
    for args, kwargs in (((), {}), ((1, 2), {"x": 3})):
        with pytest.raises(KeyError) as raised:
            cell(*args, **kwargs)
        assert raised.value is error
    with pytest.raises(RuntimeError, match="^boom$"):
        pdk._error_cell("wg", "m", "boom")()
    with pytest.raises(TypeError, match="exceptions must derive from BaseException"):
        pdk._error_cell("wg", "m", 3)()
    with pytest.raises(TypeError, match="Argument 'modname' has incorrect type"):
        pdk._error_cell("wg", None, error)


def test_import_modules(project, monkeypatch):
    waveguides, rings = (project / "regproj" / f for f in ("waveguides.py", "rings.py"))
    records = {"wg": record("wg", waveguides), "wg_pair": record("wg_pair", waveguides),
               "ring": record("ring", rings)}
    scans = []
    real = pdk.imports.import_modules
    monkeypatch.setattr(pdk.imports, "import_modules", lambda **kw: scans.append(kw) or real(**kw))
    modules, errors = pdk._import_modules(records, [waveguides])
    assert list(modules) == [waveguides] and errors == {}
    assert scans == [{"paths": [waveguides], "reload": True, "from_project": False}]
    assert pdk._import_modules(records, [str(waveguides)]) == ({}, {})
    # Nothing left to import: the scan gets no file, only its check of the cell package.
    assert len(scans) == 2 and list(scans[1]["paths"]) == []
    modules, _ = pdk._import_modules(records, [], reload=False)
    assert list(modules) == [waveguides, rings] and scans[-1]["paths"] == [rings, waveguides]


def test_handle_import_errors(project, caplog):
    broken = project / "regproj" / "broken.py"
    schematic = project / "regproj" / "mzi.pic.yml"
    broken.write_text("import orbisk\n\n@orbisk.cell(\n    tags=[])\ndef bad_a():\n    pass\n\n"
                      "@orbisk.cell\ndef bad_c():\n    pass\n")
    elsewhere = record("bad_c", project / "regproj" / "rings.py", pdk_type="base_pdk")
    records = {"bad_c": elsewhere, "bad_b": record("bad_b", broken), "mzi": record("mzi", schematic)}
    error, yaml_error = RuntimeError("broken"), ValueError("bad yaml")
    # Any pair unpacks, a list as well as a tuple.
    cells, errors = pdk._handle_import_errors(
        records, {broken: ("regproj.broken", error), schematic: ["regproj.mzi_picyml", yaml_error]})
    # The decorator spread over two lines gives no name; bad_a is found by no other means.
    assert sorted(cells) == sorted(errors) == ["bad_b", "bad_c", "mzi"]
    assert cells["bad_c"].__module__ == "regproj.broken"
    assert errors["bad_c"].source == elsewhere.source and errors["bad_c"].pdk_type == "base_pdk"
    assert errors["bad_c"] is not elsewhere and elsewhere.status == "UNKNOWN"
    assert (errors["mzi"].status, errors["mzi"].message) == ("ERROR", "bad yaml")
    assert [r.getMessage() for r in caplog.records if r.levelname == "WARNING"] == [
        "broken.py: broken", "mzi.pic.yml: bad yaml"]
    assert pdk._handle_import_errors(records, {}) == ({}, {})


def test_find_cells(project, caplog):
    waveguides = project / "regproj" / "waveguides.py"
    missing = project / "regproj" / "missing.py"
    records = {
        "wg": record("wg", waveguides), "wg_pair": record("wg_pair", waveguides),
        "gone": record("gone", waveguides), "done": record("done", waveguides, status="SUCCESS"),
        "lost": record("lost", missing), "alias": record("real_name", waveguides),
    }
    modules = {}
    cells = pdk._find_cells(records, modules)
    assert list(cells) == ["wg", "wg_pair", "gone", "lost", "alias"]
    assert list(modules) == [waveguides] and cells["wg"] is modules[waveguides].wg
    assert records["done"].status == "SUCCESS"
    assert (records["gone"].status, records["gone"].message) == (
        "ERROR", f"Cell 'gone' not found in '{waveguides}'.")
    assert records["lost"].message == f"Module for cell 'lost' with path {missing} not found."
    assert records["alias"].message == f"Cell 'real_name' not found in '{waveguides}'."
    with pytest.raises(ModuleNotFoundError):
        cells["lost"]()
    with pytest.raises(ImportError) as raised:
        cells["gone"]()
    assert type(raised.value) is ImportError and cells["gone"].__module__ == "waveguides.py"
    assert [r.getMessage() for r in caplog.records if r.levelname == "WARNING"] == [
        records[n].message for n in ("gone", "lost", "alias")]
    modules[waveguides].wg = None
    records = {"wg": record("wg", waveguides)}
    pdk._find_cells(records, modules)
    assert records["wg"].status == "ERROR"


def test_database_updates(tmp_path, info_log):
    a, b = tmp_path / "a.py", tmp_path / "b.py"
    static = {
        "new": record("new", a, "ERROR", "failed"),
        "same": record("same", a),
        "moved": record("moved", a),
        "given": record("given", b),
        "field": record("field", a, pdk_type="base_pdk"),
        "failed": record("failed", a, "ERROR", "now broken"),
        "also_failed": record("also_failed", a, "ERROR", "same text"),
    }
    present = {
        "same": record("same", a, "SUCCESS", "ok"),
        "moved": record("moved", "a.py", "SUCCESS"),
        "given": record("given", b, "SUCCESS"),
        "field": record("field", a, "SUCCESS"),
        "failed": record("failed", a, "SUCCESS"),
        "also_failed": record("also_failed", a, "ERROR", "same text"),
        "old": record("old", a),
    }
    add, remove = pdk._get_database_updates(static, present, [b])
    assert [r.name for r in add] == ["failed", "field", "given", "moved", "new"]
    assert all(r is static[r.name] for r in add)
    assert {r.name: r.status for r in add} == {"failed": "ERROR", "field": "SUCCESS", "given": "UNKNOWN",
                                               "moved": "UNKNOWN", "new": "ERROR"}
    assert remove == ["old"]
    assert (static["same"].status, static["same"].message) == ("SUCCESS", "ok")
    assert [r.getMessage() for r in info_log.records] == [
        "new factories: ['new']", "updated factories: ['failed', 'field', 'given', 'moved']",
        "removed factories: ['old']"]


def test_database_updates_over_records_that_change_while_read(project):
    static = {}

    class Emptying:
        name, status, message = "x", "UNKNOWN", ""

        @property
        def source(self):
            static.clear()
            return "x.py"
    static.update(x=Emptying(), y=record("y", "y.py"))
    present = {"x": record("x", "x.py"), "y": record("y", "y.py")}
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        pdk._get_database_updates(static, present, [])


@pytest.mark.parametrize("call, message", [
    (lambda: pdk._get_database_updates({}, [], []),
     "Argument 'present_records' has incorrect type (expected dict, got list)"),
    (lambda: pdk._get_database_updates({}, {}, ()), "Argument 'paths' has incorrect type (expected list, got tuple)"),
    (lambda: pdk._import_modules({}, ()), "Argument 'paths' has incorrect type (expected list, got tuple)"),
    (lambda: pdk._find_cells([], {}), "Argument 'static_records' has incorrect type (expected dict, got list)"),
    (lambda: pdk._handle_import_errors({}, None), "Argument 'errors' has incorrect type (expected dict, got NoneType)"),
    (lambda: pdk._filter_records_for_non_pdk_project([], None),
     "Argument 'static_records' has incorrect type (expected dict, got list)"),
])
def test_step_argument_errors(call, message):
    with pytest.raises(TypeError) as error:
        call()
    assert str(error.value) == message


def test_filter_records(host_project):
    import json

    base = type("Base", (), {"cells": {"pad": None}})()
    package = host_project.pics_dir
    outside = host_project.project_dir / "lib" / "helpers.py"
    alternatives = [str(host_project.project_dir / "script.py"), str(package / "a.py"), str(package / "b.py"),
                    "demo_proj/b.py"]
    records = {
        "own": record("own", package / "sub" / "own.py"),
        "pad": record("pad", outside),
        "script": record("script", host_project.project_dir / "script.py"),
        "sibling": record("sibling", str(package) + "x/s.py"),
        "moved": record("moved", outside, ignored_sources=json.dumps(alternatives), pdk_type="base_pdk"),
    }
    filtered = pdk._filter_records_for_non_pdk_project(records, base)
    assert list(filtered) == ["own", "pad", "moved"]
    assert filtered["own"] is records["own"] and filtered["pad"] is records["pad"]
    moved = filtered["moved"]
    assert (moved.source, moved.pdk_type) == ("demo_proj/a.py", "pdk")
    assert moved.ignored_sources_list() == alternatives
    assert records["moved"].source == str(outside)
    assert pdk._filter_records_for_non_pdk_project({}, base) == {}


def fn(module):
    def f():
        pass
    f.__module__ = module
    return f


@pytest.mark.parametrize("container, cell, kept", [
    ("same", "same", "containers"),
    (None, "lib.x", "cells"),
    ("", None, "cells"),
    ("lib.x", "", "containers"),
    ("demo_proj.cells", "lib.x", "containers"),
    ("lib.x", "demo_proj.cells", "cells"),
    ("demo_proj.a", "demo_proj.b", "containers"),
    ("lib.x", "lib.y", "cells"),
    ("demo_proj", "lib.y", "cells"),
])
def test_clean_containers(host_project, container, cell, kept):
    shared = fn("lib.same")
    c = shared if container == "same" else fn(container)
    k = shared if cell == "same" else fn(cell)
    target = type("P", (), {})()
    target.cells = {"name": k, "only_cell": k}
    target.containers = {"only_container": c, "name": c}
    assert pdk._clean_containers_also_in_cells(target) is None
    assert ("name" in target.cells, "name" in target.containers) == (kept == "cells", kept == "containers")
    assert "only_cell" in target.cells and "only_container" in target.containers
