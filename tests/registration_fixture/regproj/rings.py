"""A ring built from the project's waveguide, and the project's own taper."""

from orbisk._cell import cell
from orbisk.components import straight

from regproj.waveguides import wg


@cell
def ring(radius: float = 5.0):
    return wg(length=radius)


@cell
def helper_taper(length: float = 3.0):
    return straight(length=length, width=1.0)
