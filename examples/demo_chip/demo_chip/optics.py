"""Optical building blocks on the generic layers."""

import klayout.db as kdb
from orbisk import Component, cell
from orbisk.generic_tech import LAYER


def _layer(c, layer):
    return c.kernel_layout.layer(layer.layer, layer.datatype)


@cell
def taper(length: float = 10.0, width1: float = 0.5, width2: float = 2.0) -> Component:
    """A linear taper from width1 at (0, 0) to width2 at (length, 0)."""
    c = Component()
    points = [(0, -width1 / 2), (length, -width2 / 2), (length, width2 / 2), (0, width1 / 2)]
    c.shapes(_layer(c, LAYER.WG)).insert(kdb.DPolygon([kdb.DPoint(x, y) for x, y in points]))
    c.create_port("o1", (0, 0), 180, width=width1, layer=LAYER.WG)
    c.create_port("o2", (length, 0), 0, width=width2, layer=LAYER.WG)
    return c


@cell
def grating_coupler(period: float = 0.6, teeth: int = 20, width: float = 10.0) -> Component:
    """Grating teeth on the waveguide layer over a slab, with its optical port at the west end."""
    c = Component()
    wg = _layer(c, LAYER.WG)
    for i in range(teeth):
        x = i * period
        c.shapes(wg).insert(kdb.DBox(x, -width / 2, x + period / 2, width / 2))
    c.shapes(_layer(c, LAYER.SLAB)).insert(kdb.DBox(-1, -width / 2 - 1, teeth * period + 1, width / 2 + 1))
    c.create_port("o1", (0, 0), 180, width=width, layer=LAYER.WG)
    return c


@cell
def fiber_port(length: float = 15.0) -> Component:
    """A grating coupler fed through a taper: the taper's narrow end is the port."""
    c = Component()
    t = taper(length=length, width1=0.5, width2=10.0)
    gc = grating_coupler()
    c.create_inst(t)
    c.create_inst(gc, kdb.DCplxTrans(1, 0, False, length, 0))
    c.create_port("o1", (0, 0), 180, width=0.5, layer=LAYER.WG)
    return c


@cell
def heater(length: float = 20.0, width: float = 2.0) -> Component:
    """A metal heater strip with two electrical pads."""
    c = Component()
    m1 = _layer(c, LAYER.M1)
    c.shapes(m1).insert(kdb.DBox(0, -width / 2, length, width / 2))
    for x in (-10, length):
        c.shapes(m1).insert(kdb.DBox(x, -5, x + 10, 5))
    c.create_port("e1", (-10, 0), 180, width=10, layer=LAYER.M1, port_type="electrical")
    c.create_port("e2", (length + 10, 0), 0, width=10, layer=LAYER.M1, port_type="electrical")
    return c
