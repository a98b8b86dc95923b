"""Cells built from the generic PDK's straight."""

import functools

import klayout.db as kdb
import orbisk as obx
from orbisk.components import straight


@obx.cell
def double_straight(length: float = 5.0) -> obx.Component:
    c = obx.Component()
    c.create_inst(straight(length=length), name="first")
    c.create_inst(straight(length=length), kdb.DCplxTrans(1.0, 0.0, False, length, 0.0), name="second")
    return c


# A partial cell factory, defined at module level.
long_straight = functools.partial(straight, length=100.0)
