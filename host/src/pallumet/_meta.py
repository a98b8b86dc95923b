"""Kernel cell data stored in layout files as persisted KLayout cell meta info."""

import json
from typing import Any

import klayout.db as kdb

from pallumet.instance import NAME_PROPERTY
from pallumet.port import Port

META_KEY = "pallumet_cell"
_ENTRY = kdb.LayoutMetaInfo(META_KEY, None, None, True)

_SCALARS = (str, int, float, bool, type(None))


def _compact_encoder():
    """``json.dumps(data, separators=(",", ":"))`` for acyclic data, made once.

    The C encoder is called directly: json.dumps builds a new encoder for every call, and the
    kernel data of every cell passes through here on each write.
    """
    from json import encoder

    plain = json.JSONEncoder(separators=(",", ":"))
    if encoder.c_make_encoder is None:
        return plain.encode
    make = encoder.c_make_encoder(
        None, plain.default, encoder.encode_basestring_ascii, None, ":", ",", False, False, True
    )
    return lambda data: "".join(make(data, 0))


_compact_json = _compact_encoder()


def _plain(value: Any) -> tuple[bool, Any]:
    """``(ok, value)`` with tuples turned into lists; ``ok`` is false for values a file cannot hold."""
    if isinstance(value, _SCALARS):
        return True, value
    if isinstance(value, (list, tuple)):
        items = [_plain(v) for v in value]
        return all(ok for ok, _ in items), [v for _, v in items]
    if isinstance(value, dict):
        items = {k: _plain(v) for k, v in value.items()}
        ok = all(isinstance(k, str) and good for k, (good, _) in items.items())
        return ok, {k: v for k, (_, v) in items.items()}
    return False, None


def _port_data(port: Port, layout: kdb.Layout, layers: dict[int, list[int] | None]) -> dict[str, Any]:
    """A port as plain data; ``layers`` remembers the layer pairs already looked up for this cell."""
    trans = port.dcplx_trans
    disp = trans.disp
    layer = port.layer
    if layer not in layers:
        info = layout.get_info(layer) if layout.is_valid_layer(layer) else None
        layers[layer] = None if info is None else [info.layer, info.datatype]
    return {
        "name": port.name,
        "x": disp.x,
        "y": disp.y,
        "angle": trans.angle,
        "mirror": trans.is_mirror(),
        "width": port.width,
        "layer": layers[layer],
        "port_type": port.port_type,
    }


def _port_from_data(data: dict[str, Any], layout: kdb.Layout) -> Port:
    trans = kdb.DCplxTrans(1.0, data["angle"], data["mirror"], data["x"], data["y"])
    layer = 0 if data["layer"] is None else layout.layer(*data["layer"])
    return Port(data["name"], trans, data["width"], layer, data["port_type"])


def encode(base: Any, layout: kdb.Layout) -> str | None:
    """The stored form of a cell's kernel data (JSON text), or None when there is nothing to keep."""
    settings = {}
    for key, value in base.settings.items():
        ok, plain = _plain(value)
        if ok and isinstance(key, str):
            settings[key] = plain
    layers: dict[int, list[int] | None] = {}
    ports = [_port_data(p, layout, layers) for p in base.ports]
    factory_name, equivalent = base.factory_name, base.lvs_equivalent_ports
    if not (ports or settings or factory_name or equivalent is not None):
        return None
    data = {"ports": ports, "factory_name": factory_name, "settings": settings, "lvs_equivalent_ports": equivalent}
    # Text converts to and from KLayout's meta values far faster than a nested dict.
    return _compact_json(data)


def store(base: Any, layout: kdb.Layout) -> None:
    """Bring the cell's meta-info entry in line with its kernel data (locked cells accept meta info)."""
    if base._unread:
        return  # nothing used since it was read, so the cell still holds it
    text = encode(base, layout)
    if text == base.stored:
        return
    cell = base.kdb_cell
    if text is None:
        cell.remove_meta_info(META_KEY)
    else:
        # The cell keeps a copy, so one entry object serves every write.
        _ENTRY.value = text
        cell.add_meta_info(_ENTRY)
    base.stored = text


def load(cell: kdb.Cell, layout: kdb.Layout) -> tuple[dict[str, Any], str | None]:
    """Kernel data from a cell's meta-info entry (empty data without one), and the entry's text.

    A cell deleted before its data was first used has nothing left to read: it answers as a cell
    without kernel data.
    """
    value = None if cell._destroyed() else cell.meta_info_value(META_KEY)
    text = value if isinstance(value, str) else None
    data = value
    if text is not None:
        try:
            data = json.loads(text)
        except ValueError:
            data = None
    if not isinstance(data, dict):
        return {"ports": [], "factory_name": None, "settings": {}, "lvs_equivalent_ports": None}, None
    return {
        "ports": [_port_from_data(p, layout) for p in data.get("ports", [])],
        "factory_name": data.get("factory_name"),
        "settings": dict(data.get("settings") or {}),
        "lvs_equivalent_ports": data.get("lvs_equivalent_ports"),
    }, text


def _strip_instance_names(layout: kdb.Layout) -> None:
    # Changing an instance's properties may move it inside the cell, so look the next one up afresh.
    for cell in layout.each_cell():
        cell.locked = False
        while True:
            named = next((i for i in cell.each_inst() if i.property(NAME_PROPERTY) is not None), None)
            if named is None:
                break
            named.delete_property(NAME_PROPERTY)


def _options_for(path: str, options: kdb.SaveLayoutOptions | None, follow_extension: bool) -> kdb.SaveLayoutOptions:
    """The options to write ``path`` with; the caller's own are never changed."""
    # Fresh options are GDS2 already, so a ".gds" name needs neither a copy nor a format look-up.
    if not follow_extension or (path.endswith(".gds") and (options is None or options.format == "GDS2")):
        return kdb.SaveLayoutOptions() if options is None else options
    opts = kdb.SaveLayoutOptions() if options is None else options.dup()
    opts.set_format_from_filename(path)
    return opts


def write_file(
    kernel_layout: Any,
    filename: Any,
    options: kdb.SaveLayoutOptions | None,
    top: int | None,
    follow_extension: bool = True,
) -> None:
    """Write the whole kernel layout, or cell ``top`` and its subtree.

    The format is the file extension's, or the options' own without ``follow_extension``.

    With context info on, each registered cell's kernel data goes along; with it off, no kernel
    data does, instance names included.
    """
    path = str(filename)
    opts = _options_for(path, options, follow_extension)
    layout = kernel_layout.layout
    if opts.write_context_info:
        tkcells = kernel_layout.tkcells
        if top is None:
            for index, base in tkcells.items():
                # Checked here as well as in store(): a cache save walks thousands of untouched cells.
                if not base._unread and layout.is_valid_cell_index(index):
                    store(base, layout)
            layout.write(path, opts)
            return
        # Only the subtree: a cell written on its own must not cost a walk of the whole library.
        # A cell without instances calls nothing; asking KLayout would first update the hierarchy.
        top_cell = layout.cell(top)
        called = top_cell.called_cells() if top_cell.child_instances() else ()
        for index in (top, *called):
            base = tkcells.get(index)
            if base is not None and not base._unread:
                store(base, layout)
        top_cell.write(path, opts)
        return
    target = layout.dup()
    _strip_instance_names(target)
    if top is None:
        target.write(path, opts)
    else:
        target.cell(top).write(path, opts)
