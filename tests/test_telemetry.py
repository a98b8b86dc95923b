"""Telemetry: entries, the buffer, batched posts to the log-intake service and the periodic timer."""

import collections.abc
import inspect
import logging
import math
import random
import re
import socket
import sys
import threading
import time
import traceback
import types
from pathlib import Path

import httpx
import pytest

import vantrel
import vantrel.core.telemetry as telemetry
from host_testing.fixtures import run_snippet
from vantrel import settings

TOKEN = telemetry.CLIENT_TOKEN
QUERY = f"dd-api-key={TOKEN}&ddsource=python&service=vantrel-server"


def stop_telemetry():
    """Disabled, every timer chain ended (a tick already running may arm one more), buffer empty."""
    telemetry._enabled = False
    while (timer := telemetry._flush_timer) is not None:
        telemetry._stop_periodic_flush()
        try:
            timer.join(timeout=5)
        except RuntimeError:
            pass  # stored but not started yet: it starts cancelled and ends at once
    telemetry._buffer.clear()
    telemetry._env = "unknown"
    telemetry._version = ""


@pytest.fixture(autouse=True)
def fresh_state():
    yield
    stop_telemetry()


@pytest.fixture
def service(intake_server, monkeypatch):
    monkeypatch.setattr(telemetry, "INTAKE_URL", intake_server.url)
    yield intake_server
    # Before the real address comes back: no tick may post anywhere but the fake.
    stop_telemetry()


@pytest.fixture
def clients(monkeypatch):
    """Records every HTTP client telemetry makes: its time-out and whether it was closed."""
    made = []

    class RecordingClient(httpx.Client):
        def __init__(self, *, timeout):
            super().__init__(timeout=timeout)
            self.timeout_given = timeout
            made.append(self)

    monkeypatch.setattr(telemetry, "httpx", types.SimpleNamespace(Client=RecordingClient))
    return made


def enabled():
    telemetry._enabled = True


def queue(count, start=0):
    for n in range(start, start + count):
        telemetry._buffer.append({"n": n})


def numbers(batch):
    return [entry["n"] for entry in batch]


# ---- module frame -------------------------------------------------------------------------------

def test_load_footprint_constants_and_state():
    code = """
import sys
import vantrel.core.telemetry as t
print(repr(([n for n in vars(t) if not n.startswith("__")],
            [m in sys.modules for m in ("httpx", "vantrel.settings", "vantrel.core.lazy")])))
"""
    done = run_snippet(code)
    assert done.returncode == 0, done.stderr
    names, loaded = eval(done.stdout)
    assert names[:20] == ["platform", "socket", "sys", "threading", "traceback", "Any", "httpx",
                          "FLUSH_INTERVAL_S", "MAX_BUFFER_SIZE", "MAX_PAYLOAD_ITEMS", "SERVICE", "SOURCE",
                          "INTAKE_URL", "CLIENT_TOKEN", "_enabled", "_env", "_version", "_buffer",
                          "_buffer_lock", "_flush_timer"]
    assert loaded == [True, False, False]
    assert (telemetry.FLUSH_INTERVAL_S, telemetry.MAX_BUFFER_SIZE, telemetry.MAX_PAYLOAD_ITEMS) == (10, 50, 50)
    assert (telemetry.SERVICE, telemetry.SOURCE) == ("vantrel-server", "python")
    assert telemetry.INTAKE_URL == "https://log-intake.vantrel.example/api/v2/logs"
    assert re.fullmatch("[a-z]{3}[0-9a-f]{32}", TOKEN)
    assert (telemetry._enabled, telemetry._env, telemetry._version, telemetry._buffer,
            telemetry._flush_timer) == (False, "unknown", "", [], None)
    assert type(telemetry._buffer_lock) is type(threading.Lock())


@pytest.mark.parametrize("name, signature", [
    ("init", "()"), ("shutdown", "()"), ("track_error", "(error, context=None)"),
    ("track_warning", "(message, context=None)"), ("_normalize_error", "(error)"), ("_now_ms", "()"),
    ("_resolve_environment", "()"), ("_enqueue", "(entry)"), ("_flush", "()"),
    ("_start_periodic_flush", "()"), ("_stop_periodic_flush", "()"),
])
def test_signatures(name, signature):
    assert str(inspect.signature(getattr(telemetry, name))) == signature


# ---- entries ------------------------------------------------------------------------------------

@pytest.mark.parametrize("call, message", [
    (lambda: telemetry.track_warning(1), "Argument 'message' has incorrect type (expected str, got int)"),
    (lambda: telemetry.track_warning("m", __import__("collections").OrderedDict()),
     "Argument 'context' has incorrect type (expected dict, got OrderedDict)"),
    (lambda: telemetry.track_error(ValueError(), []), "Argument 'context' has incorrect type (expected dict, got list)"),
    (lambda: telemetry._enqueue([]), "Argument 'entry' has incorrect type (expected dict, got list)"),
])
def test_arguments_are_checked_also_while_disabled(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


def test_disabled_tracking_does_nothing(clients):
    assert telemetry.track_error(ValueError("x"), {"a": 1}) is None
    assert telemetry.track_warning("w") is None
    telemetry.shutdown()
    assert telemetry._buffer == [] and clients == []


def test_error_entry(monkeypatch):
    monkeypatch.setattr(telemetry, "_env", "staging")
    monkeypatch.setattr(telemetry, "_version", "1.2.3")
    monkeypatch.setattr(__import__("time"), "time", lambda: 1700000000.1239)
    enabled()
    caller = {"job": 7, "python_version": "mine"}
    try:
        try:
            raise KeyError("inner")
        except KeyError as inner:
            raise RuntimeError("") from inner
    except RuntimeError as error:
        telemetry.track_error(error, caller)
        stack = "".join(traceback.format_exception(error))
    assert caller == {"job": 7, "python_version": "mine"}
    [entry] = telemetry._buffer
    assert entry == {
        "message": "Unknown error", "status": "error", "service": "vantrel-server", "ddsource": "python",
        "ddtags": "env:staging,version:1.2.3", "hostname": "vtl-server-" + socket.gethostname(),
        "date": 1700000000123, "error": {"kind": "RuntimeError", "message": "", "stack": stack},
        "context": {"server_version": "1.2.3", "python_version": "mine", "os_platform": sys.platform,
                    "os_release": __import__("platform").release(), "job": 7}}
    assert list(entry) == ["message", "status", "service", "ddsource", "ddtags", "hostname", "date", "error",
                           "context"]
    assert list(entry["context"])[:2] == ["server_version", "python_version"]
    assert "KeyError: 'inner'" in stack and "direct cause" in stack


class Odd:
    def __str__(self):
        return "odd value"


class Text(str):
    pass


@pytest.mark.parametrize("error, kind, message", [
    ("disk full", "Error", "disk full"),
    (Text("sub"), "Error", "sub"),
    (404, "Error", "404"),
    (Odd(), "Error", "odd value"),
    (KeyboardInterrupt("stop"), "Error", "stop"),
    (OSError(2, "gone"), "FileNotFoundError", "[Errno 2] gone"),
])
def test_normalized_errors(error, kind, message):
    normalized = telemetry._normalize_error(error)
    assert list(normalized) == ["kind", "message", "stack"]
    assert (normalized["kind"], normalized["message"]) == (kind, message)
    assert (normalized["stack"] == "") == (not isinstance(error, Exception))


def test_warning_entry_and_context_merging():
    enabled()
    telemetry.track_warning("", None)
    telemetry.track_warning("low", {})
    telemetry.track_warning("disk", {"server_version": "theirs", "free_mb": 12})
    empty, plain, merged = telemetry._buffer
    assert list(empty) == ["message", "status", "service", "ddsource", "ddtags", "hostname", "date", "context"]
    assert (empty["message"], empty["status"]) == ("", "warn")
    assert empty["context"] == plain["context"] == {"server_version": "", "python_version": sys.version.split()[0]}
    assert list(merged["context"].items()) == [("server_version", "theirs"),
                                               ("python_version", sys.version.split()[0]), ("free_mb", 12)]


# ---- init and the environment --------------------------------------------------------------------

@pytest.mark.parametrize("api, environment", [
    ({}, "production"),
    ({"host": "https://app.vantrel.example"}, "production"),
    ({"host": "https://API.Vantrel.Example:8443/v1"}, "production"),
    ({"host": "http://dev.vantrel.example"}, "development"),
    ({"host": "https://api.dev.vantrel.example"}, "development"),
    ({"host": "https://user@demo.vantrel.example"}, "staging"),
    ({"host": "https://trial.vantrel.example/"}, "trial"),
    ({"host": "https://other.example"}, "unknown"),
    ({"host": "api.vantrel.example"}, "unknown"),
    ({"host": ""}, "unknown"),
    ({"host": None}, "unknown"),
    ({"host": 42}, "unknown"),
    ({"host": "http://[broken"}, "unknown"),
])
def test_environment_from_the_api_host(host_project, api, environment):
    settings.configure(project_dir=host_project.project_dir, settings={"api": api, "pdk": {"name": "g"}})
    assert telemetry._resolve_environment() == environment


def test_environment_without_api_table_or_readable_settings(host_project):
    settings.configure(project_dir=host_project.project_dir, settings={"pdk": {"name": "g"}})
    assert telemetry._resolve_environment() == "production"
    settings.configure(project_dir=host_project.project_dir, get_settings_error=RuntimeError("unreadable"))
    assert telemetry._resolve_environment() == "unknown"
    telemetry.init()
    assert (telemetry._enabled, telemetry._env, telemetry._version) == (True, "unknown", vantrel.__version__)


def test_environment_survives_arbitrary_host_texts(host_project):
    rng = random.Random(7)
    alphabet = "abcdefghijklmnopqrstuvwxyz.:/@[]%?#-0123456789 \u00e9\u4e2d"
    for _ in range(300):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 30)))
        settings.configure(project_dir=host_project.project_dir, settings={"api": {"host": text}})
        assert telemetry._resolve_environment() in {"production", "development", "staging", "trial", "unknown"}


def test_init_reads_version_each_time_and_fails_cleanly_without_one(host_project, monkeypatch):
    monkeypatch.setattr(vantrel, "__version__", "4.5.6")
    telemetry.init()
    assert (telemetry._enabled, telemetry._env, telemetry._version) == (True, "production", "4.5.6")
    telemetry.shutdown()
    monkeypatch.delattr(vantrel, "__version__")
    with pytest.raises(ImportError, match="cannot import name '__version__' from 'vantrel'"):
        telemetry.init()
    assert (telemetry._enabled, telemetry._version, telemetry._flush_timer) == (False, "4.5.6", None)


# ---- batches and posts ---------------------------------------------------------------------------

def test_fiftieth_entry_posts_from_the_callers_thread(service):
    enabled()
    queue(49)
    telemetry.track_warning("fiftieth")
    assert len(service.requests) == 1 and telemetry._buffer == []
    [request] = service.requests
    assert (request["path"], request["query"]) == ("/api/v2/logs", QUERY)
    assert dict(request["headers"])["Content-Type"] == "application/json"
    assert numbers(request["json"][:49]) == list(range(49)) and request["json"][49]["message"] == "fiftieth"


def test_flush_takes_the_oldest_fifty_and_shutdown_posts_one_batch(service, clients):
    telemetry._flush()
    assert clients == [] and service.requests == []
    queue(70)
    assert telemetry._flush() is None
    assert numbers(service.batches[0]) == list(range(50)) and numbers(telemetry._buffer) == list(range(50, 70))
    queue(100, start=70)
    telemetry.shutdown()
    assert numbers(service.batches[1]) == list(range(50, 100))
    assert numbers(telemetry._buffer) == list(range(100, 170))
    assert [c.timeout_given for c in clients] == [5.0, 5.0] and all(c.is_closed for c in clients)


@pytest.mark.parametrize("failure", ["refused", "dropped", "404", "503", "stalled"])
def test_a_failed_post_loses_only_its_batch(service, monkeypatch, refused_port, failure):
    url = service.url
    listener = socket.socket()
    if failure == "refused":
        url = f"http://127.0.0.1:{refused_port}/api/v2/logs"
    elif failure == "dropped":
        service.drop_connections = True
    elif failure in ("404", "503"):
        service.reply_status = int(failure)
    else:
        # Accepted by the kernel, never answered: the client's time-out ends the post.
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        url = f"http://127.0.0.1:{listener.getsockname()[1]}/api/v2/logs"
        monkeypatch.setattr(telemetry, "httpx", types.SimpleNamespace(
            Client=lambda timeout: httpx.Client(timeout=min(timeout, 0.2))))
    monkeypatch.setattr(telemetry, "INTAKE_URL", url)
    queue(3)
    assert telemetry._flush() is None
    assert telemetry._buffer == []
    listener.close()
    monkeypatch.setattr(telemetry, "INTAKE_URL", service.url)
    monkeypatch.setattr(telemetry, "httpx", httpx)
    service.drop_connections, service.reply_status = False, 202
    queue(2, start=3)
    telemetry._flush()
    assert numbers(service.batches[-1]) == [3, 4]
    # Delivered or not, the batch is never sent again.
    assert sum(numbers(b) == [0, 1, 2] for b in service.batches) == (failure in ("dropped", "404", "503"))


def test_a_post_in_flight_blocks_no_other_caller(service):
    service.hold.clear()
    service.trickle_interval = 0.05
    enabled()
    queue(1)
    poster = threading.Thread(target=telemetry._flush)
    poster.start()
    service.wait_for(1)
    assert poster.is_alive()
    telemetry.track_warning("while posting")
    assert telemetry._buffer_lock.acquire(blocking=False)
    telemetry._buffer_lock.release()
    assert [e["message"] for e in telemetry._buffer] == ["while posting"]
    service.hold.set()
    poster.join(timeout=5)
    assert not poster.is_alive()


SLOW_CALLERS = """
import atexit, logging, time, types
import httpx
import vantrel.core.telemetry as t

logging.basicConfig(level=logging.DEBUG)
t.httpx = types.SimpleNamespace(Client=lambda timeout: httpx.Client(timeout=1.0))
t.INTAKE_URL = {url!r}
t._enabled = True

def timed(call):
    start = time.monotonic()
    call()
    return time.monotonic() - start

for _ in range(49):
    t.track_warning("w")
fiftieth = timed(lambda: t.track_warning("fiftieth"))
t.track_warning("at shutdown")
at_shutdown = timed(t.shutdown)
t._buffer.append({{"n": "at exit"}})
atexit.register(t.shutdown)
print(fiftieth, at_shutdown, time.monotonic())
"""


@pytest.mark.parametrize("answer", ["trickling", "endless"])
def test_a_slow_answer_holds_no_caller_past_the_client_time_out(service, answer):
    """The 50th entry, shutdown() and the process exit that runs it each wait at most the
    client's time-out (1 s here) as a whole, and the token shows in none of the child's logs."""
    if answer == "trickling":
        service.hold.clear()
        service.trickle_interval = 0.2
    else:
        service.endless_answer = True
    done = run_snippet(SLOW_CALLERS.format(url=service.url))
    exited = time.monotonic()
    assert done.returncode == 0, done.stderr
    fiftieth, at_shutdown, exiting = map(float, done.stdout.split())
    assert fiftieth < 4 and at_shutdown < 4 and exited - exiting < 4
    assert [len(batch) for batch in service.wait_for(3)] == [50, 1, 1]
    assert "DEBUG:httpcore" in done.stderr and TOKEN not in done.stdout + done.stderr


def test_entries_json_cannot_write_are_dropped_alone(service):
    enabled()
    for context in ({"n": 0}, {"bad": {1, 2}}, {"n": 1}, {"where": Path("/x")}, {"n": 2}, {"v": math.nan},
                    {"s": "\ud800"}, {"n": 3}):
        telemetry.track_warning("w", context)
    telemetry._flush()
    [batch] = service.batches
    assert [e["context"]["n"] for e in batch] == [0, 1, 2, 3]


def test_the_client_token_stays_out_of_logs(service, caplog, capfd):
    caplog.set_level(logging.DEBUG)
    queue(1)
    telemetry._flush()
    assert service.requests[0]["query"] == QUERY
    records = [r for r in caplog.records if r.name == "httpx"]
    assert records and all(TOKEN not in r.getMessage() and TOKEN not in str(r.args) for r in records)
    assert "dd-api-key=***" in records[0].getMessage()
    assert TOKEN not in caplog.text and TOKEN not in capfd.readouterr().err


@pytest.fixture
def httpx_warning(capsys, monkeypatch):
    """`logger.warning` on the httpx logger, seen by one handler, which reports a failing record
    on stderr; the records it received are in `.records`."""
    monkeypatch.setattr(logging, "raiseExceptions", True)
    logger = logging.getLogger("httpx")
    records = []

    class Recording(logging.StreamHandler):
        def emit(self, record):
            records.append(record)
            self.stream = sys.stderr  # the test's own capture
            super().emit(record)

    handler = Recording()

    def warning(msg, *args):
        # Kept from propagating during the call only: pytest adds its own handlers, which raise
        # on a failing record, to every logger that does not propagate when a test phase starts.
        propagate, logger.propagate = logger.propagate, False
        logger.addHandler(handler)
        try:
            logger.warning(msg, *args)
        finally:
            logger.propagate = propagate
            logger.removeHandler(handler)

    warning.records = records
    return warning


class Unwritable:
    def __str__(self):
        raise RuntimeError("no text")


class Secret:
    """Shows the token in its repr only."""

    def __str__(self):
        return "secret"

    def __repr__(self):
        return f"Secret({TOKEN})"


class Touchy(str):
    """Text whose `in` test raises."""

    def __contains__(self, item):
        raise RuntimeError("no in test")


class Interrupting:
    def __str__(self):
        raise KeyboardInterrupt


@pytest.mark.parametrize("msg, args, shown", [
    ("k=%s%s", (TOKEN[:17], TOKEN[17:]), "k=***"),
    ("GET %r", (Secret(),), "GET Secret(***)"),
    ("GET %s", (Secret(),), "GET secret"),
    (Touchy(f"k={TOKEN}"), (), "k=***"),
    ("GET %s", (Touchy(f"https://h/?k={TOKEN}"),), "GET https://h/?k=***"),
    ("GET %(url)s", ({"url": httpx.URL(f"https://h/?k={TOKEN}")},), "GET https://h/?k=***"),
])
def test_a_record_that_formats_becomes_its_masked_message(httpx_warning, capsys, msg, args, shown):
    httpx_warning(msg, *args)
    (record,) = httpx_warning.records
    assert (record.msg, type(record.msg), record.args) == (shown, str, ())
    assert capsys.readouterr().err == shown + "\n"


@pytest.mark.parametrize("msg, args", [
    ("%d", ("x",)),
    ("%d " + TOKEN, ("x",)),
    ("%d %s", ("x", f"a{TOKEN}b")),
    ("%d %s", ("x", httpx.URL(f"https://h/?k={TOKEN}"))),
    ("%(n)d %(key)s", ({"n": "x", "key": TOKEN},)),
    ("%s %s", (Unwritable(), TOKEN)),
    ("%d %r", ("x", Secret())),
    ("%d %s", ("x", Touchy(TOKEN))),
    (Touchy("%d " + TOKEN), ("x",)),
])
def test_a_record_logging_cannot_format_reaches_the_handlers_masked(httpx_warning, capsys, msg, args):
    httpx_warning(msg, *args)
    (record,) = httpx_warning.records
    assert TOKEN not in str(record.msg) + repr(record.args)
    err = capsys.readouterr().err
    assert "--- Logging error ---" in err and "Arguments: " in err and TOKEN not in err


@pytest.mark.parametrize("msg, args", [("GET %s", (Interrupting(),)), ("%d %s", ("x", Interrupting()))])
def test_an_interrupt_while_the_filter_masks_reaches_the_caller(httpx_warning, msg, args):
    with pytest.raises(KeyboardInterrupt):
        httpx_warning(msg, *args)
    assert httpx_warning.records == []


def test_a_record_the_filter_cannot_mask_is_withheld_without_raising(httpx_warning, monkeypatch):
    monkeypatch.setattr(telemetry, "CLIENT_TOKEN", Unwritable())
    httpx_warning("GET %s", "https://h/")
    assert httpx_warning.records == []


class Settings(collections.abc.Mapping):
    """A mapping that is not a dict, as logging takes one for "%(name)s" formats."""

    def __init__(self, items, listable=True):
        self.items_, self.listable = items, listable

    def __getitem__(self, key):
        return self.items_[key]

    def __iter__(self):
        if not self.listable:
            raise RuntimeError("cannot list")
        return iter(self.items_)

    def __len__(self):
        return len(self.items_)


def test_a_mapping_argument_that_is_not_a_dict_is_masked_too(httpx_warning):
    httpx_warning("GET %(url)s", Settings({"url": f"https://h/?k={TOKEN}"}))
    httpx_warning("GET %(url)s", Settings({"url": "https://h/"}, listable=False))
    httpx_warning("GET %(url)s %d", Settings({"url": f"https://h/?k={TOKEN}"}))
    shown, unlisted, failing = httpx_warning.records
    assert [shown.getMessage(), unlisted.getMessage()] == ["GET https://h/?k=***", "GET https://h/"]
    assert failing.args == {"url": "https://h/?k=***"}


# ---- the periodic timer --------------------------------------------------------------------------

def test_init_arms_a_daemon_timer_whose_tick_flushes_and_rearms(host_project, service):
    telemetry.init()
    first = telemetry._flush_timer
    assert isinstance(first, threading.Timer) and first.daemon and first.interval == 10
    assert first.function.__qualname__ == "_start_periodic_flush.<locals>._tick"
    first.cancel()
    queue(2)
    first.function()
    assert numbers(service.batches[0]) == [0, 1]
    second = telemetry._flush_timer
    assert second is not first and second.is_alive() and second.function is not first.function

    telemetry.init()
    assert second.finished.is_set() and telemetry._flush_timer is not second

    telemetry.shutdown()
    assert telemetry._flush_timer is None and telemetry._stop_periodic_flush() is None
    queue(1)
    second.function()
    assert telemetry._flush_timer is None and len(service.batches) == 2


def test_a_second_init_during_a_ticks_flush_leaves_one_chain(host_project, service, monkeypatch):
    telemetry.init()
    first = telemetry._flush_timer
    first.cancel()
    armed = []
    monkeypatch.setattr(telemetry, "_flush", lambda: (telemetry.init(), armed.append(telemetry._flush_timer)))
    first.function()
    (second,) = armed
    assert telemetry._flush_timer is second and second.is_alive()
    live = [t for t in threading.enumerate() if isinstance(t, threading.Timer) and not t.finished.is_set()]
    assert live == [second]


def test_the_timer_posts_on_its_own(host_project, service, monkeypatch):
    monkeypatch.setattr(telemetry, "FLUSH_INTERVAL_S", 0.05)
    telemetry.init()
    telemetry.track_warning("from the timer")
    batches = service.wait_for(1)
    assert batches[0][0]["message"] == "from the timer"
    assert batches[0][0]["ddtags"] == f"env:production,version:{vantrel.__version__}"
