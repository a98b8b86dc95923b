"""Waveguide sections: a straight and a 90° bend."""

import math

import klayout.db as kdb

from orbisk._cell import cell
from orbisk.component import Component

WG = (1, 0)
ARC_POINTS = 32


@cell
def straight(length: float = 10.0, width: float = 0.5) -> Component:
    """A straight waveguide from (0, 0) to (length, 0)."""
    c = Component()
    c.shapes(c.kernel_layout.layer(*WG)).insert(kdb.DBox(0, -width / 2, length, width / 2))
    c.create_port("o1", (0, 0), 180, width=width, layer=WG)
    c.create_port("o2", (length, 0), 0, width=width, layer=WG)
    return c


@cell
def bend(radius: float = 10.0, width: float = 0.5) -> Component:
    """A left-turning quarter circle from (0, 0) heading east to (radius, radius) heading north."""
    c = Component()
    angles = [-math.pi / 2 + i * (math.pi / 2) / ARC_POINTS for i in range(ARC_POINTS + 1)]

    def arc(r: float) -> list[kdb.DPoint]:
        return [kdb.DPoint(r * math.cos(a), radius + r * math.sin(a)) for a in angles]

    outline = arc(radius - width / 2) + arc(radius + width / 2)[::-1]
    c.shapes(c.kernel_layout.layer(*WG)).insert(kdb.DPolygon(outline))
    c.create_port("o1", (0, 0), 180, width=width, layer=WG)
    c.create_port("o2", (radius, radius), 90, width=width, layer=WG)
    return c
