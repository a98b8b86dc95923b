"""PDK lookup and activation, the frozen base PDK and the layer-properties file."""

import collections
import inspect
import logging
import sys
import textwrap
import threading
import warnings

import klayout.lay
import orbisk
import pytest
from frozendict import frozendict
from pdk_fixture import INIT_PDK, SUBMODULE_PDK, forget_modules, pdk_project  # noqa: F401  (pdk_project is a fixture)

import vantrel.core.depgraph as dg
import vantrel.core.pdk as pdk
from host_testing.fixtures import run_snippet

FROZEN = "Frozen PDK cannot be modified."


def pdk_lines(caplog, prefix):
    return [r.getMessage() for r in caplog.records if r.name == "vantrel" and r.getMessage().startswith(prefix)]


def package_with(body):
    """Files of a one-off PDK package whose __init__.py is `body`."""
    return {"__init__.py": "from orbisk.pdk import Pdk\n" + textwrap.dedent(body)}


@pytest.fixture
def debug_log(caplog):
    caplog.set_level(logging.DEBUG, logger="vantrel")
    return caplog


# ---- module frame -------------------------------------------------------------------------------

FRAME_SNIPPET = """
import sys
before = set(sys.modules)
import vantrel.core.pdk as pdk
import vantrel.core.lazy as lazy
new = sorted(set(sys.modules) - before)
names = [n for n in vars(pdk) if not n.startswith("__")]
kinds = {n: type(getattr(pdk, n)).__name__ for n in
         ("m", "cg", "obx", "log", "settings", "frozendict", "imports", "db", "register_models")}
print(repr((names, kinds, new, hasattr(pdk, "__all__"))))
"""


def test_module_frame_and_load_footprint():
    done = run_snippet(FRAME_SNIPPET)
    assert done.returncode == 0, done.stderr
    names, kinds, new, has_all = eval(done.stdout)
    assert names == [
        "importlib", "json", "sys", "warnings", "defaultdict", "Callable", "Iterable", "copy", "deepcopy",
        "cache", "Path", "ModuleType", "TYPE_CHECKING", "Any", "cast", "lazy_import",
        "m", "cg", "obx", "log", "settings", "frozendict", "imports", "db", "register_models",
        "get_pdk", "clear_caches", "get_layer_properties", "get_base_pdk", "register_cells", "activate_pdk_by_name",
        "FrozenPdk", "_get_pdk", "_sort_paths", "_error_cell", "_import_modules", "_handle_import_errors",
        "_find_cells", "_get_database_updates", "_filter_records_for_non_pdk_project",
        "_clean_containers_also_in_cells", "_pdk_lock",
    ]
    # `obx` was used to make FrozenPdk's base, but the name keeps the handle bound at load.
    assert kinds == {"m": "LazyModule", "cg": "LazyModule", "obx": "LazyModule", "log": "LazyCallable",
                     "settings": "LazyModule", "frozendict": "LazyCallable", "imports": "LazyModule",
                     "db": "LazyModule", "register_models": "LazyCallable"}
    assert not has_all
    assert {"vantrel.core.lazy", "orbisk", "orbisk.pdk"} <= set(new)
    loaded_too_early = [n for n in new if n.split(".")[0] in ("frozendict", "networkx", "yaml")
                        or n in ("vantrel.settings", "vantrel.logger", "vantrel.models", "vantrel.core.depgraph",
                                 "vantrel.core.imports", "vantrel.core.database", "vantrel.core.models")]
    assert loaded_too_early == []


def test_load_fails_without_the_layout_library():
    code = textwrap.dedent("""
        import sys
        class Block:
            def find_spec(self, name, path=None, target=None):
                if name.split(".")[0] == "orbisk":
                    raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        sys.meta_path.insert(0, Block())
        try:
            import vantrel.core.pdk
        except ModuleNotFoundError as error:
            print(error.name, "vantrel.core.pdk" in sys.modules)
    """)
    done = run_snippet(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["orbisk", "False"]


@pytest.mark.parametrize(
    "func, first_line, more, signature",
    [
        (pdk.get_pdk, "Import a PDK by name.", "ImportError", "()"),
        (pdk.clear_caches, "Clear cached PDK objects so they are reloaded on next access.", "", "()"),
        (pdk.get_layer_properties, "Get the LYP layer properties file for the active PDK, generating if needed.",
         "Path to the LYP file.", "(*, regen=False)"),
        (pdk.get_base_pdk, "Get the base PDK, which is the generic PDK.", "", "()"),
        (pdk.activate_pdk_by_name, "Activate a PDK by name (deprecated).",
         "Name of the PDK to activate. (deprecated, will be ignored)", "(name)"),
        (pdk.FrozenPdk.__setattr__, None, None, "(self, name, value)"),
        (pdk.FrozenPdk.__delattr__, None, None, "(self, name)"),
    ],
)
def test_docstrings_and_signatures(func, first_line, more, signature):
    if first_line is None:
        assert func.__doc__ is None
    else:
        assert func.__doc__.splitlines()[0] == first_line
        assert more in func.__doc__
    assert str(inspect.signature(func)) == signature


def test_memoised_functions_are_cache_wrappers():
    for func in (pdk.get_base_pdk, pdk._get_pdk):
        assert callable(func.cache_clear)
        assert func.__wrapped__.__name__ == func.__name__
        assert func.__wrapped__.__module__ == "vantrel.core.pdk"
    assert pdk._get_pdk.__doc__ is None
    assert pdk.FrozenPdk.__doc__ == "A frozen PDK that prevents modification of its attributes."
    assert pdk.FrozenPdk.__bases__ == (orbisk.Pdk,)
    assert type(pdk.FrozenPdk) is type(orbisk.Pdk)
    assert [n for n in vars(pdk.FrozenPdk) if n in ("__setattr__", "__delattr__")] == ["__setattr__", "__delattr__"]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: pdk.get_layer_properties(True),
         "get_layer_properties() takes exactly 0 positional arguments (1 given)"),
        (lambda: pdk.get_layer_properties(regen=True, force=True),
         "get_layer_properties() got an unexpected keyword argument 'force'"),
        (lambda: pdk.get_pdk(1), "get_pdk() takes exactly 0 positional arguments (1 given)"),
        (lambda: pdk.clear_caches(x=1), "clear_caches() got an unexpected keyword argument 'x'"),
        (lambda: pdk.activate_pdk_by_name(), "activate_pdk_by_name() takes exactly 1 positional argument (0 given)"),
        (lambda: pdk.activate_pdk_by_name("a", name="b"),
         "activate_pdk_by_name() got multiple values for keyword argument 'name'"),
        (lambda: pdk.activate_pdk_by_name(b"a"), "Argument 'name' has incorrect type (expected str, got bytes)"),
        (lambda: pdk.FrozenPdk.__setattr__(object(), 5, 1),
         "Argument 'name' has incorrect type (expected str, got int)"),
        (lambda: pdk.FrozenPdk.__delattr__(object()), "__delattr__() takes exactly 1 positional argument (0 given)"),
    ],
)
def test_argument_errors(call, message):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(TypeError) as info:
            call()
    assert str(info.value) == message
    assert caught == []


# ---- lookup and activation ----------------------------------------------------------------------

def test_get_pdk_memoises_and_activates_every_time(pdk_project, debug_log):
    pdk_project.use(INIT_PDK)
    first = pdk.get_pdk()
    package = sys.modules[INIT_PDK]
    # A project that is not a PDK looks the PDK up twice: import, then reload for the base PDK.
    assert package.EXECUTIONS == 2
    assert type(first) is orbisk.Pdk and first.name == INIT_PDK
    assert orbisk.get_active_pdk() is first

    orbisk.generic_tech.get_generic_pdk().activate()
    pdk_project.use("not_importable_at_all")  # a memo hit reads no settings
    second = pdk.get_pdk()
    assert second is first
    assert orbisk.get_active_pdk() is first
    assert package.EXECUTIONS == 2
    assert pdk_lines(debug_log, "Activated PDK: ") == [f"Activated PDK: {INIT_PDK}"] * 2


def test_clear_caches_makes_the_next_call_execute_the_package_again(pdk_project):
    pdk_project.use(INIT_PDK)
    old = pdk.get_pdk()
    old_base = pdk.get_base_pdk()
    package = sys.modules[INIT_PDK]

    assert pdk.clear_caches() is None
    assert orbisk.get_active_pdk() is old
    assert package.EXECUTIONS == 2

    new = pdk.get_pdk()
    assert package.EXECUTIONS == 4
    assert new is not old and new.name == INIT_PDK
    assert orbisk.get_active_pdk() is new
    new_base = pdk.get_base_pdk()
    assert new_base is not old_base and isinstance(new_base, pdk.FrozenPdk)
    # What was handed out before is unchanged and still frozen.
    assert type(old) is orbisk.Pdk and set(old.cells) == {"pad", "taper", "taper_long"}
    with pytest.raises(AttributeError, match=FROZEN):
        old_base.name = "x"


def test_clear_caches_before_any_lookup(pdk_project):
    pdk_project.use(INIT_PDK)
    assert pdk.clear_caches() is None
    assert INIT_PDK not in sys.modules


@pytest.mark.parametrize("configured, made_by", [("GENERIC", "generic"), ("GenPdk", "genpdk")])
def test_generic_pdk_names(pdk_project, configured, made_by):
    pdk_project.use(configured)
    live = pdk.get_pdk()
    assert live.name == made_by
    module = sys.modules[f"orbisk.{'generic_tech' if made_by == 'generic' else 'genpdk'}"]
    factory = module.get_generic_pdk
    again = pdk._get_pdk.__wrapped__()
    # The loaded module is executed again and builds a new PDK at every lookup.
    assert sys.modules[module.__name__].get_generic_pdk is not factory
    assert again is not live and again.name == made_by
    assert isinstance(pdk.get_base_pdk(), pdk.FrozenPdk)


def test_project_named_like_a_generic_pdk_imports_the_package(pdk_project):
    pdk_project.write_package(package_with("PDK = Pdk(name='own genpdk')\n"), name="genpdk")
    pdk_project.use("genpdk", project_name="GenPDK")
    assert pdk.get_pdk().name == "own genpdk"
    assert sys.modules["genpdk"].__file__.startswith(str(pdk_project.packages_dir))


def test_package_without_pdk(pdk_project):
    name = pdk_project.write_package(package_with("NOT_A_PDK = 1\n"))
    pdk_project.use(name)
    message = f"Module '{name}' does not expose a PDK in its __init__.py."
    for _ in range(2):
        with pytest.raises(ImportError) as info:
            pdk.get_pdk()
        assert str(info.value) == message
        assert type(info.value) is ImportError
    assert pdk._get_pdk.cache_info().currsize == 0
    assert pdk.get_base_pdk.cache_info().currsize == 0


def test_pdk_only_in_submodule_is_found_on_a_repeated_lookup(pdk_project):
    pdk_project.use(SUBMODULE_PDK)
    with pytest.raises(ImportError, match=f"^Module '{SUBMODULE_PDK}' does not expose a PDK in its __init__.py.$"):
        pdk.get_pdk()
    # The failed first import left the package and its .pdk submodule loaded: now both are reloaded.
    live = pdk.get_pdk()
    assert type(live) is orbisk.Pdk and live.name == SUBMODULE_PDK
    assert sys.modules[f"{SUBMODULE_PDK}.pdk"].EXECUTIONS == 3
    assert sys.modules[SUBMODULE_PDK].EXECUTIONS == 3
    assert not hasattr(sys.modules[SUBMODULE_PDK], "PDK")


def test_import_errors_of_the_package_reach_the_caller(pdk_project):
    note = ("The PDK package '{}' is named by `[tool.vantrel] pdk.name` in {}: it must be installed, or the "
            "directory that holds it must be on sys.path.")
    leaking = pdk_project.write_package(package_with("import pdkfix_not_there\n"))
    for name, missing, noted in [("pdkfix_missing_package", "pdkfix_missing_package", True),
                                 ("pdkfix_missing_parent.pdk", "pdkfix_missing_parent", True),
                                 (leaking, "pdkfix_not_there", False)]:
        pdk_project.use(name)
        with pytest.raises(ModuleNotFoundError) as info:
            pdk.get_pdk()
        assert (str(info.value), info.value.name) == (f"No module named '{missing}'", missing)
        # Only a package that the setting names wrongly points at the setting.
        expected = [note.format(name, pdk_project.project.pyproject)] if noted else []
        assert getattr(info.value, "__notes__", []) == expected
    broken = pdk_project.write_package(package_with("raise RuntimeError('broken package')\n"))
    pdk_project.use(broken)
    with pytest.raises(RuntimeError, match="broken package"):
        pdk.get_pdk()


def test_failing_base_lookup_keeps_the_live_pdk(pdk_project):
    # Fails on every execution but the first, so the second (base) lookup fails.
    name = pdk_project.write_package(package_with("""
        RUNS = globals().get("RUNS", 0) + 1
        if RUNS > 1 and not globals().get("HEALED"):
            raise RuntimeError("second run")
        PDK = Pdk(name="flaky")
    """))
    pdk_project.use(name)
    with pytest.raises(RuntimeError, match="second run"):
        pdk.get_pdk()
    assert pdk._get_pdk.cache_info().currsize == 1
    live = pdk._get_pdk()
    sys.modules[name].HEALED = True
    assert pdk.get_pdk() is live
    assert isinstance(pdk.get_base_pdk(), pdk.FrozenPdk)


@pytest.mark.parametrize("given, extra", [
    ("other_pdk", f" The given 'name' argument 'other_pdk' will be ignored. Using '{INIT_PDK}' instead "
                  "(as configured in 'pyproject.toml')."),
    ("caf\udce9\x00pdk", f" The given 'name' argument 'caf\udce9\x00pdk' will be ignored. Using '{INIT_PDK}' "
                          "instead (as configured in 'pyproject.toml')."),
    (INIT_PDK, " "),
])
def test_activate_pdk_by_name_warns_at_the_caller(pdk_project, given, extra):
    pdk_project.use(INIT_PDK)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        line = inspect.currentframe().f_lineno + 1
        result = pdk.activate_pdk_by_name(given)
    assert [w.category for w in caught] == [DeprecationWarning]
    assert str(caught[0].message) == "activate_pdk_by_name is deprecated, use get_pdk() instead." + extra
    assert (caught[0].filename, caught[0].lineno) == (__file__, line)
    assert result is pdk.get_pdk()
    assert orbisk.get_active_pdk() is result


# ---- threads ------------------------------------------------------------------------------------

def at_once(*calls):
    """Start each call in its own thread at the same moment; their results or the exceptions raised."""
    barrier = threading.Barrier(len(calls))
    results = [None] * len(calls)

    def run(index, call):
        barrier.wait()
        try:
            results[index] = call()
        except Exception as error:
            results[index] = error

    threads = [threading.Thread(target=run, args=item) for item in enumerate(calls)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


def test_first_lookup_from_two_threads_is_made_once(pdk_project):
    pdk_project.use(INIT_PDK)
    for _ in range(50):
        pdk.clear_caches()
        forget_modules()
        first, second = at_once(pdk.get_pdk, pdk.get_pdk)
        assert first is second and type(first) is orbisk.Pdk
        # One lookup, and one reload for the base PDK, whichever thread ran them.
        assert sys.modules[INIT_PDK].EXECUTIONS == 2
        assert orbisk.get_active_pdk() is first
        assert type(pdk.get_base_pdk()) is pdk.FrozenPdk


def test_clearing_beside_lookups_never_freezes_the_live_pdk(pdk_project, monkeypatch):
    pdk_project.use(INIT_PDK)
    monkeypatch.setattr(dg, "generate_call_graph", lambda libraries: {"functions": {}, "modules": {}})
    dg.invalidate_graph_cache()
    try:
        for _ in range(50):
            dg.default_lib_paths.cache_clear()  # so that the graph asks for the base PDK again
            results = at_once(pdk.clear_caches, pdk.get_pdk, dg.create_depgraph, dg.get_static_records)
            assert [r for r in results if isinstance(r, Exception)] == []
            assert type(pdk._get_pdk()) is orbisk.Pdk and type(pdk.get_pdk()) is orbisk.Pdk
    finally:
        dg.invalidate_graph_cache()
        dg.default_lib_paths.cache_clear()


SLOW_ACTIVATION = """
import threading
from orbisk.pdk import Pdk
import __main__


class SlowPdk(Pdk):
    def activate(self):
        # The first activation takes its time in another thread; the main thread forks meanwhile.
        if threading.current_thread() is not threading.main_thread():
            __main__.hold.ready.set()
            __main__.hold.release.wait(30)
        super().activate()


PDK = SlowPdk(name="slow")
"""

FORK_BESIDE_A_LOOKUP = """
import types
from vantrel import settings
import vantrel.core.pdk as pdk
from host_testing.fixtures import fork_beside

settings.configure(project_dir=PROJECT, overrides={"pdk": {"name": NAME}})

def looking_up(ready, release):
    global hold
    hold = types.SimpleNamespace(ready=ready, release=release)
    pdk.get_pdk()

def child():
    live = pdk.get_pdk()
    assert live.name == "slow" and type(pdk.get_base_pdk()) is pdk.FrozenPdk
    pdk.clear_caches()

print(fork_beside(looking_up, child))
"""


def test_a_child_forked_beside_a_first_lookup_looks_up_itself(pdk_project):
    name = pdk_project.write_package({"__init__.py": SLOW_ACTIVATION})
    code = f"PROJECT, NAME = {str(pdk_project.project.project_dir)!r}, {name!r}\n" + FORK_BESIDE_A_LOOKUP
    done = run_snippet(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0"], done.stderr


# A PDK package that imports a module calling get_pdk() at import: one thread is inside the
# package's import (the look-up) and one inside the module's ("import"); the one named second
# goes on only once the other waits on a lock.
CYCLE_PACKAGE = """
import importlib
import __main__

__main__.arrive("lookup")
importlib.import_module(__main__.HELPER)
from orbisk.pdk import Pdk

PDK = Pdk(name="cycle")
"""

CYCLE_HELPER = """
import __main__
import vantrel.core.pdk as pdk

__main__.arrive("import")
pdk.get_pdk()
"""

IMPORT_CYCLE = """
import importlib
import threading
import time
from vantrel import settings
import vantrel.core.pdk as pdk

settings.configure(project_dir=PROJECT, overrides={"pdk": {"name": NAME}})
barrier = threading.Barrier(2, timeout=20)
arrived = set()

def arrive(who):
    if who in arrived:
        return
    arrived.add(who)
    barrier.wait()
    if who == SECOND:
        other = threads["import" if who == "lookup" else "lookup"]
        deadline = time.monotonic() + 20
        while not importlib._bootstrap._blocking_on.get(other.ident) and time.monotonic() < deadline:
            time.sleep(0.001)

ended = {}

def run(key, call):
    try:
        call()
        ended[key] = None
    except Exception as error:
        ended[key] = (isinstance(error, RuntimeError), str(error))

calls = {"lookup": pdk.get_pdk, "import": lambda: importlib.import_module(HELPER)}
threads = {key: threading.Thread(target=run, args=(key, call), daemon=True) for key, call in calls.items()}
for thread in threads.values():
    thread.start()
for thread in threads.values():
    thread.join(20)
print(repr(ended))
"""

OURS = ("The PDK look-up in another thread waits for a module that this thread is importing: waiting for it "
        "would never end.")


@pytest.mark.parametrize("second", ["lookup", "import"])
def test_import_cycle_through_the_package_fails_rather_than_hangs(pdk_project, second):
    name = pdk_project.write_package({"__init__.py": CYCLE_PACKAGE})
    helper = pdk_project.write_package({"__init__.py": "", "helper.py": CYCLE_HELPER}) + ".helper"
    values = (str(pdk_project.project.project_dir), name, helper, second)
    done = run_snippet(f"PROJECT, NAME, HELPER, SECOND = {values!r}\n" + IMPORT_CYCLE)
    assert done.returncode == 0, done.stderr
    ended = eval(done.stdout)
    if second == "lookup":  # the import system finds the cycle, as it did before the lock
        assert ended == {"lookup": (True, ended["lookup"][1]), "import": None}
        assert ended["lookup"][1].startswith(f"deadlock detected by _ModuleLock('{helper}')")
    else:  # the lock finds it, and the look-up then completes
        assert ended == {"lookup": None, "import": (True, OURS)}


# Back-to-back look-ups under SIGALRMs every 0.2 ms, each of which raises KeyboardInterrupt once
# armed; then another thread's calls must return, and the caller must have caught every one. Memo
# hits only: an interrupt inside an import can leave the import system's own locks held.
INTERRUPT_STORM = """
import os
import signal
import sys
import threading
import time
from vantrel import settings
import vantrel.core.pdk as pdk

settings.configure(project_dir=PROJECT, overrides={"pdk": {"name": NAME}})
pdk.get_pdk()
armed = False
raised = caught = 0

def interrupt(signum, frame):
    global armed, raised
    if armed:
        armed = False
        raised += 1
        raise KeyboardInterrupt

signal.signal(signal.SIGALRM, interrupt)
signal.setitimer(signal.ITIMER_REAL, 0.0002, 0.0002)
end = time.monotonic() + 3
while raised < 2000 and time.monotonic() < end:
    try:
        armed = True
        pdk.get_pdk()
        armed = False
    except KeyboardInterrupt:
        caught += 1
signal.setitimer(signal.ITIMER_REAL, 0)

returned = []

def elsewhere():
    returned.append(type(pdk.get_pdk()).__name__)
    returned.append(type(pdk.get_base_pdk()).__name__)
    returned.append(pdk.clear_caches())

thread = threading.Thread(target=elsewhere, daemon=True)
thread.start()
thread.join(20)
print(repr((raised, caught, returned)))
sys.stdout.flush()
os._exit(0)
"""


def test_interrupts_during_lookups_reach_the_caller_and_leave_the_lock_free(pdk_project):
    name = pdk_project.write_package(package_with('PDK = Pdk(name="storm")\n'))
    done = run_snippet(f"PROJECT, NAME = {str(pdk_project.project.project_dir)!r}, {name!r}\n" + INTERRUPT_STORM)
    assert done.returncode == 0, done.stderr
    raised, caught, returned = eval(done.stdout)
    assert raised > 100, "the storm hardly landed"
    assert (caught, returned) == (raised, ["Pdk", "FrozenPdk", None]), done.stderr[-3000:]


# The package reads its own PDK back while it is being imported.
SELF_LOOKUP = """
import os
import sys
import orbisk
from vantrel import settings
import vantrel.core.pdk as pdk

settings.configure(project_dir=PROJECT, overrides={"pdk": {"name": NAME}})
live = pdk.get_pdk()
live.cells = {}
base = pdk.get_base_pdk()
print(repr((type(live).__name__, live.name, pdk.get_pdk() is live, orbisk.get_active_pdk() is live,
            type(base).__name__, base is not live, sys.modules[NAME].SEEN)))
sys.stdout.flush()
os._exit(0)
"""


def test_a_package_that_looks_itself_up_while_imported_keeps_a_live_pdk(pdk_project):
    name = pdk_project.write_package(package_with("""
        PDK = Pdk(name="itself")
        import vantrel.core.pdk
        SEEN = vantrel.core.pdk.get_pdk().name
    """))
    done = run_snippet(f"PROJECT, NAME = {str(pdk_project.project.project_dir)!r}, {name!r}\n" + SELF_LOOKUP)
    assert done.returncode == 0, done.stderr
    assert eval(done.stdout) == ("Pdk", "itself", True, True, "FrozenPdk", True, "itself")


# ---- frozen base PDK ----------------------------------------------------------------------------

def test_base_pdk_is_a_frozen_copy(pdk_project, debug_log):
    pdk_project.use(INIT_PDK)
    base = pdk.get_base_pdk()
    live = pdk.get_pdk()
    assert pdk.get_base_pdk() is base
    assert type(base) is pdk.FrozenPdk and isinstance(base, orbisk.Pdk)
    assert base is not live and type(live) is orbisk.Pdk
    assert base.name == live.name == INIT_PDK
    assert pdk_lines(debug_log, "Froze base PDK: ") == [f"Froze base PDK: {INIT_PDK}"]

    assert type(base.cells) is frozendict and type(base.models) is frozendict
    assert type(base.containers) is frozendict and len(base.containers) == 0
    assert list(base.cells) == ["pad", "taper", "taper_long"]
    assert base.cells["pad"] is live.cells["pad"] is sys.modules[f"{INIT_PDK}.cells"].pad
    assert base.connectivity == (("M1", "VIA1", "M2"),)
    # Values that are neither mappings nor lists are left as they are.
    assert base.layers is live.layers
    assert type(base.layer_views).__name__ == "LayerViews"
    with pytest.raises(TypeError):
        base.cells["new"] = live.cells["pad"]

    live.cells["registered_later"] = live.cells["pad"]
    assert "registered_later" not in base.cells


@pytest.mark.parametrize("change", [
    lambda p: setattr(p, "name", "renamed"),
    lambda p: setattr(p, "brand_new", 1),
    lambda p: delattr(p, "cells"),
    lambda p: delattr(p, "never_there"),
    lambda p: p.__setattr__(name="name", value="renamed"),
    lambda p: p.__delattr__("name"),
])
def test_frozen_pdk_refuses_every_change(pdk_project, change):
    pdk_project.use(INIT_PDK)
    base = pdk.get_base_pdk()
    before = dict(vars(base))
    with pytest.raises(AttributeError) as info:
        change(base)
    assert str(info.value) == FROZEN
    assert dict(vars(base)) == before


def test_only_one_level_is_frozen(pdk_project):
    name = pdk_project.write_package(package_with("""
        import collections
        PDK = Pdk(name="nested", layers=collections.OrderedDict(WG={"layer": 1}), connectivity=[("A", "B")])
    """))
    pdk_project.use(name)
    base = pdk.get_base_pdk()
    assert type(base.layers) is frozendict and list(base.layers) == ["WG"]
    inner = base.layers["WG"]
    assert type(inner) is dict
    inner["datatype"] = 0
    assert base.layers["WG"] == {"layer": 1, "datatype": 0}
    assert base.connectivity == (("A", "B"),)
    assert type(pdk.get_pdk().layers) is collections.OrderedDict


def test_base_pdk_activates_the_live_pdk(pdk_project):
    # The package activates its own PDK whenever it runs, as the second lookup does.
    name = pdk_project.write_package(package_with("PDK = Pdk(name='self_activating')\nPDK.activate()\n"))
    pdk_project.use(name)
    base = pdk.get_base_pdk()
    live = pdk._get_pdk()
    assert orbisk.get_active_pdk() is live
    assert sys.modules[name].PDK is base


def test_live_pdk_handed_back_again_is_copied(pdk_project):
    # The package re-exports a PDK made by a submodule that a reload of the package does not re-run.
    name = pdk_project.write_package({
        "__init__.py": "from .defs import PDK\n",
        "defs.py": "from orbisk.pdk import Pdk\nPDK = Pdk(name='shared', cells={}, connectivity=[('A', 'B')])\n",
    })
    pdk_project.use(name)
    base = pdk.get_base_pdk()
    live = pdk.get_pdk()
    assert sys.modules[name].PDK is live
    assert base is not live and type(base) is pdk.FrozenPdk and base.name == "shared"
    assert type(live) is orbisk.Pdk and type(live.cells) is dict and type(live.connectivity) is list
    live.cells["x"] = print
    assert "x" not in base.cells


def test_in_a_pdk_project_the_base_pdk_is_the_live_pdk(pdk_project, debug_log):
    pdk_project.use(INIT_PDK, is_a_pdk=True)
    base = pdk.get_base_pdk()
    assert base is pdk.get_pdk()
    assert type(base) is orbisk.Pdk and type(base.cells) is dict
    assert sys.modules[INIT_PDK].EXECUTIONS == 1
    assert pdk_lines(debug_log, "Froze base PDK: ") == []


# ---- layer-properties file ----------------------------------------------------------------------

def lyp_sources(path):
    view = klayout.lay.LayoutView()
    view.load_layer_props(str(path))
    it = view.begin_layers()
    sources = []
    while not it.at_end():
        sources.append(it.current().source)
        it.next()
    return sources


def test_writes_the_file_that_klayout_loads(pdk_project, debug_log):
    project = pdk_project.use(INIT_PDK)
    path = pdk.get_layer_properties()
    assert path == project.build_dir / "lyp" / f"{INIT_PDK}.lyp"
    assert path.is_file()
    assert lyp_sources(path) == ["1/0@1", "2/0@1", "3/0@1", "41/0@1", "44/0@1", "45/0@1", "66/0@1"]
    assert pdk_lines(debug_log, "Activated PDK: ") == [f"Activated PDK: {INIT_PDK}"]


def test_existing_file_is_reused_until_regen(pdk_project, debug_log):
    project = pdk_project.use(INIT_PDK)
    path = project.build_dir / "lyp" / f"{INIT_PDK}.lyp"
    path.parent.mkdir(parents=True)
    path.write_text("left from earlier")

    assert pdk.get_layer_properties() == path
    assert path.read_text() == "left from earlier"
    assert INIT_PDK not in sys.modules
    assert pdk_lines(debug_log, "Activated PDK: ") == []

    assert pdk.get_layer_properties(regen=1) == path
    assert len(lyp_sources(path)) == 7
    assert pdk_lines(debug_log, "Activated PDK: ") == [f"Activated PDK: {INIT_PDK}"]


def test_a_failed_write_leaves_no_file_to_hand_out(pdk_project, monkeypatch):
    from orbisk.technology import LayerViews

    project = pdk_project.use(INIT_PDK)
    path = project.build_dir / "lyp" / f"{INIT_PDK}.lyp"

    def full_disk(self, filepath):
        filepath.write_text("")
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(LayerViews, "to_lyp", full_disk)
    with pytest.raises(OSError, match="No space left on device"):
        pdk.get_layer_properties()
    assert not path.exists()
    monkeypatch.undo()
    assert len(lyp_sources(pdk.get_layer_properties())) == 7


def test_an_interrupt_removing_a_failed_write_keeps_its_error(pdk_project, monkeypatch):
    from orbisk.technology import LayerViews

    project = pdk_project.use(INIT_PDK)

    def full_disk(self, filepath):
        raise OSError(28, "No space left on device")

    def interrupted(self, missing_ok=False):
        raise KeyboardInterrupt

    monkeypatch.setattr(LayerViews, "to_lyp", full_disk)
    monkeypatch.setattr(type(project.build_dir), "unlink", interrupted)
    with pytest.raises(KeyboardInterrupt) as raised:
        pdk.get_layer_properties()
    assert isinstance(raised.value.__context__, OSError)
    assert raised.value.__context__.errno == 28


def test_file_name_follows_the_configured_name(pdk_project):
    project = pdk_project.use("Generic")
    path = pdk.get_layer_properties()
    assert pdk.get_pdk().name == "generic"
    assert path == project.build_dir / "lyp" / "Generic.lyp"
    assert len(lyp_sources(path)) == 7


def test_pdk_without_layer_views(pdk_project):
    name = pdk_project.write_package(package_with("PDK = Pdk(name='plain')\n"))
    project = pdk_project.use(name)
    assert pdk.get_layer_properties(regen=True) == project.build_dir / "lyp" / f"{name}.lyp"
    assert not (project.build_dir / "lyp").exists()


@pytest.mark.parametrize("views", ["'own/views.lyp'", "Path('own/views.lyp')"])
def test_layer_views_given_as_a_path(pdk_project, monkeypatch, views, tmp_path):
    name = pdk_project.write_package(
        package_with(f"from pathlib import Path\nPDK = Pdk(name='p', layer_views={views})\n"))
    project = pdk_project.use(name)
    monkeypatch.chdir(tmp_path)
    own = (tmp_path / "own" / "views.lyp").resolve()
    assert pdk.get_layer_properties() == own
    assert not (project.build_dir / "lyp").exists()

    earlier = project.build_dir / "lyp" / f"{name}.lyp"
    earlier.parent.mkdir(parents=True)
    earlier.write_text("earlier")
    assert pdk.get_layer_properties() == earlier
    assert pdk.get_layer_properties(regen=True) == own
    assert earlier.read_text() == "earlier"


@pytest.mark.parametrize("bad_name", ["../outside", "sub/name", "..", ".", "back\\slash", "nul\0name"])
def test_pdk_name_that_is_no_file_name_is_refused(pdk_project, bad_name):
    project = pdk_project.use(bad_name)
    with pytest.raises(ValueError) as caught:
        pdk.get_layer_properties(regen=True)
    assert str(caught.value) == f"PDK name {bad_name!r} cannot be used as a file name."
    assert not (project.build_dir / "lyp").exists()
    assert not (project.build_dir / "outside.lyp").exists()


def test_pdk_name_with_two_dots_is_a_file_name(pdk_project):
    project = pdk_project.use("a..b")
    kept = project.build_dir / "lyp" / "a..b.lyp"
    kept.parent.mkdir(parents=True)
    kept.write_text("kept")
    assert pdk.get_layer_properties() == kept
