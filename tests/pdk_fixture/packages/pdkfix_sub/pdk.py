"""The PDK object of pdkfix_sub."""

from orbisk.generic_tech import LAYER, layer_views
from orbisk.pdk import Pdk
from pdkfix_init.cells import pad

EXECUTIONS = globals().get("EXECUTIONS", 0) + 1

PDK = Pdk(name="pdkfix_sub", cells={"pad": pad}, layers=LAYER, layer_views=layer_views())
