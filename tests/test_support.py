"""The binding layer every module is built on, seen through the test-only probe module."""

import inspect
import logging
import os
import pathlib
import random
import subprocess
import sys
import textwrap
import warnings

import klayout.db as kdb
import pytest

import _support_probe as probe
import vantrel.core
from host_testing.fixtures import forked_beside_lock


def test_bound_arguments_follow_python_rules():
    assert probe.bound(1, 2, d=4) == {"a": 1, "b": 2, "c": None, "args": (), "d": 4, "e": 3, "kwargs": {}}
    assert probe.bound(1, b=2, d=4, e=5, a=9) == {
        "a": 1, "b": 2, "c": None, "args": (), "d": 4, "e": 5, "kwargs": {"a": 9}}
    assert probe.bound(1, 2, 3, 4, 5, d=6)["args"] == (4, 5)
    assert str(inspect.signature(probe.bound)) == "(a, /, b, c=None, *args, d, e=3, **kwargs)"
    assert probe.bound.__doc__ == "Bind and return the arguments."
    assert probe.typed.__doc__ is None


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: probe.bound(), "bound() takes at least 2 positional arguments (0 given)"),
        (lambda: probe.bound(1, d=1), "bound() takes at least 2 positional arguments (1 given)"),
        (lambda: probe.bound(1, 2), "bound() needs keyword-only argument d"),
        (lambda: probe.bound(1, 2, b=3, d=1), "bound() got multiple values for keyword argument 'b'"),
        (lambda: probe.declared_result("str"), "declared_result() takes exactly 2 positional arguments (1 given)"),
        (lambda: probe.declared_result("str", 1, 2),
         "declared_result() takes exactly 2 positional arguments (3 given)"),
        (lambda: probe.check(1, flag=2), "check() got multiple values for keyword argument 'flag'"),
        (lambda: probe.check(x=1), "check() got an unexpected keyword argument 'x'"),
        (lambda: probe.typed("s", {}, [], set(), (), 1, 1.0, True, "m", 1),
         "typed() takes at most 9 positional arguments (10 given)"),
        (lambda: probe.bound(1, 2, d=1, e="x"), "Argument 'e' has incorrect type (expected int, got str)"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


VALID = ["s", {}, [], set(), (), 1, 1.0, 0, None]


@pytest.mark.parametrize(
    "index, value, expected",
    [
        (0, frozenset(), "str, got frozenset"),
        (1, type("D", (dict,), {})(), "dict, got D"),
        (2, (), "list, got tuple"),
        (3, frozenset(), "set, got frozenset"),
        (4, [], "tuple, got list"),
        (4, None, "tuple, got NoneType"),
        (5, "1", "int, got str"),
        (6, None, "float, got NoneType"),
        (8, 1, "str, got int"),
    ],
)
def test_declared_types_are_exact(index, value, expected):
    args = list(VALID)
    args[index] = value
    names = ["s", "d", "l", "st", "t", "i", "f", "b", "maybe"]
    with pytest.raises(TypeError) as info:
        probe.typed(*args)
    assert str(info.value) == f"Argument '{names[index]}' has incorrect type (expected {expected})"


def test_numbers_convert_and_bool_takes_truth():
    result = probe.typed("s", {}, [], set(), (), 3.9, 2, [1], "m")
    assert result[5:] == [3, 2.0, True, "m"]
    assert type(result[5]) is int and type(result[6]) is float
    assert probe.typed("s", {}, [], set(), (), True, False, "", None)[5:8] == [1, 0.0, False]
    assert probe.typed("s", {}, [], set(), (), 1, 1.0, None, None)[7] is False


@pytest.mark.parametrize(
    "kind, value, result",
    [("str", "x", "x"), ("dict", {}, {}), ("int", 2.5, 2), ("float", 1, 1.0)],
)
def test_declared_results(kind, value, result):
    assert probe.declared_result(kind, value) == result


@pytest.mark.parametrize("kind, value, got", [("str", None, "NoneType"), ("dict", [], "list"), ("int", "1", "str")])
def test_declared_result_errors(kind, value, got):
    with pytest.raises(TypeError) as info:
        probe.declared_result(kind, value)
    assert str(info.value) == f"Expected {kind}, got {got}"


def test_warnings_use_the_callers_frame():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        probe.warn_twice("careful")
    assert [(w.category, str(w.message)) for w in caught] == [
        (probe.ProbeWarning, "careful"), (UserWarning, "careful")]
    assert caught[0].filename == __file__


def test_assertion_is_bare_and_skipped_when_optimised():
    probe.check(True)
    with pytest.raises(AssertionError) as info:
        probe.check(False)
    assert info.value.args == ()
    code = "import _support_probe as p; p.check(False); print('skipped')"
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "skipped"


def test_logging_reads_the_logger_global_at_call_time(monkeypatch, caplog):
    monkeypatch.setattr(probe, "get_logger", lambda: logging.getLogger("vantrel"), raising=False)
    with caplog.at_level(logging.INFO, logger="vantrel"):
        probe.log_line("hello")
    assert caplog.messages == ["hello"]


def test_exceptions_and_classes():
    assert issubclass(probe.ProbeError, ValueError)
    assert probe.ProbeError.__module__ == "_support_probe" and probe.ProbeError.__doc__ == "A probe failure."
    greeter = probe.Greeter()
    greeter.name = "you"
    assert greeter.greet() == "hello you"
    assert probe.Greeter.__mro__ == (probe.Greeter, object)
    assert probe.Greeter.greet.__doc__ == "Say hello."


def test_cached_function_keeps_functools_interface():
    probe.count_calls.cache_clear()
    probe.calls.clear()
    assert probe.count_calls(1) == probe.count_calls(1) == 1
    assert probe.calls == [1]
    assert probe.count_calls.__wrapped__(1) == 1 and probe.calls == [1, 1]
    probe.count_calls.cache_clear()
    probe.count_calls(1)
    assert probe.calls == [1, 1, 1]


def _extension_modules():
    roots = [pathlib.Path(p) for p in vantrel.core.__path__]
    return sorted(so for root in roots for so in root.glob("*.so"))


def test_each_shared_library_exports_only_its_init():
    modules = _extension_modules()
    assert modules
    for so in modules:
        name = so.name.split(".")[0]
        out = subprocess.run(["nm", "-D", "--defined-only", str(so)], capture_output=True, text=True, check=True)
        exported = [line.split()[-1] for line in out.stdout.splitlines() if line.split()[1] in "TDBRVW"]
        assert exported == [f"PyInit_{name}"], so.name


def test_init_returns_a_multi_phase_definition(tmp_path):
    # With multi-phase init the module object exists before its body runs. Bodies change
    # process state (the start-up module does), so they run in a child process.
    code = (
        "import importlib.util, sys\n"
        "for path in sys.argv[1:]:\n"
        "    name = 'vantrel.core.' + path.rsplit('/', 1)[1].split('.')[0]\n"
        "    spec = importlib.util.spec_from_file_location(name, path)\n"
        "    module = importlib.util.module_from_spec(spec)\n"
        "    before = set(vars(module))\n"
        "    spec.loader.exec_module(module)\n"
        "    print(name, bool(set(vars(module)) - before))\n"
    )
    modules = _extension_modules()
    # Some bodies read the project's settings (the DRC client does): give them a project.
    env = dict(os.environ, VTL_PROJECT_DIR=str(tmp_path))
    out = subprocess.run([sys.executable, "-c", code, *map(str, modules)], capture_output=True, text=True, env=env)
    assert out.returncode == 0, out.stderr
    assert [line.split()[1] for line in out.stdout.splitlines()] == ["True"] * len(modules)


def test_a_name_without_a_slot_is_counted():
    before = probe.name_overflows(probe)
    probe.crowd_one_slot()
    assert probe.name_overflows(probe) > before
    with pytest.raises(TypeError, match="not a module of the binding layer"):
        probe.name_overflows(os)


def test_no_name_of_the_system_overflows():
    # The modules this process has loaded: in a whole run, the suite before this file exercised them.
    import vantrel.core.rulestate  # noqa: F401  (at least one, when this file runs alone)

    modules = [m for name, m in sys.modules.items()
               if name.startswith("vantrel.core.") and str(getattr(m, "__file__", "")).endswith(".so")]
    assert {m.__name__: probe.name_overflows(m) for m in modules if probe.name_overflows(m)} == {}


def test_globals_are_read_at_each_call(monkeypatch):
    first = probe.count_calls.__wrapped__
    first(1)
    monkeypatch.setattr(probe, "calls", [])
    first(2)
    assert probe.calls == [2]
    monkeypatch.delattr(probe, "calls")
    with pytest.raises(NameError, match="name 'calls' is not defined"):
        first(3)


def test_methods_bind_like_python_functions():
    greeter = probe.Greeter()
    greeter.name = "you"
    method = greeter.greet
    assert method.__self__ is greeter and method.__func__ is probe.Greeter.greet and method() == "hello you"
    assert probe.Greeter.greet(greeter) == "hello you"
    assert str(inspect.signature(probe.Greeter.greet)) == "(self)"
    assert str(inspect.signature(method)) == "()"
    # An instance attribute shadows the class's method, as for a Python function.
    greeter.greet = lambda: "shadowed"
    assert greeter.greet() == "shadowed"
    with pytest.raises(TypeError, match=r"greet\(\) takes exactly 0 positional arguments \(1 given\)"):
        probe.Greeter().greet(1)


def test_keyword_names_match_by_content():
    # Keywords built at run time are equal to the declared names without being the same object.
    name = "".join(["b"])
    assert probe.pair(1, **{name: 2}) == 2
    with pytest.raises(TypeError, match="pair\\(\\) got an unexpected keyword argument 'c'"):
        probe.pair(1, **{"".join(["c"]): 2})


# Each case reaches the recursion limit through a module's own function; the RecursionError is
# the first error the process raises, which once made the binding layer's error state at the
# worst moment and crashed.
FIRST_ERROR_RECURSIONS = {
    "lazy-copy": """
        import copy
        from vantrel.core.lazy import lazy_import
        copy.copy(lazy_import("json"))
    """,
    "lazy-pickle": """
        import pickle
        from vantrel.core.lazy import lazy_import
        pickle.loads(pickle.dumps(lazy_import("json")))
    """,
    "lazy-without-state": """
        from vantrel.core.lazy import LazyModule
        object.__new__(LazyModule).anything
    """,
    "lazy-callable-reentered": """
        import sys, types
        m = sys.modules["m"] = types.ModuleType("m")
        exec("from vantrel.core.lazy import LazyCallable\\ndef f(n):\\n    return LazyCallable('m', 'f')(n + 1)", vars(m))
        m.f(0)
    """,
    "communication": """
        from vantrel.core.communication import send_message
        class Message:
            def model_dump_json(self):
                return send_message(self)
        send_message(Message())
    """,
    "depgraph": """
        from vantrel.core.depgraph import _find_lib_root
        class Dir:
            def is_dir(self):
                return _find_lib_root(self)
        _find_lib_root(Dir())
    """,
    "layoutcache": """
        from vantrel.core.layoutcache import _maybe_get_factory_name
        class Cell:
            @property
            def factory_name(self):
                return _maybe_get_factory_name(self)
        _maybe_get_factory_name(Cell())
    """,
    "pdk": """
        from vantrel.core.pdk import _sort_paths
        class Paths:
            def __iter__(self):
                return iter(_sort_paths(self))
        _sort_paths(Paths())
    """,
    "rulestate": """
        from vantrel.core.rulestate import is_job_finished
        class Job:
            @property
            def state(self):
                return is_job_finished(self)
        is_job_finished(Job())
    """,
    "spicereader": """
        from vantrel.core.spicereader import _sort_ports
        class Ports:
            def __iter__(self):
                return iter(_sort_ports(self))
        _sort_ports(Ports())
    """,
}


@pytest.mark.parametrize("code", FIRST_ERROR_RECURSIONS.values(), ids=FIRST_ERROR_RECURSIONS)
def test_recursion_limit_as_first_error_raises_recursion_error(code, tmp_path):
    script = "try:\n" + textwrap.indent(textwrap.dedent(code).strip(), "    ") + (
        "\nexcept RecursionError:\n    pass\nelse:\n    raise SystemExit('no RecursionError')\n")
    env = dict(os.environ, VTL_PROJECT_DIR=str(tmp_path))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, cwd=tmp_path)
    assert out.returncode == 0, out.stderr[-2000:]


@pytest.mark.parametrize(("module", "lock", "call"), [
    ("vantrel.core.pdk", "_pdk_lock", "lambda pdk: pdk.clear_caches()"),
    ("vantrel.core.telemetry", "_buffer_lock", "lambda telemetry: telemetry._enqueue({})"),
    ("vantrel.core.layoutcache", "_layoutcache_lock",
     "lambda lc: (lc.db.open_database(':memory:'), lc.clear_cells_from_cache())"),
])
def test_a_lock_another_thread_holds_is_free_in_a_child_of_fork(module, lock, call):
    assert forked_beside_lock(module, lock, call) == 0


def test_paths_resolve_as_pathlib_does(tmp_path, monkeypatch):
    real = tmp_path / "real"
    (real / "sub").mkdir(parents=True)
    (real / "file").write_text("x")
    (tmp_path / "link").symlink_to(real)
    (tmp_path / "dangling").symlink_to(tmp_path / "nowhere")
    (tmp_path / "loop").symlink_to(tmp_path / "loop")
    monkeypatch.chdir(real)
    for text in ["link/file", "link/missing", "link/sub/../missing", "link/missing/deeper", "dangling",
                 "dangling/x", "loop/x", "missing", "sub/..", "link/.", "/", "file/x"]:
        path = text if text.startswith("/") or text in ("missing", "sub/..", "file/x") else tmp_path / text
        assert outcome(probe.resolve_path, path) == outcome(lambda p: pathlib.Path(p).resolve(), path), text


def outcome(resolve, path):
    try:
        return resolve(path)
    except Exception as error:
        return type(error), str(error)


def test_layout_files_are_proven_whole(tmp_path):
    layout = kdb.Layout()
    top = layout.create_cell("TOP")
    for i in range(12):
        top.shapes(layout.layer(1, 0)).insert(kdb.Box(0, 0, i + 1, 5))
        top.shapes(layout.layer(2, 0)).insert(kdb.Text(f"t{i}", i, 0))
    damaged = random.Random(36)
    for suffix in (".gds", ".oas"):
        whole = tmp_path / f"whole{suffix}"
        layout.write(str(whole))
        good = whole.read_bytes()
        assert probe.check_layout_file(str(whole)) is None and whole.read_bytes() == good
        cut = tmp_path / f"cut{suffix}"
        # Every strict prefix is refused, with the file named, and removed.
        for size in range(len(good)):
            cut.write_bytes(good[:size])
            with pytest.raises(OSError, match=r"(?i)^\[Errno 5\] layout file written short \(.*\): '.*cut"):
                probe.check_layout_file(str(cut))
            assert not cut.exists()
        # Damaged anywhere: an answer, never a crash.
        for _ in range(300):
            data = bytearray(good)
            for _ in range(damaged.randint(1, 4)):
                data[damaged.randrange(len(data))] = damaged.randrange(256)
            cut.write_bytes(bytes(data))
            try:
                probe.check_layout_file(str(cut))
            except OSError:
                assert not cut.exists()


def test_a_layout_file_larger_than_a_read_is_proven_across_its_blocks(tmp_path):
    layout = kdb.Layout()
    top = layout.create_cell("TOP")
    for i in range(12000):
        top.shapes(layout.layer(1, 0)).insert(kdb.Text(f"label_{i}", i, 0))
    whole = tmp_path / "big.gds"
    layout.write(str(whole))
    good = whole.read_bytes()
    assert len(good) > 4 * 65536
    assert probe.check_layout_file(str(whole)) is None
    cut = tmp_path / "cut.gds"
    for block_end in (65536, 2 * 65536, 3 * 65536):
        for size in range(block_end - 6, block_end + 6):
            cut.write_bytes(good[:size])
            with pytest.raises(OSError, match="written short"):
                probe.check_layout_file(str(cut))
