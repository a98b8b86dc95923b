"""Dependency graph: library map, cached analysis, graph construction, build order and plot."""

import gc
import logging
import os
import shutil
import textwrap
from pathlib import Path

import networkx as nx
import pytest

import vantrel.core.depgraph as dg
import vantrel.core.pdk as pdk
from host_testing.fixtures import HostProject, run_snippet
from vantrel import settings

CELL = ["orbisk.cell"]


@pytest.fixture(autouse=True)
def fresh_graph_state():
    """Empty slot, no remembered library map, no remembered PDK, before and after each test."""

    def clear():
        dg.invalidate_graph_cache()
        dg.default_lib_paths.cache_clear()
        pdk.clear_caches()

    clear()
    yield
    clear()


@pytest.fixture
def debug_log(caplog):
    caplog.set_level(logging.DEBUG, logger="vantrel")
    return caplog


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == "vantrel" and (level is None or r.levelname == level)]


def func(decorators=CELL, *, calls=(), gets=(), defaults=None, resolved=None, partial=False, tags=(),
         resolved_decorators=None):
    """One function record of raw analysis data."""
    defaults = dict(defaults or {})
    return {
        "decorators": list(decorators),
        "resolved_decorators": list(resolved_decorators if resolved_decorators is not None else decorators),
        "parameter_defaults": defaults,
        "resolved_parameter_defaults": dict(defaults, **(resolved or {})),
        "resolved_calls": list(calls),
        "resolved_component_gets": list(gets),
        "is_partial": partial,
        "tags": list(tags),
    }


def raw(functions, modules):
    return {"functions": functions, "modules": {name: {"path": str(path), "errors": []}
                                                for name, path in modules.items()}}


# ---- module frame -------------------------------------------------------------------------------

FRAME_SNIPPET = """
import sys
before = set(sys.modules)
import vantrel.core.depgraph as dg
new = sorted(set(sys.modules) - before)
names = [n for n in vars(dg) if not n.startswith("__")]
kinds = {n: type(getattr(dg, n)).__name__ for n in
         ("get_base_pdk", "obx", "m", "log", "settings", "nx", "plt", "generate_call_graph")}
print(repr((names, kinds, new, hasattr(dg, "__all__"), dg._cached_graph_data,
            hasattr(dg.default_lib_paths, "cache_clear"))))
"""


def test_module_frame_and_load_footprint():
    done = run_snippet(FRAME_SNIPPET)
    assert done.returncode == 0, done.stderr
    names, kinds, new, has_all, slot, cached = eval(done.stdout)
    assert names == [
        "importlib", "Iterable", "cache", "Path", "lazy_import",
        "get_base_pdk", "obx", "m", "log", "settings", "nx", "plt", "generate_call_graph",
        "default_lib_paths", "_cached_graph_data", "get_graph_data", "invalidate_graph_cache", "create_depgraph",
        "get_static_records", "plot_depgraph", "_get_errors", "_is_valid_node", "_color_map", "_int_hash",
        "_find_lib_root", "_find_lib_name", "_extract_module_names", "_is_submodule_of",
    ]
    assert kinds == {"get_base_pdk": "LazyCallable", "obx": "LazyModule", "m": "LazyModule",
                     "log": "LazyCallable", "settings": "LazyModule", "nx": "LazyModule", "plt": "LazyModule",
                     "generate_call_graph": "LazyCallable"}
    assert not has_all and slot is None and cached
    assert [n for n in new if n.startswith("vantrel")] == ["vantrel", "vantrel.core", "vantrel.core.depgraph",
                                                           "vantrel.core.lazy"]
    assert not [n for n in new if n.split(".")[0] in ("networkx", "matplotlib", "orbisk", "pallumet", "yaml")]


@pytest.mark.parametrize("call, message", [
    (lambda: dg.create_depgraph({}, {}), "create_depgraph() takes at most 1 positional argument (2 given)"),
    (lambda: dg.create_depgraph([]),
     "Argument 'graph_data' has incorrect type (expected dict, got list)"),
    (lambda: dg.create_depgraph(lib_paths=[]),
     "Argument 'lib_paths' has incorrect type (expected dict, got list)"),
    (lambda: dg.get_graph_data("x"), "Argument 'lib_paths' has incorrect type (expected dict, got str)"),
    (lambda: dg._is_valid_node(None), "Argument 'func_info' has incorrect type (expected dict, got NoneType)"),
    (lambda: dg._get_errors({}, None), "Argument 'module' has incorrect type (expected str, got NoneType)"),
    (lambda: dg.plot_depgraph(nx.DiGraph(), prog=1), "Argument 'prog' has incorrect type (expected str, got int)"),
    (lambda: dg._int_hash(5), "Argument 's' has incorrect type (expected str, got int)"),
    (lambda: dg.get_static_records(None, None), "get_static_records() takes at most 1 positional argument (2 given)"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as error:
        call()
    assert str(error.value) == message


# ---- library map --------------------------------------------------------------------------------

class FakePdk:
    def __init__(self, *modules):
        self.cells = {}
        for i, module in enumerate(modules):
            def cell():
                pass
            if module is ...:
                del cell.__module__
            else:
                cell.__module__ = module
            self.cells[f"c{i}"] = cell


@pytest.mark.parametrize("modules, expected", [
    (["lib_a.cells.waveguides", "lib_a.cells.couplers"], ["lib_a.cells"]),
    (["lib_a.x", "lib_a.y", "lib_b.z"], ["lib_a", "lib_b.z"]),
    (["lib_a", "lib_a.b"], ["lib_a.b"]),
    (["lib_c"], ["lib_c"]),
    (["functools", "", None, ..., "lib_c"], ["lib_c"]),
    ([], []),
])
def test_extract_module_names(modules, expected):
    assert dg._extract_module_names(FakePdk(*modules)) == expected


@pytest.mark.parametrize("name, parent, expected", [
    ("lib_a.b", "lib_a", True), ("lib_a", "lib_a", True), ("lib_ab", "lib_a", False), ("lib", "lib_a", False),
])
def test_is_submodule_of(name, parent, expected):
    assert dg._is_submodule_of(name, parent) is expected


def test_lib_root_and_name(tmp_path):
    cells = tmp_path / "src" / "pkg" / "cells"
    cells.mkdir(parents=True)
    (tmp_path / "src" / "pkg" / "__init__.py").touch()
    assert (dg._find_lib_root(cells), dg._find_lib_name(cells)) == (cells, "cells")
    (cells / "__init__.py").touch()
    assert (dg._find_lib_root(cells), dg._find_lib_name(cells)) == (tmp_path / "src" / "pkg", "pkg.cells")
    module = cells / "wg.py"
    module.touch()
    assert dg._find_lib_name(module) == "pkg.cells.wg"


@pytest.fixture
def libraries(tmp_path, monkeypatch):
    """Importable libraries of every kind the library map meets."""
    root = tmp_path / "libs"
    for relative, text in {
        "lib_a/__init__.py": "", "lib_a/cells/__init__.py": "", "lib_s.py": "",
        "lib_ns/mod.py": "", "lib_bad/__init__.py": "raise RuntimeError('bad library')",
    }.items():
        (root / relative).parent.mkdir(parents=True, exist_ok=True)
        (root / relative).write_text(text)
    monkeypatch.syspath_prepend(str(root))
    yield root
    for name in [n for n in list(os.sys.modules) if n.split(".")[0] in ("lib_a", "lib_s", "lib_ns", "lib_bad")]:
        del os.sys.modules[name]


@pytest.mark.parametrize("is_a_pdk, expected", [
    (False, ["lib_a", "lib_s", "demo_proj", "orbisk"]),
    (True, ["demo_proj", "lib_a", "lib_s", "orbisk"]),
])
def test_default_lib_paths(host_project, libraries, monkeypatch, debug_log, is_a_pdk, expected):
    from vantrel import settings

    settings.configure(project_dir=host_project.project_dir, is_a_pdk=is_a_pdk,
                       overrides={"pdk": {"name": "lib_missing"}})
    monkeypatch.setattr(dg, "get_base_pdk", lambda: FakePdk(
        "lib_a.cells.x", "lib_a.cells.y", "lib_s", "lib_ns", "demo_proj.sub", "lib_missing.cells"))
    lib_paths = dg.default_lib_paths()
    assert list(lib_paths) == expected
    assert lib_paths["lib_a"] == libraries / "lib_a"
    assert lib_paths["lib_s"] == libraries / "lib_s.py"
    assert lib_paths["demo_proj"] == host_project.pics_dir
    assert lib_paths["orbisk"] == Path(__import__("orbisk").__file__).resolve().parent
    # The PDK package itself, and a base module ".cells" below it once that suffix is gone.
    assert messages(debug_log, "WARNING") == ["Could not import module lib_missing. Skipping."] * 2
    assert messages(debug_log)[:2] == [
        "pics_mod_name: demo_proj",
        "extra_modules: ['lib_missing', 'lib_a.cells', 'lib_s', 'lib_ns', 'demo_proj.sub', 'lib_missing.cells']"]
    debug_log.clear()
    assert dg.default_lib_paths() is lib_paths
    assert messages(debug_log) == []


def test_default_lib_paths_asks_the_module_for_submodules(host_project, libraries, monkeypatch):
    from vantrel import settings

    settings.configure(project_dir=host_project.project_dir, overrides={"pdk": {"name": "lib_a"}})
    monkeypatch.setattr(dg, "get_base_pdk", lambda: FakePdk("lib_s"))
    asked = []
    monkeypatch.setattr(dg, "_is_submodule_of", lambda name, parent: asked.append((name, parent)) or name == "lib_s")
    assert list(dg.default_lib_paths()) == ["lib_a", "demo_proj", "orbisk"]
    assert asked == [("lib_a", "demo_proj"), ("lib_s", "demo_proj")]


def test_default_lib_paths_failures_store_nothing(host_project, libraries, monkeypatch):
    monkeypatch.setattr(dg, "get_base_pdk", lambda: FakePdk("lib_bad"))
    with pytest.raises(RuntimeError, match="bad library"):
        dg.default_lib_paths()
    monkeypatch.setattr(dg, "get_base_pdk", lambda: FakePdk("lib_a"))
    assert "lib_a" in dg.default_lib_paths()


def test_default_lib_paths_on_the_generic_pdk(host_project, caplog):
    lib_paths = dg.default_lib_paths()
    assert list(lib_paths) == ["orbisk.components", "demo_proj", "orbisk"]
    assert messages(caplog, "WARNING") == ["Could not import module generic. Skipping."]


# ---- raw data and its cache ---------------------------------------------------------------------

@pytest.fixture
def analyser(monkeypatch):
    """Replaces the analyser with a recorder that returns `result` (or raises it)."""

    class Analyser:
        result = {"functions": {}, "modules": {}}
        calls = []

        def __call__(self, libraries):
            self.calls.append(libraries)
            if isinstance(self.result, Exception):
                raise self.result
            return self.result

    recorder = Analyser()
    recorder.calls = []
    monkeypatch.setattr(dg, "generate_call_graph", recorder)
    return recorder


def test_graph_data_is_cached_until_invalidated(analyser, monkeypatch):
    monkeypatch.setattr(dg, "default_lib_paths", lambda: {"dflt": "/d"})
    first = dg.get_graph_data({"a": Path("/x/a"), "b": "/y/b.py"})
    assert first is analyser.result and dg._cached_graph_data is first
    assert dg.get_graph_data({"other": Path("/z")}) is first
    assert analyser.calls == [{"a": "/x/a", "b": "/y/b.py"}]
    assert dg.invalidate_graph_cache() is None
    dg.get_graph_data({})
    assert analyser.calls[1:] == [{"dflt": "/d"}]


def test_failing_analyser_leaves_the_slot_empty(analyser):
    analyser.result = RuntimeError("analysis failed")
    with pytest.raises(RuntimeError, match="analysis failed"):
        dg.get_graph_data({"a": "/a"})
    assert dg._cached_graph_data is None
    analyser.result = None
    assert dg.get_graph_data({"a": "/a"}) is None
    assert len(analyser.calls) == 2
    dg.get_graph_data({"a": "/a"})
    assert len(analyser.calls) == 3


def test_non_dict_result_is_kept_and_fails_until_invalidated(analyser):
    analyser.result = ["not", "a", "dict"]
    for _ in range(2):
        with pytest.raises(TypeError, match="^Expected dict, got list$"):
            dg.get_graph_data({"a": "/a"})
    assert len(analyser.calls) == 1
    dg.invalidate_graph_cache()
    analyser.result = {"functions": {}}
    assert dg.get_graph_data({"a": "/a"}) == {"functions": {}}


@pytest.mark.parametrize("data, expected", [
    ({}, []),
    ({"modules": {}}, []),
    ({"modules": {"m": {}}}, []),
    ({"modules": {"m": {"errors": ["SyntaxError: x"]}}}, ["SyntaxError: x"]),
    ({"modules": {"m": {"errors": None}}}, None),
])
def test_get_errors(data, expected):
    assert dg._get_errors(data, "m") == expected


def test_get_errors_bad_records():
    with pytest.raises(TypeError, match="^Expected list, got str$"):
        dg._get_errors({"modules": {"m": {"errors": "x"}}}, "m")
    with pytest.raises(AttributeError):
        dg._get_errors({"modules": {"m": ["errors"]}}, "m")


# ---- graph construction -------------------------------------------------------------------------

class _Text(str):
    pass


class _EqualsAll:
    def __eq__(self, other):
        return True


@pytest.mark.parametrize("record, expected", [
    ({}, False),
    ({"decorators": ["cell"], "resolved_decorators": ["orbisk._cell.cell"]}, True),
    ({"decorators": ["orbisk.cell(...)"]}, True),
    ({"resolved_decorators": ["yaml"]}, True),
    ({"decorators": ["orbisk.cells"], "is_partial": True, "tags": ["pdk_device"]}, False),
    ({"decorators": ["my.orbisk.cell"]}, False),
    # Not a list of plain texts: `in` decides, with its own rules for each container and item.
    ({"decorators": "@orbisk.cell(...) above"}, True),
    ({"decorators": ("x", "pdk_device")}, True),
    ({"decorators": ["x", _Text("yaml")]}, True),
    ({"decorators": [_EqualsAll()]}, True),
    ({"decorators": ["x"], "resolved_decorators": [1, "orbisk.cell"]}, True),
])
def test_is_valid_node(record, expected):
    assert dg._is_valid_node(record) is expected


@pytest.fixture
def sources(host_project):
    """Module files of a base library and of the project, keyed by module name."""
    paths = {
        "base.wg": host_project.project_dir / "base" / "wg.py",
        "base.more": host_project.project_dir / "base" / "more.py",
        "library.x": host_project.project_dir / "library" / "x.py",
        "orbisk.components.w": host_project.project_dir / "ob" / "components" / "w.py",
        "orbisk.misc": host_project.project_dir / "ob" / "misc.py",
        "demo_proj.cells": host_project.pics_dir / "cells.py",
        "demo_proj.mzi_picyml": host_project.pics_dir / "mzi.pic.yml",
    }
    for path in paths.values():
        path.parent.mkdir(parents=True, exist_ok=True)
        path.touch()
    return paths


LIBS = {"demo_proj": "p", "base": "b", "orbisk": "o"}


def test_graph_nodes_and_edges(sources):
    data = raw({
        "base.wg.straight": func(defaults={"width": 0.5}),
        "base.wg.helper": func([]),
        "demo_proj.cells.ring": func(
            calls=["base.wg.straight", "base.wg.helper", "nowhere.f", "demo_proj.cells.ring"],
            defaults={"bend": "bend_circular", "n": 2, "f": "x"},
            resolved={"bend": "base.more.bend", "n": 3, "f": 7}, tags=["t"]),
        "base.more.bend": func(["yaml"], gets=["demo_proj.mzi_picyml.mzi"]),
        "demo_proj.mzi_picyml.mzi": func(["yaml"], gets=["base.wg.straight", "base.wg.straight"]),
    }, sources)
    G = dg.create_depgraph(data, lib_paths=dict(LIBS))
    assert list(G) == ["straight", "ring", "bend", "mzi"]
    assert list(G.edges) == [("ring", "bend"), ("ring", "straight"), ("bend", "mzi"), ("mzi", "straight")]
    assert G.nodes["ring"] == {
        "full_name": "demo_proj.cells.ring", "short_name": "ring", "source": str(sources["demo_proj.cells"]),
        "module": "demo_proj.cells", "package": "demo_proj", "has_model": False,
        "default_settings": {"bend": "bend_circular", "n": 2, "f": "x"}, "is_partial": False,
        "pdk_type": "pdk", "tags": ["t"], "other_sources": []}
    assert list(G.nodes["ring"]) == ["full_name", "short_name", "source", "module", "package", "has_model",
                                     "default_settings", "is_partial", "pdk_type", "tags", "other_sources"]
    assert G.nodes["ring"]["default_settings"] is data["functions"]["demo_proj.cells.ring"]["parameter_defaults"]
    assert [G.nodes[n]["pdk_type"] for n in G] == ["base_pdk", "pdk", "base_pdk", "pdk"]



def test_graph_tables_match_the_graph_methods(sources, monkeypatch):
    import networkx as nx

    data = raw({
        "base.wg.straight": func(),
        "base.more.bend": func(),
        # Two qualified children with one short name make one edge.
        "demo_proj.cells.ring": func(calls=["base.wg.straight", "base.more.bend", "library.x.straight"]),
        "library.x.straight": func(),
        "demo_proj.cells.mzi": func(gets=["demo_proj.cells.ring", "base.more.bend"]),
    }, sources)
    libs = {**LIBS, "library": "l"}

    def shape(G):
        return (list(G.nodes(data=True)), [(u, list(G.succ[u]), list(G.pred[u])) for u in G],
                list(G.edges(data=True)), G.graph)

    plain = dg.create_depgraph(data, lib_paths=dict(libs))
    assert type(plain) is nx.DiGraph and plain.edges["ring", "straight"] is plain.pred["straight"]["ring"]
    assert list(plain.edges) == [("ring", "bend"), ("ring", "straight"), ("mzi", "bend"), ("mzi", "ring")]

    calls = []

    class Derived(nx.DiGraph):
        def add_node(self, node, **attrs):
            calls.append(("node", node, list(attrs)))
            super().add_node(node, **attrs)

        def add_edges_from(self, edges, **attrs):
            calls.append(("edges", list(edges)))
            super().add_edges_from(edges, **attrs)

    monkeypatch.setattr(nx, "DiGraph", Derived)
    derived = dg.create_depgraph(data, lib_paths=dict(libs))
    assert type(derived) is Derived
    assert shape(plain) == shape(derived)
    names = list(plain.nodes["ring"])
    # Every node by keywords, then one edge call per node that has edges, in node order.
    assert calls == [("node", n, names) for n in ["straight", "bend", "ring", "mzi"]] + [
        ("edges", [("ring", "bend"), ("ring", "straight"), ("ring", "straight")]),
        ("edges", [("mzi", "bend"), ("mzi", "ring")])]


def test_a_replaced_is_valid_node_decides_nodes_and_children(sources, monkeypatch):
    data = raw({
        "base.wg.straight": func(["mine"]),
        "base.wg.bend": func(),
        "demo_proj.cells.ring": func(["mine"], calls=["base.wg.straight", "base.wg.bend"]),
    }, sources)
    seen = []

    def mine(func_info):
        seen.append(func_info)
        return "mine" in func_info["decorators"]

    monkeypatch.setattr(dg, "_is_valid_node", mine)
    G = dg.create_depgraph(data, lib_paths=dict(LIBS))
    assert list(G) == ["straight", "ring"] and list(G.edges) == [("ring", "straight")]
    assert len(seen) == 5  # three records, then ring's two children


def test_functions_changed_while_read_fail_as_a_python_loop_would(sources, monkeypatch):
    data = raw({"base.wg.a": func(), "base.wg.b": func()}, sources)

    def growing(func_info):
        data["functions"]["base.wg.late"] = func()
        return True

    monkeypatch.setattr(dg, "_is_valid_node", growing)
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        dg.create_depgraph(data, lib_paths=dict(LIBS))


def test_duplicate_names_follow_library_priority(sources):
    data = raw({
        "demo_proj.cells.straight": func(calls=["demo_proj.cells.bend"]),
        "base.wg.straight": func(calls=["base.more.taper"]),
        "base.more.straight": func(),
        "base.more.taper": func(),
        "demo_proj.cells.bend": func(),
    }, sources)
    G = dg.create_depgraph(data, lib_paths={"base": "b", "demo_proj": "p", "x": "y"})
    assert G.nodes["straight"]["full_name"] == "base.wg.straight"
    assert G.nodes["straight"]["other_sources"] == [str(sources["demo_proj.cells"]), str(sources["base.more"])]
    assert list(G.edges) == [("straight", "taper")]
    G = dg.create_depgraph(data, lib_paths={"demo_proj": "p", "base": "b"})
    assert G.nodes["straight"]["full_name"] == "demo_proj.cells.straight"
    assert list(G.edges) == [("straight", "bend")]


@pytest.mark.parametrize("lib_paths, nodes", [
    ({"base": "b", "orbisk": "o"}, ["straight", "wide", "misc"]),
    ({"base": "b", "orbisk.components": "c", "orbisk": "o"}, ["straight", "wide"]),
    ({"base": "b", "x": "y", "orbisk": "o"}, ["straight"]),
    # A key that begins another library's name takes its functions (no dot boundary).
    ({"lib": "l", "base": "b"}, ["straight", "lx"]),
])
def test_package_matching(sources, lib_paths, nodes):
    data = raw({
        "base.wg.straight": func(),
        "orbisk.components.w.wide": func(),
        "orbisk.samples.demo.sample": func(),
        "orbisk.misc.misc": func(),
        "library.x.lx": func(),
    }, {**sources, "orbisk.samples.demo": sources["orbisk.misc"]})
    G = dg.create_depgraph(data, lib_paths=lib_paths)
    assert list(G) == nodes
    if "lx" in nodes:
        assert G.nodes["lx"]["package"] == "lib"


def test_left_out_functions(sources, host_project, debug_log):
    from vantrel import settings

    settings.configure(project_dir=host_project.project_dir, overrides={"ignore": ["cells.py"]})
    data = raw({
        "demo_proj.cells.ignored": func(calls=["base.wg.straight"]),
        "base.gone.orphan": func(),
        "base.wg.straight": func(calls=["base.wg.ignored"]),
    }, sources)
    G = dg.create_depgraph(data, lib_paths=dict(LIBS))
    assert list(G) == ["straight"] and list(G.edges) == []
    assert "Module base.gone not found in graph data for function base.gone.orphan." in messages(debug_log)


def test_settings_are_asked_anew_for_each_function(sources, monkeypatch):
    """Three functions of one file and one left out before the settings are read: each of the
    three asks for the ignored paths, then has its children judged, then asks for the cell
    directory, unless it was ignored."""
    ignored_file = sources["base.more"].resolve()
    events = []
    real_valid, real_pics_dir = dg._is_valid_node, settings.get_pics_dir

    def ignored_paths():
        events.append("ignored")
        return frozenset({ignored_file})

    def get_pics_dir():
        events.append("pics")
        return real_pics_dir()

    def valid(record):
        events.append("valid")
        return real_valid(record)

    monkeypatch.setattr(settings, "ignored_paths", ignored_paths)
    monkeypatch.setattr(settings, "get_pics_dir", get_pics_dir)
    data = raw({
        "base.wg.a": func(calls=["base.wg.b"]),
        "base.wg.b": func(),
        "base.more.skipped": func(),
        "base.gone.orphan": func(),
        "base.wg.c": func(calls=["base.wg.a", "base.wg.b"]),
    }, sources)
    monkeypatch.setattr(dg, "_is_valid_node", valid)
    G = dg.create_depgraph(data, lib_paths=dict(LIBS))
    assert list(G) == ["a", "b", "c"]
    assert events == ["valid", "ignored", "valid", "pics",
                      "valid", "ignored", "pics",
                      "valid", "ignored",
                      "valid",
                      "valid", "ignored", "valid", "valid", "pics"]


def test_a_replaced_path_class_resolves_every_source(sources, monkeypatch):
    made = []

    class Counted(type(Path())):
        def __init__(self, *args):
            made.append(args)
            super().__init__(*args)

    monkeypatch.setattr(dg, "Path", Counted)
    text = str(sources["base.wg"])
    data = raw({"base.wg.a": func(), "base.wg.b": func(), "base.wg.c": func()}, sources)
    G = dg.create_depgraph(data, lib_paths=dict(LIBS))
    assert list(G) == ["a", "b", "c"]
    assert [args for args in made if args == (text,)] == [(text,)] * 3


FRESH_LOAD_SNIPPET = """
import pathlib
import sys

from vantrel import settings

settings.configure(project_dir=pathlib.Path({project!r}))
made = []


class Counted(type(pathlib.Path())):
    def __init__(self, *args):
        made.append(args)
        super().__init__(*args)


import vantrel.core.depgraph as first
first.create_depgraph({data!r}, lib_paths={{"base": "b"}})
# A fresh load while pathlib holds another class: that class is the one this module binds and
# holds, whatever an earlier load of the module met.
del sys.modules["vantrel.core.depgraph"]
own, pathlib.Path = pathlib.Path, Counted
try:
    import vantrel.core.depgraph as dg
finally:
    pathlib.Path = own
made.clear()
G = dg.create_depgraph({data!r}, lib_paths={{"base": "b"}})
print(repr((dg.Path is Counted, list(G), made.count(({text!r},)))))
"""


def test_the_path_memo_guard_compares_with_the_class_held_at_load(sources, host_project):
    text = str(sources["base.wg"])
    data = raw({"base.wg.a": func(), "base.wg.b": func(), "base.wg.c": func()}, {"base.wg": text})
    done = run_snippet(FRESH_LOAD_SNIPPET.format(project=str(host_project.project_dir), data=data, text=text))
    assert done.returncode == 0, done.stderr
    assert eval(done.stdout) == (True, ["a", "b", "c"], 1)


@pytest.mark.parametrize("items, error, message", [
    ([("a", "/a", "extra")], ValueError, "too many values to unpack (expected 2)"),
    ([("a",)], ValueError, "not enough values to unpack (expected 2, got 1)"),
    ([5], TypeError, "cannot unpack non-iterable int object"),
])
def test_library_map_items_unpack_as_python_does(analyser, monkeypatch, items, error, message):
    class Libraries:
        def __len__(self):
            return len(items)

        def items(self):
            return iter(items)

    monkeypatch.setattr(dg, "default_lib_paths", Libraries)
    with pytest.raises(error) as raised:
        dg.get_graph_data()
    assert str(raised.value) == message
    assert analyser.calls == []


def test_inputs_and_their_errors(sources, analyser, monkeypatch):
    monkeypatch.setattr(dg, "default_lib_paths", lambda: {})
    with pytest.raises(ValueError, match="^No library paths given to create depgraph from.$"):
        dg.create_depgraph({"functions": {}}, lib_paths={})
    analyser.result = {}
    with pytest.raises(ValueError) as error:
        dg.create_depgraph(lib_paths={"a": "/a", "b": "/b"})
    assert str(error.value) == "Could not parse any static call graph data from given lib paths:\n['a', 'b']."
    assert gc.isenabled()  # held during the build only
    dg.invalidate_graph_cache()
    analyser.result = raw({"base.wg.straight": func()}, sources)
    assert list(dg.create_depgraph({}, lib_paths=dict(LIBS))) == ["straight"]
    assert list(dg.create_depgraph(lib_paths={"base": "other"})) == ["straight"]
    assert analyser.calls[1:] == [LIBS]


@pytest.mark.parametrize("mutate, error", [
    (lambda d: d.pop("modules"), KeyError),
    (lambda d: d["modules"]["base.wg"].pop("path"), KeyError),
    (lambda d: d["functions"]["base.wg.straight"].pop("tags"), KeyError),
    (lambda d: d["functions"]["base.wg.straight"]["resolved_parameter_defaults"].update(x="y"), KeyError),
    (lambda d: d["functions"]["base.wg.straight"].update(resolved_calls=None), TypeError),
    (lambda d: d["functions"].update({"base.wg.other": ["orbisk.cell"]}), TypeError),
])
def test_malformed_raw_data(sources, mutate, error):
    data = raw({"base.wg.straight": func()}, sources)
    mutate(data)
    with pytest.raises(error):
        dg.create_depgraph(data, lib_paths=dict(LIBS))


# ---- factory records ----------------------------------------------------------------------------

@pytest.fixture
def chain_graph(sources):
    """top -> mid -> leaf and a lone factory; `mid` won over a definition in base/more.py."""
    data = raw({
        "demo_proj.cells.top": func(calls=["demo_proj.cells.mid", "base.wg.leaf"]),
        "demo_proj.cells.mid": func(calls=["base.wg.leaf"]),
        "base.more.mid": func(),
        "base.wg.leaf": func(),
        "base.wg.lone": func(),
    }, sources)
    return dg.create_depgraph(data, lib_paths=dict(LIBS))


def test_records_children_first(chain_graph, sources):
    records = dg.get_static_records(chain_graph)
    names = list(records)
    assert sorted(names) == ["leaf", "lone", "mid", "top"]
    assert names.index("leaf") < names.index("mid") < names.index("top")
    assert names == list(nx.topological_sort(nx.reverse_view(chain_graph)))
    assert records["mid"].source == str(sources["demo_proj.cells"])
    assert records["mid"].ignored_sources_list() == [str(sources["base.more"])]
    assert records["leaf"].pdk_type == "base_pdk" and records["leaf"].status == "UNKNOWN"


class _OwnDiGraph(nx.DiGraph):
    pass


@pytest.mark.parametrize("graph_class", [nx.DiGraph, _OwnDiGraph])
def test_records_order_matches_networkx(graph_class):
    # Several generations, a node met from two parents, and edge ends equal to a node but not it.
    G = graph_class()
    for name in ["e", "a", "d", "b", "c", "f"]:
        G.add_node(name, source="", pdk_type="pdk", other_sources=[])
    for parent, child in [("a", "b"), ("a", "c"), ("b", "d"), ("c", "d"), ("e", "".join(["c"])), ("f", "a")]:
        G.add_edge(parent, child)
    assert list(dg.get_static_records(G)) == list(nx.topological_sort(nx.reverse_view(G)))

    G.add_edge("d", "f")
    with pytest.raises(nx.NetworkXUnfeasible, match="Graph contains a cycle or graph changed during iteration"):
        dg.get_static_records(G)


def test_records_of_given_files(chain_graph, sources, host_project, monkeypatch, tmp_path):
    def kept(paths):
        return list(dg.get_static_records(chain_graph, paths=paths))

    assert kept([sources["base.more"]]) == ["mid"]
    monkeypatch.chdir(host_project.project_dir)
    assert kept(["base/wg.py"]) == ["leaf", "lone"]
    link = tmp_path / "link.py"
    link.symlink_to(sources["demo_proj.cells"])
    assert kept([str(link)]) == ["mid", "top"]
    assert kept([host_project.pics_dir]) == []
    assert kept(iter([])) == [] and len(kept([])) == 4
    with pytest.raises(TypeError):
        kept([None])


def test_cycle_fails(sources):
    data = raw({"base.wg.a": func(calls=["base.wg.b"]), "base.wg.b": func(calls=["base.wg.a"])}, sources)
    G = dg.create_depgraph(data, lib_paths=dict(LIBS))
    with pytest.raises(nx.NetworkXUnfeasible):
        dg.get_static_records(G)


def test_node_without_source():
    G = nx.DiGraph()
    G.add_node("a", other_sources=[])
    with pytest.raises(KeyError):
        dg.get_static_records(G)


# ---- the real analyser over a project on the generic PDK ----------------------------------------

PROJECT_FILES = {
    "demo_proj/__init__.py": "",
    "demo_proj/helpers.py": """
        from orbisk.components import straight as wg
    """,
    "demo_proj/cells.py": """
        import functools
        import orbisk
        from orbisk._cell import cell
        from . import helpers
        from .helpers import wg

        @orbisk.cell
        def arm(length=5.0):
            return wg(length=length)

        @cell(tags=["demo"])
        def pair(arm_cell=arm, bend_cell=orbisk.components.bend):
            orbisk.get_component("splitter")
            return helpers.wg()

        long_arm = functools.partial(arm, length=50.0)
    """,
    "demo_proj/mzi.pic.yml": """
        instances:
          left: {component: arm}
          right: long_arm
          middle: {component: unknown_cell}
    """,
    "demo_proj/broken.py": "def broken(:\n",
}


@pytest.fixture
def project(host_project, request):
    """The project of these files; in a subdirectory when a test names one."""
    if getattr(request, "param", None):
        moved = HostProject.at(host_project.project_dir / request.param, host_project.name)
        moved.project_dir.mkdir()
        shutil.copy(host_project.pyproject, moved.pyproject)
        settings.configure(project_dir=moved.project_dir)
        host_project = moved
    for relative, text in PROJECT_FILES.items():
        host_project.write(relative, textwrap.dedent(text))
    return host_project


# A directory name that is not UTF-8, as the OS hands it to Python.
@pytest.mark.parametrize("project", [None, os.fsdecode(b"caf\xe9")], indirect=True)
def test_graph_of_a_real_project(project, caplog):
    G = dg.create_depgraph()
    assert set(G) == {"straight", "bend", "splitter", "arm", "pair", "long_arm", "mzi"}
    assert G.nodes["mzi"]["source"] == str(project.pics_dir / "mzi.pic.yml")
    assert G.nodes["mzi"]["module"] == "demo_proj.mzi_picyml"
    assert sorted(G.successors("mzi")) == ["arm", "long_arm"]
    assert G.nodes["long_arm"]["is_partial"] is True
    assert list(G.successors("long_arm")) == ["arm"]
    assert list(G.successors("arm")) == ["straight"]
    assert sorted(G.successors("pair")) == ["arm", "bend", "splitter", "straight"]
    assert G.nodes["pair"]["tags"] == ["demo"]
    assert {n: G.nodes[n]["pdk_type"] for n in ("arm", "straight")} == {"arm": "pdk", "straight": "base_pdk"}
    assert messages(caplog, "WARNING") == ["Could not import module generic. Skipping."]
    errors = dg._get_errors(dg._cached_graph_data, "demo_proj.broken")
    assert len(errors) == 1 and errors[0].startswith("SyntaxError: ")

    records = list(dg.get_static_records(paths=[project.pics_dir / "cells.py"]))
    assert sorted(records) == ["arm", "long_arm", "pair"] and records[0] == "arm"


# ---- plot ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("text, expected", [("abc", 6), ("cba", 6), ("7", 7), ("99", 9), ("a1", 8)])
def test_int_hash(text, expected):
    assert dg._int_hash(text) == expected


def graph_of(*packages):
    G = nx.DiGraph()
    for i, package in enumerate(packages):
        G.add_node(f"n{i}", package=package, short_name=f"s{i}")
    return G


@pytest.mark.parametrize("packages, expected", [
    (["abc", "cba", "abc"], {"abc": "C6", "cba": "C7"}),
    (["abc"], {"abc": "C6"}),
    (["99", "9999"], {"99": "C9", "9999": "C10"}),
    ([f"p{i}" for i in range(10)],
     {f"p{i}": f"C{dg._int_hash(f'p{i}') % 10}" for i in range(10)}),
])
def test_color_map(packages, expected):
    colors = dg._color_map(graph_of(*packages))
    assert colors == expected and list(colors) == list(expected)


def test_color_map_bad_nodes():
    G = graph_of("abc")
    G.add_node("bare")
    with pytest.raises(KeyError):
        dg._color_map(G)
    with pytest.raises(TypeError):
        dg._color_map(graph_of("abc", 3))


@pytest.fixture
def figure(monkeypatch):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    shown = []
    monkeypatch.setattr(plt, "show", lambda: shown.append(True))
    plt.figure()
    yield plt, shown
    plt.close("all")


@pytest.mark.parametrize("prog", ["dot", "neato"])
def test_plot_draws_into_the_current_figure(figure, prog):
    plt, shown = figure
    G = graph_of("abc", "cba", "abc")
    G.add_edges_from([("n0", "n1"), ("n1", "n2")])
    G.add_node("unlabelled", package="abc")
    assert dg.plot_depgraph(G, prog=prog, show=False) is None
    ax = plt.gca()
    assert sorted(t.get_text() for t in ax.texts) == ["s0", "s1", "s2"]
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["abc", "cba"]
    assert shown == []
    dg.plot_depgraph(G, prog=prog)
    assert shown == [True]


def test_plot_legend_over_colours_that_change_while_drawn(figure, monkeypatch):
    plt, _ = figure
    colors = {"abc": "C1", "cba": "C2"}
    monkeypatch.setattr(dg, "_color_map", lambda G: colors)
    monkeypatch.setattr(plt, "scatter", lambda *args, **kwargs: colors.clear())
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        dg.plot_depgraph(graph_of("abc", "cba"), prog="dot", show=False)


def test_plot_failures_draw_nothing(figure):
    plt, _ = figure
    with pytest.raises(Exception):
        dg.plot_depgraph(graph_of("abc"), prog="no_such_layout_program")
    G = graph_of("abc")
    G.add_node("bare")
    with pytest.raises(KeyError):
        dg.plot_depgraph(G)
    assert len(plt.gca().texts) == 0 and len(plt.gca().collections) == 0
