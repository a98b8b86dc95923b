"""Pytest fixtures and helpers for suites built on the host stand-ins.

Enable with ``pytest_plugins = ["host_testing.fixtures"]`` in a conftest.
"""

import contextlib
import importlib.abc
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import traceback
from dataclasses import dataclass
from pathlib import Path

import pytest

PROJECT_NAME = "demo_proj"

_PYPROJECT = f"""\
[project]
name = "{PROJECT_NAME}"

[tool.vantrel]
"""


@dataclass(frozen=True)
class HostProject:
    """A small project on disk; every path is absolute and resolved."""

    project_dir: Path
    name: str
    pyproject: Path
    pics_dir: Path
    build_dir: Path
    gds_dir: Path
    log_dir: Path
    simulations_dir: Path

    @classmethod
    def at(cls, project_dir, name):
        build_dir = project_dir / "build"
        return cls(
            project_dir=project_dir,
            name=name,
            pyproject=project_dir / "pyproject.toml",
            pics_dir=project_dir / name,
            build_dir=build_dir,
            gds_dir=build_dir / "gds",
            log_dir=build_dir / "logs",
            simulations_dir=build_dir / "simulations",
        )

    def write(self, relative_path, text):
        """Write `text` to a file given relative to the project directory; return its path."""
        path = self.project_dir / relative_path
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
        return path

    def env(self):
        """The current environment with VTL_PROJECT_DIR pointing at this project."""
        return dict(os.environ, VTL_PROJECT_DIR=str(self.project_dir))


def _reset_ide_client():
    import vantrel.vantrel

    vantrel.vantrel.set_ws_port(None)
    vantrel.vantrel.clear_sent_texts()


def _reset_kernel_show():
    try:
        import pallumet.kcell
    except ModuleNotFoundError as error:
        if error.name != "pallumet":
            raise
        return
    pallumet.kcell.show_calls.clear()
    pallumet.kcell.show_error = None


def _reset_core_stand_ins():
    import vantrel.core.database
    import vantrel.core.models

    vantrel.core.database.open_database(":memory:")
    vantrel.core.models.calls.clear()


def _close_factory_db():
    import vantrel.core.database

    vantrel.core.database.close_database()


@pytest.fixture
def host_project(tmp_path):
    """A configured project "demo_proj" in `tmp_path`, with the stand-ins' state cleared."""
    from vantrel import settings

    project = HostProject.at(tmp_path.resolve(), PROJECT_NAME)
    project.pyproject.write_text(_PYPROJECT, encoding="utf-8")
    project.pics_dir.mkdir()
    settings.configure(project_dir=project.project_dir)
    _reset_ide_client()
    _reset_kernel_show()
    _reset_core_stand_ins()
    try:
        yield project
    finally:
        settings.reset()
        # Closes a connection the test may have left open.
        _reset_ide_client()
        _close_factory_db()


@pytest.fixture
def refused_port():
    """A loopback port that refuses connections: bound, never listening."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        yield sock.getsockname()[1]


@pytest.fixture
def ide_server(host_project):
    """A running FakeIdeServer whose port the IDE client uses."""
    # Imported here so that loading the plugin does not load websockets.
    import vantrel.vantrel
    from host_testing.ide_server import FakeIdeServer

    server = FakeIdeServer()
    vantrel.vantrel.set_ws_port(server.port)
    try:
        yield server
    finally:
        vantrel.vantrel.set_ws_port(None)
        server.close()


def _is_blocked(fullname, names):
    return any(fullname == name or fullname.startswith(name + ".") for name in names)


class _BlockingFinder(importlib.abc.MetaPathFinder):
    def __init__(self, names):
        self.names = names

    def find_spec(self, fullname, path=None, target=None):
        if _is_blocked(fullname, self.names):
            raise ModuleNotFoundError(f"No module named {fullname!r}", name=fullname)
        return None


@contextlib.contextmanager
def block_imports(*names):
    """Make the named modules and their submodules look not installed for the duration."""
    hidden_modules = {
        fullname: module
        for fullname, module in sys.modules.items()
        if _is_blocked(fullname, names)
    }
    # `from parent import child` would otherwise find the child as a package attribute.
    hidden_attributes = []
    for fullname, module in hidden_modules.items():
        parent_name, _, child = fullname.rpartition(".")
        parent = sys.modules.get(parent_name)
        if parent is not None and getattr(parent, child, None) is module:
            hidden_attributes.append((parent, child, module))
    finder = _BlockingFinder(names)
    for fullname in hidden_modules:
        del sys.modules[fullname]
    for parent, child, _ in hidden_attributes:
        delattr(parent, child)
    sys.meta_path.insert(0, finder)
    try:
        yield
    finally:
        sys.meta_path.remove(finder)
        for fullname in [n for n in sys.modules if _is_blocked(n, names)]:
            del sys.modules[fullname]
        sys.modules.update(hidden_modules)
        for parent, child, module in hidden_attributes:
            setattr(parent, child, module)


def _snippet_env(env):
    child_env = dict(os.environ if env is None else env)
    child_env["PYTHONPATH"] = os.pathsep.join(entry for entry in sys.path if entry)
    return child_env


def run_snippet(code, *, env=None, cwd=None):
    """Run `code` in a fresh interpreter that sees this process's sys.path.

    `env` is the child's whole environment (default: the current one). The
    completed process is returned with text stdout and stderr.
    """
    return subprocess.run(
        [sys.executable, "-c", code],
        env=_snippet_env(env),
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=120,
    )


def limit_file_size(limit):
    """In a child process: writes past `limit` bytes fail with EFBIG, as on a full disk; None lifts it.

    SIGXFSZ is ignored, so a write past the limit fails instead of ending the process.
    """
    import resource
    import signal

    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    soft = resource.RLIM_INFINITY if limit is None else limit
    resource.setrlimit(resource.RLIMIT_FSIZE, (soft, resource.RLIM_INFINITY))


def start_snippet(code, *, env=None, cwd=None, stdin=None):
    """Start `code` as `run_snippet` runs it and return the running process, with text pipes.

    Several such children run at once; the caller waits with `communicate(timeout=...)`.
    `stdin=subprocess.PIPE` lets the caller tell a child when to go on.
    """
    return subprocess.Popen(
        [sys.executable, "-c", code],
        env=_snippet_env(env),
        cwd=cwd,
        stdin=stdin,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def call_interrupted(call, point, error=KeyboardInterrupt):
    """Call `call()` with `error` raised at its `point`-th profile event (from 0), where an
    interrupt or a failed allocation could land.

    Returns whether it was raised, and the exception the call ended with (None when it returned).
    Sweeping `point` up from 0 until it is not raised reaches every such place of the call.
    """
    here = sys._getframe()
    events, fired = 0, False

    def profile(frame, event, arg):
        nonlocal events, fired
        if frame is here or fired:
            return
        if events == point:
            fired = True
            raise error(f"raised at {event} in {frame.f_code.co_qualname}")
        events += 1

    sys.setprofile(profile)
    try:
        call()
    except BaseException as raised:
        return fired, raised
    finally:
        sys.setprofile(None)
    return fired, None


def fork_beside(held, call, seconds=10):
    """Fork while another thread is inside `held(ready, release)`, once it has set `ready`, and
    run `call()` in the child, which SIGALRM ends after `seconds`; `held` returns once `release`
    is set. Returns the child's exit code: 0 when `call` returned, 1 when it raised (its traceback
    on stderr), -SIGALRM when it hung.

    Run it in a child process of its own (see `run_snippet`): forking a test runner is unsafe.
    """
    ready, release = threading.Event(), threading.Event()
    thread = threading.Thread(target=held, args=(ready, release))
    thread.start()
    try:
        assert ready.wait(seconds), "the other thread never got there"
        pid = os.fork()
        if pid == 0:
            signal.alarm(seconds)
            code = 0
            try:
                call()
            except BaseException:
                traceback.print_exc()
                code = 1
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(code)
    finally:
        release.set()
        thread.join()
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


def holding(lock):
    """A `held` for `fork_beside` that holds `lock` until released."""

    def held(ready, release):
        lock.acquire()
        try:
            ready.set()
            release.wait()
        finally:
            lock.release()

    return held


def forked_beside_lock(module, lock, call):
    """In a child interpreter, run `call` (the source of a function taking `module`) in a child of
    fork made while another thread holds the module's `lock`; that child's exit code, as
    `fork_beside` gives it, its stderr shown when it is not 0."""
    done = run_snippet(
        "import importlib\n"
        "from host_testing.fixtures import fork_beside, holding\n"
        f"module = importlib.import_module({module!r})\n"
        f"print(fork_beside(holding(module.{lock}), lambda: ({call})(module)))\n"
    )
    assert done.returncode == 0 and done.stdout.strip(), done.stderr
    if done.stdout.strip() != "0":
        sys.stderr.write(done.stderr)
    return int(done.stdout)


@pytest.fixture
def private_tempdir(tmp_path, monkeypatch):
    """`tempfile`'s directory made the test's own, so what other processes leave there never counts."""
    area = tmp_path / "tmp"
    area.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(area))
    return area


@pytest.fixture
def factory_db():
    """The factory database module on a fresh in-memory database."""
    import vantrel.core.database

    vantrel.core.database.open_database(":memory:")
    try:
        yield vantrel.core.database
    finally:
        vantrel.core.database.close_database()



@pytest.fixture
def drc_server():
    """A running FakeDrcServer (key "test-key"); tests pass its `url` as the job server's host."""
    from host_testing.drc_server import FakeDrcServer

    server = FakeDrcServer()
    try:
        yield server
    finally:
        server.close()


def _empty_default_layout():
    import orbisk

    orbisk.default_layout.clear(keep_layers=True)


@pytest.fixture
def clean_default_layout():
    """The default layout without cells (layers and factories kept), before and after the test."""
    import orbisk

    _empty_default_layout()
    try:
        yield orbisk.default_layout
    finally:
        _empty_default_layout()


@pytest.fixture
def intake_server():
    """A running FakeIntakeServer; tests point telemetry's INTAKE_URL at its `url`."""
    from host_testing.intake_server import FakeIntakeServer

    server = FakeIntakeServer()
    try:
        yield server
    finally:
        server.close()


@pytest.fixture
def ostrand_engine():
    """The test-only `ostrand` package, importable for the test, with its state reset."""
    import importlib

    engines = str(Path(__file__).resolve().parent / "engines")
    sys.path.insert(0, engines)
    try:
        engine = importlib.import_module("ostrand")
        engine.calls.clear()
        engine.error = None
        engine.result = None
        yield engine
    finally:
        sys.path.remove(engines)
        for name in [n for n in sys.modules if n == "ostrand" or n.startswith("ostrand.")]:
            del sys.modules[name]
