"""Netlist schema of a schematic document."""

import copy

__all__ = ["netextract_schema"]


def _instance(value) -> dict:
    if isinstance(value, dict):
        settings = value.get("settings") or {}
        return {"component": str(value.get("component", "")), "settings": copy.deepcopy(dict(settings))}
    return {"component": str(value), "settings": {}}


def netextract_schema(netlist) -> dict:
    """A new JSON-compatible schema mapping of a schematic's YAML document."""
    if not isinstance(netlist, dict):
        raise TypeError("netlist must be a mapping")
    name = netlist.get("name")
    return {
        "title": "" if name is None else str(name),
        "type": "object",
        "instances": {str(k): _instance(v) for k, v in (netlist.get("instances") or {}).items()},
        "ports": sorted(str(k) for k in (netlist.get("ports") or {})),
    }
