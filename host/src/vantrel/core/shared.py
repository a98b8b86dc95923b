"""Helpers shared by the core modules."""

import sys

__all__ = ["none"]

_PLAIN = (bool, int, float, str)


def none(obj):
    """Encoder fallback: numpy scalars become Python numbers, everything else None."""
    numpy = sys.modules.get("numpy")
    if numpy is not None and isinstance(obj, numpy.generic):
        value = obj.item()
        # Some scalar kinds (bytes, complex, dates) give values an encoder cannot take.
        return value if isinstance(value, _PLAIN) else None
    return None
