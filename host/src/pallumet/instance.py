"""Instances: placements of a child cell inside a parent cell."""

from collections.abc import Iterator
from typing import TYPE_CHECKING

import klayout.db as kdb

from pallumet.port import Port, Ports

if TYPE_CHECKING:
    from pallumet.kcell import DKCell

# Explicit instance names travel with the layout as this instance property.
NAME_PROPERTY = 1


class Instance:
    """One placement (possibly an array) of a child cell, seen from its parent."""

    def __init__(self, parent: "DKCell", inst: kdb.Instance) -> None:
        self.parent = parent
        self.instance = inst

    @property
    def name(self) -> str:
        explicit = self.instance.property(NAME_PROPERTY)
        if explicit is not None:
            return str(explicit)
        disp = self.instance.cplx_trans.disp
        return f"{self.cell.name}_{disp.x}_{disp.y}"

    @name.setter
    def name(self, value: str | None) -> None:
        if value is None:
            self.instance.delete_property(NAME_PROPERTY)
        else:
            self.instance.set_property(NAME_PROPERTY, str(value))

    def has_name(self) -> bool:
        """Whether the instance carries an explicit name."""
        return self.instance.property(NAME_PROPERTY) is not None

    @property
    def cell(self) -> "DKCell":
        return self.parent.kernel_layout[self.instance.cell_index]

    @property
    def dcplx_trans(self) -> kdb.DCplxTrans:
        return self.instance.dcplx_trans

    @property
    def na(self) -> int:
        return self.instance.na if self.instance.is_regular_array() else 1

    @property
    def nb(self) -> int:
        return self.instance.nb if self.instance.is_regular_array() else 1

    @property
    def a(self) -> kdb.DVector:
        return self.instance.da

    @property
    def b(self) -> kdb.DVector:
        return self.instance.db

    def dbbox(self) -> kdb.DBox:
        return self.instance.dbbox()

    def element_trans(self, ia: int = 0, ib: int = 0) -> kdb.DCplxTrans:
        """Placement of array element (ia, ib); out-of-range indices raise ``KeyError``."""
        if not (0 <= ia < self.na and 0 <= ib < self.nb):
            raise KeyError((ia, ib))
        step = self.a * ia + self.b * ib
        return kdb.DCplxTrans(step) * self.dcplx_trans

    def __getitem__(self, key: str | tuple[str, int, int]) -> Port:
        name, ia, ib = (key, 0, 0) if isinstance(key, str) else key
        return self.cell.ports[name].copy(self.element_trans(ia, ib))

    @property
    def ports(self) -> Ports:
        trans = self.dcplx_trans
        return Ports([p.copy(trans) for p in self.cell.ports])

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Instance) and self.parent == other.parent and self.instance == other.instance

    __hash__ = None

    def __repr__(self) -> str:
        return f"Instance({self.name!r}, cell={self.cell.name!r}, trans={self.dcplx_trans})"


class Instances:
    """The instances of a cell, in KLayout's ``each_inst`` order."""

    def __init__(self, cell: "DKCell") -> None:
        self._cell = cell

    def _all(self) -> list[Instance]:
        return [Instance(self._cell, inst) for inst in self._cell.base.kdb_cell.each_inst()]

    def __iter__(self) -> Iterator[Instance]:
        return iter(self._all())

    def __len__(self) -> int:
        return self._cell.base.kdb_cell.child_instances()

    def __getitem__(self, name: str) -> Instance:
        for inst in self._all():
            if inst.name == name:
                return inst
        raise KeyError(name)

    def __contains__(self, name: object) -> bool:
        return any(inst.name == name for inst in self._all())

    def __repr__(self) -> str:
        return f"Instances({[inst.name for inst in self._all()]})"
