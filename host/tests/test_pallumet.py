"""Kernel library stand-in: file round trips, show routing, forwarding and naming."""

import subprocess
import sys
from typing import Any

import klayout.db as kdb
import pytest

import pallumet
import pallumet.kcell
from host_testing.fixtures import run_snippet


@pytest.fixture
def show_state():
    pallumet.kcell.show_calls.clear()
    pallumet.kcell.show_error = None
    original = pallumet.config.show_function
    yield pallumet.kcell
    pallumet.kcell.show_calls.clear()
    pallumet.kcell.show_error = None
    pallumet.config.show_function = original


def build_layout(name: str = "SRC") -> pallumet.KernelLayout:
    """A child cell with ports and factory data, placed three times (named, unnamed, array) in TOP."""
    kl = pallumet.KernelLayout(name)
    child = kl.create_cell("WG")
    child.shapes(kl.layer(1, 0)).insert(kdb.DBox(0, -0.25, 10, 0.25))
    child.create_port("o1", (0, 0), 180, layer=(1, 0))
    child.create_port("o2", (10, 0), 0, width=1.0, layer=(1, 0), port_type="electrical")
    child.factory_name = "straight"
    child.settings = {"length": 10.0, "pair": (1, 2), "handle": object()}
    child.lvs_equivalent_ports = [["o1", "o2"]]
    child.locked = True
    top = kl.create_cell("TOP")
    top.create_inst(child, kdb.DCplxTrans(1, 90, False, 5, 5), name="s1")
    top.create_inst(child, kdb.DTrans(kdb.DVector(20, 0)))
    top.create_inst(child, name="arr", na=2, a=kdb.DVector(0, 5))
    return kl


def port_view(ports: Any) -> list[tuple]:
    return [(p.name, p.center, p.orientation, p.width, p.port_type) for p in ports]


# -- files ------------------------------------------------------------------------------------------


@pytest.mark.parametrize("suffix", [".gds", ".oas"])
def test_write_read_round_trip_keeps_kernel_data(tmp_path, suffix):
    src = build_layout()
    path = tmp_path / f"layout{suffix}"
    src.write(path)

    dst = pallumet.KernelLayout("DST")
    pre = dst.layer(9, 0)
    dst.layer(1, 0)
    dst.read(path)

    assert pre == 0 and [str(dst.get_info(i)) for i in dst.layer_indexes()] == ["9/0", "1/0"]
    top = dst.top_kcell()
    assert top.name == "TOP" and set(dst.kcells) == set(dst.tkcells) == {0, 1}
    assert sorted(i.name for i in top.insts) == sorted(["s1", "arr", "WG_20000_0"])
    child = dst["WG"]
    assert port_view(child.ports) == port_view(src["WG"].ports)
    assert all(p.layer == dst.layer(1, 0) for p in child.ports)
    assert child.factory_name == "straight"
    assert child.settings == {"length": 10.0, "pair": [1, 2]}  # only what a file can hold
    assert child.lvs_equivalent_ports == [["o1", "o2"]]
    assert not top.has_factory_name()
    # the file stays readable by plain KLayout
    plain = kdb.Layout()
    plain.read(str(path))
    assert {c.name for c in plain.each_cell()} == {"TOP", "WG"}


def test_cell_write_follows_extension_and_context_switch(tmp_path):
    kl = build_layout()
    top = kl["TOP"]
    gds_options = kdb.SaveLayoutOptions()
    gds_options.format = "GDS2"
    top.write(tmp_path / "t.oas", gds_options)
    assert (tmp_path / "t.oas").read_bytes().startswith(b"%SEMI-OASIS")
    assert gds_options.format == "GDS2"  # the caller's options are left alone
    top.write(tmp_path / "g.oas", gds_options, follow_extension=False)
    assert (tmp_path / "g.oas").read_bytes().startswith(b"\x00\x06\x00\x02")

    bare = pallumet.save_layout_options()
    bare.write_context_info = False
    top.write(str(tmp_path / "bare.gds"), bare)
    back = pallumet.KernelLayout("BACK")
    back.read(tmp_path / "bare.gds")
    assert sorted(i.name for i in back["TOP"].insts) == ["WG_0_0", "WG_20000_0", "WG_5000_5000"]
    assert len(back["WG"].ports) == 0 and not back["WG"].has_factory_name()
    # the layout written from still has its names
    assert "s1" in kl["TOP"].insts


def test_read_on_demand_registration(tmp_path):
    build_layout().write(tmp_path / "a.gds")
    kl = pallumet.KernelLayout("LAZY")
    kl.read(tmp_path / "a.gds", register_cells=False)
    assert kl.tkcells == {}
    assert port_view(kl["WG"].ports)[0][0] == "o1"
    assert list(kl.tkcells) == [kl.layout.cell("WG").cell_index()]


def test_read_cell_name_clash(tmp_path):
    path = tmp_path / "a.gds"
    build_layout().write(path)
    kl = pallumet.KernelLayout("CLASH")
    kl.create_cell("WG")
    with pytest.raises(ValueError, match="WG"):
        kl.read(path)
    assert [c.name for c in kl.each_cell()] == ["WG"] and list(kl.tkcells) == [0]

    kl.read(path, test_merge=False)
    assert sorted(c.name for c in kl.each_cell()) == ["TOP", "WG", "WG$1"]
    assert kl["WG"].ports.__len__() == 0 and len(kl["WG$1"].ports) == 2
    assert {i.cell.name for i in kl["TOP"].insts} == {"WG$1"}


@pytest.mark.parametrize(
    ("mode", "expected"),
    [
        ("merge", {"shared": "own", "mine": "own", "theirs": "file"}),
        ("overwrite", {"shared": "file", "theirs": "file"}),
        ("drop", {"shared": "own", "mine": "own"}),
    ],
)
def test_read_layout_meta_modes(tmp_path, mode, expected):
    src = build_layout()
    for key in ("shared", "theirs"):
        src.add_meta_info(kdb.LayoutMetaInfo(key, "file", None, True))
    src.write(tmp_path / "a.gds")
    kl = pallumet.KernelLayout("META")
    for key in ("shared", "mine"):
        kl.add_meta_info(kdb.LayoutMetaInfo(key, "own", None, True))
    kl.read(tmp_path / "a.gds", metadata=mode)
    got = {m.name: m.value for m in kl.each_meta_info() if m.name in ("shared", "mine", "theirs")}
    assert got == expected
    assert len(kl["WG"].ports) == 2  # cell data is restored in every mode


def test_read_errors(tmp_path):
    kl = pallumet.KernelLayout("E")
    with pytest.raises(FileNotFoundError):
        kl.read(tmp_path / "missing.gds")
    build_layout().write(tmp_path / "a.gds")
    with pytest.raises(ValueError, match="metadata"):
        kl.read(tmp_path / "a.gds", metadata="keep")


# -- show -------------------------------------------------------------------------------------------


def test_kernel_show_records_and_raises_without_calling_hook(show_state):
    hooked = []
    pallumet.config.show_function = lambda *a, **k: hooked.append(a)
    show_state.show("L", lyrdb="R", extra=1)
    assert show_state.show_calls == [
        {
            "layout": "L",
            "lyrdb": "R",
            "l2n": None,
            "keep_position": True,
            "save_options": None,
            "use_libraries": True,
            "library_save_options": None,
            "technology": None,
            "extra": 1,
        }
    ]
    show_state.show_error = RuntimeError("no viewer")
    with pytest.raises(RuntimeError, match="no viewer"):
        show_state.show("L2")
    assert len(show_state.show_calls) == 2 and hooked == []


def test_cell_show_calls_configured_hook_at_call_time(show_state):
    assert pallumet.config.show_function is pallumet.kcell.show
    cell = pallumet.KernelLayout("S").create_cell("C")
    cell.show(keep_position=False)
    assert show_state.show_calls[0]["layout"] == cell
    assert show_state.show_calls[0]["keep_position"] is False

    seen = []
    pallumet.config.show_function = lambda c, **kw: seen.append((c, kw))
    cell.show(technology="t")
    assert seen == [(cell, {"technology": "t"})] and len(show_state.show_calls) == 1


# -- cells, layouts, naming -------------------------------------------------------------------------


def test_cell_views_share_state_and_forward_to_klayout():
    kl = build_layout()
    top, again = kl["TOP"], kl[kl.layout.cell("TOP").cell_index()]
    assert top == again and hash(top) == hash(again) and top is not again
    assert isinstance(top, pallumet.ProtoTKCell) and isinstance(top.base, pallumet.TKCell)

    again.name = "MAIN"
    assert top.name == "MAIN" == top.base.name == kl.layout.cell(top.cell_index()).name
    assert kl["MAIN"] == top
    assert top.called_cells() == [kl["WG"].cell_index()]
    assert top.dbbox().width() > 0 and top.kernel_layout is kl

    child = kl["WG"]
    assert child.locked and child.base.kdb_cell.locked
    with pytest.raises(RuntimeError, match="locked"):
        child.shapes(kl.layer(1, 0)).insert(kdb.DBox(0, 0, 1, 1))
    with pytest.raises(ValueError, match="Cell MAIN has no factory name."):
        top.factory_name
    with pytest.raises(AttributeError):
        top.no_such_member


def test_layout_forwarding_and_lookup_errors():
    kl = pallumet.KernelLayout("F")
    assert kl.dbu == pytest.approx(0.001) and kl.layout.dbu == pytest.approx(0.001)
    idx = kl.layer(3, 0)
    assert kl.layer_indexes() == kl.layer_indices() == [idx] and str(kl.get_info(idx)) == "3/0"
    with pytest.raises(ValueError, match="F: expected one top cell, found 0"):
        kl.top_kcell()
    a, b = kl.create_cell(), kl.create_cell("B")
    assert a.name == f"Unnamed_{a.cell_index()}"
    assert kl.top_kcells() == [a, b]
    with pytest.raises(ValueError, match="found 2"):
        kl.top_kcell()
    for key in (99, "nope"):
        with pytest.raises(KeyError):
            kl[key]
    kl.tkcells.pop(b.cell_index())
    assert b.cell_index() not in kl.kcells
    assert kl["B"] == b and b.cell_index() in kl.kcells  # re-registered on the way


@pytest.mark.parametrize(("keep", "layers"), [(True, ["3/0", "5/0"]), (False, [])])
def test_clear(keep, layers):
    kl = pallumet.KernelLayout("C")
    gap = kl.layer(2, 0)
    kl.layer(3, 0)
    kl.layer(5, 0)
    kl.delete_layer(gap)
    cell = kl.create_cell("A")
    cell.create_inst(kl.create_cell("B"))
    cell.locked = True
    kl.factories["f"] = pallumet.Factory("f", dict)
    kl.clear(keep_layers=keep)
    assert kl.tkcells == {} and kl.layout.cells() == 0 and list(kl.factories) == ["f"]
    assert [str(kl.get_info(i)) for i in kl.layer_indexes()] == layers
    if keep:
        assert kl.layer_indexes() == [1, 2]


@pytest.mark.parametrize("object_made", [False, True], ids=["cell-object-unmade", "cell-object-made"])
def test_cell_deleted_before_its_kernel_data_was_read(tmp_path, object_made):
    build_layout().write(tmp_path / "a.gds")
    kl = pallumet.KernelLayout("K")
    kl.read(tmp_path / "a.gds")
    index = kl.layout.cell("WG").cell_index()
    if object_made:
        kl.tkcells[index].kdb_cell
    kl.layout.delete_cell(index)

    dead = dict(kl.kcells)[index]
    assert dead._destroyed() and dead.name == "WG"
    assert (dead.has_factory_name(), dead.settings, len(dead.ports), dead.lvs_equivalent_ports) == (False, {}, 0, None)
    with pytest.raises(ValueError, match="^Cell WG has no factory name.$"):
        dead.factory_name
    kl.clear()
    assert kl.tkcells == {} and kl.layout.cells() == 0


READ_INTERRUPTED = """
import itertools
import pallumet
from host_testing.fixtures import call_interrupted

for point in itertools.count():
    kl = pallumet.KernelLayout("K")
    kl.read(PATH)
    base = kl.tkcells[kl.layout.cell("WG").cell_index()]
    fired, raised = call_interrupted(lambda: base.settings, point)
    if not fired:
        break
    assert isinstance(raised, KeyboardInterrupt), raised
    read = (base.factory_name, base.settings, [p.name for p in base.ports], base.lvs_equivalent_ports)
    assert read == ("straight", {"length": 10.0, "pair": [1, 2]}, ["o1", "o2"], [["o1", "o2"]]), (point, read)
print(point)
"""


def test_kernel_data_read_interrupted_anywhere_is_read_again(tmp_path):
    path = tmp_path / "a.gds"
    build_layout().write(path)
    done = run_snippet(f"PATH = {str(path)!r}" + READ_INTERRUPTED)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) > 20  # the interrupt landed all through the first read


def test_instances_and_ports():
    kl = build_layout()
    top = kl["TOP"]
    s1, arr = top.insts["s1"], top.insts["arr"]
    assert s1.cell == kl["WG"] and (s1.na, s1.nb) == (1, 1) and (arr.na, arr.nb) == (2, 1)
    assert s1["o2"].center == pytest.approx((5, 15)) and s1["o2"].orientation == 90
    assert arr[("o2", 1, 0)].center == pytest.approx((10, 5))
    assert [p.name for p in s1.ports] == ["o1", "o2"]
    for key in ("o3", ("o1", 2, 0), ("o1", 0, 1)):
        with pytest.raises(KeyError):
            arr[key]
    with pytest.raises(KeyError):
        top.insts["nope"]

    unnamed = top.insts["WG_20000_0"]
    assert not unnamed.has_name()
    unnamed.name = "s2"
    assert "s2" in top.insts and top.insts["s2"].dcplx_trans.disp == kdb.DVector(20, 0)

    child = kl["WG"]
    assert "o1" in child.ports and "o9" not in child.ports and len(child.ports) == 2
    with pytest.raises(KeyError):
        child.ports["o9"]
    with pytest.raises(ValueError, match="o1"):
        child.create_port("o1", (1, 1))
    other = pallumet.KernelLayout("OTHER").create_cell("X")
    with pytest.raises(ValueError, match="OTHER"):
        top.create_inst(other)


def test_dup_copies_kernel_data_and_instance_names():
    kl = build_layout()
    child = kl["WG"]
    copy = child.dup()
    assert copy.name == "WG$1" and not copy.locked and copy.cell_index() in kl.tkcells
    assert port_view(copy.ports) == port_view(child.ports) and copy.factory_name == "straight"
    copy.create_port("o3", (5, 0))
    copy.settings["length"] = 1.0
    assert len(child.ports) == 2 and child.settings["length"] == 10.0
    top_copy = kl["TOP"].dup()
    assert sorted(i.name for i in top_copy.insts) == sorted(i.name for i in kl["TOP"].insts)


def test_layer_enum_members_and_aliases():
    class LAYER(pallumet.LayerEnum):
        WG = (1, 0)
        CORE = (1, 0)
        M1 = (41, 0)

    assert [m.name for m in LAYER] == ["WG", "M1"] and LAYER.__members__["CORE"] is LAYER.WG
    assert (LAYER.M1.layer, LAYER.M1.datatype) == (41, 0) and isinstance(LAYER.M1, pallumet.LayerEnum)
    cell = pallumet.KernelLayout("L").create_cell("C")
    port = cell.create_port("e1", (0, 0), layer=LAYER.M1)
    assert str(cell.kernel_layout.get_info(port.layer)) == "41/0"


def test_factory_and_reexports():
    factory = pallumet.Factory("f", lambda **kw: kw)
    assert factory(width=1) == {"width": 1} and factory.lvs_equivalent_ports is None
    factory.lvs_equivalent_ports = [["a", "b"]]
    assert pallumet.kdb is kdb and pallumet.rdb.ReportDatabase
    assert pallumet.save_layout_options() is not pallumet.save_layout_options()
    assert pallumet.save_layout_options().write_context_info


def test_import_footprint():
    code = "import sys, pallumet; print(sorted(m for m in sys.modules if m.split('.')[0] in ('orbisk', 'vantrel')))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


def test_clear_then_read_keeps_each_cells_own_kernel_data(tmp_path):
    # The file's plain cell lands at an index that held a factory-built cell before the clear.
    src = pallumet.KernelLayout("SRC")
    src.create_cell("PLAIN").shapes(src.layer(1, 0)).insert(kdb.DBox(0, 0, 1, 1))
    built = src.create_cell("BUILT")
    built.create_port("o1", (0, 0), layer=(1, 0))
    built.factory_name, built.settings = "straight", {"length": 2.0}
    path = tmp_path / "cache.gds"
    src.write(path)

    kl = build_layout("KL")  # both cells, WG (locked) and TOP, get kernel data stored in KLayout
    kl["TOP"].factory_name = "ring"
    kl.write(tmp_path / "stores_kernel_data.gds")
    kl.clear(keep_layers=True)
    kl.read(path, metadata="overwrite", test_merge=False)
    plain, again = kl["PLAIN"], kl["BUILT"]
    assert (plain.has_factory_name(), plain.settings, len(plain.ports)) == (False, {}, 0)
    assert plain.lvs_equivalent_ports is None and not plain.locked
    assert (again.factory_name, again.settings, [p.name for p in again.ports]) == ("straight", {"length": 2.0}, ["o1"])


def test_rewrite_keeps_untouched_cells_and_stores_changed_ones(tmp_path):
    first, second, third = tmp_path / "first.gds", tmp_path / "second.gds", tmp_path / "third.gds"
    build_layout("SRC").write(first)
    untouched = pallumet.KernelLayout("U")
    untouched.read(first)
    untouched.write(third)
    again = pallumet.KernelLayout("AGAIN")
    again.read(third)
    assert again["WG"].factory_name == "straight" and len(again["WG"].ports) == 2

    kl = pallumet.KernelLayout("KL")
    kl.read(first)
    wg = kl["WG"]
    assert wg.settings["length"] == 10.0  # decoded on first use
    wg.settings["length"] = 3.0  # changed in place, not through a setter
    kl["TOP"].create_port("t1", (1, 2), layer=(1, 0))
    kl.write(second)

    back = pallumet.KernelLayout("BACK")
    back.read(second)
    assert back["WG"].settings == {"length": 3.0, "pair": [1, 2]}
    assert [p.name for p in back["WG"].ports] == ["o1", "o2"] and back["WG"].lvs_equivalent_ports == [["o1", "o2"]]
    assert [p.name for p in back["TOP"].ports] == ["t1"]


def test_connectivity_check_reports(tmp_path):
    kl = pallumet.KernelLayout("CONN")
    wg = kl.create_cell("WG")
    wg.create_port("o1", (0, 0), 180, layer=(1, 0))
    wg.create_port("o2", (10, 0), 0, layer=(1, 0))
    top = kl.create_cell("TOP")
    top.create_port("in", (0, 0), 180, layer=(1, 0))
    top.create_inst(wg, name="a")
    top.create_inst(wg, kdb.DCplxTrans(1, 0, False, 10, 0), name="b")
    # Turned round at x=20: its o2 lands on a,o2/b,o1 and its o1 on b,o2 facing the same way.
    top.create_inst(wg, kdb.DCplxTrans(1, 180, False, 20, 0), name="c")
    db = top.connectivity_check(port_types=["optical"])
    items = {}
    for item in db.each_item():
        category = db.category_by_id(item.category_id()).name()
        items[category] = sorted(next(item.each_value()).string().split())
    assert items == {"optical overlap": ["a,o2", "b,o1", "c,o2"], "optical orientation": ["b,o2", "c,o1"]}
    path = tmp_path / "report.lyrdb"
    db.save(str(path))
    assert path.read_text().lstrip().startswith("<")
    assert top.connectivity_check(port_types=["electrical"]).num_items() == 0
