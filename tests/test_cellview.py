"""The cell view: the kernel's own show first, then the GDS file, the report and the IDE message."""

import inspect
import json
import warnings

import klayout.db as kdb
import klayout.rdb as rdb
import pytest

import pallumet
import pallumet.kcell
import vantrel.core.cellview as cellview_module
import vantrel.vantrel as native
from vantrel.core.cellview import cellview
from host_testing.fixtures import run_snippet


@pytest.fixture
def ring():
    layout = pallumet.KernelLayout("cellview_test")
    cell = layout.create_cell("ring")
    cell.shapes(layout.layer(1, 0)).insert(kdb.Box(0, 0, 1000, 500))
    return cell


def sent():
    return [json.loads(text) for text in native.sent_texts()]


def report(name="checks"):
    database = rdb.ReportDatabase(name)
    database.create_category("overlap")
    return database


def test_frame_and_signature():
    assert cellview_module.__all__ == ["cellview"]
    assert str(inspect.signature(cellview)) == (
        "(cell, lyrdb=None, l2n=None, keep_position=True, save_options=None, use_libraries=True, "
        "library_save_options=None, technology=None, **kwargs)")


def test_cell_is_written_and_shown(host_project, ring):
    assert cellview(ring) is None
    gds = host_project.gds_dir / "show" / "ring.gds"
    layout = kdb.Layout()
    layout.read(str(gds))
    assert layout.top_cell().name == "ring"
    assert sent() == [{"kind": "show_gds", "gds": str(gds), "lyrdb": ""}]
    assert pallumet.kcell.show_calls[0]["layout"] is ring


def test_report_database_object_is_saved(host_project, ring):
    cellview(ring, report())
    saved = host_project.project_dir / "build" / "lyrdb" / "temp" / "ring.lyrdb"
    assert sent()[0]["lyrdb"] == str(saved)
    loaded = rdb.ReportDatabase("x")
    loaded.load(str(saved))
    assert [c.name() for c in loaded.each_category()] == ["overlap"]


def test_report_and_gds_given_as_paths(host_project, tmp_path, monkeypatch):
    existing = tmp_path / "given.lyrdb"
    report().save(str(existing))
    monkeypatch.chdir(tmp_path)
    cellview("out/chip.gds", str(existing))
    cellview("out/chip.gds", tmp_path / "missing.lyrdb")
    assert sent() == [
        {"kind": "show_gds", "gds": str(tmp_path / "out" / "chip.gds"),
         "lyrdb": str(host_project.project_dir / "build" / "lyrdb" / "temp" / "chip.lyrdb")},
        {"kind": "show_gds", "gds": str(tmp_path / "out" / "chip.gds"), "lyrdb": ""},
    ]
    assert not (tmp_path / "out").exists()


def test_a_report_written_short_is_not_shown(host_project, tmp_path):
    """A disk 4 bytes short for the report: one warning naming the report, no message, the earlier report kept."""
    report_path = host_project.project_dir / "build" / "lyrdb" / "temp" / "chip.lyrdb"
    code = f"""
import os, pathlib, warnings
import klayout.rdb as rdb
import vantrel.vantrel as native
from host_testing.fixtures import limit_file_size
from vantrel.core.cellview import cellview
database = rdb.ReportDatabase("checks")
category, top = database.create_category("overlap"), database.create_cell("top")
for i in range(300):
    database.create_item(top, category).add_value(f"overlap {{i}}")
cellview("chip.gds", database)
report = pathlib.Path({str(report_path)!r})
earlier = report.read_bytes()
database.create_item(top, category).add_value("one more")
probe = pathlib.Path({str(tmp_path / "probe.lyrdb")!r})
database.save(str(probe))
native.clear_sent_texts()
limit_file_size(probe.stat().st_size - 4)
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    cellview("chip.gds", database)
limit_file_size(None)
print([str(w.message) for w in caught])
print(native.sent_texts(), report.read_bytes() == earlier, os.listdir(report.parent))
"""
    done = run_snippet(code, env=host_project.env())
    assert done.returncode == 0, done.stderr
    warned, rest = done.stdout.splitlines()
    size = (tmp_path / "probe.lyrdb").stat().st_size
    assert eval(warned) == [f"[Errno 27] File too large: report written short (it ends at byte {size - 4} inside a "
                            f"tag): {str(report_path)!r}"]
    assert rest == "[] True ['chip.lyrdb']"


def test_options_reach_the_kernel_show(host_project, ring):
    other = object()
    cellview(ring, keep_position=0, use_libraries=[], layout=other, extra=1)
    cellview(ring, None, None, True, None, True, None, "tech")
    first, second = pallumet.kcell.show_calls
    assert first["layout"] is other and first["keep_position"] is False and first["use_libraries"] is False
    assert first["extra"] == 1 and first["technology"] is None  # the kernel's own default
    assert second["technology"] == "tech"
    assert (host_project.gds_dir / "show" / "ring.gds").exists()  # the file still uses `cell`


def test_kernel_show_failure_stops_everything(host_project, ring):
    pallumet.kcell.show_error = RuntimeError("no viewer")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeError, match="no viewer"):
            cellview(ring)
    assert not (host_project.gds_dir / "show").exists()
    assert sent() == []


# The whole text, also past a NUL or a lone surrogate.
@pytest.mark.parametrize("text", ["No module named 'vantrel.vantrel'", "caf\udce9 \x00 not sent"])
def test_failure_after_the_kernel_show_becomes_one_warning(host_project, ring, monkeypatch, text):
    class Broken:
        def send_message(self, message):
            raise ModuleNotFoundError(text)

    monkeypatch.setattr(cellview_module, "comms", Broken())
    with pytest.warns(UserWarning) as caught:
        assert cellview(ring) is None
    assert [str(w.message) for w in caught] == [text]
    assert caught[0].filename == __file__


@pytest.mark.parametrize("name", ["../escape", ".", "a\\b"])
def test_cell_name_cannot_leave_the_show_directory(host_project, ring, name):
    ring.name = name
    with pytest.warns(UserWarning) as caught:
        cellview(ring)
    assert [str(w.message) for w in caught] == [f"Cell name {name!r} cannot be used as a file name."]
    assert not (host_project.gds_dir / "escape.gds").exists() and sent() == []


def test_cell_name_with_two_dots_is_a_file_name(host_project, ring):
    ring.name = "a..b"
    cellview(ring)
    gds = host_project.gds_dir / "show" / "a..b.gds"
    assert gds.is_file() and sent()[0]["gds"] == str(gds)


def test_a_name_whose_temporary_name_would_cut_a_character_is_shown(host_project, ring):
    ring.name = "a" + "\u03c1" * 61
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        cellview(ring)
    gds = host_project.gds_dir / "show" / f"{ring.name}.gds"
    assert sorted((host_project.gds_dir / "show").iterdir()) == [gds]
    assert sent()[0]["gds"] == str(gds)


def test_a_link_at_the_show_file_stays(host_project, ring, tmp_path):
    kept = tmp_path / "kept.gds"
    kept.write_bytes(b"earlier show")
    link = host_project.gds_dir / "show" / "ring.gds"
    link.parent.mkdir(parents=True)
    link.symlink_to(kept)
    cellview(ring)
    assert link.is_symlink()
    layout = kdb.Layout()
    layout.read(str(kept))
    assert layout.top_cell().name == "ring"


def test_shows_keep_no_memory_per_write(host_project):
    code = (
        "import sys, pallumet, pallumet.kcell, klayout.db as kdb, vantrel.vantrel as native\n"
        "from vantrel.core.cellview import cellview\n"
        "cell = pallumet.KernelLayout('memory').create_cell('ring')\n"
        "cell.shapes(cell.layout().layer(1, 0)).insert(kdb.Box(0, 0, 1000, 500))\n"
        "def shows(n):\n"
        "    for _ in range(n):\n"
        "        cellview(cell)\n"
        "        native.clear_sent_texts()\n"
        "        pallumet.kcell.show_calls.clear()\n"
        "shows(300)\n"
        "grown = []\n"
        "for _ in range(4):\n"
        "    before = sys.getallocatedblocks()\n"
        "    shows(1000)\n"
        "    grown.append(sys.getallocatedblocks() - before)\n"
        "print(min(grown))\n"
    )
    out = run_snippet(code, env=host_project.env())
    assert out.returncode == 0, out.stderr
    # What each write keeps shows in every round; the IDE link's own timers only now and then.
    assert int(out.stdout) < 100


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: cellview(c, technology=5), "Argument 'technology' has incorrect type (expected str, got int)"),
        (lambda c: cellview(), "cellview() takes at least 1 positional argument (0 given)"),
        (lambda c: cellview(c, *range(8)), "cellview() takes at most 8 positional arguments (9 given)"),
        (lambda c: cellview(c, cell=c), "cellview() got multiple values for keyword argument 'cell'"),
    ],
)
def test_argument_errors(host_project, ring, call, message):
    with pytest.raises(TypeError) as info:
        call(ring)
    assert str(info.value) == message
    assert pallumet.kcell.show_calls == []


def test_show_road_end_to_end(ide_server, host_project):
    # A user's cell.show() with the start-up module loaded reaches the IDE on the port of VTL_WS_PORT.
    code = (
        "import pallumet, vantrel.core.initialize\n"
        "layout = pallumet.KernelLayout('user')\n"
        "layout.create_cell('ring').show()\n"
    )
    out = run_snippet(code, env=dict(host_project.env(), VTL_WS_PORT=str(ide_server.port)))
    assert out.returncode == 0, out.stderr
    gds = host_project.gds_dir / "show" / "ring.gds"
    kdb.Layout().read(str(gds))
    assert [json.loads(t) for t in ide_server.wait_for(1)] == [{"kind": "show_gds", "gds": str(gds), "lyrdb": ""}]
