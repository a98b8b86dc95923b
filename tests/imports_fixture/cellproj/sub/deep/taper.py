"""A deeper cell module, with partial definitions the lookup must not take."""

from functools import partial

import orbisk as obx
from orbisk.components import straight


@obx.cell
def taper(length: float = 3.0) -> obx.Component:
    return straight(length=length, width=1.0)


def _builder():
    nested_straight = partial(straight, length=1.0)
    return nested_straight


if False:
    conditional_straight = partial(straight, length=2.0)

annotated_straight: object = partial(straight, length=4.0)
