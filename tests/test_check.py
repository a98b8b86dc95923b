"""The DRC client: job-server calls, the check driver and the local connectivity check."""

import builtins
import contextlib
import inspect
import json
import logging
import os
import pydoc
import subprocess
import tempfile
import textwrap
import time
from pathlib import Path
from types import SimpleNamespace

import httpx
import klayout.db as kdb
import pytest

import pallumet
from host_testing.drc_server import FakeDrcServer, Reply
from host_testing.fixtures import run_snippet, start_snippet
from vantrel import settings


def _load_check():
    # The module reads the settings once, when it is loaded: give it the defaults.
    place = tempfile.mkdtemp()
    settings.configure(place, log_dir=place, settings=settings.DEFAULTS)
    try:
        import vantrel.core.check as module
    finally:
        settings.reset()
    return module


check = _load_check()
KEY = "test-key"


@pytest.fixture
def no_sleep(monkeypatch):
    """Records the poll's sleeps instead of sleeping."""
    sleeps = []
    monkeypatch.setattr(time, "sleep", sleeps.append)
    return sleeps


@pytest.fixture
def gds(tmp_path):
    path = tmp_path / "chip.gds"
    path.write_bytes(b"GDS bytes")
    return path


def status(state, **extra):
    return Reply(body=json.dumps({"state": state, **extra}))


def test_module_frame():
    assert check.__doc__ == "Check DRC."
    assert check.__all__ == ["check_drc", "check_conn", "DrcJobStatus", "FINISHED_STATUSES", "fetch_job_status",
                             "parse_rulestate_response"]
    assert sorted(check.FINISHED_STATUSES) == ["FAILED", "SUCCEEDED", "TIMEOUT"]
    assert type(check.FINISHED_STATUSES) is tuple
    import vantrel.core.rulestate as rs
    assert check.DrcJobStatus is rs.DrcJobStatus and check.is_job_finished is rs.is_job_finished
    assert check._no_log(1, 2, key=3) is None
    signatures = {
        "start": "(key, pdk='generic', process='', timeout={t}, host='http://localhost', *, api_key)",
        "run": "(key, pdk='generic', process='', host='http://localhost', *, api_key)",
        "upload_input": "(path, ext='gds', host='', *, api_key)",
        "get": "(key, host='', *, api_key)",
        "fetch_job_status": "(job_id, host='http://localhost', *, api_key='')",
        "check_conn": "(path, *, verbose=True)",
    }
    timeout = check.SETTINGS["drc"]["timeout"]
    for name, text in signatures.items():
        assert str(inspect.signature(getattr(check, name))) == text.format(t=timeout)
    assert check.fetch_job_status.__doc__.startswith(
        "Fetch and parse job status (JSON when supported, else plain text).\n\nTries the JSON endpoint first.")


@pytest.mark.parametrize("fn, doc, message", [
    (check.check_drc, "Run DRC check on the given GDS file.\n", "check_drc() takes at least 1 positional argument (0 given)"),
    (check.start, "Start a batch DRC check on the given object key.",
     "start() takes at least 1 positional argument (0 given)"),
])
def test_functions_with_defaults_fixed_at_load_read_like_any_other(fn, doc, message):
    assert fn.__doc__.startswith(doc)
    assert doc.strip() in pydoc.render_doc(fn)
    with pytest.raises(TypeError) as info:
        fn()
    assert str(info.value) == message
    with pytest.raises(TypeError, match=r"^start\(\) got an unexpected keyword argument 'nope'$"):
        check.start("k", api_key="a", nope=1)


# ---- loading ----------------------------------------------------------------------------------

LOAD = """
import sys
from vantrel import settings
settings.configure({place!r}, log_dir={place!r}, {configure})
try:
    import vantrel.core.check as check
except Exception as error:
    print("error", type(error).__name__, error)
else:
    import inspect
    print(inspect.signature(check.check_drc))
    print(inspect.signature(check.start))
print(sorted(m for m in ("httpx", "orbisk", "pallumet", "vantrel.core.rulestate") if m in sys.modules))
"""


def load(configure, place):
    done = run_snippet(LOAD.format(configure=configure, place=str(place)), cwd=place)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def settings_text(drc=None, pdk=None, api=None):
    doc = {"drc": {"pdk": "", "process": "p1", "timeout": 600, "host": "http://h", **(drc or {})},
           "pdk": {"name": "generic", **(pdk or {})}, "api": {"key": "k", **(api or {})}}
    if api is False:
        del doc["api"]
    return f"settings={doc!r}"


@pytest.mark.parametrize("configure, expected", [
    (settings_text(drc={"timeout": 600.9}, pdk={"name": "mine"}),
     ["(path, pdk='mine', process='p1', timeout=600, host='http://h', api_key='k', *, verbose=True)",
      "(key, pdk='generic', process='', timeout=600, host='http://localhost', *, api_key)",
      "['vantrel.core.rulestate']"]),
    (settings_text(drc={"pdk": "D", "timeout": None}, pdk=None).replace("'name': 'generic'", "'other': 1"),
     ["(path, pdk='D', process='p1', timeout=None, host='http://h', api_key='k', *, verbose=True)",
      "(key, pdk='generic', process='', timeout=None, host='http://localhost', *, api_key)",
      "['vantrel.core.rulestate']"]),
    (settings_text(drc={"timeout": "600"}),
     ["error TypeError Argument 'timeout' has incorrect type (expected int, got str)",
      "['vantrel.core.rulestate']"]),
    (settings_text(drc={"host": 5}),
     ["error TypeError Argument 'host' has incorrect type (expected str, got int)", "['vantrel.core.rulestate']"]),
    (settings_text(api=False), ["error KeyError 'api'", "['vantrel.core.rulestate']"]),
    ("get_settings_error=OSError('no settings')", ["error OSError no settings", "[]"]),
])
def test_loading(tmp_path, configure, expected):
    assert load(configure, tmp_path) == expected


def test_none_default_fails_the_call_that_relies_on_it(tmp_path):
    code = LOAD.format(configure=settings_text(api={"key": None}), place=str(tmp_path)) + textwrap.dedent("""
        try:
            check.check_drc("x.gds")
        except TypeError as error:
            print(error)
    """)
    done = run_snippet(code, cwd=tmp_path)
    assert done.stdout.splitlines()[-1] == "Argument 'api_key' has incorrect type (expected str, got NoneType)"


# ---- single job-server calls ------------------------------------------------------------------

def last(server):
    return server.requests[-1]


def test_start_and_run_addresses(drc_server):
    host = drc_server.url
    assert check.start("in/k y", "gen~1", "", 600.9, host, api_key=KEY).startswith("job-")
    assert last(drc_server).query == "key=in%2Fk%20y&pdk=gen~1&timeout=600"
    check.start("K", pdk="P", process="Q", timeout=5, host=host, api_key=KEY)
    assert last(drc_server).query == "key=K&pdk=P&timeout=5&process=Q"
    assert last(drc_server).header("X-API-Key") == KEY

    drc_server.result_xml = "<xml/>"
    assert check.run("K", "P", host=host, api_key=KEY) == "<xml/>"
    run_request, url_request, download = drc_server.requests[-3:]
    assert (run_request.path, run_request.query) == ("/run", "key=K&pdk=P")
    assert url_request.query == "key=result-K"
    assert download.path == "/download/result-K"


@pytest.mark.parametrize("path, status, message", [
    ("/start", 500, "Could not start DRC run for 'K'."),
    ("/start", 201, "Could not start DRC run for 'K'."),
    ("/start", 401, "Invalid API key."),
    ("/run", 204, "Could not start DRC run for 'K'."),
    ("/download-url", 404, "Could not generate temporary download url."),
    ("/upload-url", 500, "Could not generate temporary upload url."),
])
def test_failing_replies(drc_server, path, status, message):
    drc_server.override(path, Reply(status, "nope", "text/plain"))
    call = {"/start": lambda: check.start("K", host=drc_server.url, timeout=5, api_key=KEY),
            "/run": lambda: check.run("K", host=drc_server.url, api_key=KEY),
            "/download-url": lambda: check.get_download_url("K", drc_server.url, api_key=KEY),
            "/upload-url": lambda: check._get_presigned_data("gds", drc_server.url, api_key=KEY)}[path]
    with pytest.raises(RuntimeError) as caught:
        call()
    assert caught.value.args == (message,)
    assert len(drc_server.requests) == 1


def test_wrong_key_is_refused(drc_server):
    for key in ("", "inner space~"):
        with pytest.raises(RuntimeError, match=r"^Invalid API key\.$"):
            check.get_download_url("K", drc_server.url, api_key=key)
        assert last(drc_server).header("X-API-Key") == key


@pytest.mark.parametrize("call", [
    lambda host, key, gds: check.get_download_url("K", host, api_key=key),
    lambda host, key, gds: check._get_presigned_data("gds", host, api_key=key),
    lambda host, key, gds: check.upload_input(str(gds), "gds", host, api_key=key),
    lambda host, key, gds: check.start("K", timeout=5, host=host, api_key=key),
    lambda host, key, gds: check.run("K", host=host, api_key=key),
    lambda host, key, gds: check.fetch_job_status("job-1", host, api_key=key),
    lambda host, key, gds: check.status("job-1", host, api_key=key),
    lambda host, key, gds: check.get("K", host, api_key=key),
    lambda host, key, gds: check.check_drc(gds, "generic", "", 60, host, api_key=key),
], ids=["get_download_url", "_get_presigned_data", "upload_input", "start", "run", "fetch_job_status", "status",
        "get", "check_drc"])
def test_a_key_no_header_can_carry_is_refused_before_any_request(drc_server, gds, no_sleep, capsys, call):
    for key in ["line\nbreak", "tab\tin", " lead", "trail ", "caf\u00e9", "del\x7f", "nul\x00", "\ud800"]:
        with pytest.raises(ValueError) as caught:
            call(drc_server.url, key, gds)
        assert caught.value.args == ("The API key holds characters that are not allowed in an HTTP header.",)
        assert caught.value.__context__ is None
    assert drc_server.requests == [] and capsys.readouterr().err == ""


def test_fetch_job_status_forms(drc_server):
    host = drc_server.url
    drc_server.set_status_script([Reply(200, '{"state": "pending"}', "application/json; charset=utf-8")])
    assert check.fetch_job_status("job-1", host, api_key=KEY).state == "PENDING"
    request = last(drc_server)
    assert request.params == [("job_id", "job-1"), ("format", "json")]
    assert request.header("Accept") == "application/json" and request.header("X-API-Key") == KEY

    drc_server.set_status_script([Reply(404, "gone", "text/plain")])
    drc_server.set_status_script([Reply(200, "RUNNING 3/4", "application/json")], json=False)
    drc_server.requests.clear()
    assert check.status("job-1", host, api_key=KEY) == "RUNNING 3/4"
    assert [r.params for r in drc_server.requests] == [[("job_id", "job-1"), ("format", "json")],
                                                       [("job_id", "job-1")]]
    assert drc_server.requests[1].header("Accept") != "application/json"

    drc_server.set_status_script([Reply(500, "", "text/plain")], json=False)
    with pytest.raises(RuntimeError) as caught:
        check.fetch_job_status("job 7", host, api_key=KEY)
    assert caught.value.args == ("Could not get status for job with job_id job 7.",)

    drc_server.set_status_script([Reply(401, "", "text/plain")])
    drc_server.requests.clear()
    with pytest.raises(RuntimeError, match="Invalid API key."):
        check.fetch_job_status("job-1", host, api_key=KEY)
    assert len(drc_server.requests) == 1


def test_fetch_job_status_without_key_sends_no_header(drc_server):
    drc_server.api_key = None
    drc_server.set_status_script([Reply(503)])
    check.fetch_job_status("job-1", drc_server.url)
    assert [r.header("X-API-Key") for r in drc_server.requests] == [None, None]


def test_content_type_reaches_the_parser(drc_server, monkeypatch):
    seen = []
    monkeypatch.setattr(check, "parse_rulestate_response", lambda *args: seen.append(args) or "parsed")
    drc_server.set_status_script([Reply(200, "B", "Application/JSON; charset=utf-8")])
    assert check.fetch_job_status("j", drc_server.url, api_key=KEY) == "parsed"
    drc_server.set_status_script([Reply(404)])
    check.fetch_job_status("j", drc_server.url, api_key=KEY)
    assert seen == [("B", "Application/JSON; charset=utf-8"), ("SUCCEEDED",)]


class RecordingClient:
    """Stands in for the HTTP client package: records each request and answers 200 with `text`."""

    def __init__(self, text=b"<xml/>"):
        self.calls = []
        self.text = text

    def Client(self, timeout):  # noqa: N802 - the package's name
        self.timeout = timeout
        return contextlib.nullcontext(self)

    def stream(self, method, url, **kwargs):
        self.calls.append((url, dict(kwargs, timeout=self.timeout)))
        response = SimpleNamespace(status_code=200, headers={}, charset_encoding=None,
                                   iter_bytes=lambda: iter([self.text]))
        return contextlib.nullcontext(response)


class ClaimsAnyPrefix(str):
    def startswith(self, prefix, *args):
        return [prefix]  # true, and no bool


@pytest.mark.parametrize("host, address, sends_key", [
    ("https://drc.example", "https://drc.example/download/K", True),
    ("https://drc.example", ClaimsAnyPrefix("https://storage.example/K"), True),
    ("https://drc.example", "https://drc.example", True),
    ("https://drc.example", "https://drc.example.other.net/download/K", False),
    ("https://drc.example", "https://drc.example:8443/download/K", False),
    ("https://drc.example", "https://storage.example/K?sig=1", False),
    ("", "/download/K", False),
])
def test_result_download_sends_the_key_only_to_the_job_server(monkeypatch, host, address, sends_key):
    client = RecordingClient()
    monkeypatch.setattr(check, "httpx", client)
    monkeypatch.setattr(check, "get_download_url", lambda key, host, api_key: address)
    assert check.get("K", host, api_key=KEY) == "<xml/>"
    (url, kwargs), = client.calls
    assert url == address
    assert kwargs["headers"] == ({"X-API-Key": KEY} if sends_key else {})
    assert kwargs["timeout"] == check.SETTINGS["drc"]["timeout"]


def test_result_download_failure(drc_server):
    drc_server.override("/download/K", Reply(500))
    with pytest.raises(RuntimeError) as caught:
        check.get("K", drc_server.url, api_key=KEY)
    assert caught.value.args == ("Could not get DRC result for object K.",)


def test_upload(drc_server, gds):
    host = drc_server.url
    key = check.upload_input(str(gds), "gds", host, api_key=KEY)
    address, upload = drc_server.requests
    assert address.query == "ext=gds"
    assert key == "1.gds" and drc_server.objects[key] == b"GDS bytes"
    assert upload.fields == [("key", "inputs/1.gds"), ("policy", "p")]
    assert upload.files == [("file", str(gds), b"GDS bytes")]
    assert upload.header("X-API-Key") is None

    drc_server.presigned_headers = {"X-Upload": "yes"}
    check.upload_input(str(gds), host=host, api_key=KEY)
    assert last(drc_server).header("X-Upload") == "yes" and last(drc_server).header("X-API-Key") is None


@pytest.mark.parametrize("field_key, object_key", [("a/b/c.gds", "c.gds"), ("plain", "plain"), ("dir/", "")])
def test_upload_object_key(drc_server, gds, monkeypatch, field_key, object_key):
    monkeypatch.setattr(check, "_get_presigned_data",
                        lambda **kw: {"url": drc_server.url + "/upload", "fields": {"key": field_key}})
    assert check.upload_input(str(gds), api_key=KEY) == object_key


def test_upload_failures(drc_server, gds, tmp_path, monkeypatch):
    drc_server.override("/upload", Reply(403))
    with pytest.raises(RuntimeError) as caught:
        check.upload_input(str(gds), host=drc_server.url, api_key=KEY)
    assert caught.value.args == (f"failed to upload {str(gds)!r}.",)
    drc_server.clear_overrides()

    drc_server.requests.clear()
    with pytest.raises(FileNotFoundError):
        check.upload_input(str(tmp_path / "missing.gds"), host=drc_server.url, api_key=KEY)
    assert [r.path for r in drc_server.requests] == ["/upload-url"]

    drc_server.override("/upload-url", Reply(200, "not json", "text/plain"))
    with pytest.raises(json.JSONDecodeError):
        check.upload_input(str(gds), host=drc_server.url, api_key=KEY)
    drc_server.override("/upload-url", Reply(200, "[1]"))
    with pytest.raises(TypeError, match="^Expected dict, got list$"):
        check.upload_input(str(gds), host=drc_server.url, api_key=KEY)

    drc_server.requests.clear()
    monkeypatch.setattr(check, "_get_presigned_data", lambda **kw: {"fields": {}})
    with pytest.raises(KeyError, match="url"):
        check.upload_input(str(gds), host=drc_server.url, api_key=KEY)
    assert drc_server.requests == []


def test_client_errors_reach_the_caller_unwrapped(drc_server, refused_port):
    with pytest.raises(httpx.ConnectError):
        check.start("K", timeout=5, host=f"http://127.0.0.1:{refused_port}", api_key=KEY)
    drc_server.override("/start", Reply(drop=True))
    with pytest.raises(httpx.RemoteProtocolError):
        check.start("K", timeout=5, host=drc_server.url, api_key=KEY)
    drc_server.override("/start", Reply(hang=True))
    with pytest.raises(httpx.ReadTimeout):
        check.start("K", timeout=1, host=drc_server.url, api_key=KEY)
    assert [r.path for r in drc_server.requests] == ["/start", "/start"]


# ---- misbehaving servers ----------------------------------------------------------------------

@pytest.mark.parametrize("content_type, body, message", [
    ("application/json; charset=hex", '{"state": "RUNNING", "message": "caf\u00e9"}', "caf\u00e9"),
    ("application/json; charset=rot13", '{"state": "RUNNING", "message": "caf\u00e9"}', "caf\u00e9"),
    ("application/json; charset=utf-16", '{"state": "RUNNING", "message": "ok"}', "ok"),  # no byte-order mark
    ("application/json; charset=no-such-codec", '{"state": "RUNNING", "message": "ok"}', "ok"),
    ("application/json; charset=utf-8", '{"state": "RUNNING", "message": "caf\u00e9\udc80"}', "caf\u00e9\ufffd"),
    # A charset that decodes is used, even where the body was meant otherwise.
    ("application/json; charset=latin-1", '{"state": "RUNNING", "message": "caf\u00e9"}', "caf\u00c3\u00a9"),
])
def test_a_status_in_a_charset_that_fails_is_read_as_utf8(drc_server, content_type, body, message):
    drc_server.set_status_script([Reply(200, body, content_type)])
    job = check.fetch_job_status("j", drc_server.url, api_key=KEY)
    assert (job.state, job.message) == ("RUNNING", message)


def test_replies_are_read_up_to_their_limit(drc_server, monkeypatch):
    monkeypatch.setattr(check, "_MAX_REPLY_BYTES", 20)
    drc_server.set_status_script([Reply(200, "RUNNING" + " " * 13, "text/plain")])
    assert check.fetch_job_status("j", drc_server.url, api_key=KEY).state == "RUNNING"
    drc_server.set_status_script([Reply(200, "RUNNING" + " " * 14, "text/plain")])
    with pytest.raises(RuntimeError) as caught:
        check.fetch_job_status("j", drc_server.url, api_key=KEY)
    assert caught.value.args == (f"The reply from {drc_server.url} is larger than 20 bytes and was refused.",)
    # A failing status is never read: its message is the same whatever its size.
    drc_server.override("/download-url", Reply(500, "x" * 100))
    with pytest.raises(RuntimeError, match="^Could not generate temporary download url.$"):
        check.get_download_url("K", drc_server.url, api_key=KEY)


CHILD = """
import json, resource, sys, tempfile, time
from vantrel import settings
place = tempfile.mkdtemp()
settings.configure(place, log_dir=place, settings=settings.DEFAULTS)
import vantrel.core.check as check
settings.reset()
gds = place + "/chip.gds"
open(gds, "wb").write(b"GDS")
time.sleep = lambda seconds: None  # the poll's own waits; the requests' waits are real
{setup}
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
started = time.monotonic()
try:
    outcome = ["returned", repr({call})[:200]]
except Exception as error:
    outcome = [type(error).__name__, str(error)]
print(json.dumps({{"outcome": outcome, "seconds": time.monotonic() - started,
                  "grown_mb": (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024}}))
"""

STATUS = "check.fetch_job_status('job-1', host={url!r}, api_key='test-key')"
DRC = "check.check_drc(gds, 'generic', '', 4, {url!r}, 'test-key', verbose=False)"
GET = "check.get('K', {url!r}, api_key='test-key')"
START = "check.start('K', timeout=2, host={url!r}, api_key='test-key')"
TIMED_OUT = "The request to {url} did not complete within {seconds} seconds."
REFUSED = "The reply from {url} is larger than {limit} bytes and was refused."
BOMB = 400 << 20  # 400 MB of blanks in about 400 KB

# Each case: the endpoint that misbehaves and how, the call, set-up in the child, the outcome,
# and the time-out it must end within, give or take a few seconds on a busy machine.
MISBEHAVING = {
    "status trickles": ("/status", Reply(body='{"state": "RUNNING"}', trickle=0.5), STATUS, "",
                        ("ReadTimeout", TIMED_OUT.format(url="{url}", seconds=10)), 10),
    "status never ends, slowly": ("/status", Reply(body="RUNNING ", endless=True, trickle=0.05), STATUS, "",
                                  ("ReadTimeout", TIMED_OUT.format(url="{url}", seconds=10)), 10),
    "status never ends": ("/status", Reply(body="RUNNING ", endless=True), STATUS, "",
                          ("RuntimeError", REFUSED.format(url="{url}", limit=16 << 20)), 0),
    "status inflates": ("/status", Reply(inflate=BOMB), STATUS, "",
                        ("RuntimeError", REFUSED.format(url="{url}", limit=16 << 20)), 0),
    # The check's own time-out counts only its sleeps; the status request still ends in its 10 s.
    "check polls a status that never ends": ("/status", Reply(body="RUNNING ", endless=True, trickle=0.05), DRC,
                                             "", ("ReadTimeout", TIMED_OUT.format(url="{url}", seconds=10)), 10),
    "check polls an inflating status": ("/status", Reply(inflate=BOMB), DRC, "",
                                        ("RuntimeError", REFUSED.format(url="{url}", limit=16 << 20)), 0),
    "start trickles": ("/start", Reply(body="job-1", trickle=0.5), START, "",
                       ("ReadTimeout", TIMED_OUT.format(url="{url}", seconds=2)), 2),
    "result trickles": ("/download/K", Reply(body="<report/>", trickle=0.5), GET,
                        "check.SETTINGS['drc']['timeout'] = 2",
                        ("ReadTimeout", TIMED_OUT.format(url="{url}", seconds=2)), 2),
    "result inflates past its limit": ("/download/K", Reply(inflate=BOMB), GET,
                                       "check._MAX_RESULT_BYTES = 32 << 20",
                                       ("RuntimeError", REFUSED.format(url="{url}", limit=32 << 20)), 0),
    "result larger than a status": ("/download/K", Reply(inflate=20 << 20), f"len({GET})", "",
                                    ("returned", str(20 << 20)), 0),
}
SLACK = 6  # seconds


def test_every_request_ends_within_its_time_out_and_memory(tmp_path):
    """Each case in its own child, all at once, each under a hard time limit."""
    with contextlib.ExitStack() as stack:
        children = {}
        for name, (path, reply, call, setup, _, _) in MISBEHAVING.items():
            server = stack.enter_context(FakeDrcServer(api_key=KEY))
            if path == "/status":
                server.set_status_script([reply])
                server.set_status_script([reply], json=False)
            else:
                server.override(path, reply)
            code = CHILD.format(setup=setup, call=call.format(url=server.url))
            children[name] = (server, start_snippet(code, cwd=tmp_path))
        for name, (server, child) in children.items():
            expected_outcome, timeout = MISBEHAVING[name][4:]
            try:
                out, err = child.communicate(timeout=timeout + 30)
            except subprocess.TimeoutExpired:
                child.kill()
                child.communicate()
                pytest.fail(f"{name}: still running after {timeout + 30} s")
            assert child.returncode == 0, (name, err)
            result = json.loads(out)
            kind, text = result["outcome"]
            assert [kind, text] == [expected_outcome[0], expected_outcome[1].format(url=server.url)], name
            assert KEY not in text
            assert timeout <= result["seconds"] < timeout + SLACK, (name, result)
            assert result["grown_mb"] < 200, (name, result)  # a bomb read whole grows by 400 MB


def test_host_reaches_the_client_as_text(drc_server):
    # The client's own error for text it cannot send, as for a URL made in Python.
    with pytest.raises(UnicodeEncodeError):
        check.start("K", timeout=5, host=drc_server.url + "/caf\udce9", api_key=KEY)
    assert drc_server.requests == []


# ---- the check driver -------------------------------------------------------------------------

def drc(server, path, **kwargs):
    kwargs = {"host": server.url, "api_key": KEY, "pdk": "generic", "process": "", "timeout": 60, **kwargs}
    return check.check_drc(path, **kwargs)


def test_check_drc_success(drc_server, gds, no_sleep, capsys, monkeypatch):
    monkeypatch.chdir(gds.parent)
    drc_server.set_status_script([status("PENDING"), status("RUNNING", completed_rules=1, total_rules=4),
                                  status("RUNNING", completed_rules=1, total_rules=4), status("PENDING"),
                                  status("SUCCEEDED", display="all done")])
    drc_server.result_xml = "<report/>"
    assert drc(drc_server, "chip.gds", process="fab 2") == "<report/>"
    out, err = capsys.readouterr()
    assert out == ""
    assert err.splitlines() == [
        f"uploading {str(gds)!r}...", "1..gds", "running DRC... [pdk='generic' process='fab 2']...", "job-2",
        "Job will time out after approximately 60 seconds.",
        "You can change this by setting 'timeout' in [tool.vantrel.drc] in your project's pyproject.toml.",
        "PENDING", "RUNNING 25% | 1/4 rules", "PENDING", "all done"]
    assert no_sleep == [2] * 5
    assert drc_server.requests[0].query == "ext=.gds"
    start = next(r for r in drc_server.requests if r.path == "/start")
    assert start.query == "key=1..gds&pdk=generic&timeout=60&process=fab%202"
    assert drc_server.requests[-1].path == "/download/1..gds"


def test_check_drc_quiet_and_first_status_finished(drc_server, tmp_path, no_sleep, capsys):
    path = tmp_path / "chip.oas"
    path.write_bytes(b"x")
    assert drc(drc_server, path, verbose=False) == drc_server.result_xml
    assert capsys.readouterr() == ("", "")
    assert no_sleep == [2]
    assert drc_server.requests[0].query == "ext=.oas"


@pytest.mark.parametrize("script, error, message, polls, tail", [
    # the counter starts at 1, so nine UNKNOWN in the loop after a first PENDING abort
    (["PENDING"] + ["??"] * 9, RuntimeError, "DRC job failed.", 9,
     ["PENDING", "??", "ERROR: Too many UNKNOWN statuses in a row. Aborting..", "FAILED"]),
    (["PENDING", "RUNNING"] + ["??"] * 9 + ["SUCCEEDED"], None, None, 11, ["PENDING", "RUNNING", "??", "SUCCEEDED"]),
    (["PENDING", "RUNNING"] + ["??"] * 10, RuntimeError, "DRC job failed.", 11,
     ["PENDING", "RUNNING", "??", "ERROR: Too many UNKNOWN statuses in a row. Aborting..", "FAILED"]),
    (["RUNNING", "FAILED"], RuntimeError, "DRC job failed.", 1, ["RUNNING", "FAILED"]),
    (["RUNNING", "TIMEOUT"], TimeoutError, "DRC job timed out after 60 seconds.", 1, ["RUNNING", "TIMEOUT"]),
    (["RUNNING"], TimeoutError, "DRC job timed out after 60 seconds.", 31, ["RUNNING", "TIMEOUT"]),
])
def test_check_drc_endings(drc_server, gds, no_sleep, capsys, script, error, message, polls, tail):
    replies = [Reply(body=s, content_type="text/plain") if s == "??" else status(s) for s in script]
    drc_server.set_status_script(replies)
    if error is None:
        drc(drc_server, gds)
    else:
        with pytest.raises(error) as caught:
            drc(drc_server, gds)
        assert caught.value.args == (message,)
    assert len(no_sleep) == polls + 1
    printed = capsys.readouterr().err.splitlines()[6:]
    assert printed == tail
    downloads = [r for r in drc_server.requests if r.path.startswith("/download")]
    assert bool(downloads) is (error is None)


@pytest.mark.parametrize("timeout, polls", [(1, 1), (2, 2), (3, 2), (5, 3)])
def test_check_drc_local_timeout_counts_loop_sleeps(drc_server, gds, no_sleep, timeout, polls):
    drc_server.set_status_script([status("RUNNING")])
    with pytest.raises(TimeoutError, match=f"after {timeout} seconds"):
        drc(drc_server, gds, timeout=timeout, verbose=False)
    assert len(no_sleep) == polls + 1


def test_check_drc_timeout_wins_over_success_and_abort(drc_server, gds, no_sleep, capsys):
    drc_server.set_status_script([status("RUNNING"), status("SUCCEEDED")])
    with pytest.raises(TimeoutError):
        drc(drc_server, gds, timeout=1)
    assert not any(r.path.startswith("/download") for r in drc_server.requests)

    capsys.readouterr()
    drc_server.set_status_script([status("PENDING")] + [Reply(body="??", content_type="text/plain")])
    with pytest.raises(TimeoutError):
        drc(drc_server, gds, timeout=17)
    assert capsys.readouterr().err.splitlines()[-3:] == [
        "??", "ERROR: Too many UNKNOWN statuses in a row. Aborting..", "TIMEOUT"]


def test_check_drc_errors_propagate_without_retry(drc_server, gds, no_sleep):
    drc_server.set_status_script([Reply(500)])
    drc_server.set_status_script([Reply(500)], json=False)
    with pytest.raises(RuntimeError, match="Could not get status for job with job_id job-2."):
        drc(drc_server, gds, verbose=False)
    assert [r.path for r in drc_server.requests].count("/status") == 2


def test_api_key_stays_secret(drc_server, gds, no_sleep, capsys, caplog):
    secret = "s3cr3t-key"
    drc_server.api_key = secret
    caplog.set_level(logging.DEBUG)
    drc_server.set_status_script([status("RUNNING"), status("SUCCEEDED")])
    drc(drc_server, gds, api_key=secret)
    drc_server.override("/download-url", Reply(500))
    with pytest.raises(RuntimeError) as caught:
        drc(drc_server, gds, api_key=secret)
    printed = capsys.readouterr()
    assert secret not in printed.out + printed.err + caplog.text + str(caught.value)
    for request in drc_server.requests:
        assert secret not in request.path + request.query
        assert secret.encode() not in request.body
    upload = next(r for r in drc_server.requests if r.path == "/upload")
    assert upload.header("X-API-Key") is None


# ---- local connectivity check -----------------------------------------------------------------

@pytest.fixture
def two_straights(tmp_path):
    """A top cell with two facing straights and one dangling end on each side."""
    layout = pallumet.KernelLayout("conn_fixture")
    child = layout.create_cell("straight")
    child.shapes(layout.layer(1, 0)).insert(kdb.Box(0, -250, 10000, 250))
    child.create_port("o1", (0, 0), 180, layer=(1, 0))
    child.create_port("o2", (10, 0), 0, layer=(1, 0))
    top = layout.create_cell("top")
    top.create_inst(child, name="s1")
    top.create_inst(child, kdb.DCplxTrans(1, 0, False, 10, 0), name="s2")
    path = tmp_path / "two.gds"
    layout.write(path)
    return path


def test_check_conn(two_straights, capsys, monkeypatch, private_tempdir):
    monkeypatch.chdir(two_straights.parent)
    before = set(os.listdir(private_tempdir))
    report = check.check_conn("two.gds")
    assert report.startswith("<?xml") and "optical dangling" in report
    assert "s1,o1" in report and "s2,o2" in report and "s1,o2" not in report
    assert capsys.readouterr().err.splitlines() == [
        "reading gds at 'two.gds'...", "checking connectivity...", "done!"]
    assert check.check_conn(two_straights, verbose=False) == report
    assert capsys.readouterr() == ("", "")
    assert set(os.listdir(private_tempdir)) == before


def fake_kernel(saved_text):
    class Report:
        def save(self, path):
            if isinstance(saved_text, Exception):
                raise saved_text
            Path(path).write_text(saved_text)

    class Layout:
        def __init__(self, name):
            assert name == "conn"

        def read(self, path):
            self.path = path

        def top_kcell(self):
            return SimpleNamespace(connectivity_check=lambda port_types: Report() if port_types == [
                "optical", "electrical"] else None)

    return SimpleNamespace(pmx=SimpleNamespace(KernelLayout=Layout))


@pytest.mark.parametrize("saved, expected", [
    ("<a>\n  <b/>\n</a>\n", "<a>\n  <b/>\n</a>\n"),
    ("header\nmore\n  <a>\n<b/></a>", "  <a>\n<b/></a>"),
    ("\n  \nnote\n<a/>", "<a/>"),
    ("<?xml version='1.0'?>\n<!-- <b> -->\n<a k='>'><a><![CDATA[</a>]]></a></a>\n<!-- end -->\n",
     "<?xml version='1.0'?>\n<!-- <b> -->\n<a k='>'><a><![CDATA[</a>]]></a></a>\n<!-- end -->\n"),
])
def test_check_conn_keeps_the_report_from_its_first_tag(monkeypatch, capsys, saved, expected):
    monkeypatch.setattr(check, "obx", fake_kernel(saved))
    assert check.check_conn(Path("x.gds")) == expected
    assert capsys.readouterr().err.splitlines()[0] == "reading gds at PosixPath('x.gds')..."


# A report is handed on only when its root element is closed: a writer cut short leaves it open.
@pytest.mark.parametrize("saved, reason", [
    ("", "it is empty"),
    ("no markup\n\n", "it ends at byte 11 before its root element"),
    ("header\n  <a>\n<b/>", "it ends at byte 17 before the end of its root element"),
    ("<a><a></a>", "it ends at byte 10 before the end of its root element"),
    ("<a></a", "it ends at byte 6 inside a tag"),
    ("<a/><!-- x", "it ends at byte 10 inside a tag"),
    ("<a/>\n<b/>", "data after its root element at byte 5"),
])
def test_check_conn_refuses_a_report_that_is_not_whole(monkeypatch, private_tempdir, saved, reason):
    monkeypatch.setattr(check, "obx", fake_kernel(saved))
    with pytest.raises(OSError) as caught:
        check.check_conn("x.gds", verbose=False)
    assert caught.value.strerror == f"Report written short ({reason})"
    assert Path(caught.value.filename).parent == private_tempdir
    assert os.listdir(private_tempdir) == []


def test_check_conn_on_a_disk_too_short_for_its_report(two_straights, tmp_path):
    area = tmp_path / "tmp"
    area.mkdir()
    done = run_snippet(textwrap.dedent(f"""
        from host_testing.fixtures import limit_file_size
        from vantrel import settings
        settings.configure({str(tmp_path)!r}, log_dir={str(tmp_path)!r}, settings=settings.DEFAULTS)
        from vantrel.core import check
        whole = check.check_conn({str(two_straights)!r}, verbose=False)
        for limit in (len(whole.encode()) - 4, 40):
            limit_file_size(limit)
            try:
                print("returned", len(check.check_conn({str(two_straights)!r}, verbose=False)))
            except OSError as error:
                print(error.errno, error.strerror, error.filename.startswith({str(area)!r}))
            limit_file_size(None)
    """), env=dict(os.environ, TMPDIR=str(area)))
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 2 and all(line.startswith("27 File too large: report written short (it ends at byte ")
                                   and line.endswith(" True") for line in lines), lines
    assert os.listdir(area) == []


def test_check_conn_failure_leaves_no_temporary_file(monkeypatch, private_tempdir):
    monkeypatch.setattr(check, "obx", fake_kernel(OSError("disk full")))
    with pytest.raises(OSError, match="disk full"):
        check.check_conn("x.gds", verbose=False)
    assert os.listdir(private_tempdir) == []
    with pytest.raises(FileNotFoundError):
        monkeypatch.undo()
        check.check_conn("/nonexistent/x.gds", verbose=False)


class ClosesThenFails:
    """A file whose close and exit close it, then raise `error`."""

    def __init__(self, inner, error):
        self.inner, self.error = inner, error

    def __getattr__(self, name):
        return getattr(self.inner, name)

    def close(self):
        self.inner.close()
        raise self.error("close failed")

    def __exit__(self, *exc):
        self.inner.__exit__(*exc)
        raise self.error("close failed")


@pytest.mark.parametrize("error, seen", [(KeyboardInterrupt, True), (MemoryError, True), (OSError, False)])
def test_a_close_failing_on_the_way_out(monkeypatch, gds, private_tempdir, error, seen):
    """An ordinary failure to close gives way to the error on its way out; an interrupt or
    MemoryError reaches the caller in its place, chained to it."""
    real_open = builtins.open
    monkeypatch.setattr(check, "_get_presigned_data", lambda **kw: {"fields": {}})
    monkeypatch.setattr(builtins, "open", lambda *args: ClosesThenFails(real_open(*args), error))
    with pytest.raises(error if seen else KeyError) as upload:
        check.upload_input(str(gds), api_key=KEY)
    monkeypatch.setattr(builtins, "open", real_open)

    temporary = tempfile.NamedTemporaryFile
    monkeypatch.setattr(check, "tempfile", SimpleNamespace(NamedTemporaryFile=lambda: ClosesThenFails(temporary(), error)))
    monkeypatch.setattr(check, "obx", fake_kernel(OSError("disk full")))
    with pytest.raises(error if seen else OSError) as conn:
        check.check_conn("x.gds", verbose=False)
    assert os.listdir(private_tempdir) == []
    if seen:
        assert str(upload.value) == str(conn.value) == "close failed"
        assert (repr(upload.value.__context__), repr(conn.value.__context__)) == ("KeyError('url')", "OSError('disk full')")
    else:
        assert (repr(upload.value), repr(conn.value)) == ("KeyError('url')", "OSError('disk full')")


def test_an_interrupt_closing_the_report_keeps_the_read_error(monkeypatch, private_tempdir):
    class Unreadable:
        def __enter__(self):
            return self

        def read(self):
            raise OSError("unreadable")

        def __exit__(self, *exc):
            raise KeyboardInterrupt("while closing")

    monkeypatch.setattr(check, "obx", fake_kernel("<a/>"))
    monkeypatch.setattr(builtins, "open", lambda *args: Unreadable())
    with pytest.raises(KeyboardInterrupt) as raised:
        check.check_conn("x.gds", verbose=False)
    monkeypatch.undo()
    assert repr(raised.value.__context__) == "OSError('unreadable')"
    assert os.listdir(private_tempdir) == []
