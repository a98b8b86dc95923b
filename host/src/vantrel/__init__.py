"""The vantrel package (stand-in top level)."""

import pkgutil

__path__ = pkgutil.extend_path(__path__, __name__)

__version__ = "0.1.0"


def __getattr__(name):
    # Users reach the SPICE reader as `vtl.parse_zq_spice`; importing it at package
    # load would pull the whole core in.
    if name == "parse_zq_spice":
        from vantrel.core.spicereader import parse_zq_spice

        return parse_zq_spice
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
