"""Two parallel straights as one cell."""

import klayout.db as kdb

from orbisk._cell import cell
from orbisk.component import Component
from orbisk.components.waveguides import straight


@cell
def straight_pair(length: float = 10.0, spacing: float = 2.0) -> Component:
    """Two straights ``spacing`` µm apart, with ports o1 to o4."""
    c = Component()
    wg = straight(length=length)
    lower = c.create_inst(wg, name="lower")
    upper = c.create_inst(wg, kdb.DCplxTrans(0, spacing), name="upper")
    for name, ref in (("o1", lower["o1"]), ("o2", lower["o2"]), ("o3", upper["o1"]), ("o4", upper["o2"])):
        c.add_port(ref, name=name)
    return c
