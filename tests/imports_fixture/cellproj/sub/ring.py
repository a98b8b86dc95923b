"""A cell in a subpackage."""

import orbisk as obx
from orbisk.components import bend


@obx.cell
def ring(radius: float = 10.0) -> obx.Component:
    c = obx.Component()
    c.create_inst(bend(radius=radius), name="quarter")
    return c
