"""Cells of the fixture PDK: a metal pad and a waveguide taper."""

import klayout.db as kdb

from orbisk._cell import cell
from orbisk.component import Component

WG = (1, 0)
M1 = (41, 0)


@cell
def pad(size: float = 50.0) -> Component:
    """A square pad on M1, centred on the origin, with one electrical port."""
    c = Component()
    c.shapes(c.kernel_layout.layer(*M1)).insert(kdb.DBox(-size / 2, -size / 2, size / 2, size / 2))
    c.create_port("e1", (0, size / 2), 90, width=size, layer=M1, port_type="electrical")
    return c


@cell
def taper(length: float = 10.0, width1: float = 0.5, width2: float = 2.0) -> Component:
    """A linear waveguide taper from width1 at (0, 0) to width2 at (length, 0)."""
    c = Component()
    points = [
        kdb.DPoint(0, -width1 / 2),
        kdb.DPoint(length, -width2 / 2),
        kdb.DPoint(length, width2 / 2),
        kdb.DPoint(0, width1 / 2),
    ]
    c.shapes(c.kernel_layout.layer(*WG)).insert(kdb.DPolygon(points))
    c.create_port("o1", (0, 0), 180, width=width1, layer=WG)
    c.create_port("o2", (length, 0), 0, width=width2, layer=WG)
    return c
