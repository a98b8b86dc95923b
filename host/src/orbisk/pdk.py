"""The PDK model and the library's active PDK."""

from collections.abc import Callable
from pathlib import Path
from typing import Any

from pydantic import BaseModel, ConfigDict

from orbisk.technology import KLayoutTechnology, LayerStack, LayerViews, find_layer

_active: "Pdk | None" = None


class Pdk(BaseModel):
    """A process design kit: its cells, models and technology data."""

    model_config = ConfigDict(arbitrary_types_allowed=True, extra="forbid")

    name: str
    cells: dict[str, Callable] = {}
    containers: dict[str, Callable] = {}
    models: dict[str, Callable] = {}
    layers: Any = None
    layer_stack: LayerStack | None = None
    layer_views: LayerViews | str | Path | None = None
    connectivity: list[tuple[str, ...]] | None = None
    klayout_technology: KLayoutTechnology | None = None

    def activate(self) -> None:
        # Module state only: frozen subclasses refuse assignments on the instance.
        global _active
        _active = self

    def get_component(self, spec, /, **kwargs):
        """Build ``spec``: a cell name of this PDK, a component, or a cell function."""
        if isinstance(spec, str):
            if spec not in self.cells:
                raise ValueError(f"{spec!r} is not a cell of PDK {self.name!r}")
            return self.cells[spec](**kwargs)
        from orbisk.component import Component

        if isinstance(spec, Component):
            return spec
        if callable(spec):
            return spec(**kwargs)
        raise TypeError(f"Cannot build a component from {type(spec).__name__}")


def get_active_pdk() -> Pdk:
    if _active is None:
        raise RuntimeError("No active PDK.")
    return _active


def get_layer_views():
    return None if _active is None else _active.layer_views


def get_layer_stack():
    return None if _active is None else _active.layer_stack


def get_component(spec, /, **kwargs):
    return get_active_pdk().get_component(spec, **kwargs)


def get_layer(spec) -> int:
    """The default layout's index of a layer given by enum member, pair, PDK name or index."""
    import pallumet

    from orbisk._layout import default_layout

    layout = default_layout.layout
    if isinstance(spec, pallumet.LayerEnum):
        return layout.layer(spec.layer, spec.datatype)
    if isinstance(spec, bool):
        raise TypeError(f"Not a layer spec: {spec!r}")
    if isinstance(spec, int):
        if spec not in layout.layer_indexes():
            raise ValueError(f"{spec} is not a layer index of the default layout")
        return spec
    if isinstance(spec, (tuple, list)) and len(spec) == 2 and all(
        isinstance(v, int) and not isinstance(v, bool) for v in spec
    ):
        return layout.layer(spec[0], spec[1])
    if isinstance(spec, str):
        entry = None if _active is None else find_layer(_active.layers, spec)
        if entry is None:
            raise ValueError(f"Layer {spec!r} not found in the active PDK")
        return layout.layer(int(entry.layer), int(entry.datatype))
    raise TypeError(f"Not a layer spec: {spec!r}")
