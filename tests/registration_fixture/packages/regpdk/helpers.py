"""A decorated helper that the PDK does not register."""

import orbisk
from orbisk.components import straight


@orbisk.cell
def helper_taper(length: float = 2.0) -> orbisk.Component:
    return straight(length=length, width=1.0)
