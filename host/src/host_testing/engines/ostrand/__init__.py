"""Test-only external LVS engine: records each call and answers with a report database.

Kept off ``sys.path`` except inside the ``ostrand_engine`` fixture.
"""

from pathlib import Path

import klayout.db as kdb
import klayout.rdb as rdb

# Steering state: every call is recorded; a set error is raised after recording; a set result is returned.
calls: list[dict] = []
error: BaseException | None = None
result = None


def _top_cells(path) -> list[str]:
    layout = kdb.Layout()
    try:
        layout.read(str(path))
    except Exception:
        return []
    return [cell.name for cell in layout.top_cells()]


def lvs_rdb(gds_path, netlist, /, top_cell, short_layers=None, connected_layers=None):
    """Compare the layout file with the recursive netlist; here: record the call and report nothing."""
    exists = Path(gds_path).is_file()
    calls.append(
        {
            "gds_path": gds_path,
            "netlist": netlist,
            "top_cell": top_cell,
            "short_layers": short_layers,
            "connected_layers": connected_layers,
            "existed": exists,
            "top_cells": _top_cells(gds_path) if exists else [],
        }
    )
    if error is not None:
        raise error
    if result is not None:
        return result
    report = rdb.ReportDatabase(f"LVS report - {top_cell}")
    report.create_category("Engine")
    return report
