"""A PDK package that exposes its PDK in __init__.py."""

import functools

from orbisk.generic_tech import CONNECTIVITY, LAYER, layer_stack, layer_views
from orbisk.pdk import Pdk
from pdkfix_init.cells import pad, taper

# A reload keeps the module's globals, so this counts every execution of the package.
EXECUTIONS = globals().get("EXECUTIONS", 0) + 1


def taper_model() -> dict:
    return {("o1", "o2"): 0.98 + 0j, ("o2", "o1"): 0.98 + 0j}


PDK = Pdk(
    name="pdkfix_init",
    cells={"pad": pad, "taper": taper, "taper_long": functools.partial(taper, length=50.0)},
    models={"taper": taper_model},
    layers=LAYER,
    layer_stack=layer_stack(),
    layer_views=layer_views(),
    connectivity=list(CONNECTIVITY),
)
