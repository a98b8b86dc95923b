"""The fixture project's PDK: a pad of its own and the layout library's straight."""

from orbisk.components import straight
from orbisk.pdk import Pdk

from regpdk.cells import pad

PDK = Pdk(name="regpdk", cells={"pad": pad, "straight": straight})
