"""Build pipeline: runs over cell names, one component's build, the checks before it and failure reports."""

import builtins
import functools
import importlib.util
import inspect
import itertools
import json
import logging
import os
import subprocess
import textwrap
import threading
import types

import klayout.db as kdb
import orbisk
import pytest

import vantrel.core.build as build
import vantrel.core.database as database
import vantrel.vantrel as native
from host_testing.fixtures import run_snippet, start_snippet
from vantrel.models import FactoryRecord

EQUALS = "=" * 50

CELLS = '''
import klayout.db as kdb
import orbisk
from orbisk import Component

HERE = __file__


def _inner():
    raise RuntimeError("bad width")


def _middle():
    _inner()


@orbisk.cell
def wg(length: float = 3.0):
    c = Component()
    c.shapes(c.kernel_layout.layer(1, 0)).insert(kdb.DBox(0, -0.25, length, 0.25))
    c.create_port("o1", (0, 0), 180, layer=(1, 0))
    c.create_port("o2", (length, 0), 0, layer=(1, 0))
    return c


@orbisk.cell
def broken():
    _middle()


@orbisk.cell
def ring():
    return orbisk.read.from_yaml(HERE.replace("cells.py", "ring.pic.yml"))


ring.__module__ = "demo_proj.ring_picyml"


@orbisk.cell
def loop():
    raise AssertionError("never built")


loop.__module__ = "demo_proj.loop_picyml"


@orbisk.cell
def interrupted():
    raise KeyboardInterrupt
'''

RING = """\
name: ring
instances:
  w1: wg
  w2: {component: wg, settings: {length: 5}}
placements:
  w2: {x: 3}
ports:
  o1: w1,o1
"""

LOOP = """\
instances:
  a: wg
  b: {component: Loop}
  me: {component: loop}
  again: loop
"""

_ids = itertools.count()


class Project:
    """A project whose PDK holds the cells above, with records stored for them."""

    def __init__(self, host, monkeypatch):
        self.host = host
        cells_path = host.write("demo_proj/cells.py", CELLS)
        self.ring = host.write("demo_proj/ring.pic.yml", RING)
        self.loop = host.write("demo_proj/loop.pic.yml", LOOP)
        spec = importlib.util.spec_from_file_location(f"build_cells_{next(_ids)}", cells_path)
        self.module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(self.module)
        names = ("wg", "broken", "ring", "loop", "interrupted")
        self.pdk = orbisk.Pdk(name="demo", cells={n: getattr(self.module, n) for n in names})
        self.pdk_calls = 0
        self.graph = {}
        monkeypatch.setattr(build, "pdk", types.SimpleNamespace(get_pdk=self.get_pdk))
        monkeypatch.setattr(build, "cg", types.SimpleNamespace(get_static_records=lambda: dict(self.graph)))
        sources = {"ring": self.ring, "loop": self.loop}
        database.add_factories(*(FactoryRecord(name=n, source=str(sources.get(n, cells_path))) for n in names))
        database.calls.clear()

    def get_pdk(self):
        self.pdk_calls += 1
        self.pdk.activate()
        return self.pdk

    def status(self, *names):
        records = database.get_all_factories()
        return [records[n].status if n in records else None for n in names]


@pytest.fixture
def proj(host_project, clean_default_layout, monkeypatch, caplog):
    caplog.set_level(logging.DEBUG, logger="vantrel")
    return Project(host_project, monkeypatch)


def sent():
    return [json.loads(text) for text in native.sent_texts()]


def kinds():
    return [message["kind"] for message in sent()]


def lines(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == "vantrel" and (level is None or r.levelname == level)]


def db_calls(name):
    return [(args, kwargs) for called, args, kwargs in database.calls if called == name]


# ---- module frame ----------------------------------------------------------------------------------------

FRAME = """
import sys, vantrel.core
before = set(sys.modules)
import vantrel.core.build as b
new = sorted(n for n in set(sys.modules) - before if n.split('.')[0] not in sys.stdlib_module_names)
kinds = {n: type(getattr(b, n)).__name__ for n in ("m", "natsorted", "db", "shared", "log")}
print(repr(([n for n in vars(b) if not n.startswith("__")], new, kinds, hasattr(b, "__all__"),
            type(b._cancel_event).__name__, b._cancel_event.is_set())))
"""


def test_module_frame():
    done = run_snippet(FRAME)
    assert done.returncode == 0, done.stderr
    names, new, kinds_, has_all, event, is_set = eval(done.stdout)
    assert names == [
        "inspect", "threading", "traceback", "Callable", "Path", "get_build_dir", "lazy_import",
        "m", "comms", "natsorted", "yaml", "orjson", "cg", "pdk", "log", "get_gds_dir", "get_log_dir", "db",
        "netextract_schema", "shared", "_cancel_event", "cancel_build", "ComponentAsDefaultArgError",
        "SelfReferenceError", "_check_component_default_args", "_get_schematic_netlist",
        "_check_self_referencing_schematic", "build_by_names", "_build_by_name", "_format_error_with_location",
        "_handle_build_success", "_handle_build_error", "_update_factory_error_status",
    ]
    assert new == ["vantrel.core.build", "vantrel.core.lazy", "vantrel.settings"]
    assert kinds_ == {"m": "LazyModule", "natsorted": "LazyCallable", "db": "LazyModule", "shared": "LazyModule",
                      "log": "LazyCallable"}
    assert (has_all, event, is_set) == (False, "Event", False)


def test_signatures_and_texts():
    assert build.__doc__ == "Build GDS files for components by their names."
    assert str(inspect.signature(build.build_by_names)) == "(*names, with_metadata=True)"
    assert str(inspect.signature(build._build_by_name)) == "(name, *, with_metadata=True)"
    assert build.build_by_names.__doc__ == (
        "Build multiple GDS cells by names.\n\nArgs:\n    names: List of cell names to build.\n"
        "    with_metadata: Whether to include metadata in the GDS files."
    )
    assert build.cancel_build.__doc__ == "Signal the current build loop to stop after the current component."
    assert build._build_by_name.__doc__ == "Build a single component by name with proper error handling."
    assert build._handle_build_success.__doc__ == "Handle successful builds by logging the event."
    for cls, doc in [
        (build.ComponentAsDefaultArgError, "Raised when a cell function has a Component instance as a default argument."),
        (build.SelfReferenceError, "Raised when a schematic references itself as an instance."),
    ]:
        assert cls.__doc__ == doc and cls.__bases__ == (Exception,) and cls.__module__ == "vantrel.core.build"
    with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str, got int\)$"):
        build._build_by_name(5)
    with pytest.raises(TypeError, match=r"^Argument 'exception' has incorrect type \(expected Exception, got str\)$"):
        build._format_error_with_location("boom")


# ---- runs -------------------------------------------------------------------------------------------------


def test_run_over_ordinary_schematic_raising_and_unknown_cells(proj, caplog):
    host = proj.host
    assert build.build_by_names("wg", "ring", "broken", "nope") is None

    assert sorted(p.name for p in host.gds_dir.iterdir()) == ["ring.gds", "wg.gds"]
    schema = host.build_dir / "schemas" / "ring.json"
    assert json.loads(schema.read_text()) == {
        "title": "ring", "type": "object",
        "instances": {"w1": {"component": "wg", "settings": {}}, "w2": {"component": "wg", "settings": {"length": 5}}},
        "ports": ["o1"],
    }
    assert schema.read_text().startswith('{\n  "title"')
    assert proj.status("wg", "ring", "broken") == ["SUCCESS", "SUCCESS", "ERROR"]
    rf = "reload_factories"
    assert kinds() == [rf, "build_error", rf, rf, "reload_layout", rf, rf, rf]  # broken, nope, ring, wg
    # natural order: broken, nope, ring, wg; BUSY in the caller's order
    assert db_calls("set_factories_status_by_names")[0] == (("wg", "ring", "broken", "nope"), {"status": "BUSY"})
    raised_at = CELLS.splitlines().index('    raise RuntimeError("bad width")') + 1
    error = next(m for m in sent() if m["kind"] == "build_error")
    assert error == {"kind": "build_error", "cell": "broken", "message": f"bad width (cells.py:{raised_at})"}
    assert database.get_factories_by_name("broken")["broken"].message == error["message"]

    report = (host.log_dir / "broken.log").read_text().splitlines()
    assert report[:5] == [
        "Build Error for broken", EQUALS, "Error Message: Failed to build component broken: RuntimeError: bad width",
        "RuntimeError: bad width", EQUALS]
    assert report[5] == "Full Stack Trace:" and report[6] == "Traceback (most recent call last):"
    assert report[-1] == "RuntimeError: bad width" and any("_inner" in line for line in report)
    assert (host.log_dir / "nope.log").read_text().startswith("Build Error for nope\n")
    info = lines(caplog, "INFO")
    assert f"Successfully built component wg to {host.gds_dir / 'wg.gds'}" in info
    assert "Successfully built factory ring" in info and "Successfully built factory wg" not in info
    assert any(line.startswith("Failed to build component nope: ValueError: ") for line in lines(caplog, "ERROR"))
    assert [r for r in lines(caplog, "DEBUG") if r.startswith("Updated factories")] == [
        f"Updated factories [{database.get_factories_by_name('broken')['broken']!r}] status to ERROR in database"]
    assert proj.pdk_calls == 3 + 3 + 4 + 4  # a failed creation skips the schema stretch


def test_run_without_names(proj, caplog):
    build.build_by_names()
    assert kinds() == ["reload_factories"] * 2
    assert db_calls("set_factories_status_by_names") == [((), {"status": "BUSY"})]
    assert db_calls("add_factories") == [((), {})]
    assert "Updated factories [] status to ERROR in database" in lines(caplog, "DEBUG")


def test_names_in_natural_order_twice_and_metadata_by_truth(proj, monkeypatch):
    seen = []
    monkeypatch.setattr(build, "_build_by_name", lambda name, with_metadata: seen.append((name, with_metadata)))
    build.build_by_names("cell10", "cell2", "a", "cell2", with_metadata="")
    assert seen == [("a", False), ("cell2", False), ("cell2", False), ("cell10", False)]
    assert kinds().count("reload_factories") == 6


def test_cancel_from_another_thread_stops_before_the_next_name(proj, monkeypatch, caplog):
    real = build._build_by_name

    def cancelling(name, with_metadata):
        result = real(name, with_metadata=with_metadata)
        helper = threading.Thread(target=build.cancel_build)
        helper.start()
        helper.join()
        return result

    monkeypatch.setattr(build, "_build_by_name", cancelling)
    build.build_by_names("wg", "ring", "broken")
    assert proj.status("broken", "ring", "wg") == ["ERROR", "UNKNOWN", "UNKNOWN"]
    assert "Build cancelled by user." in lines(caplog, "INFO")
    assert db_calls("set_factories_status_by_names")[-1] == (("ring", "wg"), {"status": "UNKNOWN"})
    assert build._cancel_event.is_set()
    monkeypatch.setattr(build, "_build_by_name", real)
    build.build_by_names("wg")  # a new run clears the cancel
    assert proj.status("wg") == ["SUCCESS"] and not build._cancel_event.is_set()


def test_cancel_before_the_first_name(proj, monkeypatch):
    monkeypatch.setattr(build._cancel_event, "clear", lambda: None)  # keep the cancel across the start
    build.cancel_build()
    build.build_by_names("wg", "broken")
    assert proj.status("broken", "wg") == ["UNKNOWN", "UNKNOWN"] and kinds() == ["reload_factories"] * 2
    assert db_calls("sync_from_layoutcache") == [((), {})] and db_calls("add_factories") == [((), {})]


@pytest.mark.parametrize("ending", [KeyboardInterrupt, RuntimeError])
def test_run_ended_by_an_exception_leaves_nothing_busy(proj, monkeypatch, ending):
    real = build._build_by_name

    def third_raises(name, with_metadata):
        if name == "interrupted" and ending is RuntimeError:
            raise RuntimeError("step failed")
        return real(name, with_metadata=with_metadata)

    monkeypatch.setattr(build, "_build_by_name", third_raises)
    with pytest.raises(ending):
        build.build_by_names("broken", "wg", "interrupted", "loop", "ring")
    # the failure handled before the run broke off is stored, the rest is UNKNOWN
    assert proj.status("broken", "interrupted", "loop", "ring", "wg") == [
        "ERROR", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN"]
    assert kinds()[-1] == "reload_factories" and db_calls("sync_from_layoutcache") == []


def test_cleanup_failure_storing_records_does_not_hide_the_ending(proj, monkeypatch):
    def failing_add(*records):
        raise OSError("database gone")

    monkeypatch.setattr(database, "add_factories", failing_add)
    monkeypatch.setattr(build, "db", database)
    with pytest.raises(KeyboardInterrupt):
        build.build_by_names("broken", "interrupted")


@pytest.mark.parametrize("failing, error", [
    ("add_factories", KeyboardInterrupt("while storing")),
    ("add_factories", MemoryError("while storing")),
    ("set_factories_status_by_names", OSError("status gone")),
])
def test_a_cleanup_failure_that_must_not_be_lost_reaches_the_caller_chained(proj, monkeypatch, failing, error):
    real_step, real_call = build._build_by_name, getattr(database, failing)

    def step(name, with_metadata):
        if name == "interrupted":
            raise RuntimeError("step failed")
        return real_step(name, with_metadata=with_metadata)

    def fail(*args, **kwargs):
        if kwargs.get("status") in (None, "UNKNOWN"):
            raise error
        return real_call(*args, **kwargs)

    monkeypatch.setattr(build, "_build_by_name", step)
    monkeypatch.setattr(database, failing, fail)
    monkeypatch.setattr(build, "db", database)
    with pytest.raises(type(error)) as raised:
        build.build_by_names("broken", "interrupted")
    assert raised.value is error and str(raised.value.__context__) == "step failed"


# ---- one component ------------------------------------------------------------------------------------------


def test_without_metadata_and_a_failing_write(proj, monkeypatch, caplog):
    assert build._build_by_name("wg", with_metadata=0) is None
    assert (proj.host.gds_dir / "no-meta" / "wg.gds").is_file() and not (proj.host.gds_dir / "wg.gds").exists()
    (proj.host.gds_dir / "no-meta" / "wg.gds").unlink()
    build.build_by_names("wg", with_metadata=None)
    assert (proj.host.gds_dir / "no-meta" / "wg.gds").is_file() and not (proj.host.gds_dir / "wg.gds").exists()

    def failing_write(self, path, with_metadata=True):
        raise OSError("disk full")

    monkeypatch.setattr(orbisk.Component, "write_gds", failing_write)
    record = build._build_by_name("wg", with_metadata=False)
    assert record.status == "ERROR"
    assert lines(caplog, "ERROR")[-1] == "Failed to save component wg: disk full [with_metadata=False]"
    assert record.message.startswith("disk full (test_build.py:")


def test_schema_failures_are_reported_after_the_gds(proj, monkeypatch, caplog):
    monkeypatch.setattr(build, "netextract_schema", lambda netlist: {"odd": {1, 2}, "ok": 1})
    assert build._build_by_name("ring") is None
    assert json.loads((proj.host.build_dir / "schemas" / "ring.json").read_text()) == {"odd": None, "ok": 1}

    def refuse(netlist):
        raise TypeError("netlist must be a mapping")

    monkeypatch.setattr(build, "netextract_schema", refuse)
    record = build._build_by_name("ring")
    assert lines(caplog, "ERROR")[-1] == "Failed to write schema for component ring: netlist must be a mapping"
    assert record.status == "ERROR" and (proj.host.gds_dir / "ring.gds").is_file()


def test_schematic_without_record_builds_like_an_ordinary_cell(proj, caplog):
    database.update_factories(remove=["ring"])
    assert build._build_by_name("ring") is None
    assert not (proj.host.build_dir / "schemas").exists() and "reload_layout" not in kinds()


def test_links_at_the_outputs_stay_and_their_files_get_the_build(proj, tmp_path):
    kept = tmp_path / "kept"
    kept.mkdir()
    gds, schema = proj.host.gds_dir / "ring.gds", proj.host.build_dir / "schemas" / "ring.json"
    for link in (gds, schema):
        link.parent.mkdir(parents=True, exist_ok=True)
        (kept / link.name).write_bytes(b"earlier build")
        link.symlink_to(os.path.relpath(kept / link.name, link.parent))
    assert build._build_by_name("ring") is None
    assert gds.is_symlink() and schema.is_symlink()
    layout = kdb.Layout()
    layout.read(str(kept / "ring.gds"))
    assert layout.top_cell().name.startswith("ring")
    assert json.loads((kept / "ring.json").read_bytes())
    assert sorted(p.name for p in kept.iterdir()) == ["ring.gds", "ring.json"]


def test_a_name_whose_temporary_name_would_cut_a_character_builds(proj):
    name = "a" + "\u03c1" * 61
    proj.pdk.cells[name] = proj.module.wg
    assert build._build_by_name(name) is None
    assert sorted(p.name for p in proj.host.gds_dir.iterdir()) == [name + ".gds"]


@pytest.mark.parametrize("name", ["../evil", "a/b", "a\\b", ".", "..", "nul\0name"])
def test_names_never_become_paths(proj, caplog, name):
    proj.pdk.cells[name] = proj.module.wg
    database.add_factories(FactoryRecord(name=name, source=""))
    build._build_by_name(name)
    assert lines(caplog, "ERROR")[-1] == f"Failed to save component {name}: Invalid cell name: {name!r} [with_metadata=True]"
    assert any(w.startswith("Failed to write stack trace to ") and w.endswith(f"Invalid cell name: {name!r}")
               for w in lines(caplog, "WARNING"))
    written = sorted(str(p.relative_to(proj.host.project_dir)) for p in proj.host.project_dir.rglob("*") if p.is_file())
    assert all(not w.endswith(".gds") and not w.endswith(".log") for w in written)


# ---- checks -----------------------------------------------------------------------------------------------


def test_component_default_args(proj):
    wg = proj.module.wg

    def stale(a=1, bend=wg(), c="x", straight=wg(length=2.0), d=None):
        pass

    message = build._check_component_default_args("ring", stale)
    assert message == (
        "Cell 'ring' has Component instance(s) as default argument(s): 'bend', 'straight'. This causes caching "
        "issues. Consider passing the cell name as string and calling obx.get_component(name) inside the function "
        f"instead. (test_build.py:{stale.__code__.co_firstlineno})"
    )
    # located where the wrapped function is, one level down
    assert build._check_component_default_args("ring", functools.wraps(stale)(lambda **kw: None)) == message
    made = eval("lambda part=COMPONENT: part", {"COMPONENT": wg()})
    assert build._check_component_default_args("x", made).endswith("inside the function instead.")
    for passing in (lambda: None, lambda a=1, b=None: a, print, 3):
        assert build._check_component_default_args("x", passing) is None


def test_default_args_found_as_inspect_sees_them(proj):
    part = proj.module.wg()

    def shapes(a, /, b=part, c=1, *, d=2, e=part):
        pass

    def outer(**kw):
        pass

    outer.__wrapped__ = shapes
    signed = functools.wraps(shapes)(lambda **kw: None)
    signed.__signature__ = inspect.Signature()  # an own signature ends the chain: no defaults
    late = lambda x: x  # noqa: E731
    late.__defaults__ = (part,)
    cases = [
        (shapes, ["b", "e"]),
        (outer, ["b", "e"]),
        (signed, []),
        (late, ["x"]),
        (functools.partial(shapes, 0), ["b", "e"]),
        (functools.wraps(functools.partial(shapes, 0))(lambda: None), ["b", "e"]),
        (types.MethodType(shapes, 0), ["b", "e"]),
    ]
    for func, expected in cases:
        message = build._check_component_default_args("x", func)
        found = [] if message is None else message.split(": ", 1)[1].split(". This")[0].split(", ")
        assert found == [f"'{n}'" for n in expected], func


# A key of `__kwdefaults__` whose `__eq__` replaces that dict while it is searched, and fills the
# freed memory with dicts of components: read from a dict no longer held, the look-up finds those.
KWDEFAULTS_SWAPPED = """
import orbisk
import vantrel.core.build as build
junk = []
part = orbisk.Component()
def cell(*, a=1, b=2):
    pass
class Key(str):
    __hash__ = str.__hash__
    def __eq__(self, other):
        cell.__kwdefaults__ = {"a": 1, "b": 2}
        junk.extend({"a": part, "b": part} for _ in range(50))
        return str.__eq__(self, other)
cell.__kwdefaults__ = {Key("a"): 1, "b": 2}
print(build._check_component_default_args("x", cell))
"""


def test_defaults_replaced_while_they_are_read():
    done = run_snippet(KWDEFAULTS_SWAPPED)
    assert done.returncode == 0, done.stderr[-4000:]
    assert done.stdout == "None\n"


def test_a_file_in_place_of_the_gds_directory_fails_the_save(proj, monkeypatch, caplog):
    blocked = proj.host.project_dir / "blocked"
    blocked.write_text("")
    monkeypatch.setattr(build, "get_gds_dir", lambda: blocked)
    record = build._build_by_name("wg")
    assert record.status == "ERROR" and lines(caplog, "ERROR")[-1].startswith("Failed to save component wg: ")
    assert blocked.read_text() == ""
    monkeypatch.setattr(build, "get_gds_dir", lambda: blocked.parent / "fresh" / "gds")
    assert build._build_by_name("wg") is None and (blocked.parent / "fresh" / "gds" / "wg.gds").is_file()


def test_default_args_finding_ends_the_build(proj, caplog):
    proj.pdk.cells["stale"] = lambda part=proj.module.wg(): part
    database.add_factories(FactoryRecord(name="stale", source=""))
    record = build._build_by_name("stale")
    assert record.message.startswith("Cell 'stale' has Component instance(s)") and "stale" not in {
        p.stem for p in proj.host.gds_dir.glob("*")}
    report = (proj.host.log_dir / "stale.log").read_text().splitlines()
    assert report[3] == f"ComponentAsDefaultArgError: {record.message}" and report[-1] == "NoneType: None"


def test_self_reference(proj):
    message = build._check_self_referencing_schematic("loop")
    assert message == ("Schematic 'loop' references itself as instance 'me'. This would cause infinite recursion. "
                       "Remove the self-referencing instance from loop.pic.yml.")
    record = build._build_by_name("loop")
    assert (record.status, record.message) == ("ERROR", message)
    assert build._check_self_referencing_schematic("ring") is None
    assert build._check_self_referencing_schematic("nope") is None
    for text in ("- a\n- b\n", "", "instances:\n", "{bad yaml", "instances:\n  x: {component: Loop}\n"):
        proj.loop.write_text(text)
        assert build._check_self_referencing_schematic("loop") is None
    proj.loop.write_text("instances:\n  x:\n")
    with pytest.raises(AttributeError):
        build._check_self_referencing_schematic("loop")
    proj.loop.unlink()
    assert build._get_schematic_netlist("loop") is None


# ---- failure handling -------------------------------------------------------------------------------------


def test_failure_known_only_to_the_graph_or_to_nobody(proj):
    graph_record = FactoryRecord(name="ghost", source="/p/ghost.py", pdk_type="base_pdk")
    proj.graph["ghost"] = graph_record
    record = build._handle_build_error("ghost", "went wrong", ValueError(""))
    assert record == graph_record.model_copy(update={"status": "ERROR", "message": ""})
    assert graph_record.status == "UNKNOWN" and kinds() == ["build_error"]
    assert build._handle_build_error("nobody", "went wrong", ValueError("x")) is None and kinds() == ["build_error"]
    assert (proj.host.log_dir / "nobody.log").read_text().startswith("Build Error for nobody\n")


def test_missing_log_directory_still_returns_the_record(proj, caplog):
    from vantrel import settings

    missing = proj.host.project_dir / "no-such-dir"
    settings.configure(project_dir=proj.host.project_dir, log_dir=missing)
    # configure() closed the fixture's database, as a change of project must: store the record anew.
    database.open_database(":memory:")
    database.add_factories(FactoryRecord(name="wg", source=str(proj.host.pics_dir / "cells.py")))
    record = build._handle_build_error("wg", "it failed", RuntimeError("boom"))
    assert record.status == "ERROR" and record.message == "boom"
    assert lines(caplog, "WARNING") == [
        f"Failed to write stack trace to {missing / 'wg.log'}: [Errno 2] No such file or directory: "
        f"'{missing / 'wg.log'}'"]


@pytest.mark.parametrize("error, logged", [(MemoryError, "close failed"), (OSError, "disk full")])
def test_a_report_whose_close_fails_after_a_failed_write(proj, monkeypatch, caplog, error, logged):
    """An ordinary failure to close gives way to the failed write; MemoryError takes its place,
    as it would leaving a `with` block, and the report's guard then logs it."""
    class Report:
        def write(self, text):
            raise OSError("disk full")

        def close(self):
            raise error("close failed")

    real_open = builtins.open
    monkeypatch.setattr(builtins, "open", lambda path, *args: Report() if str(path).endswith("wg.log")
                        else real_open(path, *args))
    assert build._handle_build_error("wg", "it failed", RuntimeError("boom")).status == "ERROR"
    assert lines(caplog, "WARNING")[-1].endswith(f"wg.log: {logged}")


def test_error_text_with_location():
    def deep():
        raise KeyError("k")

    try:
        deep()
    except KeyError as error:
        caught = error
    assert build._format_error_with_location(caught) == f"'k' (test_build.py:{deep.__code__.co_firstlineno + 1})"
    try:
        raise ValueError()
    except ValueError as error:
        assert build._format_error_with_location(error).startswith(" (test_build.py:")
    assert build._format_error_with_location(OSError("never raised")) == "never raised"


SHORT_DISK_PDK = """
import klayout.db as kdb
import orbisk
from orbisk.pdk import Pdk


@orbisk.cell
def grating():
    c = orbisk.Component()
    layer = c.kernel_layout.layer(1, 0)
    for i in range(2000):
        c.shapes(layer).insert(kdb.DBox(i * 0.3, -0.25, i * 0.3 + 0.15, 0.25))
    return c


PDK = Pdk(name="shortdiskpdk", cells={"grating": grating})
"""


def short_disk_project(tmp_path):
    """The start of a child's script: a project whose PDK holds the large cell `grating`, with its record."""
    (tmp_path / "shortdiskpdk").mkdir()
    (tmp_path / "shortdiskpdk" / "__init__.py").write_text(SHORT_DISK_PDK)
    return textwrap.dedent(f"""
        import pathlib, sys
        work = pathlib.Path({str(tmp_path)!r})
        sys.path.insert(0, str(work))
        from vantrel import settings
        import vantrel.core.build as build
        import vantrel.core.database as database
        import vantrel.core.pdk as pdk
        from vantrel.models import FactoryRecord
        from host_testing.fixtures import limit_file_size
        settings.configure(project_dir=work, overrides={{"pdk": {{"name": "shortdiskpdk"}}}})
        database.open_database(":memory:")
        database.add_factories(FactoryRecord(name="grating", source=str(work / "shortdiskpdk" / "__init__.py")))
        pdk.get_pdk()
        gds = settings.get_gds_dir() / "grating.gds"
    """)


# Cut at the very end, the writer returns as if all went well and the proof finds the file short;
# cut early, the writer raises itself, naming the file it was given.
@pytest.mark.parametrize("short", ["by 4 bytes", "by half", "early"])
def test_a_gds_written_short_fails_the_save_and_keeps_the_earlier_file(tmp_path, short):
    done = run_snippet(short_disk_project(tmp_path) + textwrap.dedent(f"""
        assert build._build_by_name("grating") is None
        earlier = gds.read_bytes()
        limit_file_size({{"by 4 bytes": len(earlier) - 4, "by half": len(earlier) // 2, "early": 600}}[{short!r}])
        record = build._build_by_name("grating")
        print(record.status, gds.read_bytes() == earlier, sorted(p.name for p in gds.parent.iterdir()))
        print((settings.get_log_dir() / "grating.log").read_text().splitlines()[2])
        print(gds)
    """))
    assert done.returncode == 0, done.stderr
    outcome, report, gds = done.stdout.splitlines()
    assert outcome == "ERROR True ['grating.gds']"
    assert report.startswith("Error Message: Failed to save component grating: [Errno 27] File too large")
    assert report.endswith(f": {gds!r} [with_metadata=True]")
    if short == "by 4 bytes":
        assert ": layout file written short (it ends at byte " in report


def test_killed_builds_leave_no_pile_of_hidden_files(tmp_path):
    prelude = short_disk_project(tmp_path)
    # Each child stops for good once its writer has written the whole file, and is killed there.
    stalled = prelude + textwrap.dedent("""
        import orbisk
        write = orbisk.Component.write_gds
        def stall(self, *args, **kwargs):
            write(self, *args, **kwargs)
            print("written", flush=True)
            sys.stdin.read()
        orbisk.Component.write_gds = stall
        build._build_by_name("grating")
    """)
    for _ in range(4):
        child = start_snippet(stalled, stdin=subprocess.PIPE)
        try:
            assert child.stdout.readline() == "written\n", child.stderr.read()
        finally:
            child.kill()
            child.communicate(timeout=60)
    gds_dir = tmp_path / "build" / "gds"
    hidden = [p.name for p in gds_dir.iterdir() if p.name.startswith(".")]
    assert 0 < len(hidden) <= 2
    done = run_snippet(prelude + 'print(build._build_by_name("grating"), sorted(p.name for p in gds.parent.iterdir()))')
    assert done.returncode == 0, done.stderr
    assert done.stdout == "None ['grating.gds']\n"
