"""Kernel cell-layout library: kernel layouts, cells, ports and instances on real KLayout."""

import klayout.db as kdb
import klayout.rdb as rdb

from pallumet.instance import Instance, Instances
from pallumet.kcell import DKCell, Factory, ProtoTKCell, TKCell, config
from pallumet.layer import LayerEnum
from pallumet.layout import KernelLayout
from pallumet import netlist
from pallumet.netlist import DSchema
from pallumet.port import Port, Ports

__all__ = [
    "DKCell",
    "DSchema",
    "Factory",
    "Instance",
    "Instances",
    "KernelLayout",
    "LayerEnum",
    "Port",
    "Ports",
    "ProtoTKCell",
    "TKCell",
    "config",
    "kdb",
    "netlist",
    "rdb",
    "save_layout_options",
]


def save_layout_options() -> kdb.SaveLayoutOptions:
    """Fresh save options with KLayout's defaults (context info on)."""
    return kdb.SaveLayoutOptions()
