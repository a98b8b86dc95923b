import os
import subprocess
import sys
import textwrap
import tomllib

import pytest

from vantrel import settings

API_WARNING = "api.key in pyproject.toml is ignored; set VTL_API_KEY"


@pytest.fixture(autouse=True)
def clean(monkeypatch):
    monkeypatch.delenv("VTL_PROJECT_DIR", raising=False)
    monkeypatch.delenv("VTL_API_KEY", raising=False)
    settings.reset()
    yield
    settings.reset()


def make_project(path, body="[tool.vantrel]\n"):
    path.mkdir(parents=True, exist_ok=True)
    (path / "pyproject.toml").write_text(textwrap.dedent(body))
    return path


@pytest.fixture
def project(tmp_path):
    return make_project(tmp_path / "proj", '[project]\nname = "demo_proj"\n[tool.vantrel]\n')


# --- finding the project ---------------------------------------------------------


@pytest.mark.parametrize("explicit, env, expected", [
    (True, True, "explicit"),
    (False, True, "env"),
    (False, False, "walked"),
])
def test_project_dir_resolution_order(tmp_path, monkeypatch, explicit, env, expected):
    dirs = {name: make_project(tmp_path / name) for name in ("explicit", "env", "walked")}
    # A pyproject.toml without the table is passed over on the way up.
    cwd = make_project(tmp_path / "walked" / "plain", "[project]\nname = 'x'\n") / "deeper"
    cwd.mkdir()
    monkeypatch.chdir(cwd)
    if env:
        monkeypatch.setenv("VTL_PROJECT_DIR", str(dirs["env"]))
    if explicit:
        settings.configure(dirs["explicit"])
    assert settings.get_project_dir() == dirs[expected].resolve()


def test_relative_env_dir_counts_from_cwd(tmp_path, monkeypatch):
    make_project(tmp_path / "a" / "proj")
    monkeypatch.chdir(tmp_path / "a")
    monkeypatch.setenv("VTL_PROJECT_DIR", "proj")
    assert settings.get_project_dir() == (tmp_path / "a" / "proj").resolve()


@pytest.mark.parametrize("func", [
    settings.get_settings, settings.get_project_dir, settings.get_build_dir,
    settings.get_pdk_name, settings.is_a_pdk, settings.ignored_paths,
])
def test_no_project_found(tmp_path, monkeypatch, func):
    monkeypatch.chdir(tmp_path)
    expected = (f"No project found: no pyproject.toml with a [tool.vantrel] table from "
                f"{os.getcwd()} upward; set VTL_PROJECT_DIR.")
    with pytest.raises(FileNotFoundError) as info:
        func()
    assert str(info.value) == expected


def test_explicit_dir_needs_no_pyproject_but_must_exist(tmp_path):
    bare = tmp_path / "Bare-Dir"
    bare.mkdir()
    settings.configure(bare)
    assert settings.get_project_name() == "bare_dir"
    assert settings.get_settings()["pdk"]["name"] == "generic"
    with pytest.raises(FileNotFoundError):
        settings.configure(tmp_path / "missing")


@pytest.mark.parametrize("content, message", [
    (b"[tool.vantrel\n", "Expected ']' at the end of a table declaration (at line 1, column 14)"),
    (b"[tool.vantrel]\npdk = 'caf\xe9'\n", "'utf-8' codec can't decode byte 0xe9 in position 25: invalid "
                                            "continuation byte"),
])
def test_toml_error_names_the_file_and_propagates(tmp_path, content, message):
    path = make_project(tmp_path / "p") / "pyproject.toml"
    path.write_bytes(content)
    for call in (lambda: settings.configure(tmp_path / "p"), settings.get_project_dir):
        with pytest.raises(tomllib.TOMLDecodeError) as info:
            call()
        assert str(info.value) == f"{path} is not valid TOML: {message}"


@pytest.mark.parametrize("table, message", [
    ('pdk = "mypdk"', '`[tool.vantrel] pdk` in {} must be a table such as `pdk.name = "generic"`, got a string'),
    ("pdk.name = 3", '`[tool.vantrel] pdk.name` in {} must be a string such as `pdk.name = "generic"`, '
                     "got an integer"),
    ("drc = [1]", "`[tool.vantrel] drc` in {} must be a table such as `drc.timeout = 600`, got an array"),
    ("lvs = 1979-05-27", '`[tool.vantrel] lvs` in {} must be a table such as `lvs.engine = "ostrand"`, got a date'),
    ("api = true", '`[tool.vantrel] api` in {} must be a table such as `api.host = "https://..."`, got a boolean'),
    ("lvs.engine = 5", '`[tool.vantrel] lvs.engine` in {} must be a string such as `lvs.engine = "ostrand"`, '
                       "got an integer"),
    ('drc.timeout = "ten"', "`[tool.vantrel] drc.timeout` in {} must be a number of seconds such as "
                            "`drc.timeout = 600`, got a string"),
    ("drc.timeout = true", "`[tool.vantrel] drc.timeout` in {} must be a number of seconds such as "
                           "`drc.timeout = 600`, got a boolean"),
    ('drc.pdk = ["a"]', '`[tool.vantrel] drc.pdk` in {} must be a string such as `drc.pdk = "generic"`, '
                        "got an array"),
    ("drc.process = 1.5", '`[tool.vantrel] drc.process` in {} must be a string such as `drc.process = "..."`, '
                          "got a float"),
    ("drc.host = 5", '`[tool.vantrel] drc.host` in {} must be a string such as `drc.host = "http://localhost"`, '
                     "got an integer"),
    ("api.host = {a = 1}", '`[tool.vantrel] api.host` in {} must be a string such as `api.host = "https://..."`, '
                           "got a table"),
    ('ignore = "old.py"', '`[tool.vantrel] ignore` in {} must be an array of file paths such as '
                          '`ignore = ["sub/old.py"]`, got a string'),
    ('ignore = ["a.py", {b = 1}]', '`[tool.vantrel] ignore` in {} must be an array of file paths such as '
                                   '`ignore = ["sub/old.py"]`, got an array holding a table'),
])
def test_a_value_of_the_wrong_kind_is_named(project, table, message):
    make_project(project, f"[tool.vantrel]\n{table}\n")
    for call in (lambda: settings.configure(project), settings.get_pdk_name):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message.format(project.resolve() / "pyproject.toml")


# --- the configuration mapping ---------------------------------------------------


def test_defaults_merged_with_file(project):
    make_project(project, """\
        [tool.vantrel]
        ignore = ["sub/x.py"]
        custom = {a = 1}
        [tool.vantrel.drc]
        timeout = 30
        [tool.vantrel.api]
        host = "https://api.example"
    """)
    settings.configure(project)
    assert settings.get_settings() == {
        "ignore": ["sub/x.py"],
        "pdk": {"name": "generic"},
        "lvs": {"engine": None},
        "drc": {"pdk": "", "process": "", "timeout": 30, "host": "http://localhost"},
        "api": {"key": "", "host": "https://api.example"},
        "custom": {"a": 1},
    }


def test_get_settings_returns_fresh_copy(project):
    settings.configure(project)
    first = settings.get_settings()
    first["drc"]["timeout"] = 1
    first["ignore"].append("x")
    assert settings.get_settings()["drc"]["timeout"] == 600
    assert settings.get_settings()["ignore"] == []


def test_api_key_from_file_dropped_and_env_read_per_call(project, monkeypatch):
    make_project(project, '[tool.vantrel.api]\nkey = "secret"\nhost = "h"\n')
    with pytest.warns(UserWarning) as record:
        settings.configure(project)
    assert [str(w.message) for w in record] == [API_WARNING]
    assert settings.get_settings()["api"] == {"key": "", "host": "h"}
    monkeypatch.setenv("VTL_API_KEY", "from-env")
    assert settings.get_settings()["api"]["key"] == "from-env"


def test_overrides_deep_merge_and_api_key_wins(project, monkeypatch):
    monkeypatch.setenv("VTL_API_KEY", "from-env")
    settings.configure(project, overrides={
        "lvs": {"engine": "ostrand"}, "drc": {"host": "h"}, "api": {"key": "k"},
    })
    got = settings.get_settings()
    assert got["lvs"] == {"engine": "ostrand"}
    assert got["drc"] == {"pdk": "", "process": "", "timeout": 600, "host": "h"}
    assert got["api"] == {"key": "k"}


def test_settings_replacement_is_exact(project, monkeypatch):
    monkeypatch.setenv("VTL_API_KEY", "from-env")
    shape = {"drc": {"timeout": "soon"}, "lvs": {"engine": 3}}
    settings.configure(project, settings=shape)
    shape["drc"]["timeout"] = "changed"
    assert settings.get_settings() == {"drc": {"timeout": "soon"}, "lvs": {"engine": 3}}
    with pytest.raises(KeyError):
        settings.get_pdk_name()


def test_get_settings_error_leaves_other_functions_working(project):
    error = RuntimeError("settings unreadable")
    settings.configure(project, get_settings_error=error, overrides={"pdk": {"name": "p"}})
    for _ in range(2):
        with pytest.raises(RuntimeError) as info:
            settings.get_settings()
        assert info.value is error
    assert settings.get_pdk_name() == "p"
    assert settings.get_build_dir() == project.resolve() / "build"


def test_project_kept_until_reset(project, monkeypatch):
    settings.configure(project)
    make_project(project, '[tool.vantrel.pdk]\nname = "edited"\n')
    assert settings.get_pdk_name() == "generic"
    # reset() also forgets configure()'s project, so discovery runs again.
    other = make_project(project.parent / "other", '[tool.vantrel.pdk]\nname = "found"\n')
    monkeypatch.chdir(other)
    settings.reset()
    assert settings.get_project_dir() == other.resolve()
    assert settings.get_pdk_name() == "found"


# --- names and places -----------------------------------------------------------


@pytest.mark.parametrize("pyproject, dirname, expected", [
    ('[project]\nname = "My-Cool.Proj x"\n[tool.vantrel]\n', "d", "my_cool_proj_x"),
    ("[tool.vantrel]\n", "Some-Dir.v2", "some_dir_v2"),
])
def test_project_name(tmp_path, pyproject, dirname, expected):
    settings.configure(make_project(tmp_path / dirname, pyproject))
    assert settings.get_project_name() == expected
    assert settings.get_pics_dir() == (tmp_path / dirname).resolve() / expected


def test_default_places_are_resolved_and_only_logs_created(tmp_path, project):
    link = tmp_path / "link"
    link.symlink_to(project, target_is_directory=True)
    settings.configure(link)
    root = project.resolve()
    build = root / "build"
    assert settings.get_project_dir() == root
    assert settings.get_pics_dir() == root / "demo_proj"
    assert settings.get_build_dir() == build
    assert settings.get_gds_dir() == build / "gds"
    assert settings.get_log_dir() == build / "logs"
    assert settings.get_simulations_dir() == build / "simulations"
    assert sorted(p.name for p in build.iterdir()) == ["logs"]
    assert not settings.get_pics_dir().exists()


def test_configured_places(tmp_path, project, monkeypatch):
    monkeypatch.chdir(tmp_path)
    settings.configure(project, build_dir="out", log_dir="missing/logs", pics_dir="cells")
    out = tmp_path.resolve() / "out"
    assert settings.get_build_dir() == out
    assert settings.get_gds_dir() == out / "gds"
    assert settings.get_simulations_dir() == out / "simulations"
    assert settings.get_pics_dir() == tmp_path.resolve() / "cells"
    assert settings.get_log_dir() == tmp_path.resolve() / "missing" / "logs"
    assert not (tmp_path / "missing").exists()
    assert not (project / "build").exists()


def test_derived_log_dir_follows_build_dir_and_is_created(tmp_path, project):
    settings.configure(project, build_dir=tmp_path / "out")
    assert settings.get_log_dir() == (tmp_path / "out" / "logs").resolve()
    assert settings.get_log_dir().is_dir()


@pytest.mark.parametrize("kwargs, expected", [
    ({}, False),
    ({"overrides": {"pdk": {"name": "demo_proj"}}}, True),
    ({"is_a_pdk": True}, True),
    ({"is_a_pdk": False, "overrides": {"pdk": {"name": "demo_proj"}}}, False),
])
def test_is_a_pdk(project, kwargs, expected):
    settings.configure(project, **kwargs)
    assert settings.is_a_pdk() is expected


def test_project_name_override(project):
    settings.configure(project, project_name="Other")
    assert settings.get_project_name() == "Other"
    assert settings.get_pics_dir() == project.resolve() / "Other"


def test_ignored_paths(project):
    make_project(project, '[tool.vantrel]\nignore = ["sub/x.py", "a/../b.py"]\n')
    settings.configure(project)
    pics = project.resolve() / "proj"
    assert settings.ignored_paths() == frozenset({pics / "sub" / "x.py", pics / "b.py"})


def test_import_footprint():
    code = ("import sys, vantrel.settings\n"
            "bad = [m for m in sys.modules if m.split('.')[0] in "
            "('pydantic', 'yaml', 'orjson', 'natsort') or m in ('vantrel.models', 'vantrel.logger')]\n"
            "print(bad)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"
