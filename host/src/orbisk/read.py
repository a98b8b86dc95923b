"""Reading schematic YAML files into components."""

from pathlib import Path

import klayout.db as kdb
import yaml

from orbisk.component import Component
from orbisk.pdk import get_active_pdk


def from_yaml(path) -> Component:
    """Build the schematic at ``path`` from the active PDK's cells; the result is left unnamed."""
    doc = yaml.safe_load(Path(path).read_text(encoding="utf-8"))
    if not isinstance(doc, dict):
        raise ValueError(f"{path}: a schematic must be a mapping, not {type(doc).__name__}")
    pdk = get_active_pdk()
    component = Component()
    placements = doc.get("placements") or {}
    for name, spec in (doc.get("instances") or {}).items():
        if isinstance(spec, str):
            cell_name, settings = spec, {}
        else:
            cell_name, settings = spec["component"], spec.get("settings") or {}
        child = pdk.get_component(cell_name, **settings)
        component.create_inst(child, _placement(placements.get(name)), name=name)
    for port_name, ref in (doc.get("ports") or {}).items():
        inst_name, inst_port = _split_ref(ref)
        component.add_port(component.insts[inst_name][inst_port], name=port_name)
    component.schematic = _schematic(doc)
    return component


def _schematic(doc: dict):
    try:
        from pallumet.netlist import DSchema, PortRef
    except ModuleNotFoundError:
        # A kernel without schematic support: the layout is complete without one.
        return None
    schematic = DSchema.model_validate(doc)
    pairs = [(net["p1"], net["p2"]) for net in doc.get("nets") or []]
    # A dumped netlist names its two-port nodes under "connections".
    pairs += list((doc.get("connections") or {}).items())
    for a, b in pairs:
        schematic.create_connection(_port_ref(PortRef, a), _port_ref(PortRef, b))
    return schematic


def _port_ref(port_ref_class, ref: str):
    instance, port = _split_ref(ref)
    return port_ref_class(instance=instance, port=port)


def _placement(placement: dict | None) -> kdb.DCplxTrans:
    if not placement:
        return kdb.DCplxTrans()
    return kdb.DCplxTrans(
        1.0,
        float(placement.get("rotation", 0.0)),
        bool(placement.get("mirror", False)),
        float(placement.get("x", 0.0)),
        float(placement.get("y", 0.0)),
    )


def _split_ref(ref: str) -> tuple[str, str]:
    parts = str(ref).split(",")
    if len(parts) != 2:
        raise ValueError(f"Not an 'instance,port' reference: {ref!r}")
    return parts[0].strip(), parts[1].strip()
