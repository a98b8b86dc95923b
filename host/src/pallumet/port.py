"""Ports: named, oriented connection points of a cell."""

from collections.abc import Iterator
from typing import TYPE_CHECKING, Any

import klayout.db as kdb

from pallumet.layer import LayerEnum

if TYPE_CHECKING:
    from pallumet.kcell import DKCell


def layer_index(layout: kdb.Layout, layer: Any) -> int:
    """Layer index in ``layout`` for an index, a ``(layer, datatype)`` pair or a ``LayerEnum`` member."""
    if isinstance(layer, LayerEnum):
        return layout.layer(layer.layer, layer.datatype)
    if isinstance(layer, (tuple, list)) and len(layer) == 2:
        return layout.layer(int(layer[0]), int(layer[1]))
    if isinstance(layer, int) and not isinstance(layer, bool):
        return layer
    raise TypeError(f"not a layer: {layer!r}")


class Port:
    """A port in µm: its placement lives in ``dcplx_trans`` (position in ``disp``, orientation in the rotation)."""

    def __init__(
        self,
        name: str | None,
        dcplx_trans: kdb.DCplxTrans,
        width: float = 0.5,
        layer: int = 0,
        port_type: str = "optical",
    ) -> None:
        self.name = name
        self.dcplx_trans = kdb.DCplxTrans(dcplx_trans)
        self.width = float(width)
        self.layer = layer
        self.port_type = port_type

    @property
    def x(self) -> float:
        return self.dcplx_trans.disp.x

    @property
    def y(self) -> float:
        return self.dcplx_trans.disp.y

    @property
    def center(self) -> tuple[float, float]:
        return (self.x, self.y)

    @property
    def orientation(self) -> float:
        return self.dcplx_trans.angle

    def copy(self, trans: kdb.DCplxTrans | None = None) -> "Port":
        """A copy, placed through ``trans`` (µm) when given."""
        placed = self.dcplx_trans if trans is None else trans * self.dcplx_trans
        return Port(self.name, placed, self.width, self.layer, self.port_type)

    def __repr__(self) -> str:
        return (
            f"Port({self.name!r}, center={self.center}, orientation={self.orientation}, "
            f"width={self.width}, layer={self.layer}, port_type={self.port_type!r})"
        )


class Ports:
    """The ports of a cell (live) or of a placed instance (a snapshot), in creation order."""

    def __init__(self, ports: list[Port], cell: "DKCell | None" = None) -> None:
        self._ports = ports
        self._cell = cell

    def __iter__(self) -> Iterator[Port]:
        return iter(list(self._ports))

    def __len__(self) -> int:
        return len(self._ports)

    def __contains__(self, item: object) -> bool:
        if isinstance(item, Port):
            return any(p is item for p in self._ports)
        return any(p.name == item for p in self._ports)

    def __getitem__(self, name: str) -> Port:
        for port in self._ports:
            if port.name == name:
                return port
        raise KeyError(name)

    def __repr__(self) -> str:
        return f"Ports({[p.name for p in self._ports]})"

    def _owner(self) -> "DKCell":
        if self._cell is None:
            raise TypeError("ports of an instance are read-only")
        return self._cell

    def add_port(self, port: Port, name: str | None = None) -> Port:
        """Add a copy of ``port``, renamed when ``name`` is given. A duplicate name raises ``ValueError``."""
        self._owner()
        new = port.copy()
        if name is not None:
            new.name = name
        if new.name is not None and new.name in self:
            raise ValueError(f"Port {new.name!r} already exists in cell {self._cell.name!r}")
        self._ports.append(new)
        return new

    def create_port(
        self,
        name: str | None,
        center: tuple[float, float],
        orientation: float = 0.0,
        *,
        width: float = 0.5,
        layer: Any = 0,
        port_type: str = "optical",
    ) -> Port:
        """Add a port at ``center`` (µm) facing ``orientation`` degrees."""
        layout = self._owner().kernel_layout.layout
        x, y = center
        trans = kdb.DCplxTrans(1.0, float(orientation), False, float(x), float(y))
        return self.add_port(Port(name, trans, width, layer_index(layout, layer), port_type))
