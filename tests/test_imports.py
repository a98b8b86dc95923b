"""User module import: scanning a project, importing by path, schematics, cell names and partials."""

import inspect
import logging
import os
import re
import shutil
import sys
import types
from pathlib import Path

import pytest
import yaml

import vantrel.core.imports as imports
from host_testing.fixtures import run_snippet
from vantrel import settings

FIXTURE = Path(__file__).parent / "imports_fixture"


@pytest.fixture(autouse=True)
def forget_modules(tmp_path):
    """Drops the modules a test loaded from its temporary tree, so names can be reused."""
    before = set(sys.modules)
    yield
    root = str(tmp_path.resolve())
    for name in [n for n in sys.modules if n not in before]:
        if str(getattr(sys.modules[name], "__file__", None) or "").startswith(root):
            del sys.modules[name]


@pytest.fixture
def project(tmp_path):
    """A copy of the fixture project ("cellproj", a cell package with subpackages), configured."""
    root = (tmp_path / "proj").resolve()
    shutil.copytree(FIXTURE, root)
    settings.configure(project_dir=root)
    try:
        yield types.SimpleNamespace(root=root, pics=root / "cellproj")
    finally:
        settings.reset()


@pytest.fixture
def generic_pdk():
    """The generic PDK active for schematic runs; the previous active PDK comes back afterwards."""
    import orbisk.pdk
    from orbisk.generic_tech import get_generic_pdk

    previous = orbisk.pdk._active
    get_generic_pdk().activate()
    yield
    orbisk.pdk._active = previous


@pytest.fixture
def debug_log(caplog):
    caplog.set_level(logging.DEBUG, logger="vantrel")
    return lambda: [r.getMessage() for r in caplog.records if r.name == "vantrel"]


def write(path, text=""):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


def fake_module(name, file):
    module = types.ModuleType(name)
    module.__file__ = str(file)
    return module


# Module frame


def test_module_frame():
    names = [n for n in vars(imports) if not n.startswith("__")]
    assert names == [
        "ast", "importlib", "re", "sys", "Iterable", "cache", "chain", "Path", "ModuleType", "TYPE_CHECKING",
        "lazy_import", "yaml", "obx", "log", "settings",
        "import_modules", "import_path", "resolve_modname", "_RELOADABLE_OBX_SUBPACKAGES",
        "_is_non_reloadable_module", "_import_path_with_name", "get_cells_from_regex", "_find_decorator_lines",
        "_extract_function_name", "import_picyml", "find_partial_definition",
        "_find_partial_definition_in_base_pdk", "_find_partial_definition_in_project", "_find_partial_definition",
        "_is_global_assignment", "_contains_partial_call",
    ]
    assert imports.__doc__ == "Utility functions for importing modules from file paths."
    assert not hasattr(imports, "__all__")
    assert imports._RELOADABLE_OBX_SUBPACKAGES == ("orbisk.components", "orbisk.containers")
    assert imports.TYPE_CHECKING is False
    memo = imports._find_partial_definition_in_base_pdk
    assert callable(memo.cache_clear) and memo.__wrapped__.__name__ == "_find_partial_definition_in_base_pdk"


def test_loading_binds_handles_and_imports_none_of_them():
    done = run_snippet(
        "import sys\n"
        "import vantrel.core.imports as m\n"
        "print(sorted(n for n in ('yaml', 'orbisk', 'vantrel.settings', 'vantrel.logger') if n in sys.modules))\n"
        "print(type(m.yaml).__name__, m.yaml.module_name, type(m.obx).__name__, m.obx.module_name)\n"
        "print(type(m.log).__name__, m.log.module_name, m.log.function_name, m.settings.module_name)\n"
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "[]",
        "LazyModule yaml LazyModule orbisk",
        "LazyCallable vantrel.logger get_logger vantrel.settings",
    ]


@pytest.mark.parametrize(
    "func, signature",
    [
        (imports.import_modules, "(*, reload=False, paths=(), from_project=True)"),
        (imports.import_path, "(path, *, reload=False)"),
        (imports.resolve_modname, "(path)"),
        (imports._import_path_with_name, "(module_name, path, *, reload=False)"),
        (imports._is_non_reloadable_module, "(module_name)"),
        (imports.get_cells_from_regex, "(path)"),
        (imports.import_picyml, "(path, module_name=None, *, reload=False)"),
        (imports.find_partial_definition, "(partial_name)"),
        (imports._find_partial_definition, "(partial_name, glob)"),
        (imports._is_global_assignment, "(tree, node)"),
        (imports._contains_partial_call, "(node, partial_name)"),
    ],
)
def test_signatures(func, signature):
    assert str(inspect.signature(func)) == signature


def test_docstrings():
    assert imports.get_cells_from_regex.__doc__ == "Find all cells in a python file decorated with @cell using a regex."
    assert imports.import_picyml.__doc__ == "Import a yaml file as a module."
    doc = imports.find_partial_definition.__doc__
    assert doc.splitlines()[0] == "Find a partial function definition."
    assert "partial_name: Name of the partial function to find." in doc
    assert "Path to the file containing the partial definition, or None if not found." in doc
    assert imports.import_modules.__doc__ is None and imports.import_path.__doc__ is None


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: imports.import_modules(True), TypeError,
         "import_modules() takes exactly 0 positional arguments (1 given)"),
        (lambda: imports.import_modules(paths=(), path=()), TypeError,
         "import_modules() got an unexpected keyword argument 'path'"),
        (lambda: imports.import_path("x.py", True), TypeError,
         "import_path() takes exactly 1 positional argument (2 given)"),
        (lambda: imports.import_picyml("x.pic.yml", 5), TypeError,
         "Argument 'module_name' has incorrect type (expected str, got int)"),
        (lambda: imports._import_path_with_name(None, "x.py"), TypeError,
         "Argument 'module_name' has incorrect type (expected str, got NoneType)"),
        (lambda: imports._extract_function_name(b"def f"), TypeError,
         "Argument 'def_line' has incorrect type (expected str, got bytes)"),
        (lambda: imports.find_partial_definition(5), TypeError,
         "Argument 'partial_name' has incorrect type (expected str, got int)"),
    ],
)
def test_argument_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


# Project module scan


def test_scan_imports_the_project_in_package_order(project, debug_log):
    modules, errors = imports.import_modules()
    pics = project.pics
    names = [m.__name__ for m in modules.values()]
    assert set(names) == {
        "cellproj", "cellproj.straights", "cellproj.sub", "cellproj.sub.ring", "cellproj.sub.deep",
        "cellproj.sub.deep.taper", "cellproj.mzi_picyml", "cellproj.unsafe_picyml",
    }
    # Package first, then depth, then name length; equal keys (sub.ring, sub.deep) keep walk order.
    assert names[:5] == ["cellproj", "cellproj.sub", "cellproj.straights", "cellproj.mzi_picyml",
                         "cellproj.unsafe_picyml"]
    assert set(names[5:7]) == {"cellproj.sub.ring", "cellproj.sub.deep"}
    assert names[7] == "cellproj.sub.deep.taper"
    for path, module in modules.items():
        assert path == Path(module.__file__).resolve() and sys.modules[module.__name__] is module
    assert modules[pics / "__init__.py"] is sys.modules["cellproj"]
    assert modules[pics / "mzi.pic.yml"] is sys.modules["cellproj.mzi_picyml"]

    assert list(errors) == [pics / "broken.py"]
    name, error = errors[pics / "broken.py"]
    assert name == "cellproj.broken"
    assert type(error) is RuntimeError and error.args == ("broken on purpose",)
    assert error.__traceback__ is not None
    assert "cellproj.broken" not in sys.modules and "cellproj.sub.skipped" not in sys.modules

    lines = debug_log()
    assert f"Skipping ignored path: {pics / 'sub' / 'skipped.py'}" in lines
    assert f"Imported module 'cellproj.sub.ring' from {pics / 'sub' / 'ring.py'}" in lines
    assert f"Failed to import module from {pics / 'broken.py'}" in lines
    assert len(lines) == 10  # eight imported, one failed, one skipped


def test_scan_order_of_tries_and_error_objects(project, monkeypatch):
    """Every Python file is tried before every schematic; errors hold the very exception raised."""
    tried = []
    raised = {}

    def fake_import_path(path, *, reload):
        tried.append(path)
        raised[path] = LookupError(path.name)
        raise raised[path]

    monkeypatch.setattr(imports, "import_path", fake_import_path)
    modules, errors = imports.import_modules(reload=1)
    suffixes = [p.name.endswith(".pic.yml") for p in tried]
    assert suffixes == sorted(suffixes) and suffixes.count(True) == 2
    assert modules == {} and list(errors) == tried
    for path, (name, error) in errors.items():
        assert error is raised[path] and name == imports.resolve_modname(path)


@pytest.mark.parametrize(
    "imported, expected",
    [
        (["myproj.cells.b", "other", "myproj.a", "myproj"], ["myproj", "myproj.a", "myproj.cells.b", "other"]),
        (["myproj.zz", "myproj.abc"], ["myproj.zz", "myproj.abc"]),
        (["myproj.ab", "myproj.aa", "zeta.x", "alpha.yy"], ["myproj.ab", "myproj.aa", "alpha.yy", "zeta.x"]),
    ],
)
def test_sort_key(tmp_path, monkeypatch, imported, expected):
    pics = tmp_path / "myproj"
    pics.mkdir()
    settings.configure(project_dir=tmp_path, pics_dir=pics)
    try:
        fakes = {name: fake_module(name, tmp_path / f"{i}.py") for i, name in enumerate(imported)}
        monkeypatch.setattr(imports, "import_path", lambda path, *, reload: fakes[Path(path).name])
        modules, errors = imports.import_modules(paths=list(fakes), from_project=False)
    finally:
        settings.reset()
    assert [m.__name__ for m in modules.values()] == expected and errors == {}


def test_scan_keeps_one_entry_per_file(project):
    ring = project.pics / "sub" / "ring.py"
    modules, errors = imports.import_modules(paths=[ring, str(ring)])
    assert list(modules) == [ring] and errors == {}


def test_scan_skips_files_outside_the_cell_package(project, tmp_path, debug_log):
    outside = write(tmp_path / "elsewhere" / "loose_cell.py", "X = 1\n")
    link = project.pics / "linked.py"
    link.symlink_to(outside)
    assert imports.import_modules(paths=[outside, link]) == ({}, {})
    assert debug_log() == []
    modules, _ = imports.import_modules(paths=[link], from_project=False)
    assert list(modules) == [outside] and modules[outside].__name__ == "loose_cell"


def test_ignore_list(project, debug_log):
    skipped = project.pics / "sub" / "skipped.py"
    assert imports.import_modules(paths=[skipped]) == ({}, {})
    assert debug_log() == [f"Skipping ignored path: {skipped}"]

    settings.configure(project_dir=project.root, overrides={"ignore": ["skipped.py"]})
    _, errors = imports.import_modules(paths=[skipped])
    assert errors[skipped][0] == "cellproj.sub.skipped"

    # Without from_project the configuration is not read at all.
    settings.configure(project_dir=project.root, get_settings_error=RuntimeError("no settings"))
    _, errors = imports.import_modules(paths=[skipped], from_project=False)
    assert list(errors) == [skipped]
    with pytest.raises(RuntimeError, match="no settings"):
        imports.import_modules(paths=[skipped])


def test_empty_paths(project):
    def nothing():
        yield from ()

    assert imports.import_modules(paths=nothing()) == ({}, {})
    modules, errors = imports.import_modules(paths=[])
    assert len(modules) == 8 and list(errors) == [project.pics / "broken.py"]


def test_missing_cell_package(project):
    shutil.rmtree(project.pics)
    ring = write(project.root / "elsewhere.py", "X = 1\n")
    with pytest.raises(NotADirectoryError) as info:
        imports.import_modules(paths=[ring], from_project=False)
    assert str(info.value) == f"Given path should be a directory. Got: '{project.pics}'."
    assert "elsewhere" not in sys.modules


def test_failed_import_leaves_the_older_module(project):
    older = fake_module("cellproj.broken", project.root / "old_broken.py")
    sys.modules["cellproj.broken"] = older
    try:
        _, errors = imports.import_modules(paths=[project.pics / "broken.py"])
        assert sys.modules["cellproj.broken"] is older
        assert errors[project.pics / "broken.py"][0] == "cellproj.broken"
    finally:
        del sys.modules["cellproj.broken"]


def test_scan_reload(project):
    first, _ = imports.import_modules()
    again, _ = imports.import_modules()
    assert all(again[p] is m for p, m in first.items())
    reloaded, _ = imports.import_modules(reload=True)
    ring = project.pics / "sub" / "ring.py"
    assert reloaded[ring] is not first[ring] and sys.modules["cellproj.sub.ring"] is reloaded[ring]


# Import by path


@pytest.fixture
def tree(tmp_path):
    """/w/proj/cells (a package) with a subpackage; /w/proj and /w are not packages."""
    proj = (tmp_path / "w" / "proj").resolve()
    write(proj / "cells" / "__init__.py", "VALUE = 'cells'\n")
    write(proj / "cells" / "sub" / "__init__.py")
    return proj


@pytest.mark.parametrize(
    "relative, name",
    [
        ("cells/sub/ring.py", "cells.sub.ring"),
        ("cells/mzi.pic.yml", "cells.mzi_picyml"),
        ("cells/ring.wide.pic.yml", "cells.ring.wide_picyml"),
        ("cells/a.b.py", "cells.a.b"),
        ("cells/__init__.py", "cells"),
        ("cells/__main__.py", "cells"),
        ("cells/sub", "cells.sub"),
        ("cells/sub/plain/x.py", "x"),
        ("run.py", "run"),
        ("../__main__.py", ""),
    ],
)
def test_resolve_modname(tree, relative, name):
    before = dict(sys.modules)
    assert imports.resolve_modname(tree / relative) == name
    assert imports.resolve_modname(str(tree / relative)) == name
    assert sys.modules == before


def test_resolve_modname_relative_and_linked(tree, tmp_path, monkeypatch):
    monkeypatch.chdir(tree)
    assert imports.resolve_modname("cells/sub/../ring.py") == "cells.ring"
    link = tmp_path / "alias.py"
    link.symlink_to(tree / "cells" / "sub" / "ring.py")
    assert imports.resolve_modname(link) == "cells.sub.ring"


@pytest.fixture
def pkg(tmp_path):
    """A package "imppkg" with a subpackage, a leaf module, a failing module and a text file."""
    root = (tmp_path / "src" / "imppkg").resolve()
    write(root / "__init__.py", "LOADS = 1\n")
    write(root / "sub" / "__init__.py")
    write(root / "sub" / "leaf.py", "__package__ = 'overwritten'\nVALUE = 42\n")
    write(root / "bad.py", "raise ValueError('bad module')\n")
    write(root / "__main__.py", "MAIN = True\n")
    write(root / "notes.txt", "not code\n")
    return root


def test_import_path_loads_the_package_chain(pkg):
    leaf = imports.import_path(pkg / "sub" / "leaf.py")
    assert leaf.__name__ == "imppkg.sub.leaf" and leaf.VALUE == 42
    assert sys.modules["imppkg.sub.leaf"] is leaf
    assert sys.modules["imppkg"].__file__ == str(pkg / "__init__.py")
    assert sys.modules["imppkg.sub"].__package__ == "imppkg.sub"
    assert leaf.__file__ == str(pkg / "sub" / "leaf.py")
    assert leaf.__package__ == "imppkg.sub"
    assert leaf.__spec__.name == "imppkg.sub.leaf" and leaf.__loader__ is leaf.__spec__.loader
    assert not hasattr(sys.modules["imppkg.sub"], "leaf")

    package = sys.modules["imppkg"]
    assert imports.import_path(pkg / "sub" / "leaf.py") is leaf
    reloaded = imports.import_path(pkg / "sub" / "leaf.py", reload=True)
    assert reloaded is not leaf and sys.modules["imppkg.sub.leaf"] is reloaded
    assert sys.modules["imppkg"] is package


def test_import_path_package_directory_and_init(pkg):
    package = imports.import_path(pkg)
    assert package.__name__ == "imppkg" and package.__package__ == "imppkg"
    assert imports.import_path(pkg / "__init__.py") is package
    again = imports.import_path(pkg / "__init__.py", reload=True)
    assert again is not package and sys.modules["imppkg"] is again


def test_import_path_main_replaces_the_package(pkg):
    imports.import_path(pkg)
    main = imports.import_path(pkg / "__main__.py")
    assert main.__name__ == "imppkg" and main.MAIN and sys.modules["imppkg"] is main


def test_import_path_failure_keeps_outer_packages_and_older_entry(pkg):
    older = fake_module("imppkg.bad", pkg / "elsewhere.py")
    sys.modules["imppkg.bad"] = older
    try:
        with pytest.raises(ValueError, match="bad module"):
            imports.import_path(pkg / "bad.py")
        assert sys.modules["imppkg.bad"] is older and "imppkg" in sys.modules
    finally:
        del sys.modules["imppkg.bad"]
    with pytest.raises(FileNotFoundError):
        imports.import_path(pkg / "missing.py")
    assert "imppkg.missing" not in sys.modules


def test_import_path_replaces_a_same_named_package_from_elsewhere(pkg, tmp_path):
    imports.import_path(pkg / "sub" / "leaf.py")
    other = (tmp_path / "other" / "imppkg").resolve()
    write(other / "__init__.py", "LOADS = 2\n")
    write(other / "sub" / "__init__.py")
    write(other / "sub" / "leaf.py", "VALUE = 7\n")
    assert imports.import_path(other / "sub" / "leaf.py").VALUE == 7
    assert sys.modules["imppkg"].LOADS == 2


def test_import_path_relative_and_linked(pkg, tmp_path, monkeypatch):
    monkeypatch.chdir(pkg.parent)
    assert imports.import_path("imppkg/sub/leaf.py").__name__ == "imppkg.sub.leaf"
    link = tmp_path / "alias.py"
    link.symlink_to(pkg / "sub" / "leaf.py")
    linked = imports.import_path(link, reload=True)
    assert linked.__name__ == "imppkg.sub.leaf" and linked.__file__ == str(pkg / "sub" / "leaf.py")


def test_file_names_that_are_not_utf8_import_like_any_other(tmp_path, debug_log):
    # The OS hands such names to Python as lone surrogates ("surrogateescape").
    cafe = os.fsdecode(b"caf\xe9")
    root = (tmp_path / cafe).resolve()
    root.mkdir()
    settings.configure(project_dir=root)
    try:
        pics = settings.get_pics_dir()
        write(pics / "__init__.py")
        leaf = write(pics / f"{cafe}.py", "VALUE = 1\n")
        assert imports.resolve_modname(leaf) == f"{cafe}.{cafe}"
        module = imports.import_path(leaf)
        assert (module.__name__, module.__file__, module.VALUE) == (f"{cafe}.{cafe}", str(leaf), 1)
        assert sys.modules[cafe].__file__ == str(pics / "__init__.py")

        modules, errors = imports.import_modules(reload=True)
        assert [m.__name__ for m in modules.values()] == [cafe, f"{cafe}.{cafe}"]
        assert list(modules) == [pics / "__init__.py", leaf] and errors == {}
        assert f"Imported module '{cafe}.{cafe}' from {leaf}" in debug_log()
    finally:
        settings.reset()


def test_import_path_errors(pkg, monkeypatch):
    notes = pkg / "notes.txt"
    with pytest.raises(ImportError) as info:
        imports.import_path(notes)
    assert str(info.value) == f"Could not find a module specification for 'imppkg.notes' at {notes!r}"
    assert type(info.value) is ImportError

    fake_util = types.SimpleNamespace(
        spec_from_file_location=lambda name, path: __import__("importlib").machinery.ModuleSpec(name, None))
    monkeypatch.setattr(imports, "importlib", types.SimpleNamespace(util=fake_util))
    leaf = pkg / "sub" / "leaf.py"
    with pytest.raises(ModuleNotFoundError) as info:
        imports._import_path_with_name("imppkg.sub.leaf", leaf)
    assert str(info.value) == f"Could not find a loader specification for 'imppkg.sub.leaf' at {leaf!r}"
    monkeypatch.undo()

    monkeypatch.setattr(imports, "_import_path_with_name", lambda name, path, *, reload: None)
    with pytest.raises(ImportError) as info:
        imports.import_path(leaf)
    assert str(info.value) == f"Could not import path {leaf!r}"


def test_existing_entry_without_file(pkg):
    sys.modules["imppkg"] = types.ModuleType("imppkg")
    try:
        with pytest.raises(AttributeError):
            imports.import_path(pkg)
        sys.modules["imppkg"].__file__ = None  # compared as another file: loaded afresh
        assert imports.import_path(pkg).LOADS == 1
    finally:
        sys.modules.pop("imppkg", None)


@pytest.mark.parametrize(
    "name, guarded",
    [
        ("orbisk.components", False), ("orbisk.components.bends", False), ("orbisk.containers", False),
        ("cells.sub.ring", False), ("mylib.orbisk", False), ("Orbisk", False),
        ("orbisk.componentsx", True), ("orbisk", True), ("orbisk.technology", True), ("orbiskextra", True),
        ("vantrel.core.pdk", True), ("vantrel_tools", True),
    ],
)
def test_reload_guard(name, guarded):
    assert imports._is_non_reloadable_module(name) is guarded


def test_reload_of_guarded_modules_returns_them_unchanged():
    import orbisk.technology
    import vantrel.logger

    for module in (orbisk.technology, vantrel.logger):
        assert imports.import_path(module.__file__, reload=True) is module
        assert sys.modules[module.__name__] is module


# Cell names by pattern

CELL_SOURCE = '''\
"""Cells.
@cell named in a docstring
"""
import orbisk as obx


@obx.cell
def mzi(length=10):
    pass


@obx.cell(
    tags=["x"])
def multiline():
    pass


@obx.cell
@other
def stacked():
    pass


@other
@obx.cell
def under_other():
    pass


class Holder:
    @cell
    def method(self):
        pass


@cell
async def coroutine():
    pass


@cellular  # no matter
def celly():
    pass


# @obx.cell
def commented():
    pass

if True:
    @obx.cell
    def twice(): pass
else:
    @obx.cell
    def twice(): pass

@decorate  # a cell, says the comment
def commented_decorator():
    pass


@obx.cell
def mzi():
    pass
'''


def test_get_cells_from_regex(tmp_path, debug_log):
    path = write(tmp_path / "cells.py", CELL_SOURCE)
    names = imports.get_cells_from_regex(path)
    assert names == ["", "mzi", "", "", "under_other", "", "", "celly", "", "", "commented_decorator", "mzi"]
    assert debug_log() == [f"cells.py: found cells with regex: {names}"]
    assert imports._find_decorator_lines(path)[:2] == [2, 7]


def test_get_cells_from_regex_edges(tmp_path, debug_log):
    plain = write(tmp_path / "plain.py", "def f():\n    pass\n")
    assert imports.get_cells_from_regex(plain) == []
    assert debug_log() == ["plain.py: found cells with regex: []"]

    crlf = write(tmp_path / "crlf.py", "")
    crlf.write_bytes(b"@cell\r\ndef a():\r\n    pass\r@cell\rdef b(): pass\r\n")
    assert imports.get_cells_from_regex(crlf) == ["a", "b"]

    last = write(tmp_path / "last.py", "x = 1\n@cell\n")
    with pytest.raises(IndexError):
        imports.get_cells_from_regex(last)

    for name in ("x.PY", "cells.pic.yml"):
        with pytest.raises(ValueError) as info:
            imports.get_cells_from_regex(tmp_path / name)  # never read: the files do not exist
        assert str(info.value) == f"Expected a Python file, got {tmp_path / name!r}"
    with pytest.raises(AttributeError):
        imports.get_cells_from_regex(str(plain))
    with pytest.raises(FileNotFoundError):
        imports.get_cells_from_regex(tmp_path / "missing.py")


class FakeSource:
    """A path-like stand-in whose `read_text()` gives whatever a test needs."""

    suffix, name = ".py", "fake.py"

    def __init__(self, text):
        self.text = text

    def read_text(self):
        return self.text


class Lines:
    def __init__(self, *lines):
        self.lines = list(lines)

    def splitlines(self):
        return self.lines


@pytest.mark.parametrize(
    "text, message",
    [
        (b"@cell\ndef f():\n", "cannot use a string pattern on a bytes-like object"),
        (Lines("@cell", "def f():", 7), "expected string or bytes-like object, got 'int'"),
    ],
)
def test_cell_lines_that_are_not_text_fail_as_re_does(text, message):
    for function in (imports._find_decorator_lines, imports.get_cells_from_regex):
        with pytest.raises(TypeError) as info:
            function(FakeSource(text))
        assert str(info.value) == message



TRICKY_LINES = [
    "def f(x):", "def\tname_1(x)", "def  _a1", "define(x)", " def f()", "def", "def ", "def (x)", "def\u3000名前(x)",
    "def \u0661\u0662x", "def \u00b2up", "def\xa0nbsp", "def\u2007fig", "def f\u200bx", "async def f():",
    "@cell", "  @obx.cell", "\u3000@cell", "\x1f@cell", "\xa0@cell", "@ cellar", "@cel l", "#@cell", "x = 1 @cell",
    "@décell", "\u200b@cell",
]


@pytest.mark.parametrize("line", TRICKY_LINES)
def test_patterns_agree_with_re(line, tmp_path):
    match = re.match(r"^def\s+(\w+)", line)
    assert imports._extract_function_name(line) == (match.group(1) if match else "")
    path = write(tmp_path / "one.py", line)
    expected = [i + 1 for i, text in enumerate(line.splitlines()) if re.match(r"^\s*@.*cell.*", text)]
    assert imports._find_decorator_lines(path) == expected


def test_extract_function_name_across_a_line_break():
    assert imports._extract_function_name("def\nname") == "name"


# Schematic import


def test_schematic_module_and_factory(project, generic_pdk):
    import orbisk

    mzi = project.pics / "mzi.pic.yml"
    text = mzi.read_text()
    module = imports.import_picyml(mzi)
    assert module.__name__ == "mzi_picyml" and sys.modules["mzi_picyml"] is module
    assert module.__doc__ == text and module.__file__ == str(mzi)
    assert module.__spec__ is None and module.__loader__ is None and module.__package__ is None

    factory = module.mzi
    raw = factory.__wrapped__
    assert orbisk.default_layout.factories["mzi"].func is factory
    for obj in (factory, raw):
        assert (obj.__name__, obj.__qualname__, obj.__module__, obj.__doc__) == ("mzi", "mzi", "mzi_picyml", text)
    assert raw.__annotations__ == {"return": "obx.Component"}
    assert str(inspect.signature(factory)) == "() -> 'obx.Component'"
    assert str(inspect.signature(raw)) == "() -> 'obx.Component'"

    component = factory()
    assert isinstance(component, orbisk.Component) and component.name == "mzi"
    assert sorted(inst.name for inst in component.insts) == ["arm", "turn"]
    assert sorted(port.name for port in component.ports) == ["o1", "o2"]


def test_schematic_through_import_path(project, generic_pdk):
    module = imports.import_path(project.pics / "mzi.pic.yml")
    assert module.__name__ == "cellproj.mzi_picyml" and module.mzi.__module__ == "cellproj.mzi_picyml"
    assert sys.modules["cellproj"].__file__ == str(project.pics / "__init__.py")
    assert imports.import_picyml(project.pics / "mzi.pic.yml", "") is not module  # "" means the default name
    assert "mzi_picyml" in sys.modules


def test_unsafe_tag_becomes_a_syntax_error(project, generic_pdk):
    module = imports.import_picyml(project.pics / "unsafe.pic.yml")  # imports: YAML is read when run
    with pytest.raises(SyntaxError) as info:
        module.unsafe()
    error = info.value
    assert str(error) == "Syntax error in YAML netlist." and error.args == ("Syntax error in YAML netlist.",)
    assert isinstance(error.__cause__, yaml.constructor.ConstructorError)
    assert error.__context__ is error.__cause__ and error.__suppress_context__


def test_other_reader_errors_propagate(tmp_path, generic_pdk):
    malformed = write(tmp_path / "torn.pic.yml", "instances: [unclosed\n")
    listed = write(tmp_path / "listed.pic.yml", "- a\n- b\n")
    with pytest.raises(yaml.YAMLError) as info:
        imports.import_picyml(malformed).torn()
    assert not isinstance(info.value, yaml.constructor.ConstructorError)
    with pytest.raises(ValueError):
        imports.import_picyml(listed).listed()


def test_schematic_reuse_and_reload(project, tmp_path):
    mzi = write(tmp_path / "mzi.pic.yml", (project.pics / "mzi.pic.yml").read_text())
    first = imports.import_picyml(mzi, "imptest_mzi")
    factory = first.mzi
    mzi.unlink()
    assert imports.import_picyml(mzi, "imptest_mzi") is first
    with pytest.raises(FileNotFoundError):
        imports.import_picyml(mzi, "imptest_mzi", reload=True)
    assert sys.modules["imptest_mzi"] is first

    write(mzi, "instances: {}\n")
    second = imports.import_picyml(mzi, "imptest_mzi", reload=True)
    assert second is not first and sys.modules["imptest_mzi"] is second
    assert second.mzi is not factory and first.mzi is factory and second.__doc__ == "instances: {}\n"


def test_schematic_name_taken_by_an_ordinary_module(tmp_path):
    holder = fake_module("imptest_taken", tmp_path / "taken.py")
    sys.modules["imptest_taken"] = holder
    try:
        assert imports.import_picyml(tmp_path / "absent.pic.yml", "imptest_taken") is holder
    finally:
        del sys.modules["imptest_taken"]


def test_schematic_names(project, tmp_path):
    target = project.pics / "mzi.pic.yml"
    alias = tmp_path / "alias.pic.yml"
    alias.symlink_to(target)
    module = imports.import_picyml(alias, "imptest_alias")
    assert hasattr(module, "mzi") and module.__file__ == str(target)

    wide = write(tmp_path / "ring.wide.pic.yml", "instances: {}\n")
    module = imports.import_picyml(wide)
    assert module.__name__ == "ring.wide_picyml" and getattr(module, "ring.wide").__name__ == "ring.wide"


def test_missing_schematic_enters_nothing(tmp_path):
    before = dict(sys.modules)
    with pytest.raises(FileNotFoundError):
        imports.import_picyml(tmp_path / "nothing.pic.yml")
    assert sys.modules == before


# Partial-definition lookup


@pytest.fixture
def partial_pdk(project, tmp_path, monkeypatch):
    """A loaded PDK package "imptestpdk" named in the settings, and a fresh memo."""
    root = (tmp_path / "pdksrc").resolve()
    write(root / "imptestpdk" / "__init__.py", "PDK = None\n")
    write(root / "imptestpdk" / "cells.py",
          "from functools import partial\n\ndef straight(**k): pass\n\n"
          "shared_straight = partial(straight, width=1)\npdk_straight = partial(straight)\n")
    write(project.pics / "partials.py",
          "import functools as ft\n\ndef straight(**k): pass\n\n"
          "g = lambda: 1 if True else 2\nshared_straight = ft.partial(straight, width=2)\n")
    monkeypatch.syspath_prepend(str(root))
    __import__("imptestpdk")
    settings.configure(project_dir=project.root, overrides={"pdk": {"name": "imptestpdk"}})
    imports._find_partial_definition_in_base_pdk.cache_clear()
    yield types.SimpleNamespace(root=root / "imptestpdk", project=project)
    imports._find_partial_definition_in_base_pdk.cache_clear()
    sys.modules.pop("imptestpdk", None)


def test_partial_lookup_prefers_the_pdk(partial_pdk):
    pics = partial_pdk.project.pics
    assert imports.find_partial_definition("shared_straight") == partial_pdk.root / "cells.py"
    assert imports.find_partial_definition("pdk_straight") == partial_pdk.root / "cells.py"
    assert imports.find_partial_definition("long_straight") == pics / "straights.py"
    for hidden in ("nested_straight", "conditional_straight", "annotated_straight", "straight", "g"):
        assert imports.find_partial_definition(hidden) is None


def test_partial_lookup_memoises_the_pdk_side_only(partial_pdk):
    assert imports.find_partial_definition("late_straight") is None
    write(partial_pdk.root / "late.py", "from functools import partial\nlate_straight = partial(print)\n")
    assert imports.find_partial_definition("late_straight") is None  # the PDK's None is kept
    late = write(partial_pdk.project.pics / "late.py", "import functools\nlate_straight = functools.partial(print)\n")
    assert imports.find_partial_definition("late_straight") == late  # the project is read anew
    assert imports._find_partial_definition_in_base_pdk.cache_info().currsize == 1


def test_partial_lookup_with_a_pdk_not_loaded(partial_pdk):
    sys.modules.pop("imptestpdk")
    assert imports.find_partial_definition("pdk_straight") is None
    __import__("imptestpdk")
    assert imports.find_partial_definition("pdk_straight") is None
    assert imports.find_partial_definition("shared_straight") == partial_pdk.root / "cells.py"


def test_partial_search_skips_unreadable_files(tmp_path):
    good = write(tmp_path / "good.py", "x = partial(f)\n")
    broken = write(tmp_path / "broken.py", "x = partial(f\n")
    undecodable = write(tmp_path / "latin.py")
    undecodable.write_bytes(b"x = partial(f)  # \xff\xfe\n")
    directory = tmp_path / "folder.py"
    directory.mkdir()
    paths = [tmp_path / "missing.py", broken, undecodable, directory, good]
    assert imports._find_partial_definition("x", paths) == good
    assert imports._find_partial_definition("x", paths[:-1]) is None

    class Exploding:
        def read_text(self):
            raise LookupError("not a file error")

    with pytest.raises(LookupError):
        imports._find_partial_definition("x", [Exploding(), good])


def test_partial_search_takes_the_first_top_level_match(tmp_path, monkeypatch):
    source = (
        "def wrap():\n    x = partial(a)\n"
        "if True:\n    x = partial(b)\nelse:\n    x = partial(c)\n"
        "for i in []:\n    x = partial(d)\n"
        "with ctx:\n    x = partial(e)\n"
        "try:\n    x = partial(f)\nexcept E:\n    x = partial(g)\nfinally:\n    x = partial(h)\n"
        "match v:\n    case 1:\n        x = partial(i)\n"
        "class C:\n    x = partial(j)\n"
        "x: object = partial(k)\nx += partial(l)\n"
        "x = partial(first)\nx = partial(second)\n"
    )
    path = write(tmp_path / "many.py", source)
    seen = []
    original = imports._contains_partial_call

    def spy(node, partial_name):
        seen.append(node.value.args[0].id)
        return original(node, partial_name)

    monkeypatch.setattr(imports, "_contains_partial_call", spy)
    assert imports._find_partial_definition("x", [path]) == path
    assert seen == ["first"]


@pytest.mark.parametrize(
    "source, defined",
    [
        ("x = partial(f)", True),
        ("x = functools.partial(f, a=1)", True),
        ("x = ft.partial(f)", True),
        ("x = y = partial(f)", True),
        ("x, z = partial(f), g", True),
        ("[x, z] = [partial(f), 1]", True),
        ("x = partial(partial(f), b=2)", True),
        ("y = partial(f)", False),
        ("x = f(1)", False),
        ("x = partial", False),
        ("x = cell(partial(f))", False),
        ("z, x = partial(f), g", False),
        ("x, z = make()", False),
        ("x, *z = partial(f), 1, 2", False),
        ("obj.x = partial(f)", False),
    ],
)
def test_contains_partial_call(source, defined):
    import ast

    tree = ast.parse(source)
    node = tree.body[0]
    assert imports._contains_partial_call(node, "x") is defined
    assert imports._is_global_assignment(tree, node) is True


def test_is_global_assignment():
    import ast

    tree = ast.parse("if a:\n    x = 1\nelse:\n    y = 2\nz = lambda: (w := 3)\n")
    nested = [n for n in ast.walk(tree) if isinstance(n, ast.Assign) and n not in tree.body]
    assert len(nested) == 2 and not any(imports._is_global_assignment(tree, n) for n in nested)
    assert imports._is_global_assignment(tree, tree.body[1]) is True
    assert imports._is_global_assignment(ast.parse("1", mode="eval"), tree.body[1]) is False
