"""Kernel cells: per-cell base data, the cell classes, factories and the kernel's own show."""

import copy
import os
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Self

import klayout.db as kdb

from pallumet import _meta
from pallumet.instance import Instance, Instances
from pallumet.port import Port, Ports

if TYPE_CHECKING:
    from pallumet.layout import KernelLayout

# Steering state of the kernel's own show: every call is recorded, and a set error is raised.
show_calls: list[dict[str, Any]] = []
show_error: BaseException | None = None


def show(
    layout: Any,
    lyrdb: Any = None,
    l2n: Any = None,
    keep_position: bool = True,
    save_options: Any = None,
    use_libraries: bool = True,
    library_save_options: Any = None,
    technology: Any = None,
    **kwargs: Any,
) -> None:
    """The kernel's own viewer hand-off: records the call, shows nothing."""
    show_calls.append(
        {
            "layout": layout,
            "lyrdb": lyrdb,
            "l2n": l2n,
            "keep_position": keep_position,
            "save_options": save_options,
            "use_libraries": use_libraries,
            "library_save_options": library_save_options,
            "technology": technology,
            **kwargs,
        }
    )
    if show_error is not None:
        raise show_error


class Config:
    """Library-wide settings, assignable at run time."""

    def __init__(self) -> None:
        self.show_function: Callable[..., Any] = show
        self.n_threads: int = os.cpu_count() or 1

    def __repr__(self) -> str:
        return f"Config(show_function={self.show_function!r}, n_threads={self.n_threads})"


config = Config()


@dataclass(eq=False)
class TKCell:
    """All state of one cell; every kernel cell object of that cell shares it."""

    kernel_layout: "KernelLayout"
    kdb_cell: kdb.Cell
    name: str
    cell_class: type["ProtoTKCell"]
    factory_name: str | None = None
    settings: dict[str, Any] = field(default_factory=dict)
    ports: list[Port] = field(default_factory=list)
    schematic: Any = None
    lvs_equivalent_ports: list[list[str]] | None = None

    def __repr__(self) -> str:
        return f"TKCell({self.name!r}, index={self.kdb_cell.cell_index()}, factory_name={self.factory_name!r})"


class Factory:
    """A named cell function, as registered in a kernel layout's ``factories``."""

    def __init__(
        self, name: str, func: Callable[..., Any], lvs_equivalent_ports: list[list[str]] | None = None
    ) -> None:
        self.name = name
        self.func = func
        self.lvs_equivalent_ports = lvs_equivalent_ports

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        return self.func(*args, **kwargs)

    def __repr__(self) -> str:
        return f"Factory({self.name!r})"


class ProtoTKCell[T]:
    """Base of kernel cells; ``T`` is the coordinate type of the cell's API."""

    def show(self, **kwargs: Any) -> None:
        # Read at every call so a hook installed later is honoured.
        config.show_function(self, **kwargs)


class DKCell(ProtoTKCell[float]):
    """A kernel cell in µm: a thin view over one registered cell of a kernel layout.

    ``DKCell(name, kernel_layout)`` creates a new cell; ``from_base(tkcell)`` views an existing one.
    Attributes not defined here are those of the KLayout cell.
    """

    def __init__(self, name: str | None = None, kernel_layout: "KernelLayout | None" = None) -> None:
        if kernel_layout is None:
            raise TypeError(f"{type(self).__name__} needs a kernel layout to create its cell in")
        object.__setattr__(self, "_base", kernel_layout.new_tkcell(name, type(self)))

    @classmethod
    def from_base(cls, base: TKCell) -> Self:
        """A view over an existing cell, without creating anything."""
        obj = cls.__new__(cls)
        object.__setattr__(obj, "_base", base)
        return obj

    # -- forwarding to the KLayout cell ------------------------------------------------------------
    def __getattr__(self, name: str) -> Any:
        if name.startswith("__") or name == "_base":
            raise AttributeError(name)
        return getattr(self._base.kdb_cell, name)

    def __setattr__(self, name: str, value: Any) -> None:
        if not hasattr(type(self), name) and hasattr(kdb.Cell, name):
            setattr(self._base.kdb_cell, name, value)
        else:
            object.__setattr__(self, name, value)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, DKCell):
            return NotImplemented
        return other.kernel_layout is self.kernel_layout and other.cell_index() == self.cell_index()

    def __hash__(self) -> int:
        return hash((id(self.kernel_layout), self.cell_index()))

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.name!r}, index={self.cell_index()})"

    # -- identity and base data ----------------------------------------------------------------------
    @property
    def base(self) -> TKCell:
        return self._base

    @property
    def kernel_layout(self) -> "KernelLayout":
        return self._base.kernel_layout

    @property
    def name(self) -> str:
        return self._base.name

    @name.setter
    def name(self, value: str) -> None:
        cell = self._base.kdb_cell
        cell.name = value
        self._base.name = cell.name

    def cell_index(self) -> int:
        return self._base.kdb_cell.cell_index()

    @property
    def ports(self) -> Ports:
        return Ports(self._base.ports, self)

    @property
    def insts(self) -> Instances:
        return Instances(self)

    @property
    def schematic(self) -> Any:
        return self._base.schematic

    @schematic.setter
    def schematic(self, value: Any) -> None:
        self._base.schematic = value

    @property
    def settings(self) -> dict[str, Any]:
        return self._base.settings

    @settings.setter
    def settings(self, value: dict[str, Any]) -> None:
        self._base.settings = dict(value)

    @property
    def lvs_equivalent_ports(self) -> list[list[str]] | None:
        return self._base.lvs_equivalent_ports

    @lvs_equivalent_ports.setter
    def lvs_equivalent_ports(self, value: list[list[str]] | None) -> None:
        self._base.lvs_equivalent_ports = value

    def has_factory_name(self) -> bool:
        return self._base.factory_name is not None

    @property
    def factory_name(self) -> str:
        if self._base.factory_name is None:
            raise ValueError(f"Cell {self.name} has no factory name.")
        return self._base.factory_name

    @factory_name.setter
    def factory_name(self, value: str | None) -> None:
        self._base.factory_name = value

    # -- building ---------------------------------------------------------------------------------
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
        """Add a cell port at ``center`` (µm); ``layer`` is an index, a pair or a ``LayerEnum`` member."""
        return self.ports.create_port(name, center, orientation, width=width, layer=layer, port_type=port_type)

    def add_port(self, port: Port, name: str | None = None) -> Port:
        return self.ports.add_port(port, name)

    def create_inst(
        self,
        cell: "DKCell",
        trans: kdb.DCplxTrans | kdb.DTrans | None = None,
        *,
        name: str | None = None,
        na: int = 1,
        nb: int = 1,
        a: kdb.DVector | None = None,
        b: kdb.DVector | None = None,
    ) -> Instance:
        """Place ``cell`` (same kernel layout) at ``trans`` (µm); ``na``/``nb`` with steps ``a``/``b`` make an array."""
        if cell.kernel_layout is not self.kernel_layout:
            raise ValueError(
                f"Cell {cell.name!r} is in kernel layout {cell.kernel_layout.name!r}, "
                f"not in {self.kernel_layout.name!r}"
            )
        placement = kdb.DCplxTrans() if trans is None else kdb.DCplxTrans(trans)
        if na > 1 or nb > 1:
            array = kdb.DCellInstArray(
                cell.cell_index(), placement, a or kdb.DVector(), b or kdb.DVector(), na, nb
            )
        else:
            array = kdb.DCellInstArray(cell.cell_index(), placement)
        inst = Instance(self, self._base.kdb_cell.insert(array))
        if name is not None:
            inst.name = name
        return inst

    def dup(self) -> Self:
        """A registered, unlocked copy in the same kernel layout, with copies of the kernel data."""
        base = self._base
        new_cell = base.kdb_cell.dup()
        new_cell.locked = False
        new_base = self.kernel_layout.register(new_cell.cell_index(), type(self))
        new_base.factory_name = base.factory_name
        new_base.settings = copy.copy(base.settings)
        new_base.ports = [p.copy() for p in base.ports]
        new_base.lvs_equivalent_ports = copy.deepcopy(base.lvs_equivalent_ports)
        new_base.schematic = base.schematic
        return type(self).from_base(new_base)

    def netlist(
        self,
        connectivity: Any = None,
        equivalent_ports: Any = None,
        ignore_unnamed: bool = False,
    ) -> dict[str, Any]:
        """Port-based netlists of this cell and every cell below it, by cell name.

        Ports that meet at one spot (rounded to database units) form a net: the placed ports of
        the instances (array elements as ``PortArrayRef``) and the cell's own ports. With
        ``ignore_unnamed``, instances without an explicit name are left out. ``equivalent_ports``
        is applied by the merge rule of ``Netlist.lvs_equivalent``. ``connectivity`` (layer sets)
        is accepted and not modelled: nets come from port positions only.
        """
        from pallumet.netlist import _cell_netlist

        layout = self.kernel_layout
        cells = [self, *(layout[index] for index in self.called_cells())]
        return {cell.name: _cell_netlist(cell, equivalent_ports, ignore_unnamed) for cell in cells}

    def write(
        self,
        path: str | os.PathLike[str],
        options: kdb.SaveLayoutOptions | None = None,
        *,
        follow_extension: bool = True,
    ) -> None:
        """Write this cell and every cell below it.

        The format follows the extension; with ``follow_extension`` false it is the options' own
        (GDS2 by default), for writers that must produce one format whatever the file is called.
        """
        _meta.write_file(self.kernel_layout, path, options, self.cell_index(), follow_extension)
