"""Waveguide cells of the project."""

import orbisk
from orbisk.components import straight


@orbisk.cell
def wg(length: float = 10.0) -> orbisk.Component:
    return straight(length=length)


@orbisk.cell
def wg_pair(length: float = 10.0) -> orbisk.Component:
    c = orbisk.Component()
    c.create_inst(wg(length=length), name="first")
    return c
