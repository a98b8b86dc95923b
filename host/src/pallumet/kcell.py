"""Kernel cells: per-cell base data, the cell classes, factories and the kernel's own show."""

import copy
import os
from collections.abc import Callable, Iterable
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


class TKCell:
    """All state of one cell; every kernel cell object of that cell shares it.

    Kernel data read from a file stays in the KLayout cell's meta info until first used, and
    a cell whose data has not been used since needs no store when the layout is written.
    """

    __slots__ = (
        "kernel_layout",
        "kdb_cell",
        "name",
        "cell_class",
        "schematic",
        "stored",
        "_unread",
        "_factory_name",
        "_settings",
        "_ports",
        "_lvs_equivalent_ports",
        "_index",
        # Other code may keep its own data on a cell, as it could on the plain object this was.
        "__dict__",
        "__weakref__",
    )

    def __init__(
        self,
        kernel_layout: "KernelLayout",
        kdb_cell: kdb.Cell,
        name: str,
        cell_class: type["ProtoTKCell"],
        factory_name: str | None = None,
        settings: dict[str, Any] | None = None,
        ports: list[Port] | None = None,
        schematic: Any = None,
        lvs_equivalent_ports: list[list[str]] | None = None,
    ) -> None:
        self.kernel_layout = kernel_layout
        self.kdb_cell = kdb_cell
        self.name = name
        self.cell_class = cell_class
        self.schematic = schematic
        # The meta-info text the KLayout cell holds, as far as this object knows.
        self.stored: str | None = None
        self._unread = False
        self._factory_name = factory_name
        self._settings = {} if settings is None else settings
        self._ports = [] if ports is None else ports
        self._lvs_equivalent_ports = lvs_equivalent_ports

    @classmethod
    def unread(
        cls, kernel_layout: "KernelLayout", kdb_cell: kdb.Cell, name: str, cell_class: type["ProtoTKCell"]
    ) -> "TKCell":
        """Base data whose kernel data is decoded from the cell's meta info when first used."""
        base = _blank_unread(cls, kernel_layout, name, cell_class)
        base.kdb_cell = kdb_cell
        return base

    def _read(self) -> None:
        # Marked read only once every field is filled: an interrupt, or another thread reading
        # meanwhile, then finds the cell still unread rather than fields missing.
        data, stored = _meta.load(self.kdb_cell, self.kernel_layout.layout)
        self.stored = stored
        self._factory_name = data["factory_name"]
        self._settings = data["settings"]
        self._ports = data["ports"]
        self._lvs_equivalent_ports = data["lvs_equivalent_ports"]
        self._unread = False

    def _field(name: str) -> property:  # noqa: N805 (a property factory, not a method)
        private = "_" + name

        def get(self: "TKCell") -> Any:
            if self._unread:
                self._read()
            return getattr(self, private)

        def set_(self: "TKCell", value: Any) -> None:
            if self._unread:
                self._read()
            setattr(self, private, value)

        return property(get, set_)

    factory_name = _field("factory_name")
    settings = _field("settings")
    ports = _field("ports")
    lvs_equivalent_ports = _field("lvs_equivalent_ports")
    del _field

    def __repr__(self) -> str:
        return f"TKCell({self.name!r}, index={self.kdb_cell.cell_index()}, factory_name={self.factory_name!r})"


_kdb_cell_slot = TKCell.kdb_cell


class _UnboundTKCell(TKCell):
    """A ``TKCell`` registered by index whose KLayout cell object is made when first asked for.

    A file read registers thousands of cells, most of them untouched until the next write, and
    KLayout's per-cell Python object is the dearest part of registering one. Once bound, the
    object becomes a plain ``TKCell``, whose attribute reads stay on the fast path.
    """

    __slots__ = ()

    # A property rather than __getattr__: with a __getattr__ hook on the type, every attribute
    # read from C (a cache save reads each cell's name) pays for the hook.
    @property
    def kdb_cell(self) -> kdb.Cell:
        layout = self.kernel_layout.layout
        # A cell deleted before its object was made becomes what a made object would be: destroyed.
        cell = layout.cell(self._index) if layout.is_valid_cell_index(self._index) else _destroyed_cell()
        self.kdb_cell = cell
        return cell

    @kdb_cell.setter
    def kdb_cell(self, cell: kdb.Cell) -> None:
        _kdb_cell_slot.__set__(self, cell)
        self.__class__ = TKCell


def _destroyed_cell() -> kdb.Cell:
    scratch = kdb.Layout()
    cell = scratch.create_cell("destroyed")
    scratch.delete_cell(cell.cell_index())
    return cell


def register_unread(kernel_layout: "KernelLayout", indices: Iterable[int], cell_class: type["ProtoTKCell"]) -> None:
    """Enter the cells at ``indices`` in ``tkcells`` as ``TKCell.unread`` would, each KLayout cell
    object made when first used."""
    # Written out rather than through _blank_unread: a cache load runs this for thousands of cells.
    tkcells, cell_name, new = kernel_layout.tkcells, kernel_layout.layout.cell_name, object.__new__
    for index in indices:
        base = new(_UnboundTKCell)
        base.kernel_layout = kernel_layout
        base.name = cell_name(index)
        base.cell_class = cell_class
        base.schematic = None
        base.stored = None
        base._unread = True
        base._index = index
        tkcells[index] = base


def _blank_unread(
    cls: type[TKCell], kernel_layout: "KernelLayout", name: str, cell_class: type["ProtoTKCell"]
) -> TKCell:
    # Made for every cell a file brings in, so the data fields are left for _read to set.
    base = object.__new__(cls)
    base.kernel_layout = kernel_layout
    base.name = name
    base.cell_class = cell_class
    base.schematic = None
    base.stored = None
    base._unread = True
    return base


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
        base.kdb_cell  # a view always holds its own cell, even if that cell's index is reused later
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

    def connectivity_check(self, port_types: Any = ("optical", "electrical")) -> Any:
        """A report database of this cell's instance ports of the listed types.

        Ports meet when their positions agree to the database unit. A port that meets no other
        instance port and no cell port is "<type> dangling"; more than two ports at one position
        are "<type> overlap"; two ports that do not face each other (180° apart) are
        "<type> orientation".
        """
        import klayout.rdb as rdb

        dbu = self.kernel_layout.layout.dbu
        wanted = list(port_types)
        groups: dict[tuple[str, int, int], list[tuple[str, Port]]] = {}
        for inst in self.insts:
            for ia in range(inst.na):
                for ib in range(inst.nb):
                    label = inst.name if inst.na * inst.nb == 1 else f"{inst.name}<{ia}.{ib}>"
                    trans = inst.element_trans(ia, ib)
                    for port in inst.cell.ports:
                        if port.port_type not in wanted:
                            continue
                        placed = port.copy(trans)
                        key = (placed.port_type, round(placed.x / dbu), round(placed.y / dbu))
                        groups.setdefault(key, []).append((f"{label},{placed.name}", placed))
        cell_positions = {(p.port_type, round(p.x / dbu), round(p.y / dbu)) for p in self.ports}

        db = rdb.ReportDatabase(f"Connectivity check {self.name}")
        rdb_cell = db.create_cell(self.name)
        categories: dict[str, Any] = {}

        def report(kind: str, members: list[tuple[str, Port]]) -> None:
            name = f"{members[0][1].port_type} {kind}"
            if name not in categories:
                categories[name] = db.create_category(name)
            item = db.create_item(rdb_cell.rdb_id(), categories[name].rdb_id())
            item.add_value(" ".join(label for label, _ in members))
            x, y = members[0][1].x, members[0][1].y
            half = max(members[0][1].width / 2, dbu)
            item.add_value(kdb.DBox(x - half, y - half, x + half, y + half))

        for key, members in groups.items():
            if len(members) > 2:
                report("overlap", members)
            elif len(members) == 2:
                turn = (members[0][1].orientation - members[1][1].orientation) % 360
                if abs(turn - 180) > 1e-6:
                    report("orientation", members)
            elif key not in cell_positions:
                report("dangling", members)
        return db
