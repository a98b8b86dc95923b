"""A second generic PDK, the same process under its own name."""

import functools

from orbisk.generic_tech import LAYER, make_pdk
from orbisk.pdk import Pdk

__all__ = ["LAYER", "get_generic_pdk"]


@functools.cache
def get_generic_pdk() -> Pdk:
    return make_pdk("genpdk")
