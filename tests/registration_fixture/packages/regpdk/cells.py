"""Cells the PDK registers."""

import orbisk
from orbisk.components import straight


@orbisk.cell
def pad(size: float = 10.0) -> orbisk.Component:
    return straight(length=size, width=size)
