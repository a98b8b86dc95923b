"""PDK packages on disk for tests, and a fixture that makes one of them the project's PDK.

Packages under ``packages/`` (put on ``sys.path`` by the fixture):

- ``pdkfix_init``: the PDK in its ``__init__.py``; cells ``pad`` and ``taper`` (module
  ``pdkfix_init.cells``) and the partial ``taper_long``; a model, the generic layers, layer stack and
  layer views (an object), and a connectivity list. ``EXECUTIONS`` counts the runs of its code,
  reloads included.
- ``pdkfix_sub``: the package loads its ``.pdk`` submodule but does not re-export ``PDK``, so only a
  reloaded submodule exposes it. Both modules count ``EXECUTIONS``.

In a test module: ``from pdk_fixture import pdk_project`` (pytest then sees the fixture), then
``pdk_project.use("pdkfix_init")``. ``pdk_project.write_package(...)`` writes a one-off package.
"""

import importlib
import itertools
import sys
from pathlib import Path

import pytest

PACKAGES_DIR = Path(__file__).resolve().parent / "packages"
INIT_PDK = "pdkfix_init"
SUBMODULE_PDK = "pdkfix_sub"
PREFIX = "pdkfix_"

_ids = itertools.count()


def forget_modules(names=()):
    """Drop the fixture packages (and `names`) with their submodules from the module table."""
    prefixes = (PREFIX, *names)
    for name in list(sys.modules):
        if name.startswith(PREFIX) or any(name == n or name.startswith(n + ".") for n in prefixes):
            del sys.modules[name]


class PdkProject:
    """The host project plus the PDK packages the test may choose from."""

    def __init__(self, project, packages_dir):
        self.project = project
        self.packages_dir = packages_dir
        self.written = []

    def use(self, pdk_name, **options):
        """Configure the project with `pdk_name` as its PDK; `options` go to `settings.configure`."""
        from vantrel import settings

        overrides = {"pdk": {"name": pdk_name}}
        overrides.update(options.pop("overrides", {}))
        settings.configure(project_dir=self.project.project_dir, overrides=overrides, **options)
        return self.project

    def write_package(self, files, name=None):
        """Write a package of `files` (relative path -> text); return its name (fresh unless given)."""
        name = name or f"{PREFIX}tmp{next(_ids)}"
        for relative, text in files.items():
            path = self.packages_dir / name / relative
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text, encoding="utf-8")
        self.written.append(name)
        importlib.invalidate_caches()
        return name


@pytest.fixture
def pdk_project(host_project, tmp_path, monkeypatch):
    """A `PdkProject`; the PDK module's memos are cleared and the fixture packages unloaded around it."""
    import vantrel.core.pdk as pdk

    packages_dir = tmp_path / "pdk_packages"
    packages_dir.mkdir()
    monkeypatch.syspath_prepend(str(PACKAGES_DIR))
    monkeypatch.syspath_prepend(str(packages_dir))
    forget_modules()
    pdk.clear_caches()
    helper = PdkProject(host_project, packages_dir)
    try:
        yield helper
    finally:
        pdk.clear_caches()
        forget_modules(helper.written)
