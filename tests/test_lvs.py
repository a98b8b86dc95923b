"""LVS check: module frame, marker arrows, and the instance and net comparisons into a report."""

import json
import math
import textwrap

import klayout.db as kdb
import klayout.rdbcore as krdb
import pallumet
import pytest
from pallumet.netlist import CellPortRef, Net, Netlist, NetlistInstance, PortArrayRef, PortRef

import vantrel.core.lvs as lvs
from host_testing.fixtures import run_snippet

UNKNOWN_INSTANCES = "Unknown Instances"
MISSING_INSTANCES = "Missing Instances"
MISSING_NETS = "Missing Connections or Links"
UNKNOWN_NETS = "Unknown Connections or Links"


# ---- fixtures and readers ----------------------------------------------------------------------


@pytest.fixture
def top():
    """A two-port waveguide placed turned ("a"), plainly ("b") and as a 2x1 array ("arr"), with cell ports.

    Port positions: a,o1 (10, 0) facing 270 and a,o2 (10, 10); b,o1 (0, 0) and b,o2 (10, 0);
    arr element (0, 0) at y 20, element (1, 0) at y 25; cell ports in (0, 0) and out (10, 10).
    """
    kl = pallumet.KernelLayout("LVS")
    wg = kl.create_cell("wg")
    wg.shapes(kl.layer(1, 0)).insert(kdb.DBox(0, -0.25, 10, 0.25))
    wg.create_port("o1", (0, 0), 180, layer=(1, 0))
    wg.create_port("o2", (10, 0), 0, layer=(1, 0))
    cell = kl.create_cell("top")
    cell.create_inst(wg, kdb.DCplxTrans(1, 90, False, 10, 0), name="a")
    cell.create_inst(wg, name="b")
    cell.create_inst(wg, kdb.DCplxTrans(0, 20), name="arr", na=2, a=kdb.DVector(0, 5))
    cell.create_port("in", (0, 0), 180, layer=(1, 0))
    cell.create_port("out", (10, 10), 90, layer=(1, 0))
    return cell


def ref(text):
    """A net entry from its text: "inst,port", "inst<ia.ib>,port" or a bare cell-port name."""
    if "," not in text:
        return CellPortRef(name=text)
    inst, port = text.split(",")
    if "<" in inst:
        inst, indices = inst[:-1].split("<")
        ia, ib = map(int, indices.split("."))
        return PortArrayRef(instance=inst, port=port, ia=ia, ib=ib)
    return PortRef(instance=inst, port=port)


def net(*texts):
    return Net([ref(t) for t in texts])


def netlist(*nets, instances=()):
    return Netlist(
        instances={name: NetlistInstance(name=name, component="wg") for name in instances}, nets=list(nets)
    )


def value(v):
    if v.is_string():
        return v.string()
    if v.is_box():
        return v.box()
    assert v.is_polygon()
    return v.polygon()


def items(rdb, category=None):
    """Values of every item, per item, optionally of one category name."""
    names = {c.rdb_id(): c.name() for c in rdb.each_category()}
    return [
        [value(v) for v in item.each_value()]
        for item in rdb.each_item()
        if category is None or names[item.category_id()] == category
    ]


def frame(rdb):
    return [c.name() for c in rdb.each_category()], [c.qname() for c in rdb.each_cell()]


def hull(polygon):
    return [(p.x, p.y) for p in polygon.each_point_hull()]


def port_at(cell, text):
    entry = ref(text)
    if isinstance(entry, CellPortRef):
        return cell.ports[entry.name]
    key = (entry.port, entry.ia, entry.ib) if isinstance(entry, PortArrayRef) else entry.port
    return cell.insts[entry.instance][key]


def missing_items(cell, *nets):
    rdb = krdb.ReportDatabase("t")
    lvs._add_net_items(cell, rdb, set(nets), rdb.create_category("c"), True)
    return items(rdb)


# ---- module frame ------------------------------------------------------------------------------


def test_loads_without_its_packages_and_fails_at_first_use():
    code = textwrap.dedent(
        """
        import json, sys
        from host_testing.fixtures import block_imports
        blocked = ("orbisk", "pallumet", "klayout", "numpy", "yaml")
        with block_imports(*blocked):
            import vantrel.core.lvs as lvs
            loaded = sorted(m for m in sys.modules if m.split(".")[0] in blocked
                            or m in ("vantrel.core.pdk", "vantrel.settings"))
            kinds = {n: type(getattr(lvs, n)).__name__
                     for n in ("obx", "pmx", "pmnet", "krdb", "np", "yaml", "get_pdk")}
            try:
                lvs.standard_arrow(2.0)
                error = None
            except ModuleNotFoundError as e:
                error = e.name
            print(json.dumps([loaded, kinds, error, lvs.standard_arrow.cache_info().currsize, lvs.__all__]))
        """
    )
    done = run_snippet(code)
    assert done.returncode == 0, done.stderr
    loaded, kinds, error, cached, exported = json.loads(done.stdout)
    assert loaded == []
    assert kinds == {**dict.fromkeys(("obx", "pmx", "pmnet", "krdb", "np", "yaml"), "LazyModule"),
                     "get_pdk": "LazyCallable"}
    assert (error, cached, exported) == ("pallumet", 0, [])


def test_report_vocabulary():
    assert vars(lvs.lvs_categories) == {
        "unknown_instances": UNKNOWN_INSTANCES,
        "missing_instances": MISSING_INSTANCES,
        "missing_nets": MISSING_NETS,
        "unknown_nets": UNKNOWN_NETS,
    }
    assert list(vars(lvs.lvs_categories)) == ["unknown_instances", "missing_instances", "missing_nets", "unknown_nets"]
    assert lvs.PROPID.__doc__ == "Mapping for GDS properties."
    assert [(m.name, m.value) for m in lvs.PROPID] == [("NAME", 0), ("PURPOSE", 1)]
    assert lvs.PROPID.NAME == 0 and isinstance(lvs.PROPID.PURPOSE, int)
    assert lvs.find_unknown_instances.__doc__ == "Add unknown instances to report database."
    assert lvs.find_missing_instances.__doc__ == "Add missing instances to report database."


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: lvs.find_unknown_instances(1, 2, 3), "find_unknown_instances() takes exactly 4 positional arguments (3 given)"),
        (lambda: lvs.find_missing_nets(1, 2, 3, 4, 5), "find_missing_nets() takes exactly 4 positional arguments (5 given)"),
        (lambda: lvs.standard_arrow(1.0, 2.0), "standard_arrow() takes at most 1 positional argument (2 given)"),
        (lambda: lvs.double_arrow(1), "double_arrow() takes exactly 0 positional arguments (1 given)"),
        (
            lambda: lvs._add_net_items(cell=None, rdb=None, nets=[], cat=None, missing=True),
            "Argument 'nets' has incorrect type (expected set, got list)",
        ),
        (
            lambda: lvs._add_net_items(None, None, frozenset(), None, True),
            "Argument 'nets' has incorrect type (expected set, got frozenset)",
        ),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


# ---- marker arrows -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("args", "points"),
    [
        ((), [(0, -0.075), (0.7, -0.075), (0.7, -0.15), (1, 0), (0.7, 0.15), (0.7, 0.075), (0, 0.075)]),
        ((10,), [(0, -0.75), (7, -0.75), (7, -1.5), (10, 0), (7, 1.5), (7, 0.75), (0, 0.75)]),
        # the shaft is 3 - 0.8999999999999999, not 0.7 * 3 = 2.0999999999999996
        (
            (3,),
            [(0, -0.22499999999999998), (2.1, -0.22499999999999998), (2.1, -0.44999999999999996), (3.0, 0.0),
             (2.1, 0.44999999999999996), (2.1, 0.22499999999999998), (0, 0.22499999999999998)],
        ),
        ((0,), [(0, 0)] * 7),
        ((-1,), [(0, 0.075), (-0.7, 0.075), (-0.7, 0.15), (-1, 0), (-0.7, -0.15), (-0.7, -0.075), (0, -0.075)]),
    ],
)
def test_standard_arrow_points_exactly(args, points):
    arrow = lvs.standard_arrow(*args)
    assert isinstance(arrow, kdb.DPolygon)
    assert sorted(hull(arrow)) == sorted(points)
    assert arrow.num_points() == 7
    assert arrow == kdb.DPolygon([kdb.DPoint(x, y) for x, y in points])


def test_arrows_are_memoised_per_call_form():
    assert lvs.standard_arrow(2.0) is lvs.standard_arrow(2.0)
    assert lvs.standard_arrow(length=2.0) is not lvs.standard_arrow(2.0)
    assert lvs.standard_arrow() is not lvs.standard_arrow(1.0)
    assert lvs.standard_arrow() == lvs.standard_arrow(1.0)
    assert lvs.double_arrow() is lvs.double_arrow()
    before = lvs.standard_arrow.cache_info().currsize
    with pytest.raises(TypeError):
        lvs.standard_arrow("x")
    assert lvs.standard_arrow.cache_info().currsize == before
    assert lvs.standard_arrow.__wrapped__(5.0) is not lvs.standard_arrow(5.0)


def test_double_arrow_is_the_fourteen_point_polygon():
    points = [(0, 0), (2, 2), (2, 1.5), (8, 1.5), (8, -1.5), (2, -1.5), (2, -2),
              (0, 0), (-2, -2), (-2, -1.5), (-8, -1.5), (-8, 1.5), (-2, 1.5), (-2, 2)]
    arrow = lvs.double_arrow()
    assert arrow == kdb.DPolygon([kdb.DPoint(x, y) for x, y in points])
    assert arrow.bbox() == kdb.DBox(-8, -2, 8, 2)
    assert arrow.area() == pytest.approx(44)


# ---- instance comparison -----------------------------------------------------------------------


def test_instance_comparison_reports_by_exact_name(top):
    layout = netlist(instances=("a", "b", "arr"))
    reference = netlist(instances=("a", "b", "Arr", "it's"))
    rdb = krdb.ReportDatabase("t")
    lvs.find_missing_instances(rdb, top, reference, layout)
    lvs.find_unknown_instances(rdb=rdb, cell=top, ref_netlist=reference, lvs_netlist=layout)

    assert frame(rdb) == ([MISSING_INSTANCES, UNKNOWN_INSTANCES], ["top"])
    assert items(rdb, MISSING_INSTANCES) == [
        ["Instance 'Arr' not found in the netlist"],
        ["Instance \"it's\" not found in the netlist"],
    ]
    assert items(rdb, UNKNOWN_INSTANCES) == [
        [top.insts["arr"].dbbox(), "Instance 'arr' is not present in the reference netlist"]
    ]
    assert top.insts["arr"].dbbox() == kdb.DBox(0, 19.75, 10, 25.25)


def test_instance_comparison_frame_and_rerun(top):
    rdb = krdb.ReportDatabase("t")
    for _ in range(2):
        lvs.find_unknown_instances(rdb, top, netlist(), netlist())
        lvs.find_missing_instances(rdb, top, netlist(instances=("x",)), netlist())
    assert frame(rdb) == ([UNKNOWN_INSTANCES, MISSING_INSTANCES], ["top"])
    assert items(rdb) == [["Instance 'x' not found in the netlist"]] * 2


def test_unknown_instance_missing_from_cell_propagates(top):
    rdb = krdb.ReportDatabase("t")
    with pytest.raises(KeyError):
        lvs.find_unknown_instances(rdb, top, netlist(), netlist(instances=("b", "ghost")))
    assert items(rdb) == [[top.insts["b"].dbbox(), "Instance 'b' is not present in the reference netlist"]]


class PropertyName:
    """The instance dict holds a stale "name"; the class's property is what Python reads."""

    def __init__(self, name):
        self.__dict__["name"] = "stale"
        self._name = name

    @property
    def name(self):
        return self._name


class CustomLookup:
    def __init__(self, name):
        self.name = "stale"
        self._name = name

    def __getattribute__(self, attribute):
        if attribute == "name":
            return object.__getattribute__(self, "_name")
        return object.__getattribute__(self, attribute)


class PlainName:
    def __init__(self, name):
        self.name = name


@pytest.mark.parametrize("kind", [PropertyName, CustomLookup, PlainName])
def test_instance_names_are_read_as_python_reads_them(top, kind):
    class Listing:
        def __init__(self, *names):
            self.instances = {f"key{n}": kind(n) for n in names}

    rdb = krdb.ReportDatabase("t")
    lvs.find_missing_instances(rdb, top, Listing("a", "x"), netlist(instances=("a",)))
    assert items(rdb) == [["Instance 'x' not found in the netlist"]]


# ---- net comparison ----------------------------------------------------------------------------


def test_net_differences_by_kernel_equality(top):
    shared = net("b,o2", "a,o1")
    reference = netlist(shared, net("b,o1", "in"), net("in", "b,o1"))
    layout = netlist(net("a,o1", "b,o2"), net("out", "a,o2"))
    rdb = krdb.ReportDatabase("t")
    for _ in range(2):
        lvs.find_unknown_nets(rdb, top, reference, layout)
        lvs.find_missing_nets(rdb, top, reference, layout)

    assert frame(rdb) == ([UNKNOWN_NETS, MISSING_NETS], ["top"])
    # the net listed twice is reported once per run; the shared net never
    assert [values[0] for values in items(rdb, UNKNOWN_NETS)] == ["Unknown net found: top['out'] a,o2"] * 2
    assert [values[0] for values in items(rdb, MISSING_NETS)] == ["Missing net: top['in'] b,o1"] * 2


def test_equal_netlists_give_frame_and_no_items(top):
    rdb = krdb.ReportDatabase("t")
    nets = [net("a,o1", "b,o2"), net("in", "b,o1")]
    lvs.find_unknown_nets(rdb, top, netlist(*nets), netlist(*reversed(nets)))
    lvs.find_missing_nets(rdb, top, netlist(*nets), netlist(*nets))
    assert frame(rdb) == ([UNKNOWN_NETS, MISSING_NETS], ["top"])
    assert items(rdb) == []


def test_rerun_uses_one_category_and_cell_whatever_the_lookups_find(top):
    class PathBlind(krdb.ReportDatabase):
        """A database whose path and name look-ups never find anything."""

        created = []

        def category_by_path(self, path):
            return None

        def cell_by_qname(self, qname):
            return None

        def create_category(self, name):
            self.created.append(name)
            return super().create_category(name)

        def create_cell(self, name):
            self.created.append(name)
            return super().create_cell(name)

    rdb = PathBlind("t")
    for _ in range(2):
        lvs.find_unknown_nets(rdb, top, netlist(), netlist(net("b,o1", "in")))
        lvs.find_missing_instances(rdb, top, netlist(instances=("x",)), netlist())
    assert rdb.created == [UNKNOWN_NETS, "top", MISSING_INSTANCES]
    assert len(items(rdb)) == 4


def test_double_arrow_where_two_ports_meet(top):
    # a,o1 sorts first and faces 270 degrees: the arrow is turned upright
    ((text, marker),) = missing_items(top, net("b,o2", "a,o1"))
    assert text == "Missing net: a,o1 b,o2"
    trans = port_at(top, "a,o1").dcplx_trans
    assert trans.angle == 270
    assert marker == lvs.double_arrow().transformed(trans)
    assert marker.bbox() == kdb.DBox(8, -8, 12, 8)
    assert hull(marker).count((10.0, 0.0)) == 2


@pytest.mark.parametrize(
    "entries",
    [
        ("b,o1", "arr<0.0>,o1"),  # two ports apart: arrows from their midpoint
        ("b,o1", "b,o2", "arr<1.0>,o2"),  # three ports: arrows from the centroid
        ("in", "b,o2", "a,o2", "arr<1.0>,o1"),
    ],
)
def test_standard_arrows_from_centroid_to_each_port(top, entries):
    the_net = net(*entries)
    ((text, *markers),) = missing_items(top, the_net)
    assert text == "Missing net: " + " ".join(
        f"top[{e.name!r}]" if isinstance(e, CellPortRef) else str(e) for e in the_net
    )
    positions = [port_at(top, str(e)).dcplx_trans.disp for e in the_net]
    cx = sum(p.x for p in positions) / len(positions)
    cy = sum(p.y for p in positions) / len(positions)
    assert len(markers) == len(positions)
    for marker, port in zip(markers, positions):
        length = math.hypot(port.x - cx, port.y - cy)
        points = hull(marker)
        tip = max(points, key=lambda p: math.hypot(p[0] - cx, p[1] - cy))
        assert tip == pytest.approx((port.x, port.y), abs=1e-9)
        base = [p for p in points if math.hypot(p[0] - cx, p[1] - cy) < 0.1 * length]
        assert len(base) == 2
        assert marker.area() == pytest.approx(0.15 * length**2)


def test_net_of_one_port_gets_arrow_of_length_zero(top):
    ((text, marker),) = missing_items(top, net("out"))
    assert text == "Missing net: top['out']"
    assert hull(marker) == [(10.0, 10.0)] * 7


def test_net_without_entries_holds_only_its_prefix(top):
    rdb = krdb.ReportDatabase("t")
    lvs.find_unknown_nets(rdb, top, netlist(), netlist(Net([])))
    lvs.find_missing_nets(rdb, top, netlist(Net([])), netlist())
    assert items(rdb) == [["Unknown net found:"], ["Missing net:"]]


@pytest.mark.parametrize(
    ("entries", "unresolved"),
    [
        (("b,o1", "ghost,o1"), ["ghost,o1"]),  # no such instance
        (("b,o1", "b,o9"), ["b,o9"]),  # no such port
        (("arr<2.0>,o1", "b,o2"), ["arr<2.0>,o1"]),  # array index out of range
        (("nope", "b,o1", "b,o7"), ["top['nope']", "b,o7"]),  # no such cell port, and another
    ],
)
def test_unresolved_entries_give_error_text_and_no_marker(top, entries, unresolved):
    the_net = net(*entries)
    (values,) = missing_items(top, the_net)
    assert values == [
        "Missing net: " + " ".join(f"top[{e.name!r}]" if isinstance(e, CellPortRef) else str(e) for e in the_net),
        "ERROR: Could not find all instances or ports for net "
        + ", ".join(map(str, the_net))
        + ". Unknown layout instance ports: "
        + ", ".join(unresolved),
    ]


def test_cell_port_names_are_quoted_literals(top):
    top.create_port("it's", (50, 50), layer=(1, 0))
    ((text, _),) = missing_items(top, net("it's"))
    assert text == "Missing net: top[\"it's\"]"


def test_only_exceptions_count_as_unresolved(top):
    class Interrupted:
        name = "top"

        @property
        def insts(self):
            raise KeyboardInterrupt

    rdb = krdb.ReportDatabase("t")
    with pytest.raises(KeyboardInterrupt):
        lvs._add_net_items(Interrupted(), rdb, {net("b,o1")}, rdb.create_category("c"), False)
