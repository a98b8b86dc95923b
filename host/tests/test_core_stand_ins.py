"""Factory database, shared encoder hook, schematic schema and model registration recorder."""

import sqlite3
import threading

import klayout.db as kdb
import pytest

import orbisk
import vantrel.core.database as database
import vantrel.core.models
from vantrel.core.schema import netextract_schema
from vantrel.core.shared import none
from vantrel.models import FactoryRecord


def rec(name, status="UNKNOWN", source="/p/cells.py", **fields):
    return FactoryRecord(name=name, source=source, status=status, **fields)


def test_records_are_fresh_and_reads_keep_argument_order(factory_db):
    factory_db.add_factories(rec("b"), rec("a", "ERROR", message="boom"), rec("c"))
    factory_db.add_factories(rec("c", "SUCCESS"))  # replaces
    got = factory_db.get_factories_by_name("c", "zz", "a", "c")
    assert type(got) is dict and list(got) == ["c", "a"]
    assert got["c"].status == "SUCCESS" and got["a"] == rec("a", "ERROR", message="boom")
    got["a"].status = "BUSY"
    assert factory_db.get_factories_by_name("a")["a"].status == "ERROR"
    assert factory_db.get_factories_by_name("a")["a"] is not factory_db.get_factories_by_name("a")["a"]
    assert list(factory_db.get_all_factories()) == ["a", "b", "c"]
    assert factory_db.get_factories_by_name() == {} and factory_db.get_factories_by_idxs() == {}


def test_status_updates(factory_db):
    factory_db.add_factories(rec("a", "ERROR", message="boom"), rec("b"))
    factory_db.set_factories_status_by_names("a", "a", "ghost", status="BUSY")
    assert factory_db.get_factories_by_name("a")["a"] == rec("a", "BUSY", message="boom")
    assert "ghost" not in factory_db.get_all_factories()
    with pytest.raises(ValueError, match="'DONE'"):
        factory_db.set_factories_status_by_names("b", status="DONE")
    with pytest.raises(TypeError, match="FactoryRecord"):
        factory_db.add_factories(rec("x"), {"name": "y"})
    assert list(factory_db.get_all_factories()) == ["a", "b"]  # nothing of the refused call stored


def test_any_text_is_stored_unchanged(factory_db, clean_default_layout):
    # Lone surrogates (file names that are not UTF-8), NUL and the store's own escape character.
    texts = ["caf\udce9", "a\ud800\ue000\udfff", "\ue000\ue000x", "m\x00\udce9"]
    records = [rec(text, "ERROR", source=f"/p/{text}.py", message=text) for text in texts]
    factory_db.update_factories(add=records)
    assert list(factory_db.get_all_factories().values()) == sorted(records, key=lambda r: r.name)
    assert list(factory_db.get_factories_by_name(*reversed(texts)).values()) == records[::-1]
    factory_db.set_factories_status_by_names(texts[0], status="BUSY")
    factory_db.set_factories_status_by_names(*texts[1:], status="SUCCESS")
    assert [r.status for r in factory_db.get_factories_by_name(*texts).values()] == ["BUSY"] + ["SUCCESS"] * 3
    cell = clean_default_layout.create_cell("c")  # KLayout refuses such cell names
    cell.factory_name = texts[0]
    factory_db.sync_from_layoutcache()
    assert list(factory_db.get_factories_by_idxs(cell.cell_index())) == [texts[0]]
    factory_db.update_factories(remove=texts[:2])
    assert list(factory_db.get_all_factories()) == sorted(texts[2:])


def test_whole_table_reads_back_text_that_json_escapes(factory_db):
    texts = ['q"uote', "back\\slash", "line\nbreak\ttab", "ctrl\x01\x1f", "café 名前 😀", "[]", "{}"]
    records = [rec(text, "ERROR", source=f"/p/{text}.py", message=text) for text in texts]
    factory_db.update_factories(add=records)
    assert list(factory_db.get_all_factories().values()) == sorted(records, key=lambda r: r.name)


def test_components_follow_the_default_layout(factory_db, clean_default_layout):
    kl = clean_default_layout
    cells = [kl.create_cell(name) for name in ("s1", "plain", "s2", "b1")]
    for cell, factory in zip(cells, ("straight", None, "straight", "bend")):
        cell.factory_name = factory
    factory_db.add_factories(rec("bend"), rec("straight"), rec("splitter"))
    idx = [c.cell_index() for c in cells]
    assert factory_db.get_factories_by_idxs(*idx) == {}  # nothing synced yet
    factory_db.sync_from_layoutcache()
    got = factory_db.get_factories_by_idxs(idx[3], idx[1], idx[0], idx[2])
    assert list(got) == ["bend", "straight"]
    factory_db.remove_components_by_factories("bend")
    assert list(factory_db.get_factories_by_idxs(*idx)) == ["straight"]
    factory_db.update_factories(add=[rec("new")], remove=["straight", "ghost"])
    assert list(factory_db.get_all_factories()) == ["bend", "new", "splitter"]
    assert factory_db.get_factories_by_idxs(*idx) == {}


def test_by_source_resolves_paths(factory_db, host_project, tmp_path):
    cells = host_project.write("demo_proj/cells.py", "")
    database.add_factories(rec("a", source="demo_proj/cells.py"), rec("b", source=str(cells)), rec("c", source=""))
    by_source = database.get_factories_by_source(cells, str(tmp_path / "demo_proj" / ".." / "demo_proj" / "cells.py"), "x.py")
    assert list(by_source.values()) == [["a", "b"], ["a", "b"], []]


def test_calls_are_recorded_and_open_resets_them(factory_db):
    factory_db.get_factories_by_idxs()
    factory_db.set_factories_status_by_names("a", status="BUSY")
    assert factory_db.calls == [("get_factories_by_idxs", (), {}), ("set_factories_status_by_names", ("a",), {"status": "BUSY"})]
    factory_db.open_database(":memory:")
    assert factory_db.calls == []


def test_file_database_persists_in_wal_mode(tmp_path):
    path = tmp_path / "deep" / "f.sqlite3"
    try:
        database.open_database(path)
        database.add_factories(rec("a", "SUCCESS"))
        database.close_database()
        with sqlite3.connect(path) as raw:
            assert raw.execute("PRAGMA journal_mode").fetchone() == ("wal",)
        database.open_database(str(path))
        assert database.get_factories_by_name("a")["a"].status == "SUCCESS"
    finally:
        database.close_database()


def stored_names(path):
    with sqlite3.connect(path) as raw:
        return [name for (name,) in raw.execute("SELECT name FROM factories ORDER BY name")]


def test_default_file_is_in_the_build_dir(host_project):
    database.close_database()
    database.add_factories(rec("a"))
    assert (host_project.build_dir / "factories.sqlite3").is_file()


@pytest.mark.parametrize("switch", ["configure", "reset"])
def test_a_new_project_gets_its_own_default_file(host_project, tmp_path, monkeypatch, switch):
    from vantrel import settings

    database.close_database()
    database.add_factories(rec("a"))
    other = tmp_path / "other"
    other.mkdir()
    (other / "pyproject.toml").write_text("[tool.vantrel]\n")
    if switch == "configure":
        settings.configure(other)
    else:
        monkeypatch.setenv("VTL_PROJECT_DIR", str(other))
        settings.reset()
    database.add_factories(rec("b"))
    assert stored_names(host_project.build_dir / "factories.sqlite3") == ["a"]
    assert stored_names(other / "build" / "factories.sqlite3") == ["b"]


def test_failed_call_rolls_back_and_the_next_works(factory_db, monkeypatch):
    factory_db.add_factories(rec("a"))
    real = factory_db._store

    def half_then_fail(connection, records):
        real(connection, records[:1])
        raise RuntimeError("disk gone")

    monkeypatch.setattr(factory_db, "_store", half_then_fail)
    with pytest.raises(RuntimeError):
        factory_db.add_factories(rec("b"), rec("c"))
    monkeypatch.undo()
    assert list(factory_db.get_all_factories()) == ["a"]


def test_threads_share_the_database(factory_db):
    def work(i):
        for j in range(20):
            factory_db.add_factories(rec(f"f{i}_{j}"))
            factory_db.set_factories_status_by_names(f"f{i}_{j}", status="SUCCESS")

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    records = factory_db.get_all_factories()
    assert len(records) == 80 and {r.status for r in records.values()} == {"SUCCESS"}


def test_none_hook():
    np = pytest.importorskip("numpy")
    value = none(np.float32(1.5))
    assert value == 1.5 and type(value) is float and type(none(np.int64(3))) is int
    for other in (object(), {1}, np.bytes_(b"x"), b"x"):
        assert none(other) is None


def test_netextract_schema():
    doc = {
        "name": "ring",
        "instances": {"s1": {"component": "straight", "settings": {"length": 5}}, "b1": "bend"},
        "ports": {"o2": "s1,o2", "o1": "b1,o1"},
        "nets": [],
    }
    schema = netextract_schema(doc)
    assert schema == {
        "title": "ring",
        "type": "object",
        "instances": {"s1": {"component": "straight", "settings": {"length": 5}}, "b1": {"component": "bend", "settings": {}}},
        "ports": ["o1", "o2"],
    }
    assert list(schema) == ["title", "type", "instances", "ports"]
    schema["instances"]["s1"]["settings"]["length"] = 9
    assert doc["instances"]["s1"]["settings"]["length"] == 5
    assert netextract_schema({}) == {"title": "", "type": "object", "instances": {}, "ports": []}
    for bad in (None, [], "x"):
        with pytest.raises(TypeError, match="^netlist must be a mapping$"):
            netextract_schema(bad)


def test_register_models_records(host_project):
    assert vantrel.core.models.calls == []
    vantrel.core.models.register_models("G", reload=False)
    vantrel.core.models.register_models("H")
    assert vantrel.core.models.calls == [("G", False), ("H", True)]


def test_fixtures_reset_state(host_project, clean_default_layout):
    assert database.calls == [] and database.get_all_factories() == {}
    layer = orbisk.get_layer((7, 0))
    cell = clean_default_layout.create_cell("leftover")
    cell.shapes(layer).insert(kdb.Box(0, 0, 1, 1))
    cell.locked = True
    clean_default_layout.clear(keep_layers=True)
    assert clean_default_layout.layout.cells() == 0 and layer in clean_default_layout.layer_indexes()


def test_import_footprint():
    from host_testing.fixtures import run_snippet

    code = (
        "import sys, vantrel.core.database, vantrel.core.shared, vantrel.core.schema, vantrel.core.models\n"
        "print(sorted(m for m in sys.modules if m.split('.')[0] in ('orbisk', 'pallumet', 'klayout', 'numpy')"
        " or m == 'vantrel.settings'))"
    )
    out = run_snippet(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[]"


# ---- interrupts ------------------------------------------------------------------------------------

# Shared by the two children below: after the interrupts, another thread's reads and writes must get
# through (no lock left held), no transaction may be left open, and a write in this thread works.
INTERRUPT_PRELUDE = """
import sys, threading
import vantrel.core.database as db
from vantrel.models import FactoryRecord

def rec(name, status="UNKNOWN"):
    return FactoryRecord(name=name, source="/p/cells.py", status=status)

def check_usable(where):
    # None: closed, and the next call opens the project's default file.
    assert db._connection is None or not db._connection.in_transaction, where
    done = []
    def other():
        db.get_all_factories()
        db.get_factories_by_name("f1")
        db.add_factories(rec("other"))
        db.set_factories_status_by_names("other", status="BUSY")
        done.append(True)
    thread = threading.Thread(target=other, daemon=True)
    thread.start()
    thread.join(10)
    assert done, f"another thread's call waits for ever after {where}"
    db.update_factories(add=[rec("mine", "SUCCESS")], remove=["other"])
    stored = db.get_all_factories()
    assert stored["mine"].status == "SUCCESS" and "other" not in stored, where
"""

STORM = INTERRUPT_PRELUDE + """
import signal, time
db.open_database(sys.argv[1])
records = [rec(f"f{i}") for i in range(20)]
db.add_factories(*records)
calls = [
    db.get_all_factories,
    lambda: db.get_factories_by_name("f1", "f7"),
    lambda: db.add_factories(*records[:5]),
    lambda: db.update_factories(add=records[5:8], remove=["f19"]),
    lambda: db.set_factories_status_by_names("f2", status="BUSY"),
    lambda: db.remove_components_by_factories("f3"),
]
storming = True
landed = 0

def run():
    global landed, storming
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        for call in calls:
            try:
                call()
            except KeyboardInterrupt:
                landed += 1
    storming = False

# Only interrupts that land inside a database call are raised, not those in the loop around them.
def on_sigint(signum, frame):
    inner = frame
    while inner is not None and inner.f_code is not run.__code__:
        inner = inner.f_back
    if storming and inner is not None and inner is not frame:
        raise KeyboardInterrupt

signal.signal(signal.SIGINT, on_sigint)
main = threading.get_ident()

def storm():
    while storming:
        signal.pthread_kill(main, signal.SIGINT)
        time.sleep(0.0001)

sender = threading.Thread(target=storm)
sender.start()
run()
sender.join()
assert landed > 500, landed
check_usable("a storm")
print(landed)
"""


@pytest.mark.parametrize("location", [":memory:", "file"])
def test_a_storm_of_interrupts_leaves_the_database_usable(tmp_path, location):
    from host_testing.fixtures import run_snippet

    done = run_snippet(STORM.replace("sys.argv[1]", repr(location if location == ":memory:" else str(tmp_path / "f.db"))))
    assert done.returncode == 0, done.stderr


# An interrupt at every point a signal can land in each call: as a call of a Python function
# begins or returns, and as a call of a C function returns.
SWEEP = INTERRUPT_PRELUDE + """
from vantrel import settings
settings.configure(PROJECT)
db.open_database(":memory:")
db.add_factories(*(rec(f"f{i}") for i in range(5)))
calls = {
    "get_all_factories": db.get_all_factories,
    "get_factories_by_name": lambda: db.get_factories_by_name("f1", "f2"),
    "add_factories": lambda: db.add_factories(rec("f1", "ERROR"), rec("f9")),
    "update_factories": lambda: db.update_factories(add=[rec("f8")], remove=["f9"]),
    "set_factories_status_by_names": lambda: db.set_factories_status_by_names("f1", "f2", status="BUSY"),
    "open_database": lambda: db.open_database(":memory:"),
}

class Interrupt:
    def __init__(self, at):
        self.left = at

    def __call__(self, frame, event, arg):
        if event in ("call", "return", "c_return"):
            if self.left == 0:
                sys.setprofile(None)
                raise KeyboardInterrupt
            self.left -= 1

points = 0
for name, call in calls.items():
    for at in range(10_000):
        sys.setprofile(Interrupt(at))
        try:
            call()
        except KeyboardInterrupt:
            points += 1
            check_usable(f"{name}, point {at}")
            continue
        finally:
            sys.setprofile(None)
        break
print(points)
"""


def test_an_interrupt_at_any_point_leaves_the_database_usable(tmp_path):
    from host_testing.fixtures import run_snippet

    (tmp_path / "pyproject.toml").write_text("[tool.vantrel]\n")
    done = run_snippet(SWEEP.replace("PROJECT", repr(str(tmp_path))))
    assert done.returncode == 0, done.stderr
