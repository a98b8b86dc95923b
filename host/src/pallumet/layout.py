"""Kernel layouts: a KLayout layout plus the kernel data of its cells and the registered factories."""

import os
from collections.abc import Iterator, Mapping
from pathlib import Path
from typing import Any

import klayout.db as kdb

from pallumet import _meta
from pallumet.kcell import DKCell, Factory, ProtoTKCell, TKCell, register_unread

_METADATA_MODES = ("overwrite", "merge", "drop")


class KernelCells(Mapping[int, ProtoTKCell[Any]]):
    """Live, read-only view of ``tkcells`` that yields kernel cell objects."""

    def __init__(self, tkcells: dict[int, TKCell]) -> None:
        self._tkcells = tkcells

    def __getitem__(self, index: int) -> ProtoTKCell[Any]:
        base = self._tkcells[index]
        return base.cell_class.from_base(base)

    def __iter__(self) -> Iterator[int]:
        return iter(list(self._tkcells))

    def __len__(self) -> int:
        return len(self._tkcells)


def _copy_meta(meta: kdb.LayoutMetaInfo) -> kdb.LayoutMetaInfo:
    return kdb.LayoutMetaInfo(meta.name, meta.value, meta.description, meta.persisted)


def _cell_names(path: str, options: kdb.LoadLayoutOptions) -> set[str]:
    probe = kdb.Layout()
    probe.read(path, options)
    return {cell.name for cell in probe.each_cell()}


class KernelLayout:
    """A named KLayout layout (dbu 0.001 µm) with the kernel data of its cells.

    Attributes not defined here are those of the KLayout layout.
    """

    def __init__(self, name: str) -> None:
        self.name = name
        self.layout = kdb.Layout()
        self.layout.dbu = 0.001
        self.tkcells: dict[int, TKCell] = {}
        self.factories: dict[str, Factory] = {}

    def __getattr__(self, name: str) -> Any:
        if name.startswith("__") or name == "layout":
            raise AttributeError(name)
        return getattr(self.layout, name)

    def __setattr__(self, name: str, value: Any) -> None:
        if "layout" in self.__dict__ and not hasattr(type(self), name) and hasattr(kdb.Layout, name):
            setattr(self.layout, name, value)
        else:
            object.__setattr__(self, name, value)

    def __repr__(self) -> str:
        return f"KernelLayout({self.name!r}, cells={self.layout.cells()})"

    @property
    def kcells(self) -> KernelCells:
        return KernelCells(self.tkcells)

    # -- cells ------------------------------------------------------------------------------------------
    def new_tkcell(self, name: str | None, cell_class: type[ProtoTKCell[Any]]) -> TKCell:
        """Create a KLayout cell ("Unnamed_<index>" without a name) and register it for ``cell_class``."""
        cell = self.layout.create_cell(name or "Unnamed")
        # KLayout keeps meta info by cell index across clear(); a new cell must not inherit it.
        cell.clear_meta_info()
        if name is None:
            cell.name = f"Unnamed_{cell.cell_index()}"
        return self.register(cell.cell_index(), cell_class)

    def register(self, index: int, cell_class: type[ProtoTKCell[Any]] = DKCell) -> TKCell:
        """Enter an existing cell in ``tkcells``; kernel data stored with it is restored when first used."""
        cell = self.layout.cell(index)
        base = TKCell.unread(self, cell, cell.name, cell_class)
        self.tkcells[index] = base
        return base

    def __getitem__(self, key: int | str) -> ProtoTKCell[Any]:
        if isinstance(key, str):
            cell = self.layout.cell(key)
            if cell is None:
                raise KeyError(key)
            index = cell.cell_index()
        elif isinstance(key, int) and self.layout.is_valid_cell_index(key):
            index = key
        else:
            raise KeyError(key)
        base = self.tkcells.get(index) or self.register(index)
        return base.cell_class.from_base(base)

    def create_cell(self, name: str | None = None) -> DKCell:
        return DKCell(name, self)

    def top_kcell(self) -> ProtoTKCell[Any]:
        tops = self.layout.top_cells()
        if len(tops) != 1:
            raise ValueError(f"{self.name}: expected one top cell, found {len(tops)}")
        return self[tops[0].cell_index()]

    def top_kcells(self) -> list[ProtoTKCell[Any]]:
        return [self[i] for i in sorted(cell.cell_index() for cell in self.layout.top_cells())]

    def clear(self, keep_layers: bool = False) -> None:
        """Remove every cell; the layer table goes too unless ``keep_layers``."""
        layers = {i: self.layout.get_info(i) for i in self.layout.layer_indexes()} if keep_layers else {}
        # KLayout keeps cell meta info by cell index across clear(): a cell read in later at
        # a freed index would inherit another cell's kernel data. (Locks go with the cells.)
        self.layout.clear_all_meta_info()
        # Entries held elsewhere must see their cell destroyed, not a later cell at the same index.
        for base in self.tkcells.values():
            base.kdb_cell
        self.layout.clear()
        for index in sorted(layers):
            self.layout.insert_layer_at(index, layers[index])
        self.tkcells.clear()

    # -- files --------------------------------------------------------------------------------------------
    def read(
        self,
        filename: str | os.PathLike[str],
        options: kdb.LoadLayoutOptions | None = None,
        *,
        metadata: str = "merge",
        register_cells: bool = True,
        test_merge: bool = True,
    ) -> None:
        """Read a GDS or OASIS file (format taken from the content) into this layout.

        Layers map onto existing ones by (layer, datatype). ``metadata`` says what becomes of the
        layout-level meta info ("overwrite", "merge" keeping existing keys, or "drop"); the kernel
        data of cells is always restored. ``register_cells`` enters new cells in ``tkcells`` at once.
        With ``test_merge`` a cell name already present is refused before anything changes;
        without it the file's cell is renamed.
        """
        if metadata not in _METADATA_MODES:
            raise ValueError(f"metadata must be one of {', '.join(_METADATA_MODES)}, not {metadata!r}")
        path = str(filename)
        if not Path(path).is_file():
            raise FileNotFoundError(path)
        opts = kdb.LoadLayoutOptions() if options is None else options.dup()
        if test_merge:
            clashes = _cell_names(path, opts) & {cell.name for cell in self.layout.each_cell()}
            if clashes:
                raise ValueError(f"{self.name}: cells already present: {', '.join(sorted(clashes))}")
        opts.cell_conflict_resolution = kdb.LoadLayoutOptions.CellConflictResolution.RenameCell
        before = set(self.layout.each_cell_bottom_up()) if self.layout.cells() else set()
        own_meta = [_copy_meta(m) for m in self.layout.each_meta_info()]
        # Read with an empty layout-level meta table so the file's entries can be told apart.
        self.layout.clear_meta_info()
        try:
            self.layout.read(path, opts)
        except BaseException:
            self._set_meta(own_meta)
            raise
        file_meta = [_copy_meta(m) for m in self.layout.each_meta_info()]
        self._set_meta(self._merged_meta(own_meta, file_meta, metadata))
        if register_cells:
            # By index and name only: making a KLayout cell object for each cell costs more than
            # the rest of the registration.
            now = self.layout.each_cell_bottom_up()
            register_unread(self, sorted(set(now).difference(before)) if before else sorted(now), DKCell)

    def _set_meta(self, entries: list[kdb.LayoutMetaInfo]) -> None:
        self.layout.clear_meta_info()
        for meta in entries:
            self.layout.add_meta_info(meta)

    @staticmethod
    def _merged_meta(
        own: list[kdb.LayoutMetaInfo], read: list[kdb.LayoutMetaInfo], mode: str
    ) -> list[kdb.LayoutMetaInfo]:
        if mode == "overwrite":
            return read
        if mode == "drop":
            return own
        own_names = {m.name for m in own}
        return own + [m for m in read if m.name not in own_names]

    def write(
        self,
        filename: str | os.PathLike[str],
        options: kdb.SaveLayoutOptions | None = None,
        *,
        convert_external_cells: bool = False,
    ) -> None:
        """Write every cell; the format follows the extension. There are no library proxies to convert."""
        _meta.write_file(self, filename, options, None)
