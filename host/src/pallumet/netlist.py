"""Port-based netlists: port references, nets, netlists and the schematic model."""

from collections.abc import Iterator, Mapping
from typing import Any

from pydantic import BaseModel, ConfigDict, Field, PrivateAttr, RootModel, model_validator

__all__ = ["CellPortRef", "DSchema", "Net", "Netlist", "NetlistInstance", "PortArrayRef", "PortRef"]


class PortRef(BaseModel):
    """A port of an instance."""

    model_config = ConfigDict(frozen=True)

    instance: str
    port: str

    def __str__(self) -> str:
        return f"{self.instance},{self.port}"


class PortArrayRef(PortRef):
    """A port of one element (ia, ib) of an instance array."""

    ia: int
    ib: int

    def __str__(self) -> str:
        return f"{self.instance}<{self.ia}.{self.ib}>,{self.port}"


class CellPortRef(BaseModel):
    """A port of the cell itself."""

    model_config = ConfigDict(frozen=True)

    name: str

    def __str__(self) -> str:
        return self.name


# Array references first, so a mapping with indices is not read as a plain reference.
Entry = PortArrayRef | PortRef | CellPortRef


def _entry_key(entry: Entry) -> tuple[str, str]:
    return (type(entry).__name__, str(entry))


class Net(RootModel[list[Entry]]):
    """The entries joined by one net, kept sorted so equal nets compare and hash alike."""

    model_config = ConfigDict(frozen=True)

    @model_validator(mode="after")
    def _sorted(self) -> "Net":
        # Frozen models refuse attribute assignment; the sorted list is set once, here.
        object.__setattr__(self, "root", sorted(self.root, key=_entry_key))
        return self

    def __iter__(self) -> Iterator[Entry]:  # type: ignore[override]
        return iter(self.root)

    def __len__(self) -> int:
        return len(self.root)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Net):
            return NotImplemented
        return self.root == other.root

    def __hash__(self) -> int:
        return hash(tuple(self.root))

    def __str__(self) -> str:
        return " ".join(map(str, self.root))


class NetlistInstance(BaseModel):
    """An instance of a netlist: its name, component, the cell it places and its settings."""

    name: str
    component: str
    cell: str | None = None
    settings: dict[str, Any] = Field(default_factory=dict)


EquivalentPorts = Mapping[str, list[list[str]]]


class Netlist(BaseModel):
    """Instances by name and the nets between their ports and the cell's own ports."""

    instances: dict[str, NetlistInstance] = Field(default_factory=dict)
    nets: list[Net] = Field(default_factory=list)

    def lvs_equivalent(self, cell_name: str, /, equivalent_ports: EquivalentPorts | None = None) -> "Netlist":
        """A new netlist with equivalent ports renamed to their group's first port and nets merged."""
        if not equivalent_ports:
            return self.model_copy(deep=True)
        renamed = [[self._renamed(entry, cell_name, equivalent_ports) for entry in net] for net in self.nets]
        return Netlist(instances=self.model_copy(deep=True).instances, nets=merge_nets(renamed))

    def _renamed(self, entry: Entry, cell_name: str, equivalent_ports: EquivalentPorts) -> Entry:
        if isinstance(entry, PortRef):
            inst = self.instances.get(entry.instance)
            keys = [] if inst is None else [inst.component, inst.cell]
            for key in keys:
                if key is not None and key in equivalent_ports:
                    first = _group_head(equivalent_ports[key], entry.port)
                    if first is not None:
                        return entry.model_copy(update={"port": first})
            return entry
        if cell_name in equivalent_ports:
            first = _group_head(equivalent_ports[cell_name], entry.name)
            if first is not None:
                return CellPortRef(name=first)
        return entry


def _group_head(groups: list[list[str]], port: str) -> str | None:
    for group in groups:
        if port in group:
            return group[0]
    return None


def merge_nets(groups: list[list[Entry]]) -> list[Net]:
    """Nets from entry groups: groups that share an entry become one net, duplicates dropped.

    Nets come out in the order of their first group.
    """
    parent = list(range(len(groups)))

    def find(i: int) -> int:
        while parent[i] != i:
            parent[i] = parent[parent[i]]
            i = parent[i]
        return i

    owner: dict[Entry, int] = {}
    for i, group in enumerate(groups):
        for entry in group:
            j = owner.setdefault(entry, i)
            a, b = find(i), find(j)
            if a != b:
                parent[max(a, b)] = min(a, b)
    members: dict[int, dict[Entry, None]] = {}
    for i, group in enumerate(groups):
        members.setdefault(find(i), {}).update(dict.fromkeys(group))
    return [Net(list(entries)) for entries in members.values()]


class SchemaInstance(BaseModel):
    """An instance of a schematic written as a mapping."""

    model_config = ConfigDict(extra="ignore")

    component: str
    settings: dict[str, Any] = Field(default_factory=dict)


class DSchema(BaseModel):
    """A schematic in µm: instances, placements, ports, nets and routes, all optional.

    The ``nets`` entries are data only; connections are added with ``create_connection``.
    """

    model_config = ConfigDict(extra="ignore")

    name: str | None = None
    instances: dict[str, str | SchemaInstance] = Field(default_factory=dict)
    placements: dict[str, Any] = Field(default_factory=dict)
    ports: dict[str, str] = Field(default_factory=dict)
    nets: list[dict[str, str]] | None = Field(default_factory=list)
    routes: dict[str, Any] = Field(default_factory=dict)

    _connections: list[tuple[PortRef, PortRef]] = PrivateAttr(default_factory=list)

    def create_connection(self, a: PortRef, b: PortRef) -> None:
        """Record a connection between two instance ports."""
        if not (isinstance(a, PortRef) and isinstance(b, PortRef)):
            raise TypeError("a connection joins two PortRef objects")
        self._connections.append((a, b))

    @property
    def connections(self) -> list[tuple[PortRef, PortRef]]:
        return list(self._connections)

    def netlist(self) -> Netlist:
        """One net per recorded connection, then one per cell port with the port it exposes."""
        instances = {}
        for name, spec in self.instances.items():
            if isinstance(spec, str):
                instances[name] = NetlistInstance(name=name, component=spec)
            else:
                instances[name] = NetlistInstance(name=name, component=spec.component, settings=dict(spec.settings))
        nets = [Net([a, b]) for a, b in self._connections]
        for port, target in self.ports.items():
            instance, _, inst_port = target.partition(",")
            nets.append(Net([CellPortRef(name=port), PortRef(instance=instance, port=inst_port)]))
        return Netlist(instances=instances, nets=nets)


def _cell_netlist(cell: Any, equivalent_ports: EquivalentPorts | None, ignore_unnamed: bool) -> Netlist:
    """The netlist of one kernel cell by the port-position rule (see ``DKCell.netlist``)."""
    dbu = cell.kernel_layout.layout.dbu
    spots: dict[tuple[int, int], list[Entry]] = {}

    def place(entry: Entry, port: Any) -> None:
        disp = port.dcplx_trans.disp
        spots.setdefault((round(disp.x / dbu), round(disp.y / dbu)), []).append(entry)

    instances = {}
    for inst in cell.insts:
        if ignore_unnamed and not inst.has_name():
            continue
        child = inst.cell
        name = inst.name
        component = child.factory_name if child.has_factory_name() else child.name
        instances[name] = NetlistInstance(name=name, component=component, cell=child.name)
        names = [port.name for port in child.ports if port.name is not None]
        if inst.na * inst.nb > 1:
            for ia in range(inst.na):
                for ib in range(inst.nb):
                    for port in names:
                        place(PortArrayRef(instance=name, port=port, ia=ia, ib=ib), inst[(port, ia, ib)])
        else:
            for port in names:
                place(PortRef(instance=name, port=port), inst[port])
    for port in cell.ports:
        if port.name is not None:
            place(CellPortRef(name=port.name), port)
    netlist = Netlist(instances=instances, nets=[Net(group) for group in spots.values() if len(group) > 1])
    return netlist.lvs_equivalent(cell.name, equivalent_ports=equivalent_ports) if equivalent_ports else netlist
