"""Project settings: where the project lives and what its pyproject.toml says.

The project is loaded lazily and kept until the next `configure()` or `reset()`, which also
close the factory database.
Callers bind these functions once, so tests steer them through `configure()` and
`reset()` rather than by replacing them.
"""

import copy
import datetime
import os
import sys
import threading
import tomllib
import warnings
from pathlib import Path

__all__ = [
    "configure",
    "get_build_dir",
    "get_gds_dir",
    "get_log_dir",
    "get_pdk_name",
    "get_pics_dir",
    "get_project_dir",
    "get_project_name",
    "get_settings",
    "get_simulations_dir",
    "ignored_paths",
    "is_a_pdk",
    "reset",
]

DEFAULTS = {
    "ignore": [],
    "pdk": {"name": "generic"},
    "lvs": {"engine": None},
    "drc": {"pdk": "", "process": "", "timeout": 600, "host": "http://localhost"},
    "api": {"key": ""},
}

_API_KEY_WARNING = "api.key in pyproject.toml is ignored; set VTL_API_KEY"
_PLACES = ("pics_dir", "build_dir", "gds_dir", "log_dir", "simulations_dir")

_lock = threading.RLock()
# A child of fork has only the forking thread: a lock another thread held would stay held there.
os.register_at_fork(after_in_child=_lock._at_fork_reinit)
_options: dict = {}
_project = None  # a _Project once loaded


class _Project:
    """One loaded project; never changed after it is built."""

    def __init__(self, directory, name, config, places, key_from_env):
        self.directory = directory
        self.name = name
        self.config = config
        self.places = places
        self.key_from_env = key_from_env


def _deep_merge(base: dict, extra) -> dict:
    for key, value in extra.items():
        if isinstance(value, dict) and isinstance(base.get(key), dict):
            _deep_merge(base[key], value)
        else:
            base[key] = copy.deepcopy(value)
    return base


def _read_pyproject(directory: Path) -> dict | None:
    path = directory / "pyproject.toml"
    if not path.is_file():
        return None
    with path.open("rb") as f:
        try:
            return tomllib.load(f)
        except (tomllib.TOMLDecodeError, UnicodeDecodeError) as error:
            raise tomllib.TOMLDecodeError(f"{path} is not valid TOML: {error}") from None


def _vantrel_table(data: dict | None):
    if data is None:
        return None
    tool = data.get("tool")
    table = tool.get("vantrel") if isinstance(tool, dict) else None
    return table if isinstance(table, dict) else None


def _find_project_dir() -> Path:
    env = os.environ.get("VTL_PROJECT_DIR")
    if env:
        return _existing_dir(env)
    cwd = Path.cwd()
    for directory in (cwd, *cwd.parents):
        if _vantrel_table(_read_pyproject(directory)) is not None:
            return directory.resolve()
    raise FileNotFoundError(
        f"No project found: no pyproject.toml with a [tool.vantrel] table from {cwd} upward; "
        "set VTL_PROJECT_DIR."
    )


def _existing_dir(value) -> Path:
    # A mistyped project directory would otherwise get a build/logs tree made inside it.
    path = Path(value).resolve()
    if not path.is_dir():
        raise FileNotFoundError(f"Project directory not found: {path}")
    return path


def _normalise_name(text: str) -> str:
    return text.lower().translate(str.maketrans({"-": "_", ".": "_", " ": "_", "\t": "_"}))


def _project_name(data: dict | None, directory: Path) -> str:
    project = data.get("project") if data else None
    name = project.get("name") if isinstance(project, dict) else None
    return _normalise_name(name if isinstance(name, str) else directory.name)


# Every key the system reads: the kinds of TOML value it takes, in words, and an example. The first
# key of a table also shows the table, to a file that holds something else there.
_KEYS = {
    "pdk.name": ({"a string"}, "a string", 'pdk.name = "generic"'),
    "lvs.engine": ({"a string"}, "a string", 'lvs.engine = "ostrand"'),
    "drc.timeout": ({"an integer", "a float"}, "a number of seconds", "drc.timeout = 600"),
    "drc.pdk": ({"a string"}, "a string", 'drc.pdk = "generic"'),
    "drc.process": ({"a string"}, "a string", 'drc.process = "..."'),
    "drc.host": ({"a string"}, "a string", 'drc.host = "http://localhost"'),
    "api.host": ({"a string"}, "a string", 'api.host = "https://..."'),
}
_TOML_KINDS = (
    (bool, "a boolean"), (int, "an integer"), (float, "a float"), (str, "a string"), (list, "an array"),
    (dict, "a table"), (datetime.datetime, "a date-time"), (datetime.date, "a date"), (datetime.time, "a time"),
)


def _toml_kind(value) -> str:
    return next(kind for cls, kind in _TOML_KINDS if isinstance(value, cls))


def _check_shape(table: dict, path: Path) -> None:
    """Refuse, naming the key, a value of the file where the settings expect another kind."""

    def refuse(key, expected, got):
        raise TypeError(f"`[tool.vantrel] {key}` in {path} must be {expected}, got {got}")

    for key, (kinds, words, example) in _KEYS.items():
        name, _, item = key.partition(".")
        values = table.get(name, {})
        if not isinstance(values, dict):
            refuse(name, f"a table such as `{example}`", _toml_kind(values))
        if item in values and _toml_kind(values[item]) not in kinds:
            refuse(key, f"{words} such as `{example}`", _toml_kind(values[item]))
    ignore = table.get("ignore", [])
    files = 'an array of file paths such as `ignore = ["sub/old.py"]`'
    if not isinstance(ignore, list):
        refuse("ignore", files, _toml_kind(ignore))
    for entry in ignore:
        if not isinstance(entry, str):
            refuse("ignore", files, f"an array holding {_toml_kind(entry)}")


def _file_config(data: dict | None, path: Path) -> dict:
    table = copy.deepcopy(_vantrel_table(data) or {})
    _check_shape(table, path)
    api = table.get("api")
    if isinstance(api, dict) and "key" in api:
        del api["key"]
        warnings.warn(_API_KEY_WARNING, UserWarning, stacklevel=5)
    return _deep_merge(copy.deepcopy(DEFAULTS), table)


def _places(directory: Path, name: str, given: dict) -> dict:
    build = given.get("build_dir") or (directory / "build").resolve()
    places = {
        "pics_dir": given.get("pics_dir") or (directory / name).resolve(),
        "build_dir": build,
        "gds_dir": given.get("gds_dir") or (build / "gds").resolve(),
        "log_dir": given.get("log_dir") or (build / "logs").resolve(),
        "simulations_dir": given.get("simulations_dir") or (build / "simulations").resolve(),
    }
    if not given.get("log_dir"):
        places["log_dir"].mkdir(parents=True, exist_ok=True)
    return places


def _load(options: dict) -> _Project:
    directory = options.get("project_dir") or _find_project_dir()
    data = _read_pyproject(directory)
    file_config = _file_config(data, directory / "pyproject.toml")
    name = options.get("project_name") or _project_name(data, directory)

    overrides = options.get("overrides") or {}
    override_api = overrides.get("api")
    if options.get("settings") is not None:
        config = _deep_merge(copy.deepcopy(dict(options["settings"])), overrides)
        key_from_env = False
    else:
        config = _deep_merge(file_config, overrides)
        key_from_env = not (isinstance(override_api, dict) and "key" in override_api)
    return _Project(directory, name, config, _places(directory, name, options), key_from_env)


def _current() -> _Project:
    global _project
    # A loaded project is read without the lock: it is only ever replaced whole.
    project = _project
    if project is not None:
        return project
    with _lock:
        if _project is None:
            _project = _load(_options)
        return _project


def configure(
    project_dir=None,
    *,
    project_name=None,
    is_a_pdk=None,
    pics_dir=None,
    build_dir=None,
    gds_dir=None,
    log_dir=None,
    simulations_dir=None,
    overrides=None,
    settings=None,
    get_settings_error=None,
) -> None:
    """Drop the current state, load the project and apply the given options."""
    global _options, _project
    given = {
        "project_dir": _existing_dir(project_dir) if project_dir is not None else None,
        "project_name": project_name,
        "is_a_pdk": is_a_pdk,
        "overrides": copy.deepcopy(overrides),
        "settings": copy.deepcopy(settings),
        "get_settings_error": get_settings_error,
    }
    places = dict(pics_dir=pics_dir, build_dir=build_dir, gds_dir=gds_dir, log_dir=log_dir,
                  simulations_dir=simulations_dir)
    given.update({k: Path(v).resolve() for k, v in places.items() if v is not None})
    try:
        with _lock:
            _options = given
            _project = None
            _current()
    finally:
        _close_factory_database()


def reset() -> None:
    """Forget the project and every option; the next call discovers the project again."""
    global _options, _project
    with _lock:
        _options = {}
        _project = None
    _close_factory_database()


def _close_factory_database() -> None:
    # The factory database opens its file in the project's build directory; once the project is
    # dropped, the next use must open the new project's file, never write into the old one.
    # Called outside our lock: the database holds its own lock while it asks for the build directory.
    database = sys.modules.get("vantrel.core.database")
    if database is not None:
        database.close_database()


def get_settings() -> dict:
    with _lock:
        project = _current()
        error = _options.get("get_settings_error")
        if error is not None:
            raise error
        result = copy.deepcopy(project.config)
    api = result.get("api")
    if project.key_from_env and isinstance(api, dict):
        api["key"] = os.environ.get("VTL_API_KEY", "")
    return result


def get_project_name() -> str:
    return _current().name


def get_project_dir() -> Path:
    return _current().directory


def get_pics_dir() -> Path:
    return _current().places["pics_dir"]


def get_build_dir() -> Path:
    return _current().places["build_dir"]


def get_gds_dir() -> Path:
    return _current().places["gds_dir"]


def get_log_dir() -> Path:
    return _current().places["log_dir"]


def get_simulations_dir() -> Path:
    return _current().places["simulations_dir"]


def get_pdk_name() -> str:
    # Reads the mapping directly so a configured get_settings_error leaves it working.
    return _current().config["pdk"]["name"]


def is_a_pdk() -> bool:
    with _lock:
        project = _current()
        flag = _options.get("is_a_pdk")
    if flag is not None:
        return bool(flag)
    return project.config["pdk"]["name"] == project.name


def ignored_paths() -> frozenset:
    project = _current()
    ignore = project.config.get("ignore", [])
    # Asked once per analysed function: the usual empty case builds no generator.
    if not ignore:
        return frozenset()
    pics = project.places["pics_dir"]
    return frozenset((pics / text).resolve() for text in ignore)
