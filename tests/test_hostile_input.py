"""Every function and method of every module, called with hostile values, must raise or return.

Each module runs in its own child interpreter (this file run as a script), so a crash fails only that
module's case and names the call it died in. Any Python exception counts as a pass.
"""

import concurrent.futures
import enum
import functools
import inspect
import itertools
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import types
from pathlib import Path

import pytest
from host_testing.fixtures import run_snippet

MODULES = [
    "lazy", "communication", "cellview", "initialize", "imports", "pdk", "depgraph", "build",
    "layoutcache", "solidview", "spicereader", "lvs", "check", "rulestate", "freeze", "bbox",
    "netextract", "simstore", "telemetry",
]

# Callables not called, by qualified name, with why. Enum's own machinery lies in our enum classes'
# namespaces but is not module code.
SKIPPED = {
    f"{enum_class}.{name}": "enum machinery, not module code"
    for enum_class in ("Output", "PROPID")
    for name in ("_generate_next_value_", "_new_member_", "_member_type_", "_value_repr_", "__new__",
                 "__format__")
}

# Values that let a call get past its first type check, by parameter name; anything else gets "x".
# Entries starting with "@" name fixtures the child makes at start.
BENIGN = {
    "module_name": "json", "function_name": "dumps", "callables": "dumps", "obj": "@lazy",
    "module_with_attrs": "@package", "value": 1, "message": "{}", "port": "@refused_port",
    "cell": "@component", "component": "@component", "kcell": "@component",
    "path": "@gds", "gdspath": "@gds", "outpath": "", "path_or_buf": "@spice", "paths": (),
    "lines": ["* c", "X1 a b straight", "+ length=1u", ".ends"], "content": "* c\n.subckt t a b\n.ends\n",
    "line": "RUNNING 1/2", "body": '{"state": "RUNNING"}', "text": "x", "def_line": "def f():",
    "graph_data": {}, "G": "@graph", "layout": "@layout", "cell_idxs": [], "cell_idx": 0,
    "names": "straight", "name": "straight", "cell_name": "straight", "factory_names": "straight",
    "words": ["X1", "a", "b", "straight"], "key_or_value": "1u", "settings": {"length": 1},
    "settings_keymap": {}, "ports": ["o1", "o2"], "i": 0, "seconds": 5, "job": None,
    "simulation_type": "fdtd", "component_name": "c", "factory_name": "f", "simulation_id": "id",
    "component_settings": {}, "model_parameters": {}, "hyperparameters": {}, "result": {},
    "wavelengths": [1.55], "execution_time_seconds": 1.0, "error": "@error",
    "context": {}, "entry": {}, "netlist": {}, "ir": {}, "comments": {}, "parents": [],
    "partial_name": "p", "glob": {}, "tree": "@tree", "node": "@tree", "lib_path": ".", "s": "x",
    "lib_paths": None, "rdb": "@rdb", "ref": None, "ref_netlist": {}, "lvs_netlist": {},
    "nets": [], "cat": None, "missing": True, "connectivity": [], "static_records": {},
    "present_records": {}, "modules": [], "errors": [], "base_pdk": "@pdk", "pdk": "@pdk",
    "funcname": "f", "modname": "m", "cell_func": len, "exception": "@error",
    "error_message": "e", "layer_stack": None, "layer_views": None, "output": "@output",
    "funcs": len, "val": 1e-6, "comment": "loc=(0,0)", "payload": {}, "fallback_line": "RUNNING",
    "content_type": None, "state": "RUNNING", "completed_rules": 1, "total_rules": 2, "percent": 50.0,
    "elapsed_seconds": 1.0, "eta_seconds": 1.0, "active_rules": [], "timeout": 1, "self": "@self",
}

# Where a module reads a parameter name otherwise.
BENIGN_IN = {
    "pdk": {"paths": [], "errors": {}, "modules": {}, "error": "@error"},
    "depgraph": {"func_info": {}, "s": "12", "lib_path": "@root_path", "G": "@graph"},
    "imports": {"path": "@cell_file", "node": "@call", "def_line": "def f():"},
    "solidview": {"layout": "@kdb_layout", "layers": {}, "trans": "@trans", "value": {"a": [1.0]}},
    "spicereader": {"component": "straight", "ports": ("o1", "o2"), "path_or_buf": "@spice",
                    "component_map": {}, "settings_keymap": {}},
    "lvs": {"ref": "@ref_netlist", "nets": set(), "cell": "@component"},
    "rulestate": {"active_rules": (), "job": "@job"},
    "check": {"host": "@local", "key": "k", "job_id": "j", "pdk": "generic", "process": "",
              "api_key": "k", "verbose": False},
    "simstore": {"hyperparameters": "@hyper", "model_parameters": {}},
}

# Parameters that would block for their length in seconds (time.sleep is patched as well).
SMALL = {"timeout": 1}

# Frames left free below the recursion limit when the benign call is made there.
NEAR_LIMIT = (1, 2, 3, 4, 5, 6, 8, 10, 13, 16, 20, 25, 32, 40, 50, 64)


class Raised(Exception):
    pass


class HostileStr(str):
    pass


def _raise(*args, **kwargs):
    raise Raised("hostile")


class Raising:
    """Every protocol a C++ caller may touch raises."""

    __str__ = __repr__ = __bool__ = __eq__ = __ne__ = __lt__ = __hash__ = __len__ = _raise
    __iter__ = __fspath__ = __index__ = __int__ = __float__ = __getitem__ = __contains__ = _raise
    __call__ = _raise

    def __getattr__(self, name):
        raise Raised(name)


def _recurse(self, *args, **kwargs):
    return _recurse(self, *args, **kwargs)


class Recursing:
    """Every protocol recurses until the interpreter's limit."""

    __str__ = __repr__ = __bool__ = __eq__ = __hash__ = __len__ = _recurse
    __iter__ = __fspath__ = __index__ = __getitem__ = __call__ = _recurse

    def __getattr__(self, name):
        return _recurse(self)


class Reentrant:
    """An iterator that re-enters the call that reads it, and what that call returned."""

    def __init__(self):
        self.entered = 0
        self.target = None

    def __iter__(self):
        return self

    def __next__(self):
        self.entered += 1
        if self.entered > 3:
            raise StopIteration
        if self.entered == 1:
            _quietly(lambda: _drain(CURRENT[-1]()) if CURRENT else None)
        if self.target is not None:
            _quietly(lambda: next(self.target))
        return "x"


class Impostor:
    """Answers every protocol, with values of the wrong type (bytes where text is usual)."""

    def __init__(self, result=b"@cell\ndef f():\n"):
        self.result = result

    def __getattr__(self, name):
        return Impostor(self.result)

    def __call__(self, *args, **kwargs):
        return self.result

    def __iter__(self):
        return iter([self.result, 1, Impostor(self.result)])

    def __getitem__(self, key):
        return self.result

    def __fspath__(self):
        return b"x"

    def __len__(self):
        return 1

    def __index__(self):
        return 1


class Clearing:
    """Empties the container that holds it at the first touch, so it may be its last reference."""

    def __init__(self, container):
        self.container = container

    def _clear(self, *args, **kwargs):
        container, self.container = self.container, None
        if container is not None:
            container.clear()
        return "x"

    def __getattr__(self, name):
        self._clear()
        raise AttributeError(name)

    __str__ = __repr__ = __fspath__ = __call__ = _clear

    def __eq__(self, other):
        self._clear()
        return False

    def __hash__(self):
        self._clear()
        return 0

    def __bool__(self):
        self._clear()
        return True

    def __len__(self):
        self._clear()
        return 0

    def __iter__(self):
        self._clear()
        return iter(())


def _clearing_list():
    items = []
    items.extend(Clearing(items) for _ in range(3))
    return items


def _clearing_dict():
    mapping = {}
    mapping.update((key, Clearing(mapping)) for key in ("a", "b", "c"))
    return mapping


def _self_dict():
    d = {"a": 1}
    d["self"] = d
    return d


def _self_list():
    items = [1]
    items.append(items)
    return items


def _mixed_items():
    return ["x", b"y", None, HostileStr("z"), "caf\udce9", "a\x00b", 10**400, 1.5, Raising(), ["x", b"y"]]


def _mixed_dict():
    return {"x": b"y", "n": None, "s": HostileStr("z"), "u": "caf\udce9", b"k": 1, 1: Raising(),
            HostileStr("k"): "v", "d": {"x": b"y", "l": [None]}, "l": _mixed_items()}


HOSTILE = {
    "None": lambda: None,
    "bytes": lambda: b"caf\xe9\x00",
    "str-subclass": lambda: HostileStr("x"),
    "lone-surrogate": lambda: "caf\udce9",
    "nul": lambda: "a\x00b",
    "huge-int": lambda: 10**400,
    "negative-int": lambda: -(2**70),
    "infinity": lambda: float("inf"),
    "nan": lambda: float("nan"),
    "raising": Raising,
    "recursing": Recursing,
    "reentrant-iterator": Reentrant,
    "impostor": Impostor,
    "impostor-of-none": lambda: Impostor(None),
    "impostor-of-int": lambda: Impostor(7),
    "impostor-of-str-subclass": lambda: Impostor(HostileStr("x")),
    "self-dict": _self_dict,
    "mixed-list": _mixed_items,
    "mixed-tuple": lambda: tuple(_mixed_items()),
    "mixed-dict": _mixed_dict,
    "clearing-list": _clearing_list,
    "clearing-dict": _clearing_dict,
    "self-list": _self_list,
}

# Values that replace module globals (lazy handles, settings snapshots, buffers, imports, siblings).
STATE_VALUES = ("None", "bytes", "raising", "recursing", "impostor", "impostor-of-none",
                "impostor-of-int", "self-dict")

# The call the child is in, for re-entrant iterators.
CURRENT = []


def _quietly(call):
    try:
        return call()
    except BaseException:
        return None


def _drain(result, limit=5):
    """Read a little of an iterator result, so lazy native stages run."""
    if hasattr(type(result), "__next__") and not isinstance(result, (str, bytes)):
        for _ in itertools.islice(result, limit):
            pass
    return result


# ---------------------------------------------------------------------------------------------
# Child: one module, every callable.


class SleepBudget(Exception):
    pass


class CallTimeout(Exception):
    pass


# Hostile module state can make a loop endless, as it would in Python; an alarm ends the call.
CALL_SECONDS = 5


def _end_call(signum, frame):
    raise CallTimeout("call took too long")


class Child:
    def __init__(self, module_name, root, progress):
        self.module_name = module_name
        self.root = root
        self.progress = progress
        self.sleeps = 0
        self.fixtures = {}

    def note(self, text):
        self.progress.write(text + "\n")
        self.progress.flush()

    # Safety -----------------------------------------------------------------------------------

    def fake_sleep(self, seconds=0):
        self.sleeps += 1
        if self.sleeps > 20:
            raise SleepBudget("sleep called too often")

    def guard_network(self):
        real_getaddrinfo = socket.getaddrinfo
        real_connect = socket.socket.connect
        real_connect_ex = socket.socket.connect_ex
        loopback = {"localhost", "127.0.0.1", "::1", "ip6-localhost"}

        def local_only(host):
            if isinstance(host, bytes):
                host = host.decode("ascii", "replace")
            if host not in loopback and not str(host).startswith("127."):
                raise OSError(f"hostile-input test: no network to {host!r}")

        def getaddrinfo(host, *args, **kwargs):
            local_only(host)
            return real_getaddrinfo(host, *args, **kwargs)

        def connect(sock, address):
            if isinstance(address, tuple):
                local_only(address[0])
            return real_connect(sock, address)

        def connect_ex(sock, address):
            if isinstance(address, tuple):
                local_only(address[0])
            return real_connect_ex(sock, address)

        socket.getaddrinfo = getaddrinfo
        socket.socket.connect = connect
        socket.socket.connect_ex = connect_ex
        # Only plain loopback HTTP is reached; reading the CA bundle for every client made
        # would take most of the run.
        import ssl

        ssl.SSLContext.load_verify_locations = lambda context, *args, **kwargs: None

    def set_up_project(self):
        # Bound, never listening: every connection is refused at once.
        self.refused = socket.socket()
        self.refused.bind(("127.0.0.1", 0))
        port = self.refused.getsockname()[1]
        local = f"http://127.0.0.1:{port}"
        project = self.root / "project"
        (project / "demo_proj").mkdir(parents=True)
        (project / "pyproject.toml").write_text(
            '[project]\nname = "demo_proj"\n\n[tool.vantrel.drc]\n'
            f'host = "{local}"\ntimeout = 4\n\n[tool.vantrel.api]\nhost = "{local}"\n',
            encoding="utf-8")
        os.environ["VTL_PROJECT_DIR"] = str(project)
        os.environ["VTL_WS_PORT"] = str(port)
        from vantrel import settings

        settings.configure(project_dir=project)
        import vantrel.core.database
        import vantrel.vantrel

        vantrel.core.database.open_database(":memory:")
        vantrel.vantrel.set_ws_port(port)
        self.fixtures["refused_port"] = port
        self.fixtures["local"] = local
        self.local = local

    def make_fixtures(self):
        makers = {
            "gds": self.make_gds,
            "spice": lambda: str(self.write(
                "top.sp", "* c\n.subckt top a b\nX1 a b straight length=1u\n.ends top\n")),
            "component": lambda: __import__("orbisk").components.straight(),
            "layout": lambda: __import__("orbisk").default_layout,
            "graph": lambda: __import__("networkx").DiGraph([("a", "b")]),
            "lazy": lambda: __import__("vantrel.core.lazy").core.lazy.lazy_import("json"),
            "package": lambda: types.ModuleType("hostile_pkg"),
            "error": lambda: ValueError("boom"),
            "tree": lambda: __import__("ast").parse("x = 1"),
            "rdb": lambda: __import__("klayout.rdb").rdb.ReportDatabase("t"),
            "pdk": lambda: __import__("vantrel.core.pdk").core.pdk.get_pdk(),
            "output": lambda: __import__("vantrel.core.solidview").core.solidview.Output.LAYER,
            "kdb_layout": self.read_gds,
            "trans": lambda: __import__("klayout.db").db.Trans(1, False, 10, 20),
            "root_path": lambda: self.root,
            "cell_file": lambda: self.write("cells.py", "import orbisk\n\n@orbisk.cell\ndef c():\n    pass\n"),
            "call": lambda: __import__("ast").parse("p = partial(f, a=1)").body[0].value,
            "ref_netlist": lambda: str(self.write("ref.yml", "nets:\n  - p1: a,o1\n    p2: b,o2\n")),
            "job": lambda: __import__("vantrel.core.rulestate").core.rulestate.parse_rulestate_response(
                '{"state": "RUNNING"}'),
            "hyper": lambda: __import__("vantrel.models").models.SimulationHyperparameters(),
        }
        self.fixtures["self"] = "x"
        for name, make in makers.items():
            try:
                self.fixtures[name] = make()
            except Exception:
                self.fixtures[name] = "x"

    def write(self, name, text):
        path = self.root / name
        path.write_text(text, encoding="utf-8")
        return path

    def read_gds(self):
        import klayout.db as kdb

        layout = kdb.Layout()
        layout.read(self.fixtures["gds"])
        return layout

    def make_gds(self):
        import klayout.db as kdb

        layout = kdb.Layout()
        top = layout.create_cell("top")
        top.shapes(layout.layer(1, 0)).insert(kdb.Box(0, 0, 1000, 500))
        top.shapes(layout.layer(99, 0)).insert(kdb.Text("pin", 0, 0))
        path = self.root / "top.gds"
        layout.write(str(path))
        return str(path)

    def benign(self, name):
        value = BENIGN_IN.get(self.module_name, {}).get(name, BENIGN.get(name, "x"))
        if isinstance(value, str) and value.startswith("@"):
            return self.fixtures[value[1:]]
        return value

    def module_hooks(self, module):
        if self.module_name == "telemetry":
            module.INTAKE_URL = self.local + "/api/v2/logs"

    def tear_down(self, module):
        if self.module_name == "telemetry":
            _quietly(module.shutdown)
        for thread in threading.enumerate():
            if isinstance(thread, threading.Timer):
                thread.cancel()
        for thread in threading.enumerate():
            if thread is not threading.current_thread() and not thread.daemon:
                thread.join(5)

    # Discovery --------------------------------------------------------------------------------

    def callables(self, module):
        """(qualified name, callable, is unbound method) for everything the module defines."""
        found = []
        for name, value in list(vars(module).items()):
            if name.startswith("__"):
                continue
            if isinstance(value, types.BuiltinFunctionType) and value.__self__ is module:
                found.append((name, value, False))
            elif isinstance(value, (functools.partial, functools._lru_cache_wrapper)):
                found.append((name, value, False))
                inner = getattr(value, "__wrapped__", getattr(value, "func", None))
                if inner is not None:
                    found.append((name + ".<inner>", inner, False))
            elif isinstance(value, type) and value.__module__ == module.__name__:
                for attr, member in vars(value).items():
                    if isinstance(member, (staticmethod, classmethod)):
                        found.append((f"{name}.{attr}", getattr(value, attr), False))
                    elif callable(member) and not isinstance(member, type):
                        found.append((f"{name}.{attr}", member, True))
                found.append((name, value, False))
        return [entry for entry in found if entry[0] not in SKIPPED]

    def instances(self, module):
        """Instances of the module's classes that a benign call can make."""
        made = {}
        for name, value in vars(module).items():
            if not isinstance(value, type) or value.__module__ != module.__name__:
                continue
            if issubclass(value, enum.Enum):
                made[name] = next(iter(value))
                continue
            instance = self.construct(value)
            if instance is not None:
                made[name] = instance
        return made

    @staticmethod
    def blank_instances(module):
        """Instances made without their __init__, so they hold none of their state."""
        blanks = {}
        for name, value in vars(module).items():
            if isinstance(value, type) and value.__module__ == module.__name__ \
                    and not issubclass(value, (enum.Enum, BaseException)):
                blank = _quietly(lambda: value.__new__(value))
                if blank is not None:
                    blanks[name] = blank
        return blanks

    def poke(self, owner, instance):
        """The protocols copying, pickling, printing and comparing run on any object."""
        import copy
        import pickle

        operations = {
            "repr": repr, "str": str, "hash": hash, "bool": bool, "dir": dir,
            "== raising": lambda obj: obj == Raising(), "missing attribute": lambda obj: obj.missing,
            "copy": copy.copy, "deepcopy": copy.deepcopy,
            "pickle": lambda obj: pickle.loads(pickle.dumps(obj)),
        }
        for label, operation in operations.items():
            self.note(f"{label} of a {owner}")
            self.call(owner, operation, [instance], {}, None)

    def construct(self, cls):
        try:
            signature = inspect.signature(cls)
        except (TypeError, ValueError):
            return _quietly(cls)
        args, kwargs = self.benign_arguments(list(signature.parameters.values()))
        return _quietly(lambda: cls(*args, **kwargs))

    # Calls ------------------------------------------------------------------------------------

    @staticmethod
    def signature(func, unbound):
        try:
            params = list(inspect.signature(func).parameters.values())
        except (TypeError, ValueError):
            kind = inspect.Parameter.POSITIONAL_ONLY
            params = [inspect.Parameter(f"arg{i}", kind) for i in range(2 + unbound)]
        return params

    def benign_arguments(self, params):
        args, kwargs, _ = self.arguments(params, None, None)
        return args, kwargs

    def slot_calls(self, params):
        """(slot label, args maker) for each hostile value in each parameter, benign elsewhere."""
        for index, param in enumerate(params):
            for label, make in HOSTILE.items():
                yield f"{param.name}={label}", functools.partial(self.arguments, params, index, make)
        if not any(p.kind is p.VAR_KEYWORD for p in params):
            return
        for label, make in HOSTILE.items():
            yield f"**extra={label}", functools.partial(self.arguments, params, "extra", make)

    def arguments(self, params, hostile_at, make):
        """Positional and keyword arguments with the made value at `hostile_at`, benign elsewhere."""
        value = make() if make else None
        overrides = BENIGN_IN.get(self.module_name, {})
        args, kwargs = [], {}
        for position, param in enumerate(params):
            if param.kind is param.VAR_KEYWORD:
                if hostile_at == "extra":
                    kwargs["extra"] = value
                continue
            if position == hostile_at:
                current = value
            elif param.name in SMALL:
                current = SMALL[param.name]
            elif param.name in overrides or param.default is param.empty:
                current = self.benign(param.name)
            elif param.kind is param.KEYWORD_ONLY:
                continue
            else:
                current = param.default
            if param.kind is param.KEYWORD_ONLY:
                kwargs[param.name] = current
            else:
                args.append(current)
        return args, kwargs, value

    def call(self, qualname, func, args, kwargs, value):
        def run():
            return func(*args, **kwargs)

        CURRENT.append(run)
        self.sleeps = 0
        signal.setitimer(signal.ITIMER_REAL, CALL_SECONDS)
        try:
            result = run()
            if isinstance(value, Reentrant):
                value.target = result if hasattr(type(result), "__next__") else None
            _drain(result)
        except BaseException:
            pass
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            CURRENT.pop()

    def near_limit(self, qualname, func, args, kwargs):
        """Run the benign call with only a few frames left before the recursion limit."""

        def descend(remaining):
            if remaining > 0:
                return descend(remaining - 1)
            return self.call(qualname, func, args, kwargs, None)

        depth = len(inspect.stack(0))
        limit = sys.getrecursionlimit()
        for spare in NEAR_LIMIT:
            self.note(f"{qualname} near the recursion limit ({spare} frames spare)")
            _quietly(lambda: descend(limit - depth - spare - 4))

    def run(self):
        import importlib

        self.note(f"import vantrel.core.{self.module_name}")
        module = importlib.import_module(f"vantrel.core.{self.module_name}")
        self.module_hooks(module)
        self.make_fixtures()
        instances = self.instances(module)
        blanks = self.blank_instances(module)
        for qualname, func, unbound in self.callables(module):
            params = self.signature(func, unbound)
            owner = qualname.split(".")[0]
            if unbound and owner in instances:
                self.fixtures["self"] = instances[owner]
            else:
                self.fixtures["self"] = "x"
            if unbound and owner in instances:
                bound = getattr(instances[owner], func.__name__, None) if hasattr(func, "__name__") else None
                if callable(bound):
                    self.exercise(f"{qualname} (bound)", bound, params[1:])
            self.exercise(qualname, func, params)
            if unbound and owner in blanks:
                args, kwargs = self.benign_arguments(params[1:])
                self.note(f"{qualname} on an instance never initialised")
                self.call(qualname, func, [blanks[owner], *args], kwargs, None)
        for owner, instance in [*instances.items(), *blanks.items()]:
            self.poke(owner, instance)
        self.swap_state(module)
        self.tear_down(module)
        self.note("done")

    def swap_state(self, module):
        """Every function once more with each global it may read late replaced by a hostile value."""
        functions = [(name, func) for name, func, unbound in self.callables(module)
                     if not unbound and not isinstance(func, type) and "." not in name]
        for name in self.state_names(module):
            saved = vars(module)[name]
            for label in STATE_VALUES:
                setattr(module, name, HOSTILE[label]())
                for qualname, func in functions:
                    args, kwargs = self.benign_arguments(self.signature(func, False))
                    self.note(f"{qualname}() with {name}={label}")
                    self.call(qualname, func, args, kwargs, None)
            setattr(module, name, saved)

    @staticmethod
    def state_names(module):
        """Every global a function may read at call time: handles, state, imports and siblings."""
        return [name for name in vars(module) if not name.startswith("__") and name != "TYPE_CHECKING"]

    def exercise(self, qualname, func, params):
        for slot, make_call in self.slot_calls(params):
            args, kwargs, value = make_call()
            self.note(f"{qualname}({slot})")
            self.call(qualname, func, args, kwargs, value)
        args, kwargs = self.benign_arguments(params)
        for label, odd_args, odd_kwargs in self.odd_calls(params, args, kwargs):
            self.note(f"{qualname}({label})")
            self.call(qualname, func, odd_args, odd_kwargs, None)
        self.near_limit(qualname, func, args, kwargs)

    def odd_calls(self, params, args, kwargs):
        """Argument lists no declaration expects: very many, and keyword names of odd text."""
        yield "300 more positionals", [*args, *["x"] * 300], kwargs
        yield "odd keyword names", args, {**kwargs, "caf\udce9": 1, "a\x00b": 2, "": 3}
        by_name_args, by_name_kwargs = [], {}
        for param in params:
            if param.kind in (param.POSITIONAL_OR_KEYWORD, param.KEYWORD_ONLY):
                by_name_kwargs[HostileStr(param.name)] = self.benign(param.name)
            elif param.kind is param.POSITIONAL_ONLY:
                by_name_args.append(self.benign(param.name))
        yield "every keyword named by a str subclass", by_name_args, by_name_kwargs


def child_main(module_name, root):
    root = Path(root)
    os.chdir(root)
    os.environ["HOME"] = os.environ["TMPDIR"] = str(root)
    import tempfile

    tempfile.tempdir = str(root)
    with open(root / "progress.txt", "w", encoding="utf-8", errors="backslashreplace") as progress:
        child = Child(module_name, root, progress)
        time.sleep = child.fake_sleep
        signal.signal(signal.SIGALRM, _end_call)
        child.guard_network()
        child.set_up_project()
        child.run()


# ---------------------------------------------------------------------------------------------
# Parent: one case per module.


def _last_progress(root):
    path = root / "progress.txt"
    if not path.exists():
        return "(no progress written)"
    lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
    return lines[-1] if lines else "(no progress written)"


def _run_child(module_name, root):
    env = dict(os.environ, MPLBACKEND="Agg", PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.pop("VTL_WS_PORT", None)
    try:
        child = subprocess.run(
            [sys.executable, __file__, module_name, str(root)], env=env, cwd=root,
            capture_output=True, text=True, errors="replace", timeout=900)
    except subprocess.TimeoutExpired:
        return f"hung in: {_last_progress(root)}"
    if child.returncode == 0 and _last_progress(root) == "done":
        return None
    if child.returncode < 0:
        how = f"died by {signal.Signals(-child.returncode).name}"
    else:
        how = f"exited with {child.returncode}"
    return f"{how} in: {_last_progress(root)}\n{child.stderr[-4000:]}"


@pytest.fixture(scope="module")
def children(request, tmp_path_factory):
    """The selected modules' children, started together on a pool as wide as the machine."""
    selected = [item.callspec.params["module_name"] for item in request.session.items
                if getattr(item, "originalname", None) == "test_hostile_values_never_crash"]
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        yield {name: pool.submit(_run_child, name, tmp_path_factory.mktemp(name)) for name in selected}


@pytest.mark.parametrize("module_name", MODULES)
def test_hostile_values_never_crash(module_name, children):
    failure = children[module_name].result()
    if failure:
        pytest.fail(f"vantrel.core.{module_name} {failure}")


# ---------------------------------------------------------------------------------------------
# Inputs nested far past the interpreter's recursion limit. Each gives its answer or RecursionError;
# a child runs each, so a native stack overflow fails one case.

DEEP = {
    "depgraph: a cell module of 120,000 dotted parts": """
import types
import vantrel.core.depgraph as dg
name = ".".join(f"m{i}" for i in range(120_000))
cell = types.FunctionType((lambda: None).__code__, {})
cell.__module__ = name
answer = lambda: dg._extract_module_names(types.SimpleNamespace(cells={"c": cell})) == [name]
""",
    "imports: an assignment target of 100,000 nested tuples": """
import ast
import vantrel.core.imports as im
target = ast.Name(id="p", ctx=ast.Store())
value = ast.Call(func=ast.Name(id="partial", ctx=ast.Load()), args=[], keywords=[])
for _ in range(100_000):
    target = ast.Tuple(elts=[target], ctx=ast.Store())
    value = ast.Tuple(elts=[value], ctx=ast.Load())
answer = lambda: im._contains_partial_call(ast.Assign(targets=[target], value=value), "p") is True
""",
}

DEEP_RUN = """
try:
    print(answer())
except RecursionError:
    print("RecursionError")
"""


@pytest.mark.parametrize("case", DEEP)
def test_deep_input(case):
    done = run_snippet(DEEP[case] + DEEP_RUN)
    assert done.returncode == 0, done.stderr[-4000:]
    assert done.stdout.strip() in ("True", "RecursionError")


if __name__ == "__main__":
    child_main(*sys.argv[1:3])
