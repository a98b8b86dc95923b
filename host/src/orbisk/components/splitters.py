"""A 1x2 splitter."""

import klayout.db as kdb

from orbisk._cell import cell
from orbisk.component import Component

WG = (1, 0)


@cell
def splitter(length: float = 5.0, width: float = 0.5) -> Component:
    """One input at (0, 0), two outputs at (length, ±width) facing east."""
    c = Component()
    outline = [
        kdb.DPoint(0, -width / 2),
        kdb.DPoint(length, -1.5 * width),
        kdb.DPoint(length, 1.5 * width),
        kdb.DPoint(0, width / 2),
    ]
    c.shapes(c.kernel_layout.layer(*WG)).insert(kdb.DPolygon(outline))
    c.create_port("o1", (0, 0), 180, width=width, layer=WG)
    c.create_port("o2", (length, width), 0, width=width, layer=WG)
    c.create_port("o3", (length, -width), 0, width=width, layer=WG)
    return c
