"""Layout cache: saving and loading the default layout, and deleting cached cells by name."""

import fcntl
import inspect
import logging
import os
import re
import shutil
import subprocess
import sys
import textwrap
import threading
import types

import klayout.db as kdb
import orbisk
import pallumet
import pytest
from orbisk.components import bend, straight

import vantrel.core.layoutcache as lc
from host_testing.fixtures import run_snippet, start_snippet
from vantrel.models import FactoryRecord

GDS_HEADER = bytes.fromhex("00060002")


@pytest.fixture
def kl(host_project, clean_default_layout, caplog):
    caplog.set_level(logging.DEBUG, logger="vantrel")
    return clean_default_layout


@pytest.fixture
def db(kl):
    import vantrel.core.database as database

    return database


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "vantrel"]


def cells(kl, *names):
    """Plain cells in the default layout, in index order; names may repeat."""
    made = [kl.create_cell(None if name is None else "tmp") for name in names]
    for cell, name in zip(made, names):
        if name is not None:
            cell.name = name
    return made


def snapshot(kl):
    """Every registered cell with its kernel data, keyed by name."""
    out = {}
    for base in kl.tkcells.values():
        info = kl.layout
        ports = [(p.name, round(p.dcplx_trans.disp.x, 3), round(p.dcplx_trans.disp.y, 3), p.dcplx_trans.angle,
                  p.width, str(info.get_info(p.layer)), p.port_type) for p in base.ports]
        out[base.name] = (base.factory_name, dict(base.settings), ports)
    return out


def test_module_frame():
    code = (
        "import sys, vantrel.core\n"
        "before = set(sys.modules)\n"
        "import vantrel.core.layoutcache as lc\n"
        "new = sorted(n for n in set(sys.modules) - before if n.split('.')[0] not in sys.stdlib_module_names)\n"
        "names = [n for n in vars(lc) if not n.startswith('__')]\n"
        "print(repr((lc.__all__, new, names[:5], [type(getattr(lc, n)).__name__ for n in names[1:5]])))\n"
    )
    done = run_snippet(code)
    assert done.returncode == 0, done.stderr
    all_, new, names, kinds = eval(done.stdout)
    assert all_ == ["clear_cells_from_cache"]
    assert new == ["vantrel.core.layoutcache", "vantrel.core.lazy"]
    assert names == ["lazy_import", "obx", "log", "settings", "db"]
    assert kinds == ["LazyModule", "LazyCallable", "LazyModule", "LazyModule"]
    assert str(inspect.signature(lc.clear_cells_from_cache)) == "(*factory_names, remove_unnamed=True)"
    with pytest.raises(TypeError, match=r"^load_layoutcache\(\) takes exactly 0 positional arguments \(1 given\)$"):
        lc.load_layoutcache(1)
    with pytest.raises(TypeError, match=r"^Argument 'cell_idx' has incorrect type \(expected int, got str\)$"):
        lc._delete_cell(orbisk.default_layout, "3")


# ---- save and load ------------------------------------------------------------------------------------


def test_paths_follow_the_settings(host_project, kl):
    from vantrel import settings

    assert lc._layoutcache_path() == host_project.build_dir / "layoutcache.oas"
    settings.configure(project_dir=host_project.project_dir, build_dir=host_project.project_dir / "elsewhere")
    assert lc._temp_layoutcache_path() == host_project.project_dir / "elsewhere" / "layoutcache.temp.gds"


def test_round_trip_restores_cells_and_keeps_layers(host_project, kl, db, caplog):
    gap = kl.layer(50, 0)
    kl.layer(60, 0)
    kl.delete_layer(gap)
    layers_before = [(i, str(kl.get_info(i))) for i in kl.layer_indexes()]
    top = orbisk.Component("top")
    top.create_inst(straight(length=4.0), name="s1")
    top.create_inst(bend(), kdb.DCplxTrans(1, 0, False, 4, 0), name="b1")
    top.create_port("in", (0, 0), 180, layer=(1, 0))
    kl.layout.add_meta_info(kdb.LayoutMetaInfo("stamp", "v1", None, True))
    saved = snapshot(kl)
    shutil.rmtree(host_project.build_dir)  # the project load made it for the log directory

    assert lc.save_layoutcache() is kl
    cache = host_project.build_dir / "layoutcache.oas"
    assert cache.read_bytes()[:4] == GDS_HEADER
    assert not (host_project.build_dir / "layoutcache.temp.gds").exists()
    assert messages(caplog) == []

    kl.clear(keep_layers=True)
    kl.layout.add_meta_info(kdb.LayoutMetaInfo("stamp", "stale", None, True))
    stray = kl.layer(70, 0)
    assert lc.load_layoutcache() is kl
    assert messages(caplog) == ["Loading LAYOUTCACHE from file."]
    assert snapshot(kl) == saved
    assert [(i, str(kl.get_info(i))) for i, _ in layers_before] == layers_before
    assert str(kl.get_info(stray)) == "70/0"
    assert kl.layout.meta_info_value("stamp") == "v1"
    assert kl["top"].insts["s1"].cell.factory_name == "straight"


def test_load_without_file_changes_nothing(kl, caplog):
    (a,) = cells(kl, "a")
    entry = kl.tkcells[a.cell_index()]
    assert lc.load_layoutcache() is kl
    assert messages(caplog) == ["Creating new LAYOUTCACHE."]
    assert kl.tkcells == {a.cell_index(): entry}


def test_a_dead_saves_temporary_file_is_replaced_and_a_live_save_left_alone(host_project, kl, db, caplog):
    a1, _, a2 = cells(kl, "a", "b", "a")
    build = host_project.build_dir
    temp, lock, cache = build / "layoutcache.temp.gds", build / "layoutcache.temp.gds.lock", build / "layoutcache.oas"
    temp.write_bytes(b"left by a save that died")
    assert lc.save_layoutcache() is kl
    assert cache.read_bytes()[:4] == GDS_HEADER and not temp.exists() and not lock.exists()
    assert sorted(b.name for b in kl.tkcells.values()) == ["a", "b"] and a2.cell_index() in kl.tkcells
    assert messages(caplog) == []

    earlier = cache.read_bytes()
    cells(kl, "c")
    with open(lock, "w") as held:  # a save at work elsewhere
        fcntl.flock(held, fcntl.LOCK_EX)
        temp.write_bytes(b"busy")
        assert lc.save_layoutcache() is kl
        assert temp.read_bytes() == b"busy" and cache.read_bytes() == earlier
    assert messages(caplog) == [f"LAYOUTCACHE not saved: another save is writing {temp}"]


@pytest.mark.parametrize("failing", ["write", "directory"])
def test_failed_save_leaves_no_temporary_file(host_project, kl, monkeypatch, failing):
    cells(kl, "a")
    build = host_project.build_dir
    temp, cache = build / "layoutcache.temp.gds", build / "layoutcache.oas"

    def broken(*args, **kwargs):
        temp.write_bytes(b"partial")
        raise OSError("disk full")

    if failing == "write":
        monkeypatch.setattr(kl, "write", broken)
    else:
        (cache / "mine").mkdir(parents=True)  # the data must not land inside it
    with pytest.raises(OSError, match="disk full" if failing == "write" else re.escape(repr(str(cache)))) as raised:
        lc.save_layoutcache()
    assert "layoutcache.temp.gds" not in str(raised.value)  # the caller asked for the cache
    left = sorted(p.name for p in build.iterdir() if "layoutcache" in p.name)
    if failing == "directory":
        assert left == ["layoutcache.oas"] and [p.name for p in cache.iterdir()] == ["mine"]
        shutil.rmtree(cache)
    else:
        assert left == []
    monkeypatch.undo()
    lc.save_layoutcache()
    assert cache.is_file()


def test_a_linked_cache_is_replaced_beside_its_target(host_project, kl, tmp_path, monkeypatch):
    cells(kl, "a")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    target = elsewhere / "cache.gds"
    target.write_bytes(b"old")
    link = host_project.build_dir / "layoutcache.oas"
    link.parent.mkdir(parents=True, exist_ok=True)
    link.symlink_to(target)
    written, write = [], kl.write
    monkeypatch.setattr(kl, "write", lambda path, **options: (written.append(path), write(path, **options)))
    lc.save_layoutcache()
    assert written == [elsewhere / "layoutcache.temp.gds"]
    assert link.is_symlink() and target.read_bytes()[:4] == GDS_HEADER
    assert sorted(p.name for p in elsewhere.iterdir()) == ["cache.gds"]


def test_a_link_at_the_temporary_path_goes_and_what_it_names_stays(host_project, kl):
    cells(kl, "a")
    build = host_project.build_dir
    mine = build / "mine.gds"
    mine.write_bytes(b"mine")
    (build / "layoutcache.temp.gds").symlink_to(mine)
    lc.save_layoutcache()
    assert mine.read_bytes() == b"mine" and (build / "layoutcache.oas").read_bytes()[:4] == GDS_HEADER
    assert sorted(p.name for p in build.iterdir() if p.suffix in (".gds", ".oas", ".lock")) == [
        "layoutcache.oas", "mine.gds"]


def cache_child(project_dir, body):
    """A child process on the project with its own default layout; `add(n)` makes n cells with shapes."""
    return textwrap.dedent(f"""
        import os, pathlib, signal, sys
        import klayout.db as kdb, orbisk
        import vantrel.core.database as database
        import vantrel.core.layoutcache as lc
        from vantrel import settings
        from host_testing.fixtures import limit_file_size
        settings.configure(project_dir=pathlib.Path({str(project_dir)!r}))
        database.open_database(":memory:")
        kl = orbisk.default_layout
        def add(count):
            for i in range(count):
                c = orbisk.Component(f"c{{len(kl.tkcells)}}")
                c.shapes(kl.layer(1, 0)).insert(kdb.DBox(0, 0, 1 + i, 1))
    """) + textwrap.dedent(body)


WRITTEN_SHORT = "[Errno 27] File too large: layout file written short (it ends at byte "


@pytest.mark.parametrize(("limit", "reported"), [
    pytest.param("size - 4", WRITTEN_SHORT, id="by 4 bytes"),
    pytest.param("size // 2", WRITTEN_SHORT, id="by half"),
    pytest.param("4096", "[Errno 27] File too large: ", id="early"),  # KLayout's writer notices this one
])
def test_a_save_on_a_short_disk_keeps_the_earlier_cache(host_project, limit, reported):
    cache = host_project.build_dir / "layoutcache.oas"
    done = run_snippet(cache_child(host_project.project_dir, f"""
        add(20)
        lc.save_layoutcache()
        cache = lc._layoutcache_path()
        earlier = cache.read_bytes()
        add(300)
        kl.write(cache.parent / "probe.gds")
        size = (cache.parent / "probe.gds").stat().st_size
        (cache.parent / "probe.gds").unlink()
        limit_file_size({limit})
        try:
            lc.save_layoutcache()
        except OSError as error:
            print(error)
        print(cache.read_bytes() == earlier, sorted(p.name for p in cache.parent.iterdir() if "layoutcache" in p.name))
        limit_file_size(None)
        lc.save_layoutcache()
        kl.clear(keep_layers=True)
        lc.load_layoutcache()
        print(len(kl.tkcells))
    """))
    assert done.returncode == 0, done.stderr
    message, kept, count = done.stdout.splitlines()
    assert message.startswith(reported) and message.endswith(f": {str(cache)!r}")
    assert kept == "True ['layoutcache.oas']" and count == "320"


# Root reads and writes past file modes; without these two capabilities it meets them as anyone does.
WITH_FILE_MODES = """
import ctypes, os, sys
for capability in (1, 2):  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
    ctypes.CDLL(None).prctl(24, capability, 0, 0, 0)  # PR_CAPBSET_DROP; refused, and needless, for others
os.execv(sys.executable, [sys.executable, "-c", {body!r}])
"""


@pytest.mark.parametrize(("read_only", "outcome"), [
    pytest.param("lock", "saved", id="lock-file-left-read-only"),
    pytest.param("directory", "13 Permission denied cache", id="read-only-directory"),
    pytest.param("lock directory", "13 Permission denied cache", id="read-only-directory-lock-file-left"),
])
def test_read_only_files_and_directories(host_project, read_only, outcome):
    done = run_snippet(WITH_FILE_MODES.format(body=cache_child(host_project.project_dir, f"""
        add(3)
        lc.save_layoutcache()
        cache = lc._layoutcache_path()
        earlier = cache.read_bytes()
        add(3)
        lock = cache.parent / "layoutcache.temp.gds.lock"
        if "lock" in {read_only!r}:
            lock.touch(0o444)
        if "directory" in {read_only!r}:
            cache.parent.chmod(0o555)
        try:
            lc.save_layoutcache()
            print("saved")
        except OSError as error:
            print(error.errno, error.strerror, "cache" if error.filename == str(cache) else error.filename)
        cache.parent.chmod(0o755)
        print(cache.read_bytes() == earlier, sorted(p.name for p in cache.parent.iterdir() if "layoutcache" in p.name))
    """)))
    assert done.returncode == 0, done.stderr[-3000:]
    left = ["layoutcache.oas"] + (["layoutcache.temp.gds.lock"] if read_only == "lock directory" else [])
    assert done.stdout.splitlines() == [outcome, f"{outcome != 'saved'} {left}"]


THREADS = """
import threading, time, traceback
add(300)
names = sorted(b.name for b in kl.tkcells.values())
lc.save_layoutcache()
sys.setswitchinterval(1e-5)
errors = []

def repeat(call):
    end = time.monotonic() + 2
    try:
        while time.monotonic() < end:
            call()
    except Exception:
        errors.append(traceback.format_exc())

threads = [threading.Thread(target=repeat, args=(getattr(lc, name + "_layoutcache"),)) for name in sys.argv[1:]]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
on_disk = kdb.Layout()
on_disk.read(str(lc._layoutcache_path()))
print("".join(errors)[-3000:] or "no error")
print(sorted(b.name for b in kl.tkcells.values()) == names, sorted(c.name for c in on_disk.each_cell()) == names)
"""


@pytest.mark.parametrize("calls", [["load", "load"], ["load", "save"], ["load", "save", "save"]], ids="-".join)
def test_loads_and_saves_in_threads_lose_no_cell(host_project, calls):
    done = subprocess.run([sys.executable, "-c", cache_child(host_project.project_dir, THREADS), *calls],
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines() == ["no error", "True True"]


@pytest.mark.parametrize("moment", ["before writing", "half written", "written"])
def test_a_save_killed_mid_way_loses_nothing_and_blocks_no_later_save(host_project, kl, caplog, moment):
    cache = host_project.build_dir / "layoutcache.oas"
    cells(kl, "a")
    lc.save_layoutcache()
    earlier = cache.read_bytes()
    child = start_snippet(cache_child(host_project.project_dir, f"""
        add(50)
        write = kl.write
        def stopping(path, **options):
            if {moment!r} != "before writing":
                write(path, **options)
            if {moment!r} == "half written":
                os.truncate(path, os.path.getsize(path) // 2)
            print("saving", flush=True)
            signal.pause()
        kl.write = stopping
        lc.save_layoutcache()
    """))
    guard = threading.Timer(60, child.kill)
    guard.start()
    try:
        assert child.stdout.readline() == "saving\n", child.stderr.read()
        cells(kl, "b")
        lc.save_layoutcache()  # the child's save is at work
        assert cache.read_bytes() == earlier and messages(caplog)[-1].startswith("LAYOUTCACHE not saved")
    finally:
        child.kill()
        child.communicate()
        guard.cancel()
    assert cache.read_bytes() == earlier
    lc.save_layoutcache()
    assert sorted(p.name for p in cache.parent.iterdir() if "layoutcache" in p.name) == ["layoutcache.oas"]
    kl.clear(keep_layers=True)
    lc.load_layoutcache()
    assert sorted(b.name for b in kl.tkcells.values()) == ["a", "b"]


ENDLIB = bytes.fromhex("00040400")


def good_gds(tmp_path, dbu=0.001):
    """A cache as a save writes it: a cell with shapes and kernel data."""
    src = pallumet.KernelLayout("src")
    src.layout.dbu = dbu
    cell = src.create_cell("X")
    cell.shapes(src.layer(1, 0)).insert(kdb.DBox(0, 0, 1, 1))
    cell.create_port("o1", (0, 0), layer=(1, 0))
    cell.factory_name = "f"
    src.write(tmp_path / "good.gds")
    return (tmp_path / "good.gds").read_bytes()


def record_offsets(gds, record_type):
    at, found = 0, []
    while at < len(gds):
        if gds[at + 2] == record_type:
            found.append(at)
        at += int.from_bytes(gds[at : at + 2], "big")
    return found


def patched(gds, record_type, data):
    """The first record of the type with its data starting with `data`."""
    at = record_offsets(gds, record_type)[0] + 4
    return gds[:at] + data + gds[at + len(data) :]


def retyped_first_boundary(good):
    at = record_offsets(good, 0x08)[0]
    return good[: at + 2] + b"\x2f" + good[at + 3 :]


# Each case: what the file holds, made from a good cache, and the error behind the one raised
# (None where KLayout's reader names the file itself).
UNREADABLE = [
    pytest.param(lambda good: b"", None, id="empty"),
    pytest.param(lambda good: good()[: len(good()) // 2], None, id="truncated"),
    pytest.param(lambda good: good()[:-4], None, id="no-endlib"),
    pytest.param(lambda good: b"not a layout at all", None, id="garbage"),
    pytest.param(lambda good: good()[:6] + b"\x00\x02" + good()[8:], None, id="bad-record"),
    # well framed, yet unreadable
    pytest.param(lambda good: good()[:6] + ENDLIB, None, id="header-then-endlib"),
    pytest.param(lambda good: retyped_first_boundary(good()), None, id="retyped-record"),
    pytest.param(lambda good: good()[: record_offsets(good(), 0x04)[0]] + bytes.fromhex("0004ee00") + ENDLIB, None,
                 id="unknown-record"),
    # read by KLayout, yet not a library the default layout can take
    pytest.param(lambda good: patched(good(), 0x06, b"\xff"), RuntimeError, id="cell-name-not-utf8"),
    pytest.param(lambda good: patched(good(), 0x03, bytes(16)), ValueError, id="zero-units"),
    pytest.param(lambda good: good(0.005)[: len(good(0.005)) // 2], None, id="truncated-other-dbu"),
]


@pytest.mark.parametrize(("content", "cause"), UNREADABLE)
@pytest.mark.parametrize("filled", [True, False], ids=["filled", "empty-library"])
def test_unreadable_cache_leaves_the_library_as_it_was(host_project, kl, tmp_path, content, cause, filled):
    cache = host_project.build_dir / "layoutcache.oas"
    cache.write_bytes(content(lambda dbu=0.001: good_gds(tmp_path, dbu)))
    kl.layer(7, 0)
    kl.layout.add_meta_info(kdb.LayoutMetaInfo("stamp", "mine", None, True))
    if filled:
        s = straight()
        top = orbisk.Component("top")
        top.create_inst(s)
    layers = [(i, str(kl.get_info(i))) for i in kl.layer_indexes()]
    registry, tkcells = dict(kl.tkcells), kl.tkcells
    live = {c.cell_index(): c.name for c in kl.layout.each_cell()}

    with pytest.raises(RuntimeError, match=re.escape(str(cache))) as raised:
        lc.load_layoutcache()
    assert type(raised.value.__cause__) is (type(None) if cause is None else cause)
    assert kl.tkcells is tkcells and kl.tkcells == registry
    assert all(kl.tkcells[i] is entry for i, entry in registry.items())
    assert {c.cell_index(): c.name for c in kl.layout.each_cell()} == live
    assert [(i, str(kl.get_info(i))) for i in kl.layer_indexes()] == layers
    assert kl.layout.dbu == 0.001
    assert [(m.name, m.value) for m in kl.layout.each_meta_info()] == [("stamp", "mine")]
    if filled:
        assert s.name == "straight" and s.ports["o1"] and kl[top.cell_index()].name == "top"
    assert straight(length=3.0).dbbox().width() == 3.0  # later builds land on the grid they had


LOAD_INTERRUPTED = """
import itertools
import klayout.db as kdb
import orbisk
from orbisk.components import straight
import vantrel.core.database as database
import vantrel.core.layoutcache as lc
from host_testing.fixtures import call_interrupted

database.open_database(":memory:")
kl = orbisk.default_layout

def built():  # entries bound to their cells
    kl.clear()
    kl.layer(7, 0)
    kl.layout.add_meta_info(kdb.LayoutMetaInfo("stamp", "mine", None, True))
    orbisk.Component("top").create_inst(straight())

def read():  # entries whose cells are not bound yet
    kl.clear()
    lc.load_layoutcache()

def library():
    return (kl.layout, kl.tkcells, list(kl.tkcells.items()), [(c.cell_index(), c.name) for c in kl.layout.each_cell()],
            [(i, str(kl.get_info(i))) for i in kl.layer_indexes()],
            [(m.name, m.value) for m in kl.layout.each_meta_info()], kl.layout.dbu)

def sweep(fill, error):
    fill()
    before = library()
    for point in itertools.count():
        fired, raised = call_interrupted(lc.load_layoutcache, point, error)
        now = library()
        if raised is None:
            # The load ran to its end: past its last point, or past one where the interpreter
            # itself drops what is raised (a weak reference's callback). What was kept of the
            # old library is dead.
            assert [c.name for c in kl.layout.each_cell()] == ["X"] and [p.name for p in kl["X"].ports] == ["o1"]
            assert all(entry.kdb_cell._destroyed() for _, entry in before[2])
            if not fired:
                return point
            fill()
            before = library()
            continue
        assert now[0] is before[0] and now[1] is before[1], point
        assert all(a is b for (_, a), (_, b) in zip(now[2], before[2])) and now[2:] == before[2:], (point, raised)

print(sweep(built, KeyboardInterrupt) + sweep(read, MemoryError))
"""


def test_load_interrupted_anywhere_keeps_the_library(host_project, kl, tmp_path):
    (host_project.build_dir / "layoutcache.oas").write_bytes(good_gds(tmp_path))
    done = run_snippet(LOAD_INTERRUPTED, env=host_project.env())
    assert done.returncode == 0, done.stderr[-3000:]
    assert int(done.stdout) > 200


def test_load_failing_for_another_reason_names_the_file(host_project, kl, tmp_path, monkeypatch):
    cache = host_project.build_dir / "layoutcache.oas"
    cache.write_bytes(good_gds(tmp_path))
    monkeypatch.setattr(type(kl), "read", lambda *args, **kwargs: cache.unlink() or open(cache))
    with pytest.raises(RuntimeError, match=f"^Cannot load the layout cache {re.escape(str(cache))}: ") as raised:
        lc.load_layoutcache()
    assert isinstance(raised.value.__cause__, FileNotFoundError)


def test_load_reads_an_oasis_cache_too(host_project, kl):
    orbisk.Component("top").create_port("p", (1, 2), layer=(1, 0))
    kl.write(host_project.build_dir / "layoutcache.oas")  # real OASIS under the cache name
    kl.clear(keep_layers=True)
    lc.load_layoutcache()
    assert [p.name for p in kl["top"].ports] == ["p"]


# ---- duplicate names before a save ---------------------------------------------------------------------


def names_by_index(kl):
    return {i: b.name for i, b in kl.tkcells.items()}


def live_cells(kl):
    return sorted(c.cell_index() for c in kl.layout.each_cell())


def test_duplicate_names_keep_the_highest_index(host_project, kl):
    c = cells(kl, "u0", "u1", "u2", "dup", "u4", "u5", "u6", "dup", "tri", "tri", "tri")
    c[1].create_inst(c[3])  # a parent of the lower "dup" goes with it
    c[2].create_inst(c[1])
    deleted = lc._remove_duplicate_cell_names(kl)
    assert deleted == [1, 2, 3, 8, 9]
    assert names_by_index(kl) == {0: "u0", 4: "u4", 5: "u5", 6: "u6", 7: "dup", 10: "tri"}


def test_duplicate_survivor_that_places_its_namesake_goes_too(kl):
    low, high = cells(kl, "dup", "dup")
    high.create_inst(low)
    assert lc._remove_duplicate_cell_names(kl) == [0, 1]
    assert kl.tkcells == {} and live_cells(kl) == []



def test_a_days_build_keeps_its_status_through_the_save(host_project, kl, db, monkeypatch):
    import vantrel.core.build as build

    @orbisk.cell
    def wg(length: float = 3.0):
        c = orbisk.Component()
        c.shapes(c.kernel_layout.layer(1, 0)).insert(kdb.DBox(0, -0.25, length, 0.25))
        return c

    @orbisk.cell
    def holder():
        c = orbisk.Component()
        c.create_inst(wg())
        return c

    pdk = orbisk.Pdk(name="day", cells={"wg": wg, "holder": holder})
    monkeypatch.setattr(build, "pdk", types.SimpleNamespace(get_pdk=lambda: pdk.activate() or pdk))
    monkeypatch.setattr(build, "cg", types.SimpleNamespace(get_static_records=dict))
    db.add_factories(rec("wg", "UNKNOWN"), rec("holder", "UNKNOWN"))
    build.build_by_names("wg", "holder")
    lc.save_layoutcache()

    kl.clear(keep_layers=True)  # the next day
    lc.load_layoutcache()
    db.sync_from_layoutcache()
    build.build_by_names("wg")
    db.calls.clear()
    lc.save_layoutcache()
    # the older wg goes, and the holder placing it: wg's newest cell stays, holder has none left
    assert {n: r.status for n, r in db.get_all_factories().items()} == {"holder": "UNKNOWN", "wg": "SUCCESS"}
    assert [(name, args) for name, args, _ in db.calls[1:3]] == [
        ("add_factories", (rec("holder", "UNKNOWN"),)),
        ("remove_components_by_factories", ("wg", "holder")),
    ]
    assert sorted(b.name for b in kl.tkcells.values()) == ["wg"]


# ---- deletion by name ----------------------------------------------------------------------------------


def rec(name, status="SUCCESS"):
    return FactoryRecord(name=name, source="/p/cells.py", status=status)


def test_delete_by_factory_takes_ancestors_and_resets_records(kl, db):
    c = cells(kl, *(f"c{i}" for i in range(10)))
    c[4].factory_name = c[9].factory_name = "f"
    c[2].factory_name = "g"
    c[2].create_inst(c[9])
    for cell in c:
        cell.locked = True
    db.add_factories(rec("f"), rec("g"), rec("h"))
    db.sync_from_layoutcache()
    db.calls.clear()

    assert lc.clear_cells_from_cache("f") == [2, 4, 9]
    assert sorted(names_by_index(kl)) == live_cells(kl) == [0, 1, 3, 5, 6, 7, 8]
    statuses = {n: r.status for n, r in db.get_all_factories().items()}
    assert statuses == {"f": "UNKNOWN", "g": "UNKNOWN", "h": "SUCCESS"}
    assert db.get_factories_by_idxs(2, 4, 9) == {}
    assert [(name, args) for name, args, _ in db.calls[:3]] == [
        ("get_factories_by_idxs", (2, 4, 9)),
        ("add_factories", (rec("g", "UNKNOWN"), rec("f", "UNKNOWN"))),
        ("remove_components_by_factories", ("g", "f")),
    ]


def test_names_pick_factories_before_cells(kl, db):
    built = [straight(length=4.0).cell_index(), straight(length=2.0).cell_index()]
    single = cells(kl, "straight", "keep", "single")[2].cell_index()
    assert lc.clear_cells_from_cache("straight", "single", "single", "ghost") == sorted([*built, single])
    assert sorted(names_by_index(kl).values()) == ["keep", "straight"]


def test_without_names_only_unnamed_top_cells_go(kl, db):
    made = cells(kl, "Unnamed_3", "unnamed_child", "unamed_3", "my_UNNAMED_cell", None)
    made[0].create_inst(made[1])
    top, child, keep, lower, odd_index = (c.cell_index() for c in made)
    kl.tkcells.pop(odd_index)  # an unregistered top cell is never taken as unnamed
    kl.layout.cell(odd_index).name = "Unnamed_odd"
    db.calls.clear()

    # the child becomes a top cell only once its parent is gone: a second pass
    assert lc.clear_cells_from_cache() == [top, lower, child]
    assert [c[:2] for c in db.calls[:3]] == [
        ("get_factories_by_idxs", ()),
        ("add_factories", ()),
        ("remove_components_by_factories", ()),
    ]
    assert names_by_index(kl) == {keep: "unamed_3"}
    assert kl.layout.cell(odd_index).name == "Unnamed_odd"


def test_remove_unnamed_false_keeps_unnamed_cells(kl, db):
    unnamed, named = (c.cell_index() for c in cells(kl, None, "x"))
    assert lc.clear_cells_from_cache("x", remove_unnamed=0) == [named]
    assert list(kl.tkcells) == [unnamed]


def test_registry_entries_without_a_live_cell_are_dropped(kl, db):
    a, b, gone = (c.cell_index() for c in cells(kl, "a", "b", "gone"))
    stale = kl.tkcells[gone]
    kl.layout.delete_cell(gone)
    kl.tkcells[77] = stale
    assert lc._delete_cells(kl, [77, gone, a, a]) == [a]
    assert list(kl.tkcells) == [b]


@pytest.mark.parametrize("object_made", [False, True], ids=["cell-object-unmade", "cell-object-made"])
def test_cell_deleted_before_its_kernel_data_was_read(kl, db, tmp_path, object_made):
    src = pallumet.KernelLayout("src")
    src.create_cell("x").factory_name = "f"
    src.create_cell("y")
    src.write(tmp_path / "cells.gds")
    kl.read(tmp_path / "cells.gds")
    x = kl.layout.cell("x").cell_index()
    if object_made:
        kl.tkcells[x].kdb_cell
    kl.layout.delete_cell(x)

    assert lc.clear_cells_from_cache("x") == []
    assert list(names_by_index(kl).values()) == ["y"]


def test_a_cell_placed_while_deleting_stops_the_deletion_losing_nothing(host_project, kl, db, monkeypatch):
    doomed, other, keep = cells(kl, "doomed", "other", "keep")
    doomed.shapes(kl.layer(1, 0)).insert(kdb.DBox(0, 0, 1, 1))
    open_parent = cells(kl, "open_parent")[0]
    for cell in (doomed, other, keep):
        cell.locked = True
    choose = lc._all_cell_idxs_to_delete

    def build_meanwhile(layout, idxs):
        chosen = choose(layout, idxs)
        # a build places the doomed cell in a new parent and locks it, as built cells are
        parent = orbisk.Component("parent")
        parent.create_inst(doomed)
        parent.locked = True
        open_parent.create_inst(doomed)
        return chosen

    monkeypatch.setattr(lc, "_all_cell_idxs_to_delete", build_meanwhile)
    registry = dict(kl.tkcells)
    with pytest.raises(RuntimeError, match="^Cell 'parent' cannot be modified as it is locked: it places 'doomed'"):
        lc.clear_cells_from_cache("doomed", "other")
    assert sorted(names_by_index(kl)) == live_cells(kl)
    assert all(kl.tkcells[i] is entry for i, entry in registry.items())
    assert doomed.locked and other.locked and not doomed.dbbox().empty() and len(list(open_parent.each_inst())) == 1

    monkeypatch.undo()
    lc.save_layoutcache()
    placed_in = sorted([doomed.cell_index(), open_parent.cell_index(), kl["parent"].cell_index()])
    assert lc.clear_cells_from_cache("doomed") == placed_in


BUILDS_BESIDE_A_CLEAR = """
import sys, threading
import orbisk
from orbisk.components import straight
import vantrel.core.database as database
import vantrel.core.layoutcache as lc
from vantrel import settings

settings.configure(project_dir=sys.argv[1])
database.open_database(":memory:")
sys.setswitchinterval(1e-6)
kl = orbisk.default_layout

@orbisk.cell
def holder(n: int = 0, t: int = 0):
    c = orbisk.Component()
    c.create_inst(straight(length=1.0 + n % 3))
    return c

def build(t):
    for n in range(400):
        try:
            holder(n=n, t=t)
        except RuntimeError:
            pass  # the clear took a cell this build was using

builders = [threading.Thread(target=build, args=(t,)) for t in range(2)]
refused = 0
for b in builders:
    b.start()
while any(b.is_alive() for b in builders):
    try:
        lc.clear_cells_from_cache("straight", remove_unnamed=False)
    except RuntimeError as error:
        assert "cannot be modified as it is locked" in str(error), error
        refused += 1
for b in builders:
    b.join()
live = sorted(c.cell_index() for c in kl.layout.each_cell())
assert sorted(kl.tkcells) == live, (len(kl.tkcells), len(live))
lc.save_layoutcache()
print("ok", refused)
"""


def test_builds_beside_a_clear_keep_every_cell_registered(host_project):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", BUILDS_BESIDE_A_CLEAR, str(host_project.project_dir)], env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.startswith("ok")


@pytest.mark.parametrize("failing", ["delete_cells", "interrupt"])
def test_a_failing_deletion_puts_entries_and_locks_back(kl, db, monkeypatch, failing):
    a, b = cells(kl, "a", "b")
    b.create_inst(a)
    a.locked = True
    registry = dict(kl.tkcells)
    error = KeyboardInterrupt() if failing == "interrupt" else RuntimeError("refused")

    class Refusing:
        def __init__(self, layout):
            self.layout = layout

        def __getattr__(self, name):
            return getattr(self.layout, name)

        def delete_cells(self, indices):
            raise error

    proxy = type("Proxy", (), {"layout": Refusing(kl.layout), "tkcells": kl.tkcells})()
    with pytest.raises(type(error)):
        lc._delete_cells(proxy, [a.cell_index()])
    assert kl.tkcells == registry and a.locked and not b.locked


def test_maybe_get_factory_name():
    class Odd:
        factory_name = 5

    class Broken:
        @property
        def factory_name(self):
            raise ValueError("Cell x has no factory name.")

    assert lc._maybe_get_factory_name(Broken()) is None and lc._maybe_get_factory_name(object()) is None
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        lc._maybe_get_factory_name(Odd())


# ---- two projects in one process ----------------------------------------------------------------

README = os.path.join(os.path.dirname(__file__), os.pardir, "README.md")

APART_CELLS = """\
import klayout.db as kdb
import orbisk


@orbisk.cell
def apart_wg() -> orbisk.Component:
    c = orbisk.Component()
    c.shapes(c.kernel_layout.layer(1, 0)).insert(kdb.DBox(0, 0, 5, 1))
    return c


@orbisk.cell
def {name}_only() -> orbisk.Component:
    c = orbisk.Component()
    c.create_inst(apart_wg())
    return c
"""


def readme_switch():
    """The calls the README gives for switching projects in one process, as its reader copies them."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    return textwrap.dedent(text.split("switch with all of\n\n", 1)[1].split("\n\n", 1)[0])


def test_two_projects_switched_the_readme_way_keep_apart(kl, tmp_path):
    """Project A built and saved, then B: nothing of A in B's database or cache, B's statuses its own."""
    import sqlite3

    import vantrel.core.build as build
    import vantrel.core.depgraph as depgraph
    import vantrel.core.pdk as pdk
    from vantrel import settings

    def project(name):
        root = tmp_path / name
        (root / name).mkdir(parents=True)
        (root / "pyproject.toml").write_text(f'[project]\nname = "{name}"\n\n[tool.vantrel]\n')
        (root / name / "__init__.py").write_text("")
        (root / name / "cells.py").write_text(APART_CELLS.format(name=name))
        return root

    def switch_and_build(root):
        exec(readme_switch(), {"settings": settings, "pdk": pdk, "depgraph": depgraph, "orbisk": orbisk,
                               "other": root})
        pdk.register_cells()
        build.build_by_names("apart_wg", f"{root.name}_only")
        lc.save_layoutcache()
        with sqlite3.connect(root / "build" / "factories.sqlite3") as raw:
            components = sorted(raw.execute("SELECT factory_name, cell_name FROM components"))
            statuses = dict(raw.execute("SELECT name, status FROM factories WHERE pdk_type = 'pdk'"))
        cache = pallumet.KernelLayout("cache")
        cache.read(root / "build" / "layoutcache.oas")
        return components, statuses, sorted(base.name for base in cache.tkcells.values())

    try:
        for name in ["apart_a", "apart_b"]:
            own = f"{name}_only"
            assert switch_and_build(project(name)) == (
                [(own, own), ("apart_wg", "apart_wg")], {own: "SUCCESS", "apart_wg": "SUCCESS"}, [own, "apart_wg"])
    finally:
        for name in [n for n in sys.modules if n.split(".")[0] in ("apart_a", "apart_b")]:
            del sys.modules[name]
        pdk.clear_caches()
        depgraph.invalidate_graph_cache()
        depgraph.default_lib_paths.cache_clear()
