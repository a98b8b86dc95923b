"""LVS comparisons: the four of vantrel.core.lvs against the same steps in plain Python.

Netlists of N two-port nets and N instances from the kernel stand-in, on a dict-backed cell
double (so the stand-in's linear instance look-up stays out). Workload (a): ten nets and ten
instances differ; (b): one net in ten differs, so markers are drawn for a tenth of the nets.
"""

import functools
import gc
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import harness  # noqa: E402
import klayout.db as kdb  # noqa: E402
import klayout.rdbcore as krdb  # noqa: E402
import numpy as np  # noqa: E402
import pallumet  # noqa: E402
from pallumet.netlist import Net, Netlist, NetlistInstance, PortArrayRef, PortRef  # noqa: E402

import vantrel.core.lvs as lvs  # noqa: E402

SIZES = (1_000, 10_000, 100_000)
CATEGORIES = ("Unknown Instances", "Missing Instances", "Missing Connections or Links", "Unknown Connections or Links")


# ---- the cell double ---------------------------------------------------------------------------


class InstanceDouble:
    def __init__(self, x):
        self._ports = {
            name: pallumet.Port(name, kdb.DCplxTrans(1, angle, False, x + dx, 0))
            for name, angle, dx in (("o1", 180, 0.0), ("o2", 0, 10.0))
        }
        self._box = kdb.DBox(x, -0.25, x + 10, 0.25)

    def __getitem__(self, key):
        return self._ports[key if isinstance(key, str) else key[0]]

    def dbbox(self):
        return self._box


class CellDouble:
    def __init__(self, name, insts):
        self.name = name
        self.insts = insts
        self.ports = {}


def workload(n, differing_nets, differing_instances):
    """(cell, reference netlist, layout netlist): instance k at x = 10 k, net k joins k,o2 to k+1,o1.

    A differing net joins k,o2 to k+2,o1 in the layout (two ports apart: standard arrows); its
    reference net is then missing (two ports on one spot: a double arrow).
    """
    names = [f"i{k}" for k in range(n + 2)]
    insts = {name: InstanceDouble(10.0 * k) for k, name in enumerate(names)}
    renamed = {names[k]: f"j{k}" for k in differing_instances}
    for old, new in renamed.items():
        insts[new] = insts[old]
    ref_nets, lvs_nets = [], []
    for k in range(n):
        joined = Net([PortRef(instance=names[k], port="o2"), PortRef(instance=names[k + 1], port="o1")])
        ref_nets.append(joined)
        if k in differing_nets:
            lvs_nets.append(Net([PortRef(instance=names[k], port="o2"), PortRef(instance=names[k + 2], port="o1")]))
        else:
            lvs_nets.append(Net(list(joined.root)))
    ref = Netlist(instances={name: NetlistInstance(name=name, component="wg") for name in names[:n]}, nets=ref_nets)
    layout_names = [renamed.get(name, name) for name in names[:n]]
    layout = Netlist(
        instances={name: NetlistInstance(name=name, component="wg") for name in layout_names}, nets=lvs_nets
    )
    return CellDouble("top", insts), ref, layout


# ---- the baseline: the same steps in plain Python ----------------------------------------------


@functools.cache
def double_arrow():
    points = [(0, 0), (2, 2), (2, 1.5), (8, 1.5), (8, -1.5), (2, -1.5), (2, -2),
              (0, 0), (-2, -2), (-2, -1.5), (-8, -1.5), (-8, 1.5), (-2, 1.5), (-2, 2)]
    return kdb.DPolygon([kdb.DPoint(x, y) for x, y in points])


@functools.cache
def standard_arrow(length=1.0):
    head_length = 0.3 * length
    shaft_length = length - head_length
    half_width = 0.15 * length
    points = [(0, -(half_width / 2)), (shaft_length, -(half_width / 2)), (shaft_length, -half_width), (length, 0),
              (shaft_length, half_width), (shaft_length, half_width / 2), (0, half_width / 2)]
    return kdb.DPolygon([kdb.DPoint(x, y) for x, y in points])


def category(rdb, name):
    cat = rdb.category_by_path(name)
    if not cat:
        cat = next((c for c in rdb.each_category() if c.name() == name), None) or rdb.create_category(name)
    return cat


def report_cell(rdb, name):
    return rdb.cell_by_qname(name) or rdb.create_cell(name)


def add_net_items(cell, rdb, nets, cat, missing):
    rdb_cell = report_cell(rdb, cell.name)
    for net in nets:
        not_existing_ports = []
        ports = []
        net_string = "Missing net: " if missing else "Unknown net found: "
        for ref_or_port in net.root:
            try:
                if isinstance(ref_or_port, PortRef):
                    net_string += f"{ref_or_port} "
                    inst = cell.insts[ref_or_port.instance]
                    if isinstance(ref_or_port, PortArrayRef):
                        ports.append(inst[ref_or_port.port, ref_or_port.ia, ref_or_port.ib])
                    else:
                        ports.append(inst[ref_or_port.port])
                else:
                    net_string += f"{cell.name}[{ref_or_port.name!r}] "
                    ports.append(cell.ports[ref_or_port.name])
            except Exception:
                not_existing_ports.append(str(ref_or_port))
        item = rdb.create_item(rdb_cell, cat)
        item.add_value(net_string[:-1])
        if not_existing_ports:
            item.add_value(
                "ERROR: Could not find all instances or ports for net "
                + ", ".join(map(str, net))
                + ". Unknown layout instance ports: "
                + ", ".join(not_existing_ports)
            )
        elif len(net.root) == 2 and ports[0].dcplx_trans.disp == ports[1].dcplx_trans.disp:
            item.add_value(double_arrow().transformed(ports[0].dcplx_trans))
        elif ports:
            center = kdb.DPoint()
            for port in ports:
                center += port.dcplx_trans.disp
            center /= len(net.root)
            for port in ports:
                v = port.dcplx_trans.disp
                angle = np.rad2deg(np.arctan2(v.y - center.y, v.x - center.x))
                trans = kdb.DCplxTrans(mag=1, rot=angle, mirrx=False, u=center.to_v())
                item.add_value(standard_arrow(length=v.to_p().distance(center)).transformed(trans))


def instances(rdb, cell, walked, looked_up, name, unknown):
    cat = category(rdb, name)
    rdb_cell = report_cell(rdb, cell.name)
    for inst in walked.instances.values():
        if looked_up.instances.get(inst.name) is None:
            item = rdb.create_item(rdb_cell, cat)
            if unknown:
                item.add_value(cell.insts[inst.name].dbbox())
                item.add_value(f"Instance {inst.name!r} is not present in the reference netlist")
            else:
                item.add_value(f"Instance {inst.name!r} not found in the netlist")


def baseline(cell, ref, layout):
    rdb = krdb.ReportDatabase("LVS Diff - top")
    unknown = category(rdb, CATEGORIES[3])
    add_net_items(cell, rdb, set(layout.nets) - set(ref.nets), unknown, False)
    missing = category(rdb, CATEGORIES[2])
    add_net_items(cell, rdb, set(ref.nets) - set(layout.nets), missing, True)
    instances(rdb, cell, ref, layout, CATEGORIES[1], False)
    instances(rdb, cell, layout, ref, CATEGORIES[0], True)
    return rdb


def ours(cell, ref, layout):
    rdb = krdb.ReportDatabase("LVS Diff - top")
    lvs.find_unknown_nets(rdb, cell, ref, layout)
    lvs.find_missing_nets(rdb, cell, ref, layout)
    lvs.find_missing_instances(rdb, cell, ref, layout)
    lvs.find_unknown_instances(rdb, cell, ref, layout)
    return rdb


def set_differences(ref, layout):
    unknown_nets = set(layout.nets) - set(ref.nets)
    missing_nets = set(ref.nets) - set(layout.nets)
    missing = [i for i in ref.instances.values() if layout.instances.get(i.name) is None]
    unknown = [i for i in layout.instances.values() if ref.instances.get(i.name) is None]
    return unknown_nets, missing_nets, missing, unknown


def signature(rdb):
    names = {c.rdb_id(): c.name() for c in rdb.each_category()}
    return sorted((names[i.category_id()], tuple(v.to_s() for v in i.each_value())) for i in rdb.each_item())


def run():
    rows = []
    per_net = {}
    for label, spread in (("a", lambda n: range(0, 10 * (n // 10), n // 10)), ("b", lambda n: range(0, n, 10))):
        for n in SIZES:
            differing = set(spread(n))
            cell, ref, layout = workload(n, differing, range(0, n, n // 10) if label == "a" else ())
            # The netlists live for the whole row: keep full collections from walking them at random.
            gc.collect()
            gc.freeze()
            assert signature(ours(cell, ref, layout)) == signature(baseline(cell, ref, layout))
            repeat = 3 if n >= 100_000 else 7
            t_ours, t_base = harness.interleaved(lambda: ours(cell, ref, layout), lambda: baseline(cell, ref, layout),
                                                 repeat=repeat)
            t_sets = harness.best_of(lambda: set_differences(ref, layout), repeat=repeat)
            case = f"({label}) N={n:,}"
            rows.append(harness.Row(case, t_ours, t_base, "plain Python", target=1.0))
            rows.append(harness.Row(f"{case} µs per net", t_ours / n * 1e6, t_base / n * 1e6, "plain Python",
                                    unit="µs"))
            rows.append(harness.Row(f"{case} set differences alone", t_sets, t_base, "plain Python, whole"))
            per_net[label, n] = t_ours / n * 1e6
            del cell, ref, layout
            gc.unfreeze()
        rows.append(harness.Row(f"({label}) µs per net, N={SIZES[-1]:,} against N={SIZES[0]:,}",
                                per_net[label, SIZES[-1]], per_net[label, SIZES[0]], f"N={SIZES[0]:,}", target=2.0,
                                unit="µs"))
    return rows


if __name__ == "__main__":
    harness.main(run)
