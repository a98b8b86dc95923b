"""The static analyser: raw call-graph data read from sources it never runs."""

import os
import textwrap

import pytest

from vantrel.vantrel import generate_call_graph

LIB_FILES = {
    "__init__.py": "from .cells import arm as exported_arm\n",
    "cells.py": """
        import functools
        import orbisk
        import orbisk as obx
        from functools import partial
        from orbisk._cell import cell
        from . import util
        from .util import relay

        @orbisk.cell
        def arm(length=5.0, width=-0.5, *, layer=(1, 0), kind="arm"):
            raise RuntimeError("never run")

        @cell
        @obx.cell(tags=["a", "b"])
        def pair(first=arm, second=util.twist(), third="arm", fourth=len, fifth=[1, x]):
            arm()
            c = arm(length=2)
            relay()
            util.twist()
            obx.get_component("arm")
            get_component(component="unknown")
            get_component(name)

        def helper():
            pass

        async def later():
            pass

        class Holder:
            def method(self):
                pass

        long_arm = functools.partial(arm, length=50.0)
        wide_arm: object = partial(long_arm, width=2.0)
        not_partial = dict(a=arm)
        if False:
            hidden_arm = partial(arm, length=1.0)
    """,
    "util.py": """
        from ..lib.deeper import twist as relay
        from .deeper import twist
    """,
    "deeper.py": """
        def twist():
            pass
    """,
    "mzi.pic.yml": """
        instances:
          left: {component: arm}
          right: exported_arm
          third: long_arm
          again: arm
          other: {component: foreign}
    """,
    "bad.pic.yml": "instances: [unclosed\n",
    "broken.py": "def broken(:\n",
    "__pycache__/cached.py": "def cached():\n    pass\n",
    ".hidden/secret.py": "def secret():\n    pass\n",
    "notes.txt": "not analysed\n",
}


def write_tree(root, files):
    for relative, text in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    return root


@pytest.fixture
def data(tmp_path):
    root = write_tree(tmp_path / "lib", LIB_FILES)
    return generate_call_graph({"lib": str(root)}), root


def test_walk_module_names_and_records(data):
    graph, root = data
    assert list(graph["modules"]) == ["lib", "lib.bad_picyml", "lib.broken", "lib.cells", "lib.deeper",
                                      "lib.mzi_picyml", "lib.util"]
    assert graph["modules"]["lib"] == {"path": os.path.join(str(root), "__init__.py"), "errors": []}
    assert graph["modules"]["lib.mzi_picyml"]["path"] == os.path.join(str(root), "mzi.pic.yml")
    assert graph["modules"]["lib.broken"]["errors"][0].startswith("SyntaxError: ")
    assert graph["modules"]["lib.bad_picyml"]["errors"][0].startswith("ParserError: ")
    assert list(graph["functions"]) == [
        "lib.bad_picyml.bad", "lib.cells.arm", "lib.cells.pair", "lib.cells.helper", "lib.cells.long_arm",
        "lib.cells.wide_arm", "lib.deeper.twist", "lib.mzi_picyml.mzi"]


def test_function_records(data):
    functions = data[0]["functions"]
    assert functions["lib.cells.arm"] == {
        "decorators": ["orbisk.cell"], "resolved_decorators": ["orbisk.cell"],
        "parameter_defaults": {"length": 5.0, "width": -0.5, "layer": (1, 0), "kind": "arm"},
        "resolved_parameter_defaults": {"length": 5.0, "width": -0.5, "layer": (1, 0), "kind": "arm"},
        "resolved_calls": ["RuntimeError"], "resolved_component_gets": [], "is_partial": False, "tags": []}
    pair = functions["lib.cells.pair"]
    assert pair["decorators"] == ["cell", "obx.cell(...)"]
    assert pair["resolved_decorators"] == ["orbisk._cell.cell", "orbisk.cell(...)"]
    assert pair["tags"] == ["a", "b"]
    assert pair["parameter_defaults"] == {"first": "arm", "second": "util.twist()", "third": "arm",
                                          "fourth": "len", "fifth": "[1, x]"}
    assert pair["resolved_parameter_defaults"] == {"first": "lib.cells.arm", "second": "lib.deeper.twist",
                                                   "third": "arm", "fourth": "len", "fifth": "[1, x]"}
    # `relay` reaches the function through two re-exports, one of them a relative import two levels up.
    assert pair["resolved_calls"] == ["lib.cells.arm", "lib.deeper.twist", "orbisk.get_component",
                                      "get_component"]
    assert pair["resolved_component_gets"] == ["lib.cells.arm", "unknown"]
    assert functions["lib.cells.helper"]["decorators"] == []


def test_partials_and_schematics(data):
    functions = data[0]["functions"]
    assert functions["lib.cells.long_arm"] == {
        "decorators": ["orbisk.cell"], "resolved_decorators": ["orbisk.cell"], "parameter_defaults": {},
        "resolved_parameter_defaults": {}, "resolved_calls": ["lib.cells.arm"], "resolved_component_gets": [],
        "is_partial": True, "tags": []}
    assert functions["lib.cells.wide_arm"]["resolved_calls"] == ["lib.cells.long_arm"]
    assert functions["lib.cells.wide_arm"]["resolved_decorators"] == ["orbisk.cell"]
    mzi = functions["lib.mzi_picyml.mzi"]
    assert mzi["decorators"] == mzi["resolved_decorators"] == ["yaml"]
    # The short-name index holds cell factories only: `exported_arm` is a re-export, not a factory.
    assert mzi["resolved_component_gets"] == ["lib.cells.arm", "exported_arm", "lib.cells.long_arm", "foreign"]
    assert functions["lib.bad_picyml.bad"]["resolved_component_gets"] == []


def test_module_reached_through_two_libraries(tmp_path):
    root = write_tree(tmp_path / "lib", {"__init__.py": "", "sub/__init__.py": "", "sub/a.py": "def a():\n  pass\n"})
    graph = generate_call_graph({"lib": root, "lib.sub": root / "sub", "single": root / "sub" / "a.py",
                                 "missing": tmp_path / "nowhere"})
    assert list(graph["modules"]) == ["lib", "lib.sub", "lib.sub.a", "single"]
    assert graph["modules"]["lib.sub.a"]["path"] == os.path.join(str(root), "sub/a.py")
    assert graph["modules"]["single"]["path"] == str(root / "sub" / "a.py")
    assert list(graph["functions"]) == ["lib.sub.a.a", "single.a"]


def test_reexport_hops_are_bounded(tmp_path):
    files = {"__init__.py": "", "m0.py": "def f():\n  pass\n"}
    for i in range(1, 13):
        files[f"m{i}.py"] = f"from .m{i - 1} import f\n"
    files["use.py"] = "from .m10 import f as ten\nfrom .m12 import f as twelve\n" \
                      "def g():\n  ten()\n  twelve()\n"
    graph = generate_call_graph({"lib": str(write_tree(tmp_path / "lib", files))})
    assert graph["functions"]["lib.use.g"]["resolved_calls"] == ["lib.m0.f", "lib.m2.f"]


def test_bad_argument():
    with pytest.raises(TypeError):
        generate_call_graph([("lib", "/x")])
