"""Components: kernel cells made in the default layout, and layout file exchange."""

import os
from pathlib import Path

import pallumet

from orbisk._layout import default_layout


class Component(pallumet.DKCell):
    """A cell of the layout library; new ones are always made in the default layout."""

    def __init__(self, name: str | None = None) -> None:
        super().__init__(name, default_layout)

    def add_port(self, port, name: str | None = None):
        """Add a copy of ``port`` (e.g. an instance's port), renamed when ``name`` is given."""
        x, y = port.dcplx_trans.disp.x, port.dcplx_trans.disp.y
        return self.create_port(
            port.name if name is None else name,
            (x, y),
            port.dcplx_trans.angle,
            width=port.width,
            layer=port.layer,
            port_type=port.port_type,
        )

    def write_gds(self, path, with_metadata: bool = True) -> Path:
        """Write this cell and its subtree as GDS, whatever the file's extension."""
        if not isinstance(path, Path):
            path = Path(path)
        if not os.path.isdir(os.path.dirname(path) or "."):
            raise FileNotFoundError(f"No such directory: {str(path.parent)!r}")
        options = pallumet.save_layout_options()
        options.write_context_info = with_metadata
        if path.suffix.lower() == ".gds":
            # Fresh options are GDS2 already: nothing to read off the name.
            self.write(path, options, follow_extension=False)
            return path
        # The kernel picks the format from the extension, so go through a ".gds" name.
        scratch = path.with_name(f".{path.name}.writing.gds")
        try:
            self.write(scratch, options)
            os.replace(scratch, path)
        finally:
            scratch.unlink(missing_ok=True)
        return path

    def netextract(self, *, recursive: bool = False, on_multi_connect: str = "warn",
                   on_dangling_port: str = "warn") -> dict:
        """The schematic netlist of this cell, or with ``recursive`` one per cell with instances."""
        for option in (on_multi_connect, on_dangling_port):
            if option not in _NETLIST_OPTIONS:
                raise ValueError(f"Option must be one of {_NETLIST_OPTIONS}, got {option!r}")
        if not recursive:
            return _flat_netlist(self, on_multi_connect, on_dangling_port)
        layout = self.kernel_layout
        result = {}
        for index in [self.cell_index(), *sorted(self.called_cells())]:
            cell = layout[index]
            if index == self.cell_index() or len(cell.insts):
                result.setdefault(cell.name, _flat_netlist(cell, on_multi_connect, on_dangling_port))
        return result


_NETLIST_OPTIONS = ("ignore", "warn", "error")


def _flat_netlist(cell: pallumet.DKCell, on_multi_connect: str, on_dangling_port: str) -> dict:
    """The schematic netlist of one cell from its instances' ports (positions rounded to the dbu)."""
    dbu = cell.kernel_layout.layout.dbu
    instances, placements = {}, {}
    groups: dict[tuple[str, int, int], list[str]] = {}
    for inst in cell.insts:
        child = inst.cell
        name = inst.name
        instances[name] = {
            "component": child.factory_name if child.has_factory_name() else child.name,
            "settings": dict(child.settings),
        }
        trans = inst.dcplx_trans
        placements[name] = {"x": float(trans.disp.x), "y": float(trans.disp.y), "rotation": float(trans.angle),
                            "mirror": bool(trans.is_mirror())}
        for port in inst.ports:
            key = (port.port_type, round(port.x / dbu), round(port.y / dbu))
            groups.setdefault(key, []).append(f"{name},{port.name}")
    cell_ports = {}
    for port in cell.ports:
        cell_ports.setdefault((port.port_type, round(port.x / dbu), round(port.y / dbu)), []).append(port.name)

    connections, ports = {}, {}
    warnings: dict[str, dict[str, list[str]]] = {}

    def report(kind: str, option: str, port_type: str, members: list[str]) -> None:
        if option == "error":
            raise ValueError(f"{kind} in cell {cell.name!r}: {' '.join(members)}")
        if option == "warn":
            warnings.setdefault(port_type, {}).setdefault(kind, []).append(" ".join(members))

    for key, members in groups.items():
        if key in cell_ports and len(members) == 1:
            for cell_port in cell_ports[key]:
                ports[cell_port] = members[0]
        elif len(members) == 2:
            connections[members[0]] = members[1]
        elif len(members) > 2:
            report("multi_connect", on_multi_connect, key[0], members)
        else:
            report("dangling_port", on_dangling_port, key[0], members)
    return {"instances": instances, "connections": connections, "ports": ports, "placements": placements,
            "routes": {}, "nets": [], "warnings": warnings}


def import_gds(path, cellname: str | None = None) -> Component:
    """Read a GDS or OASIS file into the default layout and return one of its cells.

    Existing cells are never changed: clashing file cells get new names.
    """
    path = Path(path)
    if not path.is_file():
        raise FileNotFoundError(f"No such layout file: {str(path)!r}")
    layout = default_layout.layout
    before = {cell.cell_index() for cell in layout.each_cell()}
    default_layout.read(path, metadata="merge", register_cells=True, test_merge=False)
    new = sorted(cell.cell_index() for cell in layout.each_cell() if cell.cell_index() not in before)
    for index in new:
        default_layout.tkcells[index].cell_class = Component
    return Component.from_base(default_layout.tkcells[_pick_cell(layout, new, cellname, path)])


def _pick_cell(layout, new: list[int], cellname: str | None, path: Path) -> int:
    if cellname is not None:
        names = {index: layout.cell(index).name for index in new}
        # A name that clashed with an existing cell was read in as "<name>$<n>".
        for matches in (lambda n: n == cellname, lambda n: n.rpartition("$")[0] == cellname):
            found = [index for index, name in names.items() if matches(name)]
            if found:
                return found[0]
        raise ValueError(f"{str(path)!r} has no cell {cellname!r}")
    tops = [index for index in new if layout.cell(index).is_top()]
    if not tops:
        raise ValueError(f"{str(path)!r} holds no cells")
    return tops[0]


def copy_to_scratch_layout(component: pallumet.DKCell) -> Component:
    """A copy of ``component``'s cell tree and ports in a new kernel layout of its own."""
    scratch = pallumet.KernelLayout(f"{component.name}_copy")
    copy = Component.from_base(scratch.new_tkcell(component.name, Component))
    copy.copy_tree(component.kernel_layout.layout.cell(component.cell_index()))
    source = component.kernel_layout.layout
    for port in component.ports:
        info = source.get_info(port.layer)
        copy.create_port(
            port.name,
            (port.dcplx_trans.disp.x, port.dcplx_trans.disp.y),
            port.dcplx_trans.angle,
            width=port.width,
            layer=(info.layer, info.datatype),
            port_type=port.port_type,
        )
    return copy
