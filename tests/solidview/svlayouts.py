"""Small KLayout layouts and layer tables shared by the 3D viewer tests."""

import math
import random

import klayout.db as kdb

import vantrel.core.solidview as sv

WG, M1 = (1, 0), (41, 0)


def table(*specs):
    """A layer table for the given (layer, datatype) pairs, WG and M1 by default."""
    known = {WG: sv.PdkLayer("WG", 0.22, 0.0, "#ff0000"), M1: sv.PdkLayer("M1", 0.5, 1.5, "#0000ff"),
             (2, 0): sv.PdkLayer("SLAB", 0.09, 0.0, "#ff8000"), (45, 0): sv.PdkLayer("M2", 0.5, 2.5, "#00c0ff")}
    return {spec: known[spec] for spec in (specs or (WG, M1))}


def box(x0, y0, x1, y1):
    return kdb.Box(x0, y0, x1, y1)


def polygon(*points):
    return kdb.Polygon([kdb.Point(x, y) for x, y in points])


def nested(levels=2):
    """top: one WG box, sub placed twice (rotated once); sub: a WG and an M1 polygon (WG listed first).
    With three levels, sub also places leaf twice (once mirrored); leaf: one M1 polygon."""
    layout = kdb.Layout()
    top, sub = layout.create_cell("top"), layout.create_cell("sub")
    wg, m1 = layout.layer(*WG), layout.layer(*M1)
    top.shapes(wg).insert(box(0, 0, 1000, 2000))
    sub.shapes(wg).insert(box(0, 0, 500, 500))
    sub.shapes(m1).insert(box(0, 0, 100, 300))
    top.insert(kdb.CellInstArray(sub.cell_index(), kdb.Trans(0, False, 5000, 0)))
    top.insert(kdb.CellInstArray(sub.cell_index(), kdb.Trans(1, False, 0, 7000)))
    if levels == 3:
        leaf = layout.create_cell("leaf")
        leaf.shapes(m1).insert(box(0, 0, 10, 10))
        sub.insert(kdb.CellInstArray(leaf.cell_index(), kdb.Trans(0, False, 100, 0)))
        sub.insert(kdb.CellInstArray(leaf.cell_index(), kdb.Trans(0, True, 0, 300)))
    return layout


def flat(count, seed=1, layers=(WG, M1, (45, 0))):
    """One top cell of `count` boxes and 5-to-8-vertex polygons spread over `layers`."""
    rnd = random.Random(seed)
    layout = kdb.Layout()
    top = layout.create_cell("top")
    indices = [layout.layer(*spec) for spec in layers]
    for i in range(count):
        x, y = rnd.randrange(0, 10**6), rnd.randrange(0, 10**6)
        shapes = top.shapes(indices[i % len(indices)])
        if i % 2:
            shapes.insert(box(x, y, x + rnd.randrange(100, 5000), y + rnd.randrange(100, 5000)))
        else:
            k = rnd.randrange(5, 9)
            radius = rnd.randrange(200, 3000)
            shapes.insert(polygon(*[(x + round(radius * math.cos(2 * math.pi * j / k)),
                                     y + round(radius * math.sin(2 * math.pi * j / k))) for j in range(k)]))
    return layout


class FakeCell:
    """Just enough of a KLayout cell for the reader, so hierarchies KLayout refuses (cycles) can be
    built."""

    def __init__(self, index, name):
        self.index, self.name, self.placed = index, name, []

    def cell_index(self):
        return self.index

    def shapes(self, layer):
        return type("Shapes", (), {"each": lambda s: iter(())})()

    def each_inst(self):
        for child in self.placed:
            array = type("Array", (), {"each_trans": lambda s: iter([kdb.Trans()])})()
            yield type("Inst", (), {"cell_index": child.index, "cell_inst": array})()


class FakeLayout:
    def __init__(self, *names):
        self.cells = [FakeCell(i, name) for i, name in enumerate(names)]

    def layer_indices(self):
        return []

    def each_cell(self):
        return iter(self.cells)
