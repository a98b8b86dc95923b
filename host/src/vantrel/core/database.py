"""Factory database: factory records and the components the layout cache holds, in SQLite.

One connection per process, guarded by one lock; every public function is one
transaction and every read builds new record objects from the rows.
"""

import os
import re
import sqlite3
import threading

from vantrel.models import FactoryRecord

__all__ = [
    "add_factories",
    "calls",
    "close_database",
    "get_all_factories",
    "get_factories_by_idxs",
    "get_factories_by_name",
    "get_factories_by_source",
    "open_database",
    "remove_components_by_factories",
    "set_factories_status_by_names",
    "sync_from_layoutcache",
    "update_factories",
]

STATUSES = ("UNKNOWN", "BUSY", "SUCCESS", "ERROR")
DEFAULT_FILE_NAME = "factories.sqlite3"

_FIELDS = ("name", "source", "status", "message", "pdk_type", "ignored_sources")
_COLUMNS = ", ".join(_FIELDS)
_SCHEMA = """
CREATE TABLE IF NOT EXISTS factories (
    name TEXT PRIMARY KEY,
    source TEXT NOT NULL,
    status TEXT NOT NULL,
    message TEXT NOT NULL,
    pdk_type TEXT NOT NULL,
    ignored_sources TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS components (
    cell_index INTEGER NOT NULL,
    factory_name TEXT NOT NULL,
    cell_name TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS components_by_factory ON components (factory_name);
CREATE INDEX IF NOT EXISTS components_by_index ON components (cell_index);
"""
# Name lists go in as one JSON parameter, so no list is too long for SQLite's variable limit.
_IN_NAMES = "(SELECT value FROM json_each(?))"

# SQLite refuses text with lone surrogates (file names that are not UTF-8 reach Python that way)
# and its JSON functions end a name list's text at NUL, so such text is stored in a reversible
# form: the mark followed by "0" for NUL, by a plane-15 private-use character at the surrogate's
# offset for a lone surrogate, and by itself for the mark.
_MARK = "\ue000"
_PLANE = 0xF0000 - 0xD800
_TO_STORE = re.compile("[\x00\ud800-\udfff\ue000]")
_FROM_STORE = re.compile("\ue000(.)", re.DOTALL)


def _escape(match) -> str:
    char = match.group()
    if char == "\x00":
        return _MARK + "0"
    return _MARK + (char if char == _MARK else chr(ord(char) + _PLANE))


def _unescape(match) -> str:
    char = match.group(1)
    if char == "0":
        return "\x00"
    return char if char == _MARK else chr(ord(char) - _PLANE)


def _plain(text: str) -> bool:
    return text.isascii() and "\x00" not in text


def _stored(text):
    """``text`` in the form SQLite accepts; other values and plain text pass as they are."""
    if type(text) is not str or _plain(text):
        return text
    return _TO_STORE.sub(_escape, text)


def _loaded(text):
    """The text that ``_stored`` was given."""
    if type(text) is not str or _MARK not in text:
        return text
    return _FROM_STORE.sub(_unescape, text)


# Whole rows are checked at once: a registration reads and writes every record, nearly always ASCII.
def _stored_row(values: tuple) -> tuple:
    try:
        if _plain("".join(values)):
            return values
    except TypeError:
        pass
    return tuple(map(_stored, values))


def _loaded_row(row: tuple) -> tuple:
    try:
        if _MARK not in "".join(row):
            return row
    except TypeError:
        pass
    return tuple(map(_loaded, row))


_lock = threading.RLock()
# A child of fork has only the forking thread: a lock another thread held would stay held there.
os.register_at_fork(after_in_child=_lock._at_fork_reinit)
_connection: sqlite3.Connection | None = None

calls: list[tuple[str, tuple, dict]] = []


def _default_path():
    from vantrel import settings

    return settings.get_build_dir() / DEFAULT_FILE_NAME


def _connect(location) -> sqlite3.Connection:
    memory = location == ":memory:"
    if not memory:
        from pathlib import Path

        location = Path(location)
        location.parent.mkdir(parents=True, exist_ok=True)
    # Autocommit mode: transactions are opened explicitly, one per public function.
    connection = sqlite3.connect(location, check_same_thread=False, isolation_level=None)
    try:
        if not memory:
            # A status write costs tens of microseconds instead of a sync to disk.
            connection.execute("PRAGMA journal_mode=WAL")
            connection.execute("PRAGMA synchronous=NORMAL")
        connection.executescript(_SCHEMA)
    except BaseException:
        connection.close()
        raise
    return connection


def open_database(location=None) -> None:
    """Open ``location`` (":memory:", a file path, or None for the project's default file)."""
    global _connection
    with _lock:
        _close()
        _connection = _connect(_default_path() if location is None else location)
        calls.clear()


def close_database() -> None:
    """Close the connection; the next call opens the default file again."""
    with _lock:
        _close()


def _close() -> None:
    global _connection
    # Dropped before it is closed: an interrupt in between leaves no closed connection in use.
    connection, _connection = _connection, None
    if connection is not None:
        connection.close()


# Every public function runs as `with _lock, _opened(...) as connection:`. Both context managers
# are C code, so an interrupt lands before the lock is taken or inside the block, never between
# taking and releasing it; the connection's own exit commits what the call began or rolls it back,
# after a failed COMMIT too, so no transaction outlives its call. A call of one statement begins
# none: SQLite runs each statement as its own, which spares two round trips on the build's
# frequent status writes.
def _opened(name, args, kwargs) -> sqlite3.Connection:
    """Records the call and gives the open connection, opening the default file when none is."""
    global _connection
    calls.append((name, args, kwargs))
    if _connection is None:
        _connection = _connect(_default_path())
    return _connection


def _json_list(values) -> str:
    import json

    return json.dumps([_stored(value) for value in values], ensure_ascii=False)


def _record(row) -> FactoryRecord:
    return FactoryRecord.model_validate(dict(zip(_FIELDS, row)))


_list_adapter = None


def _adapter():
    global _list_adapter
    if _list_adapter is None:
        from pydantic import TypeAdapter

        _list_adapter = TypeAdapter(list[FactoryRecord])
    return _list_adapter


def _records(rows) -> list[FactoryRecord]:
    """One record per row, validated in one call: a whole table is read at each registration."""
    return _adapter().validate_python([dict(zip(_FIELDS, row)) for row in rows])


# The whole table as one JSON array, which the validator reads without a Python object per value.
# bench_registration "register_cells(), whole project of 500 cells": 1.45-1.49x with it, 1.48-1.52x
# reading rows (the table of 503 records in 2.3 ms instead of 3.7 ms).
_ALL_AS_JSON = (
    "SELECT json_group_array(json_object("
    + ", ".join(f"'{field}', {field}" for field in _FIELDS)
    + ")) FROM factories"
)


def _row(record: FactoryRecord) -> tuple:
    return _stored_row(tuple(getattr(record, field) for field in _FIELDS))


def _check_records(function: str, records) -> list[FactoryRecord]:
    records = list(records)
    for record in records:
        if not isinstance(record, FactoryRecord):
            raise TypeError(f"{function}() expects FactoryRecord objects, got {type(record).__name__}")
    return records


def _store(connection, records) -> None:
    connection.executemany(
        f"INSERT OR REPLACE INTO factories ({_COLUMNS}) VALUES (?, ?, ?, ?, ?, ?)",
        [_row(record) for record in records],
    )


# --- reads ----------------------------------------------------------------------------------------


def get_factories_by_name(*names) -> dict[str, FactoryRecord]:
    """The stored records of ``names``, in argument order, each once."""
    with _lock, _opened("get_factories_by_name", names, {}) as connection:
        if not names:
            return {}
        rows = connection.execute(
            f"SELECT {_COLUMNS} FROM factories WHERE name IN {_IN_NAMES}", (_json_list(names),)
        ).fetchall()
    rows = [_loaded_row(row) for row in rows]
    found = {row[0]: row for row in rows}
    wanted = [name for name in dict.fromkeys(names) if name in found]
    return dict(zip(wanted, _records([found[name] for name in wanted])))


def get_factories_by_source(*paths) -> dict:
    """For each given path, the names (ascending) of the records defined in that file."""
    from pathlib import Path

    with _lock, _opened("get_factories_by_source", paths, {}) as connection:
        if not paths:
            return {}
        rows = connection.execute(f"SELECT {_COLUMNS} FROM factories ORDER BY name").fetchall()
    rows = [_loaded_row(row) for row in rows]
    by_source: dict = {}
    for row in rows:
        by_source.setdefault(_record(row).absolute_source(), []).append(row[0])
    result = {}
    for path in paths:
        if path not in result:
            result[path] = sorted(by_source.get(Path(path).resolve(), []))
    return result


def get_all_factories() -> dict[str, FactoryRecord]:
    """Every stored record, by name ascending."""
    with _lock, _opened("get_all_factories", (), {}) as connection:
        (text,) = connection.execute(_ALL_AS_JSON).fetchone()
        # Escaped text (see `_stored`) is turned back row by row.
        rows = connection.execute(f"SELECT {_COLUMNS} FROM factories").fetchall() if _MARK in text else None
    if rows is None:
        records = _adapter().validate_json(text)
    else:
        records = _records([_loaded_row(row) for row in rows])
    records.sort(key=lambda record: record.name)
    return {record.name: record for record in records}


def get_factories_by_idxs(*indices) -> dict[str, FactoryRecord]:
    """The records of the factories that built the stored components at ``indices``."""
    with _lock, _opened("get_factories_by_idxs", indices, {}) as connection:
        if not indices:
            return {}
        rows = connection.execute(
            f"SELECT c.cell_index, {', '.join('f.' + f for f in _FIELDS)} "
            f"FROM components c JOIN factories f ON f.name = c.factory_name "
            f"WHERE c.cell_index IN {_IN_NAMES}",
            (_json_list(indices),),
        ).fetchall()
    by_index: dict[int, list] = {}
    for row in rows:
        by_index.setdefault(row[0], []).append(_loaded_row(row[1:]))
    result: dict[str, FactoryRecord] = {}
    for index in indices:
        for row in by_index.get(index, ()):
            if row[0] not in result:
                result[row[0]] = _record(row)
    return result


# --- writes ---------------------------------------------------------------------------------------


def update_factories(*, add=(), remove=()) -> None:
    """Store the records of ``add``, then delete the records named in ``remove`` and their components."""
    add = _check_records("update_factories", add)
    remove = list(remove)
    with _lock, _opened("update_factories", (), {"add": add, "remove": remove}) as connection:
        connection.execute("BEGIN")
        _store(connection, add)
        if remove:
            names = _json_list(remove)
            connection.execute(f"DELETE FROM factories WHERE name IN {_IN_NAMES}", (names,))
            connection.execute(f"DELETE FROM components WHERE factory_name IN {_IN_NAMES}", (names,))


def add_factories(*records) -> None:
    """Store each record under its name, replacing a stored one."""
    with _lock, _opened("add_factories", records, {}) as connection:
        connection.execute("BEGIN")
        _store(connection, _check_records("add_factories", records))


def set_factories_status_by_names(*names, status) -> None:
    """Set the status of each stored name; unknown names are ignored."""
    with _lock, _opened("set_factories_status_by_names", names, {"status": status}) as connection:
        if status not in STATUSES:
            raise ValueError(f"Invalid factory status: {status!r}")
        if len(names) == 1:
            # The build's per-component status write: a plain key look-up is the cheapest form.
            connection.execute("UPDATE factories SET status = ? WHERE name = ?", (status, _stored(names[0])))
        elif names:
            connection.execute(
                f"UPDATE factories SET status = ? WHERE name IN {_IN_NAMES}", (status, _json_list(names))
            )


def sync_from_layoutcache() -> None:
    """Replace the stored components by the factory-built cells of the default layout."""
    import orbisk

    with _lock, _opened("sync_from_layoutcache", (), {}) as connection:
        connection.execute("BEGIN")
        rows = [
            (index, _stored(base.factory_name), _stored(base.name))
            for index, base in list(orbisk.default_layout.tkcells.items())
            if base.factory_name is not None
        ]
        connection.execute("DELETE FROM components")
        connection.executemany(
            "INSERT INTO components (cell_index, factory_name, cell_name) VALUES (?, ?, ?)", rows
        )


def remove_components_by_factories(*names) -> None:
    """Delete the stored components of the named factories."""
    with _lock, _opened("remove_components_by_factories", names, {}) as connection:
        if names:
            connection.execute(
                f"DELETE FROM components WHERE factory_name IN {_IN_NAMES}", (_json_list(names),)
            )
