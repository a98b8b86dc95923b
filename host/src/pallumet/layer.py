"""Layer enumerations declared by PDKs."""

import enum


class LayerEnum(enum.Enum):
    """Base for PDK layer sets; each member is declared as a ``(layer, datatype)`` pair."""

    def __init__(self, layer: int, datatype: int) -> None:
        self.layer = layer
        self.datatype = datatype
