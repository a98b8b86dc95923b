"""Basic photonic components built on the WG layer."""

from orbisk.components.splitters import splitter
from orbisk.components.waveguides import bend, straight

__all__ = ["bend", "splitter", "straight"]
