"""The IDE message channel: JSON messages to the native client, the port and the probe."""

import json

import pytest

import vantrel.core.communication as comms
import vantrel.vantrel as native
from vantrel import models
from host_testing.fixtures import run_snippet


def test_module_frame():
    assert comms.__all__ == ["send_message", "get_ws_port", "set_ws_port", "ping_server"]
    names = [n for n in vars(comms) if not n.startswith("__")]
    assert names[:8] == ["contextlib", "os", "lazy_import", "vtl_models", "native_get_ws_port",
                         "native_ping_server", "native_send_message", "native_set_ws_port"]


def test_message_reaches_the_ide_server(ide_server):
    assert comms.send_message(models.ReloadLayoutMessage(cell="ring")) is None
    comms.send_message(message=models.ShowGdsMessage(gds="/p/ring.gds", lyrdb=""))
    assert [json.loads(t) for t in ide_server.wait_for(2)] == [
        {"kind": "reload_layout", "cell": "ring"},
        {"kind": "show_gds", "gds": "/p/ring.gds", "lyrdb": ""},
    ]
    assert comms.ping_server() is True
    ide_server.close()
    assert comms.ping_server() is False


def test_send_without_a_listening_server_returns_quietly(host_project, monkeypatch, refused_port):
    attempts = []
    import websockets.sync.client as client

    real_connect = client.connect
    monkeypatch.setattr(client, "connect", lambda *a, **k: attempts.append(a) or real_connect(*a, **k))
    comms.set_ws_port(refused_port)
    assert comms.send_message(models.ReloadFactoriesMessage()) is None
    assert comms.send_message(models.ReloadFactoriesMessage()) is None
    assert len(attempts) == 1  # the second falls in the cool-down
    assert len(native.sent_texts()) == 2


def test_object_without_json_dump_sends_nothing(host_project):
    with pytest.raises(AttributeError):
        comms.send_message(object())
    assert native.sent_texts() == []


def test_port_round_trip(host_project):
    comms.set_ws_port(8765.9)
    assert comms.get_ws_port() == 8765
    comms.set_ws_port(port=None)
    assert comms.get_ws_port() is None and comms.ping_server() is None
    with pytest.raises(TypeError) as info:
        comms.set_ws_port("8765")
    assert str(info.value) == "Argument 'port' has incorrect type (expected int, got str)"


@pytest.mark.parametrize(
    "name, value, expected",
    [
        ("native_get_ws_port", 8765.0, 8765),
        ("native_get_ws_port", "8765", "Expected int, got str"),
        ("native_ping_server", None, None),
        ("native_ping_server", 1, "Expected bool, got int"),
    ],
)
def test_declared_results(monkeypatch, name, value, expected):
    monkeypatch.setattr(comms, name, lambda: value)
    call = comms.get_ws_port if name == "native_get_ws_port" else comms.ping_server
    if isinstance(expected, str):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == expected
    else:
        assert call() == expected


@pytest.mark.parametrize(
    "value, port, imported",
    [
        (None, None, False),
        ("", None, False),
        (" 8765 ", 8765, True),
        ("+8_765", 8765, True),
        ("abc", None, False),
        ("87.65", None, False),
        ("70000", None, True),  # refused by the client with ValueError, swallowed
    ],
)
def test_port_from_environment_at_load(value, port, imported):
    env = {"VTL_WS_PORT": value} if value is not None else {}
    code = (
        "import sys\n"
        "import vantrel.core.communication as c\n"
        "loaded = 'vantrel.vantrel' in sys.modules\n"
        "print(repr(c._env_ws_port), loaded, c.get_ws_port(), sep='|')\n"
    )
    out = run_snippet(code, env=_env(env))
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip().split("|") == [repr(value), str(imported), str(port)]


def _env(extra):
    import os

    env = {k: v for k, v in os.environ.items() if k != "VTL_WS_PORT"}
    env.update(extra)
    return env
